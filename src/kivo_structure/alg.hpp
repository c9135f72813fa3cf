// Affine analysis of a residual row in one unknown: the split into
// coefficient and rest, the vanishing test of a coefficient and the explicit
// solution for the unknown. Structural only, with one numeric probe.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "kivo_core/ids.hpp"
#include "kivo_core/rexpr.hpp"

namespace kivo_structure::alg {

using kivo_core::SymId;
using kivo_core::rexpr::RExpr;

// e == coeff * x + rest, both free of x; unsimplified, as the rules build them.
struct AffineSplit {
  RExpr coeff;
  RExpr rest;
};

// Whether x occurs as a Sym node or as the symbol of a Der node anywhere
// (call and opaque-derivative arguments included; the symbol field of an
// opaque derivative is not looked at).
bool contains_sym(const RExpr& e, SymId x);

// The affine split of e in x, or none when e is outside the affine fragment
// (calls and conditionals anywhere, products or quotients in x, powers other
// than an x-free base to the constant 1).
std::optional<AffineSplit> linear_in(const RExpr& e, SymId x);

// Whether e holds a call or a conditional outside the arguments of opaque
// derivatives (met before the first one ends the walk). linear_in finds no
// split of such a node and none of a negation, sum, difference, product,
// quotient or power whose operand has none, so it finds none of e for any
// unknown and solve_for gives no solution for any.
bool holds_call_or_conditional(const RExpr& e);

// What scoring needs of linear_in(e, x) without its trees: whether the split
// exists and the constant its coefficient simplifies to (none when the
// simplified coefficient is not a single constant).
struct AffineScore {
  bool affine = false;
  std::optional<double> coeff;
};

// The AffineScore of e for every unknown of xs, in order, into out. One walk
// of e answers every subtree free of a given unknown once for all of them
// and maps each node's path to the root where that path only negates, adds
// or subtracts such subtrees. An unknown met once then costs the steps up
// to the first such node (a term of a long sum: O(1)); one met several
// times costs the paths from its occurrences to the root.
void affine_scores(const RExpr& e, std::span<const SymId> xs, std::vector<AffineScore>& out);

// The coefficient is zero symbolically (after simplification) or at the
// probe point where symbol i has the value i + 1 and every derivative 0.
bool coefficient_vanishes(const RExpr& c);

// linear_in gives a split whose coefficient does not vanish.
bool is_affine_in(const RExpr& e, SymId x);

// x = -rest / coeff, simplified; none when e is not affine in x, the
// coefficient mentions x or vanishes. The rest is not tested for x.
std::optional<RExpr> solve_for(const RExpr& e, SymId x);

// The solution of solve_for from a split already computed for e and x.
std::optional<RExpr> solve_split(const AffineSplit& split, SymId x);

// The largest symbol index of any Sym, Der or OpaqueDerivative node; 0 when
// there is none.
std::size_t max_sym(const RExpr& e);

}  // namespace kivo_structure::alg
