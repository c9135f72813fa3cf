// The validation task's record (the metrics of a simulated series against a
// reference) and its runner.
#pragma once

#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_task/tasks/bound_task.hpp"
#include "kivo_task/tasks/errors.hpp"

namespace kivo_task::tasks::validation {

struct ValidationResult {
  double r2 = 0.0;
  double rmse = 0.0;
  double mae = 0.0;
  double bias = 0.0;
  double max_abs = 0.0;
  std::vector<double> residuals;  // in sample order
};

kivo_core::Result<ValidationResult, TaskError> run_validation(const BoundTask& bound);

}  // namespace kivo_task::tasks::validation
