// The optimise task: checks decisions, objective and constraints, searches
// with the built-in penalty continuation or a registered backend, and judges
// the result.
#pragma once

#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_task/tasks/bound_task.hpp"
#include "kivo_task/tasks/errors.hpp"

namespace kivo_task::tasks::optimize {

struct OptimizationResult {
  std::vector<double> x;   // one value per decision, in declaration order
  double objective = 0.0;  // in the task's own direction
  bool feasible = false;   // within 1e-6 of every bound and constraint
};

kivo_core::Result<OptimizationResult, TaskError> run_optimize(const BoundTask& bound);

// Whether an objective value v is plausible against the reference value.
bool accepted(double v, double ref);

}  // namespace kivo_task::tasks::optimize
