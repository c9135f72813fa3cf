// The one-step integrators step on the states of a model of index 1; a
// caller that judges a run on its full rows (every unknown) watches it
// through this record: after each accepted step it completes the state
// vector to the row of every unknown and the state derivatives, keeps the
// row and asks the caller's test whether the run ends there.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "kivo_flat/flat/types.hpp"
#include "kivo_numeric/trajectory.hpp"
#include "kivo_solve/solve/pantelides.hpp"
#include "kivo_solve/solve/rhs.hpp"
#include "kivo_solve/solve/types.hpp"
#include "kivo_structure/lowering.hpp"

namespace kivo_solve::solve::integrator::row_watch {

using kivo_flat::flat::types::Flat;
using kivo_numeric::trajectory::StepStop;
using kivo_numeric::trajectory::Trajectory;
using kivo_solve::solve::rhs::ExplicitRhs;

// (t, row of every unknown, derivative of every unknown: the state
// derivatives, 0.0 elsewhere), both in the model's `vars` order; true ends
// the run after this step.
using RowStop = std::function<bool(double, std::span<const double>, std::span<const double>)>;

// The rows of one watched run and the derivatives at its last point.
struct RowRun {
  Trajectory rows;
  std::vector<double> last_deriv;
  // Whether the last row is one of the run's output rows; false for a run
  // that prints only fixed output times and was stopped between two of
  // them: the row is then only where a further run goes on from.
  bool last_is_output = true;
};

// The model lowered to index 1 for a one-step integrator; `as_is` is
// pantelides::match_as_is(flat). Rows that match the unknowns as they stand
// need no index reduction: the lowering is told so and skips its own
// analysis, as on the BDF path.
kivo_core::Result<kivo_structure::lowering::Lowered, kivo_structure::lowering::LoweringError> lower_for_one_step(
    const Flat& flat, const pantelides::AsIsMatching& as_is);

// How a run may take the caller's model over instead of copying it:
// `give_up` returns the very model the run was given when the caller lets
// it go (else nullptr); `released` is told once the run holds a lowered
// model of its own, so that the caller drops what it still holds.
struct ModelHandover {
  std::function<Flat*()> give_up;
  std::function<void()> released;
};

// lower_for_one_step, lowering rows that match as they stand in place of
// `flat` when `handover` gives it up; `flat` is then left moved from, and
// `taken` tells so. `handover` is told the release either way.
kivo_core::Result<kivo_structure::lowering::Lowered, kivo_structure::lowering::LoweringError> lower_for_one_step(
    const Flat& flat, const pantelides::AsIsMatching& as_is, const ModelHandover& handover, bool& taken);

class RowWatch {
 public:
  // `start` is the run's first row (vars order); it is stored as the first
  // point at t0.
  RowWatch(const Flat& model, ExplicitRhs& rhs, double t0, std::span<const double> start, const RowStop& stop);

  // The test handed to the integrator core: completes the accepted state
  // vector, stores the row and asks the caller's test. A failure of the
  // right-hand side ends the run; `failure` then holds it.
  StepStop step_stop();

  RowRun run;
  std::optional<SolveError> failure;

 private:
  const Flat& model_;
  ExplicitRhs& rhs_;
  const RowStop& stop_;
  std::vector<double> values_;  // the watch's own value table
  std::vector<double> row_;
};

}  // namespace kivo_solve::solve::integrator::row_watch
