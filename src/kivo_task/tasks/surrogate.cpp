#include "kivo_task/tasks/surrogate.hpp"

namespace kivo_task::tasks::surrogate {

kivo_core::Result<SurrogateResult, TaskError> run_surrogate_with_threads(const BoundTask& bound,
                                                                         std::optional<size_t> /*jobs*/) {
  return kivo_core::err(errors::not_available_yet(bound.task.name, "surrogate"));
}

}  // namespace kivo_task::tasks::surrogate
