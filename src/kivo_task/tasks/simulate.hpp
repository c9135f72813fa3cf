// The simulate task: one transient run of the bound target over the task's
// time span, and the state view of its trajectory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_numeric/trajectory.hpp"
#include "kivo_task/tasks/bound_task.hpp"
#include "kivo_task/tasks/errors.hpp"

namespace kivo_task::tasks::simulate {

using kivo_numeric::trajectory::Trajectory;

struct SimulateOutcome {
  Trajectory traj;
  std::pair<double, double> tspan;  // (from, to) as the task states it
  uint64_t steps = 0;               // output steps requested (200 by default)
  std::optional<std::string> requested_solver;  // lower-cased
};

// Output steps of a simulate task that sets none.
inline constexpr uint64_t kDefaultSteps = 200;

// A task's `<solver steps>` of 0: a run needs at least one output interval
// (the simulation itself would only report a model that is not square).
inline TaskError zero_steps(const std::string& task, std::string_view kind) {
  return TaskError::InvalidField{task, kind, "solver steps",
                                 "steps=\"0\": the run needs at least one output interval; pass `<solver "
                                 "steps=\"N\">` with N >= 1"};
}

kivo_core::Result<SimulateOutcome, TaskError> run_simulate(const BoundTask& bound);

// The state columns of a trajectory: the dotted names of the unknowns whose
// role is State, in column order, and one row of their values per output
// time. Rows must hold every unknown of `flat.vars`.
struct StateProjection {
  std::vector<std::string> names;
  std::vector<std::vector<double>> rows;
};
StateProjection project_states(const Flat& flat, const Trajectory& traj);

}  // namespace kivo_task::tasks::simulate
