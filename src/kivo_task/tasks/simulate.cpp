/*
 * Runs one transient simulation of the bound model over the task's span, and can reduce a
 * trajectory to its state variables. The run checks the span and step count, then returns the
 * trajectory together with the settings it was asked for. The projection is a separate step that
 * callers apply to a trajectory of the same model.
 */
#include "kivo_task/tasks/simulate.hpp"

#include "kivo_solve/solve/simulate.hpp"
#include "kivo_task/text.hpp"

namespace kivo_task::tasks::simulate {

kivo_core::Result<SimulateOutcome, TaskError> run_simulate(const BoundTask& bound) {
  const Task& task = bound.task;
  if (!task.tspan) return kivo_core::err(TaskError::MissingTspan{task.name, "simulate"});
  const double from = task.tspan->from;
  const double to = task.tspan->to;
  const uint64_t steps = task.solver_steps.value_or(kDefaultSteps);
  if (steps == 0) return kivo_core::err(zero_steps(task.name, "simulate"));
  // Lower-cased and handed back in the outcome only; the simulation call below does not receive
  // it.
  std::optional<std::string> solver;
  if (task.solver) solver = ascii_lower(*task.solver);

  // The default budget: 2,000,000 points, every point kept, a 1e-12 s floor
  // and 16 steps at the floor stop the run.
  const kivo_numeric::trajectory::SimBudget budget{};
  auto traj = kivo_solve::solve::simulate::simulate_dae_opts(bound.flat, from, to, steps, budget);
  if (!traj) return kivo_core::err(TaskError::SimulateFailed{task.name, std::move(traj).error()});
  return SimulateOutcome{std::move(traj).value(), {from, to}, steps, std::move(solver)};
}

// Works in two passes: the first finds the state columns and their names, the second picks those
// columns from each row. A variable's position in the model is also its column, so the trajectory
// must come from this same model. If x is a state and y is not, a row {0.5, 3} becomes {0.5}. An
// empty trajectory still yields the names, with no rows.
StateProjection project_states(const Flat& flat, const Trajectory& traj) {
  StateProjection out;
  std::vector<size_t> columns;
  for (size_t i = 0; i < flat.vars.size(); ++i) {
    if (flat.vars[i].role == kivo_flat::flat::types::VarRole::State) {
      columns.push_back(i);
      out.names.push_back(flat.symbols.dotted(flat.vars[i].sym));
    }
  }
  out.rows.reserve(traj.y.size());
  for (const auto& row : traj.y) {
    std::vector<double> r;
    r.reserve(columns.size());
    for (const size_t c : columns) r.push_back(row[c]);
    out.rows.push_back(std::move(r));
  }
  return out;
}

}  // namespace kivo_task::tasks::simulate
