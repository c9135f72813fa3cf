// Tests of the coupling-value coordinator: input refusals, the early
// returns, convergence on a linear coupling, the messages of failing
// functions in each evaluation context, and the breakdowns that end the
// iteration with the best point.
#include "kivo_solve/solve/ddm/coordination.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kivo_solve::solve::ddm {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// r(y) = y - b for one coordinate, counting its calls.
struct Linear {
  double b;
  int* calls;
  std::optional<double> operator()(std::span<const double> y) const {
    ++*calls;
    return y[0] - b;
  }
};

std::vector<LinkResidual> one(LinkResidual f) { return {std::move(f)}; }

TEST(DdmCoordination, InputRefusals) {
  int calls = 0;
  const auto fns = one(Linear{1.0, &calls});
  const std::vector<double> y1{0.0};
  struct Case {
    std::span<const LinkResidual> fns;
    std::vector<double> y0;
    double tol;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, y1, 1e-9, "ddm_schur_solve_level2_schwarz: k=0 (no subdomains)"},
      {fns, {}, 1e-9, "ddm_schur_solve_level2_schwarz: coord_dim=0 (empty coord)"},
      {fns, {0.0, kNan}, 1e-9, "ddm_schur_solve_level2_schwarz: non-finite y0[1] = NaN"},
      {fns, {-kInf}, 1e-9, "ddm_schur_solve_level2_schwarz: non-finite y0[0] = -inf"},
      {fns, y1, 0.0, "ddm_schur_solve_level2_schwarz: tol=0 must be positive finite"},
      {fns, y1, -1.0, "ddm_schur_solve_level2_schwarz: tol=-1 must be positive finite"},
      {fns, y1, kNan, "ddm_schur_solve_level2_schwarz: tol=NaN must be positive finite"},
      {fns, y1, kInf, "ddm_schur_solve_level2_schwarz: tol=inf must be positive finite"},
  };
  for (const Case& c : cases) {
    auto r = ddm_schur_solve_level2_schwarz(c.fns, c.y0, c.tol, 50);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error(), c.want);
  }
  EXPECT_EQ(calls, 0);
  // The smallest subnormal is a tolerance; only an exact root meets it.
  auto r = ddm_schur_solve_level2_schwarz(fns, std::vector<double>{1.0}, std::numeric_limits<double>::denorm_min(), 50);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->converged);
  EXPECT_EQ(r->iterations, 0u);
}

TEST(DdmCoordination, LinearCouplingTakesTheFullStepOnce) {
  int calls = 0;
  // The difference quotient is exact to about 1e-9, so is the full step.
  auto r = ddm_schur_solve_level2_schwarz(one(Linear{3.0, &calls}), std::vector<double>{-5.0}, 1e-6, 50);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->converged);
  EXPECT_EQ(r->iterations, 1u);
  EXPECT_NEAR(r->y[0], 3.0, 1e-7);
  EXPECT_LT(r->residual, 1e-6);
  EXPECT_EQ(calls, 4);  // start, current point, one probe, one trial at alpha 1
}

TEST(DdmCoordination, EarlyReturnsBuildNoJacobian) {
  struct Case {
    double y0;
    uint32_t max_iter;
    bool converged;
  };
  for (const Case& c : {Case{3.0, 50, true}, Case{3.0, 0, true}, Case{0.0, 0, false}}) {
    int calls = 0;
    auto r = ddm_schur_solve_level2_schwarz(one(Linear{3.0, &calls}), std::vector<double>{c.y0}, 1e-9, c.max_iter);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->converged, c.converged);
    EXPECT_EQ(r->iterations, 0u);
    EXPECT_EQ(r->y, std::vector<double>{c.y0});
    EXPECT_EQ(r->residual, std::fabs(c.y0 - 3.0));
    EXPECT_EQ(calls, 1);
  }
  // A non-finite start residual is a breakdown, not an error.
  int calls = 0;
  auto r = ddm_schur_solve_level2_schwarz(
      one([&calls](std::span<const double>) -> std::optional<double> { return ++calls, kInf; }),
      std::vector<double>{1.0}, 1e-9, 50);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->converged);
  EXPECT_EQ(r->iterations, 0u);
  EXPECT_EQ(calls, 1);
}

TEST(DdmCoordination, FailingFunctionNamesItsIndexAndContext) {
  // Function 1 fails on its n-th call; function 0 is r = y0 - 1 and function
  // 1 is r = y1 - 2. Calls per iteration: current, probe col 0, probe col 1,
  // trials.
  struct Case {
    int fail_on;
    std::string want;
  };
  const Case cases[] = {
      {1, "ddm_schur_solve_level2_schwarz: zone 1 failed (initial residual eval)"},
      {2, "ddm_schur_solve_level2_schwarz: zone 1 failed (residual eval, iter 1)"},
      {4, "ddm_schur_solve_level2_schwarz: zone 1 failed (FD+ probe, iter 1, col 1)"},
      {5, "ddm_schur_solve_level2_schwarz: zone 1 failed (Armijo candidate, iter 1, alpha=1)"},
  };
  for (const Case& c : cases) {
    int calls = 0;
    std::vector<LinkResidual> fns = {
        [](std::span<const double> y) -> std::optional<double> { return y[0] - 1.0; },
        [&calls, &c](std::span<const double> y) -> std::optional<double> {
          if (++calls == c.fail_on) return std::nullopt;
          return y[1] - 2.0;
        }};
    auto r = ddm_schur_solve_level2_schwarz(fns, std::vector<double>{0.0, 0.0}, 1e-9, 50);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error(), c.want);
  }
  // A function that fails only away from the points it has seen: at
  // perturbed points of the difference Jacobian.
  std::vector<LinkResidual> fns = {[](std::span<const double> y) -> std::optional<double> {
    if (y[0] != 4.0) return std::nullopt;
    return y[0];
  }};
  auto r = ddm_schur_solve_level2_schwarz(fns, std::vector<double>{4.0}, 1e-9, 50);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "ddm_schur_solve_level2_schwarz: zone 0 failed (FD+ probe, iter 1, col 0)");
}

TEST(DdmCoordination, TrialStepIsWrittenAsPlainDecimal) {
  // r = 1 + |y|: every trial from y = 0 increases the norm until the third
  // trial fails.
  int calls = 0;
  std::vector<LinkResidual> fns = {[&calls](std::span<const double> y) -> std::optional<double> {
    if (++calls == 6) return std::nullopt;
    return 1.0 + std::fabs(y[0]);
  }};
  auto r = ddm_schur_solve_level2_schwarz(fns, std::vector<double>{0.0}, 1e-9, 50);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "ddm_schur_solve_level2_schwarz: zone 0 failed (Armijo candidate, iter 1, alpha=0.25)");
}

TEST(DdmCoordination, BreakdownsReturnTheBestPointWithCompletedIterations) {
  struct Case {
    const char* what;
    LinkResidual f;
    double y0;
    uint32_t iterations;
    double y;
    int calls;  // -1: not checked
  };
  int calls = 0;
  const Case cases[] = {
      // No trial down to 2^-39 decreases the norm: 40 trials after the
      // current point and the probe.
      {"line search exhausted",
       [&calls](std::span<const double> y) -> std::optional<double> { return ++calls, 1.0 + std::fabs(y[0]); }, 0.0,
       0, 0.0, 1 + 1 + 1 + 40},
      // r = y^2 above 1.6 and flat below: two accepted steps (6 -> 3 -> 1.5),
      // then a singular Jacobian in the third iteration.
      {"singular Jacobian in the third iteration",
       [](std::span<const double> y) -> std::optional<double> { return y[0] >= 1.6 ? y[0] * y[0] : 2.25; }, 6.0, 2,
       1.5, -1},
      // A non-finite difference quotient.
      {"non-finite Jacobian entry",
       [](std::span<const double> y) -> std::optional<double> { return y[0] == 2.0 ? 1.0 : kInf; }, 2.0, 0, 2.0, -1},
  };
  for (const Case& c : cases) {
    calls = 0;
    auto r = ddm_schur_solve_level2_schwarz(one(c.f), std::vector<double>{c.y0}, 1e-9, 50);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    EXPECT_FALSE(r->converged) << c.what;
    EXPECT_EQ(r->iterations, c.iterations) << c.what;
    ASSERT_EQ(r->y.size(), 1u);
    EXPECT_NEAR(r->y[0], c.y, 1e-6) << c.what;
    if (c.calls >= 0) {
      EXPECT_EQ(calls, c.calls) << c.what;
    }
  }
}

TEST(DdmCoordination, MismatchedDimensionsFailTheLinearStep) {
  int calls = 0;
  std::vector<LinkResidual> fns = {Linear{1.0, &calls}, Linear{2.0, &calls}};
  auto r = ddm_schur_solve_level2_schwarz(fns, std::vector<double>{0.0}, 1e-9, 50);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->converged);
  EXPECT_EQ(r->iterations, 0u);
  EXPECT_EQ(r->y, std::vector<double>{0.0});
}

TEST(DdmCoordination, IterationLimitReturnsTheBestPoint) {
  // Newton on y^9 shrinks y by 8/9 per step; three steps stay far from 0.
  auto r = ddm_schur_solve_level2_schwarz(
      one([](std::span<const double> y) -> std::optional<double> { return std::pow(y[0], 9); }),
      std::vector<double>{1.0}, 1e-9, 3);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->converged);
  EXPECT_EQ(r->iterations, 3u);
  EXPECT_NEAR(r->y[0], std::pow(8.0 / 9.0, 3), 1e-5);
  EXPECT_DOUBLE_EQ(r->residual, std::pow(r->y[0], 9));
}

}  // namespace
}  // namespace kivo_solve::solve::ddm
