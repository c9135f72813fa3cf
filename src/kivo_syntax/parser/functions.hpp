// Reader of `function` elements: inputs, outputs, locals, the body (as an
// expression or a lowered algorithm), external bindings and derivative models.
#pragma once

#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_syntax/ast/functions.hpp"
#include "kivo_syntax/parser/errors.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_syntax::parser::functions {

using kivo_core::Result;
using xml::Node;

// Reads one `function` element; reads nothing outside it. Fails on a body
// that is not an expression, an algorithm that does not lower, a derivative
// without an extern binding, a `partial` that is not an expression, an `fd`
// step that is not a finite number above 0 and a derivative symbol's order
// that is not a whole number from 1 to 4294967295.
Result<ast::FunctionDef, ParseError> parse_function(Node element);

// Appends each child of a `functions` section whose comparison-form name is
// `function`; other children are skipped. Functions read before a failure
// stay in `out`.
Result<void, ParseError> collect_functions(Node section, std::vector<ast::FunctionDef>& out);

}  // namespace kivo_syntax::parser::functions
