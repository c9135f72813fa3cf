// The task batch: every distinct target bound once, then every task run on
// scoped worker threads with results in input order; and the task
// worker-count rule with the two ordered parallel operations built on it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_numeric/par.hpp"
#include "kivo_task/tasks/binding.hpp"
#include "kivo_task/tasks/errors.hpp"
#include "kivo_task/tasks/outcome.hpp"
#include "kivo_task/tasks/run.hpp"

namespace kivo_task::tasks::batch {

// One task and the name of the system it runs against.
using TaskPair = std::pair<const Task*, std::string>;

struct BatchItem {
  kivo_core::Result<Outcome, TaskError> outcome;
  std::string system;  // the bound system's name
  size_t target = 0;   // index into BatchResult::models and ::systems
};

struct BatchResult {
  // One per distinct target name, in order of first appearance.
  std::vector<std::shared_ptr<const Flat>> models;
  std::vector<std::string> systems;
  std::vector<BatchItem> items;  // one per input pair, in input order
};

// Binds the targets one after the other on the calling thread (the first
// failure ends the call before any task runs), then runs the tasks with up
// to `jobs` workers.
kivo_core::Result<BatchResult, TaskError> run_batch(const TaskSource& source, const std::vector<TaskPair>& pairs,
                                                    size_t jobs);

// A positive integer read from the variable (trimmed, optional "+"), else
// nothing. Read at every call.
std::optional<size_t> parse_positive_env(const char* name);

// The build environment's parallel-jobs variable, the fallback source of the
// worker cap.
inline constexpr const char* kFallbackJobsVariable = "CMAKE_BUILD_PARALLEL_LEVEL";

// The worker cap: KIVO_TASK_THREADS (at most 16), else the fallback variable
// (at most 8), else the processor count (at most 8).
size_t worker_cap();
// The workers for `count` items and an optional request; below 2 means serial.
size_t worker_count(size_t count, std::optional<size_t> jobs);

// f(0) .. f(count-1), element i being f(i).
template <class F>
auto par_map_ordered(size_t count, std::optional<size_t> jobs, F&& f) {
  const size_t workers = worker_count(count, jobs);
  const kivo_numeric::par::ChunkPlan plan =
      workers >= 2 ? kivo_numeric::par::ChunkPlan::uniform(count, workers) : kivo_numeric::par::ChunkPlan{};
  return kivo_numeric::par::par_map_with_plan(count, plan, f);
}

// As par_map_ordered over results: all values in index order, or the error
// of the lowest failing index. Serially the first failure stops the rest.
template <class F>
auto par_eval_ordered(size_t count, std::optional<size_t> jobs, F&& f)
    -> kivo_core::Result<std::vector<typename std::invoke_result_t<F&, size_t>::value_type>, TaskError> {
  using V = typename std::invoke_result_t<F&, size_t>::value_type;
  std::vector<V> values;
  values.reserve(count);
  if (worker_count(count, jobs) < 2) {
    for (size_t i = 0; i < count; ++i) {
      auto r = f(i);
      if (!r) return kivo_core::err(std::move(r).error());
      values.push_back(std::move(r).value());
    }
    return values;
  }
  auto results = par_map_ordered(count, jobs, f);
  for (auto& r : results) {
    if (!r) return kivo_core::err(std::move(r).error());
  }
  for (auto& r : results) values.push_back(std::move(r).value());
  return values;
}

}  // namespace kivo_task::tasks::batch
