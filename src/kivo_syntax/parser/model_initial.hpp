// Readers of how a computation starts: a model's `initial` values, `sets`
// settings and `initialisationProcedures`.
#pragma once

#include "kivo_core/result.hpp"
#include "kivo_syntax/ast/model.hpp"
#include "kivo_syntax/parser/errors.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_syntax::parser::model {

using kivo_core::Result;
using xml::Node;

// An `initial` section: the `equation`s of each `scope` appended to
// `model.initial` with the scope's raw `instance`. In a model of kind
// System every scope must name its instance (MissingAttr otherwise).
Result<void, ParseError> read_initial(Node section, ast::Model& model, ast::ModelKind kind);

// A `sets` section: each `scope`/`set` row appended to `model.sets`.
Result<void, ParseError> read_sets(Node section, ast::Model& model);

// An `initialisationProcedures` section: each `initialisationProcedure`
// appended to `model.init_procedures`. Missing attributes give empty texts
// or no value; a `value` that is present but not a number (a decimal
// literal other than nan) is refused with ParseError::Invalid instead of
// being dropped.
Result<void, ParseError> read_init_procedures(Node section, ast::Model& model);

}  // namespace kivo_syntax::parser::model
