#include "kivo_solve/solve/newton.hpp"

#include <cmath>
#include <limits>
#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "kivo_core/sink.hpp"
#include "kivo_numeric/sparse_lu.hpp"
#include "kivo_numeric/spd.hpp"
#include "kivo_solve/solve/stats.hpp"

namespace kivo_solve::solve::newton {
namespace {

using Rows = std::vector<std::vector<std::size_t>>;

// The rows packed into the Newton method's pattern form.
kivo_numeric::RowLists packed(const Rows& rows) { return kivo_numeric::RowLists::of(rows); }
using Vec = std::vector<double>;
const double kNaN = std::nan("");

// Sets an environment switch for the lifetime of the guard.
struct EnvOn {
  const char* name;
  explicit EnvOn(const char* n) : name(n) { setenv(n, "", 1); }
  ~EnvOn() { unsetenv(name); }
};

// A whole-system residual: the state is a copy of x.
NewtonResidualFn whole(std::function<Vec(std::span<const double>)> f, int* calls = nullptr) {
  return [f = std::move(f), calls](std::span<const double> x) -> kivo_core::Result<StateResidual, SolveError> {
    if (calls) ++*calls;
    return StateResidual{Vec(x.begin(), x.end()), f(x)};
  };
}

std::vector<std::string> starting_with(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

// The 1x1 analytic Jacobian v; v = -1 on F = x - 1 sends every step uphill.
NewtonJacobianFn constant_jacobian(double v) {
  return [v](std::span<const double>) -> kivo_core::Result<std::optional<std::vector<Triplet>>, SolveError> {
    return std::optional<std::vector<Triplet>>(std::vector<Triplet>{{0, 0, v}});
  };
}
NewtonJacobianFn wrong_sign() { return constant_jacobian(-1.0); }

TEST(Newton, SquareRootOfTwoByDenseDifferences) {
  stats::reset_solve_stats();
  auto r = newton_with_iters({1.0}, whole([](auto x) { return Vec{x[0] * x[0] - 2.0}; }), std::nullopt, false, {},
                             false, 100);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->second, 5u);
  EXPECT_LT(std::abs(r->first[0] - std::sqrt(2.0)), 1e-11);
  const auto s = stats::last_solve_stats();
  EXPECT_EQ(s.iters, 5u);
  EXPECT_LT(s.residual, s.tol);
  // The threshold of the row: 1e-10 times |dF/dx|·(|x| + 1), dF/dx = 2x.
  const double x = r->first[0];
  EXPECT_NEAR(s.tol, 1e-10 * 2.0 * x * (x + 1.0), 1e-16);
}

// The stopping test weighs each residual against its row's terms and the
// last step against the unknowns: residuals that only decay are no root,
// a tiny row is solved rather than accepted at the start, and a row with
// large terms is accepted at its round-off floor.
TEST(Newton, StoppingTellsARootFromRoundOffAndDecay) {
  struct Case {
    const char* name;
    double x0;
    std::function<double(double)> f;
    std::optional<double> root;  // nullopt: NoConvergence
  };
  const Case cases[] = {
      {"exp(x) = 0 has no root", 1.0, [](double x) { return std::exp(x); }, std::nullopt},
      {"tanh(x) = 1 has no root", 1.0, [](double x) { return std::tanh(x) - 1.0; }, std::nullopt},
      {"1e-12*(x - 5) = 0 is solved, not accepted at x = 1", 1.0, [](double x) { return 1e-12 * (x - 5.0); }, 5.0},
      {"terms of 5.5e6 at their round-off floor", 1.0,
       [](double x) { return (2.75e6 * x * x + 0.1) - (5.5e6 + 0.1); }, std::sqrt(2.0)},
      {"a state of 1e11", 3e11, [](double x) { return x - 1e11; }, 1e11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = newton_with_iters({c.x0}, whole([&c](auto x) { return Vec{c.f(x[0])}; }), std::nullopt, false, {},
                               false, 100);
    if (!c.root) {
      ASSERT_FALSE(r) << r->first[0];
      EXPECT_TRUE(r.error().is<SolveError::NoConvergence>()) << r.error().text();
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_NEAR(r->first[0], *c.root, 1e-9 * std::abs(*c.root)) << "iterations " << r->second;
  }
}

TEST(Newton, TwoByTwoCircleAndHyperbola) {
  auto r = newton_with({2.0, 0.5}, whole([](auto x) {
                         return Vec{x[0] * x[0] + x[1] * x[1] - 4.0, x[0] * x[1] - 1.0};
                       }),
                       std::nullopt, false, {}, false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NEAR((*r)[0], 1.9318516526, 1e-9);
  EXPECT_NEAR((*r)[1], 0.5176380902, 1e-9);
}

TEST(Newton, ZeroIterationsEvaluatesNothing) {
  EnvOn prof("KIVO_PROFILE");
  kivo_core::sink::Capture cap;
  int calls = 0;
  auto r = newton_with_iters({1.0, 2.0}, whole([](auto x) { return Vec(x.begin(), x.end()); }, &calls), std::nullopt,
                             false, {}, false, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(r.error().text(), "did not converge (0 iters, |F|=inf)");
  const auto* nc = r.error().get_if<SolveError::NoConvergence>();
  ASSERT_NE(nc, nullptr);
  EXPECT_EQ(nc->m, 2u);
  EXPECT_TRUE(std::isnan(nc->f0));
  EXPECT_EQ(starting_with(cap.lines(), "[prof]   newton(NC)"),
            std::vector<std::string>{
                "[prof]   newton(NC) m=2 iters=0 residual=0.000s jac=0.000s lu=0.000s res_evals=0"});
}

TEST(Newton, NonFiniteResidualListsRows) {
  auto r = newton_with({1, 1, 1, 1}, whole([](auto) { return Vec{1, 2, 3, kNaN}; }), std::nullopt, false, {}, false);
  ASSERT_FALSE(r);
  const auto* nf = r.error().get_if<SolveError::NonFiniteResidual>();
  ASSERT_NE(nf, nullptr);
  EXPECT_EQ(nf->iter, 0u);
  ASSERT_EQ(nf->rows.size(), 1u);
  EXPECT_EQ(nf->rows[0].first, 3u);
  EXPECT_NE(r.error().text().find("(f[3]=NaN)"), std::string::npos) << r.error().text();
}

// Every row's place in the pass over the residual counts: a row that is
// not finite is listed wherever it stands, and the largest magnitude is
// found wherever it stands, over lengths that fill the pass's lanes
// evenly and not.
TEST(Newton, EveryRowCountsForTheResidualNorm) {
  for (std::size_t n = 1; n <= 9; ++n) {
    for (std::size_t at = 0; at < n; ++at) {
      SCOPED_TRACE("row " + std::to_string(at) + " of " + std::to_string(n));
      for (double bad : {kNaN, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        auto r = newton_with(Vec(n, 1.0), whole([&](auto) {
                               Vec f(n, 0.5);
                               f[at] = bad;
                               return f;
                             }),
                             std::nullopt, false, {}, false);
        ASSERT_FALSE(r);
        const auto* nf = r.error().get_if<SolveError::NonFiniteResidual>();
        ASSERT_NE(nf, nullptr);
        ASSERT_EQ(nf->rows.size(), 1u);
        EXPECT_EQ(nf->rows[0].first, at);
      }
      EnvOn trace("KIVO_NEWTON_TRACE");
      kivo_core::sink::Capture cap;
      auto r = newton_with_iters(Vec(n, 1.0), whole([&](auto) {
                                   Vec f(n, 0.5);
                                   f[at] = -7.25;
                                   return f;
                                 }),
                                 std::nullopt, false, {}, false, 1);
      (void)r;
      const auto lines = starting_with(cap.lines(), "[newton] iter 0 ");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "[newton] iter 0 |F|=7.250e0");
    }
  }
}

TEST(Newton, NonFiniteStateNeverConverges) {
  // The state carries a NaN; the residual is tiny. Without the check the
  // tolerance would be infinite and the NaN returned as a solution.
  NewtonResidualFn f = [](std::span<const double>) -> kivo_core::Result<StateResidual, SolveError> {
    return StateResidual{Vec{kNaN, 1.0}, Vec{0.0}};
  };
  auto r = newton_with({0.0}, f, std::nullopt, false, {}, false);
  ASSERT_FALSE(r);
  const auto* nf = r.error().get_if<SolveError::NonFiniteResidual>();
  ASSERT_NE(nf, nullptr);
  EXPECT_TRUE(nf->rows.empty());
  EXPECT_EQ(nf->iter, 0u);
}

TEST(Newton, ResidualOfWrongLengthIsNotSquareEvenWhenSmall) {
  for (double v : {0.0, 1.0}) {
    SCOPED_TRACE(v);
    auto r = newton_with({0.0, 0.0}, whole([v](auto) { return Vec{v, v, v}; }), std::nullopt, false, {}, false);
    ASSERT_FALSE(r);
    const auto* ns = r.error().get_if<SolveError::NotSquare>();
    ASSERT_NE(ns, nullptr);
    EXPECT_EQ(ns->eqs, 3u);
    EXPECT_EQ(ns->unknowns, 2u);
  }
}

TEST(Newton, NormEqualToToleranceDoesNotConvergeAndStatsKeepConvergedOnly) {
  stats::reset_solve_stats();
  ASSERT_TRUE(newton_with({1.0}, whole([](auto x) { return Vec{x[0] - 3.0}; }), std::nullopt, false, {}, false));
  const auto before = stats::last_solve_stats();
  // |F| equals the row's threshold 1e-10·|dF/dx|·(|x| + 1) at every iterate.
  NewtonJacobianFn unit = constant_jacobian(1.0);
  NewtonResidualFn flat = [](std::span<const double> x) -> kivo_core::Result<StateResidual, SolveError> {
    return StateResidual{Vec{x[0]}, Vec{1e-10 * (std::abs(x[0]) + 1.0)}};
  };
  auto r = newton_with_iters({0.0}, flat, std::nullopt, false, unit, false, 3);
  ASSERT_FALSE(r);
  const auto* nc = r.error().get_if<SolveError::NoConvergence>();
  ASSERT_NE(nc, nullptr);
  EXPECT_EQ(nc->iters, 3u);
  const auto after = stats::last_solve_stats();
  EXPECT_EQ(after.iters, before.iters);
  EXPECT_EQ(after.residual, before.residual);
  EXPECT_EQ(after.tol, before.tol);
}

TEST(Newton, AnalyticJacobianOutsideTheSystemIsAStructureError) {
  NewtonJacobianFn jac = [](std::span<const double>)
      -> kivo_core::Result<std::optional<std::vector<Triplet>>, SolveError> {
    return std::optional<std::vector<Triplet>>(std::vector<Triplet>{{0, 0, 1.0}, {0, 2, 1.0}});
  };
  auto r = newton_with({1.0, 1.0}, whole([](auto x) { return Vec{x[0], x[1]}; }), std::nullopt, false, jac, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "structural: newton: Jacobian entry (0,2) outside the 2x2 system");
}

TEST(Newton, AnalyticJacobianMayDeclineAnIteration) {
  int asked = 0;
  NewtonJacobianFn jac = [&asked](std::span<const double> x)
      -> kivo_core::Result<std::optional<std::vector<Triplet>>, SolveError> {
    if (asked++ == 0) return std::optional<std::vector<Triplet>>();
    return std::optional<std::vector<Triplet>>(std::vector<Triplet>{{0, 0, 2.0 * x[0]}});
  };
  int calls = 0;
  auto r = newton_with({1.0}, whole([](auto x) { return Vec{x[0] * x[0] - 2.0}; }, &calls), std::nullopt, false,
                       jac, false);
  ASSERT_TRUE(r);
  EXPECT_NEAR((*r)[0], std::sqrt(2.0), 1e-11);
  EXPECT_GE(asked, 2);
}

// A Jacobian function that fills the storage handed back by the method gets
// the last iteration's (emptied) from the second iteration on; the storage
// is released when the solve ends, and the root is the same.
TEST(Newton, JacobianStorageIsHandedBackBetweenIterations) {
  std::vector<std::size_t> capacities;
  NewtonJacobianFn jac = [&capacities](std::span<const double> x)
      -> kivo_core::Result<std::optional<std::vector<Triplet>>, SolveError> {
    std::vector<Triplet> out = reusable_triplets();
    EXPECT_TRUE(out.empty());
    capacities.push_back(out.capacity());
    for (std::size_t i = 0; i < x.size(); ++i) out.push_back({i, i, 2.0 * x[i]});
    return std::optional<std::vector<Triplet>>(std::move(out));
  };
  auto squares = whole([](auto x) { return Vec{x[0] * x[0] - 2.0, x[1] * x[1] - 3.0, x[2] * x[2] - 5.0}; });
  auto r = newton_with({1.0, 3.0, 5.0}, squares, std::nullopt, false, jac, false);
  ASSERT_TRUE(r);
  EXPECT_NEAR((*r)[0], std::sqrt(2.0), 1e-11);
  EXPECT_NEAR((*r)[1], std::sqrt(3.0), 1e-11);
  EXPECT_NEAR((*r)[2], std::sqrt(5.0), 1e-11);
  ASSERT_GE(capacities.size(), 3u);
  EXPECT_EQ(capacities[0], 0u);
  for (std::size_t k = 1; k < capacities.size(); ++k) EXPECT_GE(capacities[k], 3u) << "iteration " << k;
  EXPECT_EQ(reusable_triplets().capacity(), 0u);
}

// A Jacobian function that writes every entry again at its place gets the
// last list back with its entries in it, which it writes over.
TEST(Newton, JacobianEntriesAreHandedBackForWritingOver) {
  std::vector<std::size_t> sizes;
  NewtonJacobianFn jac = [&sizes](std::span<const double> x)
      -> kivo_core::Result<std::optional<std::vector<Triplet>>, SolveError> {
    std::vector<Triplet> out = reusable_triplet_entries();
    sizes.push_back(out.size());
    out.resize(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = {i, i, 2.0 * x[i]};
    return std::optional<std::vector<Triplet>>(std::move(out));
  };
  auto squares = whole([](auto x) { return Vec{x[0] * x[0] - 2.0, x[1] * x[1] - 3.0, x[2] * x[2] - 5.0}; });
  auto r = newton_with({1.0, 3.0, 5.0}, squares, std::nullopt, false, jac, false);
  ASSERT_TRUE(r);
  EXPECT_NEAR((*r)[2], std::sqrt(5.0), 1e-11);
  ASSERT_GE(sizes.size(), 3u);
  EXPECT_EQ(sizes[0], 0u);
  for (std::size_t k = 1; k < sizes.size(); ++k) EXPECT_EQ(sizes[k], 3u) << "iteration " << k;
  EXPECT_EQ(reusable_triplet_entries().capacity(), 0u);
}

// A residual function that fills the storage handed back finds it empty
// with the room of an earlier residual from its second call on (a step's
// residual serves the trials, a trial's the next step), and the storage is
// released when the solve ends; the solution is the one fresh vectors give.
TEST(Newton, ResidualStorageIsHandedBackBetweenEvaluations) {
  auto squares = [](std::span<const double> x, Vec f) {
    f.assign({x[0] * x[0] - 2.0, x[1] * x[1] - 3.0, x[2] * x[2] - 5.0});
    return f;
  };
  NewtonJacobianFn jac = [](std::span<const double> x)
      -> kivo_core::Result<std::optional<std::vector<Triplet>>, SolveError> {
    std::vector<Triplet> out;
    for (std::size_t i = 0; i < x.size(); ++i) out.push_back({i, i, 2.0 * x[i]});
    return std::optional<std::vector<Triplet>>(std::move(out));
  };
  std::vector<std::size_t> capacities;
  NewtonResidualFn reusing = [&](std::span<const double> x) -> kivo_core::Result<StateResidual, SolveError> {
    Vec f = reusable_residual();
    EXPECT_TRUE(f.empty());
    capacities.push_back(f.capacity());
    return StateResidual(Vec(x.begin(), x.end()), squares(x, std::move(f)));
  };
  auto fresh = newton_with({1.0, 3.0, 5.0}, whole([&](auto x) { return squares(x, Vec{}); }), std::nullopt, false,
                           jac, false);
  auto r = newton_with({1.0, 3.0, 5.0}, reusing, std::nullopt, false, jac, false);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, *fresh);
  ASSERT_GE(capacities.size(), 3u);
  EXPECT_EQ(capacities[0], 0u);
  for (std::size_t k = 1; k < capacities.size(); ++k) EXPECT_GE(capacities[k], 3u) << "evaluation " << k;
  EXPECT_EQ(reusable_residual().capacity(), 0u);
}

// Evaluation counts of one iteration on a linear diagonal system: the head,
// the Jacobian's evaluations and one accepted trial.
TEST(Newton, EvaluationCountsOfPlainAndColouredDifferences) {
  struct Case {
    std::size_t n;
    std::size_t pattern_rows;  // 0: no pattern
    int want_calls;
  };
  for (const Case& c : {Case{63, 63, 1 + 63 + 1}, Case{64, 64, 1 + 1 + 1}, Case{64, 0, 1 + 64 + 1},
                        Case{64, 63, 1 + 64 + 1}}) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " rows=" << c.pattern_rows);
    Rows rows(c.pattern_rows);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = {i};
    const auto packed_rows = packed(rows);
    std::optional<PatternRows> pattern;
    if (c.pattern_rows) pattern = PatternRows(packed_rows);
    int calls = 0;
    auto r = newton_with_iters(Vec(c.n, 0.0), whole([](auto x) {
                                 Vec f(x.size());
                                 for (std::size_t i = 0; i < x.size(); ++i) f[i] = 2.0 * x[i] - double(i);
                                 return f;
                               }, &calls),
                               pattern, false, {}, false, 1);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<SolveError::NoConvergence>()) << r.error().text();
    EXPECT_EQ(calls, c.want_calls);
  }
}

TEST(Newton, DifferenceStepScalesWithTheUnknown) {
  std::vector<double> seen;
  NewtonResidualFn f = [&seen](std::span<const double> x) -> kivo_core::Result<StateResidual, SolveError> {
    seen.push_back(x[0]);
    return StateResidual{Vec{x[0]}, Vec{x[0] + 1.0}};
  };
  (void)newton_with_iters({-3.0}, f, std::nullopt, false, {}, false, 1);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[1], -3.0 + 4.0 * 1e-7);
}

TEST(Newton, TraceAndProfileLines) {
  EnvOn trace("KIVO_NEWTON_TRACE");
  EnvOn prof("KIVO_PROFILE");
  kivo_core::sink::Capture cap;
  ASSERT_TRUE(newton_with({1.0}, whole([](auto x) { return Vec{x[0] * x[0] - 2.0}; }), std::nullopt, false, {}, false));
  const auto lines = cap.lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("[prof]   newton/setup ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("s (pattern+symbolic LU; LLT lazy)"), std::string::npos);
  EXPECT_EQ(lines[1], "[newton] iter 0 |F|=1.000e0");
  EXPECT_EQ(lines[2], "[line]   step=1.000e0 -> |F|=2.500e-1");
  EXPECT_EQ(lines[3], "[newton] iter 1 |F|=2.500e-1");
  EXPECT_EQ(lines.back().rfind("[prof]   newton m=1 iters=5 residual=", 0), 0u) << lines.back();
  // Five heads, five difference quotients (the last one at the root, for
  // the step test) and four accepted trials.
  EXPECT_NE(lines.back().find(" res_evals=14"), std::string::npos) << lines.back();
}


TEST(LineSearch, NoDecreaseTakesTheFullStepAndKeepsTheNorm) {
  EnvOn trace("KIVO_NEWTON_TRACE");
  kivo_core::sink::Capture cap;
  int calls = 0;
  auto r = newton_with_iters({0.0}, whole([](auto x) { return Vec{x[0] - 1.0}; }, &calls), std::nullopt, false,
                             wrong_sign(), false, 1);
  ASSERT_FALSE(r);
  const auto* nc = r.error().get_if<SolveError::NoConvergence>();
  ASSERT_NE(nc, nullptr);
  EXPECT_EQ(nc->residual, 1.0);
  EXPECT_EQ(nc->f0, 1.0);
  EXPECT_EQ(calls, 1 + 24);
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{"[newton] iter 0 |F|=1.000e0", "[line]   NO DECREASE -> full step"}));
}

TEST(LineSearch, BadFullStepThenHalfStepAndAllTrialsBad) {
  EnvOn trace("KIVO_NEWTON_TRACE");
  {
    // F = x - 1 from 0, exact Jacobian; the full step point 1 is poisoned.
    kivo_core::sink::Capture cap;
    NewtonJacobianFn jac = constant_jacobian(1.0);
    auto r = newton_with_iters({0.0}, whole([](auto x) { return Vec{x[0] == 1.0 ? kNaN : x[0] - 1.0}; }),
                               std::nullopt, false, jac, false, 1);
    ASSERT_FALSE(r);
    const auto l = cap.lines();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[1], "[line]   step=1.000e0 -> non-finite/eval-err, backtracking");
    EXPECT_EQ(l[2], "[line]   step=5.000e-1 -> |F|=5.000e-1");
  }
  {
    // Every trial point fails with an absorbable error.
    kivo_core::sink::Capture cap;
    NewtonResidualFn f = [](std::span<const double> x) -> kivo_core::Result<StateResidual, SolveError> {
      if (x[0] != 0.0) return kivo_core::err(SolveError(SolveError::NonFiniteResidual{}));
      return StateResidual{Vec{0.0}, Vec{-1.0}};
    };
    auto r = newton_with({0.0}, f, std::nullopt, false, wrong_sign(), false);
    ASSERT_FALSE(r);
    const auto* nf = r.error().get_if<SolveError::NonFiniteResidual>();
    ASSERT_NE(nf, nullptr);
    const auto l = cap.lines();
    ASSERT_EQ(l.size(), 25u);
    EXPECT_EQ(l.back(), "[line]   step=1.192e-7 -> non-finite/eval-err, backtracking");
  }
  {
    // Any other trial error ends the solve with it.
    kivo_core::sink::Capture cap;
    NewtonResidualFn f = [](std::span<const double> x) -> kivo_core::Result<StateResidual, SolveError> {
      if (x[0] != 0.0) return kivo_core::err(SolveError(SolveError::NotSquare{5, 1}));
      return StateResidual{Vec{0.0}, Vec{-1.0}};
    };
    auto r = newton_with({0.0}, f, std::nullopt, false, wrong_sign(), false);
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().get_if<SolveError::NotSquare>(), nullptr);
    EXPECT_EQ(r.error().get_if<SolveError::NotSquare>()->eqs, 5u);
  }
}

TEST(LineSearch, BoundsClampTrialPoints) {
  struct Case {
    const char* name;
    std::vector<Bound> bounds;
    double want_first_trial;
  };
  // x = 0.5, F = x + 0.5, exact Jacobian: the full step is dx = -1.
  const std::vector<Case> cases = {
      {"lower 0", {{0.0, std::nullopt}}, 0.0},
      {"lower above upper", {{2.0, 1.0}}, 1.0},
      {"wrong count ignored", {{0.0, std::nullopt}, {0.0, std::nullopt}}, -0.5},
  };
  NewtonJacobianFn jac = constant_jacobian(1.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> seen;
    NewtonResidualFn f = [&seen](std::span<const double> x) -> kivo_core::Result<StateResidual, SolveError> {
      seen.push_back(x[0]);
      return StateResidual{Vec{x[0]}, Vec{x[0] + 0.5}};
    };
    (void)newton_with_iters_bounded({0.5}, f, std::nullopt, false, jac, false, 1, Bounds(c.bounds));
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[1], c.want_first_trial);
  }
}

TEST(Conditioning, SpreadThresholds) {
  struct Case {
    const char* name;
    std::vector<Vec> rows;
    bool want;
  };
  const std::vector<Case> cases = {
      {"1e6 is not above", {{1, 0}, {0, 1e6}}, false},
      {"1.5e6 is", {{1, 0}, {0, 1.5e6}}, true},
      {"column spread", {{1e-7, 1}, {1e-7, 1}}, true},
      {"NaN beyond n", {{1, 0, kNaN}, {0, 1e9}}, false},
      {"all zero", {{0, 0}, {0, 0}}, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_ill_conditioned_dense(c.rows, 1e6), c.want);
    std::vector<Triplet> t;
    for (std::size_t i = 0; i < c.rows.size(); ++i)
      for (std::size_t j = 0; j < c.rows[i].size(); ++j)
        if (c.rows[i][j] != 0.0) t.push_back({i, j, c.rows[i][j]});
    EXPECT_EQ(is_ill_conditioned_triplets(c.rows.size(), t, 1e6), c.want);
  }
}

TEST(Conditioning, EquilibrateScalesBothFormsOrNothing) {
  std::vector<Triplet> t = {{0, 0, 1e6}, {1, 1, 1.0}, {5, 5, 3.0}};
  std::vector<Vec> rows = {{1e6, 0.0}, {0.0, 1.0}};
  auto [r0, c0] = equilibrate(2, false, t, rows);
  EXPECT_EQ(r0, (Vec{1, 1}));
  EXPECT_EQ(c0, (Vec{1, 1}));
  EXPECT_EQ(rows[0][0], 1e6);

  auto [r, c] = equilibrate(2, true, t, rows);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(rows[0][1], 0.0);
  EXPECT_NEAR(rows[0][0], 1.0, 0.5);
  EXPECT_EQ(rows[0][0], r[0] * c[0] * 1e6);
  EXPECT_EQ(t[0].value, rows[0][0]);
  EXPECT_EQ(t[2].value, 3.0);  // out of range: untouched
  EXPECT_EQ(std::log2(r[0]), std::round(std::log2(r[0])));  // powers of two
}

// Pattern k of n = 64: the diagonal plus (0, k + 1).
std::vector<Position> pattern_k(std::size_t k) {
  std::vector<Position> p;
  for (std::size_t i = 0; i < 64; ++i) {
    p.emplace_back(i, i);
    if (i == 0) p.emplace_back(0, k + 1);
  }
  std::sort(p.begin(), p.end());
  return p;
}

TEST(SparseLuCache, HitsEvictsLeastRecentlyUsedAndSkipsHeldEntries) {
  using kivo_numeric::sparse_lu::SparseLu;
  // Fill the thread's cache with patterns only this test uses.
  std::vector<std::weak_ptr<SparseLu>> made;
  for (std::size_t k = 10; k < 18; ++k) made.push_back(cached_sparse_lu(64, pattern_k(k)));  // A..H
  for (auto& w : made) EXPECT_FALSE(w.expired());
  {
    auto again = cached_sparse_lu(64, pattern_k(10));  // A: a hit, moved to the back
    EXPECT_EQ(again.get(), made[0].lock().get());
  }
  auto i = cached_sparse_lu(64, pattern_k(30));  // I evicts B
  EXPECT_FALSE(made[0].expired());
  EXPECT_TRUE(made[1].expired());
  EXPECT_FALSE(made[7].expired());

  // An object held by a running solve is not handed out again.
  auto held = cached_sparse_lu(64, pattern_k(30));
  EXPECT_NE(held.get(), i.get());

  // A pattern whose analysis fails gives nothing.
  std::vector<Position> bad = {{0, 70}};
  EXPECT_EQ(cached_sparse_lu(64, bad), nullptr);
}

// Symmetric tridiagonal test matrices of n = 64 with diagonal d.
std::vector<Triplet> tridiag(std::size_t n, double d) {
  std::vector<Triplet> t;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) t.push_back({i, i - 1, -1.0});
    t.push_back({i, i, (i % 2 && d < 0) ? -d : d});
    if (i + 1 < n) t.push_back({i, i + 1, -1.0});
  }
  return t;
}

Rows tridiag_rows(std::size_t n) {
  Rows rows(n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = (i ? i - 1 : 0); j <= std::min(n - 1, i + 1); ++j) rows[i].push_back(j);
  return rows;
}

// With the Cholesky branch open the sparse LU is analysed only once a step
// needs it, and meanwhile holds its place in the cache as an analysed one
// would: the least recently used entry goes, and a later solve of the
// pattern finds it there.
TEST(LinearStep, SparseLuAnalysedOnlyWhenAStepNeedsIt) {
  using kivo_numeric::sparse_lu::SparseLu;
  const std::size_t n = 64;
  const Rows rows = tridiag_rows(n);
  const Vec f(n, 1.0);
  {
    auto st = prepare_linear_state(n, PatternRows(packed(rows)), false, false, false);
    EXPECT_FALSE(st.lu.analysed());
    ASSERT_TRUE(newton_solve_step(n, f, tridiag(n, 4.0), {}, false, st));
    EXPECT_EQ(st.last_branch, StepBranch::Cholesky);
    EXPECT_FALSE(st.lu.analysed());
    auto indefinite = tridiag(n, -4.0);
    auto dx = newton_solve_step(n, f, indefinite, {}, false, st);
    ASSERT_TRUE(dx);
    EXPECT_EQ(st.last_branch, StepBranch::SparseLu);
    EXPECT_TRUE(st.lu.analysed());
    auto r = kivo_numeric::equilibrate::sparse_residual(n, indefinite, *dx, Vec(n, -1.0));
    for (double v : r) EXPECT_NEAR(v, 0.0, 1e-12);
  }
  // Without the Cholesky branch the analysis runs at once.
  EXPECT_TRUE(prepare_linear_state(n, PatternRows(packed(rows)), false, false, true).lu.analysed());

  std::vector<Position> pairs;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j : rows[i]) pairs.emplace_back(i, j);
  std::vector<std::weak_ptr<SparseLu>> made;
  for (std::size_t k = 40; k < 48; ++k) made.push_back(cached_sparse_lu(64, pattern_k(k)));  // fills the cache
  {
    auto st = prepare_linear_state(n, PatternRows(packed(rows)), false, false, false);
    ASSERT_FALSE(st.lu.analysed());
    EXPECT_TRUE(made[0].expired());  // the oldest entry made room
    EXPECT_FALSE(made[1].expired());
    // While the solve holds the deferred slot it is not handed out again.
    auto other = cached_sparse_lu(n, pairs);
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(made[1].expired());
  }
  // Once the solve is over its slot is found and analysed on the hit, and
  // the cache loses no other entry to it.
  auto again = cached_sparse_lu(n, pairs);
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(made[2].expired());
}

// An analysis started on a helper thread is the one a solve of its pattern
// on this thread then uses: its steps are bit for bit those of an analysis
// on the thread itself, also for a solve that defers its LU, and also when
// the helper forms the pattern from the rows itself; a pattern already in
// the cache is not placed again, whichever way it was prefetched.
TEST(LinearStep, PrefetchedAnalysisGivesTheStepsOfOneOnTheThread) {
  using kivo_numeric::sparse_lu::SparseLu;
  for (const auto& [no_llt, from_rows] : {std::pair{true, false}, std::pair{false, false}, std::pair{true, true},
                                          std::pair{false, true}}) {
    SCOPED_TRACE(testing::Message() << "no_llt=" << no_llt << " from_rows=" << from_rows);
    const std::size_t n = (no_llt ? 97 : 98) + (from_rows ? 10 : 0);
    const Rows rows = tridiag_rows(n);
    const auto pairs = pattern_pairs(n, rows, false);
    const auto t = tridiag(n, -4.0);
    Vec f(n);
    for (std::size_t i = 0; i < n; ++i) f[i] = 1.0 + 0.01 * double(i);
    auto own = SparseLu::new_with_ordering(n, pairs, false);
    ASSERT_TRUE(own.ok());
    Vec minus_f(n);
    for (std::size_t i = 0; i < n; ++i) minus_f[i] = -f[i];
    const auto want = own->solve(t, minus_f);
    ASSERT_TRUE(want.ok());

    const auto placed = from_rows ? prefetch_sparse_lu_rows(n, packed(rows)) : prefetch_sparse_lu(n, pairs);
    ASSERT_FALSE(placed.expired());
    // The second prefetch finds the first's slot, its pattern formed or not.
    EXPECT_TRUE(prefetch_sparse_lu_rows(n, packed(rows)).expired());
    EXPECT_TRUE(prefetch_sparse_lu(n, pairs).expired());
    auto st = prepare_linear_state(n, PatternRows(packed(rows)), false, false, no_llt);
    EXPECT_TRUE(st.chol_pattern);  // the pattern is symmetric, whoever tells it
    auto dx = newton_solve_step(n, f, t, {}, false, st);
    ASSERT_TRUE(dx.ok());
    EXPECT_EQ(st.last_branch, StepBranch::SparseLu);
    ASSERT_EQ(dx->size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(std::bit_cast<uint64_t>((*dx)[i]), std::bit_cast<uint64_t>((*want)[i]));
    auto r = kivo_numeric::equilibrate::sparse_residual(n, t, *dx, minus_f);
    for (double v : r) EXPECT_NEAR(v, 0.0, 1e-12);
  }
  const std::size_t n = 99;
  const auto pairs = pattern_pairs(n, tridiag_rows(n), false);
  const SparseLu* at = nullptr;
  {
    const auto first = cached_sparse_lu(n, pairs);
    ASSERT_NE(first, nullptr);
    at = first.get();
  }
  prefetch_sparse_lu(n, pairs);
  EXPECT_EQ(cached_sparse_lu(n, pairs).get(), at);
  EXPECT_TRUE(prefetch_sparse_lu_rows(n, packed(tridiag_rows(n))).expired());
  EXPECT_EQ(cached_sparse_lu(n, pairs).get(), at);
  // A pattern the helper finds not symmetric keeps the Cholesky branch shut.
  Rows upper = tridiag_rows(n);
  for (std::size_t i = 1; i < n; ++i) upper[i].erase(upper[i].begin());
  ASSERT_FALSE(prefetch_sparse_lu_rows(n, packed(upper)).expired());
  const auto st = prepare_linear_state(n, PatternRows(packed(upper)), false, false, false);
  EXPECT_FALSE(st.chol_pattern);
  EXPECT_TRUE(st.chol_off);
}

// An analysis started ahead is given back once the Cholesky branch takes a
// step, and a later step that needs the LU runs it again: that step is bit
// for bit the one of an analysis on the thread.
TEST(LinearStep, PrefetchedAnalysisGivenBackWhileCholeskyTakesTheSteps) {
  using kivo_numeric::sparse_lu::SparseLu;
  const std::size_t n = 101;
  const Rows rows = tridiag_rows(n);
  const auto pairs = pattern_pairs(n, rows, false);
  const auto indefinite = tridiag(n, -4.0);
  Vec f(n);
  for (std::size_t i = 0; i < n; ++i) f[i] = 1.0 - 0.02 * double(i);
  auto own = SparseLu::new_with_ordering(n, pairs, false);
  ASSERT_TRUE(own.ok());
  Vec minus_f(n);
  for (std::size_t i = 0; i < n; ++i) minus_f[i] = -f[i];
  const auto want = own->solve(indefinite, minus_f);
  ASSERT_TRUE(want.ok());

  prefetch_sparse_lu(n, pairs);
  auto st = prepare_linear_state(n, PatternRows(packed(rows)), false, false, false);
  ASSERT_TRUE(newton_solve_step(n, f, tridiag(n, 4.0), {}, false, st));
  EXPECT_EQ(st.last_branch, StepBranch::Cholesky);
  EXPECT_FALSE(st.lu.analysed());
  EXPECT_FALSE(st.chol_pattern);  // the Cholesky analysis holds its own copy
  ASSERT_TRUE(newton_solve_step(n, f, tridiag(n, 5.0), {}, false, st));
  EXPECT_EQ(st.last_branch, StepBranch::Cholesky);
  auto dx = newton_solve_step(n, f, indefinite, {}, false, st);
  ASSERT_TRUE(dx.ok());
  EXPECT_EQ(st.last_branch, StepBranch::SparseLu);
  EXPECT_TRUE(st.lu.analysed());
  ASSERT_EQ(dx->size(), n);
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(std::bit_cast<uint64_t>((*dx)[i]), std::bit_cast<uint64_t>((*want)[i]));
}

// The Cholesky branch factors the upper triangle of the rows' symmetric
// pattern and solves J·dx = −F: its steps are bit for bit those of an
// analysis built from that triangle alone, solving for −F, for a pattern with
// entries on both sides of the diagonal and for one of the diagonal only,
// over steps on different values (the last of random magnitudes and signs,
// zeros among them).
TEST(LinearStep, CholeskyStepsAreThoseOfTheUpperTriangle) {
  using kivo_numeric::spd::SparseSpd;
  const std::size_t n = 90;
  Rows diagonal(n);
  for (std::size_t i = 0; i < n; ++i) diagonal[i] = {i};
  struct Case {
    const char* name;
    Rows rows;
  };
  for (const Case& c : {Case{"tridiagonal", tridiag_rows(n)}, Case{"diagonal", diagonal}}) {
    SCOPED_TRACE(c.name);
    std::vector<Position> upper;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j : c.rows[i])
        if (j >= i) upper.emplace_back(i, j);
    auto own = SparseSpd::create(n, upper);
    ASSERT_TRUE(own.ok());
    auto st = prepare_linear_state(n, PatternRows(packed(c.rows)), false, false, false);
    ASSERT_FALSE(st.chol_off);
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-30, 30);
    for (const double d : {4.0, 6.5, 0.0}) {
      const bool random = d == 0.0;
      std::vector<Triplet> t;
      for (const Triplet& e : tridiag(n, random ? 1.0 : d))
        if (c.rows[e.row].size() > 1 || e.row == e.col) t.push_back(e);
      if (random) {
        // Symmetric, each diagonal entry above its row's off-diagonal sum.
        for (Triplet& e : t)
          if (e.row < e.col) e.value = mantissa(rng) * 0.3;
        for (Triplet& e : t)
          if (e.row > e.col)
            for (const Triplet& m : t)
              if (m.row == e.col && m.col == e.row) e.value = m.value;
        for (Triplet& e : t)
          if (e.row == e.col) e.value = 1.0 + std::abs(mantissa(rng)) * std::pow(2.0, exponent(rng) / 6);
      }
      Vec f(n), minus_f(n);
      for (std::size_t i = 0; i < n; ++i) {
        f[i] = random ? (i % 7 == 3 ? 0.0 : mantissa(rng) * std::pow(10.0, exponent(rng))) : 1.0 + 0.03 * double(i) / d;
        minus_f[i] = -f[i];
      }
      const auto want = own->solve(t, minus_f);
      ASSERT_TRUE(want.ok());
      auto dx = newton_solve_step(n, f, t, {}, false, st);
      ASSERT_TRUE(dx.ok());
      EXPECT_EQ(st.last_branch, StepBranch::Cholesky);
      ASSERT_EQ(dx->size(), n);
      for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(std::bit_cast<uint64_t>((*dx)[i]), std::bit_cast<uint64_t>((*want)[i])) << "entry " << i;
    }
    EXPECT_FALSE(st.chol_pattern);
    EXPECT_FALSE(st.lu.analysed());
  }
}

// A prefetched analysis given back before the solve: the slot stays, not
// analysed, and a step that needs the LU analyses it again with the bits of
// an analysis on this thread.
TEST(LinearStep, PrefetchedAnalysisGivenBackBeforeTheSolve) {
  using kivo_numeric::sparse_lu::SparseLu;
  const std::size_t n = 103;
  const Rows rows = tridiag_rows(n);
  const auto pairs = pattern_pairs(n, rows, false);
  const auto indefinite = tridiag(n, -4.0);
  const Vec f(n, 0.5);
  auto own = SparseLu::new_with_ordering(n, pairs, false);
  ASSERT_TRUE(own.ok());
  const auto want = own->solve(indefinite, Vec(n, -0.5));
  ASSERT_TRUE(want.ok());

  const auto slot = prefetch_sparse_lu(n, pairs);
  ASSERT_FALSE(slot.expired());
  EXPECT_TRUE(prefetch_sparse_lu(n, pairs).expired());  // already placed
  release_prefetched_sparse_lu(slot);
  EXPECT_FALSE(slot.expired());
  auto st = prepare_linear_state(n, PatternRows(packed(rows)), false, false, false);
  EXPECT_FALSE(st.lu.analysed());
  auto dx = newton_solve_step(n, f, indefinite, {}, false, st);
  ASSERT_TRUE(dx.ok());
  EXPECT_EQ(st.last_branch, StepBranch::SparseLu);
  ASSERT_EQ(dx->size(), n);
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(std::bit_cast<uint64_t>((*dx)[i]), std::bit_cast<uint64_t>((*want)[i]));
}

TEST(Newton, SymmetricPattern) {
  struct Case {
    Rows rows;
    bool want;
  };
  const Case cases[] = {
      {{}, true},
      {{{0}, {1}, {2}}, true},
      {{{0, 1}, {0, 1, 2}, {1, 2}}, true},
      {{{1}, {0}}, true},                // no diagonal, mirrored
      {{{0, 1}, {1}}, false},            // (0,1) without (1,0)
      {{{1, 0}, {0, 1}}, false},         // columns out of order
      {{{0, 0}}, false},                 // a column listed twice
      {{{0, 2}, {1}}, false},            // a column beyond the rows
  };
  for (const Case& c : cases) EXPECT_EQ(symmetric_pattern(packed(c.rows)), c.want) << c.rows.size();
}

// The Cholesky branch opens for a symmetric pattern whether the rows list
// their columns in order or not, with repeats, columns beyond n (left out of
// the pattern) or the diagonal added; an unsymmetric one keeps it closed.
TEST(LinearStep, CholeskyBranchOpensForEverySymmetricRowForm) {
  const std::size_t n = 70;
  struct Case {
    const char* name;
    Rows rows;
    bool with_diagonal;
    bool open;
  };
  auto edited = [&](auto&& change) {
    Rows r = tridiag_rows(n);
    change(r);
    return r;
  };
  const Case cases[] = {
      {"plain rows", tridiag_rows(n), false, true},
      {"columns out of order", edited([](Rows& r) { std::reverse(r[3].begin(), r[3].end()); }), false, true},
      {"a column repeated", edited([](Rows& r) { r[4].push_back(4); }), false, true},
      {"a column beyond n", edited([&](Rows& r) { r[5].push_back(n + 2); }), false, true},
      {"diagonal added", edited([](Rows& r) { r[6] = {5, 7}; }), true, true},
      {"plain, one mirror missing", edited([](Rows& r) { r[8] = {8, 9}; }), false, false},
      {"out of order, one mirror missing", edited([](Rows& r) { r[8] = {9, 8}; }), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = prepare_linear_state(n, PatternRows(packed(c.rows)), c.with_diagonal, false, false);
    EXPECT_EQ(!st.chol_off, c.open);
    EXPECT_EQ(st.chol_pattern != nullptr, c.open);
  }
}

TEST(LinearStep, CholeskyAcceptedThenDroppedAfterIndefinite) {
  const std::size_t n = 64;
  const Rows rows = tridiag_rows(n);
  const Vec f(n, 1.0);
  {
    kivo_core::sink::Capture cap;
    auto st = prepare_linear_state(n, PatternRows(packed(rows)), false, true, false);
    ASSERT_TRUE(st.lu);
    ASSERT_FALSE(st.chol_off);
    auto spd = tridiag(n, 4.0);
    ASSERT_TRUE(newton_solve_step(n, f, spd, {}, false, st));
    EXPECT_EQ(st.last_branch, StepBranch::Cholesky);
    ASSERT_TRUE(newton_solve_step(n, f, spd, {}, false, st));
    EXPECT_EQ(st.last_branch, StepBranch::Cholesky);
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{
                               "[prof]   newton spd_available=1 symmetric=true built=false (KIVO_NO_LLT=false)",
                               "[prof]   newton spd_available=1 symmetric=true built=true (KIVO_NO_LLT=false)"}));
  }
  {
    auto st = prepare_linear_state(n, PatternRows(packed(rows)), false, false, false);
    auto indefinite = tridiag(n, -4.0);
    auto dx = newton_solve_step(n, f, indefinite, {}, false, st);
    ASSERT_TRUE(dx);
    EXPECT_EQ(st.last_branch, StepBranch::SparseLu);
    EXPECT_TRUE(st.chol_off);
    // The step solves J·dx = −F.
    auto r = kivo_numeric::equilibrate::sparse_residual(n, indefinite, *dx, Vec(n, -1.0));
    for (double v : r) EXPECT_NEAR(v, 0.0, 1e-12);
  }
  {
    // KIVO_NO_LLT: reported, never built, the step comes from the sparse LU.
    // Numerically unsymmetric values: reported once, then no more attempts.
    kivo_core::sink::Capture cap;
    auto st = prepare_linear_state(n, PatternRows(packed(rows)), false, true, true);
    auto spd = tridiag(n, 4.0);
    ASSERT_TRUE(newton_solve_step(n, f, spd, {}, false, st));
    EXPECT_EQ(st.last_branch, StepBranch::SparseLu);
    EXPECT_FALSE(st.chol_off);
    auto st2 = prepare_linear_state(n, PatternRows(packed(rows)), false, true, false);
    spd[1].value = -1.1;  // (0,1) no longer mirrors (1,0)
    ASSERT_TRUE(newton_solve_step(n, f, spd, {}, false, st2));
    ASSERT_TRUE(newton_solve_step(n, f, spd, {}, false, st2));
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{
                               "[prof]   newton spd_available=1 symmetric=true built=false (KIVO_NO_LLT=true)",
                               "[prof]   newton spd_available=1 symmetric=false built=false (KIVO_NO_LLT=false)"}));
  }
  {
    // A structurally unsymmetric pattern never tries Cholesky.
    Rows lower = rows;
    lower[0] = {0};
    auto st = prepare_linear_state(n, PatternRows(packed(lower)), false, false, false);
    EXPECT_TRUE(st.chol_off);
    EXPECT_FALSE(st.chol_pattern);
  }
  {
    // Fewer than 64 unknowns, or a pattern of another length: dense only.
    Rows small = tridiag_rows(63);
    EXPECT_FALSE(prepare_linear_state(63, PatternRows(packed(small)), false, false, false).lu);
    EXPECT_FALSE(prepare_linear_state(63, PatternRows(packed(rows)), false, false, false).lu);
  }
}

// Symmetric tridiagonal matrices that are not positive definite: a matrix
// whose diagonal is not all positive never reaches the Cholesky analysis; one
// with a positive diagonal is factored, fails and turns the branch off,
// releasing its pattern. Both take the step from the sparse LU and solve
// J·dx = −F.
TEST(LinearStep, CholeskySkippedWithoutPositiveDiagonal) {
  const std::size_t n = 64;
  const Rows rows = tridiag_rows(n);
  const Vec f(n, 1.0);
  struct Case {
    const char* name;
    double diag;
    double off;
    bool drop_diagonal_5;
    bool analysed;
  };
  for (const Case& c : {Case{"negative diagonal (Bratu)", -2.0, 1.0, false, false},
                        Case{"one zero diagonal", 4.0, -1.0, true, false},
                        Case{"positive diagonal, indefinite", 1.0, -1.0, false, true}}) {
    SCOPED_TRACE(c.name);
    std::vector<Triplet> t;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) t.push_back({i, i - 1, c.off});
      if (!(c.drop_diagonal_5 && i == 5)) t.push_back({i, i, c.diag});
      if (i + 1 < n) t.push_back({i, i + 1, c.off});
    }
    auto st = prepare_linear_state(n, PatternRows(packed(rows)), false, false, false);
    ASSERT_FALSE(st.chol_off);
    auto dx = newton_solve_step(n, f, t, {}, false, st);
    ASSERT_TRUE(dx);
    EXPECT_EQ(st.last_branch, StepBranch::SparseLu);
    EXPECT_TRUE(st.chol_off);
    EXPECT_EQ(st.chol != nullptr, c.analysed);
    // The closed branch keeps no pattern for the rest of the solve.
    EXPECT_FALSE(st.chol_pattern);
    auto r = kivo_numeric::equilibrate::sparse_residual(n, t, *dx, Vec(n, -1.0));
    for (double v : r) EXPECT_NEAR(v, 0.0, 1e-12);
  }
}

// A step on the values of the previous plain factorisation solves with its
// factors; any other values (one entry changed, or an equilibrated solve in
// between, which leaves scaled factors behind) are factored afresh. Every
// step solves its own matrix.
TEST(LinearStep, FactorsAreReusedOnlyForTheSameValues) {
  const std::size_t n = 80;
  const Rows rows = tridiag_rows(n);
  auto matrix = [&](double d5, double row7) {
    std::vector<Triplet> t;
    for (std::size_t i = 0; i < n; ++i) {
      const double s = i == 7 ? row7 : 1.0;
      if (i > 0) t.push_back({i, i - 1, -1.0 * s});
      t.push_back({i, i, (i == 5 ? d5 : 3.0) * s});
      if (i + 1 < n) t.push_back({i, i + 1, -0.5 * s});
    }
    return t;
  };
  const auto a = matrix(3.0, 1.0), b = matrix(4.0, 1.0), spread = matrix(3.0, 1e5);
  // The values of `a` in its order, at the mirrored positions: another matrix.
  auto mirrored = a;
  for (Triplet& t : mirrored) std::swap(t.row, t.col);
  Vec f1(n), f2(n);
  for (std::size_t i = 0; i < n; ++i) {
    f1[i] = 1.0 + 0.01 * double(i);
    f2[i] = std::cos(double(i));
  }
  struct Step {
    const char* name;
    const std::vector<Triplet>* t;
    const Vec* f;
    StepBranch branch;
  };
  auto st = prepare_linear_state(n, PatternRows(packed(rows)), false, false, true);
  for (const Step& s : {Step{"first", &a, &f1, StepBranch::SparseLu}, Step{"same values", &a, &f2, StepBranch::SparseLu},
                        Step{"one value changed", &b, &f2, StepBranch::SparseLu},
                        Step{"back to the first", &a, &f1, StepBranch::SparseLu},
                        Step{"row spread", &spread, &f1, StepBranch::SparseLuEquilibrated},
                        Step{"after the scaled factors", &spread, &f2, StepBranch::SparseLuEquilibrated},
                        Step{"plain again", &a, &f2, StepBranch::SparseLu},
                        Step{"and again", &a, &f1, StepBranch::SparseLu},
                        Step{"the same values at mirrored positions", &mirrored, &f1, StepBranch::SparseLu},
                        Step{"back from the mirror", &a, &f2, StepBranch::SparseLu}}) {
    SCOPED_TRACE(s.name);
    auto dx = newton_solve_step(n, *s.f, *s.t, {}, false, st);
    ASSERT_TRUE(dx);
    EXPECT_EQ(st.last_branch, s.branch);
    Vec minus_f(n);
    for (std::size_t i = 0; i < n; ++i) minus_f[i] = -(*s.f)[i];
    const auto r = kivo_numeric::equilibrate::sparse_residual(n, *s.t, *dx, minus_f);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(r[i], 0.0, 1e-9 * (i == 7 && s.t == &spread ? 1e5 : 1.0)) << i;
  }
}

TEST(LinearStep, RowSpreadPicksTheEquilibratedSparseSolve) {
  const std::size_t n = 64;
  Rows rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = {i};
  const Vec f(n, 1.0);
  for (auto [big, want] : {std::pair{1e4, StepBranch::SparseLu}, std::pair{1.0001e4, StepBranch::SparseLuEquilibrated}}) {
    SCOPED_TRACE(big);
    auto st = prepare_linear_state(n, PatternRows(packed(rows)), false, false, /*no_llt=*/true);
    std::vector<Triplet> t;
    for (std::size_t i = 0; i < n; ++i) t.push_back({i, i, i == 5 ? big : 1.0});
    auto dx = newton_solve_step(n, f, t, {}, false, st);
    ASSERT_TRUE(dx);
    EXPECT_EQ(st.last_branch, want);
    EXPECT_NEAR((*dx)[5], -1.0 / big, 1e-15);
  }
}

// The conditioning of an analytic Jacobian decides the sparse solve of the
// Newton steps: the plain LU unless the row maxima spread beyond 1e4 or the
// matrix is ill-conditioned (row or column maxima beyond 1e6). The row
// scales of the stopping test, which weigh the entries by the unknowns, play
// no part. Only the plain solve prints its sparse debug line.
TEST(Newton, ConditioningOfTheJacobianPicksTheSparseSolve) {
  const std::size_t n = 64;
  struct Case {
    const char* name;
    double row5;      // the diagonal entry of row 5
    double coupling;  // entries (i, 0) of the rows below the first
    double diag;      // the other diagonal entries
    double x7;        // the start of unknown 7
    bool plain;
  };
  const Case cases[] = {
      {"even rows, one unknown far out", -1.0, 0.0, -1.0, 1e9, true},
      {"row maxima within the spread", -1e4, 0.0, -1.0, 0.0, true},
      {"row maxima beyond the spread", -1.0001e4, 0.0, -1.0, 0.0, false},
      {"column maxima beyond the conditioning", -1.0, 1.0, -1e-7, 0.0, false},
  };
  EnvOn debug("KIVO_SPARSE_DEBUG");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rows rows(n);
    std::vector<Triplet> a;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0 && c.coupling != 0.0) {
        rows[i].push_back(0);
        a.push_back({i, 0, c.coupling});
      }
      rows[i].push_back(i);
      a.push_back({i, i, i == 0 ? -1.0 : i == 5 ? c.row5 : c.diag});
    }
    auto residual = whole([&a](auto x) {
      Vec f(x.size(), 1.0);
      for (const Triplet& t : a) f[t.row] += t.value * x[t.col];
      return f;
    });
    NewtonJacobianFn jacobian =
        [&a](std::span<const double>) -> kivo_core::Result<std::optional<std::vector<Triplet>>, SolveError> {
      return std::optional<std::vector<Triplet>>(a);
    };
    Vec x0(n, 0.0);
    x0[7] = c.x7;
    kivo_core::sink::Capture cap;
    auto sol = newton_with(x0, residual, PatternRows(packed(rows)), false, jacobian, false);
    ASSERT_TRUE(sol) << sol.error().text();
    EXPECT_EQ(starting_with(cap.lines(), "[sparse]   numeric+solve=").empty(), !c.plain);
  }
}

// The conditioning of a later iteration's Jacobian, formed with its row
// scales: the row maxima, not the row scales (which weigh each entry by its
// unknown), decide the spread of the rows. The first step goes from 0 to
// x0 = t, x5 = 1 and the others 0, where row 5's only entry is 1 + t².
TEST(Newton, ConditioningOfALaterJacobianPicksTheSparseSolve) {
  const std::size_t n = 64;
  struct Case {
    const char* name;
    double t;
    std::size_t plain_solves;
  };
  const Case cases[] = {
      {"row maxima within the spread, row scales beyond it", 80.0, 2},
      {"row maxima beyond the spread", 100.0, 1},
      {"beyond the conditioning", 1000.0, 1},
  };
  EnvOn debug("KIVO_SPARSE_DEBUG");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rows rows(n);
    for (std::size_t i = 0; i < n; ++i) rows[i].push_back(i);
    rows[5] = {0, 5};
    const double t = c.t;
    auto residual = whole([t](auto x) {
      Vec f(x.begin(), x.end());
      f[0] = x[0] - t;
      f[5] = (1.0 + x[0] * x[0]) * (x[5] - 1.0);
      return f;
    });
    NewtonJacobianFn jacobian =
        [n](std::span<const double> x) -> kivo_core::Result<std::optional<std::vector<Triplet>>, SolveError> {
      std::vector<Triplet> a;
      for (std::size_t i = 0; i < n; ++i) {
        if (i == 5) a.push_back({5, 0, 2.0 * x[0] * (x[5] - 1.0)});
        a.push_back({i, i, i == 5 ? 1.0 + x[0] * x[0] : 1.0});
      }
      return std::optional<std::vector<Triplet>>(std::move(a));
    };
    kivo_core::sink::Capture cap;
    auto sol = newton_with_iters(Vec(n, 0.0), residual, PatternRows(packed(rows)), false, jacobian, false, 10);
    ASSERT_TRUE(sol) << sol.error().text();
    EXPECT_EQ(sol->second, 2u);
    EXPECT_EQ(sol->first[0], t);
    EXPECT_EQ(starting_with(cap.lines(), "[sparse]   numeric+solve=").size(), c.plain_solves);
  }
}

TEST(LinearStep, StructureTexts) {
  LinearState dense_only;
  auto nan = newton_solve_step(2, Vec{1, 1}, {}, std::vector<Vec>{{1, 0}, {0, kNaN}}, false, dense_only);
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().text().rfind("structural: dense LU: non-finite pivot at column ", 0), 0u) << nan.error().text();
  auto huge = newton_solve_step(1, Vec{1e300}, {}, std::vector<Vec>{{1e-13}}, false, dense_only);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text(), "structural: dense LU returned a non-finite step (a NaN or Inf entered the Jacobian)");

  const std::size_t n = 64;
  Rows rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = {i};
  auto st = prepare_linear_state(n, PatternRows(packed(rows)), false, false, true);
  std::vector<Triplet> t;
  for (std::size_t i = 0; i < n; ++i) t.push_back({i, i, kNaN});
  auto sp = newton_solve_step(n, Vec(n, 1.0), t, {}, false, st);
  ASSERT_TRUE(sp);
  EXPECT_TRUE(sp->empty());  // the Newton iteration reports it as singular
}

TEST(Newton, BratuOnNineHundredNinetyNineInteriorPoints) {
  const std::size_t n = 999;
  const double h = 1.0 / double(n + 1);
  const Rows rows = tridiag_rows(n);
  auto bratu = whole([h, n](auto u) {
    Vec f(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double l = i ? u[i - 1] : 0.0, r = i + 1 < n ? u[i + 1] : 0.0;
      f[i] = (l - 2.0 * u[i] + r) / (h * h) + std::exp(u[i]);
    }
    return f;
  });
  auto sol = newton_with(Vec(n, 0.0), bratu, PatternRows(packed(rows)), false, {}, false);
  ASSERT_TRUE(sol) << sol.error().text();
  const double umax = *std::max_element(sol->begin(), sol->end());
  EXPECT_NEAR(umax, 0.1405392, 1e-7);
}

TEST(ColoredFdJacobian, OneEvaluationPerColourAndErrorsPassThrough) {
  using Eval = std::function<kivo_core::Result<Vec, SolveError>(std::span<const double>)>;
  int calls = 0;
  std::vector<Vec> seen;
  Eval sq = [&](std::span<const double> x) -> kivo_core::Result<Vec, SolveError> {
    ++calls;
    seen.emplace_back(x.begin(), x.end());
    return Vec{x[0] * x[0], x[1] * x[1], 0.0};
  };
  const Vec x = {-3.0, 2.0, 5.0};
  const Vec f0 = {9.0, 4.0, 0.0};
  {
    const Rows diag = {{0}, {1}, {2}};
    auto t = colored_fd_jacobian_adaptive(3, x, f0, packed(diag), sq);
    ASSERT_TRUE(t);
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(t->size(), 2u);  // row 2's quotient is exactly zero
    EXPECT_NEAR((*t)[0].value, -6.0, 1e-5);
    EXPECT_NEAR((*t)[1].value, 4.0, 1e-5);
    EXPECT_EQ(seen[0][0], -3.0 + 4.0 * 1e-7);
    EXPECT_EQ(seen[0][2], 5.0 + 6e-7);  // column 2 is perturbed with its group
  }
  {
    calls = 0;
    auto t = colored_fd_jacobian_adaptive(3, x, f0, packed(Rows{}), sq);
    ASSERT_TRUE(t);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(t->empty());
  }
  {
    calls = 0;
    Eval fails = [&](std::span<const double>) -> kivo_core::Result<Vec, SolveError> {
      if (++calls == 2) return kivo_core::err(SolveError(SolveError::Singular{}));
      return Vec{0, 0, 0};
    };
    const Rows full = {{0, 1, 2}};
    auto t = colored_fd_jacobian_adaptive(3, x, f0, packed(full), fails);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().is<SolveError::Singular>());
    EXPECT_EQ(calls, 2);
  }
}

}  // namespace
}  // namespace kivo_solve::solve::newton
