// Readers of a model's declaration sections: `parameters`, `variables` and
// the `discrete` container, which append VarDecl records to the model.
#pragma once

#include <cstddef>

#include "kivo_core/result.hpp"
#include "kivo_syntax/ast/model.hpp"
#include "kivo_syntax/parser/errors.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_syntax::parser::model {

using kivo_core::Result;
using xml::Node;

// Every element child, whatever its tag, is a parameter appended to
// `model.parameters`.
Result<void, ParseError> read_parameters(Node section, ast::Model& model);

// Every element child must be a `variable`; each is appended to
// `model.variables` as Algebraic unless it sets its own role.
Result<void, ParseError> read_variables(Node section, ast::Model& model);

// Sections with at least this many children have their declarations read
// on several threads; the model receives exactly what reading them on one
// thread gives.
inline constexpr size_t parallel_decls_min = 4096;

// As above, on at most `threads` threads (the processors, at most 8, above);
// 0 or 1 reads everything on the calling thread.
Result<void, ParseError> read_variables(Node section, ast::Model& model, unsigned threads);

// Every element child must be a `variable`, and there must be at least one;
// each is appended to `model.variables` with role Discrete.
Result<void, ParseError> read_discrete(Node section, ast::Model& model);

}  // namespace kivo_syntax::parser::model
