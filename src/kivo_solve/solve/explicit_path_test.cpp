// Tests of the explicit Dormand-Prince path: accuracy, the error weights,
// thinning, scheduled and crossing events, and the ways a run is refused or
// stopped.
#include "kivo_solve/solve/explicit_path.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "kivo_solve/solve/event_runtime_fixture.hpp"

namespace kivo_solve::solve::explicit_path {
namespace {

using namespace event_runtime::fixture;
using kivo_flat::flat::types::CmpOp;
using kivo_flat::flat::types::FlatEvent;

// x' = y, y' = mu (1 - x^2) y - x.
Flat van_der_pol(double mu, double x0, double y0) {
  Flat f;
  const SymId x = var(f, "x", VarRole::State, x0);
  const SymId y = var(f, "y", VarRole::State, y0);
  const SymId m = param(f, "mu", mu);
  f.push_eq(eq(RExpr::der(x), S(y)));
  f.push_eq(eq(RExpr::der(y),
               RExpr::sub(RExpr::mul(RExpr::mul(S(m), RExpr::sub(C(1.0), RExpr::mul(S(x), S(x)))), S(y)), S(x))));
  return f;
}

// x' = rhs(x).
Flat scalar(RExpr (*rhs)(SymId), double x0) {
  Flat f;
  const SymId x = var(f, "x", VarRole::State, x0);
  f.push_eq(eq(RExpr::der(x), rhs(x)));
  return f;
}

TEST(ExplicitPath, VanDerPolMatchesTheReferenceSolution) {
  auto r = simulate_explicit(van_der_pol(1.0, 2.0, 0.0), 0.0, 10.0, 100);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->t.front(), 0.0);
  EXPECT_EQ(r->t.back(), 10.0);
  EXPECT_EQ(r->steps + 1, r->size());
  EXPECT_NEAR(r->y.back()[0], -2.0083407826, 1e-5);
  for (size_t i = 1; i < r->size(); ++i) ASSERT_LT(r->t[i - 1], r->t[i]);
}

TEST(ExplicitPath, ErrorWeightsAreTheDoubleDifferencesOfTheWeights) {
  const double want[7] = {0.0012326388888888873,  0.0,   -0.004252770290506136, 0.036979166666666674,
                          -0.05086379716981132, 0.04190476190476192, -0.025};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(kErrorWeights[i], want[i]) << i;
}

TEST(ExplicitPath, ThinsToEveryKthStepAndKeepsTheLastPoint) {
  SimBudget b;
  b.save_every = 3;
  auto all = simulate_explicit(van_der_pol(1.0, 2.0, 0.0), 0.0, 10.0, 100);
  auto r = simulate_explicit_opts(van_der_pol(1.0, 2.0, 0.0), 0.0, 10.0, 100, b);
  ASSERT_TRUE(r.ok() && all.ok());
  EXPECT_EQ(r->steps, all->steps);
  ASSERT_EQ(r->size(), 1 + r->steps / 3 + (r->steps % 3 != 0 ? 1 : 0));
  EXPECT_EQ(r->t[1], all->t[3]);
  EXPECT_EQ(r->t[2], all->t[6]);
  EXPECT_EQ(r->t.back(), 10.0);
  EXPECT_EQ(r->y.back(), all->y.back());

  SimBudget tight;
  tight.max_points = 3;
  auto refused = simulate_explicit_opts(van_der_pol(1.0, 2.0, 0.0), 0.0, 10.0, 100, tight);
  ASSERT_FALSE(refused.ok());
  const auto* e = refused.error().get_if<SolveError::TrajectoryBudget>();
  ASSERT_NE(e, nullptr) << refused.error().debug();
  EXPECT_EQ(e->points, 3u);
  EXPECT_EQ(e->limit, 3u);
  EXPECT_EQ(e->t1, 10.0);
}

TEST(ExplicitPath, RefusesBadSpansAndModelsWithoutStates) {
  const Flat f = van_der_pol(1.0, 2.0, 0.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, double> spans[] = {{1.0, 0.0}, {1.0, 1.0}, {0.0, nan}, {0.0, inf}};
  for (const auto& [t0, t1] : spans) {
    auto r = simulate_explicit(f, t0, t1, 10);
    ASSERT_FALSE(r.ok());
    const auto* e = r.error().get_if<SolveError::Structure>();
    ASSERT_NE(e, nullptr) << r.error().debug();
    EXPECT_EQ(e->text, "simulate_explicit: tspan end must exceed start and be finite") << t0 << " " << t1;
  }
  Flat steady;
  const SymId a = var(steady, "a", VarRole::Algebraic, 0.0);
  steady.push_eq(eq(S(a), C(2.0)));
  auto r = simulate_explicit(steady, 0.0, 1.0, 10);
  ASSERT_FALSE(r.ok());
  const auto* e = r.error().get_if<SolveError::NotSquare>();
  ASSERT_NE(e, nullptr) << r.error().debug();
  EXPECT_EQ(e->eqs, 1u);
  EXPECT_EQ(e->unknowns, 1u);
}

TEST(ExplicitPath, StepsThatCannotMeetTheToleranceStopTheRun) {
  // x' = sqrt(x - 2) at x = 1 is undefined: no step size can give a finite
  // error estimate. x' = -1e14 x is finite but too stiff for any step.
  auto undefined = simulate_explicit(
      scalar([](SymId x) { return RExpr::call("sqrt", {RExpr::sub(S(x), C(2.0))}); }, 1.0), 0.0, 1.0, 1);
  ASSERT_FALSE(undefined.ok());
  const auto* s = undefined.error().get_if<SolveError::Structure>();
  ASSERT_NE(s, nullptr) << undefined.error().debug();
  EXPECT_EQ(s->text, "simulate_explicit: non-finite error estimate at t = 0, h = 0.000000000001");

  auto stiff = simulate_explicit(scalar([](SymId x) { return RExpr::mul(C(-1e14), S(x)); }, 1.0), 0.0, 1.0, 1);
  ASSERT_FALSE(stiff.ok());
  const auto* e = stiff.error().get_if<SolveError::StepCollapse>();
  ASSERT_NE(e, nullptr) << stiff.error().debug();
  EXPECT_EQ(e->streak, 16u);
  EXPECT_EQ(e->h, 1e-12);
  EXPECT_EQ(e->floor, 1e-12);
}

TEST(ExplicitPath, EventsCutStepsAndStoreThePostEventRow) {
  // x' = 1, a = 2x; at t = 0.3 the state is reset to 0.
  Model timed;
  timed.add(Model::at(0.3), {Model::set(timed.x, C(0.0), ActionKind::Reinit)});
  auto r = simulate_explicit(timed.f, 0.0, 1.0, 1);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->t, (std::vector<double>{0.0, 0.3, 1.0}));
  EXPECT_NEAR(r->y[1][0], 0.0, 1e-12);
  EXPECT_NEAR(r->y[2][0], 0.7, 1e-12);
  EXPECT_NEAR(r->y[2][1], 1.4, 1e-9);  // rows hold every unknown

  // When x passes 0.5 the discrete d becomes 1.
  Model crossing;
  crossing.add(Model::cmp(S(crossing.x), CmpOp::Gt, C(0.5)), {Model::set(crossing.d, C(1.0))});
  auto c = simulate_explicit(crossing.f, 0.0, 1.0, 1);
  ASSERT_TRUE(c.ok()) << c.error().text();
  ASSERT_EQ(c->size(), 3u);
  EXPECT_NEAR(c->t[1], 0.5, 1e-9);
  EXPECT_NEAR(c->y[1][0], 0.5, 1e-9);
  EXPECT_EQ(c->y[1][2], 1.0);
  EXPECT_EQ(c->y[2][2], 1.0);
  EXPECT_EQ(c->t[2], 1.0);
}

// A relay switching at x = 0 itself (x' = d from x = 0.5, d = -1; d := 1
// when x < 0, d := -1 when x > 0) chatters at t = 0.5, where each switch
// turns x back into the other event's firing side: the run ends with the
// chattering guard's error, not by stepping in place.
TEST(ExplicitPath, ChatteringEndsTheRunWithTheZenoError) {
  Flat f;
  const SymId x = var(f, "x", VarRole::State, 0.5);
  const SymId d = var(f, "d", VarRole::Discrete, -1.0);
  f.push_eq(eq(RExpr::der(x), S(d)));
  for (const auto& [op, value] : {std::pair{CmpOp::Lt, 1.0}, std::pair{CmpOp::Gt, -1.0}}) {
    FlatEvent ev;
    ev.trigger = Model::cmp(S(x), op, C(0.0));
    ev.actions = {Model::set(d, C(value))};
    f.events.push_back(std::move(ev));
  }
  auto r = simulate_explicit(f, 0.0, 2.0, 10);
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.error().is<SolveError::Zeno>()) << r.error().text();
  EXPECT_NEAR(r.error().get_if<SolveError::Zeno>()->t, 0.5, 1e-9);
}

}  // namespace
}  // namespace kivo_solve::solve::explicit_path
