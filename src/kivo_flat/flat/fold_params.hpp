// Parameter folding: keeps folded_eqs, the copy of the residual rows with the
// known parameter values written in as constants, in step with eqs.
#pragma once

#include <cstdint>

#include "kivo_core/rexpr.hpp"
#include "kivo_flat/flat/types.hpp"

namespace kivo_flat::flat::fold_params {

using kivo_core::RExpr;
using kivo_core::SymId;
using types::Flat;
using types::OrderedMap;
using types::OrderedSet;

// Rebuilds folded_eqs from eqs: every parameter of `params` that is not also
// an unknown becomes its value. Returns the number of symbol references
// replaced over all rows. Surplus rows of a longer folded_eqs stay; a shorter
// one grows to the length of eqs. Timed as "flatten/fold_params".
uint64_t fold_known_params(Flat& flat);

// One row with every entry of `params` whose symbol is not in `keep` written
// in as a constant. Substitutes only: nothing is evaluated or simplified.
RExpr fold_known_params_one(const RExpr& row, const OrderedMap<SymId, double>& params,
                            const OrderedSet<SymId>& keep);

// The number of Sym and Der nodes of a row (the symbol of an opaque
// derivative does not count).
uint64_t count_sym(const RExpr& row);

}  // namespace kivo_flat::flat::fold_params
