// The residual and Jacobian functions that the steady solvers hand to the
// Newton method over the whole-system problem and over the causal form, and
// the start vectors they begin from.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kivo_core/tuning.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_numeric/par.hpp"
#include "kivo_solve/solve/causal.hpp"
#include "kivo_solve/solve/full_problem.hpp"
#include "kivo_solve/solve/newton.hpp"
#include "kivo_solve/solve/symbolic/symjac.hpp"

namespace kivo_solve::solve::steady_fns {

using kivo_flat::flat::types::Flat;

// Whether `test(i)` holds for some i below n: in order on the calling thread
// for short lists, else over consecutive ranges in parallel (test must then
// be safe to call from several threads; the ranges run to their end).
template <class Test>
bool any_row(std::size_t n, Test&& test) {
  constexpr std::size_t kParMin = 8192, kRanges = 32;
  if (n < kParMin) {
    for (std::size_t i = 0; i < n; ++i)
      if (test(i)) return true;
    return false;
  }
  const auto found = kivo_numeric::par::par_map_min(kRanges, 2, [&](std::size_t k) {
    for (std::size_t i = n * k / kRanges; i < n * (k + 1) / kRanges; ++i)
      if (test(i)) return char{1};
    return char{0};
  });
  return std::find(found.begin(), found.end(), char{1}) != found.end();
}

// What the steady solve first asks of a model's rows: whether one holds a
// derivative (a Der or an opaque derivative anywhere: the model is lowered
// before it is solved) and, when none does, whether one of its rows or
// folded rows holds a homotopy call (lang_homotopy::has_homotopy_call's
// answer; not looked for once a derivative is found). One walk of each row
// answers both, in parallel as any_row's.
struct RowFacts {
  bool deriv = false;
  bool homotopy = false;
};
RowFacts row_facts(const Flat& flat);

// Start values in this order replace every entry equal to 0.0 (also -0.0).
inline constexpr double LADDER_PERTURB = kivo_core::tuning::LADDER_PERTURB;

// An incidence in the row-list form of the Newton method's pattern.
kivo_numeric::RowLists pattern_rows(const std::vector<std::vector<uint32_t>>& incidence);

// The start value of every unknown, in `vars` order.
std::vector<double> start_values(const Flat& flat);

// The vector with every entry that compares equal to 0 replaced by
// LADDER_PERTURB.
std::vector<double> perturbed(std::span<const double> x);

// (copy of x, residual of the problem at x), evaluated into `buffer`.
newton::NewtonResidualFn full_residual(const FullProblem& problem, const Flat& flat, std::vector<double>& buffer);
// The problem's symbolic Jacobian at x, or an empty function when the problem
// carries no symbolic entry tapes.
newton::NewtonJacobianFn full_jacobian(const FullProblem& problem, const Flat& flat, std::vector<double>& buffer);

// (full variable vector, causal residual) at the torn values, with `base` for
// every other unknown, derivatives 0 and time 0.
newton::NewtonResidualFn causal_residual(const Causal& causal, const Flat& flat, std::span<const double> base);
// The symbolic Jacobian at the torn values; declined points fall back to
// finite differences.
newton::NewtonJacobianFn causal_jacobian(const symbolic::SymJac& jac);

// The whole-system functions with their value buffer (sized for every
// symbol; each evaluation fills it afresh, and the Newton method never runs
// the two at once, so they share it) and the problem's pattern (a view of
// its incidence); the functions refer to the buffer, so the object stays
// where it is built.
struct FullSystemFns {
  std::vector<double> values;
  newton::PatternRows pattern;
  newton::NewtonResidualFn residual;
  newton::NewtonJacobianFn jacobian;

  FullSystemFns(const FullProblem& problem, const Flat& flat);
  FullSystemFns(const FullSystemFns&) = delete;
  FullSystemFns& operator=(const FullSystemFns&) = delete;
};

// The entries of `full` at the torn positions, in torn order.
std::vector<double> torn_values(const Causal& causal, std::span<const double> full);

}  // namespace kivo_solve::solve::steady_fns
