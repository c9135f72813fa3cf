// The time-stepping loop of the causal path: a consistent start, then n equal
// output intervals advanced in implicit backward-Euler and BDF2 sub-steps,
// each solved by the causal Newton method, with step halving, a predictor
// test, scheduled event times, crossing location and dispatch through the
// event runtime, output thinning and the budgets of the run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_core/tuning.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_numeric/trajectory.hpp"
#include "kivo_solve/solve/causal.hpp"
#include "kivo_solve/solve/types.hpp"

namespace kivo_solve::solve::time_integration {

using kivo_flat::flat::types::Flat;
using kivo_numeric::trajectory::SimBudget;
using kivo_numeric::trajectory::SimProgress;
using kivo_numeric::trajectory::Trajectory;

// Step attempts of a run: the greater of 64 per output interval and 1024.
inline constexpr uint64_t EVENT_BUDGET_PER_STEP = kivo_core::tuning::EVENT_BUDGET_PER_STEP;
inline constexpr uint64_t EVENT_BUDGET_MIN = kivo_core::tuning::EVENT_BUDGET_MIN;

// The step-attempt budget of a run of n output intervals (saturating).
uint64_t attempt_budget(uint64_t n);

// The number of points a run of n intervals stores without events when every
// k-th interval end and the last one are kept, plus the start: ceil(n / k) + 1.
// Absent when the count does not fit in 64 bits.
std::optional<uint64_t> output_points(uint64_t n, uint64_t keep_every);

// True when t0 and t1 are finite and t1 > t0.
bool span_ok(double t0, double t1);
// The local error test of every step: the weighted root-mean-square of the
// states' estimated error, weights kStepAtol + kStepRtol * |value|, at most 1.
inline constexpr double kStepRtol = 1e-4;
inline constexpr double kStepAtol = 1e-6;

// The refusal of an integrator that steps states when index reduction left
// the model none (every state is fixed by a constraint): names the method,
// the structural index and the rows that were differentiated.
SolveError no_state_left(const Flat& flat, std::size_t structural_index, std::string_view method);

inline constexpr std::string_view kSpanText = "simulate: tspan end must exceed start and be finite";

// A start vector for the lowered model: lowering keeps the flat unknowns
// first and in order, so a vector with one value per flat unknown is
// completed with the lowered model's own start values; a longer one is
// refused.
kivo_core::Result<std::vector<double>, SolveError> complete_start(const Flat& lowered, std::span<const double> start);

// The lowered first-order form of a flat model for simulation, with its
// folded rows rebuilt from the current parameter values; a lowering failure
// becomes Structure with the failure's text.
kivo_core::Result<Flat, SolveError> lower_for_simulation(const Flat& flat);

// The loop. n >= 1 and a finite span with t1 > t0 are the caller's
// guarantees (both are refused here too). Without a start vector the start
// is found by consistent initialisation; with one it is taken as is (after
// completion). `progress` receives the start rows and, on a final Newton
// failure, how far the run got. With a sink the stored points go to it.
kivo_core::Result<Trajectory, SolveError> simulate_from_with_plan(const Flat& model, const Causal& causal, double t0,
                                                                  double t1, uint64_t n,
                                                                  std::optional<std::span<const double>> start,
                                                                  const SimBudget& budget, SimProgress& progress,
                                                                  kivo_numeric::trajectory::PointSink* sink = nullptr);

// Asked after every accepted step between events with the step's time, its
// row (one value per unknown of the lowered model) and the derivatives the
// step's rule gives the states (0.0 elsewhere); true ends the run there.
using StepWatch = std::function<bool(double, std::span<const double>, std::span<const double>)>;

// Where a run picks up another one's trajectory on the same output grid
// (t0 + k (t1 - t0) / n): its time, the output intervals completed before
// it, the step attempts left, and the step to try first (0: the rest of the
// interval).
struct Resume {
  double t = 0.0;
  uint64_t done = 0;
  uint64_t attempts = 0;
  double h0 = 0.0;
};

struct ResumedRun {
  // The start row first, then every output row reached, then, when the
  // watch ended the run between output rows, the point it ended at.
  Trajectory rows;
  // Whether the last row is an output row (false: the point the watch
  // ended the run at, kept only so that a run can go on from it).
  bool last_is_output = true;
  // The state derivatives at the last row (0.0 elsewhere), and where a
  // further run picks up from it.
  std::vector<double> last_deriv;
  Resume next;
};

// The loop from the consistent row `row` of the lowered model (taken as is,
// completed like a start vector) at `from.t`, on the output grid of a run
// over [t0, t1] in n intervals, until t1 or until `watch` answers true. The
// first step is a backward-Euler step. Events are located as in the full
// run, but the watch is asked only on steps without a crossing.
kivo_core::Result<ResumedRun, SolveError> resume_with_plan(const Flat& model, const Causal& causal, double t0,
                                                           double t1, uint64_t n, std::span<const double> row,
                                                           const Resume& from, const StepWatch& watch,
                                                           const SimBudget& budget, SimProgress& progress);

}  // namespace kivo_solve::solve::time_integration
