// Tests of crossing detection and location inside a step.
#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "kivo_solve/solve/event_runtime.hpp"
#include "kivo_solve/solve/event_runtime_fixture.hpp"

namespace kivo_solve::solve::event_runtime {
namespace {

using namespace fixture;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds the runtime from the model as it stands, so events and their pre_values must be in place
// before the call. gtest evaluates the streamed message only when the check fails, so error() is
// not asked of a good result.
EventRuntime make(const Model& m, const Vec& y0, double t0 = 0.0) {
  auto rt = EventRuntime::create(m.f, y0, t0);
  EXPECT_TRUE(rt.ok()) << rt.error().text();
  return std::move(rt).value();
}

TEST(ScanStep, LocatesTheFirstCrossingInTheFiringDirection) {
  // The trigger is a function rather than a value because it needs the symbol ids of the Model
  // built for its case. An empty t means that the scan must report no crossing.
  struct Case {
    const char* what;
    EventTrigger (*trigger)(const Model&);
    double x0, x1;  // x over [t0, t1] = [1, 3]
    std::optional<double> t;
  };
  // With x going from 0 to 2, x = 1 lies at fraction 0.5, exactly on sample 16 of 32, so no root
  // search runs. x*x = 2 lies at fraction 0.7071, between samples 22 and 23, and the time guard at
  // 0.15, between samples 4 and 5; those two need the search.
  const Case cases[] = {
      {"x > 1 rising through the middle", [](const Model& m) { return Model::cmp(S(m.x), CmpOp::Gt, C(1.0)); }, 0.0,
       2.0, 2.0},
      {"x < 1 rising: wrong direction", [](const Model& m) { return Model::cmp(S(m.x), CmpOp::Lt, C(1.0)); }, 0.0,
       2.0, std::nullopt},
      {"x < 1 falling", [](const Model& m) { return Model::cmp(S(m.x), CmpOp::Lt, C(1.0)); }, 2.0, 0.0, 2.0},
      // x > 1 is false at the start and true right after it.
      {"guard exactly zero at the start, then rising",
       [](const Model& m) { return Model::cmp(S(m.x), CmpOp::Gt, C(1.0)); }, 1.0, 2.0, 1.0},
      {"guard exactly zero at the start, then falling",
       [](const Model& m) { return Model::cmp(S(m.x), CmpOp::Gt, C(1.0)); }, 1.0, 0.0, std::nullopt},
      {"x*x >= 2 located off the samples",
       [](const Model& m) { return Model::cmp(RExpr::mul(S(m.x), S(m.x)), CmpOp::Ge, C(2.0)); }, 0.0, 2.0,
       1.0 + std::sqrt(2.0)},
      {"a time guard", [](const Model& m) { return Model::cmp(S(m.t), CmpOp::Ge, C(1.3)); }, 0.0, 0.0, 1.3},
      {"crossing and recrossing inside one sub-interval",
       [](const Model& m) {
         // The guard is 1e-6 - (x - 1)^2, positive only while x is within 0.001 of 1. Samples are
         // 2.1/32 = 0.065625 apart in x, and the neighbours 0.984375 and 1.05 both give a negative
         // guard, so the scan sees no sign change.
         const RExpr dx = RExpr::sub(S(m.x), C(1.0));
         return Model::cmp(RExpr::neg(RExpr::mul(dx, dx)), CmpOp::Gt, C(-1e-6));
       },
       0.0, 2.1, std::nullopt},
      {"a time event only: nothing to scan", [](const Model&) { return Model::at(2.0); }, 0.0, 2.0, std::nullopt},
  };
  for (const Case& c : cases) {
    Model m;
    m.add(c.trigger(m), {});
    // A new runtime for each case keeps last_fire from carrying over, since a reported crossing
    // changes how a later scan treats a guard that starts on zero.
    EventRuntime rt = make(m, Model::row(c.x0), 1.0);
    auto r = rt.scan_step(m.f, 1.0, Model::row(c.x0), 3.0, Model::row(c.x1));
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().text();
    ASSERT_EQ(r->has_value(), c.t.has_value()) << c.what;
    if (!c.t) continue;
    const StepCrossing& x = **r;
    EXPECT_NEAR(x.t, *c.t, 1e-12) << c.what;
    EXPECT_EQ(x.events, (std::vector<uint32_t>{0})) << c.what;
    // Exact equality matters here: the next scan recognises an event that has just fired by
    // comparing last_fire with its own t0 using ==.
    EXPECT_EQ(rt.last_fire[0], x.t) << c.what;
    const double s = (x.t - 1.0) / 2.0;
    EXPECT_NEAR(x.y[0], c.x0 + s * (c.x1 - c.x0), 1e-12) << c.what;
  }
}

// With the integrator's continuous output the crossing and the state there
// come from that polynomial, not from the straight line between the ends:
// a falling body x(t) = 10 - 4.905 t^2 over [0, 2] crosses 0 at
// sqrt(10/4.905), where the chord would put it at 1.0196.
TEST(ScanStep, LocatesOnTheIntegratorsContinuousOutput) {
  Model m;
  m.add(Model::cmp(S(m.x), CmpOp::Lt, C(0.0)), {});
  auto fall = [](double t) { return 10.0 - 4.905 * t * t; };
  const Vec y0 = Model::row(fall(0.0)), y1 = Model::row(fall(2.0));
  // Only x has continuous output. For the other unknowns the empty result makes the scan fall back
  // to the straight line between y0 and y1.
  const StepPath path = [&](std::size_t i, double t) -> std::optional<double> {
    if (i != 0) return std::nullopt;
    return fall(t);
  };
  for (const bool with_path : {false, true}) {
    SCOPED_TRACE(with_path);
    EventRuntime rt = make(m, y0);
    auto r = rt.scan_step(m.f, 0.0, y0, 2.0, y1, with_path ? &path : nullptr);
    ASSERT_TRUE(r.ok() && r->has_value());
    // The chord runs from 10 to -9.62 over two time units, so it meets zero at 2 * 10 / 19.62,
    // about 1.019. The parabola itself gets there at about 1.428.
    const double want = with_path ? std::sqrt(10.0 / 4.905) : 2.0 * 10.0 / (10.0 - fall(2.0));
    EXPECT_NEAR((*r)->t, want, 1e-12);
    EXPECT_NEAR((*r)->y[0], 0.0, 1e-12);
  }
}

TEST(ScanStep, MidStepRootIsExactAndNotReportedAgainFromIt) {
  Model m;
  m.add(Model::cmp(S(m.x), CmpOp::Gt, C(1.0)), {});
  EventRuntime rt = make(m, Model::row(0.0));
  auto r = rt.scan_step(m.f, 0.0, Model::row(0.0), 1.0, Model::row(2.0));
  ASSERT_TRUE(r.ok() && r->has_value());
  // Sample 16 hits the guard's zero exactly, and the locator then returns that end of the bracket
  // without iterating, which is why the time and row can be compared without a tolerance.
  EXPECT_EQ((*r)->t, 0.5);
  EXPECT_EQ((*r)->y, Model::row(1.0));
  // The next step starts on the zero surface at the reported time.
  auto again = rt.scan_step(m.f, 0.5, Model::row(1.0), 1.0, Model::row(2.0));
  // The first scan left last_fire[0] equal to this t0, and with consumed[0] set the edge counts as
  // spent. Without that, a guard leaving zero in the firing direction would be reported at t0
  // again.
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->has_value());
}

TEST(ScanStep, CrossingNearTheStepEndReturnsTheEndRow) {
  Model m;
  m.add(Model::cmp(S(m.x), CmpOp::Gt, C(1.0)), {});
  EventRuntime rt = make(m, Model::row(0.0));
  // The root lies about 1e-13 before the end, so the time snaps to t1 and y1 is copied whole.
  // Interpolating just short of the end would leave the second entry slightly below 7, and the
  // exact comparison would fail.
  const Vec y1 = {1.0 + 1e-13, 7.0, 3.0, 1.0};  // not an interpolation of anything
  auto r = rt.scan_step(m.f, 0.0, Model::row(0.0), 1.0, y1);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->t, 1.0);
  EXPECT_EQ((*r)->y, y1);
}

TEST(ScanStep, SimultaneousCrossingsAreReportedTogether) {
  Model m;
  m.add(Model::cmp(S(m.x), CmpOp::Gt, C(1.0 + 1e-13)), {});  // 0: 5e-14 later than 1
  m.add(Model::cmp(S(m.x), CmpOp::Gt, C(1.0)), {});          // 1
  m.add(Model::cmp(S(m.x), CmpOp::Gt, C(1.0 + 2e-9)), {});   // 2: 1e-9 later
  EventRuntime rt = make(m, Model::row(0.0));
  // Here x = 2t, so the roots are 0.5 + 5e-14, 0.5 and 0.5 + 1e-9. The earliest sets the reported
  // time, and the events within EVENT_TIME_EPS of it join in index order, not in order of time.
  auto r = rt.scan_step(m.f, 0.0, Model::row(0.0), 1.0, Model::row(2.0));
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_NEAR((*r)->t, 0.5, 1e-13);
  EXPECT_EQ((*r)->events, (std::vector<uint32_t>{0, 1}));
  // Event 2 was a candidate too, but its time is left unrecorded because it falls outside the
  // window.
  EXPECT_EQ(rt.last_fire[2], -std::numeric_limits<double>::infinity());

  // A repeated scan of the same step after restoring the reported times.
  Model one;
  one.add(Model::cmp(S(one.x), CmpOp::Gt, C(1.0)), {});
  EventRuntime rt1 = make(one, Model::row(0.0));
  // A scan writes last_fire when it reports a crossing, so a caller that may repeat a step has to
  // take the snapshot before scanning.
  const FiredTimes before = rt1.snapshot_fired();
  ASSERT_TRUE(rt1.scan_step(one.f, 0.0, Model::row(0.0), 1.0, Model::row(2.0)).ok());
  rt1.restore_fired(before);
  EXPECT_EQ(rt1.last_fire[0], -std::numeric_limits<double>::infinity());
}

TEST(ScanStep, NonFiniteGuardsFailComparisonsAndSkipAtoms) {
  Model m;
  m.add(Model::cmp(S(m.x), CmpOp::Gt, C(1.0)), {Model::set(m.d, C(1.0))});
  m.add(Model::cmp(S(m.a), CmpOp::Gt, C(1.0)), {});
  {
    EventRuntime rt = make(m, Model::row(0.0));
    // The guard is already NaN at the step start, so the error carries t0 = 0.25. The event is
    // named after the target of its first action.
    const Vec y0 = {kNaN, 0.0, 0.0, 1.0};
    auto r = rt.scan_step(m.f, 0.25, y0, 1.0, Model::row(2.0));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(),
              "event guard non-finite at t=2.500000e-1, event='d' — residual evaluated to NaN or ±Inf; check the "
              "condition expression");
  }
  {
    EventRuntime rt = make(m, Model::row(0.0));
    // Event 0 crosses normally, but event 1 reads a, and interpolating towards infinity gives
    // infinity at every sample after the start. The error replaces the whole result, including the
    // crossing found for event 0.
    const Vec y1 = {2.0, std::numeric_limits<double>::infinity(), 0.0, 1.0};
    auto r = rt.scan_step(m.f, 0.0, Model::row(0.0), 1.0, y1);
    ASSERT_FALSE(r.ok());
    const auto* e = r.error().get_if<SolveError::EventGuardNonFinite>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->event, std::optional<std::string>("ev#1"));
    EXPECT_EQ(e->t, 0.03125);  // the first sample already sees the infinite end
  }
  Model c;
  c.add(Model::cond(call2(">", S(c.a), C(1.0))), {});
  EventRuntime rt = make(c, Model::row(0.0));
  // The atom's guard is finite at the start and NaN from the first sample on. That ends the search
  // for this atom without an error, unlike the comparison events above.
  const Vec y1 = {2.0, kNaN, 0.0, 1.0};
  auto r = rt.scan_step(c.f, 0.0, Model::row(0.0), 1.0, y1);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
}

TEST(ScanStep, GuardsAndConditionsSeeEveryUnknownTheyReadAtTheSample) {
  // x goes from 0 to 2 over [0, 1]; d as given.
  struct Case {
    const char* what;
    EventTrigger (*trigger)(const Model&);
    double d0, d1;
    double t;  // where the crossing is reported
  };
  // In the second case d = 4t passes 1 at t = 0.25, but x is only 0.5 there, so the whole
  // condition is false and that crossing is dropped. In the third, x passes 1 at 0.5 while d is 2,
  // so only d reaching 3 at 0.75 counts.
  const Case cases[] = {
      {"x > d with both moving", [](const Model& m) { return Model::cmp(S(m.x), CmpOp::Gt, S(m.d)); }, 2.0, 0.0, 0.5},
      {"x > 1 and d > 1: d is already 2 when x crosses",
       [](const Model& m) { return Model::cond(call2("and", call2(">", S(m.x), C(1.0)), call2(">", S(m.d), C(1.0)))); },
       0.0, 4.0, 0.5},
      {"x > 1 and d > 3: d is 2 when x crosses, true once d crosses",
       [](const Model& m) { return Model::cond(call2("and", call2(">", S(m.x), C(1.0)), call2(">", S(m.d), C(3.0)))); },
       0.0, 4.0, 0.75},
  };
  for (const Case& c : cases) {
    Model m;
    m.add(c.trigger(m), {});
    EventRuntime rt = make(m, Model::row(0.0, c.d0));
    auto r = rt.scan_step(m.f, 0.0, Model::row(0.0, c.d0), 1.0, Model::row(2.0, c.d1));
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().text();
    ASSERT_TRUE(r->has_value()) << c.what;
    EXPECT_NEAR((*r)->t, c.t, 1e-11) << c.what;
    // The first guard reads x and d, while the conditions are tested through their own reads; the
    // returned row must hold d at the reported time in either case.
    EXPECT_NEAR((*r)->y[2], c.d0 + (*r)->t * (c.d1 - c.d0), 1e-11) << c.what;
  }
}

TEST(ScanStep, AtomsReportOnlyWhenTheWholeConditionRises) {
  struct Case {
    const char* what;
    double d;  // the other operand of the conjunction, constant over the step
    bool reported;
  };
  const Case cases[] = {{"other operand already above", 2.0, true}, {"other operand below", 0.0, false}};
  for (const Case& c : cases) {
    Model m;
    const SymId pre_d = m.f.symbols.intern("pre_d");
    // (x > 1 and d > 1) and pre(d) < 5: the last comparison is not located.
    m.add(Model::cond(call2("and", call2("and", call2(">", S(m.x), C(1.0)), call2(">", S(m.d), C(1.0))),
                            call2("<", S(pre_d), C(5.0)))),
          {});
    m.last().pre_values = {{pre_d, S(m.d)}};
    EventRuntime rt = make(m, Model::row(0.0, c.d));
    // The atoms are x > 1 and d > 1, in that order, so index 0 below is the one that crosses. The
    // guard of d > 1 is constant over the step and never changes sign.
    ASSERT_EQ(rt.atoms.size(), 2u);
    auto r = rt.scan_step(m.f, 0.0, Model::row(0.0, c.d), 1.0, Model::row(2.0, c.d));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->has_value(), c.reported) << c.what;
    if (c.reported) {
      EXPECT_NEAR((*r)->t, 0.5, 1e-11) << c.what;
      EXPECT_GT((*r)->t, 0.5) << c.what;  // just past the crossing
      // The events list holds comparison events only. A compound crossing supplies just the time
      // and row at which its condition has become true.
      EXPECT_TRUE((*r)->events.empty()) << c.what;
      EXPECT_EQ(rt.atom_last[0], (*r)->t) << c.what;
    } else {
      // A crossing that leaves the whole condition false must not be recorded as a reported one.
      EXPECT_EQ(rt.atom_last[0], -std::numeric_limits<double>::infinity()) << c.what;
    }
  }
}

}  // namespace
}  // namespace kivo_solve::solve::event_runtime
