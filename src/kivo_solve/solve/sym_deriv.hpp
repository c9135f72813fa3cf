// Symbolic rewrites of residual expressions for index reduction at solve
// time: the total time derivative over the continuous unknowns, replacement
// of derivative nodes by known right-hand sides, and the partial derivative
// with respect to the first derivative of one symbol.
//
// All three read their input and build a new tree (unchanged subtrees are
// shared, never altered); none simplifies beyond its own rules. They walk on
// explicit stacks, so expression depth is bounded only by memory, and a
// subtree shared inside one tree is rewritten once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kivo_core/ids.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/rexpr.hpp"
#include "kivo_solve/solve/pantelides_error.hpp"

namespace kivo_solve::solve::pantelides {

using kivo_core::SymId;
using kivo_core::rexpr::RExpr;

// (symbol, derivative order).
using DerivKey = std::pair<SymId, uint32_t>;

struct DerivKeyHash {
  std::size_t operator()(const DerivKey& k) const noexcept {
    return std::hash<uint64_t>{}((uint64_t(k.first.value) << 32) | k.second);
  }
};

// Expressions that stand for derivatives, by (symbol, order).
using DerivMap = std::unordered_map<DerivKey, RExpr, DerivKeyHash>;

// The continuous unknowns; every other symbol is constant in time.
using UnknownSet = std::unordered_set<SymId>;

// True only for a Const node whose value equals 0.0 (so -0.0 too, NaN not).
bool is_zero(const RExpr& e);

// d/dt of `e`; `time` is the model's time symbol, whose derivative is 1. A
// conditional, or a call that neither the rules here nor the general
// differentiation of the flat model can differentiate, fails with
// NotDifferentiable carrying equation 0; the first failure in left-to-right
// order is the one reported.
kivo_core::Result<RExpr, PantelidesError> diff_time_inner(const RExpr& e, const UnknownSet& unknowns,
                                                         std::optional<SymId> time);

// `e` with every Der(s, k) whose key is in `map` replaced by the mapped
// expression (not searched again). Arguments of opaque derivatives are not
// searched.
RExpr substitute_derivs(const RExpr& e, const DerivMap& map);

// The partial derivative of `e` with respect to Der(sym, 1), with zero terms
// kept in the tree.
RExpr partial_wrt_deriv1(const RExpr& e, SymId sym);

}  // namespace kivo_solve::solve::pantelides
