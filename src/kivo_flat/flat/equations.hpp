// Equation pushing: one surface equation of an instance through sugar
// expansion, operator rewriting, array expansion, resolution and the clock
// checks into stored residual rows; the "end" substitution of indexes.
#pragma once

#include <cstdint>
#include <optional>

#include "kivo_core/surface_expr.hpp"

namespace kivo_flat::flat::equations {

using kivo_core::surface_expr::Expr;

// Every one-segment reference "end" replaced by the number `extent` when one
// is given; comprehensions are not entered.
Expr subst_end(const Expr& expr, std::optional<uint64_t> extent);

}  // namespace kivo_flat::flat::equations
