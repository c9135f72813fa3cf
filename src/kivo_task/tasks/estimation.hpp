// The estimation task's record (the fitted parameters and their error sum)
// and its runner.
#pragma once

#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_task/tasks/bound_task.hpp"
#include "kivo_task/tasks/errors.hpp"

namespace kivo_task::tasks::estimation {

struct EstimationResult {
  std::vector<double> theta;  // fitted parameters, in parameter order
  double sse = 0.0;           // sum of squared errors
};

kivo_core::Result<EstimationResult, TaskError> run_estimation(const BoundTask& bound);

}  // namespace kivo_task::tasks::estimation
