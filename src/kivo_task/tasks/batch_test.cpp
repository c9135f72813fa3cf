/*
 * Checks the worker-count rules, the ordered parallel operations and the batch run. The
 * environment is part of the input, so each test on worker rules sets its variables through a
 * scoped guard that restores them. The batch test binds small data tasks to two systems, compares
 * serial with parallel runs, and then covers a target that cannot be bound and an empty batch.
 */
#include "kivo_task/tasks/batch.hpp"

#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "kivo_task/tasks/test_support.hpp"

namespace kivo_task::tasks::batch {
namespace {

// Sets or clears one environment variable for a scope.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied before `set` runs, because changing the environment may invalidate
    // the pointer from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  // A variable that was unset before is removed again, not left empty. Guards on the same variable
  // nest, since they are destroyed in reverse order.
  ~EnvVar() { set(old_ ? old_->c_str() : nullptr); }

 private:
  void set(const char* value) {
    if (value) {
      ::setenv(name_, value, 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // The name is not copied, so it must outlive the guard, as string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(TaskWorkers, CapFromTheEnvironment) {
  // Cleared so that a value from the surrounding build cannot replace the processor count expected
  // below.
  EnvVar fallback(kFallbackJobsVariable, nullptr);
  const size_t processors = std::min<size_t>(kivo_numeric::par::processor_count(), 8);
  struct Case {
    const char* threads;
    size_t want;
  };
  // Zero, signs other than a plus, fractions, empty text and overflowing numbers all count as
  // unset, so the processor count decides. 99 is valid but is cut to 16.
  const std::vector<Case> cases = {
      {"0", processors},  {"-2", processors}, {"2.5", processors}, {"abc", processors}, {"", processors},
      {nullptr, processors}, {" 4 ", 4},   {"+4", 4},   {"99", 16},  {"\t7\n", 7}, {"+", processors},
      {"99999999999999999999999", processors},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threads ? c.threads : "(unset)");
    EnvVar threads("KIVO_TASK_THREADS", c.threads);
    EXPECT_EQ(worker_cap(), c.want);
  }
  EnvVar threads("KIVO_TASK_THREADS", nullptr);
  EnvVar twelve(kFallbackJobsVariable, "12");
  // The fallback variable has the lower limit, so 12 becomes 8; the same value in
  // KIVO_TASK_THREADS would pass.
  EXPECT_EQ(worker_cap(), 8u);
  EnvVar three(kFallbackJobsVariable, "3");
  EXPECT_EQ(worker_cap(), 3u);
}

TEST(TaskWorkers, CountFromItemsJobsAndCap) {
  struct Case {
    const char* cap;
    size_t count;
    std::optional<size_t> jobs;
    size_t want;
  };
  // The smallest of cap, item count and request wins: cap 16, 3 items and 10 jobs give 3. No items
  // still gives 1, the serial case.
  const std::vector<Case> cases = {
      {"4", 20, 10, 4}, {"16", 3, 10, 3}, {"16", 1, 10, 1}, {"16", 20, 1, 1},
      {"16", 20, std::nullopt, 16}, {"4", 0, std::nullopt, 1}, {"2", 5, 8, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count));
    EnvVar threads("KIVO_TASK_THREADS", c.cap);
    EXPECT_EQ(worker_count(c.count, c.jobs), c.want);
  }
}

TEST(TaskWorkers, OrderedResultsAndTheLowestError) {
  EnvVar threads("KIVO_TASK_THREADS", "8");
  auto f = [](size_t i) -> kivo_core::Result<size_t, TaskError> {
    // The error carries its index as the name, so the test can tell which of the two failures was
    // returned.
    if (i == 3 || i == 7) return kivo_core::err(TaskError::MissingPerturb{std::to_string(i)});
    return i * i;
  };
  for (const std::optional<size_t> jobs : {std::optional<size_t>(1), std::optional<size_t>(8), std::optional<size_t>()}) {
    auto r = par_eval_ordered(10, jobs, f);
    ASSERT_FALSE(r.ok());
    // Index 7 fails too, but 3 is expected for every job count, whichever worker finishes first.
    EXPECT_EQ(r.error().name(), "3");
    auto ok = par_eval_ordered(6, jobs, [](size_t i) -> kivo_core::Result<size_t, TaskError> { return i + 1; });
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, (std::vector<size_t>{1, 2, 3, 4, 5, 6}));
  }
  // Serially the first failure stops the rest.
  size_t calls = 0;
  auto serial = par_eval_ordered(10, 1, [&](size_t i) -> kivo_core::Result<size_t, TaskError> {
    ++calls;
    return f(i);
  });
  EXPECT_FALSE(serial.ok());
  // Indices 0 to 3 are tried and 3 fails. The plain counter needs no lock because one job keeps
  // the calls on this thread.
  EXPECT_EQ(calls, 4u);

  // Work is cut into consecutive chunks on several threads.
  std::mutex m;
  std::set<std::thread::id> ids;
  const auto squares = par_map_ordered(20, 4, [&](size_t i) {
    // The callback runs on several threads at once, so the shared set needs the lock.
    std::lock_guard g(m);
    ids.insert(std::this_thread::get_id());
    return i * i;
  });
  EXPECT_EQ(squares.size(), 20u);
  EXPECT_EQ(squares[19], 361u);
  // The cap is still 8 here, so the request for 4 decides, and 20 items give each of the four
  // workers a share.
  EXPECT_EQ(ids.size(), 4u);
}

Task data_task(std::string name, std::vector<double> ys) {
  Task t;
  t.name = std::move(name);
  t.kind = TaskKind::Data;
  kivo_syntax::tasks::SampleTable s;
  for (const double y : ys) {
    // An empty x row is added for each y so that both tables have the same number of rows.
    s.x_rows.emplace_back();
    s.y_rows.push_back({y});
  }
  t.samples = std::move(s);
  return t;
}

TEST(TaskBatch, BindsEachTargetOnceAndKeepsInputOrder) {
  const std::string body = std::string(testing::kDecay) + R"(
    <systems><system name="Other"><instances><instance name="n" type="M"/></instances></system></systems>)";
  const kivo_hir::Hir hir = testing::resolved(body);
  const TaskSource source{TaskSource::Resolved{hir}};
  const Task a = data_task("a", {1, 2});
  Task b = data_task("b", {3});
  b.samples.reset();  // fails: neither samples nor a table
  const Task c = data_task("c", {5, 7});
  // The repeated target is not adjacent to its first use, so the indices 0, 1, 0 show that sharing
  // does not depend on neighbouring pairs.
  const std::vector<TaskPair> pairs = {{&a, "Decay"}, {&b, "Other"}, {&c, "Decay"}};
  for (const size_t jobs : {1u, 8u}) {
    auto r = run_batch(source, pairs, jobs);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->models.size(), 2u);
    EXPECT_EQ(r->systems, (std::vector<std::string>{"Decay", "Other"}));
    ASSERT_EQ(r->items.size(), 3u);
    EXPECT_EQ(r->items[0].target, 0u);
    EXPECT_EQ(r->items[1].target, 1u);
    EXPECT_EQ(r->items[2].target, 0u);
    EXPECT_EQ(r->items[1].system, "Other");
    ASSERT_TRUE(r->items[0].outcome.ok());
    // The mean of 1 and 2 is 1.5, and for the third task the mean of 5 and 7 is 6. Both are
    // present although the task between them fails.
    EXPECT_EQ(std::get<DataOutcome>(*r->items[0].outcome).mean, 1.5);
    ASSERT_FALSE(r->items[1].outcome.ok());
    EXPECT_EQ(r->items[1].outcome.error().text(), "compute-task 'b' (kind=data): required <samples> is missing");
    EXPECT_EQ(std::get<DataOutcome>(*r->items[2].outcome).mean, 6.0);
  }

  // One unbindable target fails the batch with its error; the hint is the
  // first non-empty task name of that target.
  Task unnamed = data_task("", {1});
  const Task named = data_task("t2", {1});
  // Decay binds first, but the call still returns only the error. The text names t2 because the
  // earlier task for the same target has an empty name.
  auto bad = run_batch(source, {{&a, "Decay"}, {&unnamed, "Nope"}, {&named, "Nope"}}, 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "compute-task 't2': target 'Nope' not found in source");

  auto empty = run_batch(source, {}, 8);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->models.empty());
  EXPECT_TRUE(empty->items.empty());
}

}  // namespace
}  // namespace kivo_task::tasks::batch
