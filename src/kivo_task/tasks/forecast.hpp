// The forecast task's record (a fitted and an extrapolated series) and its
// runner.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_task/tasks/bound_task.hpp"
#include "kivo_task/tasks/errors.hpp"

namespace kivo_task::tasks::forecast {

struct ForecastOutcome {
  std::vector<std::pair<double, double>> fitted;        // (time, value)
  std::vector<std::pair<double, double>> extrapolated;  // (time, value)
  uint64_t degree = 0;
  double last_residual = 0.0;
};

kivo_core::Result<ForecastOutcome, TaskError> run_forecast(const BoundTask& bound);

}  // namespace kivo_task::tasks::forecast
