// The data task: count, extremes, mean, spread and median of one series of
// observed values, from inline samples or one external table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_task/tasks/bound_task.hpp"
#include "kivo_task/tasks/errors.hpp"

namespace kivo_task::tasks::data {

struct DataOutcome {
  uint64_t count = 0;  // at least 1
  double min = 0.0;
  double max = 0.0;
  double mean = 0.0;
  double std = 0.0;  // population standard deviation
  double median = 0.0;
  std::vector<std::string> sources;  // the `<data>` paths, in order
};

// Reads only the task of `bound`; the target is not consulted.
kivo_core::Result<DataOutcome, TaskError> run_data(const BoundTask& bound);

// The statistics of a non-empty series, summed in the given order.
DataOutcome summarise(const std::vector<double>& values);

}  // namespace kivo_task::tasks::data
