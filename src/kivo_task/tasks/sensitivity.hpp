// The sensitivity task's record: the plus- and minus-perturbed runs of one
// parameter, and its runner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_numeric/trajectory.hpp"
#include "kivo_solve/solve/types.hpp"
#include "kivo_task/tasks/bound_task.hpp"
#include "kivo_task/tasks/errors.hpp"

namespace kivo_task::tasks::sensitivity {

using kivo_numeric::trajectory::Trajectory;

struct SensitivityCase {
  std::string var;  // the perturbed parameter's name
  Trajectory plus;
  Trajectory minus;

  // A case of that name with empty plus and minus trajectories.
  static SensitivityCase empty(std::string var);
};

// The cases in task order, one per perturbation. `jobs`: the requested
// worker count (none: the task worker-count rule alone).
kivo_core::Result<std::vector<SensitivityCase>, TaskError> run_sensitivity(const BoundTask& bound);

// One perturbed run: a copy of `flat` with the parameter value of `sym` set
// to `value` (not refolded: the simulation reads the parameter table),
// simulated over [t0, t1] with the default budget.
kivo_core::Result<Trajectory, kivo_solve::solve::SolveError> simulate_perturbed(const Flat& flat,
                                                                                 kivo_core::SymId sym, double value,
                                                                                 double t0, double t1,
                                                                                 uint64_t steps);

// The cases in case order. `jobs`: the requested worker count (none: the
// task worker-count rule alone).
kivo_core::Result<std::vector<SensitivityCase>, TaskError> run_sensitivity_with_threads(
    const BoundTask& bound, std::optional<size_t> jobs);

}  // namespace kivo_task::tasks::sensitivity
