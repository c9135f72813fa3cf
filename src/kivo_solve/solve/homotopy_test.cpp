/*
 * Checks the two path controls with scripted callbacks, then runs the whole-system and causal
 * solvers on small models with known solutions. The scripted corrector and plain solve record what
 * adaptive_path asks of them, so the sequence of λ targets, row scales and plain solves can be
 * compared with values worked out by hand. The model tests build a FullProblem or a Causal and
 * pass it to the fixed-step and adaptive solvers through a common function pointer type. Tests
 * that count Newton iterations reset the solve statistics first.
 */
#include "kivo_solve/solve/homotopy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kivo_solve/solve/stats.hpp"
#include "kivo_solve/solve/homotopy_test_models.hpp"

namespace kivo_solve::solve::homotopy {
namespace {

using namespace test_models;
using kivo_core::err;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Differs in kind from NoConvergence, so a test would notice if the adaptive path passed a
// callback's error on in place of its own.
SolveError failure() { return SolveError(SolveError::Singular{}); }

// ---- fixed-step path -------------------------------------------------------

TEST(FixedPath, RaisesLambdaInTwentyQuotientsEndingExactlyAtOne) {
  std::vector<double> lambdas;
  auto r = fixed_path({0.0}, [&](double lambda, std::vector<double> p) -> kivo_core::Result<std::vector<double>, SolveError> {
    lambdas.push_back(lambda);
    // Adds one per step, so the final value counts the steps chained together: 0 becomes 20.
    p[0] += 1.0;
    return p;
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::vector<double>{20.0});  // every step starts from the previous one
  ASSERT_EQ(lambdas.size(), 20u);
  // Exact comparison is right here, because both sides are the same division of two doubles.
  for (uint32_t k = 1; k <= 20; ++k) EXPECT_EQ(lambdas[k - 1], k / 20.0);
  EXPECT_EQ(lambdas.back(), 1.0);
  double summed = 0.0;
  for (int k = 0; k < 20; ++k) summed += 0.05;
  EXPECT_NE(summed, 1.0);  // why each λ is a quotient and not a running sum
}

TEST(FixedPath, TheFirstFailingStepEndsThePathWithItsOwnError) {
  // Covers the first and the last step, the two ends of the loop.
  for (uint32_t failing : {1u, 20u}) {
    SCOPED_TRACE(failing);
    uint32_t calls = 0;
    auto r = fixed_path({1.0}, [&](double, std::vector<double> p) -> kivo_core::Result<std::vector<double>, SolveError> {
      if (++calls == failing) return err(SolveError(SolveError::Structure{"step failed"}));
      return p;
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "structural: step failed");
    // No step may run after the failing one.
    EXPECT_EQ(calls, failing);
  }
}

// ---- adaptive path ---------------------------------------------------------

struct Recorder {
  // One entry per corrector call, rejected attempts included, so the size of `targets` is the
  // number of attempts.
  std::vector<double> targets;
  std::vector<std::vector<double>> scales;
  int plain_calls = 0;
};

// A corrector that always converges, in `iters` iterations, at the point it
// starts from.
AdaptiveCorrector converging(Recorder& rec, uint32_t iters) {
  // The recorder is captured by reference and must outlive the returned corrector.
  return [&rec, iters](std::span<const double> point, double target, std::span<const double> scale)
             -> kivo_core::Result<std::pair<std::vector<double>, uint32_t>, SolveError> {
    rec.targets.push_back(target);
    rec.scales.emplace_back(scale.begin(), scale.end());
    // The point never moves, so λ depends only on f0, the iteration count and the step control,
    // not on any model.
    return std::pair{std::vector<double>(point.begin(), point.end()), iters};
  };
}

// Ignores the point it is given and returns a fixed answer. Tests choose an answer unlike the
// start point to show that the result comes from the plain solve.
PlainSolve answering(Recorder& rec, std::vector<double> answer) {
  return [&rec, answer](std::vector<double>) -> kivo_core::Result<std::vector<double>, SolveError> {
    ++rec.plain_calls;
    return answer;
  };
}

TEST(AdaptivePath, SmoothRunGrowsTheStepAndFinishesEarly) {
  Recorder rec;
  // Large enough that f0·λ stays far above 1e-6, so the path ends through the early finish and not
  // through the zero target.
  const std::vector<double> f0{1e9, -2e9};
  auto r = adaptive_path({5.0}, f0, 1, converging(rec, 1), answering(rec, {7.0}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::vector<double>{7.0});
  // h = 0.25, 0.4, 0.64, 0.85, 0.85, 0.85
  const std::vector<double> expected{0.75, 0.45, 0.162, 0.0243, 0.003645, 0.00054675};
  // Each target is (1 − h) times the one before: 0.75·0.6 = 0.45, 0.45·0.36 = 0.162, then a factor
  // of 0.15 at the cap.
  ASSERT_EQ(rec.targets.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_DOUBLE_EQ(rec.targets[i], expected[i]) << i;
  EXPECT_EQ(rec.plain_calls, 1);  // tried once λ fell below 0.001
  EXPECT_DOUBLE_EQ(rec.scales[0][0], 0.75e9);
  // The scale takes the magnitude of the offset: 0.75·|−2e9| = 1.5e9.
  EXPECT_DOUBLE_EQ(rec.scales[0][1], 1.5e9);
}

TEST(AdaptivePath, GrowthDependsOnlyOnTheCorrectorIterationCount) {
  struct Case {
    uint32_t iters;
    double second_target;
  };
  // Five iterations raise h to 0.4, giving 0.75·0.6 = 0.45. Six or thirty leave h at 0.25, giving
  // 0.75·0.75 = 0.5625, so a slow success does not shrink the step.
  for (const Case& c : {Case{5, 0.45}, Case{6, 0.5625}, Case{30, 0.5625}}) {
    SCOPED_TRACE(c.iters);
    Recorder rec;
    const std::vector<double> f0{1e9};
    (void)adaptive_path({0.0}, f0, 1, converging(rec, c.iters), answering(rec, {0.0}));
    ASSERT_GE(rec.targets.size(), 2u);
    EXPECT_DOUBLE_EQ(rec.targets[0], 0.75);
    EXPECT_DOUBLE_EQ(rec.targets[1], c.second_target);
  }
}

TEST(AdaptivePath, TwelveRejectionsEndWithNoConvergence) {
  // A corrector error and a non-finite corrector state are both rejections.
  for (bool non_finite : {false, true}) {
    SCOPED_TRACE(non_finite);
    Recorder rec;
    AdaptiveCorrector corrector = [&](std::span<const double>, double target, std::span<const double>)
        -> kivo_core::Result<std::pair<std::vector<double>, uint32_t>, SolveError> {
      rec.targets.push_back(target);
      // The iteration count alone would look like a fast success; the NaN state must still cause a
      // rejection.
      if (non_finite) return std::pair{std::vector<double>{kNaN}, 1u};
      return err(failure());
    };
    const std::vector<double> f0{3.0, -4.0};
    auto r = adaptive_path({1.0}, f0, 2, corrector, answering(rec, {0.0}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "did not converge (200 iters, |F|=inf)");
    const auto* nc = r.error().get_if<SolveError::NoConvergence>();
    ASSERT_NE(nc, nullptr);
    EXPECT_EQ(nc->m, 2u);
    // The largest magnitude of the start rows 3 and −4.
    EXPECT_EQ(nc->f0, 4.0);
    EXPECT_EQ(nc->residual, kInf);
    // After eleven halvings h is 0.25/2048, about 1.2e-4 and still allowed; the twelfth takes it
    // below 1e-4.
    ASSERT_EQ(rec.targets.size(), 12u);
    // λ stays 1 and h halves: 0.25, 0.125, …
    EXPECT_DOUBLE_EQ(rec.targets[0], 0.75);
    EXPECT_DOUBLE_EQ(rec.targets[1], 0.875);
    // λ never left 1, so neither the early finish nor the final solve was reached.
    EXPECT_EQ(rec.plain_calls, 0);
  }
}

TEST(AdaptivePath, SolvedStartGoesStraightToTheFinalSolve) {
  Recorder rec;
  // The norm is exactly the limit of 1e-6, which counts as reached, so the very first target is 0.
  const std::vector<double> f0{1e-7, -1e-6};
  auto r = adaptive_path({2.0}, f0, 1, converging(rec, 3), answering(rec, {2.5}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::vector<double>{2.5});
  EXPECT_EQ(rec.targets, std::vector<double>{0.0});
  // At target 0 the offsets vanish and the floor of 1 applies to every row.
  EXPECT_EQ(rec.scales[0], (std::vector<double>{1.0, 1.0}));
  // The early finish is skipped at λ = 0, so the solve after the loop is the only one.
  EXPECT_EQ(rec.plain_calls, 1);
}

TEST(AdaptivePath, NonFiniteStartResidualFailsBeforeAnyCorrector) {
  for (double bad : {kNaN, kInf, -kInf}) {
    Recorder rec;
    // The bad entry sits between finite ones, so a NaN must survive the larger value that follows
    // it.
    const std::vector<double> f0{1.0, bad, 2.0};
    auto r = adaptive_path({0.0}, f0, 1, converging(rec, 1), answering(rec, {0.0}));
    ASSERT_FALSE(r.ok());
    const auto* nf = r.error().get_if<SolveError::NonFiniteResidual>();
    ASSERT_NE(nf, nullptr);
    EXPECT_EQ(nf->iter, 0u);
    EXPECT_TRUE(nf->rows.empty());
    EXPECT_TRUE(nf->names.empty());
    EXPECT_TRUE(rec.targets.empty());
  }
}

TEST(AdaptivePath, BudgetCountsEveryAttempt) {
  // Slow correctors keep h at 0.25; with a huge f0, λ never reaches the zero
  // target, and failing early finishes do not stop the path.
  Recorder rec;
  int plain_calls = 0;
  PlainSolve plain = [&](std::vector<double>) -> kivo_core::Result<std::vector<double>, SolveError> {
    ++plain_calls;
    return err(failure());
  };
  // With h fixed at 0.25, λ after 200 steps is 0.75^200, about 1e-25, and f0·λ is still near
  // 1e275.
  const std::vector<double> f0{1e300};
  auto r = adaptive_path({0.0}, f0, 1, converging(rec, 10), plain);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<SolveError::NoConvergence>());
  EXPECT_EQ(rec.targets.size(), 200u);
  EXPECT_GT(plain_calls, 0);
  // Every accepted target below 0.001 triggers one plain solve. 0.75^24 is just above that limit
  // and 0.75^25 below it, so the tries begin at the 25th attempt.
  EXPECT_EQ(static_cast<std::size_t>(plain_calls),
            static_cast<std::size_t>(std::count_if(rec.targets.begin(), rec.targets.end(),
                                                   [](double t) { return t < 0.001; })));
}

// ---- real problems ---------------------------------------------------------


using FullFn = kivo_core::Result<std::vector<double>, SolveError> (*)(const Flat&, const FullProblem&,
                                                                      std::span<const double>);
using CausalFn = kivo_core::Result<std::vector<double>, SolveError> (*)(const Flat&, const Causal&,
                                                                        std::span<const double>);

TEST(FullHomotopy, BothVariantsSolveTheCubicWithAndWithoutAnalyticJacobian) {
  const Flat f = cubic(0.0);
  for (FullFn fn : {&solve_steady_full_homotopy, &solve_steady_full_adaptive_homotopy}) {
    for (bool analytic : {true, false}) {
      SCOPED_TRACE(analytic);
      auto p = FullProblem::build(f, false, false);
      ASSERT_TRUE(p.ok()) << p.error().text();
      // Overrides what the build decided, so that the same model also runs with no Jacobian
      // function handed to Newton.
      p->sym_ok = analytic;
      const std::vector<double> x0{0.0};
      auto r = fn(f, *p, x0);
      ASSERT_TRUE(r.ok()) << r.error().text();
      ASSERT_EQ(r->size(), 1u);
      EXPECT_NEAR((*r)[0], 2.0, 1e-9);
    }
  }
}

TEST(FullHomotopy, SolvedStartComesBack) {
  const Flat f = cubic(2.0);
  auto p = FullProblem::build(f, false, false);
  ASSERT_TRUE(p.ok());
  for (FullFn fn : {&solve_steady_full_homotopy, &solve_steady_full_adaptive_homotopy}) {
    const std::vector<double> x0{2.0};
    auto r = fn(f, *p, x0);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // Exact equality holds because F(x0) = 0 makes x0 a root at every λ in both homotopies, so
    // Newton has nothing to correct.
    EXPECT_EQ(*r, x0);
  }
}

TEST(FullHomotopy, AdaptiveSolvedStartMakesTwoNewtonSolves) {
  const Flat f = cubic(2.0);
  auto p = FullProblem::build(f, false, false);
  ASSERT_TRUE(p.ok());
  // Clears what earlier solves left in the counters, which here add up over both Newton solves.
  stats::reset_solve_stats();
  const std::vector<double> x0{2.0};
  ASSERT_TRUE(solve_steady_full_adaptive_homotopy(f, *p, x0).ok());
  // One is the corrector at target 0, the other the final plain solve.
  EXPECT_EQ(stats::last_solve_stats().iters, 2u);  // each converges on its first evaluation
}

TEST(FullHomotopy, StartResidualErrorsPassUnchanged) {
  // 1/x at x = 0: the adaptive start residual is infinite.
  Flat f;
  const SymId x = var(f, "x");
  f.push_eq(RExpr::sub(RExpr::div(C(1), S(x)), C(1)));
  auto p = FullProblem::build(f, false, false);
  ASSERT_TRUE(p.ok());
  const std::vector<double> x0{0.0};
  auto r = solve_steady_full_adaptive_homotopy(f, *p, x0);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<SolveError::NonFiniteResidual>());
  // The fixed-step path fails in its first Newton solve, with Newton's error.
  auto fixed = solve_steady_full_homotopy(f, *p, x0);
  // There is no check of the start residual on this path: the first step already meets 0.05·inf +
  // 0.95·0 = inf.
  ASSERT_FALSE(fixed.ok());
  EXPECT_TRUE(fixed.error().is<SolveError::NonFiniteResidual>());
}

TEST(CausalHomotopy, BothVariantsSolveTheTornLoopIntoAFullVector) {
  Loop m;
  const Causal cf = Causal::of(m.f, m.plan);
  ASSERT_EQ(cf.torn.size(), 1u);
  for (CausalFn fn : {&solve_steady_causal_homotopy, &solve_steady_causal_adaptive_homotopy}) {
    const std::vector<double> x0{0.0, 0.0, 2.0};
    auto r = fn(m.f, cf, x0);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // Only one unknown is torn, yet the result covers all three variables, because Newton's state
    // is the causal evaluation's full vector.
    ASSERT_EQ(r->size(), 3u);
    EXPECT_NEAR((*r)[2], 1.0, 1e-10);
    EXPECT_NEAR((*r)[0], 2.0, 1e-9);
    EXPECT_NEAR((*r)[1], 3.0, 1e-9);
  }
}

TEST(CausalHomotopy, WithoutTornUnknownsOneEvaluationIsTheResult) {
  // a = 3 and b = 1/(a − 3): the evaluation's state is returned as it is.
  Flat f;
  const SymId a = var(f, "a");
  const SymId b = var(f, "b");
  f.push_eq(eq(S(a), C(3)));
  f.push_eq(eq(S(b), RExpr::div(C(1), RExpr::sub(S(a), C(3)))));
  CausalPlan plan;
  // The order matters: the second step reads a, which the first one assigns.
  plan.steps = {CausalStep{std::nullopt, C(3), a, 0},
                CausalStep{std::nullopt, RExpr::div(C(1), RExpr::sub(S(a), C(3))), b, 1}};
  const Causal cf = Causal::of(f, plan);
  ASSERT_TRUE(cf.torn.empty());
  const std::vector<double> x0{0.0, 0.0};
  auto r = solve_steady_causal_adaptive_homotopy(f, cf, x0);
  // The run succeeds despite the infinite b, since a form without torn unknowns returns before the
  // adaptive path and its finiteness checks.
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], 3.0);
  EXPECT_EQ((*r)[1], kInf);
}

TEST(CausalHomotopy, NonFiniteStartResidualFailsBeforeAnyNewtonSolve) {
  Loop m;
  const Causal cf = Causal::of(m.f, m.plan);
  stats::reset_solve_stats();
  // The NaN has to reach the residual rows of the start evaluation, where adaptive_path sees it
  // through their norm.
  const std::vector<double> x0{0.0, 0.0, kNaN};
  auto r = solve_steady_causal_adaptive_homotopy(m.f, cf, x0);
  ASSERT_FALSE(r.ok());
  const auto* nf = r.error().get_if<SolveError::NonFiniteResidual>();
  ASSERT_NE(nf, nullptr);
  EXPECT_EQ(nf->iter, 0u);
  // Zero iterations show that the failure came from the start check and not from inside a
  // corrector.
  EXPECT_EQ(stats::last_solve_stats().iters, 0u);
}

}  // namespace
}  // namespace kivo_solve::solve::homotopy
