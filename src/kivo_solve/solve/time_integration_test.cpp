// Tests of the causal time-stepping loop: accuracy, output thinning, the
// budgets, scheduled and crossing events, Newton failures and the D = 0 start.
#include "kivo_solve/solve/time_integration.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "kivo_core/sink.hpp"
#include "kivo_solve/solve/event_runtime_fixture.hpp"
#include "kivo_solve/solve/simulate.hpp"
#include "kivo_structure/causal.hpp"

namespace kivo_solve::solve::time_integration {
namespace {

using namespace event_runtime::fixture;
using kivo_flat::flat::types::CmpOp;
using kivo_flat::flat::types::FlatEvent;

std::string structure_text(const SolveError& e) {
  const auto* s = e.get_if<SolveError::Structure>();
  return s ? s->text : e.debug();
}

Causal causal_of(const Flat& f) {
  auto plan = kivo_structure::causal::causalize_unchecked(f);
  EXPECT_TRUE(plan.ok()) << plan.error();
  return Causal::of(f, plan.value());
}

// x' = -k x, x(0) = x0.
struct Decay {
  Flat f;
  SymId x;
  explicit Decay(double k = 1.0, double x0 = 1.0) {
    x = var(f, "x", VarRole::State, x0);
    f.push_eq(eq(RExpr::der(x), RExpr::mul(C(-k), S(x))));
  }
};

// x' = -x and a (t - 0.5) = x, with the plan a = x / (t - 0.5): infinite
// at t = 0.5; `a0` is the algebraic start value.
struct PoleAtHalf {
  Flat f;
  SymId t, x, a;
  kivo_structure::causal::CausalPlan plan;
  explicit PoleAtHalf(double a0) {
    t = f.symbols.intern("t");
    f.time = t;
    x = var(f, "x", VarRole::State, 1.0);
    a = var(f, "a", VarRole::Algebraic, a0);
    f.push_eq(eq(RExpr::der(x), RExpr::neg(S(x))));
    f.push_eq(eq(RExpr::mul(S(a), RExpr::sub(S(t), C(0.5))), S(x)));
    plan.steps = {kivo_structure::causal::CausalStep{std::nullopt, std::nullopt, x, 0},
                  kivo_structure::causal::CausalStep{std::nullopt, RExpr::div(S(x), RExpr::sub(S(t), C(0.5))), a, 1}};
  }
  Causal causal() const { return Causal::of(f, plan); }
};

kivo_core::Result<Trajectory, SolveError> run(const Flat& f, const Causal& causal, double t0, double t1, uint64_t n,
                                              const SimBudget& budget = {}, SimProgress* progress = nullptr) {
  SimProgress local;
  return simulate_from_with_plan(f, causal, t0, t1, n, std::nullopt, budget, progress ? *progress : local);
}
kivo_core::Result<Trajectory, SolveError> run(const Flat& f, double t0, double t1, uint64_t n,
                                              const SimBudget& budget = {}, SimProgress* progress = nullptr) {
  return run(f, causal_of(f), t0, t1, n, budget, progress);
}

TEST(CausalLoop, DecayIsAccurateAndStoresEveryIntervalEnd) {
  Decay m;
  SimProgress progress;
  auto r = run(m.f, 0.0, 1.0, 1000, {}, &progress);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->size(), 1001u);
  EXPECT_EQ(r->steps, 1000u);
  EXPECT_EQ(r->t.front(), 0.0);
  EXPECT_EQ(r->t.back(), 1.0);
  EXPECT_NEAR(r->t[500], 0.5, 1e-15);
  EXPECT_NEAR(r->y.back()[0], 0.36787944, 1e-5);
  ASSERT_TRUE(progress.init_rows.has_value());
  EXPECT_EQ(progress.init_rows->first, std::vector<double>{1.0});
  EXPECT_FALSE(progress.last_ok_t.has_value());
}

TEST(CausalLoop, ThinsOutputAndRefusesOversizedRequestsBeforeStepping) {
  Decay m;
  SimBudget every3;
  every3.save_every = 3;
  auto r = run(m.f, 0.0, 1.0, 10, every3);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->t.size(), 5u);
  const double want[] = {0.0, 0.3, 0.6, 0.9, 1.0};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(r->t[i], want[i], 1e-15) << i;
  EXPECT_EQ(r->steps, 10u);

  struct Case {
    uint64_t n;
    size_t save_every;
    size_t max_points;
    uint64_t points;
  };
  const Case cases[] = {
      {10, 3, 4, 5},
      {10, 0, 10, 11},  // 0 keeps every point
      {std::numeric_limits<uint64_t>::max(), 1, 2'000'000, std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& c : cases) {
    SimBudget b;
    b.save_every = c.save_every;
    b.max_points = c.max_points;
    SimProgress progress;
    auto refused = run(m.f, 0.0, 1.0, c.n, b, &progress);
    ASSERT_FALSE(refused.ok()) << c.n;
    const auto* e = refused.error().get_if<SolveError::TrajectoryBudget>();
    ASSERT_NE(e, nullptr) << refused.error().debug();
    EXPECT_EQ(e->points, c.points);
    EXPECT_EQ(e->limit, c.max_points);
    EXPECT_EQ(e->t0, 0.0);
    EXPECT_FALSE(progress.last_ok_t.has_value());
  }
}

TEST(CausalLoop, RefusesBadSpansAndZeroIntervals) {
  Decay m;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, double> spans[] = {{1.0, 0.0}, {1.0, 1.0}, {0.0, nan}, {nan, 1.0}, {0.0, inf}, {-inf, 0.0}};
  for (const auto& [t0, t1] : spans) {
    auto r = run(m.f, t0, t1, 10);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(structure_text(r.error()), "simulate: tspan end must exceed start and be finite") << t0 << " " << t1;
  }
  auto zero = run(m.f, 0.0, 1.0, 0);
  ASSERT_FALSE(zero.ok());
  EXPECT_TRUE(zero.error().is<SolveError::NotSquare>());
}

TEST(CausalLoop, StartVectorsAreCompletedOrRefused) {
  Flat f;
  var(f, "x", VarRole::State, 1.0);
  var(f, "x_dot", VarRole::Algebraic, 7.0);
  auto shorter = complete_start(f, std::vector<double>{3.0});
  ASSERT_TRUE(shorter.ok());
  EXPECT_EQ(*shorter, (std::vector<double>{3.0, 7.0}));
  auto longer = complete_start(f, std::vector<double>{1.0, 2.0, 3.0});
  ASSERT_FALSE(longer.ok());
  EXPECT_EQ(structure_text(longer.error()), "simulate: start vector has 3 values for 2 unknowns");

  Decay m;
  SimProgress progress;
  const std::vector<double> start = {2.0};
  auto r = simulate_from_with_plan(m.f, causal_of(m.f), 0.0, 1.0, 100, std::span<const double>(start), SimBudget{},
                                   progress);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->y.front()[0], 2.0);
  EXPECT_NEAR(r->y.back()[0], 2.0 * std::exp(-1.0), 1e-3);
}

TEST(CausalLoop, AttemptBudgetEndsARunOfManyEvents) {
  // x' = 1 with x reset to 0 whenever it passes 5e-4: 2000 instants in one
  // interval, more than the 1024 attempts of n = 1.
  Model m;
  m.add(Model::cmp(S(m.x), CmpOp::Gt, C(5e-4)), {Model::set(m.x, C(0.0), ActionKind::Reinit)});
  auto r = run(m.f, m.causal(), 0.0, 1.0, 1);
  ASSERT_FALSE(r.ok());
  const auto* e = r.error().get_if<SolveError::EventBudget>();
  ASSERT_NE(e, nullptr) << r.error().debug();
  EXPECT_EQ(e->round, 1024u);
  EXPECT_FALSE(e->event.has_value());
  EXPECT_GT(e->t, 0.4);
  EXPECT_LT(e->t, 0.6);
  EXPECT_EQ(attempt_budget(1), 1024u);
  EXPECT_EQ(attempt_budget(100), 6400u);
  EXPECT_EQ(attempt_budget(std::numeric_limits<uint64_t>::max()), std::numeric_limits<uint64_t>::max());
}

TEST(CausalLoop, StepsStuckAtTheFloorCollapse) {
  // A fast decay rejected by the predictor into steps below a raised floor.
  Decay m(100.0, 1e6);
  SimBudget b;
  b.step_floor = 0.01;
  auto r = run(m.f, 0.0, 1.0, 10, b);
  ASSERT_FALSE(r.ok());
  const auto* e = r.error().get_if<SolveError::StepCollapse>();
  ASSERT_NE(e, nullptr) << r.error().debug();
  EXPECT_EQ(e->streak, 16u);
  EXPECT_EQ(e->floor, 0.01);
  EXPECT_LE(e->h, 0.01);
}

// h' = v, v' = -9.81; when h < 0, v := -0.8 v.
struct Ball {
  Flat f;
  SymId h, v;
  Ball() {
    h = var(f, "h", VarRole::State, 10.0);
    v = var(f, "v", VarRole::State, 0.0);
    f.push_eq(eq(RExpr::der(h), S(v)));
    f.push_eq(eq(RExpr::der(v), C(-9.81)));
    FlatEvent ev;
    ev.trigger = EventTrigger::Compare{S(h), CmpOp::Lt, C(0.0)};
    ev.actions = {EventAction{v, RExpr::mul(C(-0.8), S(v)), ActionKind::Reinit}};
    f.events.push_back(std::move(ev));
  }
};

TEST(CausalLoop, BouncingBallStoresOneRowAtEachImpact) {
  Ball m;
  auto r = run(m.f, 0.0, 6.0, 6000);
  ASSERT_TRUE(r.ok()) << r.error().text();
  std::vector<size_t> off_grid;
  for (size_t i = 0; i < r->size(); ++i) {
    const double k = r->t[i] / 1e-3;
    if (std::abs(k - std::round(k)) > 1e-6) off_grid.push_back(i);
  }
  ASSERT_EQ(off_grid.size(), 3u);
  const double impacts[] = {1.4278431229, 3.7123921196, 5.5400313170};
  for (int j = 0; j < 3; ++j) {
    const size_t i = off_grid[j];
    EXPECT_NEAR(r->t[i], impacts[j], 1e-3) << j;
    EXPECT_GT(r->y[i][1], 0.0) << "the stored row is the post-event state";
    EXPECT_LT(r->t[i - 1], r->t[i]);
    EXPECT_LT(r->t[i], r->t[i + 1]);
  }
  EXPECT_EQ(r->size(), 6001u + 3u);
  EXPECT_EQ(r->t.back(), 6.0);
}

TEST(CausalLoop, ScheduledEventInsideAnIntervalIsAppliedAtItsTime) {
  // x' = 1; at t = 0.3 the discrete d becomes 5 and x is reset to 10.
  Model m;
  m.add(Model::at(0.3), {Model::set(m.d, C(5.0)), Model::set(m.x, C(10.0), ActionKind::Reinit)});
  auto r = run(m.f, m.causal(), 0.0, 1.0, 2);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->t, (std::vector<double>{0.0, 0.3, 0.5, 1.0}));
  EXPECT_EQ(r->y[1][2], 5.0);
  EXPECT_NEAR(r->y[1][0], 10.0, 1e-12);
  EXPECT_NEAR(r->y[2][0], 10.2, 1e-9);
  EXPECT_NEAR(r->y[3][0], 10.7, 1e-9);
  EXPECT_NEAR(r->y[3][1], 21.4, 1e-9);

  // A time event on an interval end replaces nothing and adds no row.
  Model at_end;
  at_end.add(Model::at(0.5), {Model::set(at_end.d, C(1.0))});
  auto e = run(at_end.f, at_end.causal(), 0.0, 1.0, 2);
  ASSERT_TRUE(e.ok()) << e.error().text();
  ASSERT_EQ(e->t, (std::vector<double>{0.0, 0.5, 1.0}));
  EXPECT_EQ(e->y[1][2], 1.0);
}

TEST(CausalLoop, CrossingRowsReplaceOrJoinTheOutputRows) {
  // x' = 1 from 0; d becomes 1 when x passes the threshold.
  struct Case {
    double threshold;
    size_t save_every;
    std::vector<double> times;
  };
  const Case cases[] = {
      {0.5, 1, {0.0, 0.5, 1.0}},   // on an interval end: in place of the output row
      {0.25, 2, {0.0, 0.25, 1.0}}, // inside a thinned-out interval: stored anyway
  };
  for (const auto& c : cases) {
    Model m;
    m.add(Model::cmp(S(m.x), CmpOp::Gt, C(c.threshold)), {Model::set(m.d, C(1.0))});
    SimBudget b;
    b.save_every = c.save_every;
    auto r = run(m.f, m.causal(), 0.0, 1.0, 2, b);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->t.size(), c.times.size()) << c.threshold;
    for (size_t i = 0; i < c.times.size(); ++i) EXPECT_NEAR(r->t[i], c.times[i], 1e-9) << c.threshold;
    EXPECT_EQ(r->y[0][2], 0.0);
    EXPECT_EQ(r->y[1][2], 1.0);
    EXPECT_NEAR(r->y[1][0], c.threshold, 1e-9);
    EXPECT_EQ(r->steps, 2u);
  }
}

TEST(CausalLoop, NewtonFailureHalvesToTheFloorAndReportsTheTimeReached) {
  // a is torn: a^2 = 1 before t = 0.3 and a^2 = -1 (no root) after it.
  Flat f;
  const SymId t = f.symbols.intern("time");
  f.time = t;
  const SymId x = var(f, "x", VarRole::State, 0.0);
  const SymId a = var(f, "a", VarRole::Algebraic, 1.0);
  f.push_eq(eq(RExpr::der(x), C(1.0)));
  f.push_eq(eq(RExpr::mul(S(a), S(a)), RExpr::if_else(call2("<", S(t), C(0.3)), C(1.0), C(-1.0))));
  kivo_structure::causal::CausalPlan plan;
  plan.steps = {kivo_structure::causal::CausalStep{std::nullopt, C(1.0), x, 0},
                kivo_structure::causal::CausalStep{std::nullopt, std::nullopt, a, 1}};
  const Causal causal = Causal::of(f, plan);
  SimBudget b;
  b.floor_streak = 100000;
  SimProgress progress;
  auto r = simulate_from_with_plan(f, causal, 0.0, 1.0, 4, std::nullopt, b, progress);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<SolveError::NoConvergence>() || r.error().is<SolveError::Singular>())
      << r.error().debug();
  ASSERT_TRUE(progress.last_ok_t.has_value());
  EXPECT_LT(*progress.last_ok_t, 0.3);
  EXPECT_GT(*progress.last_ok_t, 0.3 - 1e-6);
  EXPECT_GT(progress.failed_target_t, *progress.last_ok_t);
  EXPECT_LE(progress.failed_target_t - *progress.last_ok_t, 1e-12);
}

TEST(CausalLoop, InfeasibleZeroDerivativeStartWarnsOnceAndUsesTheConsistentRow) {
  // x' = -x and a (t - 0.5) = x from t0 = 0.5: the plan's a = x / (t - 0.5)
  // is infinite at t0, and the algebraic re-solve (at time 0) cannot change
  // what the plan computes there.
  const PoleAtHalf m(1.0);
  const Flat& f = m.f;
  const Causal causal = m.causal();
  SimProgress progress;
  kivo_core::sink::Capture cap;
  auto r = simulate_from_with_plan(f, causal, 0.5, 1.5, 100, std::nullopt, SimBudget{}, progress);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const std::string warning =
      "warning: `D = 0` initialisation is infeasible at t=0.5 (the model has no steady solution at t0); using the "
      "consistent-initialisation row instead";
  EXPECT_EQ(cap.lines(), std::vector<std::string>{warning});
  EXPECT_EQ(r->y.front(), (std::vector<double>{1.0, 1.0}));
  ASSERT_TRUE(progress.init_rows.has_value());
  EXPECT_EQ(progress.init_rows->second, progress.init_rows->first);
  EXPECT_NEAR(r->y.back()[0], std::exp(-1.0), 1e-3);
  EXPECT_NEAR(r->y.back()[1], r->y.back()[0], 1e-12);

  setenv("KIVO_CAUSAL_DUMP", "1", 1);
  kivo_core::sink::Capture dump;
  auto again = simulate_from_with_plan(f, causal, 0.5, 1.5, 10, std::nullopt, SimBudget{}, progress);
  unsetenv("KIVO_CAUSAL_DUMP");
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(dump.lines().size(), 2u);  // the warning and the table header: nothing differs
  EXPECT_EQ(dump.lines()[0], warning);
  EXPECT_EQ(dump.lines()[1].rfind("[init] slot", 0), 0u);
}


// Stiff and fast-switching problems whose answers are known: every step must
// meet the local error tolerance, wherever the output grid puts its points.
TEST(CausalLoop, StepsMeetTheLocalErrorToleranceOnStiffProblems) {
  struct Case {
    std::string name;
    Flat f;
    double t1;
    uint64_t n;
    size_t unknown;
    double reference;
    double tol;
  };
  std::vector<Case> cases;
  {
    // Van der Pol, mu = 1000, from (2, 0): at t = 3000 on the branch that
    // falls from -2 (the implicit methods agree on -1.51060).
    Flat f;
    const SymId y1 = var(f, "y1", VarRole::State, 2.0);
    const SymId y2 = var(f, "y2", VarRole::State, 0.0);
    f.push_eq(eq(RExpr::der(y1), S(y2)));
    f.push_eq(eq(RExpr::der(y2),
                 RExpr::sub(RExpr::mul(RExpr::mul(C(1000.0), RExpr::sub(C(1.0), RExpr::mul(S(y1), S(y1)))), S(y2)),
                            S(y1))));
    cases.push_back({"van der Pol", f, 3000.0, 100, 0, -1.51060, 1e-2});
  }
  for (const double t1 : {1e9, 1e11}) {
    // Robertson's reactions: y1 stays a mole fraction, 2.0833e-6 at 1e9 and
    // 2.0833e-8 at 1e11.
    Flat f;
    const SymId a = var(f, "y1", VarRole::State, 1.0);
    const SymId b = var(f, "y2", VarRole::State, 0.0);
    const SymId c = var(f, "y3", VarRole::State, 0.0);
    const RExpr slow = RExpr::mul(C(0.04), S(a));
    const RExpr back = RExpr::mul(C(1e4), RExpr::mul(S(b), S(c)));
    const RExpr fast = RExpr::mul(C(3e7), RExpr::mul(S(b), S(b)));
    f.push_eq(eq(RExpr::der(a), RExpr::sub(back, slow)));
    f.push_eq(eq(RExpr::der(b), RExpr::sub(RExpr::sub(slow, back), fast)));
    f.push_eq(eq(RExpr::der(c), fast));
    const double ref = t1 == 1e9 ? 2.083226e-6 : 2.083308e-8;
    cases.push_back({"Robertson to " + std::to_string(t1), f, t1, 100, 0, ref, 0.1 * ref});
  }
  {
    // An RC step in one output interval: vc' = (5 - vc) / RC, RC = 1 s.
    Flat f;
    const SymId vc = var(f, "vc", VarRole::State, 0.0);
    f.push_eq(eq(RExpr::der(vc), RExpr::sub(C(5.0), S(vc))));
    cases.push_back({"RC in one interval", f, 1.0, 1, 0, 5.0 * (1.0 - std::exp(-1.0)), 5e-3});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.f, 0.0, c.t1, c.n);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->t.back(), c.t1);
    EXPECT_NEAR(r->y.back()[c.unknown], c.reference, c.tol);
    if (c.name.starts_with("Robertson"))
      for (const auto& row : r->y) {
        EXPECT_GE(row[0], 0.0);
        EXPECT_LE(row[0], 1.0);
      }
  }
}

// A run picked up at t = 0.3 on the grid of [0, 1] in four intervals: its
// rows after the start row are the grid's, each x = e^-t, and the watch sees
// the derivative the step's rule gives, which the implicit step makes equal
// to -x. A watch that answers true past t = 0.6 ends the run there; the last
// row is then an output row only when it lies on the grid.
TEST(CausalLoop, ResumedRunKeepsTheGridAndStopsWhereTheWatchSays) {
  Decay m;
  const Causal causal = causal_of(m.f);
  const std::vector<double> row{std::exp(-0.3)};
  const Resume from{0.3, 1, 1000, 0.0};
  for (const double stop_after : {2.0, 0.6}) {
    SCOPED_TRACE(stop_after);
    std::size_t asked = 0;
    const StepWatch watch = [&](double t, std::span<const double> y, std::span<const double> d) {
      ++asked;
      EXPECT_EQ(y.size(), 1u);
      EXPECT_NEAR(d[0], -y[0], 1e-9) << "t = " << t;
      return t > stop_after;
    };
    SimProgress progress;
    auto r = resume_with_plan(m.f, causal, 0.0, 1.0, 4, row, from, watch, SimBudget{}, progress);
    ASSERT_TRUE(r.ok()) << r.error().text();
    const Trajectory& tr = r->rows;
    ASSERT_GE(tr.size(), 3u);
    EXPECT_EQ(tr.t.front(), 0.3);
    EXPECT_EQ(tr.y.front(), row);
    EXPECT_GT(asked, tr.size());  // the error test takes sub-steps between rows
    const std::size_t grid_rows = r->last_is_output ? tr.size() - 1 : tr.size() - 2;
    for (std::size_t k = 1; k <= grid_rows; ++k) {
      EXPECT_NEAR(tr.t[k], 0.25 * double(k + 1), 1e-15) << k;
      EXPECT_NEAR(tr.y[k][0], std::exp(-tr.t[k]), 5e-4) << k;
    }
    EXPECT_EQ(r->next.t, tr.t.back());
    EXPECT_EQ(r->last_deriv.size(), 1u);
    EXPECT_NEAR(r->last_deriv[0], -tr.y.back()[0], 1e-9);
    EXPECT_LT(r->next.attempts, from.attempts);
    if (stop_after > 1.0) {
      EXPECT_TRUE(r->last_is_output);
      EXPECT_EQ(tr.size(), 4u);
      EXPECT_EQ(r->next.done, 4u);
    } else {
      EXPECT_GT(tr.t.back(), 0.6);
      EXPECT_LE(tr.t.back(), 0.75);
      EXPECT_EQ(r->last_is_output, tr.t.back() == 0.75);
      EXPECT_EQ(r->next.done, r->last_is_output ? 3u : 2u);
    }
  }
}

// x' = v with x = sin(t) has index 2: the lowering differentiates the
// constraint, so v = cos(t) at every stored point.
TEST(CausalLoop, IndexTwoConstraintOnTimeGivesItsDerivative) {
  Flat f;
  f.time = f.symbols.intern("t");
  const SymId x = var(f, "x", VarRole::State, 0.0);
  const SymId v = var(f, "v", VarRole::Algebraic, 0.0);
  f.push_eq(eq(RExpr::der(x), S(v)));
  f.push_eq(eq(S(x), RExpr::call("sin", {S(*f.time)})));
  auto lowered = lower_for_simulation(f);
  ASSERT_TRUE(lowered.ok()) << lowered.error().text();
  auto r = run(*lowered, 0.0, 2.0, 8);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->size(), 9u);
  for (size_t k = 0; k < r->size(); ++k) {
    SCOPED_TRACE(r->t[k]);
    EXPECT_NEAR(r->y[k][0], std::sin(r->t[k]), 1e-9);
    EXPECT_NEAR(r->y[k][1], std::cos(r->t[k]), 1e-9);
  }
}

// A tank draining through a square-root valve, A h' = -q, q = k sqrt(h)
// (A = 2, k = 0.4, h(0) = 4): the first row holds q = 0.8 whatever q's start
// value, and h = (2 - t/10)^2 after it.
TEST(CausalLoop, FirstRowSolvesTheAlgebraicUnknowns) {
  for (const double q_start : {0.0, 7.0}) {
    SCOPED_TRACE(q_start);
    Flat f;
    const SymId h = var(f, "h", VarRole::State, 4.0);
    const SymId q = var(f, "q", VarRole::Algebraic, q_start);
    f.push_eq(eq(RExpr::mul(C(2.0), RExpr::der(h)), RExpr::neg(S(q))));
    f.push_eq(eq(S(q), RExpr::mul(C(0.4), RExpr::call("sqrt", {S(h)}))));
    auto r = run(f, 0.0, 1.0, 2);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ(r->y[0][0], 4.0);
    EXPECT_NEAR(r->y[0][1], 0.8, 1e-12);
    EXPECT_NEAR(r->y[1][0], 1.95 * 1.95, 1e-3);
    EXPECT_NEAR(r->y[2][1], 0.4 * 1.9, 1e-4);
  }
}


// x' = -x with a = x / (t - 0.5), infinite at the grid point t = 0.5: every
// shorter step ends before it, and once the step cannot be halved any more
// the run stops with the non-finite error, never with an infinite row stored
// as a result.
TEST(CausalLoop, NonFiniteStepThatCannotBeHalvedIsAnError) {
  const PoleAtHalf m(-2.0);
  const Flat& f = m.f;
  const Causal causal = m.causal();
  SimProgress progress;
  SimBudget budget;
  budget.floor_streak = 1000;
  auto r = simulate_from_with_plan(f, causal, 0.0, 1.0, 2, std::nullopt, budget, progress);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<SolveError::NonFiniteResidual>()) << r.error().text();
  ASSERT_TRUE(progress.last_ok_t.has_value());
  EXPECT_LT(*progress.last_ok_t, 0.5);
  EXPECT_GT(*progress.last_ok_t, 0.5 - 1e-9);
}

// The ladder with a reference solution of its own.
struct Ladder : kivo_structure::test_support::RcLadder {
  using RcLadder::RcLadder;
  // The node voltages at t1 from rest, by classical Runge-Kutta on
  // C_k v_k' = (v_{k-1} - v_k) - (v_k - v_{k+1}) with v_0 = 1, in steps far
  // below the ladder's fastest time constant.
  std::vector<double> reference(double t1) const {
    const std::size_t n = cap.size();
    std::vector<double> v(n, 0.0), k1(n), k2(n), k3(n), k4(n), w(n);
    auto rhs = [&](const std::vector<double>& x, std::vector<double>& d) {
      for (std::size_t i = 0; i < n; ++i) {
        const double left = i == 0 ? 1.0 : x[i - 1];
        const double right = i + 1 < n ? x[i] - x[i + 1] : 0.0;
        d[i] = ((left - x[i]) - right) / cap[i];
      }
    };
    const std::size_t steps = 5000;
    const double h = t1 / static_cast<double>(steps);
    for (std::size_t s = 0; s < steps; ++s) {
      rhs(v, k1);
      for (std::size_t i = 0; i < n; ++i) w[i] = v[i] + 0.5 * h * k1[i];
      rhs(w, k2);
      for (std::size_t i = 0; i < n; ++i) w[i] = v[i] + 0.5 * h * k2[i];
      rhs(w, k3);
      for (std::size_t i = 0; i < n; ++i) w[i] = v[i] + h * k3[i];
      rhs(w, k4);
      for (std::size_t i = 0; i < n; ++i) v[i] += h / 6.0 * (k1[i] + 2.0 * k2[i] + 2.0 * k3[i] + k4[i]);
    }
    return v;
  }
};

// The tearing of a long ladder computes every node voltage down the
// resistor chain from all torn currents, so the loop is iterated on untorn
// and its Newton rows stay as sparse as its equations; a short ladder keeps
// its tearing. Both simulate to the ladder's solution.
TEST(CausalLoop, RcLadderFollowsItsSolutionWithSparseNewtonRows) {
  struct Case {
    std::size_t stages;
    bool untorn;
  };
  for (const Case& c : {Case{4, false}, Case{100, true}}) {
    SCOPED_TRACE(c.stages);
    Ladder m(c.stages);
    auto plan = kivo_structure::causal::causalize_unchecked(m.f);
    ASSERT_TRUE(plan.ok()) << plan.error();
    const Causal causal = Causal::of(m.f, *plan);
    EXPECT_EQ(causal.untorn_loops, c.untorn ? 1u : 0u);
    EXPECT_EQ(causal.torn.size(), causal.residual_rows.size());
    EXPECT_EQ(Causal::free_count(m.f, *plan), causal.torn.size());
    if (c.untorn) {
      EXPECT_EQ(causal.assignments.size() + causal.torn.size(), m.f.vars.size());
      for (const auto& row : causal.incidence) EXPECT_LE(row.size(), 4u);
    }
    auto r = simulate::simulate_dae(m.f, 0.0, 1.0, 1);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->size(), 2u);
    const std::vector<double> want = m.reference(1.0);
    for (std::size_t k = 0; k < m.caps.size(); ++k)
      EXPECT_NEAR(r->y.back()[m.index_of(m.caps[k])], want[k], 1e-3) << "stage " << k + 1;
  }
}

}  // namespace
}  // namespace kivo_solve::solve::time_integration
