// All partial derivatives of one residual row with respect to a list of
// columns in one call.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "kivo_core/rexpr.hpp"

namespace kivo_flat::diff::partial {

using kivo_core::RExpr;
using kivo_core::SymId;

// Element i is the partial of row with respect to cols[i] (Const(0.0) when
// zero, absent when it cannot be formed), the same tree as
// partial_in(row, cols[i], der_coeff) -- except that with der_coeff -0.0, a
// row that is Der(cols[i], 1) and more than one column, element i is
// Const(0.0) instead of Const(-0.0).
std::vector<std::optional<RExpr>> partials_row(const RExpr& row, std::span<const SymId> cols,
                                               double der_coeff);

// Whether the single pass handles row: false when it holds an opaque
// derivative, a conditional, a power whose exponent node is not a constant,
// or a call of an external or property function.
bool can_sparse_row_diff(const RExpr& row);

}  // namespace kivo_flat::diff::partial
