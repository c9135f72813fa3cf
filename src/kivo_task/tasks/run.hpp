// Task dispatch: one bound task handed to the runner of its kind.
#pragma once

#include "kivo_core/result.hpp"
#include "kivo_task/tasks/bound_task.hpp"
#include "kivo_task/tasks/errors.hpp"
#include "kivo_task/tasks/outcome.hpp"

namespace kivo_task::tasks {

// The runner's record wrapped as the Outcome of the task's kind, or its
// error unchanged; a task without a kind fails with UnknownKind.
kivo_core::Result<Outcome, TaskError> run(const Task& task, const BoundTask& bound);

}  // namespace kivo_task::tasks
