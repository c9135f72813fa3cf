// Outcome: the result of one task, one alternative per task kind in kind
// order, each holding its runner's record unchanged.
#pragma once

#include <variant>
#include <vector>

#include "kivo_syntax/tasks/kinds.hpp"
#include "kivo_task/tasks/control.hpp"
#include "kivo_task/tasks/data.hpp"
#include "kivo_task/tasks/decision.hpp"
#include "kivo_task/tasks/estimation.hpp"
#include "kivo_task/tasks/forecast.hpp"
#include "kivo_task/tasks/optimize.hpp"
#include "kivo_task/tasks/sensitivity.hpp"
#include "kivo_task/tasks/simulate.hpp"
#include "kivo_task/tasks/surrogate.hpp"
#include "kivo_task/tasks/validation.hpp"

namespace kivo_task::tasks {

using simulate::SimulateOutcome;
using sensitivity::SensitivityCase;
using estimation::EstimationResult;
using optimize::OptimizationResult;
using control::ControlResult;
using surrogate::SurrogateResult;
using validation::ValidationResult;
using forecast::ForecastOutcome;
using data::DataOutcome;
using decision::DecisionOutcome;

// Alternative i is the record of TaskKind i: Simulate, Sensitivity,
// Estimation, Optimization, Control, Surrogate, Validation, Forecast, Data,
// Decision.
using Outcome = std::variant<SimulateOutcome, std::vector<SensitivityCase>, EstimationResult, OptimizationResult,
                             ControlResult, SurrogateResult, ValidationResult, ForecastOutcome, DataOutcome,
                             DecisionOutcome>;
static_assert(std::variant_size_v<Outcome> == kivo_syntax::tasks::TaskKind::kCount);

// The kind whose record the outcome holds.
inline TaskKind outcome_kind(const Outcome& o) {
  return TaskKind(static_cast<TaskKind::Value>(o.index()));
}

}  // namespace kivo_task::tasks
