// Declared partial derivatives of external functions are written as surface
// expressions over the function's input names; this turns one into a
// resolved expression with each input replaced by a given argument.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "kivo_core/rexpr.hpp"
#include "kivo_core/surface_expr.hpp"

namespace kivo_eval::partial_expr {

// The resolved form of `expr`: a one-segment reference to inputs[i] becomes
// args[i]; numbers, truth values, arithmetic, calls and conditionals convert
// node for node. Anything else (a text, an index, a field, an array, a
// comprehension, another name, an input without an argument) gives nothing.
std::optional<kivo_core::RExpr> to_rexpr(const kivo_core::surface_expr::Expr& expr,
                                         std::span<const std::string> inputs,
                                         std::span<const kivo_core::RExpr> args);

}  // namespace kivo_eval::partial_expr
