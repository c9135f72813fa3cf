#include "kivo_solve/solve/ptc.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "kivo_core/sink.hpp"
#include "kivo_solve/solve/homotopy_test_models.hpp"

namespace kivo_solve::solve::ptc {
namespace {

using namespace test_models;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(PtcStepControl, GrowthFactor) {
  struct Case {
    double r, r_new, g;
  };
  for (const Case& c : {Case{8, 1, 4}, Case{2, 1.9, 1.25}, Case{1, 3, 0.5}, Case{5, 0, 4}, Case{3, 2, 1.5},
                        Case{100, 1, 4}, Case{2, 3, 2.0 / 3.0}, Case{1, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << c.r << " -> " << c.r_new);
    EXPECT_DOUBLE_EQ(ptc_growth(c.r, c.r_new), c.g);
  }
}

TEST(PtcStepControl, NextStepIsCappedAtTenWhileTheResidualIsLarge) {
  struct Case {
    double dt, g, r_new, cap_high, dt_max, next;
  };
  for (const Case& c : {
           Case{8, 4, 1e5, 10, 1e6, 10},      // above 1e4: the high cap
           Case{8, 4, 1e4, 10, 1e6, 32},      // at 1e4: dt_max
           Case{8, 0.5, 1e5, 10, 1e6, 4},     // shrinking is never capped
           Case{1e6, 4, 1, 10, 1e6, 1e6},     // dt_max
           Case{8, 4, 1, 10, kNaN, 32},       // a NaN cap is ignored
           Case{8, 4, 1e5, 10, kNaN, 10},
       }) {
    SCOPED_TRACE(testing::Message() << c.dt << " " << c.g << " " << c.r_new);
    EXPECT_EQ(ptc_next_dt(c.dt, c.g, c.r_new, c.cap_high, c.dt_max), c.next);
  }
}

const PtcOptions kLadder{160, 0.1, 1e6};

TEST(CausalPtc, SolvesTheTornLoop) {
  Loop m;
  const Causal cf = Causal::of(m.f, m.plan);
  for (std::size_t steps : {std::size_t{160}, std::size_t{3}, std::size_t{0}}) {
    SCOPED_TRACE(steps);
    const std::vector<double> x0{0.0, 0.0, 2.0};
    auto r = solve_steady_causal_ptc(m.f, cf, x0, PtcOptions{steps, 0.1, 1e6});
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->size(), 3u);
    EXPECT_NEAR((*r)[2], 1.0, 1e-9);
    EXPECT_NEAR((*r)[0], 2.0, 1e-8);
    EXPECT_NEAR((*r)[1], 3.0, 1e-8);
  }
}

TEST(CausalPtc, SolvedStartIsCertifiedByOneNewtonIterationWithItsAssignedUnknownsComputed) {
  Loop m;
  const Causal cf = Causal::of(m.f, m.plan);
  stats::reset_solve_stats();
  // c = 1 solves the loop; the stale a and b of the start are recomputed.
  // A small residual alone is no proof of a root: one Newton iteration,
  // whose step is zero, accepts the start.
  const std::vector<double> x0{7.0, 7.0, 1.0};
  auto r = solve_steady_causal_ptc(m.f, cf, x0, kLadder);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, (std::vector<double>{2.0, 3.0, 1.0}));
  EXPECT_EQ(stats::last_solve_stats().iters, 1u);
  EXPECT_EQ(stats::last_solve_stats().residual, 0.0);
}

TEST(CausalPtc, NonFiniteCurrentPointIsNeverTakenAsConverged) {
  // d is neither torn nor assigned and keeps its start value; a start that
  // solves the loop but holds an infinite d is no solution.
  Loop m;
  var(m.f, "d");
  const Causal cf = Causal::of(m.f, m.plan);
  for (double bad : {kInf, kNaN}) {
    const std::vector<double> x0{2.0, 3.0, 1.0, bad};
    auto r = solve_steady_causal_ptc(m.f, cf, x0, PtcOptions{4, 0.1, 1e6});
    EXPECT_FALSE(r.ok());
  }
}

TEST(CausalPtc, WithoutTornUnknownsOneEvaluationIsTheResult) {
  Flat f;
  const SymId a = var(f, "a");
  f.push_eq(eq(S(a), C(3)));
  CausalPlan plan;
  plan.steps = {CausalStep{std::nullopt, C(3), a, 0}};
  const Causal cf = Causal::of(f, plan);
  ASSERT_TRUE(cf.torn.empty());
  const std::vector<double> x0{0.0};
  auto r = solve_steady_causal_ptc(f, cf, x0, kLadder);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, std::vector<double>{3.0});

  // b = 1/(a − 3) evaluates to infinity: reported, not returned.
  const SymId b = var(f, "b");
  f.push_eq(eq(S(b), RExpr::div(C(1), RExpr::sub(S(a), C(3)))));
  plan.steps.push_back(CausalStep{std::nullopt, RExpr::div(C(1), RExpr::sub(S(a), C(3))), b, 1});
  const Causal with_b = Causal::of(f, plan);
  const std::vector<double> x1{0.0, 0.0};
  auto bad = solve_steady_causal_ptc(f, with_b, x1, kLadder);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is<SolveError::NonFiniteResidual>());
}

TEST(CausalPtc, NonFiniteStartResidualFailsBeforeAnyStep) {
  // b² + c = 10 with c = NaN, and with c so large that b² overflows.
  Loop m;
  const Causal cf = Causal::of(m.f, m.plan);
  for (double c0 : {kNaN, 1e200}) {
    SCOPED_TRACE(c0);
    const std::vector<double> x0{0.0, 0.0, c0};
    auto r = solve_steady_causal_ptc(m.f, cf, x0, kLadder);
    ASSERT_FALSE(r.ok());
    const auto* nf = r.error().get_if<SolveError::NonFiniteResidual>();
    ASSERT_NE(nf, nullptr);
    EXPECT_EQ(nf->iter, 0u);
    EXPECT_TRUE(nf->rows.empty());
  }
}

TEST(CausalPtc, ResidualRowsMustPairWithTheTornUnknowns) {
  Loop m;
  Causal cf = Causal::of(m.f, m.plan);
  cf.residual_rows.push_back(0);
  const std::vector<double> x0{0.0, 0.0, 2.0};
  auto r = solve_steady_causal_ptc(m.f, cf, x0, kLadder);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "not square: 2 equations vs 1 unknowns");
}


TEST(SteadyPtc, SolvesTheCubicThroughLoweringAndTheCausalPlan) {
  const Flat f = cubic(0.0);
  const std::vector<double> x0{0.0};
  auto r = solve_steady_ptc(f, x0, kLadder);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_NEAR((*r)[0], 2.0, 1e-9);

  auto s = solve_steady_ptc_with_stats(f, kLadder);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_NEAR(s->first[0], 2.0, 1e-9);
  EXPECT_GT(s->second.iters, 0u);
  EXPECT_LT(s->second.residual, s->second.tol);
}

TEST(SteadyPtc, StartMeetsLoweredUnknownsBySymbol) {
  // x'' + x = 0 lowers to four unknowns (x, mode, x.dd1, x.dd2). The start
  // holds one value per unknown of the model passed in; the discrete mode,
  // which no row changes, keeps the value the start gives its symbol.
  Flat f;
  const SymId x = var(f, "x", VarRole::State, 1.0);
  var(f, "mode", VarRole::Discrete, 3.0);
  f.push_eq(RExpr::add(RExpr::der(x, 2), S(x)));
  const std::vector<double> x0{0.5, 9.0};
  auto r = solve_steady_ptc(f, x0, kLadder);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_NEAR((*r)[0], 0.0, 1e-9);
  EXPECT_EQ((*r)[1], 9.0);
  EXPECT_NEAR((*r)[2], 0.0, 1e-9);
  EXPECT_NEAR((*r)[3], 0.0, 1e-9);
}

TEST(SteadyPtc, StartVectorIsCheckedFirst) {
  Flat f = cubic(0.0);
  var(f, "y");
  var(f, "z");
  struct Case {
    std::vector<double> x0;
    std::string text;
  };
  for (const Case& c : {
           Case{{1.0, 2.0}, "structural: steady ptc: u0.len()=2 != vars.len()=3"},
           Case{{1.0, kNaN, kInf}, "structural: steady ptc: non-finite u0[1] = NaN"},
           Case{{1.0, 2.0, kInf}, "structural: steady ptc: non-finite u0[2] = inf"},
           Case{{-kInf, 2.0, 3.0}, "structural: steady ptc: non-finite u0[0] = -inf"},
       }) {
    auto r = solve_steady_ptc(f, c.x0, kLadder);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(SteadyPtc, ModelWithoutUnknownsSolvesToTheEmptyVector) {
  const Flat f;
  auto s = solve_steady_ptc_with_stats(f, kLadder);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_TRUE(s->first.empty());
  EXPECT_TRUE(std::isnan(s->second.residual));
  EXPECT_TRUE(std::isnan(s->second.tol));
  EXPECT_EQ(s->second.iters, 0u);
}

// x² + 1 + 0·(1/x) = 0 has no root: every attempt fails, at x = 0 with a
// NaN start residual, elsewhere in the final Newton solve.
Flat rootless(double start) {
  Flat f;
  const SymId x = var(f, "x", VarRole::Algebraic, start);
  f.push_eq(RExpr::add(RExpr::add(RExpr::mul(S(x), S(x)), C(1)), RExpr::mul(C(0), RExpr::div(C(1), S(x)))));
  return f;
}

// Newton trace lines of one call.
template <class F>
std::size_t traced(F&& call) {
  setenv("KIVO_NEWTON_TRACE", "", 1);
  kivo_core::sink::Capture cap;
  call();
  unsetenv("KIVO_NEWTON_TRACE");
  std::size_t n = 0;
  for (const auto& l : cap.lines())
    if (l.rfind("[newton] iter ", 0) == 0) ++n;
  return n;
}

TEST(SteadyPtc, RetriesOnlyAStartThatHadZeros) {
  const PtcOptions few{2, 0.1, 1e6};
  // Without zeros: one attempt, its error.
  {
    const Flat f = rootless(2.0);
    const std::vector<double> x0{2.0};
    std::string direct;
    const std::size_t once = traced([&] { direct = solve_steady_ptc(f, x0, few).error().text(); });
    ASSERT_GT(once, 0u);
    std::string with_stats;
    const std::size_t lines = traced([&] { with_stats = solve_steady_ptc_with_stats(f, few).error().text(); });
    EXPECT_EQ(lines, once);
    EXPECT_EQ(with_stats, direct);
  }
  // With a zero: retried from 0.001, and the first attempt's error is kept.
  {
    const Flat f = rootless(0.0);
    const std::vector<double> moved{0.001};
    std::string second;
    const std::size_t retry = traced([&] { second = solve_steady_ptc(f, moved, few).error().text(); });
    ASSERT_GT(retry, 0u);
    auto r = solve_steady_ptc_with_stats(f, few);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<SolveError::NonFiniteResidual>());
    EXPECT_NE(r.error().text(), second);
    EXPECT_EQ(traced([&] { (void)solve_steady_ptc_with_stats(f, few); }), retry);
  }
}

TEST(SteadyPtc, RetryFromMovedZerosCanSucceed) {
  // 1/x − 1 = 0 cannot start at x = 0 but solves from 0.001.
  Flat f;
  const SymId x = var(f, "x", VarRole::Algebraic, 0.0);
  f.push_eq(RExpr::sub(RExpr::div(C(1), S(x)), C(1)));
  auto s = solve_steady_ptc_with_stats(f, kLadder);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_NEAR(s->first[0], 1.0, 1e-9);
  EXPECT_GT(s->second.iters, 0u);
}

}  // namespace
}  // namespace kivo_solve::solve::ptc
