/*
 * Answers each control task with the not-available-yet error, labelled with the task's name.
 */
#include "kivo_task/tasks/control.hpp"

namespace kivo_task::tasks::control {

kivo_core::Result<ControlResult, TaskError> run_control(const BoundTask& bound) {
  return kivo_core::err(errors::not_available_yet(bound.task.name, "control"));
}

}  // namespace kivo_task::tasks::control
