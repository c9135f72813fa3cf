/*
 * Answers each forecast task with a not-available error carrying its name, without simulating.
 */
#include "kivo_task/tasks/forecast.hpp"

namespace kivo_task::tasks::forecast {

kivo_core::Result<ForecastOutcome, TaskError> run_forecast(const BoundTask& bound) {
  return kivo_core::err(errors::not_available_yet(bound.task.name, "forecast"));
}

}  // namespace kivo_task::tasks::forecast
