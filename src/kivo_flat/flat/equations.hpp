// Equation pushing: one surface equation of an instance through sugar
// expansion, operator rewriting, array expansion, resolution and the clock
// checks into stored residual rows; the "end" substitution of indexes.
#pragma once

#include <cstdint>
#include <optional>

#include "kivo_core/result.hpp"
#include "kivo_core/rexpr.hpp"
#include "kivo_core/surface_expr.hpp"
#include "kivo_flat/flat/types.hpp"

namespace kivo_flat::flat::equations {

using kivo_core::rexpr::RExpr;
using kivo_core::surface_expr::Expr;
using types::Flat;
using types::FlatError;

// Stores one resolved row (row = 0): a row over complex variables as the
// real rows of its parts, any other row as it is; both through
// Flat::push_eq, so eqs and folded_eqs stay in step. Fails only when the
// row asks for more complex multiplications than flattening can generate.
kivo_core::Result<void, FlatError> push_eq(Flat& flat, RExpr row);

// Every one-segment reference "end" replaced by the number `extent` when one
// is given; comprehensions are not entered.
Expr subst_end(const Expr& expr, std::optional<uint64_t> extent);

}  // namespace kivo_flat::flat::equations
