// The total time derivative d/dt of a resolved expression by the chain rule,
// over a caller-given set of time-varying symbols.
#pragma once

#include <optional>
#include <unordered_set>

#include "kivo_core/rexpr.hpp"

namespace kivo_flat::diff {

using kivo_core::RExpr;
using kivo_core::SymId;

// d/dt of expr, every symbol outside time_varying being constant in time;
// the time symbol, when given, has the derivative 1.
// Nothing is folded (zero terms stay in the tree). Absent when some part has
// no time derivative: a conditional, a power with a non-constant exponent
// node, a property function, a call that is neither external nor one of the
// one-argument functions with a rule, or an external function without usable
// derivative information. The result shares subtrees of expr; expr may be
// arbitrarily deep.
std::optional<RExpr> differentiate(const RExpr& expr, const std::unordered_set<SymId>& time_varying,
                                   std::optional<SymId> time = std::nullopt);

}  // namespace kivo_flat::diff
