// The control task's record (one control sequence with the states and
// inputs of every step) and its runner.
#pragma once

#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_task/tasks/bound_task.hpp"
#include "kivo_task/tasks/errors.hpp"

namespace kivo_task::tasks::control {

struct ControlResult {
  std::vector<double> u;                    // the single control sequence
  std::vector<std::vector<double>> x;       // states, one row per step
  std::vector<std::vector<double>> inputs;  // inputs, one row per step
};

kivo_core::Result<ControlResult, TaskError> run_control(const BoundTask& bound);

}  // namespace kivo_task::tasks::control
