/*
 * Picks the runner that matches a task's kind and gives every runner's result the same return
 * type. A successful record is moved into the variant alternative of its own type, and an error
 * passes through as it is. A kind that is absent or matches no case ends in the same unknown-kind
 * error.
 */
#include "kivo_task/tasks/run.hpp"

namespace kivo_task::tasks {

namespace {

// The runner's record as the Outcome alternative of its kind.
template <class R>
kivo_core::Result<Outcome, TaskError> wrap(R&& result) {
  // The result is consumed either way, so callers pass a temporary.
  if (!result) return kivo_core::err(std::move(result).error());
  return Outcome(std::move(result).value());
}

}  // namespace

// The kind is read from task while the runner sees only bound, so both must describe the same
// task; otherwise a runner would work on fields meant for another kind.
kivo_core::Result<Outcome, TaskError> run(const Task& task, const BoundTask& bound) {
  if (!task.kind) return kivo_core::err(TaskError::UnknownKind{task.name, ""});
  switch (*task.kind) {
    case TaskKind::Simulate:
      return wrap(simulate::run_simulate(bound));
    case TaskKind::Sensitivity:
      return wrap(sensitivity::run_sensitivity_with_threads(bound, std::nullopt));
    case TaskKind::Estimation:
      return wrap(estimation::run_estimation(bound));
    case TaskKind::Optimize:
      return wrap(optimize::run_optimize(bound));
    case TaskKind::Control:
      return wrap(control::run_control(bound));
    case TaskKind::Surrogate:
      return wrap(surrogate::run_surrogate_with_threads(bound, std::nullopt));
    case TaskKind::Validation:
      return wrap(validation::run_validation(bound));
    case TaskKind::Forecast:
      return wrap(forecast::run_forecast(bound));
    case TaskKind::Data:
      return wrap(data::run_data(bound));
    case TaskKind::Decision:
      return wrap(decision::run_decision(bound));
  }
  // Reached when the kind holds a value outside the cases above. The switch has no default, which
  // lets compilers that check enum switches point out a newly added kind.
  return kivo_core::err(TaskError::UnknownKind{task.name, ""});
}

}  // namespace kivo_task::tasks
