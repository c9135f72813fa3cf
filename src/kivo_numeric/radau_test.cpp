#include "kivo_numeric/radau.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "kivo_numeric/par.hpp"
#include "kivo_numeric/sparse_lu.hpp"

namespace kivo_numeric::radau {
namespace {

using Vec = std::vector<double>;
using Rows = std::vector<std::vector<double>>;
using Pattern = std::vector<std::pair<std::size_t, std::size_t>>;

RhsFn zero_rhs(std::size_t n) {
  return [n](double, std::span<const double>) -> kivo_core::Result<Vec, std::string> { return Vec(n, 0.0); };
}
DenseJacFn zero_jac(std::size_t n) {
  return [n](double, std::span<const double>) -> kivo_core::Result<Rows, std::string> {
    return Rows(n, Vec(n, 0.0));
  };
}
SparseJacFn no_entries() {
  return [](double, std::span<const double>) -> kivo_core::Result<std::vector<Triplet>, std::string> {
    return std::vector<Triplet>{};
  };
}

// y' = A y with A = [[-1, 2], [0, -50]].
RhsFn linear_rhs() {
  return [](double, std::span<const double> y) -> kivo_core::Result<Vec, std::string> {
    return Vec{-y[0] + 2.0 * y[1], -50.0 * y[1]};
  };
}

TEST(RadauCore, StepFactor) {
  const std::pair<double, double> cases[] = {{1.0, 0.9}, {64.0, 0.45}, {1e6, 0.2}, {1e-6, 5.0}, {0.0, 5.0},
                                             {INFINITY, 0.2}};
  for (const auto& [e, f] : cases) EXPECT_NEAR(step_factor(e), f, 1e-15) << e;
}

// The iteration matrix's positions against the plain set of the diagonal
// and the nine block copies of every entry, for ordered patterns (with and
// without diagonal entries, empty rows, repeated rows) and unordered ones
// with repeats.
TEST(RadauCore, IterationPatternHoldsEveryBlockPositionOnceInOrder) {
  const std::vector<std::pair<std::size_t, Pattern>> cases = {
      {1, {}},
      {1, {{0, 0}}},
      {3, {{0, 1}, {2, 0}}},
      {4, {{0, 0}, {0, 3}, {1, 2}, {3, 1}, {3, 3}}},
      {3, {{1, 0}, {1, 1}, {1, 2}}},
      {3, {{2, 1}, {0, 0}, {2, 1}, {1, 2}}},
  };
  for (const auto& [n, pattern] : cases) {
    std::set<std::pair<std::size_t, std::size_t>> want;
    for (std::size_t p = 0; p < 3 * n; ++p) want.emplace(p, p);
    for (const auto& [r, c] : pattern)
      for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t k = 0; k < 3; ++k) want.emplace(i * n + r, k * n + c);
    const Pattern got = iteration_pattern(pattern, n);
    EXPECT_EQ(got, Pattern(want.begin(), want.end())) << "n = " << n << ", " << pattern.size() << " entries";
    // The column form: column by column, rows ascending.
    std::vector<std::set<std::size_t>> columns(3 * n);
    for (const auto& [r, c] : want) columns[c].insert(r);
    const IterationColumns form = iteration_columns(pattern, n);
    ASSERT_EQ(form.col_starts.size(), 3 * n + 1);
    EXPECT_EQ(form.col_starts.front(), 0);
    for (std::size_t c = 0; c < 3 * n; ++c) {
      const std::vector<std::int64_t> rows(form.rows.begin() + form.col_starts[c], form.rows.begin() + form.col_starts[c + 1]);
      EXPECT_EQ(rows, std::vector<std::int64_t>(columns[c].begin(), columns[c].end())) << "n = " << n << ", column " << c;
    }
    // Analysed from either form, the stored structures are the same.
    auto from_positions = sparse_lu::SparseLu::new_with_ordering(3 * n, got, false);
    auto from_columns = sparse_lu::SparseLu::new_from_columns(3 * n, form.col_starts, form.rows);
    ASSERT_TRUE(from_positions.ok() && from_columns.ok());
    EXPECT_TRUE(std::ranges::equal(from_positions->stored_col_starts(), from_columns->stored_col_starts()));
    EXPECT_TRUE(std::ranges::equal(from_positions->stored_rows(), from_columns->stored_rows()));
  }
}

TEST(RadauCore, EntryChecksInOrder) {
  RadauOptions bad_tol;
  bad_tol.abstol = NAN;
  bad_tol.max_time = INFINITY;
  RadauOptions bad_hmin;
  bad_hmin.hmin = INFINITY;
  struct Case {
    Vec y0;
    double t0, t1;
    RadauOptions opts;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{}, 1.0, 1.0, {}, "tspan end must exceed start"},
      {{1.0}, 2.0, 1.0, {}, "tspan end must exceed start"},
      {{1.0}, 0.0, NAN, {}, "tspan end must exceed start"},
      {{1.0}, 0.0, INFINITY, {}, "tspan end must exceed start"},
      {{}, 0.0, 1.0, {}, "empty state"},
      {{1.0, NAN}, 0.0, 1.0, bad_tol, "radau: non-finite initial state"},
      {{1.0}, 0.0, 1.0, bad_tol, "radau: non-finite option abstol = NaN"},
      {{1.0}, 0.0, 1.0, bad_hmin, "radau: non-finite option hmin = inf"},
  };
  for (const auto& c : cases) {
    const std::size_t n = c.y0.size();
    auto d = integrate_radau_with_stats(zero_rhs(n), zero_jac(n), c.y0, c.t0, c.t1, c.opts);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), c.text);
    auto s = integrate_radau_sparse_with_stats(zero_rhs(n), no_entries(), {}, c.y0, c.t0, c.t1, c.opts);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), c.text);
    // An analysis made ahead, even of a pattern it rejects, leaves the
    // entry checks first.
    const Pattern outside = {{n, 0}};
    auto a = integrate_radau_sparse_analysed(zero_rhs(n), no_entries(), analyse_iteration(outside, n), c.y0, c.t0,
                                             c.t1, c.opts);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), c.text);
  }
  const Pattern outside = {{0, 0}, {3, 0}};
  auto p = integrate_radau_sparse_with_stats(zero_rhs(2), no_entries(), outside, Vec{1.0, 1.0}, 0.0, 1.0, {});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error(), "radau: pattern (3,0) out of 0..2");
  auto a = integrate_radau_sparse_analysed(zero_rhs(2), no_entries(), analyse_iteration(outside, 2), Vec{1.0, 1.0},
                                           0.0, 1.0, {});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), p.error());
}

TEST(RadauCore, FirstStepsAndGrowth) {
  struct Case {
    double t1, h0, hmax;
    Vec times;  // the first stored times after t0 = 0
  };
  // y' = 0: every attempt has error 0 and the next step is five times longer.
  const std::vector<Case> cases = {
      {1.0, 0.0, 0.0, {0.01, 0.06, 0.31}},
      {1e-7, 0.0, 0.0, {1e-8, 6e-8, 1e-7}},
      {1.0, 0.0, 0.001, {0.001, 0.002}},
      {1.0, 5.0, 0.0, {1.0}},
  };
  for (const auto& c : cases) {
    RadauOptions o;
    o.h0 = c.h0;
    o.hmax = c.hmax;
    auto r = integrate_radau_with_stats(zero_rhs(1), zero_jac(1), Vec{3.0}, 0.0, c.t1, o);
    ASSERT_TRUE(r.ok()) << r.error();
    const Trajectory& tr = r->first;
    ASSERT_GE(tr.t.size(), c.times.size() + 1);
    for (std::size_t i = 0; i < c.times.size(); ++i) EXPECT_NEAR(tr.t[i + 1], c.times[i], 1e-15) << c.t1 << " " << i;
    EXPECT_EQ(tr.t.back(), c.t1);
    EXPECT_EQ(tr.steps, r->second.accepted);
    EXPECT_EQ(tr.t.size(), r->second.accepted + 1);
    EXPECT_EQ(r->second.rejected, 0u);
  }
}

TEST(RadauCore, DenseAndSparseAgreeWithTheExactSolution) {
  // y(t) = ((1 + 2/49) e^{-t} - 2/49 e^{-50 t}, e^{-50 t}) from (1, 1).
  RadauOptions o;
  o.abstol = o.reltol = 1e-10;
  const DenseJacFn dense = [](double, std::span<const double>) -> kivo_core::Result<Rows, std::string> {
    return Rows{{-1.0, 2.0}, {0.0, -50.0}};
  };
  // Positions in any order, one split in two halves that must be summed.
  const SparseJacFn sparse = [](double, std::span<const double>) -> kivo_core::Result<std::vector<Triplet>, std::string> {
    return std::vector<Triplet>{{1, 1, -50.0}, {0, 1, 2.0}, {0, 0, -0.25}, {0, 0, -0.75}};
  };
  const Pattern pattern = {{0, 0}, {0, 1}, {1, 1}};
  auto d = integrate_radau_with_stats(linear_rhs(), dense, Vec{1.0, 1.0}, 0.0, 1.0, o);
  auto s = integrate_radau_sparse_with_stats(linear_rhs(), sparse, pattern, Vec{1.0, 1.0}, 0.0, 1.0, o);
  ASSERT_TRUE(d.ok()) << d.error();
  ASSERT_TRUE(s.ok()) << s.error();
  const double y0 = (1.0 + 2.0 / 49.0) * std::exp(-1.0) - 2.0 / 49.0 * std::exp(-50.0);
  // The step sizes of the two variants part at rounding level (the error
  // estimate is a small difference), so only the results are compared.
  for (const auto* r : {&*d, &*s}) {
    EXPECT_NEAR(r->first.y.back()[0], y0, 1e-9);
    EXPECT_NEAR(r->first.y.back()[1], std::exp(-50.0), 1e-9);
  }
  const RadauStats& ds = d->second;
  const RadauStats& ss = s->second;
  // Two Jacobians per accepted attempt, one per rejected one. The Jacobian
  // does not move, so the second half step's matrix repeats the first's and
  // keeps its factors: two sparse factorisations per attempt.
  EXPECT_EQ(ds.jac_evals, 2 * ds.accepted + ds.rejected);
  EXPECT_EQ(ss.factorizations, 2 * (ss.accepted + ss.rejected));
  EXPECT_EQ(ds.factorizations, ds.linear_solves);
}

// A constant Jacobian is asked of the callback once and serves every later
// request: the run is the one that asks every time, bit for bit, with the
// same counts.
TEST(RadauCore, AConstantJacobianIsEvaluatedOnceAndCountedAtEveryUse) {
  RadauOptions o;
  o.abstol = o.reltol = 1e-8;
  int calls = 0;
  const SparseJacFn sparse = [&calls](double, std::span<const double>)
      -> kivo_core::Result<std::vector<Triplet>, std::string> {
    ++calls;
    return std::vector<Triplet>{{1, 1, -50.0}, {0, 1, 2.0}, {0, 0, -1.0}};
  };
  const Pattern pattern = {{0, 0}, {0, 1}, {1, 1}};
  auto asked = integrate_radau_sparse_with_stats(linear_rhs(), sparse, pattern, Vec{1.0, 1.0}, 0.0, 1.0, o);
  ASSERT_TRUE(asked.ok()) << asked.error();
  const int asked_calls = calls;
  calls = 0;
  auto kept = integrate_radau_sparse_with_stats(linear_rhs(), sparse, pattern, Vec{1.0, 1.0}, 0.0, 1.0, o, true);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(static_cast<uint64_t>(asked_calls), asked->second.jac_evals);
  EXPECT_EQ(kept->second, asked->second);
  EXPECT_EQ(kept->first.t, asked->first.t);
  EXPECT_EQ(kept->first.y, asked->first.y);
  EXPECT_GT(kept->second.jac_evals, 2u);
}

TEST(RadauCore, SparseFactorsServeOnlyTheMatrixTheyWereMadeFrom) {
  // y' = -y² from 1: y(t) = 1/(1 + t). The Jacobian -2y moves from point to
  // point, so every step call factors anew; a kept factorisation of another
  // Jacobian would still converge, but the count shows it.
  const RhsFn rhs = [](double, std::span<const double> y) -> kivo_core::Result<Vec, std::string> {
    return Vec{-y[0] * y[0]};
  };
  const SparseJacFn jac = [](double, std::span<const double> y)
      -> kivo_core::Result<std::vector<Triplet>, std::string> { return std::vector<Triplet>{{0, 0, -2.0 * y[0]}}; };
  RadauOptions o;
  o.abstol = o.reltol = 1e-10;
  auto r = integrate_radau_sparse_with_stats(rhs, jac, Pattern{{0, 0}}, Vec{1.0}, 0.0, 1.0, o);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NEAR(r->first.y.back()[0], 0.5, 1e-9);
  EXPECT_EQ(r->second.factorizations, 3 * (r->second.accepted + r->second.rejected));
}

// The sparse run factors the half step's matrix on a second object while
// the full step iterates: with a helper thread and without one it is the
// same run, bit for bit, with the same counts. Each pair of states is a
// damped oscillator u' = -b v, v' = b u - c v - v³ whose Jacobian moves with
// the state; u's rows have no diagonal entry of their own, so as the steps
// grow far beyond the time scale 1/b the kept pivot order's pivots shrink
// against their rows and fresh factorisations choose new orders on the way.
TEST(RadauCore, FactorisationsAheadOnASecondObjectGiveTheOneObjectRun) {
  constexpr std::size_t pairs = 6, n = 2 * pairs;
  auto b = [](std::size_t k) { return 1e3 * static_cast<double>(k + 1); };
  const RhsFn rhs = [&](double, std::span<const double> y) -> kivo_core::Result<Vec, std::string> {
    Vec d(n);
    for (std::size_t k = 0; k < pairs; ++k) {
      const double u = y[2 * k], v = y[2 * k + 1];
      d[2 * k] = -b(k) * v;
      d[2 * k + 1] = b(k) * u - 0.5 * b(k) * v - v * v * v;
    }
    return d;
  };
  const SparseJacFn jac = [&](double, std::span<const double> y)
      -> kivo_core::Result<std::vector<Triplet>, std::string> {
    std::vector<Triplet> j;
    for (std::size_t k = 0; k < pairs; ++k) {
      const double v = y[2 * k + 1];
      j.push_back({2 * k, 2 * k + 1, -b(k)});
      j.push_back({2 * k + 1, 2 * k, b(k)});
      j.push_back({2 * k + 1, 2 * k + 1, -0.5 * b(k) - 3.0 * v * v});
    }
    return j;
  };
  Pattern pattern;
  for (std::size_t k = 0; k < pairs; ++k) {
    pattern.emplace_back(2 * k, 2 * k + 1);
    pattern.emplace_back(2 * k + 1, 2 * k);
    pattern.emplace_back(2 * k + 1, 2 * k + 1);
  }
  RadauOptions o;
  o.abstol = o.reltol = 1e-8;
  o.h0 = 1e-6;
  Vec y0(n, 0.0);
  for (std::size_t k = 0; k < pairs; ++k) y0[2 * k] = 1.0;
  struct Threads {
    explicit Threads(std::size_t count) { par::set_global_threads(count); }
    ~Threads() { par::set_global_threads(0); }
  };
  // With `ahead` the analysis is made first, on another thread.
  auto run = [&](std::size_t threads, bool ahead) {
    Threads t(threads);
    if (!ahead) return integrate_radau_sparse_with_stats(rhs, jac, pattern, y0, 0.0, 100.0, o);
    auto analysed = std::async(std::launch::async, [&] { return analyse_iteration(pattern, n); });
    return integrate_radau_sparse_analysed(rhs, jac, analysed.get(), y0, 0.0, 100.0, o);
  };
  auto one = run(1, false);
  ASSERT_TRUE(one.ok()) << one.error();
  // Two threads factor the expected step ahead; three also factor each
  // step's own matrix beside its first right-hand sides.
  for (std::size_t threads : {1u, 2u, 3u}) {
    for (bool ahead : {false, true}) {
      if (threads == 1 && !ahead) continue;
      auto more = run(threads, ahead);
      ASSERT_TRUE(more.ok()) << more.error();
      EXPECT_EQ(more->second, one->second) << threads << ahead;
      EXPECT_EQ(more->first.t, one->first.t) << threads << ahead;
      EXPECT_EQ(more->first.y, one->first.y) << threads << ahead;
    }
  }
  EXPECT_GT(one->second.accepted, 10u);
  // The oscillators decay to rest.
  for (double x : one->first.y.back()) EXPECT_LT(std::abs(x), 1e-3);
}

// A linear RC chain, whose half steps share one Jacobian: the second half
// step repeats the first one's factors and solves with them while a helper
// may still be making their row-ordered copy, and the next attempt's
// factorisation takes an object the copy no longer reads. With a kept
// Jacobian, a Jacobian asked anew at every use, a first step far too large
// (rejections first) and one to grow from, every run on helpers gives the
// one-thread run bit for bit.
TEST(RadauCore, HalfStepsSolvingBesideTheirFactorsCopyGiveTheOneObjectRun) {
  constexpr std::size_t n = 300;
  // Node k leaks to ground and couples to its neighbours; node 0 is driven.
  auto coupling = [](std::size_t k) { return 50.0 + static_cast<double>(k % 7); };
  const RhsFn rhs = [&](double t, std::span<const double> y) -> kivo_core::Result<Vec, std::string> {
    Vec d(n);
    for (std::size_t k = 0; k < n; ++k) {
      double v = -0.5 * y[k];
      if (k > 0) v += coupling(k) * (y[k - 1] - y[k]);
      if (k + 1 < n) v += coupling(k + 1) * (y[k + 1] - y[k]);
      d[k] = v;
    }
    d[0] += std::sin(3.0 * t);
    return d;
  };
  const SparseJacFn jac = [&](double, std::span<const double>) -> kivo_core::Result<std::vector<Triplet>, std::string> {
    std::vector<Triplet> j;
    for (std::size_t k = 0; k < n; ++k) {
      double diagonal = -0.5;
      if (k > 0) {
        j.push_back({k, k - 1, coupling(k)});
        diagonal -= coupling(k);
      }
      j.push_back({k, k, 0.0});
      const std::size_t at = j.size() - 1;
      if (k + 1 < n) {
        j.push_back({k, k + 1, coupling(k + 1)});
        diagonal -= coupling(k + 1);
      }
      j[at].value = diagonal;
    }
    return j;
  };
  Pattern pattern;
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t c = k == 0 ? 0 : k - 1; c <= std::min(k + 1, n - 1); ++c) pattern.emplace_back(k, c);
  struct Threads {
    explicit Threads(std::size_t count) { par::set_global_threads(count); }
    ~Threads() { par::set_global_threads(0); }
  };
  struct Case {
    bool kept;
    double h0;
  };
  for (const Case c : {Case{true, 0.5}, Case{true, 1e-5}, Case{false, 0.5}, Case{false, 1e-5}}) {
    RadauOptions o;
    o.abstol = o.reltol = 1e-7;
    o.h0 = c.h0;
    auto run = [&](std::size_t threads) {
      Threads t(threads);
      return integrate_radau_sparse_with_stats(rhs, jac, pattern, Vec(n, 0.0), 0.0, 4.0, o, c.kept);
    };
    auto one = run(1);
    ASSERT_TRUE(one.ok()) << one.error();
    EXPECT_GT(one->second.accepted, 5u) << c.kept << " " << c.h0;
    if (c.h0 > 0.1) {
      EXPECT_GT(one->second.rejected, 0u) << c.kept;
    }
    for (std::size_t threads : {2u, 3u}) {
      auto more = run(threads);
      ASSERT_TRUE(more.ok()) << more.error();
      EXPECT_EQ(more->second, one->second) << threads << " " << c.kept << " " << c.h0;
      EXPECT_EQ(more->first.t, one->first.t) << threads << " " << c.kept << " " << c.h0;
      EXPECT_EQ(more->first.y, one->first.y) << threads << " " << c.kept << " " << c.h0;
    }
  }
}

// A Jacobian whose iteration matrix overflows for the full step but not
// for its halves, from the first or from the second step on: the step that
// meets it factors on a helper with more threads (the first one also on
// the second object beside this thread), and every run ends there with the
// error the one-thread run reports, rather than going on with other
// factors.
TEST(RadauCore, AnOverflowingIterationMatrixOnAHelperEndsTheRunAsWithoutOne) {
  const Pattern pattern = {{0, 0}, {0, 1}, {1, 1}, {2, 2}};
  const RhsFn decay = [](double, std::span<const double> y) -> kivo_core::Result<Vec, std::string> {
    return Vec{-y[0] + 0.5 * y[1], -y[1], -2.0 * y[2]};
  };
  RadauOptions o;
  o.h0 = o.hmax = 400.0;
  struct Threads {
    explicit Threads(std::size_t count) { par::set_global_threads(count); }
    ~Threads() { par::set_global_threads(0); }
  };
  for (const double overflow_from : {0.0, 1.0}) {
    SCOPED_TRACE(overflow_from);
    // Steps of 400: the largest product -h·a_ik·d is 205·d for the full
    // step and half that for the half steps.
    const SparseJacFn jac = [&](double t, std::span<const double>)
        -> kivo_core::Result<std::vector<Triplet>, std::string> {
      const double d = t >= overflow_from ? -1.5e306 : -1.0;
      return std::vector<Triplet>{{0, 0, d}, {0, 1, 0.5}, {1, 1, -1.0}, {2, 2, -2.0}};
    };
    std::vector<std::string> errors;
    for (std::size_t threads : {1u, 2u, 3u}) {
      Threads t(threads);
      auto r = integrate_radau_sparse_with_stats(decay, jac, pattern, Vec{1.0, 1.0, 1.0}, 0.0, 2000.0, o);
      ASSERT_FALSE(r.ok()) << threads;
      errors.push_back(r.error());
    }
    EXPECT_NE(errors[0].find("non-finite"), std::string::npos) << errors[0];
    EXPECT_EQ(errors[1], errors[0]);
    EXPECT_EQ(errors[2], errors[0]);
  }
}

TEST(RadauCore, UnconvergedStepReturnsAfterTwentyCorrections) {
  // A right-hand side that never settles: each call gives the next value of
  // an alternating sequence, so no iterate converges.
  int calls = 0;
  const RhsFn restless = [&](double, std::span<const double>) -> kivo_core::Result<Vec, std::string> {
    return Vec{(calls++ % 2 == 0) ? 1.0 : -1.0};
  };
  RadauStats dense;
  auto d = radau_step_with_jac(restless, Rows{{0.0}}, 0.0, Vec{1.0}, 0.1, dense);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(dense, (RadauStats{0, 0, 60, 0, 20, 20}));

  const std::vector<sparse_lu::Position> m = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {2, 0}, {2, 1}, {2, 2}};
  auto lu = sparse_lu::SparseLu::new_with_ordering(3, m, false);
  ASSERT_TRUE(lu.ok());
  RadauStats sparse;
  const std::vector<Triplet> j = {{0, 0, 0.0}};
  auto s = radau_step_sparse_with_jac(restless, j, *lu, 0.0, Vec{1.0}, 0.1, sparse);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(sparse, (RadauStats{0, 0, 60, 0, 1, 20}));
}

// A step given a Jacobian with a value that is not finite, before or after
// finite ones of its row or overflowing in the iteration matrix, reports it
// instead of factoring it.
TEST(RadauCore, NonFiniteIterationMatrixEntriesAreReported) {
  const Pattern pattern = {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {2, 2}};
  const std::vector<std::vector<Triplet>> jacobians = {
      {{0, 0, NAN}, {0, 1, 1.0}, {0, 2, 1.0}, {1, 1, -1.0}, {2, 2, -1.0}},
      {{0, 0, -1.0}, {0, 1, NAN}, {0, 2, 1.0}, {1, 1, -1.0}, {2, 2, -1.0}},
      {{0, 0, -1.0}, {0, 1, INFINITY}, {0, 2, 1.0}, {1, 1, -1.0}, {2, 2, -1.0}},
      {{0, 0, -1.0}, {0, 1, 1e308}, {0, 2, 1.0}, {1, 1, -1.0}, {2, 2, -1.0}},
  };
  const RhsFn decay = [](double, std::span<const double> y) -> kivo_core::Result<Vec, std::string> {
    return Vec{-y[0], -y[1], -y[2]};
  };
  for (const auto& j : jacobians) {
    auto lu = sparse_lu::SparseLu::new_with_ordering(9, iteration_pattern(pattern, 3), false);
    ASSERT_TRUE(lu.ok());
    RadauStats stats;
    auto s = radau_step_sparse_with_jac(decay, j, *lu, 0.0, Vec{1.0, 1.0, 1.0}, 10.0, stats);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().find("non-finite"), std::string::npos) << s.error();
  }
}

TEST(RadauCore, CallbackFailuresEndTheRun) {
  const RhsFn inf_at_second_stage = [](double t, std::span<const double>) -> kivo_core::Result<Vec, std::string> {
    return Vec{t > 0.005 ? INFINITY : 0.0};
  };
  const RhsFn short_rhs = [](double, std::span<const double>) -> kivo_core::Result<Vec, std::string> {
    return Vec{0.0};
  };
  const RhsFn failing = [](double, std::span<const double>) -> kivo_core::Result<Vec, std::string> {
    return kivo_core::err(std::string("structural: boom"));
  };
  const DenseJacFn wrong_shape = [](double, std::span<const double>) -> kivo_core::Result<Rows, std::string> {
    return Rows{{0.0, 0.0}, {0.0}};
  };
  const DenseJacFn nan_jac = [](double, std::span<const double>) -> kivo_core::Result<Rows, std::string> {
    return Rows{{0.0, NAN}, {0.0, 0.0}};
  };
  struct Case {
    RhsFn rhs;
    DenseJacFn jac;
    std::size_t n;
    const char* text;
  };
  // Over [0, 1] the first attempt is 0.01; its second stage lies at
  // 0.01 * (4 + sqrt(6)) / 10.
  const std::vector<Case> cases = {
      {inf_at_second_stage, zero_jac(1), 1, "radau: non-finite rhs at t = 0.006449489742783178"},
      {short_rhs, zero_jac(2), 2, "radau: right-hand side returned 1 values for 2 states"},
      {failing, zero_jac(1), 1, "structural: boom"},
      {zero_rhs(2), wrong_shape, 2, "radau: Jacobian is not 2x2"},
      {zero_rhs(2), nan_jac, 2, "radau: non-finite Jacobian at t = 0"},
  };
  for (const auto& c : cases) {
    auto r = integrate_radau_with_stats(c.rhs, c.jac, Vec(c.n, 1.0), 0.0, 1.0, {});
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }

  struct SparseCase {
    std::vector<Triplet> entries;
    const char* text;
  };
  const std::vector<SparseCase> sparse_cases = {
      {{{0, 0, 1.0}, {0, 1, NAN}}, "radau: non-finite Jacobian at t = 0 (0,1) = NaN"},
      {{{0, 5, 1.0}}, "radau: Jacobian index (0,5) out of 0..2"},
      {{{1, 0, 1.0}}, "sparse: (1,0) outside the pattern"},
  };
  const Pattern diagonal = {{0, 0}, {1, 1}};
  for (const auto& c : sparse_cases) {
    const SparseJacFn jac = [&](double, std::span<const double>) -> kivo_core::Result<std::vector<Triplet>, std::string> {
      return c.entries;
    };
    auto r = integrate_radau_sparse_with_stats(zero_rhs(2), jac, diagonal, Vec{1.0, 1.0}, 0.0, 1.0, {});
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }
}

TEST(RadauCore, EstimatesThatCannotJudgeAStepEndTheRun) {
  // Zero tolerances on a zero state: every error term is 0/0.
  RadauOptions o;
  o.abstol = o.reltol = 0.0;
  o.hmin = 0.01;
  auto nan_err = integrate_radau_with_stats(zero_rhs(1), zero_jac(1), Vec{0.0}, 0.0, 1.0, o);
  ASSERT_FALSE(nan_err.ok());
  EXPECT_EQ(nan_err.error(), "radau: non-finite error estimate at t = 0, h = 0.01");

  // A step far below the spacing of doubles at the current time.
  RadauOptions tiny;
  tiny.h0 = 1.0;
  tiny.hmax = 1.0;
  auto stuck = integrate_radau_with_stats(zero_rhs(1), zero_jac(1), Vec{1.0}, 1e20, 1e20 + 65536.0, tiny);
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error(), "radau: step no longer advances time at t = 100000000000000000000, h = 1");
}

}  // namespace
}  // namespace kivo_numeric::radau
