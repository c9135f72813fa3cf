/*
 * Answers each validation run with a not-available-yet error that carries the task's name.
 */
#include "kivo_task/tasks/validation.hpp"

namespace kivo_task::tasks::validation {

kivo_core::Result<ValidationResult, TaskError> run_validation(const BoundTask& bound) {
  return kivo_core::err(errors::not_available_yet(bound.task.name, "validation"));
}

}  // namespace kivo_task::tasks::validation
