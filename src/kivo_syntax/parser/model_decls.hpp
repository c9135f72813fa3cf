// Readers of a model's declaration sections: `parameters`, `variables` and
// the `discrete` container, which append VarDecl records to the model.
#pragma once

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

// Every element child must be a `variable`, and there must be at least one;
// each is appended to `model.variables` with role Discrete.
Result<void, ParseError> read_discrete(Node section, ast::Model& model);

}  // namespace kivo_syntax::parser::model
