// Reader of one instance of a model type inside a composite model or
// system, as declared in its `instances`, `members` or `unitsInstance` section.
#pragma once

#include <cstddef>

#include "kivo_core/result.hpp"
#include "kivo_syntax/ast/model.hpp"
#include "kivo_syntax/parser/errors.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_syntax::parser::model {

using kivo_core::Result;
using xml::Node;

// Reads `element` as an instance (whatever its name) and appends it to
// `model.instances`; on failure nothing is appended.
Result<void, ParseError> push_instance(Node element, ast::Model& model);

// Appends every element child of an `instances` section, as push_instance
// reads it, stopping at the first failure.
Result<void, ParseError> read_instances(Node section, ast::Model& model);

// Sections with at least this many children have their instances read on
// several threads; the model receives exactly what reading them on one
// thread gives.
inline constexpr size_t parallel_instances_min = 4096;

// As above, on at most `threads` threads (the processors, at most 8, above);
// 0 or 1 reads everything on the calling thread.
Result<void, ParseError> read_instances(Node section, ast::Model& model, unsigned threads);

}  // namespace kivo_syntax::parser::model
