// BoundTask: what every task runner receives, a task with the flat model of
// its target system and the bound system's name, all borrowed read-only.
#pragma once

#include <string>

#include "kivo_flat/flat/types.hpp"
#include "kivo_syntax/tasks/task.hpp"

namespace kivo_task::tasks {

using kivo_flat::flat::types::Flat;
using kivo_syntax::tasks::Task;
using kivo_syntax::tasks::TaskKind;

// Every task of a batch that names the same target sees the same `flat`; the
// three references outlive the runner's call.
struct BoundTask {
  const Task& task;
  const Flat& flat;
  const std::string& system;
};

}  // namespace kivo_task::tasks
