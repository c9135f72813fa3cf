/*
 * Answers each estimation task with a not-available error carrying its name, without fitting.
 */
#include "kivo_task/tasks/estimation.hpp"

namespace kivo_task::tasks::estimation {

kivo_core::Result<EstimationResult, TaskError> run_estimation(const BoundTask& bound) {
  return kivo_core::err(errors::not_available_yet(bound.task.name, "estimation"));
}

}  // namespace kivo_task::tasks::estimation
