// Tests of the parallel map (order, failures, chunk plans) and of the
// worker-count rules read from KIVO_THREADS and KIVO_PAR_THREADS.
#include "kivo_numeric/par.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include <gtest/gtest.h>

namespace kivo_numeric::par {
namespace {

using Ranges = std::vector<ChunkPlan::Range>;

// Pins the chunk size as n/k rounded up: 10 items in 4 chunks gives size 3, so three full ranges
// and a last one of a single item. The requested count is an upper bound: 10 in 6 gives size 2 and
// just five ranges. No items give no ranges, and k = 0 acts like one chunk.
TEST(ParChunkPlan, Uniform) {
  struct Case {
    size_t n, k;
    Ranges want;
  };
  const std::vector<Case> cases = {
      {0, 4, {}},
      {5, 0, {{0, 5}}},
      {5, 1, {{0, 5}}},
      {5, 9, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}},
      {10, 4, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
      {10, 6, {{0, 2}, {2, 4}, {4, 6}, {6, 8}, {8, 10}}},
      {7, 7, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " items, " + std::to_string(c.k) + " chunks");
    EXPECT_EQ(ChunkPlan::uniform(c.n, c.k).ranges, c.want);
  }
}

// Sets or unsets the two variables for one scope and restores them after.
class EnvGuard {
 public:
  EnvGuard(std::optional<std::string> threads, std::optional<std::string> par_threads) {
    save("KIVO_THREADS", threads);
    save("KIVO_PAR_THREADS", par_threads);
  }
  // A variable that was unset before is removed again, not left as an empty string, which the
  // readers could treat differently.
  ~EnvGuard() {
    for (auto& [name, old] : saved_) {
      if (old) setenv(name.c_str(), old->c_str(), 1); else unsetenv(name.c_str());
    }
  }

 private:
  // A missing value unsets the variable, while an empty string sets it to empty; the tests use
  // both. The old text is copied before setenv runs, because the pointer from getenv may not
  // survive the change.
  void save(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) setenv(name, value->c_str(), 1); else unsetenv(name);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ParThreads, DefaultThreadsReadsTheVariables) {
  // A nonzero global count would override both variables, so the table holds only while it is 0.
  ASSERT_EQ(GLOBAL_THREADS.load(), 0u);
  const size_t p = processor_count();
  // The expected value depends on the machine: lim(16, 1000) is 4 with 4 processors and 16 with
  // 32.
  auto lim = [p](size_t l, size_t n) { return std::min(n, std::min(l, p)); };
  const std::optional<std::string> unset;
  struct Case {
    std::string label;
    std::optional<std::string> threads, par_threads;
    size_t n, want;
  };
  // A valid KIVO_THREADS is trimmed and limited by n but not by the processors, so "+8" gives 8 on
  // any machine. KIVO_PAR_THREADS is read untrimmed, capped by the processors, and its zero
  // counts. The literal "\xff" "4" is split because a \x escape would otherwise take the 4 as a
  // further hex digit.
  const std::vector<Case> cases = {
      {"neither set", unset, unset, 1000, lim(16, 1000)},
      {"trimmed, limited to n", " 8 ", unset, 3, 3},
      {"plus sign", "+8", unset, 100, 8},
      {"unicode blanks trimmed", "\u3000" "5\u00a0", unset, 100, 5},
      {"zero falls through", "0", unset, 1000, lim(16, 1000)},
      {"zero falls through to par", "0", "2", 1000, lim(2, 1000)},
      {"sign alone", "+", unset, 1000, lim(16, 1000)},
      {"minus", "-3", unset, 1000, lim(16, 1000)},
      {"empty", "", unset, 1000, lim(16, 1000)},
      {"letters", "4x", unset, 1000, lim(16, 1000)},
      {"overflow", "99999999999999999999999", unset, 1000, lim(16, 1000)},
      {"invalid utf-8", "\xff" "4", unset, 1000, lim(16, 1000)},
      {"threads beats par", "3", "1", 1000, 3},
      {"par untrimmed is ignored", unset, " 4", 1000, lim(16, 1000)},
      {"par plus sign", unset, "+1", 1000, 1},
      {"par zero counts", unset, "0", 1000, 0},
      {"par above processors", unset, "100000", 1000, lim(100000, 1000)},
      {"par limited to n", unset, "8", 2, lim(8, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Lives for one iteration, so each case starts from the original environment.
    EnvGuard guard(c.threads, c.par_threads);
    EXPECT_EQ(default_threads(c.n), c.want);
  }
}

TEST(ParThreads, ConfiguredAndEffectiveThreads) {
  ASSERT_EQ(GLOBAL_THREADS.load(), 0u);
  const std::optional<std::string> unset;
  struct Case {
    std::string label;
    std::optional<std::string> threads, par_threads;
    std::optional<size_t> want;
  };
  // Here KIVO_PAR_THREADS is trimmed and its zero means not configured, unlike in default_threads:
  // " 4" gives 4 instead of being ignored, and "0" gives no value instead of 0.
  const std::vector<Case> cases = {
      {"neither", unset, unset, std::nullopt},
      {"threads", " 6", unset, 6},
      {"par trimmed here", unset, " 4", 4},
      {"par plus", unset, "+2", 2},
      {"par zero", unset, "0", std::nullopt},
      {"threads zero, par set", "0", "3", 3},
      {"threads first", "5", "3", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EnvGuard guard(c.threads, c.par_threads);
    EXPECT_EQ(configured_threads(), c.want);
    // With nothing configured the result is the full processor count, without the limit of 16 that
    // default_threads applies.
    EXPECT_EQ(effective_threads(), c.want ? *c.want : processor_count());
  }
}

TEST(ParThreads, GlobalThreadsComeFirst) {
  // This style runs the test binary anew for the child instead of continuing from a bare fork,
  // which is risky once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // set_global_threads changes state of the whole process, so it runs in a child and the parent's
  // count stays 0, as the other thread tests assert. Failed expectations in the child reach the
  // parent only through the exit code.
  EXPECT_EXIT(
      {
        EnvGuard guard("7", "5");
        set_global_threads(3);
        EXPECT_EQ(default_threads(100), 3u);
        EXPECT_EQ(default_threads(2), 2u);
        EXPECT_EQ(configured_threads(), std::optional<size_t>(3));
        EXPECT_EQ(effective_threads(), 3u);
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ParMap, KeepsInputOrderWhateverFinishesFirst) {
  // The first range waits until the second has finished all of its items.
  std::atomic<bool> second_done{false};
  std::mutex mu;
  std::vector<size_t> finish_order;
  ChunkPlan plan;
  plan.ranges = {{0, 2}, {2, 5}};
  // Both ranges must run at the same time: run in turn on one thread, item 0 would spin forever.
  auto out = par_map_with_plan(5, plan, [&](size_t i) {
    if (i < 2) {
      while (!second_done.load()) std::this_thread::yield();
    }
    {
      std::lock_guard lock(mu);
      finish_order.push_back(i);
    }
    // Set after item 4 is recorded; set earlier, item 0 could enter finish_order ahead of it.
    if (i == 4) second_done.store(true);
    return std::to_string(i * 10);
  });
  EXPECT_EQ(out, (std::vector<std::string>{"0", "10", "20", "30", "40"}));
  EXPECT_EQ(finish_order, (std::vector<size_t>{2, 3, 4, 0, 1}));
}

TEST(ParMap, RunsEachRangeOnItsOwnThreadInIncreasingOrder) {
  const ChunkPlan plan = ChunkPlan::uniform(12, 4);
  // Sized up front, so that each item writes its own element and the workers need no lock.
  std::vector<std::thread::id> ids(12);
  std::vector<std::atomic<size_t>> last(4);
  auto out = par_map_with_plan(12, plan, [&](size_t i) {
    ids[i] = std::this_thread::get_id();
    // Twelve items in 4 chunks make ranges of 3, so items 3, 4 and 5 belong to range 1.
    const size_t r = i / 3;
    // Equality must pass because the entries start at 0 and item 0 is compared with that.
    EXPECT_LE(last[r].load(), i);
    last[r].store(i);
    return i;
  });
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(out[i], i);
  for (size_t r = 0; r < 4; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(ids[3 * r], ids[3 * r + 2]);
    EXPECT_NE(ids[3 * r], std::this_thread::get_id());
    // Range 0 has no predecessor, and its index 3 * r - 1 would wrap around.
    if (r > 0) {
      EXPECT_NE(ids[3 * r], ids[3 * r - 1]);
    }
  }
}

// The ranges are 0-2, 3-5 and 6-8. Item 4 throws before it is counted and item 5 is skipped, which
// leaves 7. Were the failure raised before the other workers had joined, the count could be lower
// and they would still be using this frame's variables.
TEST(ParMap, ReraisesAWorkerFailureAfterJoining) {
  std::atomic<size_t> done{0};
  const ChunkPlan plan = ChunkPlan::uniform(9, 3);
  try {
    (void)par_map_with_plan(9, plan, [&](size_t i) -> int {
      if (i == 4) throw std::runtime_error("item 4 failed");
      done.fetch_add(1);
      return static_cast<int>(i);
    });
    ADD_FAILURE() << "no failure raised";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "item 4 failed");
  }
  // Items 0-2 and 6-8 ran in the other workers, item 3 before the failure.
  EXPECT_EQ(done.load(), 7u);
}

TEST(ParMap, SmallOrSingleChunkJobsRunOnTheCallingThread) {
  struct Case {
    std::string label;
    size_t n, minimum, requested;
    bool with_threads;
  };
  const std::vector<Case> cases = {
      {"below minimum", 10, 11, 0, false},
      {"requested one", 50, 1, 1, true},
      {"below minimum with request", 3, 4, 8, true},
      {"empty", 0, 0, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto caller = std::this_thread::get_id();
    // Needs no lock as long as f stays on the calling thread, which f itself checks.
    std::vector<size_t> order;
    auto f = [&](size_t i) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      order.push_back(i);
      return i * 2;
    };
    // par_map_min takes no requested count, so the 0 in the first case is not used.
    auto out = c.with_threads ? par_map_with_threads(c.n, c.minimum, c.requested, f) : par_map_min(c.n, c.minimum, f);
    ASSERT_EQ(out.size(), c.n);
    for (size_t i = 0; i < c.n; ++i) {
      EXPECT_EQ(out[i], 2 * i);
      EXPECT_EQ(order[i], i);
    }
  }
}

// Recurses `depth` times with a frame of at least 512 bytes each.
[[gnu::noinline]] size_t deep_frames(size_t depth) {
  // Volatile keeps the compiler from dropping the array, and with it the stack use.
  volatile unsigned char frame[512];
  for (size_t i = 0; i < sizeof frame; ++i) frame[i] = static_cast<unsigned char>(depth + i);
  const size_t below = depth == 0 ? 0 : deep_frames(depth - 1);
  // Reading the frame after the recursive call keeps it live, so the call cannot become a tail
  // call. Each level adds 2 * depth modulo 256: depth 2 returns 4 + 2 + 0 = 6.
  return below + frame[depth % sizeof frame];
}

TEST(ParMap, WorkersHoldADeepRecursion) {
  // Walks over deeply nested expressions recurse once per level on the
  // workers as they do on the calling thread: a megabyte of frames on every
  // worker, in two regions one after the other (the second on the stacks
  // the first left behind).
  constexpr size_t kDepth = 2048;
  // Depth 2048 makes 2049 frames, at least 1,049,088 bytes. The calling thread's result is the
  // reference for the workers.
  const size_t want = deep_frames(kDepth);
  for (int region = 0; region < 2; ++region) {
    SCOPED_TRACE(region);
    // Four chunks of one item each, so every range performs one whole recursion.
    const auto out = par_map_with_plan(4, ChunkPlan::uniform(4, 4), [&](size_t) { return deep_frames(kDepth); });
    EXPECT_EQ(out, std::vector<size_t>(4, want));
  }
}

TEST(ParMap, RequestedCountSplitsTheJob) {
  std::mutex mu;
  std::vector<std::thread::id> seen;
  auto out = par_map_with_threads(8, 1, 4, [&](size_t i) {
    std::lock_guard lock(mu);
    seen.push_back(std::this_thread::get_id());
    return static_cast<double>(i);
  });
  ASSERT_EQ(out.size(), 8u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(out[i], static_cast<double>(i));
  std::sort(seen.begin(), seen.end());
  // std::unique drops only adjacent repeats, hence the sort; the distance to its result is the
  // number of distinct threads.
  EXPECT_EQ(std::unique(seen.begin(), seen.end()) - seen.begin(), 4);
}

TEST(ParThreadName, TruncatedToFifteenBytes) {
  struct Case {
    std::string name, want;
  };
  const std::vector<Case> cases = {
      {"kivo-props-timeout", "kivo-props-time"},
      {"kivo-extern:my_symbol", "kivo-extern:my_"},
      {"short", "short"},
      {"exactly15bytes!", "exactly15bytes!"},
      {"kivo-extern:\u00e9\u00e9", "kivo-extern:\u00e9"},  // 2-byte characters are kept whole
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the two-character case the prefix takes 12 bytes and each character 2, 16 in all; a cut
    // at 15 would split the second, so 14 bytes remain.
    EXPECT_EQ(os_thread_name(c.name), c.want);
    EXPECT_LE(os_thread_name(c.name).size(), 15u);
  }
  // A thread of its own takes the name, so the test runner's thread keeps its name.
  std::thread t([] {
    set_current_thread_name("kivo-props-timeout");
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    EXPECT_STREQ(buf, "kivo-props-time");
  });
  t.join();
}

}  // namespace
}  // namespace kivo_numeric::par
