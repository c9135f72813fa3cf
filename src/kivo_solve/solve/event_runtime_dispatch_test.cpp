// Tests of event dispatch at an instant: phases, arbitration, previous
// values, compound iteration and its budget, and the algebraic re-solve.
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kivo_solve/solve/event_runtime.hpp"
#include "kivo_solve/solve/event_runtime_fixture.hpp"

namespace kivo_solve::solve::event_runtime {
namespace {

using namespace fixture;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Instant {
  Model& m;
  Causal causal;
  EventRuntime rt;
  explicit Instant(Model& model, const Vec& y0 = Model::row(0.0), double t0 = 0.0)
      : m(model), causal(model.causal()), rt(std::move(EventRuntime::create(model.f, y0, t0)).value()) {}

  // A dispatch at t with y_prev = y and the given crossing.
  kivo_core::Result<InstantOutcome, SolveError> at(double t, Vec& y, std::vector<uint32_t> crossing = {}) {
    const Vec prev = y;
    return rt.dispatch_instant(m.f, causal, t, y, prev, DerivRule{}, crossing, true, true);
  }
};

TEST(DispatchInstant, QuietInstantChangesNothing) {
  Model m;
  m.add(Model::at(2.0), {Model::set(m.x, C(9.0))});
  m.add(Model::clock(0.0, 1.0), {Model::set(m.x, C(9.0))});
  m.add(Model::cmp(S(m.x), CmpOp::Gt, C(100.0)), {Model::set(m.x, C(9.0))});
  Instant r(m);
  Vec y = {0.5, 123.0, 0.0, 1.0};  // a is deliberately inconsistent: no re-solve may touch it
  auto out = r.at(0.5, y);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_TRUE(out->fired.empty());
  EXPECT_FALSE(out->applied);
  EXPECT_FALSE(out->states_touched);
  EXPECT_EQ(y, (Vec{0.5, 123.0, 0.0, 1.0}));
}

TEST(DispatchInstant, ClockTicksOnThePhaseGrid) {
  struct Case {
    double start, period, t;
    bool ticks;
  };
  const Case cases[] = {
      {0.0, 0.1, 0.3, true},  // (t - S) / P = 2.9999999999999996
      {1.0, 0.1, 1.0 - 1e-11, false},
      {1.0, 0.1, 1.0 - 1e-13, true},
      {1.0, 0.1, 1.05, false},
      {1.0, 0.0, 1.0, false},
  };
  for (const Case& c : cases) {
    Model m;
    m.add(Model::clock(c.start, c.period), {Model::set(m.d, RExpr::add(S(m.d), C(1.0)))});
    Instant r(m);
    Vec y = Model::row(0.0);
    auto out = r.at(c.t, y);
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(out->applied, c.ticks) << c.start << " " << c.period << " " << c.t;
    EXPECT_EQ(y[2], c.ticks ? 1.0 : 0.0);
  }
}

TEST(DispatchInstant, ArbitratesByPriorityGroupAndEnabling) {
  struct Case {
    const char* what;
    double prio0, prio1;
    std::optional<uint32_t> group0, group1;
    double enable;  // value of s, which enables event 1
    std::vector<uint32_t> fired;
  };
  const Case cases[] = {
      {"higher priority wins in a group", 1.0, 2.0, 3u, 3u, 1.0, {1}},
      {"equal priority: lower index wins", 1.0, 1.0, 3u, 3u, 1.0, {0}},
      {"different groups both apply", 1.0, 2.0, 3u, 4u, 1.0, {1, 0}},
      {"disabled event is skipped", 1.0, 2.0, 3u, 3u, 0.0, {0}},
      {"NaN does not disable", 1.0, 2.0, std::nullopt, std::nullopt, kNaN, {1, 0}},
  };
  for (const Case& c : cases) {
    Model m;
    m.add(Model::at(1.0), {Model::set(m.d, C(10.0))});
    m.last().priority = c.prio0;
    m.last().chain_id = c.group0;
    m.add(Model::at(1.0), {Model::set(m.d, C(20.0))});
    m.last().priority = c.prio1;
    m.last().chain_id = c.group1;
    m.last().source_state = m.s;
    Instant r(m);
    Vec y = Model::row(0.0, 0.0, c.enable);
    std::vector<uint32_t> taken, fired;
    bool affects = false;
    const std::vector<uint32_t> due{0, 1};
    for (uint32_t e : due) ASSERT_TRUE(r.rt.snapshot_pre_into(m.f, r.rt.events[e].all_pre, y, 1.0, false).ok());
    auto applied = r.rt.apply_arbitrated_excl(m.f, 1.0, y, due, taken, fired, affects);
    ASSERT_TRUE(applied.ok()) << applied.error().text();
    EXPECT_TRUE(*applied);
    EXPECT_EQ(fired, c.fired) << c.what;
    EXPECT_EQ(y[2], c.fired.back() == 0 ? 10.0 : 20.0) << c.what;
    EXPECT_FALSE(affects) << c.what;
  }
}

TEST(DispatchInstant, OneEventPerExclusiveGroupAtAnInstant) {
  Model m;
  m.add(Model::at(1.0), {Model::set(m.d, C(10.0))});
  m.last().priority = 1.0;
  m.last().chain_id = 3;
  m.add(Model::at(1.0), {Model::set(m.d, C(20.0))});
  m.last().priority = 2.0;
  m.last().chain_id = 3;
  Instant r(m);
  Vec y = Model::row(0.0);
  auto out = r.at(1.0, y);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(out->fired, (std::vector<uint32_t>{1}));
  EXPECT_TRUE(out->applied);
  EXPECT_FALSE(out->states_touched);
  EXPECT_EQ(y[2], 20.0);
}

TEST(DispatchInstant, AppliedStateJumpResolvesTheAlgebraicUnknowns) {
  Model m;
  const SymId pre_x = m.f.symbols.intern("pre_x");
  const SymId q = m.f.symbols.intern("q");  // neither unknown nor parameter
  // At the crossing, x := pre(x) + 4 and d := x; the write to q is dropped.
  m.add(Model::cmp(S(m.x), CmpOp::Gt, C(1.0)),
        {Model::set(m.x, RExpr::add(S(pre_x), C(4.0))), Model::set(m.d, S(m.x)), Model::set(q, C(1.0))});
  m.last().pre_values = {{pre_x, S(m.x)}};
  Instant r(m);
  Vec y = Model::row(1.5);
  const Vec before = Model::row(1.0);  // the caller's values before the instant
  auto out = r.rt.dispatch_instant(m.f, r.causal, 0.5, y, before, DerivRule{}, std::vector<uint32_t>{0}, true, true);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(out->fired, (std::vector<uint32_t>{0}));
  EXPECT_TRUE(out->applied);
  EXPECT_TRUE(out->states_touched);
  ASSERT_EQ(y.size(), 4u);
  EXPECT_EQ(y[0], 5.0);
  EXPECT_NEAR(y[1], 10.0, 1e-12);  // re-solved from the jumped state
  EXPECT_EQ(y[2], 5.0);            // the second action sees the first one's write
  EXPECT_EQ(y[3], 1.0);

  // A failing action still fails the event even when its target is dropped.
  Model bad;
  bad.add(Model::at(1.0), {Model::set(bad.p, RExpr::call("no_such_function", {}))});
  Instant rb(bad);
  Vec yb = Model::row(0.0);
  auto failed = rb.at(1.0, yb);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().is<SolveError::Eval>());
}

TEST(DispatchInstant, ImmediateCascadeEndsSilentlyAfterTwentyRounds) {
  Model m;
  // Immediate event k holds once d reaches k and sets d to k + 1.
  for (int k = 0; k < 25; ++k) {
    m.add(Model::cmp(S(m.d), CmpOp::Ge, C(k)), {Model::set(m.d, C(k + 1))});
    m.last().immediate = true;
  }
  Instant r(m);
  Vec y = Model::row(0.0, 0.0);
  auto out = r.at(1.0, y, {0});
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(y[2], 21.0);
  EXPECT_EQ(out->fired.size(), 21u);
}

TEST(DispatchInstant, GuardedTransitionIsDeferredToTheNextInstant) {
  Model m;
  m.add(Model::cmp(S(m.x), CmpOp::Ge, C(0.5)), {Model::set(m.d, RExpr::add(S(m.d), C(1.0)))});
  m.last().source_state = m.s;
  m.add(Model::at(2.0), {Model::set(m.d, RExpr::mul(S(m.d), C(10.0)))});
  Instant r(m);
  Vec y = Model::row(1.0);
  auto first = r.at(1.0, y);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->applied);
  EXPECT_EQ(r.rt.deferred, (std::vector<uint32_t>{0}));

  // Applied after the time event of the next instant, and not deferred again.
  auto second = r.at(2.0, y);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(second->fired, (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(y[2], 1.0);
  EXPECT_TRUE(r.rt.deferred.empty());
}

TEST(DispatchInstant, CompoundEventsIterateUntilNothingChanges) {
  Model m;
  // d := 0 makes its own condition false: applied once, then quiet.
  m.add(Model::cond(call2(">", S(m.d), C(0.5))), {Model::set(m.d, C(0.0))});
  Instant r(m);
  Vec y = Model::row(0.0, 2.0);
  auto out = r.at(1.0, y);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(out->fired, (std::vector<uint32_t>{0}));
  EXPECT_EQ(y[2], 0.0);
  EXPECT_EQ(r.rt.cond_value[0], 0.0);

  // A condition that was already true before the instant does not fire.
  Model held;
  held.add(Model::cond(call2(">", S(held.d), C(0.5))), {Model::set(held.d, C(0.0))});
  Instant rh(held, Model::row(0.0, 2.0));
  Vec yh = Model::row(0.0, 2.0);
  auto quiet = rh.at(1.0, yh);
  ASSERT_TRUE(quiet.ok());
  EXPECT_FALSE(quiet->applied);
  EXPECT_EQ(yh[2], 2.0);
}

TEST(DispatchInstant, CompoundEventThatKeepsChangingExhaustsTheBudget) {
  struct Case {
    const char* what;
    RExpr value;
  };
  Model proto;
  const Case cases[] = {
      {"x := x + 1", RExpr::add(S(proto.x), C(1.0))},
      {"x := NaN", C(kNaN)},
  };
  for (const Case& c : cases) {
    Model m;
    m.add(Model::cond(call2(">", S(m.d), C(0.5))), {Model::set(m.x, c.value)});
    Instant r(m);  // created at d = 0: the condition is false before the instant
    Vec y = Model::row(1.0, 1.0);
    auto out = r.at(1.0, y);
    ASSERT_FALSE(out.ok()) << c.what;
    EXPECT_EQ(out.error().text(), "event budget exhausted at t=1.000000e0, event='x', round=20") << c.what;
  }
}

TEST(DispatchInstant, CompoundActionThatChangesNothingLeavesTheRowAlone) {
  struct Case {
    const char* what;
    RExpr value;  // written to x, which is +0
    double a;     // an unknown the action does not touch
    bool budget;
  };
  Model proto;
  const Case cases[] = {
      {"x := x", S(proto.x), 0.0, false},
      {"x := -0 compares equal and is not written", C(-0.0), 0.0, false},
      {"a NaN elsewhere in the row counts as a change", S(proto.x), kNaN, true},
  };
  for (const Case& c : cases) {
    Model m;
    m.add(Model::cond(call2(">", S(m.d), C(0.5))), {Model::set(m.x, c.value)});
    Instant r(m);
    Vec y = {0.0, c.a, 1.0, 1.0};
    auto out = r.at(1.0, y);
    if (c.budget) {
      ASSERT_FALSE(out.ok()) << c.what;
      EXPECT_EQ(out.error().text(), "event budget exhausted at t=1.000000e0, event='x', round=20") << c.what;
      continue;
    }
    ASSERT_TRUE(out.ok()) << c.what << ": " << out.error().text();
    EXPECT_TRUE(out->fired.empty()) << c.what;
    EXPECT_FALSE(out->applied) << c.what;
    EXPECT_EQ(y, (Vec{0.0, c.a, 1.0, 1.0})) << c.what;
    EXPECT_FALSE(std::signbit(y[0])) << c.what;
  }
}

TEST(DispatchInstant, CompoundPreReadsTheValuesBeforeTheInstant) {
  Model m;
  const SymId pre_d = m.f.symbols.intern("pre_d");
  // Fires when d rose above pre(d); the action records pre(d) + 100.
  m.add(Model::cond(call2(">", S(m.d), S(pre_d))), {Model::set(m.s, RExpr::add(S(pre_d), C(100.0)))});
  m.last().pre_values = {{pre_d, S(m.d)}};
  Instant r(m, Model::row(0.0, 1.0));
  Vec y = Model::row(0.0, 4.0);
  const Vec before = Model::row(0.0, 1.0);
  auto out = r.rt.dispatch_instant(m.f, r.causal, 1.0, y, before, DerivRule{}, {}, true, true);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(out->fired, (std::vector<uint32_t>{0}));
  EXPECT_EQ(y[3], 104.0);  // the action's pre(d) is captured when it activates
  EXPECT_TRUE(out->applied);
  EXPECT_FALSE(out->states_touched);
}

// x' = d with d discrete, from x = 0.5 and d = -1; event 0: when x < 0,
// d := value.
struct Relay {
  Flat f;
  SymId t, x, d;
  Relay() {
    t = f.symbols.intern("t");
    f.time = t;
    x = var(f, "x", VarRole::State, 0.5);
    d = var(f, "d", VarRole::Discrete, -1.0);
    f.push_eq(eq(RExpr::der(x), S(d)));
  }
  Causal causal() const {
    kivo_structure::causal::CausalPlan plan;
    plan.steps = {kivo_structure::causal::CausalStep{std::nullopt, S(d), x, 0}};
    return Causal::of(f, plan);
  }
};

// After the crossing at t = 0.5 the guard sits on its threshold. Whether the
// event fires again in the next step [0.5, 1] depends on its motion through
// the instant (along x' = d before and after the action) and on where the
// step ends.
TEST(DispatchInstant, AnEventOnItsThresholdReArmsOnlyWhenItsGuardTurnedAway) {
  struct Case {
    const char* what;
    double d_after;  // the action's value
    double x_end;    // x at the end of the next step
    bool curved;     // the next step's output is x = s - 100 s^2 (s = t - 0.5)
    std::optional<double> again;
  };
  const Case cases[] = {
      {"guard goes on falling: the edge is spent", -2.0, -1.0, false, std::nullopt},
      {"guard turned away and stays away", 1.0, 0.5, false, std::nullopt},
      {"guard turned away and is back below at the step end", 1.0, -0.5, false, 0.5},
      {"the return on the step's own output", 1.0, -24.5, true, 0.51},
  };
  for (const Case& c : cases) {
    Relay m;
    m.f.events.push_back(FlatEvent{});
    m.f.events.back().trigger = Model::cmp(S(m.x), CmpOp::Lt, C(0.0));
    m.f.events.back().actions = {Model::set(m.d, C(c.d_after))};
    const Causal causal = m.causal();
    EventRuntime rt = std::move(EventRuntime::create(m.f, Vec{0.5, -1.0}, 0.0)).value();
    auto hit = rt.scan_step(m.f, 0.0, Vec{0.5, -1.0}, 0.5, Vec{0.0, -1.0});
    ASSERT_TRUE(hit.ok() && hit->has_value()) << c.what;
    Vec y = (*hit)->y;
    const Vec before = y;
    auto out = rt.dispatch_instant(m.f, causal, 0.5, y, before, DerivRule{}, (*hit)->events, true, true);
    ASSERT_TRUE(out.ok()) << c.what << ": " << out.error().text();
    ASSERT_EQ(y[1], c.d_after) << c.what;
    const StepPath curve = [](std::size_t i, double t) -> std::optional<double> {
      if (i != 0) return std::nullopt;
      return (t - 0.5) - 100.0 * (t - 0.5) * (t - 0.5);
    };
    auto next = rt.scan_step(m.f, 0.5, y, 1.0, Vec{c.x_end, c.d_after}, c.curved ? &curve : nullptr);
    ASSERT_TRUE(next.ok()) << c.what;
    ASSERT_EQ(next->has_value(), c.again.has_value()) << c.what;
    if (c.again) {
      EXPECT_NEAR((*next)->t, *c.again, 1e-12) << c.what;
    }
  }
}

}  // namespace
}  // namespace kivo_solve::solve::event_runtime
