#include "kivo_task/tasks/sensitivity.hpp"

#include <utility>

namespace kivo_task::tasks::sensitivity {

SensitivityCase SensitivityCase::empty(std::string var) { return SensitivityCase{std::move(var), {}, {}}; }

kivo_core::Result<std::vector<SensitivityCase>, TaskError> run_sensitivity_with_threads(
    const BoundTask& bound, std::optional<size_t> /*jobs*/) {
  return kivo_core::err(errors::not_available_yet(bound.task.name, "sensitivity"));
}

}  // namespace kivo_task::tasks::sensitivity
