// Dummy-derivative reduction: turns a model of index above 1, analysed by
// pantelides_analyze, into a square model of index 1. The model's equations
// are extended by its hidden constraints (derivatives that explicit
// first-order equations make known substituted); as many derivative columns
// as there are constraint rows are chosen by complete pivoting on the
// numeric constraint Jacobian, and each chosen derivative becomes a new
// algebraic unknown (a dummy derivative).
//
// The symbolic work is done once (build_first_order_expanded); a selection
// at a point only evaluates the precompiled partial-derivative tapes.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_eval/tape.hpp"
#include "kivo_solve/solve/pantelides.hpp"

namespace kivo_solve::solve::pantelides {

struct FirstOrderExpanded {
  std::vector<std::size_t> unknowns;  // into Flat::vars; an index here is a position
  std::vector<SymId> unknown_syms;
  // The model's equations, then one row per hidden constraint of level >= 1.
  std::vector<RExpr> eqs;
  std::vector<std::size_t> diff_cols;  // positions whose derivative occurs in eqs, ascending
  // Per constraint row, per diff_cols entry: the tape of the row's partial
  // with respect to that unknown's first derivative; absent where it is 0.
  std::vector<std::vector<std::optional<kivo_eval::tape::EvalTape>>> constraint_partials;
  std::size_t base_eq_count = 0;
};

struct DummyReducedFlat {
  Flat flat;
  std::vector<std::size_t> dummy_vars;  // into flat.vars, one per selected position
};

// Rows of partial derivatives: one per constraint row, one entry per diff_cols entry.
using DummyJacobian = std::vector<std::vector<double>>;

// Fails only when a higher derivative of an explicit right-hand side cannot
// be formed (NotDifferentiable).
kivo_core::Result<FirstOrderExpanded, PantelidesError> build_first_order_expanded(const Flat& flat,
                                                                                 const PantelidesResult& analysis);

// The constraint Jacobian at time t, values u and derivative values du (one
// per position). An entry whose evaluation fails counts as 0.
DummyJacobian eval_dummy_jacobian(const Flat& flat, const FirstOrderExpanded& fo, double t,
                                  std::span<const double> u, std::span<const double> du);

// Gaussian elimination with complete pivoting chooses one candidate per row;
// the chosen candidates come back ascending. Fails with DummyRankDeficient
// when a pivot is at most 1e-13 or there are fewer candidates than rows.
kivo_core::Result<std::vector<std::size_t>, PantelidesError> select_dummy_columns(
    const DummyJacobian& rows, std::span<const std::size_t> candidates);

// A copy of the model with one dummy variable per selected position taking
// the place of that unknown's first derivative in every equation, and the
// roles of the unknowns reassigned.
DummyReducedFlat materialize_dummy_flat(const Flat& flat, const FirstOrderExpanded& fo,
                                        std::span<const std::size_t> selection);

}  // namespace kivo_solve::solve::pantelides
