// Reader of one instance of a model type inside a composite model or
// system, as declared in its `instances`, `members` or `unitsInstance` section.
#pragma once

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

}  // namespace kivo_syntax::parser::model
