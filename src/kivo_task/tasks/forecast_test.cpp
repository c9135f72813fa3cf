/*
 * Sets out the results and refusals expected of the forecast task, plus the behaviour of the
 * polyfit helper. The helper task names the variable to extrapolate, and run binds it to a shared
 * model with a ramp, a fast sine and a constant zero. Each of the three shapes serves a different
 * outcome: an exact fit, a fit that must be refused, and the all-zero case.
 */
#include "kivo_task/tasks/forecast.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "kivo_task/tasks/test_support.hpp"

namespace kivo_task::tasks::forecast {
namespace {

// x' = r from x(0) = 0, and z' = w cos(w t) (z = sin(w t)) with a fast w.
constexpr std::string_view kRamp = R"(
  <modelTypes><modelType name="R">
    <parameters><parameter name="r" default="2"/><parameter name="w" default="40"/></parameters>
    <variables><variable name="x" role="state" initial="0"/><variable name="z" role="state" initial="0"/>
      <variable name="big" role="state" initial="0"/></variables>
    <equations><equation>Der(x) = r</equation><equation>Der(z) = w * cos(w * time)</equation>
      <equation>Der(big) = 0</equation></equations>
  </modelType></modelTypes>
  <systems><system name="S"><instances><instance name="m" type="R"/></instances></system></systems>)";

const Flat& flat() {
  static const Flat f = testing::flattened(kRamp, "S");
  return f;
}

// The target variable travels in the name of the single estimate. Training covers t = 0 to 1, so
// extrapolated points lie after 1.
Task task(std::string target) {
  Task t;
  t.name = "fc";
  t.kind = TaskKind::Forecast;
  t.tspan = kivo_syntax::tasks::TimeSpan{0.0, 1.0};
  t.estimates = {{std::move(target), 0.0, {}, {}, {}}};
  return t;
}

kivo_core::Result<ForecastOutcome, TaskError> run(const Task& t) {
  static const std::string system = "S";
  return run_forecast(BoundTask{t, flat(), system});
}

TEST(ForecastTask, ARampIsExtrapolatedExactly) {
  auto r = run(task("m.x"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->degree, 3u);
  EXPECT_LT(r->last_residual, 1e-9);
  ASSERT_EQ(r->extrapolated.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // Without an mpc block five points one time unit apart are expected. The first is one step
    // after the end of training, hence 2 and not 1.
    EXPECT_EQ(r->extrapolated[i].first, 2.0 + static_cast<double>(i));
    // The ramp is x = 2 t, so the point at t = 2 is 4 and each further step adds 2.
    EXPECT_NEAR(r->extrapolated[i].second, 4.0 + 2.0 * static_cast<double>(i), 1e-6);
  }
  EXPECT_EQ(r->fitted.size(), 51u);  // max(50, 10 x 3 unknowns) output steps

  Task t = task("m.x");
  t.mpc = kivo_syntax::tasks::MpcSpec{};
  t.mpc->horizon = 2;
  t.mpc->dt = 0.5;
  r = run(t);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->extrapolated.size(), 2u);
  // Two steps of 0.5 from the end at 1 give 1.5 and 2.0, so the second point has the ramp value 4.
  EXPECT_EQ(r->extrapolated[1].first, 2.0);
  EXPECT_NEAR(r->extrapolated[1].second, 4.0, 1e-6);
}

TEST(ForecastTask, Refusals) {
  struct Case {
    std::string label;
    Task t;
    std::string want;
  };
  // Takes the task by value and returns the changed copy, so a row can be written as one
  // expression.
  auto edit = [](Task t, auto f) {
    f(t);
    return t;
  };
  auto mpc = [](uint64_t horizon, double dt) {
    kivo_syntax::tasks::MpcSpec m;
    m.horizon = horizon;
    m.dt = dt;
    return m;
  };
  const std::string head = "compute-task 'fc' (kind=forecast): ";
  // The horizon row uses 1000001, the first value above the limit. The sine row has no message:
  // sin(40 t) passes through more than six periods in the training span, and its text would
  // contain a computed residual.
  const std::vector<Case> cases = {
      {"no tspan", edit(task("m.x"), [](Task& t) { t.tspan.reset(); }), "<tspan> is required"},
      {"no estimate", edit(task("m.x"), [](Task& t) { t.estimates.clear(); }), "required <estimate> is missing"},
      {"horizon 0", edit(task("m.x"), [&](Task& t) { t.mpc = mpc(0, 1.0); }),
       "<mpc> is invalid — horizon=0, step=1 (need horizon ≥ 1, step > 0)"},
      {"step 0", edit(task("m.x"), [&](Task& t) { t.mpc = mpc(3, 0.0); }),
       "<mpc> is invalid — horizon=3, step=0 (need horizon ≥ 1, step > 0)"},
      {"horizon above the limit", edit(task("m.x"), [&](Task& t) { t.mpc = mpc(1000001, 1.0); }),
       "<mpc> is invalid — horizon=1000001 exceeds the limit of 1000000 extrapolated points"},
      {"unknown target", task("m.nope"),
       "<estimate> is invalid — target variable 'm.nope' not found in Flat (vars list is empty?)"},
      // sin(40 t) fits no cubic; one short step ahead keeps the
      // extrapolation in range, so the fit's residual is what refuses.
      {"faster than a cubic", edit(task("m.z"), [&](Task& t) { t.mpc = mpc(1, 0.1); }), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = run(c.t);
    ASSERT_FALSE(r.ok());
    // An empty expectation means that the kind of error is checked instead of its text.
    if (c.want.empty()) {
      EXPECT_TRUE(r.error().is<TaskError::NotConverged>()) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), head + c.want);
    }
  }
}

TEST(ForecastTask, AllZeroTrainingValuesBandAtOne) {
  // big stays 0, so the band is ±1; the fit is 0 everywhere and passes.
  auto r = run(task("m.big"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  for (const auto& [t, v] : r->extrapolated) EXPECT_EQ(v, 0.0);
}

TEST(ForecastTask, TheTrainingStorageIsBoundedBeforeSimulating) {
  // 4000 unknowns: 40000 output steps of 4000 values each.
  Flat wide;
  // Ten steps per unknown give 40000 steps and 40001 outputs; times 4000 values that is 160004000,
  // above the limit of 134217728. This model holds nothing named m.x, so the size refusal has to
  // come before the target lookup.
  wide.vars.resize(4000);
  const std::string system = "S";
  auto r = run_forecast(BoundTask{task("m.x"), wide, system});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "compute-task 'fc' (kind=forecast): <estimate> is invalid — the training simulation would store "
            "160004000 values (40001 output steps × 4000 unknowns); the limit is 134217728");
}

TEST(Polyfit, NeedsSamplesAndDistinctTimes) {
  // A cubic has four coefficients, so three samples cannot determine it.
  EXPECT_EQ(polyfit({0, 1, 2}, {1, 2, 3}, 3).error(), "polyfit: need n ≥ degree+1 samples (n=3, degree=3)");
  // Three samples are enough for a line, but they all share the time 0, which leaves the slope
  // undetermined.
  EXPECT_EQ(polyfit({0, 0, 0}, {1, 2, 3}, 1).error(), "polyfit: singular Vandermonde");
  // The coefficients come in ascending powers, so the expected list is 1, 0, 1.
  auto c = polyfit({0, 1, 2, 3}, {1, 2, 5, 10}, 2);  // 1 + t²
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->size(), 3u);
  EXPECT_NEAR((*c)[0], 1.0, 1e-12);
  EXPECT_NEAR((*c)[1], 0.0, 1e-12);
  EXPECT_NEAR((*c)[2], 1.0, 1e-12);
}

}  // namespace
}  // namespace kivo_task::tasks::forecast
