#include "kivo_solve/solve/high_index.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_solve/solve/dummy_deriv.hpp"
#include "kivo_solve/solve/index_test_support.hpp"
#include "kivo_solve/solve/init_hidden.hpp"

namespace kivo_solve::solve::pantelides {
namespace {

using namespace kivo_structure::test_support;
using namespace index_test_support;
using integrator::bdf_sim::simulate_bdf_with_stats;

// The pendulum of length 1 under g = 9.81 (y upwards), from (0.8, 0.6) at
// rest, with a discrete unknown; the forces written explicitly or as
// residuals.
struct Pendulum {
  Flat f;
  SymId x, y, vx, vy, lam;
  explicit Pendulum(double x0 = 0.8, double y0 = 0.6, bool residual_forces = false) {
    x = var(f, "x", VarRole::State, x0);
    y = var(f, "y", VarRole::State, y0);
    vx = var(f, "vx", VarRole::State);
    vy = var(f, "vy", VarRole::State);
    lam = var(f, "lambda");
    var(f, "mode", VarRole::Discrete, 4.0);
    const SymId g = param(f, "g", 9.81);
    f.push_eq(eq(D(x), S(vx)));
    f.push_eq(eq(D(y), S(vy)));
    if (residual_forces) {
      f.push_eq(add(D(vx), mul(S(lam), S(x))));
      f.push_eq(add(add(D(vy), mul(S(lam), S(y))), S(g)));
    } else {
      f.push_eq(eq(D(vx), RExpr::neg(mul(S(lam), S(x)))));
      f.push_eq(eq(D(vy), sub(RExpr::neg(mul(S(lam), S(y))), S(g))));
    }
    f.push_eq(eq(add(sq(S(x)), sq(S(y))), C(1)));
  }
};

// The text a failed run carries in its Structure error.
std::string error_text(const kivo_core::Result<HighIndexRun, SolveError>& r) {
  if (r.ok()) return "ok";
  const auto* s = r.error().get_if<SolveError::Structure>();
  return s ? s->text : r.error().debug();
}

TEST(HighIndex, PendulumThroughTheBdfEntry) {
  install_high_index_bdf();
  for (bool residual_forces : {false, true}) {
    SCOPED_TRACE(residual_forces ? "forces as residuals" : "explicit forces");
    Pendulum p(0.8, 0.6, residual_forces);
    auto r = simulate_bdf_with_stats(p.f, 0.0, 2.0, BdfOptions{}, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().text();
    const Trajectory& tr = r->first;
    ASSERT_GE(tr.size(), 20u);
    EXPECT_EQ(tr.steps, tr.size() - 1);
    EXPECT_EQ(tr.t.front(), 0.0);
    EXPECT_DOUBLE_EQ(tr.t.back(), 2.0);
    const std::vector<double>& first = tr.y.front();
    EXPECT_NEAR(0.5 * (first[2] * first[2] + first[3] * first[3]) + 9.81 * first[1], 5.886, 1e-6);
    for (std::size_t k = 0; k < tr.size(); ++k) {
      const std::vector<double>& row = tr.y[k];
      ASSERT_EQ(row.size(), 6u);
      EXPECT_EQ(row[5], 4.0);
      if (k > 0) {
        ASSERT_LT(tr.t[k - 1], tr.t[k]);
      }
      if (tr.t[k] >= 0.5) {
        ASSERT_NEAR(row[0] * row[0] + row[1] * row[1], 1.0, 0.01) << "t = " << tr.t[k];
      }
      ASSERT_LT(std::fabs(row[0] * row[2] + row[1] * row[3]), 0.02) << "t = " << tr.t[k];
    }
    // The bob has swung through the bottom to the other side.
    double x_min = 1.0;
    for (const auto& row : tr.y) x_min = std::min(x_min, row[0]);
    EXPECT_LT(x_min, -0.5);
    EXPECT_GT(r->second.steps, 0u);

    auto direct = simulate_high_index_dae_bdf(p.f, 0.0, 2.0, BdfOptions{}, std::nullopt);
    ASSERT_TRUE(direct.ok());
    const HighIndexReport& rep = direct->report;
    EXPECT_EQ(rep.structural_index, 3u);
    EXPECT_EQ(rep.hidden_constraints, 2u);
    EXPECT_EQ(rep.dummy_derivatives, 2u);
    EXPECT_GE(rep.pivot_changes, 1u);  // x passes through 0, so the selection moves to y
    EXPECT_LT(rep.init_residual, 1e-8);
    EXPECT_EQ(direct->trajectory.t, tr.t);
  }
}

// The default loop's run of the pendulum: rows only at the output times of
// its grid (every second one kept), the discrete unknown at its start value,
// the position constraint held on every row, and x(2) against the angle form
// integrated to convergence (-0.764806428932, RK4 at 30k and 60k steps
// agreeing to 12 digits). The loop holds each of its some hundred and fifty
// steps to 1e-4 relative; their errors add up to about 1e-2 on x and on the
// energy.
TEST(HighIndex, PendulumOnTheDefaultLoopKeepsItsGrid) {
  Pendulum p;
  kivo_numeric::trajectory::SimBudget every2;
  every2.save_every = 2;
  auto r = high_index_default(p.f, 0.0, 2.0, 40, every2, nullptr);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->ok()) << r->error().text();
  const Trajectory& tr = **r;
  EXPECT_EQ(tr.steps, 40u);
  ASSERT_EQ(tr.size(), 21u);
  double drift = 0.0;
  for (std::size_t k = 0; k < tr.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(tr.t[k], 0.1 * double(k), 1e-12);
    const std::vector<double>& row = tr.y[k];
    ASSERT_EQ(row.size(), 6u);
    EXPECT_EQ(row[5], 4.0);
    EXPECT_NEAR(row[0] * row[0] + row[1] * row[1], 1.0, 1e-9);
    const double energy = 0.5 * (row[2] * row[2] + row[3] * row[3]) + 9.81 * row[1];
    drift = std::max(drift, std::fabs(energy / 5.886 - 1.0));
  }
  EXPECT_NEAR(tr.y.back()[0], -0.764806428932, 2e-2);
  EXPECT_LT(drift, 2e-2);

  // Not the driver's: an index-1 model, and a request the loop refuses.
  Flat index1;
  const SymId x = var(index1, "x", VarRole::State, 1.0), y = var(index1, "y");
  index1.push_eq(eq(D(x), RExpr::neg(S(y))));
  index1.push_eq(eq(S(y), S(x)));
  EXPECT_FALSE(high_index_default(index1, 0.0, 1.0, 10, {}, nullptr).has_value());
  EXPECT_FALSE(high_index_default(p.f, 0.0, 1.0, 0, {}, nullptr).has_value());
  EXPECT_FALSE(high_index_default(p.f, 1.0, 1.0, 10, {}, nullptr).has_value());
}

TEST(HighIndex, SpansThatAreRefused) {
  Pendulum p;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, double>> spans = {{1, 1}, {2, 1}, {0, nan}, {nan, 1}, {0, inf}, {-inf, 1}};
  for (const auto& [a, b] : spans)
    EXPECT_EQ(error_text(simulate_high_index_dae_bdf(p.f, a, b, BdfOptions{}, std::nullopt)),
              "[KIVO-DAE-PANTELIDES-007] tspan end must exceed start")
        << a << " " << b;
}

TEST(HighIndex, ErrorsOfTheAnalysisAndSelection) {
  Flat bad;
  const SymId a = var(bad, "a");
  var(bad, "b");
  bad.push_eq(S(a));
  EXPECT_EQ(error_text(simulate_high_index_dae_bdf(bad, 0, 1, BdfOptions{}, std::nullopt)),
            "[KIVO-DAE-PANTELIDES-001] non-square continuous DAE: 1 equations vs 2 continuous unknowns");
  // At the pivot itself the constraint Jacobian vanishes.
  Pendulum centre(0.0, 0.0);
  auto r = simulate_high_index_dae_bdf(centre.f, 0, 1, BdfOptions{}, std::nullopt);
  EXPECT_EQ(error_text(r),
            "[KIVO-DAE-PANTELIDES-004] dummy-derivative selection rank-deficient at level 1: needed 2, rank 0");
}

// x' = y, x = sin(t), and z^2 + 1 = 0, which has no real root: the
// consistent start fails, and its error comes back as it is.
TEST(HighIndex, FailedStartIsReturnedUnchanged) {
  Flat f;
  const SymId t = f.symbols.intern("t");
  f.time = t;
  const SymId x = var(f, "x", VarRole::State), y = var(f, "y"), z = var(f, "z", VarRole::Algebraic, 1.0);
  f.push_eq(eq(D(x), S(y)));
  f.push_eq(eq(S(x), fn("sin", S(t))));
  f.push_eq(add(sq(S(z)), C(1)));
  auto r = simulate_high_index_dae_bdf(f, 0, 1, BdfOptions{}, std::nullopt);
  ASSERT_FALSE(r.ok());

  auto a = pantelides_analyze(f, kDiffLimit);
  auto fo = build_first_order_expanded(f, *a);
  const std::vector<double> u{0, 0, 1}, du(3, 0.0);
  auto sel = select_dummy_columns(eval_dummy_jacobian(f, *fo, 0, u, du), fo->diff_cols);
  const DummyReducedFlat red = materialize_dummy_flat(f, *fo, *sel);
  auto init = init::init_consistent_with_hidden_constraints(red.flat, std::vector<double>{0, 0, 1, 0}, 0.0);
  ASSERT_FALSE(init.ok());
  EXPECT_EQ(r.error().debug(), init.error().debug());
}

TEST(HighIndex, IndexOneModelGoesToTheBdfEntry) {
  Flat f;
  const SymId x = var(f, "x", VarRole::State, 1.0), y = var(f, "y");
  f.push_eq(eq(D(x), RExpr::neg(S(y))));
  f.push_eq(eq(S(y), S(x)));
  auto r = simulate_high_index_dae_bdf(f, 0, 1, BdfOptions{}, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto plain = simulate_bdf_with_stats(f, 0, 1, BdfOptions{}, std::nullopt);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(r->trajectory.t, plain->first.t);
  EXPECT_EQ(r->trajectory.y, plain->first.y);
  EXPECT_EQ(r->stats.steps, plain->second.steps);
  EXPECT_NEAR(r->trajectory.y.back()[0], std::exp(-1.0), 1e-5);
  const HighIndexReport& rep = r->report;
  EXPECT_EQ(rep.structural_index, 1u);
  EXPECT_EQ(rep.eq_diff_count, (std::vector<uint64_t>{0, 0}));
  EXPECT_EQ(rep.var_max_order, (std::vector<uint64_t>{1, 0}));
  EXPECT_EQ(rep.hidden_constraints + rep.dummy_derivatives + rep.pivot_changes, 0u);
  EXPECT_EQ(rep.init_residual, 0.0);
}

TEST(HighIndex, SpanShorterThanTheEndMarginGivesTheConsistentStart) {
  Pendulum p;
  // A start vector of the wrong length is ignored.
  const std::vector<double> wrong{9, 9};
  auto r = simulate_high_index_dae_bdf(p.f, 0.0, 1e-14, BdfOptions{}, std::span<const double>(wrong));
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->trajectory.size(), 1u);
  EXPECT_EQ(r->trajectory.steps, 0u);
  const std::vector<double>& row = r->trajectory.y[0];
  EXPECT_NEAR(row[0], 0.8, 1e-9);
  EXPECT_NEAR(row[1], 0.6, 1e-9);
  EXPECT_EQ(row[5], 4.0);
  EXPECT_EQ(r->stats.steps + r->stats.residual_evals + r->stats.max_order_used, 0u);
  EXPECT_EQ(r->report.pivot_changes, 0u);
}

// a + b = 1 and a + b + 0.3 c = 0 with a' = y1, b' = y2, c' = y1 - y2: the
// selected columns (a, c) of the constraint Jacobian [[1 1 0] [1 1 0.3]]
// are judged poorly conditioned at every step, so every step ends a
// segment, each of 1e-3 (ten times the smallest step): the solution is
// constant.
TEST(HighIndex, ReselectionLimit) {
  EXPECT_EQ(reselection_limit_text(2000, 0.0025),
            "[KIVO-DAE-PANTELIDES-008] exceeded 2000 dynamic dummy-derivative pivots at t=2.500000e-3");
  Flat f;
  const SymId a = var(f, "a", VarRole::State, 1.0), b = var(f, "b", VarRole::State);
  const SymId c = var(f, "c", VarRole::State, -1.0 / 0.3);
  const SymId y1 = var(f, "y1"), y2 = var(f, "y2");
  f.push_eq(eq(D(a), S(y1)));
  f.push_eq(eq(D(b), S(y2)));
  f.push_eq(eq(D(c), sub(S(y1), S(y2))));
  f.push_eq(eq(add(S(a), S(b)), C(1)));
  f.push_eq(add(add(S(a), S(b)), mul(C(0.3), S(c))));
  BdfOptions opts;
  opts.h0 = 1e-3;
  opts.hmin = 1e-4;
  // Three re-selections are allowed; the fourth request, at the end of the
  // fourth segment, fails.
  auto r = simulate_high_index_dae_bdf(f, 1.496, 3.0, opts, std::nullopt, 3);
  EXPECT_EQ(error_text(r), "[KIVO-DAE-PANTELIDES-008] exceeded 3 dynamic dummy-derivative pivots at t=1.500000e0");
  // A flag raised at the end of the span asks for nothing more.
  auto one_step = simulate_high_index_dae_bdf(f, 1.496, 1.497, opts, std::nullopt, 0);
  ASSERT_TRUE(one_step.ok()) << error_text(one_step);
  EXPECT_EQ(one_step->report.pivot_changes, 0u);
  ASSERT_EQ(one_step->trajectory.size(), 2u);
  EXPECT_DOUBLE_EQ(one_step->trajectory.t.back(), 1.497);
}

}  // namespace
}  // namespace kivo_solve::solve::pantelides
