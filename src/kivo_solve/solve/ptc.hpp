// Pseudo-transient continuation: a steady state reached through implicit
// pseudo-time steps on the causal form, each a Newton solve of the scaled
// residual plus a pseudo-time term, with the step growing as the residual
// falls and a plain Newton solve to finish.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_solve/solve/causal.hpp"
#include "kivo_solve/solve/stats.hpp"
#include "kivo_solve/solve/types.hpp"

namespace kivo_solve::solve::ptc {

using kivo_flat::flat::types::Flat;

struct PtcOptions {
  std::size_t max_steps = 160;  // pseudo-time steps attempted; 0 goes straight to the final solve
  double dt0 = 0.1;             // first step, used as max(dt0, 1e-4)
  double dt_max = 1e6;          // largest step
};

// Step control after an accepted step that took the residual norm from r to
// r_new: 4 when r_new is 0; min(4, max(1.25, r/r_new)) when the norm fell,
// else min(1, max(0.5, r/r_new)).
double ptc_growth(double r, double r_new);

// The step after an accepted one: the smaller of dt·g and the cap (a NaN
// operand ignored), the cap being cap_high above a residual of 1e4, else
// dt_max.
double ptc_next_dt(double dt, double g, double r_new, double cap_high, double dt_max);

// Pseudo-transient continuation on the causal form from the full variable
// vector x0 (also the base of every causal evaluation); returns the full
// variable vector of the solution.
kivo_core::Result<std::vector<double>, SolveError> solve_steady_causal_ptc(const Flat& flat, const Causal& causal,
                                                                           std::span<const double> x0,
                                                                           const PtcOptions& opts);

// Checks x0 against the model's unknowns, lowers the model, runs the
// structure gate and the causal plan, then the causal continuation. When
// lowering changes the unknowns, each lowered unknown starts at the value
// x0 gives its symbol, else at its own start value. The solution is in the
// lowered model's order.
kivo_core::Result<std::vector<double>, SolveError> solve_steady_ptc(const Flat& flat, std::span<const double> x0,
                                                                    const PtcOptions& opts);

// solve_steady_ptc from the unknowns' start values, retried once with every
// zero start value moved to 0.001 when that changes the vector; returns the
// solution with the thread's solve statistics, or the first attempt's error.
kivo_core::Result<std::pair<std::vector<double>, stats::SolveStats>, SolveError> solve_steady_ptc_with_stats(
    const Flat& flat, const PtcOptions& opts);

}  // namespace kivo_solve::solve::ptc

// The continuation strategies live together under one name.
namespace kivo_solve::solve::homotopy {
using ptc::PtcOptions;
using ptc::solve_steady_causal_ptc;
using ptc::solve_steady_ptc;
using ptc::solve_steady_ptc_with_stats;
}  // namespace kivo_solve::solve::homotopy
