// The surrogate task's record (a fitted polynomial and its score) and its
// runner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_task/tasks/bound_task.hpp"
#include "kivo_task/tasks/errors.hpp"

namespace kivo_task::tasks::surrogate {

struct SurrogateResult {
  std::vector<double> coeffs;  // in basis order
  uint64_t degree = 0;
  double r2 = 0.0;
};

// `jobs`: the requested worker count (none: the task worker-count rule alone).
kivo_core::Result<SurrogateResult, TaskError> run_surrogate_with_threads(const BoundTask& bound,
                                                                         std::optional<size_t> jobs);

}  // namespace kivo_task::tasks::surrogate
