// Process-wide profiling state (flag, verification records, counters) and the
// exact texts of the profiling lines.
#include "kivo_core/profile.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "kivo_core/num_format.hpp"
#include "kivo_core/sink.hpp"

namespace kivo_core::profile {

namespace {

// Only presence matters, so KIVO_PROFILE set to an empty string still turns profiling on.
bool flag_from_environment() { return std::getenv("KIVO_PROFILE") != nullptr; }

// Initialised once under the function-local static guard; tests may store
// into it, everyone else only loads.
std::atomic<bool>& flag() {
  // The environment is read when this line first runs. Later changes to the variable go unnoticed
  // until reread_environment() stores a new value.
  static std::atomic<bool> on{flag_from_environment()};
  return on;
}

// Created on first use and never freed, so the summaries at the very end of
// the program never meet a destroyed table.
struct State {
  // Records and counters have separate locks, and no function here holds both at once, so there is
  // no lock order to respect.
  std::mutex records_mutex;
  std::vector<VerifyRecord> records;
  std::mutex counters_mutex;
  // A vector searched linearly keeps the order of first use, which the printed lines follow. The
  // names are views that are not copied, so their text must outlive the table.
  std::vector<std::pair<std::string_view, std::uint64_t>> counters;
};

State& state() {
  static State* s = new State;
  return *s;
}

// Whole seconds plus nanoseconds / 1e9, so the figures of long runs keep
// their sub-second digits.
double seconds(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  // For 90'000'000'123 ns this adds 90.0 and 0.000000123.
  return static_cast<double>(ns / 1'000'000'000) +
         static_cast<double>(ns % 1'000'000'000) / 1e9;
}

}  // namespace

// Relaxed order is enough because the flag publishes no other data; the tables have their own
// mutexes.
bool enabled() { return flag().load(std::memory_order_relaxed); }

namespace detail {

std::chrono::nanoseconds since(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  if (d.count() < 0) return std::chrono::nanoseconds{0};
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

void record_run(std::string_view name, std::chrono::nanoseconds elapsed, bool failed) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.records_mutex);
  for (VerifyRecord& r : s.records) {
    // Names match by content, not by address, so equal text from two call sites shares one record.
    if (r.name == name) {
      ++r.runs;
      r.total += elapsed;
      if (failed) ++r.failures;
      return;
    }
  }
  s.records.push_back(VerifyRecord{name, 1, failed ? 1u : 0u, elapsed});
}

}  // namespace detail

Stage::~Stage() {
  // The stored start decides, not the current flag: a stage begun with profiling off stays silent
  // even if the flag is turned on before it ends.
  if (!start_) return;
  sink::line(stage_line(name_, detail::since(*start_), rss_mb(), verify_));
}

void note(std::string_view label, std::string_view text) {
  if (!enabled()) return;
  sink::line(note_line(label, text));
}

std::vector<VerifyRecord> verify_records() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.records_mutex);
  // The copy is made before the lock is released, so the caller can read it while other threads go
  // on recording.
  return s.records;
}

void verify_summary(std::chrono::nanoseconds total) {
  if (!enabled()) return;
  // Declared outside the block so that the text is built under the lock but written to the sink
  // after its release.
  std::string line;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.records_mutex);
    if (s.records.empty()) return;
    line = summary_line(s.records, total);
  }
  sink::line(std::move(line));
}

// There is no enabled() check, so counts gathered before profiling is switched on are kept. A bump
// by 0 still creates the entry, which then shows up in the summary.
void bump(std::string_view name, std::uint64_t n) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.counters_mutex);
  for (auto& [counter, count] : s.counters) {
    if (counter == name) {
      count += n;
      return;
    }
  }
  s.counters.emplace_back(name, n);
}

std::vector<std::pair<std::string_view, std::uint64_t>> counter_table() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.counters_mutex);
  return s.counters;
}

void counters_summary() {
  if (!enabled()) return;
  // As in verify_summary, the lines are formatted under the lock and written once it is released.
  std::vector<std::string> lines;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.counters_mutex);
    lines.reserve(s.counters.size());
    for (const auto& [name, count] : s.counters) lines.push_back(counter_line(name, count));
  }
  for (const std::string& line : lines) sink::line(line);
}

double rss_mb_from_statm(std::string_view statm) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr std::string_view space = " \t\n\r\f\v";
  std::size_t pos = statm.find_first_not_of(space);
  // Skip the first field (total size) to reach the resident page count.
  pos = statm.find_first_of(space, pos);
  // Covers empty text, blank text and a lone field without trailing space: a search starting from
  // npos gives npos again.
  if (pos == std::string_view::npos) return nan;
  pos = statm.find_first_not_of(space, pos);
  if (pos == std::string_view::npos) return nan;
  // When the second field ends the text, find_first_of gives npos, the largest size_t, and min
  // turns it into the text's length.
  const std::size_t end = std::min(statm.find_first_of(space, pos), statm.size());
  const char* first = statm.data() + pos;
  const char* last = statm.data() + end;
  std::uint64_t pages = 0;
  const auto [ptr, ec] = std::from_chars(first, last, pages);
  // The whole field must be a number. "12x" stops early at the x, and "-3" fails because an
  // unsigned parse takes no minus sign.
  if (ec != std::errc() || ptr != last) return nan;
  // Each page counts as 4096 bytes, so 256 pages give 1.0.
  return static_cast<double>(pages) * 4096.0 / (1024.0 * 1024.0);
}

double rss_mb() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return std::numeric_limits<double>::quiet_NaN();
  char buf[256];
  const std::size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  // The buffer has no terminating zero, so the length comes from fread. A read of nothing gives an
  // empty view and thus NaN.
  return rss_mb_from_statm(std::string_view(buf, n));
}

std::string format_duration(std::chrono::nanoseconds d) {
  // Integer arithmetic throughout, so that halves round up exactly.
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  auto fixed3 = [](std::uint64_t thousandths, std::string_view unit) {
    return fmt::format("{}.{:03}{}", thousandths / 1000, thousandths % 1000, unit);
  };
  // The unit is chosen from the unrounded value. 999'999'600 ns is below one second, so it goes to
  // the next branch, where (999'999'600 + 500) / 1'000 = 1'000'000 thousandths print as
  // "1000.000ms".
  if (ns >= 1'000'000'000) return fixed3((ns + 500'000) / 1'000'000, "s");
  if (ns >= 1'000'000) return fixed3((ns + 500) / 1'000, "ms");
  // Nanoseconds are already thousandths of a microsecond, so nothing needs rounding here.
  if (ns >= 1'000) return fixed3(ns, "\u00B5s");
  return fixed3(ns * 1000, "ns");
}

std::string stage_line(std::string_view name, std::chrono::nanoseconds elapsed, double rss,
                       std::optional<std::uint64_t> verify) {
  std::string suffix;
  // An absent value means no verification was recorded and adds no suffix, while a present 0
  // prints as ok.
  if (verify) {
    suffix = *verify == 0 ? std::string("   <verify: ok>")
                          : fmt::format("   <verify: {} errors>", *verify);
  }
  return fmt::format("[prof] {:<24} {:>10}   rss={:>8} MB{}", name, format_duration(elapsed),
                     Fixed{rss, 1}, suffix);
}

std::string summary_line(std::span<const VerifyRecord> records, std::chrono::nanoseconds total) {
  std::string joined;
  std::chrono::nanoseconds verify_total{0};
  for (std::size_t i = 0; i < records.size(); ++i) {
    const VerifyRecord& r = records[i];
    verify_total += r.total;
    if (i > 0) joined += " \u00B7 ";
    auto out = std::back_inserter(joined);
    fmt::format_to(out, "{}", r.name);
    if (r.runs >= 2) fmt::format_to(out, "(x{})", r.runs);
    fmt::format_to(out, " {}s ", Fixed{seconds(r.total), 3});
    if (r.failures == 0) {
      joined += "ok";
    } else {
      fmt::format_to(out, "{} errors", r.failures);
    }
  }
  const double verify_s = seconds(verify_total);
  const double total_s = seconds(total);
  // A total of zero gives 0.0 percent instead of a division by zero.
  const double percent = total_s > 0 ? 100.0 * verify_s / total_s : 0.0;
  return fmt::format("[prof] {} | verify_total {}s ({}% of {}s)", joined, Fixed{verify_s, 3},
                     Fixed{percent, 1}, Fixed{total_s, 1});
}

std::string counter_line(std::string_view name, std::uint64_t count) {
  return fmt::format("[prof] counter {:<20} {}", name, count);
}

std::string note_line(std::string_view label, std::string_view text) {
  return fmt::format("[prof] {:<24} {}", label, text);
}

namespace test_hooks {

void set_enabled_for_test(bool on) { flag().store(on, std::memory_order_relaxed); }

void reread_environment() { set_enabled_for_test(flag_from_environment()); }

void reset_for_test() {
  // The first lock ends with its block, before the second is taken. The flag is left as it is.
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.records_mutex);
    s.records.clear();
  }
  std::lock_guard<std::mutex> lock(s.counters_mutex);
  s.counters.clear();
}

}  // namespace test_hooks

}  // namespace kivo_core::profile
