// The forecast task's record (a fitted and an extrapolated series), its
// runner and its least-squares polynomial fit in time.
#pragma once

#include <cstdint>
#include <string>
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

// The most extrapolated points a horizon may ask for.
inline constexpr uint64_t kMaxHorizon = 1000000;
// The most values the training simulation may store.
inline constexpr uint64_t kMaxTrainingValues = 134217728;

kivo_core::Result<ForecastOutcome, TaskError> run_forecast(const BoundTask& bound);

// Coefficients c0 .. cd in ascending powers by the normal equations of the
// Vandermonde system.
kivo_core::Result<std::vector<double>, std::string> polyfit(const std::vector<double>& x,
                                                            const std::vector<double>& y, uint64_t d);

}  // namespace kivo_task::tasks::forecast
