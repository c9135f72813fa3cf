// Tests of the ESDIRK simulation driver and its event-root refinement:
// reference trajectories through the explicit right-hand side, the choice of
// start vector, span and structure errors, and event handling (located
// impacts, clamp times output once, the loop budget).
#include "kivo_solve/solve/integrator/esdirk_dae.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_solve/solve/causal.hpp"
#include "kivo_solve/solve/integrator/radau_dae_fixture.hpp"
#include "kivo_structure/causal.hpp"
#include "kivo_structure/test_support.hpp"

namespace kivo_solve::solve::integrator::esdirk_dae {
namespace {

using namespace kivo_structure::test_support;
using kivo_flat::flat::types::ActionKind;
using kivo_flat::flat::types::CmpOp;
using kivo_flat::flat::types::EventAction;
using kivo_flat::flat::types::EventTrigger;
using kivo_flat::flat::types::FlatEvent;
using Vec = std::vector<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class R>
std::string error_text(const R& r) {
  return r.ok() ? std::string("<ok>") : r.error().text();
}

EsdirkOptions tolerances(double abstol, double reltol) {
  EsdirkOptions o;
  o.abstol = abstol;
  o.reltol = reltol;
  return o;
}

RExpr mul(RExpr a, RExpr b) { return RExpr::mul(std::move(a), std::move(b)); }
RExpr sub(RExpr a, RExpr b) { return RExpr::sub(std::move(a), std::move(b)); }
RExpr add(RExpr a, RExpr b) { return RExpr::add(std::move(a), std::move(b)); }

// x' = v, v' = mu·(1 - x²)·v - x from (2, 0), mu = 1.
Flat van_der_pol() {
  Flat f;
  const SymId x = var(f, "x", VarRole::State, 2.0);
  const SymId v = var(f, "v", VarRole::State, 0.0);
  f.push_eq(eq(RExpr::der(x), S(v)));
  f.push_eq(eq(RExpr::der(v), sub(mul(sub(C(1.0), mul(S(x), S(x))), S(v)), S(x))));
  return f;
}

Flat robertson() {
  Flat f;
  const SymId a = var(f, "y1", VarRole::State, 1.0);
  const SymId b = var(f, "y2", VarRole::State, 0.0);
  const SymId c = var(f, "y3", VarRole::State, 0.0);
  const RExpr r1 = mul(C(0.04), S(a));
  const RExpr r2 = mul(C(1e4), mul(S(b), S(c)));
  const RExpr r3 = mul(C(3e7), mul(S(b), S(b)));
  f.push_eq(eq(RExpr::der(a), sub(r2, r1)));
  f.push_eq(eq(RExpr::der(b), sub(sub(r1, r2), r3)));
  f.push_eq(eq(RExpr::der(c), r3));
  return f;
}

// x_i' = (N+1)²·(x_{i-1} - 2·x_i + x_{i+1}); with `algebraic` the bracket is
// an algebraic z_i of its own (general form, no symbolic pattern).
Flat ladder(std::size_t n, bool algebraic) {
  Flat f;
  std::vector<SymId> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = var(f, "x" + std::to_string(i), VarRole::State,
               std::sin(M_PI * static_cast<double>(i + 1) / static_cast<double>(n + 1)));
  }
  std::vector<SymId> z;
  for (std::size_t i = 0; algebraic && i < n; ++i) z.push_back(var(f, "z" + std::to_string(i), VarRole::Algebraic));
  const double k = static_cast<double>((n + 1) * (n + 1));
  for (std::size_t i = 0; i < n; ++i) {
    RExpr lap = mul(C(-2.0), S(x[i]));
    if (i > 0) lap = add(S(x[i - 1]), std::move(lap));
    if (i + 1 < n) lap = add(std::move(lap), S(x[i + 1]));
    if (algebraic) {
      f.push_eq(eq(S(z[i]), std::move(lap)));
      f.push_eq(eq(RExpr::der(x[i]), mul(C(k), S(z[i]))));
    } else {
      f.push_eq(eq(RExpr::der(x[i]), mul(C(k), std::move(lap))));
    }
  }
  return f;
}

// A ball dropped from 10 m: h' = v, v' = -9.81, and at h < 0 the velocity
// is reversed with restitution 0.8. A time event at t = 2 counts in d.
struct Ball {
  Flat f;
  SymId h, v, d;
  Ball() {
    f.time = f.symbols.intern("time");
    h = var(f, "h", VarRole::State, 10.0);
    v = var(f, "v", VarRole::State, 0.0);
    d = var(f, "d", VarRole::Discrete, 0.0);
    f.push_eq(eq(RExpr::der(h), S(v)));
    f.push_eq(eq(RExpr::der(v), C(-9.81)));
    FlatEvent bounce;
    bounce.trigger = EventTrigger::Compare{S(h), CmpOp::Lt, C(0.0)};
    bounce.actions = {EventAction{v, mul(C(-0.8), S(v)), ActionKind::Reinit}};
    f.events.push_back(std::move(bounce));
    FlatEvent tick;
    tick.trigger = EventTrigger::Time{2.0, std::nullopt};
    tick.actions = {EventAction{d, add(S(d), C(1.0)), ActionKind::Assign}};
    f.events.push_back(std::move(tick));
  }
};

TEST(EsdirkDriver, VanDerPolAndRobertsonReferences) {
  const Flat vdp = van_der_pol();
  struct Case {
    EsdirkOptions o;
    double accuracy;
  };
  for (const Case& c : {Case{EsdirkOptions{}, 1e-3}, Case{tolerances(1e-10, 1e-10), 1e-6}}) {
    SCOPED_TRACE(c.accuracy);
    auto to10 = simulate_esdirk(vdp, 0.0, 10.0, c.o, std::nullopt);
    auto to20 = simulate_esdirk_with_stats(vdp, 0.0, 20.0, c.o, std::nullopt);
    ASSERT_TRUE(to10.ok()) << error_text(to10);
    ASSERT_TRUE(to20.ok()) << error_text(to20);
    EXPECT_NEAR(to10.value().y.back()[0], -2.0083407826, c.accuracy);
    EXPECT_NEAR(to20.value().first.y.back()[0], 2.0081497622, c.accuracy);
    // Without events: one row per accepted step plus the start, each a full row.
    const Trajectory& tr = to20.value().first;
    EXPECT_EQ(tr.t.size(), to20.value().second.accepted + 1);
    EXPECT_EQ(tr.steps, to20.value().second.accepted);
    EXPECT_EQ(tr.t.back(), 20.0);
    EXPECT_EQ(tr.y.front(), (Vec{2.0, 0.0}));
  }

  auto rob = simulate_esdirk(robertson(), 0.0, 40.0, tolerances(1e-10, 1e-8), std::nullopt);
  ASSERT_TRUE(rob.ok()) << error_text(rob);
  const Vec& y = rob.value().y.back();
  EXPECT_NEAR(y[0], 0.7158270687, 1e-6);
  EXPECT_NEAR(y[1], 9.185534765e-6, 1e-9);
  EXPECT_NEAR(y[2], 0.2841637457, 1e-6);
}

// 11 states run dense with the symbolic Jacobian, 12 sparse, and the
// general form (no symbolic pattern) dense by differences; all agree with
// the decay of the slowest mode.
TEST(EsdirkDriver, LadderOnEveryStageSystem) {
  struct Case {
    std::size_t n;
    bool algebraic;
  };
  for (const Case c : {Case{11, false}, Case{12, false}, Case{12, true}}) {
    SCOPED_TRACE(std::to_string(c.n) + (c.algebraic ? " with z" : ""));
    const Flat f = ladder(c.n, c.algebraic);
    auto r = simulate_esdirk_with_stats(f, 0.0, 0.1, tolerances(1e-10, 1e-8), std::nullopt);
    ASSERT_TRUE(r.ok()) << error_text(r);
    const double n1 = static_cast<double>(c.n + 1);
    const double lambda = 4.0 * n1 * n1 * std::pow(std::sin(M_PI / (2.0 * n1)), 2);
    const Vec& last = r.value().first.y.back();
    for (std::size_t i = 0; i < c.n; ++i) {
      const double x0 = std::sin(M_PI * static_cast<double>(i + 1) / n1);
      EXPECT_NEAR(last[i], x0 * std::exp(-lambda * 0.1), 1e-7);
    }
    if (c.algebraic) {
      EXPECT_EQ(r.value().second.jac_evals, 1u);
    }
  }
}

// The ladder as a circuit flattens (aliases and branch currents, no
// symbolic state Jacobian) runs on coloured differences over its causal
// pattern and follows the exact decay.
TEST(EsdirkDriver, AliasLadderFollowsTheExactSolution) {
  for (const std::size_t n : {std::size_t{12}, std::size_t{60}}) {
    SCOPED_TRACE(n);
    const radau_dae::fixture::AliasLadder m(n);
    auto r = simulate_esdirk_with_stats(m.f, 0.0, 0.01, tolerances(1e-10, 1e-8), std::nullopt);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(r.value().second.jac_evals, 1u);
    const Vec& last = r.value().first.y.back();
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(last[i], m.exact(i, 0.01), 1e-7) << "x" << i + 1;
  }
}

// Which stage system a segment runs shows in how it reports a Jacobian entry
// that is infinite at the start (d sqrt(x)/dx at x = 0): the sparse system
// names the entry, the dense one only the time, and without a symbolic
// pattern the differences never see the infinity.
TEST(EsdirkDriver, StageSystemByPatternAndSize) {
  struct Case {
    std::size_t n;
    bool algebraic;
    std::string text;
  };
  const std::vector<Case> cases{
      {11, false, "structural: esdirk: non-finite Jacobian at t = 0"},
      {12, false, "structural: esdirk: non-finite Jacobian at t = 0 (0,0) = inf"},
      {12, true, "<ok>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Flat f;
    std::vector<SymId> x;
    for (std::size_t i = 0; i < c.n; ++i) x.push_back(var(f, "x" + std::to_string(i), VarRole::State, 0.0));
    std::vector<SymId> z;
    for (std::size_t i = 0; c.algebraic && i < c.n; ++i) z.push_back(var(f, "z" + std::to_string(i)));
    for (std::size_t i = 0; i < c.n; ++i) {
      RExpr root = RExpr::call("sqrt", {S(x[i])});
      if (c.algebraic) {
        f.push_eq(eq(S(z[i]), std::move(root)));
        root = S(z[i]);
      }
      f.push_eq(eq(RExpr::der(x[i]), add(std::move(root), C(1.0))));
    }
    EXPECT_EQ(error_text(simulate_esdirk(f, 0.0, 0.01, EsdirkOptions{}, std::nullopt)), c.text);
  }
}

TEST(EsdirkDriver, SpanAndStructureErrors) {
  const Flat vdp = van_der_pol();
  const std::string span = "structural: esdirk: tspan end must exceed start and be finite";
  struct Case {
    double t0, t1;
  };
  for (const Case c : {Case{1.0, 1.0}, Case{2.0, 1.0}, Case{0.0, kNaN}, Case{kNaN, 1.0}}) {
    EXPECT_EQ(error_text(simulate_esdirk(vdp, c.t0, c.t1, EsdirkOptions{}, std::nullopt)), span);
    // With events the same check comes first.
    EXPECT_EQ(error_text(simulate_esdirk(Ball().f, c.t0, c.t1, EsdirkOptions{}, std::nullopt)), span);
  }
  // A model without states is not an integration problem.
  Flat alg;
  const SymId a = var(alg, "a", VarRole::Algebraic, 0.0);
  alg.push_eq(eq(S(a), C(1.0)));
  EXPECT_EQ(error_text(simulate_esdirk(alg, 0.0, 1.0, EsdirkOptions{}, std::nullopt)),
            "not square: 1 equations vs 1 unknowns");
  // x' = v with x = sin(t): index reduction fixes the only state.
  const Flat index2 = radau_dae::fixture::index_two_on_time();
  EXPECT_EQ(error_text(simulate_esdirk(index2, 0.0, 1.0, EsdirkOptions{}, std::nullopt)),
            "structural: esdirk: the model has structural index 2; index reduction differentiated equation 1 `(x - sin(t))` and left no state to integrate; simulate it on the default path or with --method bdf");
  // Core texts come back as structural errors.
  EsdirkOptions bad;
  bad.hmin = -0.5;
  EXPECT_EQ(error_text(simulate_esdirk(vdp, 0.0, 1.0, bad, std::nullopt)),
            "structural: esdirk: invalid option hmin = -0.5");
}

TEST(EsdirkDriver, StartVector) {
  Ball ball;
  ball.f.events.clear();
  ball.f.vars[2].start = 7.0;  // d
  // The right length keeps the states and resets the discrete entry.
  auto kept = simulate_esdirk(ball.f, 0.0, 0.5, EsdirkOptions{}, Vec{5.0, 1.0, 3.0});
  ASSERT_TRUE(kept.ok()) << error_text(kept);
  EXPECT_EQ(kept.value().y.front(), (Vec{5.0, 1.0, 7.0}));
  EXPECT_NEAR(kept.value().y.back()[0], 5.0 + 0.5 - 0.5 * 9.81 * 0.25, 1e-9);
  // Another length is ignored: the declared start values hold.
  auto ignored = simulate_esdirk(ball.f, 0.0, 0.5, EsdirkOptions{}, Vec{5.0, 1.0});
  ASSERT_TRUE(ignored.ok()) << error_text(ignored);
  EXPECT_EQ(ignored.value().y.front(), (Vec{10.0, 0.0, 7.0}));
}

TEST(EsdirkDriver, BouncingBallImpactsAndClampTime) {
  Ball ball;
  auto r = simulate_esdirk_with_stats(ball.f, 0.0, 5.0, EsdirkOptions{}, std::nullopt);
  ASSERT_TRUE(r.ok()) << error_text(r);
  const Trajectory& tr = r.value().first;
  // Impacts: the rows whose velocity jumped from falling to rising.
  Vec impacts;
  std::size_t at_two = 0;
  for (std::size_t k = 1; k < tr.t.size(); ++k) {
    EXPECT_GT(tr.t[k], tr.t[k - 1]) << k;  // no instant is output twice
    if (tr.y[k - 1][1] < 0.0 && tr.y[k][1] > 0.0) impacts.push_back(tr.t[k]);
    if (tr.t[k] == 2.0) {
      ++at_two;
      EXPECT_EQ(tr.y[k][2], 1.0);  // the row after the event
    }
    EXPECT_EQ(tr.y[k][2], tr.t[k] >= 2.0 ? 1.0 : 0.0) << tr.t[k];
  }
  ASSERT_GE(impacts.size(), 2u);
  EXPECT_NEAR(impacts[0], 1.4278431229, 1e-6);
  EXPECT_NEAR(impacts[1], 3.7123921196, 1e-6);
  EXPECT_EQ(at_two, 1u);
  EXPECT_EQ(tr.t.back(), 5.0);
  // The refinement's re-integrations are counted beside the segments'.
  EXPECT_GT(r.value().second.accepted, tr.steps);
}

// With an algebraic unknown (general form) the row output at an impact
// holds the algebraic value solved again after the velocity jumped.
TEST(EsdirkDriver, AlgebraicValuesFollowAnEvent) {
  Ball ball;
  const SymId kin = var(ball.f, "kin", VarRole::Algebraic, 0.0);
  ball.f.push_eq(eq(S(kin), mul(C(0.5), mul(S(ball.v), S(ball.v)))));
  auto r = simulate_esdirk(ball.f, 0.0, 2.0, EsdirkOptions{}, std::nullopt);
  ASSERT_TRUE(r.ok()) << error_text(r);
  const Trajectory& tr = r.value();
  bool seen = false;
  for (std::size_t k = 1; k < tr.t.size(); ++k) {
    EXPECT_NEAR(tr.y[k][3], 0.5 * tr.y[k][1] * tr.y[k][1], 1e-9) << tr.t[k];
    if (tr.y[k - 1][1] < 0.0 && tr.y[k][1] > 0.0) {
      seen = true;
      EXPECT_NEAR(tr.t[k], 1.4278431229, 1e-6);
    }
  }
  EXPECT_TRUE(seen);
}

TEST(EsdirkDriver, EventPathLimits) {
  // A span within 1e-12 of its start: only the start row, nothing counted.
  Ball ball;
  auto tiny = simulate_esdirk_with_stats(ball.f, 0.0, 1e-13, EsdirkOptions{}, std::nullopt);
  ASSERT_TRUE(tiny.ok()) << error_text(tiny);
  EXPECT_EQ(tiny.value().first.t, (Vec{0.0}));
  EXPECT_EQ(tiny.value().second, EsdirkStats{});

  // A clock every 1e-4 s needs more than 10,000 segments over [0, 2].
  Ball clocked;
  clocked.f.events.resize(1);
  FlatEvent tick;
  tick.trigger = EventTrigger::ClockTick{0.0, 1e-4};
  tick.actions = {EventAction{clocked.d, add(S(clocked.d), C(1.0)), ActionKind::Assign}};
  clocked.f.events.push_back(std::move(tick));
  EsdirkOptions coarse = tolerances(1e-4, 1e-4);
  EXPECT_EQ(error_text(simulate_esdirk(clocked.f, 0.0, 2.0, coarse, std::nullopt)),
            "event budget exhausted at t=1.000000e0, round=10000");
}

// The refinement on its own, over the accepted step [1.4, 1.5] of the ball
// (impact at sqrt(20 / 9.81)), from the runtime, right-hand side and value
// table a driver would hold.
TEST(EsdirkRefine, BracketsTheImpact) {
  Ball ball;
  ball.f.events.resize(1);
  const Flat& f = ball.f;
  auto runtime = EventRuntime::create(f, Vec{10.0, 0.0, 0.0}, 0.0);
  ASSERT_TRUE(runtime.ok()) << error_text(runtime);
  auto rhs = ExplicitRhs::create(f);
  ASSERT_TRUE(rhs.ok()) << error_text(rhs);
  std::vector<double> values(f.symbols.size(), 0.0);
  const std::vector<SymId> syms{ball.h, ball.v};
  auto exact = [](double t) { return Vec{10.0 - 0.5 * 9.81 * t * t, -9.81 * t, 0.0}; };
  const double t_impact = std::sqrt(20.0 / 9.81);

  struct Case {
    const char* what;
    double t_a, t_b;
    double tol;  // how close the result must be to the impact
    bool runs;   // whether sub-integrations run
  };
  const std::vector<Case> cases{
      {"a step wider than the tolerance is bisected", 1.4, 1.5, 1e-7, true},
      {"a step within the tolerance is returned as found", t_impact - 5e-9, t_impact + 5e-9, 1e-8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FiredTimes snapshot = runtime.value().snapshot_fired();
    auto found = runtime.value().scan_step(f, c.t_a, exact(c.t_a), c.t_b, exact(c.t_b));
    ASSERT_TRUE(found.ok()) << error_text(found);
    ASSERT_TRUE(found.value().has_value());
    const StepCrossing candidate = *found.value();
    EsdirkStats stats;
    auto refined = refine_esdirk_event_root(f, rhs.value(), values, syms, runtime.value(), snapshot,
                                            tolerances(1e-10, 1e-10), stats, c.t_a, exact(c.t_a), c.t_b,
                                            exact(c.t_b), candidate);
    ASSERT_TRUE(refined.ok()) << error_text(refined);
    EXPECT_NEAR(refined.value().t, t_impact, c.tol);
    EXPECT_EQ(refined.value().events, (std::vector<uint32_t>{0}));
    EXPECT_NEAR(refined.value().y[0], 0.0, 1e-6);
    if (c.runs) {
      // The scan alone interpolates linearly between the step ends.
      EXPECT_GT(std::abs(candidate.t - t_impact), 1e-4);
      EXPECT_GT(stats.accepted, 0u);
    } else {
      EXPECT_EQ(stats, EsdirkStats{});
      EXPECT_EQ(refined.value().t, candidate.t);
    }
    runtime.value().restore_fired(snapshot);
  }
}

}  // namespace
}  // namespace kivo_solve::solve::integrator::esdirk_dae
