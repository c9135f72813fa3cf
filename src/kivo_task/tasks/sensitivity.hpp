// The sensitivity task's record: the plus- and minus-perturbed runs of one
// parameter, and its runner.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_numeric/trajectory.hpp"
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

// The cases in case order. `jobs`: the requested worker count (none: the
// task worker-count rule alone).
kivo_core::Result<std::vector<SensitivityCase>, TaskError> run_sensitivity_with_threads(
    const BoundTask& bound, std::optional<size_t> jobs);

}  // namespace kivo_task::tasks::sensitivity
