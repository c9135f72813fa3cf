/*
 * Checks the perturbed runs against a model with a known solution, x = e^(-kt), and against
 * logarithms that fail once a parameter reaches zero. The first gives exact end values to compare
 * with; the second makes a chosen job fail on demand. Tests that pass a worker count of 1 and then
 * 8 confirm that neither the results nor the reported error depend on scheduling.
 */
#include "kivo_task/tasks/sensitivity.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "kivo_task/tasks/binding.hpp"
#include "kivo_task/tasks/test_support.hpp"

namespace kivo_task::tasks::sensitivity {
namespace {

// x' = -k x from x(0) = 1; y is finite only while q1 and q2 are positive.
constexpr std::string_view kDecayLog = R"(
  <modelTypes><modelType name="M">
    <parameters><parameter name="k" default="2"/><parameter name="q1" default="1"/>
      <parameter name="q2" default="1"/></parameters>
    <variables><variable name="x" role="state" initial="1"/><variable name="y"/></variables>
    <equations><equation>Der(x) = -k * x</equation><equation>y = log(q1) + log(q2)</equation></equations>
  </modelType></modelTypes>
  <systems><system name="D"><instances><instance name="m" type="M"/></instances></system></systems>)";

// Flattened once on first use and shared by all tests here, which is sound because the reference
// is const and each run changes a copy.
const Flat& flat() {
  static const Flat f = testing::flattened(kDecayLog, "D");
  return f;
}

Task task(std::vector<kivo_syntax::tasks::Perturbation> perturb) {
  Task t;
  t.name = "sens";
  t.kind = TaskKind::Sensitivity;
  t.tspan = kivo_syntax::tasks::TimeSpan{0.0, 1.0};
  t.perturb = std::move(perturb);
  return t;
}

// The system name is static so that it outlives the bound task built from it.
kivo_core::Result<std::vector<SensitivityCase>, TaskError> run(const Task& t, std::optional<size_t> jobs) {
  static const std::string system = "D";
  return run_sensitivity_with_threads(BoundTask{t, flat(), system}, jobs);
}

// Dereferences the lookup directly, so the name must exist in the model.
size_t column(const std::string& name) { return *var_column(flat(), name); }

// A fraction of 0.1 on the default k=2 gives rates 2.2 and 1.8. The plus run therefore decays
// faster and ends lower.
TEST(SensitivityTask, PlusAndMinusRunsEndAtTheExactDecay) {
  auto r = run(task({{"m.k", 0.1}}), std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  const SensitivityCase& c = r->front();
  EXPECT_EQ(c.var, "m.k");
  const size_t x = column("m.x");
  // k = 2.2 and 1.8: e^-2.2 and e^-1.8 at t = 1.
  EXPECT_NEAR(c.plus.y.back()[x], 0.1108031584, 1e-4);
  EXPECT_NEAR(c.minus.y.back()[x], 0.1652988882, 1e-4);
  EXPECT_EQ(c.plus.t.back(), 1.0);
  // 200 intervals have 201 points, since the start is counted as well.
  EXPECT_EQ(c.plus.t.size(), 201u);  // 200 output steps by default
}

// Repeats m.k on purpose: cases belong to positions in the task, not to names, so duplicates must
// not be merged. Trajectories are compared for exact equality, because the worker count may change
// only when a job runs and not what it computes.
TEST(SensitivityTask, CasesKeepTaskOrderAtAnyWorkerCount) {
  const Task t = task({{"m.k", 0.1}, {"m.k", -0.5}, {"m.x", 0.3}, {"m.k", 0.0}});
  auto one = run(t, 1);
  auto eight = run(t, 8);
  ASSERT_TRUE(one.ok()) << one.error().text();
  ASSERT_TRUE(eight.ok()) << eight.error().text();
  ASSERT_EQ(one->size(), 4u);
  ASSERT_EQ(eight->size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*one)[i].var, t.perturb[i].name);
    EXPECT_EQ((*one)[i].var, (*eight)[i].var);
    EXPECT_EQ((*one)[i].plus.t, (*eight)[i].plus.t);
    EXPECT_EQ((*one)[i].plus.y, (*eight)[i].plus.y);
    EXPECT_EQ((*one)[i].minus.y, (*eight)[i].minus.y);
  }
  const size_t x = column("m.x");
  // A negative fraction makes the plus run the slower decay (k = 1).
  EXPECT_NEAR((*one)[1].plus.y.back()[x], std::exp(-1.0), 1e-4);
  // A variable's nominal is 0, as is a zero fraction's step: no change.
  EXPECT_EQ((*one)[2].plus.y, (*one)[2].minus.y);
  EXPECT_EQ((*one)[3].plus.y, (*one)[3].minus.y);
}

// With eight workers job 7 may finish before job 3, yet the error must be the same as in the
// serial run. The two m.k entries are there to place good jobs before and between the failing
// ones.
TEST(SensitivityTask, TheLowestFailingJobIsReported) {
  // A fraction of 1 sets the minus value to 0 and log(0) fails: jobs 3
  // (m.q1 minus) and 7 (m.q2 minus) fail, job 3 is reported.
  const Task t = task({{"m.k", 0.1}, {"m.q1", 1.0}, {"m.k", 0.2}, {"m.q2", 1.0}});
  for (const size_t jobs : {1u, 8u}) {
    SCOPED_TRACE(jobs);
    auto r = run(t, jobs);
    ASSERT_FALSE(r.ok());
    const auto* f = r.error().get_if<TaskError::SensitivityFailed>();
    ASSERT_NE(f, nullptr) << r.error().text();
    EXPECT_EQ(f->param, "m.q1");
    EXPECT_EQ(f->side, "minus");
    // Searching backwards from position 0 makes this a prefix test. The rest of the message comes
    // from the solver and is left open.
    EXPECT_EQ(r.error().text().rfind("compute-task 'sens' (kind=sensitivity): minus-fraction simulate of 'm.q1' failed: ", 0),
              0u)
        << r.error().text();
  }
}

// In the fourth case m.q1 with a fraction of 1 would fail if it were simulated, but the unknown
// name before it is what gets reported. The last case shows that a parameter needs its instance
// prefix.
TEST(SensitivityTask, ChecksComeBeforeAnyRun) {
  struct Case {
    Task t;
    std::string want;
  };
  Task no_span = task({{"m.k", 0.1}});
  no_span.tspan.reset();
  const std::vector<Case> cases = {
      {no_span, "compute-task 'sens' (kind=sensitivity): <tspan> is required"},
      {task({}), "compute-task 'sens' (kind=sensitivity): at least one <perturb name fraction> is required"},
      {task({{"m.k", 0.1}, {"", 0.1}}), "compute-task 'sens' (kind=sensitivity): unknown parameter '(empty perturb name)'"},
      {task({{"m.k", 0.1}, {"m.nope", 0.1}, {"m.q1", 1.0}}),
       "compute-task 'sens' (kind=sensitivity): unknown parameter 'm.nope'"},
      {task({{"k", 0.1}}), "compute-task 'sens' (kind=sensitivity): unknown parameter 'k'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = run(c.t, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

// An empty case keeps its name and has no points at all, not even a start row.
TEST(SensitivityTask, EmptyCase) {
  const SensitivityCase c = SensitivityCase::empty("m.k");
  EXPECT_EQ(c.var, "m.k");
  EXPECT_TRUE(c.plus.t.empty() && c.plus.y.empty() && c.minus.t.empty() && c.minus.y.empty());
  EXPECT_EQ(c.plus.steps + c.minus.steps, 0u);
}

}  // namespace
}  // namespace kivo_task::tasks::sensitivity
