// Parallel map over item indices on scoped worker threads (one per chunk of
// consecutive indices, results in index order) and the worker-count rules.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace kivo_numeric::par {

// Consecutive, non-empty half-open ranges [start, end) covering 0..n-1 in order.
struct ChunkPlan {
  struct Range {
    size_t start = 0;
    size_t end = 0;
    friend bool operator==(const Range&, const Range&) = default;
  };
  std::vector<Range> ranges;

  // k limited to 1..n; ranges of ceil(n / k) items, the last shorter; n = 0
  // gives no ranges.
  static ChunkPlan uniform(size_t n, size_t k);
};

// Worker count set by --threads; 0 means not set.
extern std::atomic<size_t> GLOBAL_THREADS;

// Stores the --threads value before any work starts.
void set_global_threads(size_t count);

// Worker count for a job of n items: GLOBAL_THREADS, else KIVO_THREADS
// (trimmed, optional "+", at least 1), else min(KIVO_PAR_THREADS or 16,
// processors), each limited to n. The variables are read at every call.
size_t default_threads(size_t n);
// The count fixed by the command line or the environment, if any.
std::optional<size_t> configured_threads();
// The configured count (at least 1), else the processor count (at least 1).
size_t effective_threads();
// Processors available to this process (at least 1).
size_t processor_count();

// Linux keeps at most 15 bytes of a thread name: the longest prefix of
// `name` within that limit that ends on a UTF-8 character boundary.
std::string os_thread_name(std::string_view name);
// Names the calling thread with os_thread_name(name).
void set_current_thread_name(std::string_view name);

namespace detail {
// Stops the process: a worker thread could not be started.
[[noreturn]] void fatal_no_thread(const char* what);
// Starts a joinable worker running body(arg) on a stack of WORKER_STACK
// bytes; stops the process when none can be started.
pthread_t start_worker(void* (*body)(void*), void* arg);
void join_worker(pthread_t worker);
}  // namespace detail

// Stack of a par_map worker. Smaller than the process default (8 MiB) so that
// the C library keeps the stacks of a region's workers for the next region's
// (it caches 40 MiB of them) instead of mapping fresh ones and unmapping them
// again, which costs about as much as the start of the thread itself.
inline constexpr size_t WORKER_STACK = size_t{2} << 20;

// f(0) .. f(n-1) with result i at position i. With more than one range, one
// scoped worker per range computes its indices in increasing order; every
// worker is joined before returning. When f throws in a worker, the other
// workers still run to completion and the first failure (in range order) is
// re-raised on the calling thread; no result is returned.
template <class F>
auto par_map_with_plan(size_t n, const ChunkPlan& plan, F&& f) -> std::vector<std::invoke_result_t<F&, size_t>> {
  using R = std::invoke_result_t<F&, size_t>;
  std::vector<R> out;
  if (plan.ranges.size() <= 1) {
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(f(i));
    return out;
  }
  const size_t k = plan.ranges.size();
  std::vector<std::vector<R>> parts(k);
  std::vector<std::exception_ptr> failures(k);
  auto work = [&](size_t r) {
    try {
      const auto range = plan.ranges[r];
      parts[r].reserve(range.end - range.start);
      for (size_t i = range.start; i < range.end; ++i) parts[r].push_back(f(i));
    } catch (...) {
      failures[r] = std::current_exception();
    }
  };
  struct Job {
    decltype(work)* run;
    size_t range;
  };
  std::vector<Job> jobs(k, Job{&work, 0});
  std::vector<pthread_t> workers(k);
  for (size_t r = 0; r < k; ++r) {
    jobs[r].range = r;
    workers[r] = detail::start_worker(
        [](void* job) -> void* {
          const Job& j = *static_cast<const Job*>(job);
          (*j.run)(j.range);
          return nullptr;
        },
        &jobs[r]);
  }
  for (pthread_t w : workers) detail::join_worker(w);
  for (auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
  out.reserve(n);
  for (auto& part : parts)
    for (auto& v : part) out.push_back(std::move(v));
  return out;
}

// Splits when n >= minimum and default_threads(n) > 1; else runs in order on
// the calling thread.
template <class F>
auto par_map_min(size_t n, size_t minimum, F&& f) {
  const size_t threads = n >= minimum ? default_threads(n) : 1;
  const ChunkPlan plan = threads > 1 ? ChunkPlan::uniform(n, threads) : ChunkPlan{};
  return par_map_with_plan(n, plan, f);
}

// As par_map_min, with the caller's worker count (0: none requested).
template <class F>
auto par_map_with_threads(size_t n, size_t minimum, size_t requested, F&& f) {
  size_t threads = 1;
  if (n >= minimum) threads = requested != 0 ? (requested < n ? requested : n) : default_threads(n);
  const ChunkPlan plan = threads > 1 ? ChunkPlan::uniform(n, threads) : ChunkPlan{};
  return par_map_with_plan(n, plan, f);
}

}  // namespace kivo_numeric::par
