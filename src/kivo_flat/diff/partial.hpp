// Partial derivatives of resolved expressions with respect to one symbol,
// built structurally; only known-zero partials are dropped on the way.
#pragma once

#include <optional>

#include "kivo_core/rexpr.hpp"

namespace kivo_flat::diff::partial {

using kivo_core::RExpr;
using kivo_core::SymId;

// The partial of expr with respect to wrt. der_coeff is the value taken by
// the partial of Der(wrt, 1) with respect to wrt (0.0 makes derivative terms
// vanish). Absent when a function without a derivative rule is applied to an
// argument that depends on wrt. A zero partial is Const(0.0). The result
// shares subtrees of expr; expr may be arbitrarily deep.
std::optional<RExpr> partial_in(const RExpr& expr, SymId wrt, double der_coeff);

// The same operation under a second name.
std::optional<RExpr> partial(const RExpr& expr, SymId wrt, double der_coeff);

}  // namespace kivo_flat::diff::partial
