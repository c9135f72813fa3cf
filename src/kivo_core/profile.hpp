// Opt-in stage profiling (on when KIVO_PROFILE is present): timing lines of
// stages, accumulated timings of verification steps, and named counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace kivo_core::profile {

// The profiling flag, read from the environment once per process.
bool enabled();

// A profiling scope that writes its timing line to the diagnostics sink when it
// ends. With profiling off it holds no time stamp and never reads the clock.
class Stage {
 public:
  explicit Stage(std::string_view name)
      : name_(name) {
    if (enabled()) start_ = std::chrono::steady_clock::now();
  }
  ~Stage();
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  // The number of error findings of the verification the stage ran.
  void set_verify(std::uint64_t errors) { verify_ = errors; }

 private:
  std::string_view name_;  // static text
  std::optional<std::chrono::steady_clock::time_point> start_;
  std::optional<std::uint64_t> verify_;
};

// Prints "[prof] <label padded to 24> <text>" when profiling is on.
void note(std::string_view label, std::string_view text);
// The same with a message formatted only when profiling is on.
template <class A0, class... Args>
void note(std::string_view label, fmt::format_string<A0, Args...> format, A0&& a0, Args&&... args) {
  if (!enabled()) return;
  note(label, std::string_view(fmt::format(format, std::forward<A0>(a0),
                                           std::forward<Args>(args)...)));
}

// Accumulated timing of one named verification step.
struct VerifyRecord {
  std::string_view name;  // static text
  std::uint64_t runs = 0;
  std::uint64_t failures = 0;
  std::chrono::nanoseconds total{0};

  bool operator==(const VerifyRecord&) const = default;
};

namespace detail {
// Adds one run to the record of `name`, creating it on the name's first run.
void record_run(std::string_view name, std::chrono::nanoseconds elapsed, bool failed);
std::chrono::nanoseconds since(std::chrono::steady_clock::time_point start);
}  // namespace detail

// Runs `step` (whose result has `.ok()`) and gives its result back unchanged;
// with profiling on, the run is added to the record of `name`. The step runs
// outside any lock, so timed steps may nest.
template <class F>
auto timed(std::string_view name, F&& step) -> std::invoke_result_t<F&&> {
  if (!enabled()) return std::forward<F>(step)();
  const auto start = std::chrono::steady_clock::now();
  std::invoke_result_t<F&&> result = std::forward<F>(step)();
  detail::record_run(name, detail::since(start), !result.ok());
  return result;
}

// A copy of the process-wide record list, in order of each name's first run.
std::vector<VerifyRecord> verify_records();

// Prints the summary line of all records when profiling is on and there is
// at least one record; `total` is the run time of the whole program.
void verify_summary(std::chrono::nanoseconds total);

// Adds n to the named counter (counted whether or not profiling is on).
void bump(std::string_view name, std::uint64_t n);
// A copy of the counter table, in order of each name's first use.
std::vector<std::pair<std::string_view, std::uint64_t>> counter_table();
// Prints one line per counter when profiling is on.
void counters_summary();

// Resident memory of the process in MiB, or NaN when it cannot be read.
double rss_mb();
// The resident figure of a /proc/self/statm text, or NaN.
double rss_mb_from_statm(std::string_view statm);

// Elapsed time in the largest unit (s, ms, µs, ns) that is at least one,
// three decimals rounded half up; a carry keeps the unit ("1000.000ms").
std::string format_duration(std::chrono::nanoseconds d);

// The texts printed above, without their line feed.
std::string stage_line(std::string_view name, std::chrono::nanoseconds elapsed, double rss,
                       std::optional<std::uint64_t> verify);
std::string summary_line(std::span<const VerifyRecord> records, std::chrono::nanoseconds total);
std::string counter_line(std::string_view name, std::uint64_t count);
std::string note_line(std::string_view label, std::string_view text);

// Hooks for tests only: the process state is otherwise fixed or never reset.
namespace test_hooks {
void set_enabled_for_test(bool on);
// Reads KIVO_PROFILE again, as the first use in a process does.
void reread_environment();
// Empties the record list and the counter table.
void reset_for_test();
}  // namespace test_hooks

}  // namespace kivo_core::profile
