// ESDIRK integration of y' = f(t, y): six stages, stiffly accurate, an
// explicit first stage and diagonal 1/4, order 4 with an embedded order-3
// estimate. Each implicit stage is a simplified Newton iteration on
// W = I - (h/4)·J; J and the factors of W are kept across steps while they
// serve, and steps are sized by a proportional-integral controller on the
// W-filtered error estimate. The core knows nothing of models: it takes a
// right-hand side and a stage linear system and returns every accepted step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_numeric/esdirk_stage.hpp"
#include "kivo_numeric/trajectory.hpp"

namespace kivo_numeric::esdirk {

using Trajectory = kivo_numeric::trajectory::Trajectory;

// The defaults are those of the command line.
struct EsdirkOptions {
  double h0 = 0.0;        // first step when > 0, else estimated
  double hmin = 0.0;      // step floor when > 0, else max(|t|, 1)·1e-14
  double hmax = 0.0;      // step cap when > 0
  double abstol = 1e-8;
  double reltol = 1e-6;
  double max_time = 0.0;  // wall-clock limit in seconds when > 0
  std::size_t max_steps = 0;  // accepted-step limit; 0 means 5,000,000
  const trajectory::StepStop* stop = nullptr;  // asked after each accepted step
};

struct EsdirkStats {
  std::uint64_t accepted = 0;
  std::uint64_t rejected = 0;         // error test failed (or was not finite)
  std::uint64_t newton_failures = 0;  // failed stage iterations and fresh-J factorisations
  std::uint64_t rhs_evals = 0;        // right-hand-side calls of the core itself
  std::uint64_t jac_evals = 0;
  std::uint64_t factorizations = 0;
  std::uint64_t linear_solves = 0;

  // Adds every counter of `other`.
  EsdirkStats& operator+=(const EsdirkStats& other);
  friend bool operator==(const EsdirkStats&, const EsdirkStats&) = default;
};

// The accepted steps (first row y0 at t0) and the counters of one call.
using EsdirkRun = std::pair<Trajectory, EsdirkStats>;

// The checks made before any work, in order; the first failure is returned.
kivo_core::Result<void, std::string> validate_inputs(std::span<const double> y0, double t0, double t1,
                                                     const EsdirkOptions& options);

// sqrt(mean over v of (v_i / (abstol + reltol·max(|a_i|, |b_i|)))²); the
// maximum skips a NaN operand; an empty v gives NaN.
double wrms_norm(std::span<const double> v, std::span<const double> a, std::span<const double> b, double abstol,
                 double reltol);

// The first step: h0 when given, else from the sizes of y0, f0 and of one
// trial derivative; always within [floor, cap], the cap winning when the
// floor exceeds it.
kivo_core::Result<double, std::string> estimate_initial_step(const RhsFn& rhs, double t0, double t1,
                                                             std::span<const double> y0, std::span<const double> f0,
                                                             const EsdirkOptions& options, EsdirkStats& stats);

// The factor by which a step rejected with error `err` (> 1) shrinks:
// min(0.5, max(0.1, 0.9·err^(-1/4))).
double rejection_factor(double err);

// The integration over a dense stage system (analytic or finite-difference J).
kivo_core::Result<EsdirkRun, std::string> integrate_esdirk_core(const RhsFn& rhs, DenseStageSystem system,
                                                               std::span<const double> y0, double t0, double t1,
                                                               const EsdirkOptions& options);

// The integration over a sparse stage system whose W pattern is the diagonal
// plus `pattern` (positions of J over the states), analysed once.
kivo_core::Result<EsdirkRun, std::string> integrate_esdirk_sparse_with_stats(
    const RhsFn& rhs, const TripletFn& jacobian, std::span<const Position> pattern, std::span<const double> y0,
    double t0, double t1, const EsdirkOptions& options);

}  // namespace kivo_numeric::esdirk
