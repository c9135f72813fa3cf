#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kivo_solve/solve/integrator/bdf.hpp"

namespace kivo_solve::solve::integrator::bdf {
namespace {

using Vec = std::vector<double>;
using Res = kivo_core::Result<Vec, std::string>;
using Jac = kivo_core::Result<std::vector<Triplet>, std::string>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

BdfLinearSolver dense_solver(std::size_t n) { return std::move(BdfLinearSolver::create(n, std::nullopt, 48)).value(); }

TEST(ConsistentIc, SolvesStateDerivativesAndAlgebraicValuesOnly) {
  // y0' + y0 − y1 = 0, y1 − 2·y0 = 0 at y0 = 1: y1 = 2, y0' = 1.
  ResidualFn res = [](double, std::span<const double> y, std::span<const double> yp) -> Res {
    return Vec{yp[0] + y[0] - y[1], y[1] - 2.0 * y[0]};
  };
  JacobianFn jac = [](double, std::span<const double>, std::span<const double>, double c) -> Jac {
    // The entry in column 7 lies beyond the unknowns and is ignored.
    return std::vector<Triplet>{{0, 0, 1.0 + c}, {0, 1, -1.0}, {1, 0, -2.0}, {1, 1, 1.0}, {0, 7, 5.0}};
  };
  BdfLinearSolver solver = dense_solver(2);
  BdfStats st;
  Vec y = {1.0, 0.0}, yp = {0.0, 7.0};
  const bool is_diff[] = {true, false};
  auto r = compute_consistent_ic(res, jac, solver, 0.0, y, yp, is_diff, 1e-10, 1e-10, st);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(y[0], 1.0);
  EXPECT_EQ(yp[1], 7.0);
  EXPECT_NEAR(y[1], 2.0, 1e-14);
  EXPECT_NEAR(yp[0], 1.0, 1e-14);
  EXPECT_EQ(st.residual_evals, 2u);
  EXPECT_EQ(st.jacobian_evals, 2u);
  EXPECT_EQ(st.factorizations, 1u);
  EXPECT_EQ(st.linear_solves, 1u);

  // A consistent point returns at once.
  BdfStats again;
  ASSERT_TRUE(compute_consistent_ic(res, jac, solver, 0.0, y, yp, is_diff, 1e-10, 1e-10, again).ok());
  EXPECT_EQ(again.residual_evals, 1u);
  EXPECT_EQ(again.jacobian_evals, 0u);
}

TEST(ConsistentIc, IterationMatrixSumsRepeatedEntriesOfLongAndShortRows) {
  // Σ y_j = 40 and y_i = y_(i−1): every y_j is 1. Row 0 names all 40
  // columns in descending order, each in two halves; the other rows name
  // their diagonal twice, around the other entry.
  constexpr std::size_t n = 40;
  ResidualFn res = [](double, std::span<const double> y, std::span<const double>) -> Res {
    Vec f(n);
    double sum = -40.0;
    for (double v : y) sum += v;
    f[0] = sum;
    for (std::size_t i = 1; i < n; ++i) f[i] = y[i] - y[i - 1];
    return f;
  };
  JacobianFn jac = [](double, std::span<const double>, std::span<const double>, double) -> Jac {
    std::vector<Triplet> t;
    for (std::size_t j = n; j-- > 0;) {
      t.push_back({0, j, 0.5});
      t.push_back({0, j, 0.5});
    }
    for (std::size_t i = 1; i < n; ++i) {
      t.push_back({i, i, 0.25});
      t.push_back({i, i - 1, -1.0});
      t.push_back({i, i, 0.75});
    }
    return t;
  };
  // The sparse solver, which keeps one value per position.
  std::vector<Position> pattern;
  for (std::size_t j = 0; j < n; ++j) pattern.emplace_back(0, j);
  for (std::size_t i = 1; i < n; ++i) {
    pattern.emplace_back(i, i - 1);
    pattern.emplace_back(i, i);
  }
  BdfLinearSolver solver = std::move(BdfLinearSolver::create(n, pattern, 4)).value();
  BdfStats st;
  Vec y(n, 0.0), yp(n, 0.0);
  const bool is_diff[n] = {};
  auto r = compute_consistent_ic(res, jac, solver, 0.0, y, yp, is_diff, 1e-12, 1e-12, st);
  ASSERT_TRUE(r.ok()) << r.error().text();
  for (std::size_t j = 0; j < n; ++j) EXPECT_NEAR(y[j], 1.0, 1e-12) << j;
  // A linear system is solved by the first Newton step.
  EXPECT_EQ(st.factorizations, 1u);
}

// y² − 1 = 0 for an algebraic y whose residual is not defined above 2.
struct DomainLimited {
  ResidualFn res = [](double, std::span<const double> y, std::span<const double>) -> Res {
    return Vec{y[0] > 2.0 ? kNaN : y[0] * y[0] - 1.0};
  };
  JacobianFn jac = [](double, std::span<const double> y, std::span<const double>, double) -> Jac {
    return std::vector<Triplet>{{0, 0, 2.0 * y[0]}};
  };
};

TEST(ConsistentIc, NaNResidualIsNeverConsistentNorAnAcceptedTrial) {
  // From 0.25 the full Newton step lands at 2.125, where the residual is NaN:
  // that trial is rejected and the half step goes on to the root.
  DomainLimited m;
  BdfLinearSolver solver = dense_solver(1);
  BdfStats st;
  Vec y = {0.25}, yp = {0.0};
  const bool algebraic[] = {false};
  ASSERT_TRUE(compute_consistent_ic(m.res, m.jac, solver, 0.0, y, yp, algebraic, 1e-12, 1e-12, st).ok());
  EXPECT_NEAR(y[0], 1.0, 1e-12);

  // A residual with a NaN entry is not already consistent: the Newton step
  // on it fails.
  ResidualFn half_nan = [](double, std::span<const double>, std::span<const double>) -> Res {
    return Vec{0.0, kNaN};
  };
  JacobianFn unit = [](double, std::span<const double>, std::span<const double>, double) -> Jac {
    return std::vector<Triplet>{{0, 0, 1.0}, {1, 1, 1.0}};
  };
  BdfLinearSolver two = dense_solver(2);
  Vec y2 = {0.0, 0.0}, yp2 = {0.0, 0.0};
  const bool none[] = {false, false};
  auto r = compute_consistent_ic(half_nan, unit, two, 0.0, y2, yp2, none, 1e-12, 1e-12, st);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<SolveError::Singular>());
}

TEST(ConsistentIc, StopsAfterTwentyFiveIterations) {
  // exp(y) = 0 has no root: every Newton step moves y by −1.
  int jac_calls = 0;
  bool nan_late = false;
  ResidualFn res = [&](double, std::span<const double> y, std::span<const double>) -> Res {
    if (nan_late && jac_calls >= 49) return Vec{kNaN};
    return Vec{std::exp(y[0])};
  };
  JacobianFn jac = [&](double, std::span<const double> y, std::span<const double>, double) -> Jac {
    ++jac_calls;
    return std::vector<Triplet>{{0, 0, std::exp(y[0])}};
  };
  const bool algebraic[] = {false};
  {
    BdfLinearSolver solver = dense_solver(1);
    BdfStats st;
    Vec y = {0.0}, yp = {0.0};
    ASSERT_TRUE(compute_consistent_ic(res, jac, solver, 0.0, y, yp, algebraic, 1e-15, 1e-15, st).ok());
    EXPECT_NEAR(y[0], -25.0, 1e-9);
    EXPECT_EQ(st.jacobian_evals, 50u);
  }
  // Ending on a non-finite residual is a failure that names the rows.
  jac_calls = 0;
  nan_late = true;
  BdfLinearSolver solver = dense_solver(1);
  BdfStats st;
  Vec y = {0.0}, yp = {0.0};
  auto r = compute_consistent_ic(res, jac, solver, 0.0, y, yp, algebraic, 1e-15, 1e-15, st);
  ASSERT_FALSE(r.ok());
  const auto* e = r.error().get_if<SolveError::NonFiniteResidual>();
  ASSERT_NE(e, nullptr) << r.error().text();
  EXPECT_EQ(e->iter, 25u);
  ASSERT_EQ(e->rows.size(), 1u);
  EXPECT_EQ(e->rows[0].first, 0u);
  EXPECT_TRUE(std::isnan(e->rows[0].second));
}

TEST(ConsistentIc, CallbackErrorsBecomeStructureErrors) {
  ResidualFn bad = [](double, std::span<const double>, std::span<const double>) -> Res {
    return kivo_core::err(std::string("unknown function 'f'"));
  };
  ResidualFn one = [](double, std::span<const double>, std::span<const double>) -> Res { return Vec{1.0}; };
  JacobianFn jac_bad = [](double, std::span<const double>, std::span<const double>, double) -> Jac {
    return kivo_core::err(std::string("division by zero"));
  };
  const bool algebraic[] = {false};
  struct Case {
    const ResidualFn* res;
    const char* text;
  };
  const Case cases[] = {{&bad, "structural: unknown function 'f'"}, {&one, "structural: division by zero"}};
  for (const Case& c : cases) {
    BdfLinearSolver solver = dense_solver(1);
    BdfStats st;
    Vec y = {0.0}, yp = {0.0};
    auto r = compute_consistent_ic(*c.res, jac_bad, solver, 0.0, y, yp, algebraic, 1e-10, 1e-10, st);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.text);
  }
}

}  // namespace
}  // namespace kivo_solve::solve::integrator::bdf
