// The control task on the first-order plant x' = −x + u: interval counts,
// the settings checks and their texts, and the three paths end to end.
#include "kivo_task/tasks/control.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_core/sink.hpp"
#include "kivo_task/tasks/control_test_support.hpp"

namespace kivo_task::tasks::control {
namespace {

using kivo_syntax::tasks::ControlledRef;
using kivo_syntax::tasks::ControllerSpec;
using kivo_syntax::tasks::DecisionRef;
using kivo_syntax::tasks::EstimateRef;
using kivo_syntax::tasks::MpcMode;
using kivo_syntax::tasks::MpcSpec;
using kivo_syntax::tasks::TimeSpan;
using testing::lag_plant;

// Has static lifetime because each `BoundTask` keeps a reference to it.
const std::string kSystem = "Plant";

// A receding-horizon task that names its input `p.u` through an estimate and steers `p.x` to 1.
// Horizon, step and the remaining settings stay at the defaults of `MpcSpec`, and there is no
// `<tspan>` or actuator box; tests add what they need.
Task mpc_task(MpcMode mode) {
  Task t;
  t.name = "c";
  t.kind = TaskKind::Control;
  t.mpc = MpcSpec{};
  t.mpc->mode = mode;
  t.estimates.push_back(EstimateRef{"p.u", 0.0, {}, {}, {}});
  t.controlled.push_back(ControlledRef{"p.x", 1.0, 1.0, {}, {}});
  return t;
}

// A proportional loop sampled at 0.1 that names its input through `control_vars`, unlike the
// estimate used by `mpc_task`.
Task pid_task() {
  Task t;
  t.name = "c";
  t.kind = TaskKind::Control;
  t.controller = ControllerSpec{};
  t.controller->kp = 1.0;
  t.controller->sample_time = 0.1;
  t.control_vars = {"p.u"};
  t.controlled.push_back(ControlledRef{"p.x", 1.0, 1.0, {}, {}});
  return t;
}

// The temporary `BoundTask` lives until the call ends, which is as long as the runner needs its
// references.
kivo_core::Result<ControlResult, TaskError> run(const Task& t) { return run_control(BoundTask{t, lag_plant(), kSystem}); }

std::string head() { return "compute-task 'c' (kind=control): "; }

// Pins the number of receding steps for a span and step size, and the reason given when no count
// can be formed. A span of 2 at 0.1 gives 20 steps.
TEST(ControlItersTest, Counts) {
  struct Case {
    const char* what;
    std::optional<TimeSpan> span;
    double dt;
    std::string expected;  // a count, or the reason
  };
  const std::string tspan = head() + "<tspan> is invalid — ";
  // The ceiling is inclusive: 1000 / 0.1 = 10000 passes, while 1000.1 / 0.1 = 10001 fails. Half a
  // step (0.05 at 0.1) is reported as not being a multiple, whereas 1e-12 at 1, a ratio of
  // practically zero, is reported as shorter than one step.
  const std::vector<Case> cases = {
      {"no tspan", std::nullopt, 1, "20"},
      {"[0, 2] at 0.1", TimeSpan{0, 2}, 0.1, "20"},
      {"10000 pass", TimeSpan{0, 1000}, 0.1, "10000"},
      {"10001 fail", TimeSpan{0, 1000.1}, 0.1,
       tspan + "tspan/dt requests 10001 receding steps; the ceiling is 10000 (check <tspan to> and <mpc dt>)"},
      {"0.3 in 1", TimeSpan{0, 1}, 0.3, tspan + "tspan duration 1 is not an integer multiple of dt=0.3"},
      {"0.1 in 0.05", TimeSpan{0, 0.05}, 0.1, tspan + "tspan duration 0.05 is not an integer multiple of dt=0.1"},
      {"shorter than one dt", TimeSpan{0, 1e-12}, 1, tspan + "tspan duration 0.000000000001 is shorter than one dt=1"},
      {"from 1", TimeSpan{1, 2}, 1,
       tspan + "control rollout starts at the declared initial state (t=0); <tspan from> must be 0 (got from=1)"},
      {"empty", TimeSpan{0, 0}, 1, tspan + "tspan must have to > from (got from=0, to=0)"},
      {"infinite", TimeSpan{0, INFINITY}, 1, tspan + "tspan must be finite (got from=0, to=inf)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Task t = mpc_task(MpcMode::Linear);
    t.tspan = c.span;
    auto n = control_iters(t, c.dt);
    // Count and error text are compared as strings, so one column serves both outcomes.
    EXPECT_EQ(n ? std::to_string(*n) : n.error().text(), c.expected);
  }
}

// Each case breaks one setting of an otherwise usable task and pins the text that results. Blocks
// reuse one task across cases, so a setting broken earlier is put back before the next one is
// broken.
TEST(ControlTaskTest, SettingsTexts) {
  struct Case {
    const char* what;
    Task task;
    std::string expected;
  };
  std::vector<Case> cases;
  // Takes the task by value, so later edits to `t` in a block leave the cases already added
  // untouched.
  auto add = [&](const char* what, Task t, std::string expected) { cases.push_back({what, std::move(t), expected}); };
  {
    Task t = pid_task();
    t.controller->sample_time.reset();
    add("no sample time", t, head() + "required <controller.sampleTime> is missing");
    t.controller->sample_time = 0.0;
    add("zero sample time", t,
        head() + "<controller.sampleTime> is invalid — sample time must be finite and > 0 (got 0)");
  }
  {
    Task t = pid_task();
    t.control_vars = {"p.u", "p.v"};
    add("two PID inputs", t,
        head() + "<controlVars> is invalid — a PID task has one manipulated input; got 2 — multi-loop PID is not "
                 "inferred from a multi-input list");
    // Without an input the expected message names `<estimate>`, although this task declared its
    // input through `control_vars`.
    t.control_vars.clear();
    add("no PID input", t, head() + "required <estimate> is missing");
  }
  {
    Task t = pid_task();
    t.outputs = {"p.x"};
    add("PID with an output", t,
        head() + "<controlled> is invalid — <output>/<outputList> does not carry a setpoint; a PID task takes its "
                 "target from <controlled var=… setpoint=…>");
    t.outputs.clear();
    t.controlled.push_back(t.controlled[0]);
    add("PID with two targets", t,
        head() + "<controlled> is invalid — a PID task has one controlled output; got 2 — declare separate tasks "
                 "for separate loops");
    t.controlled.clear();
    add("PID without target", t,
        head() + "<controlled> is invalid — a PID task needs exactly one <controlled var=… setpoint=…>; the legacy "
                 "<controller><setpoint> metadata is not a control target");
  }
  {
    Task t = pid_task();
    // The box is named `a`, which is not the input `p.u`, yet the expected text is about the
    // inverted bounds 2 > 1, so the bounds must be judged before the name.
    t.decisions.push_back(DecisionRef{"a", {}, 2, 1});
    add("PID box", t, head() + "<decision[0]> is invalid — actuator bound inversion on 'a': lo=2 > hi=1");
    t.decisions.clear();
    // `p.x` exists in the model but as a state, and `p.w` does not exist at all; the two must be
    // told apart.
    t.control_vars = {"p.x"};
    add("PID input a variable", t, head() + "<controlVars> is invalid — input `p.x` is not a Flat parameter");
    t.control_vars = {"p.w"};
    add("PID input unknown", t, head() + "<controlVars> is invalid — input `p.w` is not in the symbol table");
  }
  {
    Task t = mpc_task(MpcMode::Linear);
    t.mpc.reset();
    add("no mpc", t, head() + "required <mpc> is missing");
    t = mpc_task(MpcMode::Linear);
    t.mpc->horizon = 0;
    add("N 0", t, head() + "<mpc> is invalid — horizon N must be > 0");
    // Restores a usable horizon so that only the infinite step is wrong.
    t.mpc->horizon = 1;
    t.mpc->dt = INFINITY;
    add("dt inf", t, head() + "<mpc> is invalid — dt must be > 0 (got dt=inf)");
    t.mpc->dt = 1;
    // The ceiling counts decision values, horizon times inputs: 1001 × 1 is one more than the
    // permitted 1000.
    t.mpc->horizon = 1001;
    add("horizon ceiling", t,
        head() + "<mpc> is invalid — horizon N=1001 with 1 manipulated input(s) exceeds the ceiling of 1000 "
                 "decision values (check <mpc N>)");
    t.mpc->horizon = 1;
    // For this path `control_vars` alone is not enough; the estimate is expected to be required as
    // well.
    t.estimates.clear();
    t.control_vars = {"p.u"};
    add("no estimate", t, head() + "required <estimate> is missing");
  }
  {
    Task t = mpc_task(MpcMode::Linear);
    t.outputs = {"p.x"};
    add("both target spellings", t,
        head() + "<controlled> is invalid — <controlled> and <output>/<outputList> both declare the controlled "
                 "outputs; use one spelling");
    t.outputs.clear();
    t.controlled[0].tolerance = 0;
    add("tolerance", t, head() + "<controlled> is invalid — tolerance on 'p.x' must be positive finite (got 0)");
    // Makes the tolerance usable again, leaving the crossed bounds 2 > 1 as the only fault.
    t.controlled[0].tolerance = 1;
    t.controlled[0].lower = 2.0;
    t.controlled[0].upper = 1.0;
    add("output bounds", t,
        head() + "<controlled> is invalid — infeasible output bounds on 'p.x': lowerBound=2 > upperBound=1");
  }
  {
    Task t = mpc_task(MpcMode::Linear);
    t.decisions.push_back(DecisionRef{"p.u", -1.0, 0, 1});
    add("rate", t,
        head() + "<decision[0]> is invalid — invalid actuator rate on 'p.u': must be finite and >= 0 (got -1)");
    // A rate of 0 freezes the input at its initial value 0, which can never enter [1, 2], so the
    // task is infeasible from the start.
    t.decisions[0] = DecisionRef{"p.u", 0.0, 1, 2};
    add("frozen input outside", t,
        head() + "<decision> is invalid — infeasible actuator constraints on 'p.u': initial value 0 is outside "
                 "[1, 2] with rate=0");
    // The box on `a` is well formed here, so what remains to report is that it matches neither
    // declared input.
    t.control_vars = {"p.u", "p.v"};
    t.decisions[0] = DecisionRef{"a", {}, 0, 1};
    add("decision of no input", t,
        head() + "<decision> is invalid — <decision name=\"a\"> does not match any <controlVars> input");
  }
  {
    // The input has no box. An empty expectation makes the loop below compare only the field and
    // the opening of the reason.
    Task t = mpc_task(MpcMode::Nmpc);
    add("unbounded nmpc input", t, "");  // the reason's head only, below
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = run(c.task);
    // Must stop the test on success, because the lines below read the error.
    ASSERT_FALSE(r);
    if (c.expected.empty()) {
      const auto* f = r.error().get_if<TaskError::InvalidField>();
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->field, "mpc");
      // `rfind` with position 0 can match only at the start, which makes this a prefix check.
      EXPECT_EQ(f->reason.rfind("constrained receding horizon failed: InvalidField { ", 0), 0u) << f->reason;
    } else {
      EXPECT_EQ(r.error().text(), c.expected);
    }
  }
}

TEST(ControlTaskTest, Weights) {
  // Tolerance 0.5 gives weight 4; equal sides reach the controller as 1 and 1.
  EXPECT_EQ(single_output_weights(1 / (0.5 * 0.5), 1, 1), std::make_pair(1.0, 1.0));
  // Unequal sides keep their scale: the weight 4 multiplies both, giving 4 × 2 = 8 and 4 × 1 = 4.
  EXPECT_EQ(single_output_weights(1 / (0.5 * 0.5), 2, 1), std::make_pair(8.0, 4.0));
}

// Expects 20 control values for 2 / 0.1 steps and 21 states, since the initial state comes first.
// The first control is kp × (1 − 0) = 1.
TEST(ControlTaskTest, PidPathEndToEnd) {
  Task t = pid_task();
  t.tspan = TimeSpan{0, 2};
  auto r = run(t);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->u.size(), 20u);
  ASSERT_EQ(r->x.size(), 21u);
  EXPECT_EQ(r->u[0], 1.0);
  EXPECT_EQ(r->x[0], std::vector<double>{0.0});
  // With a = exp(−0.1) the sampled loop is x' = (2a − 1)x + (1 − a), which settles at 0.5 rather
  // than 1. From 0, twenty steps give 0.5 × (1 − 0.809675^20), about 0.49267.
  EXPECT_NEAR(r->x[20][0], 0.4926687, 1e-3);
  EXPECT_EQ(r->inputs[0], std::vector<double>{1.0});
}

TEST(ControlTaskTest, LinearPathWithABox) {
  Task t = mpc_task(MpcMode::Linear);
  // The upper limit 10 lies far above the expected first input of about 1.582, so the box is
  // present without being active.
  t.decisions.push_back(DecisionRef{"p.u", {}, 0, 10});
  t.tspan = TimeSpan{0, 3};
  (void)lag_plant();  // flatten first: the capture is for the controller's lines only
  // Installed before the run so that lines written during it are collected; the last expectation
  // requires that there are none.
  kivo_core::sink::CaptureSink capture;
  kivo_core::sink::ScopedSink scoped(capture);
  auto r = run(t);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->u.size(), 3u);
  ASSERT_EQ(r->x.size(), 4u);
  // The input that takes x from 0 to 1 in one unit step: holding u gives x(1) = u × (1 − exp(−1)),
  // so u is about 1.582.
  const double expected = 1 / (1 - std::exp(-1.0));
  EXPECT_NEAR(r->u[0], expected, 0.005 * expected);
  // A finite box makes the task replay the inputs at the coarser output-step
  // count, whose refinement stops at a 1 % end-state agreement.
  EXPECT_NEAR(r->x[1][0], 1.0, 5e-3);
  EXPECT_TRUE(capture.lines().empty());
}

// The nonlinear path needs a box on its input, as the unbounded case in the settings test shows,
// so one wide enough not to bind is added.
TEST(ControlTaskTest, NmpcPathOneOutput) {
  Task t = mpc_task(MpcMode::Nmpc);
  t.decisions.push_back(DecisionRef{"p.u", {}, 0, 2});
  t.controlled[0].setpoint = 0.5;
  t.mpc->rho = 0.0;
  t.tspan = TimeSpan{0, 3};
  auto r = run(t);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->x.size(), 4u);
  // Starts at 1 because row 0 is the initial state 0; from the first step on the state must sit on
  // the setpoint.
  for (size_t k = 1; k < r->x.size(); ++k) EXPECT_NEAR(r->x[k][0], 0.5, 1e-4);
  // 0.5 / (1 − exp(−1)) = 0.7909884, the held input that reaches 0.5 in one unit step; 2 % is
  // allowed.
  EXPECT_NEAR(r->u[0], 0.7909884, 0.02 * 0.7909884);
}

}  // namespace
}  // namespace kivo_task::tasks::control
