/*
 * Runs small one-decision problems through the task runner and compares the optimum found, or the
 * exact refusal text, with a table of expectations. The fixture supplies a flattened decay model,
 * which matters to the refusals because a decision may not share a name with one of its
 * parameters. The acceptance rule is also tested on its own with plain numbers, since values near
 * its limits are awkward to reach through a search.
 */
#include "kivo_task/tasks/optimize.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "kivo_task/tasks/test_support.hpp"

namespace kivo_task::tasks::optimize {
namespace {

using kivo_syntax::tasks::DecisionRef;

// Builds a task that passes the presence checks unless the caller leaves something out. The time
// span is filled in because the runner refuses a task without one; a test that wants it absent
// resets it afterwards.
Task task_of(std::vector<DecisionRef> decisions, std::optional<std::string> objective,
             std::vector<std::string> constraints = {}, bool maximize = false) {
  Task t;
  t.name = "opt";
  t.kind = TaskKind::Optimize;
  t.decisions = std::move(decisions);
  t.objective = std::move(objective);
  t.constraints = std::move(constraints);
  t.maximize = maximize;
  t.tspan = kivo_syntax::tasks::TimeSpan{0, 1};
  return t;
}

// The model is flattened anew for each test, as the framework constructs a fresh fixture every
// time. It is needed even for objectives that never mention it, because decision names are looked
// up in its symbols.
class OptimizeTask : public ::testing::Test {
 protected:
  kivo_core::Result<OptimizationResult, TaskError> run(const Task& t) {
    return run_optimize(BoundTask{t, flat_, system_});
  }
  const Flat flat_ = testing::flattened(testing::kDecay, "Decay");
  const std::string system_ = "Decay";
};

// Covers a minimum inside the bounds, a maximum, and a minimum held by a constraint. The maximum
// expects +5 at u=2, so a result left in a negated, minimising form would fail. In the third case
// the bounds alone would allow u=0, and u >= 3 moves the optimum to 3.
TEST_F(OptimizeTask, SearchesInTheTasksDirection) {
  struct Case {
    Task task;
    double x, objective;
  };
  const std::vector<Case> cases = {
      {task_of({{"u", std::nullopt, 0, 10}}, "(u - 2)^2"), 2, 0},
      {task_of({{"u", std::nullopt, 0, 10}}, "5 - (u - 2)^2", {}, true), 2, 5},
      {task_of({{"u", std::nullopt, 0, 10}}, "u", {"u >= 3"}), 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.task.objective);
    auto r = run(c.task);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // Stops the test before x[0] is read from a vector of the wrong size.
    ASSERT_EQ(r->x.size(), 1u);
    EXPECT_NEAR(r->x[0], c.x, 1e-4);
    EXPECT_NEAR(r->objective, c.objective, 1e-4);
  }
  auto r = run(cases[0].task);
  EXPECT_TRUE(r->feasible);
}

// Compares whole messages, so a change of wording in the runner or in the error text has to be
// repeated here.
TEST_F(OptimizeTask, Refusals) {
  const std::string p = "compute-task 'opt' (kind=optimize): ";
  const double nan = std::nan("");
  Task no_span = task_of({{"u", std::nullopt, 0, 1}}, "u");
  no_span.tspan.reset();
  Task solver = task_of({{"u", std::nullopt, 0, 1}}, "u");
  // The expected text lists no installed backends, so registering one in this test program would
  // change the message and break the case.
  solver.solver = "ipopt";
  struct Case {
    Task task;
    std::string want;
  };
  // Several entries pin more than the wording. The NaN bound sits on the second decision and is
  // reported as #1, which shows that entries count from zero. The constraint u has no comparison
  // and is refused by the search, not by the runner's own checks. The objective zz parses, then
  // fails acceptance with an infinite value.
  const std::vector<Case> cases = {
      {task_of({}, "u"), p + "required <decision> is missing"},
      {task_of({{"u", std::nullopt, 5, 1}}, "u"),
       p + "<decision> is invalid — entry #0 name='u': lower=5 > upper=1 (decision bounds must satisfy lower ≤ "
           "upper)"},
      {task_of({{"a", std::nullopt, 0, 1}, {"u", std::nullopt, nan, 1}}, "u"),
       p + "<decision> is invalid — entry #1 name='u': bounds must be numbers (lower=NaN, upper=1)"},
      {task_of({{"m.k", std::nullopt, 0, 1}}, "1"),
       p + "<decision> is invalid — decision `m.k` resolves to a Flat parameter; the optimize task evaluates the "
           "objective expression symbolically and never re-simulates the model, so varying `m.k` cannot influence "
           "any computed output. To tune a model parameter: use the `estimate` task for parameter fitting against "
           "observations, or build a surrogate with the `surrogate` task and optimise over that response surface."},
      {task_of({{"u", std::nullopt, 0, 1}}, std::nullopt), p + "required <objective> is missing"},
      {task_of({{"u", std::nullopt, 0, 1}}, "  "), p + "<objective> is invalid — text body is empty"},
      {task_of({{"u", std::nullopt, 0, 1}}, "u +"),
       p + "<objective> is invalid — expression 'u +' did not parse: Empty"},
      {no_span, p + "<tspan> is required"},
      {task_of({{"u", std::nullopt, 0, 1}}, "u", {" "}), p + "<constraints> is invalid — an entry is empty"},
      {task_of({{"u", std::nullopt, 0, 1}}, "u", {"u"}),
       p + "<objective> is invalid — optimize::solve failed: optimize: optimize constraint `u`: optimize eval: builtin "
           "`<constraint>` is missing argument #0"},
      {task_of({{"u", std::nullopt, 0, 1}}, "zz"),
       p + "did not converge; last_residual=inf (raise tolerance or check input)"},
      {solver,
       p + "<solver> is invalid — optimizer `ipopt` is not installed (installed backends: []); the built-in "
           "Nelder–Mead runs only when `<solver>` is absent, and the engine never substitutes it for a declared "
           "backend"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = run(c.task);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

// Sits on both sides of the rule. With v=5000 the limit is 6000 for ref=600 but 4000 for ref=400;
// -1000 passes exactly at the fixed limit, which also shows that the sign is ignored. An infinite
// reference refuses even 999.
TEST(OptimizeAcceptance, AgainstTheReference) {
  struct Case {
    double v, ref;
    bool want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {{5000, 600, true}, {5000, 400, false}, {5000, 0.2, false}, {-1000, 0, true},
                                   {999, inf, false}, {inf, 1, false},    {9, 0.5, true}};
  for (const Case& c : cases) EXPECT_EQ(accepted(c.v, c.ref), c.want) << c.v << " " << c.ref;
}

}  // namespace
}  // namespace kivo_task::tasks::optimize
