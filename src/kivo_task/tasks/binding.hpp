// Target binding: a task's target system looked up in the resolved model set
// and flattened, and the choice of the variables a task reports.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_flat/flat/flat_error.hpp"
#include "kivo_hir/hir.hpp"
#include "kivo_syntax/ast.hpp"
#include "kivo_task/tasks/bound_task.hpp"
#include "kivo_task/tasks/errors.hpp"

namespace kivo_task::tasks::binding {

using kivo_core::Result;

// What a target is bound against: a resolved model set, used as it is, or a
// parsed document, resolved first. Both are borrowed.
struct TaskSource {
  struct Resolved {
    const kivo_hir::Hir& hir;
  };
  struct Parsed {
    const kivo_syntax::ast::Document& doc;
  };
  std::variant<Resolved, Parsed> v;
};

// The flat model of the target system and a copy of its name.
struct BoundTarget {
  Flat flat;
  std::string system;
};

// `task_name` only labels the errors.
Result<BoundTarget, TaskError> bind_target(const TaskSource& source, const std::string& task_name,
                                           const std::string& target);

// The `source` text of FlattenFailed for a flattening error.
std::string flat_error_text(const kivo_flat::flat::types::FlatError& e);

// The task's single output variable as its dotted path. `role` becomes the
// errors' kind; `refused` lists names that may not serve as the output.
Result<std::string, TaskError> selected_output(const BoundTask& bound, std::string_view role,
                                               std::span<const std::string> refused);
// Every output variable of the task, in `<outputList>` order.
Result<std::vector<std::string>, TaskError> selected_outputs(const BoundTask& bound, std::string_view role,
                                                             std::span<const std::string> refused);

}  // namespace kivo_task::tasks::binding

namespace kivo_task::tasks {
using binding::bind_target;
using binding::BoundTarget;
using binding::selected_output;
using binding::selected_outputs;
using binding::TaskSource;
}  // namespace kivo_task::tasks
