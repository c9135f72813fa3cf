// Presence tests over resolved expressions: whether one refers to a symbol
// and whether it holds a time derivative.
#pragma once

#include "kivo_core/rexpr.hpp"

namespace kivo_flat::diff {

using kivo_core::RExpr;
using kivo_core::SymId;

// True when expr holds, at any depth (call arguments and arguments of opaque
// derivatives included), Sym(sym), Der(sym, n) of any order n, or an
// OpaqueDerivative whose own symbol is sym.
bool mentions(const RExpr& expr, SymId sym);

// True when expr holds a Der or an OpaqueDerivative node.
bool has_deriv(const RExpr& expr);

// The worker of has_deriv, for callers that test many rows with one flag.
// (A class and a function may share a name; `has_deriv(e)` calls the function
// and `has_deriv::walk` names this member.)
struct has_deriv {
  // Sets flag when expr holds a Der or OpaqueDerivative node; never clears it.
  static void walk(const RExpr& expr, bool& flag);
};

}  // namespace kivo_flat::diff
