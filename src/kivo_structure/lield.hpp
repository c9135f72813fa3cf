// Classification of a causal plan for the component-level path: a model fits
// when every simultaneous block is affine in its own unknowns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kivo_core/ids.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/rexpr.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_structure/causal.hpp"

namespace kivo_structure::lield {

using kivo_core::SymId;
using kivo_core::rexpr::RExpr;
using kivo_flat::flat::Flat;

struct LieldReport {
  // (equations, unknowns) of every block with a non-affine equation: its
  // torn residual rows and then its inner assignments, its torn unknowns and
  // then the ones those assignments compute.
  std::vector<std::pair<std::vector<uint32_t>, std::vector<SymId>>> nonlinear_blocks;
  std::size_t explicit_steps = 0;
  std::size_t linear_blocks = 0;
  bool fits() const { return nonlinear_blocks.empty(); }
};

// Coefficients (one per unknown, in list order) and remainder.
struct AffineForm {
  std::vector<RExpr> coeffs;
  RExpr rest;
};

// Whether e depends on the set: a symbol in it, or any time derivative.
bool contains_any(const RExpr& e, const std::unordered_set<SymId>& set);

// Whether e is affine in the unknowns of the set (the verdict of `affine`,
// in one bottom-up pass).
bool is_affine(const RExpr& e, const std::unordered_set<SymId>& set);

// The affine decomposition of e in the unknowns, or none.
std::optional<AffineForm> affine(const RExpr& e, std::span<const SymId> unknowns,
                                 const std::unordered_set<SymId>& set);

LieldReport classify(const Flat& flat, const causal::CausalPlan& plan);

// causalize, then classify; the causalisation error is passed on unchanged.
kivo_core::Result<LieldReport, std::string> classify_flat(const Flat& flat);

}  // namespace kivo_structure::lield
