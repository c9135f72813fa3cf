// Readers of a model's operating instructions: `methods` (with its on-load
// settings), `fixed` and `free` pins, `selectors`, `initialSelectors` and
// `presets`.
#pragma once

#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_core/surface_expr.hpp"
#include "kivo_syntax/ast/model.hpp"
#include "kivo_syntax/parser/errors.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_syntax::parser::model {

using kivo_core::Result;
using kivo_core::surface_expr::Expr;
using xml::Node;

// The raw value of the attribute `name` (matched with norm_eq) when it is
// non-empty (blanks are content); Missing(name) otherwise.
Result<std::string_view, ParseError> require_attr(Node element, std::string_view name);

// The `value` attribute read as an expression, untrimmed. Missing("value")
// when absent or empty; an unreadable text gives ParseError::Expr
// "<{normalised element name}>: value {quoted}: {why}".
Result<Expr, ParseError> require_expr(Node element);

// A `methods` section: `vary`/`free` and `fix` pins go to `freed` and
// `fixed`, `method` children to `methods`, `onLoad` children to
// apply_on_load; other children are skipped.
Result<void, ParseError> read_methods(Node section, ast::Model& model);

// A `fixed` or `free` section (told apart by the section's normalised name):
// `scope`/`set` rows go to `fixed` (with their value) or `freed`.
Result<void, ParseError> read_pins(Node section, ast::Model& model);

// A `selectors` section: each `selector` child is appended to `selectors`.
// Never fails.
void read_selectors(Node section, ast::Model& model);

// An `initialSelectors` section: (instance, path, value) rows appended to
// `initial_selectors`.
Result<void, ParseError> read_initial_selectors(Node section, ast::Model& model);

// A `presets` section: each `scope`/`preset` row appended to `presets`.
Result<void, ParseError> read_presets(Node section, ast::Model& model);

// One `onLoad` element: `set` children replace the `default` of a parameter
// or the `init` of a variable already read (parameters first; exact names),
// `fix` and `vary` children append pins; other children are skipped.
// Settings applied before a failing child stay applied: on failure the
// caller discards the model.
Result<void, ParseError> apply_on_load(ast::Model& model, Node element);

}  // namespace kivo_syntax::parser::model
