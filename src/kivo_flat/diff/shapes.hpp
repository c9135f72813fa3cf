// Small builders of tree shapes that recur in derivative rules: the square,
// the 0/1 indicator of a condition and the square root call.
#pragma once

#include "kivo_core/rexpr.hpp"

namespace kivo_flat::diff {

// Pow(x, Const(2)).
inline kivo_core::RExpr sq(kivo_core::RExpr x) {
  return kivo_core::RExpr::pow(std::move(x), kivo_core::RExpr::constant(2.0));
}

// IfElse(c, Const(1), Const(0)).
inline kivo_core::RExpr ind(kivo_core::RExpr c) {
  return kivo_core::RExpr::if_else(std::move(c), kivo_core::RExpr::constant(1.0),
                                   kivo_core::RExpr::constant(0.0));
}

// Call("sqrt", [x]).
inline kivo_core::RExpr sqrt_of(kivo_core::RExpr x) {
  return kivo_core::RExpr::call("sqrt", {std::move(x)});
}

}  // namespace kivo_flat::diff
