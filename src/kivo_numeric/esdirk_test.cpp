// Tests of the ESDIRK core: entry checks, the first-step estimate, accuracy
// on reference problems (Van der Pol, Robertson, a stiff ladder) over every
// stage-system kind, the step controller's observable rules and the texts
// that end a run.
#include "kivo_numeric/esdirk.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kivo_numeric::esdirk {
namespace {

using Vec = std::vector<double>;
using Trips = std::vector<Triplet>;
using kivo_core::Result;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

template <class R>
std::string error_text(const R& r) {
  return r.ok() ? std::string("<ok>") : r.error();
}

// One test problem: its right-hand side and its analytic Jacobian.
struct Problem {
  RhsFn rhs;
  TripletFn jac;
  std::vector<Position> pattern;
};

Problem van_der_pol(double mu) {
  Problem p;
  p.rhs = [mu](double, std::span<const double> y) -> Result<Vec, std::string> {
    return Vec{y[1], mu * (1.0 - y[0] * y[0]) * y[1] - y[0]};
  };
  p.jac = [mu](double, std::span<const double> y) -> Result<Trips, std::string> {
    return Trips{{0, 1, 1.0}, {1, 0, -2.0 * mu * y[0] * y[1] - 1.0}, {1, 1, mu * (1.0 - y[0] * y[0])}};
  };
  p.pattern = {{0, 1}, {1, 0}, {1, 1}};
  return p;
}

Problem robertson() {
  Problem p;
  p.rhs = [](double, std::span<const double> y) -> Result<Vec, std::string> {
    return Vec{-0.04 * y[0] + 1e4 * y[1] * y[2], 0.04 * y[0] - 1e4 * y[1] * y[2] - 3e7 * y[1] * y[1],
               3e7 * y[1] * y[1]};
  };
  p.jac = [](double, std::span<const double> y) -> Result<Trips, std::string> {
    return Trips{{0, 0, -0.04},
                 {0, 1, 1e4 * y[2]},
                 {0, 2, 1e4 * y[1]},
                 {1, 0, 0.04},
                 {1, 1, -1e4 * y[2] - 6e7 * y[1]},
                 {1, 2, -1e4 * y[1]},
                 {2, 1, 6e7 * y[1]}};
  };
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < 3; ++c) p.pattern.emplace_back(r, c);
  return p;
}

// x_i' = (N+1)²·(x_{i-1} - 2·x_i + x_{i+1}) with x_0 = x_{N+1} = 0.
Problem ladder(std::size_t n) {
  const double k = static_cast<double>((n + 1) * (n + 1));
  Problem p;
  p.rhs = [n, k](double, std::span<const double> x) -> Result<Vec, std::string> {
    Vec d(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double left = i > 0 ? x[i - 1] : 0.0;
      const double right = i + 1 < n ? x[i + 1] : 0.0;
      d[i] = k * (left - 2.0 * x[i] + right);
    }
    return d;
  };
  p.jac = [n, k](double, std::span<const double>) -> Result<Trips, std::string> {
    Trips t;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) t.push_back({i, i - 1, k});
      t.push_back({i, i, -2.0 * k});
      if (i + 1 < n) t.push_back({i, i + 1, k});
    }
    return t;
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) p.pattern.emplace_back(i, i - 1);
    p.pattern.emplace_back(i, i);
    if (i + 1 < n) p.pattern.emplace_back(i, i + 1);
  }
  return p;
}

enum class Kind { DenseDifferences, DenseTriplets, Sparse };

Result<EsdirkRun, std::string> run(const Problem& p, Kind kind, const Vec& y0, double t0, double t1,
                                   const EsdirkOptions& o) {
  switch (kind) {
    case Kind::DenseDifferences:
      return integrate_esdirk_core(p.rhs, DenseStageSystem::with_differences(y0.size(), p.rhs), y0, t0, t1, o);
    case Kind::DenseTriplets:
      return integrate_esdirk_core(p.rhs, DenseStageSystem::with_triplets(y0.size(), p.jac), y0, t0, t1, o);
    case Kind::Sparse:
      return integrate_esdirk_sparse_with_stats(p.rhs, p.jac, p.pattern, y0, t0, t1, o);
  }
  return kivo_core::err(std::string("unreachable"));
}

const char* kind_name(Kind k) {
  return k == Kind::DenseDifferences ? "dense differences" : k == Kind::DenseTriplets ? "dense triplets" : "sparse";
}

EsdirkOptions tolerances(double abstol, double reltol) {
  EsdirkOptions o;
  o.abstol = abstol;
  o.reltol = reltol;
  return o;
}

// The trajectory a core returns: starts at (t0, y0), one row per accepted
// step, ends exactly on t1, times strictly increasing.
void expect_well_formed(const EsdirkRun& run, const Vec& y0, double t0, double t1) {
  const Trajectory& tr = run.first;
  ASSERT_EQ(tr.t.size(), tr.y.size());
  ASSERT_GE(tr.t.size(), 2u);
  EXPECT_EQ(tr.t.front(), t0);
  EXPECT_EQ(tr.y.front(), y0);
  EXPECT_EQ(tr.t.back(), t1);
  EXPECT_EQ(tr.steps, tr.t.size() - 1);
  EXPECT_EQ(run.second.accepted, tr.steps);
  for (std::size_t i = 1; i < tr.t.size(); ++i) EXPECT_GT(tr.t[i], tr.t[i - 1]);
}

TEST(EsdirkValidate, FirstFailingCheckIsReported) {
  const EsdirkOptions ok;
  auto with = [](auto change) {
    EsdirkOptions o;
    change(o);
    return o;
  };
  struct Case {
    Vec y0;
    double t0, t1;
    EsdirkOptions o;
    std::string text;
  };
  const std::string tspan = "esdirk: tspan end must exceed start and be finite";
  const std::vector<Case> cases{
      {{}, 1.0, 1.0, ok, tspan},
      {{1.0}, 2.0, 1.0, ok, tspan},
      {{1.0}, 0.0, kNaN, ok, tspan},
      {{1.0}, -kInf, 1.0, ok, tspan},
      {{}, 0.0, 1.0, ok, "esdirk: empty state"},
      {{1.0, kNaN}, 0.0, 1.0, ok, "esdirk: non-finite initial state"},
      {{1.0}, 0.0, 1.0, with([](EsdirkOptions& o) { o.hmin = -0.5; }), "esdirk: invalid option hmin = -0.5"},
      {{1.0}, 0.0, 1.0, with([](EsdirkOptions& o) { o.hmax = -1.0; o.h0 = kInf; }),
       "esdirk: invalid option h0 = inf"},
      {{1.0}, 0.0, 1.0, with([](EsdirkOptions& o) { o.max_time = kNaN; }),
       "esdirk: invalid option max_time = NaN"},
      {{1.0}, 0.0, 1.0, with([](EsdirkOptions& o) { o.abstol = 0.0; o.reltol = 0.0; }),
       "esdirk: abstol and reltol cannot both be zero"},
      {{1.0}, 0.0, 1.0, with([](EsdirkOptions& o) { o.hmin = -0.0; o.abstol = 0.0; }), "<ok>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_text(validate_inputs(c.y0, c.t0, c.t1, c.o)), c.text);
  }
  // The integration entries report the same texts; the sparse entry checks
  // its pattern first.
  const Problem p = ladder(3);
  EXPECT_EQ(error_text(run(p, Kind::DenseTriplets, {1.0, 1.0, 1.0}, 1.0, 1.0, ok)), tspan);
  const std::vector<Position> bad{{0, 1}, {3, 0}};
  EXPECT_EQ(error_text(integrate_esdirk_sparse_with_stats(p.rhs, p.jac, bad, Vec{1.0, 1.0, 1.0}, 1.0, 1.0, ok)),
            "esdirk: pattern (3,0) out of 0..3");
}

TEST(EsdirkNorm, WeightsAndEdgeCases) {
  EXPECT_TRUE(std::isnan(wrms_norm({}, {}, {}, 1.0, 1.0)));
  // Weights 1 + 1·max(|a|, |b|): 2 and 4; the NaN operand is skipped.
  const Vec v{2.0, 4.0};
  const Vec a{1.0, kNaN};
  const Vec b{-0.5, -3.0};
  EXPECT_DOUBLE_EQ(wrms_norm(v, a, b, 1.0, 1.0), 1.0);
  EXPECT_DOUBLE_EQ(wrms_norm(Vec{3.0}, Vec{0.0}, Vec{0.0}, 1.0, 0.5), 3.0);
}

TEST(EsdirkInitialStep, EstimateAndBounds) {
  int calls = 0;
  RhsFn zero = [&calls](double, std::span<const double> y) -> Result<Vec, std::string> {
    ++calls;
    return Vec(y.size(), 0.0);
  };
  const Vec y0{0.0, 0.0};
  const Vec f0{0.0, 0.0};
  struct Case {
    const char* what;
    double t1, h0, hmin, hmax, want;
    int calls;
  };
  const std::vector<Case> cases{
      {"zero state and zero slope", 1.0, 0.0, 0.0, 0.0, 1e-6, 1},
      {"h0 under the cap", 1.0, 0.5, 0.0, 0.0, 0.5, 0},
      {"h0 cut by hmax", 1.0, 0.5, 0.0, 0.1, 0.1, 0},
      {"floor above the span: the span wins", 1.0, 0.0, 2.0, 0.0, 1.0, 1},
      {"floor above the cap: the cap wins", 1.0, 0.3, 0.5, 0.2, 0.2, 0},
      {"short span", 1e-7, 0.0, 0.0, 0.0, 1e-7, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    calls = 0;
    EsdirkOptions o;
    o.h0 = c.h0;
    o.hmin = c.hmin;
    o.hmax = c.hmax;
    EsdirkStats stats;
    auto h = estimate_initial_step(zero, 0.0, c.t1, y0, f0, o, stats);
    ASSERT_TRUE(h.ok()) << error_text(h);
    EXPECT_DOUBLE_EQ(h.value(), c.want);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(stats.rhs_evals, static_cast<std::uint64_t>(c.calls));
  }
  // The first attempt of a run uses that step.
  EsdirkOptions o;
  auto r = integrate_esdirk_core(zero, DenseStageSystem::with_differences(2, zero), y0, 0.0, 1.0, o);
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_DOUBLE_EQ(r.value().first.t[1], 1e-6);

  // A trial derivative that is not finite gives a tenth of the trial step.
  RhsFn blows = [](double t, std::span<const double>) -> Result<Vec, std::string> {
    return Vec{t > 0.0 ? kInf : 1.0};
  };
  EsdirkStats stats;
  auto h = estimate_initial_step(blows, 0.0, 1.0, Vec{0.0}, Vec{1.0}, o, stats);
  ASSERT_TRUE(h.ok());
  EXPECT_DOUBLE_EQ(h.value(), 1e-7);
}

// Van der Pol, mu = 1, from (2, 0): reference x(10) and x(20).
TEST(EsdirkCore, VanDerPolReferenceOnEveryStageSystem) {
  const Problem p = van_der_pol(1.0);
  const Vec y0{2.0, 0.0};
  struct Case {
    double tol, accuracy;
  };
  for (const Case c : {Case{0.0, 1e-3}, Case{1e-10, 1e-6}}) {
    const EsdirkOptions o = c.tol > 0.0 ? tolerances(c.tol, c.tol) : EsdirkOptions{};
    for (Kind kind : {Kind::DenseDifferences, Kind::DenseTriplets, Kind::Sparse}) {
      SCOPED_TRACE(std::string(kind_name(kind)) + " tol " + std::to_string(c.tol));
      auto to10 = run(p, kind, y0, 0.0, 10.0, o);
      auto to20 = run(p, kind, y0, 0.0, 20.0, o);
      ASSERT_TRUE(to10.ok()) << error_text(to10);
      ASSERT_TRUE(to20.ok()) << error_text(to20);
      expect_well_formed(to20.value(), y0, 0.0, 20.0);
      EXPECT_NEAR(to10.value().first.y.back()[0], -2.0083407826, c.accuracy);
      EXPECT_NEAR(to20.value().first.y.back()[0], 2.0081497622, c.accuracy);
    }
  }
}

TEST(EsdirkCore, RobertsonReference) {
  const Problem p = robertson();
  const Vec y0{1.0, 0.0, 0.0};
  for (Kind kind : {Kind::DenseDifferences, Kind::DenseTriplets, Kind::Sparse}) {
    SCOPED_TRACE(kind_name(kind));
    auto r = run(p, kind, y0, 0.0, 40.0, tolerances(1e-10, 1e-8));
    ASSERT_TRUE(r.ok()) << error_text(r);
    expect_well_formed(r.value(), y0, 0.0, 40.0);
    const Vec& y = r.value().first.y.back();
    EXPECT_NEAR(y[0], 0.7158270687, 1e-6);
    EXPECT_NEAR(y[1], 9.185534765e-6, 1e-9);
    EXPECT_NEAR(y[2], 0.2841637457, 1e-6);
  }
}

// Far out, y1 = 2.08322947e-6 at 1e9 and 2.08334015e-8 at 1e11 (a converged
// Radau IIA run) and y2 ~ 1e-13: both at or below abstol. Stages solved
// only to the weighted test leave them unresolved; y1 then drifts to a
// fraction of its value over thousands of rejected-and-retried steps.
TEST(EsdirkCore, RobertsonFarOutKeepsItsTraceSpecies) {
  const Problem p = robertson();
  const Vec y0{1.0, 0.0, 0.0};
  for (const auto& [t1, y1] : {std::pair{1e9, 2.08322947e-6}, std::pair{1e11, 2.08334015e-8}}) {
    SCOPED_TRACE(t1);
    auto r = run(p, Kind::Sparse, y0, 0.0, t1, tolerances(1e-8, 1e-6));
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_NEAR(r.value().first.y.back()[0], y1, 0.02 * y1);
    for (const Vec& row : r.value().first.y) EXPECT_GE(row[0], 0.0);
    EXPECT_LT(r.value().second.accepted, 4000u);
  }
}

// A linear stiff system: one Jacobian serves the whole run, factorisations
// are reused across steps, and the counters match what the callbacks saw.
TEST(EsdirkCore, LinearLadderKeepsJacobianAndReusesFactors) {
  const std::size_t n = 12;
  Problem p = ladder(n);
  std::uint64_t rhs_calls = 0;
  const RhsFn inner = p.rhs;
  p.rhs = [&rhs_calls, inner](double t, std::span<const double> x) {
    ++rhs_calls;
    return inner(t, x);
  };
  Vec x0(n);
  for (std::size_t i = 0; i < n; ++i) x0[i] = std::sin(M_PI * static_cast<double>(i + 1) / (n + 1));
  // The slowest mode decays as exp(-lambda·t), lambda = 4·(N+1)²·sin²(pi/(2(N+1))).
  const double lambda = 4.0 * (n + 1) * (n + 1) * std::pow(std::sin(M_PI / (2.0 * (n + 1))), 2);
  Vec last_dense;
  for (Kind kind : {Kind::DenseTriplets, Kind::Sparse}) {
    SCOPED_TRACE(kind_name(kind));
    rhs_calls = 0;
    auto r = run(p, kind, x0, 0.0, 1.0, tolerances(1e-10, 1e-8));
    ASSERT_TRUE(r.ok()) << error_text(r);
    expect_well_formed(r.value(), x0, 0.0, 1.0);
    const EsdirkStats& s = r.value().second;
    EXPECT_EQ(s.jac_evals, 1u);
    EXPECT_EQ(s.newton_failures, 0u);
    EXPECT_LT(s.factorizations, s.accepted);
    EXPECT_EQ(s.rhs_evals, rhs_calls);
    const Vec& x = r.value().first.y.back();
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], x0[i] * std::exp(-lambda), 1e-8);
    if (kind == Kind::DenseTriplets) {
      last_dense = x;
    } else {
      for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], last_dense[i], 1e-12);
    }
  }
}

// The stage matrix's pattern is the same set whether the Jacobian pattern
// comes in strict order (with or without its diagonal) or shuffled with
// repeats: the runs agree bit for bit.
TEST(EsdirkCore, StagePatternDoesNotDependOnThePatternsOrder) {
  const std::size_t n = 9;
  const Problem p = ladder(n);
  Vec x0(n);
  for (std::size_t i = 0; i < n; ++i) x0[i] = 1.0 + 0.1 * static_cast<double>(i);
  auto reference = run(p, Kind::Sparse, x0, 0.0, 0.1, tolerances(1e-8, 1e-8));
  ASSERT_TRUE(reference.ok()) << error_text(reference);
  std::vector<Position> off_diagonal, shuffled;
  for (const Position& q : p.pattern)
    if (q.first != q.second) off_diagonal.push_back(q);
  shuffled.assign(p.pattern.rbegin(), p.pattern.rend());
  shuffled.push_back(p.pattern[4]);
  for (const auto& pattern : {off_diagonal, shuffled}) {
    Problem q = p;
    q.pattern = pattern;
    auto r = run(q, Kind::Sparse, x0, 0.0, 0.1, tolerances(1e-8, 1e-8));
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(r->first.t, reference->first.t);
    EXPECT_EQ(r->first.y, reference->first.y);
    EXPECT_EQ(r->second, reference->second);
  }
}

TEST(EsdirkCore, RejectionFactorAndStepLimit) {
  // Rejected attempts shrink by min(0.5, max(0.1, 0.9·err^(-1/4))).
  struct Case {
    double err, factor;
  };
  for (const Case c : {Case{4.0, 0.5}, Case{100.0, 0.9 * std::pow(100.0, -0.25)}, Case{1e6, 0.1}}) {
    EXPECT_DOUBLE_EQ(rejection_factor(c.err), c.factor) << c.err;
  }
  // A first step far too large for the tolerance is rejected, then accepted
  // at a smaller size.
  const Problem decay = ladder(1);
  EsdirkOptions big = tolerances(1e-10, 1e-10);
  big.h0 = 0.5;
  auto r = run(decay, Kind::DenseTriplets, Vec{1.0}, 0.0, 1.0, big);
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_GT(r.value().second.rejected, 0u);
  EXPECT_LE(r.value().first.t[1], 0.25);

  // Three steps of 0.1 fit into max_steps = 3; a fourth acceptance fails.
  EsdirkOptions fixed = tolerances(1e-3, 1e-3);
  fixed.h0 = 0.1;
  fixed.hmax = 0.1;
  fixed.max_steps = 3;
  auto three = run(decay, Kind::DenseTriplets, Vec{1.0}, 0.0, 0.3, fixed);
  ASSERT_TRUE(three.ok()) << error_text(three);
  EXPECT_EQ(three.value().first.steps, 3u);
  EXPECT_EQ(error_text(run(decay, Kind::DenseTriplets, Vec{1.0}, 0.0, 0.4, fixed)), "esdirk: step limit exceeded");
}

TEST(EsdirkCore, RunEndingTexts) {
  const Problem vdp = van_der_pol(1.0);
  const Vec y0{2.0, 0.0};
  EsdirkOptions o;
  o.hmin = 1e-3;
  struct Case {
    const char* what;
    RhsFn rhs;
    std::string text;
  };
  auto fails_after = [vdp](double t_fail, Result<Vec, std::string> answer) -> RhsFn {
    return [vdp, t_fail, answer](double t, std::span<const double> y) -> Result<Vec, std::string> {
      if (t > t_fail) return answer;
      return vdp.rhs(t, y);
    };
  };
  const std::vector<Case> cases{
      {"callback error at the start", fails_after(-1.0, kivo_core::err(std::string("structural: boom"))),
       "structural: boom"},
      {"non-finite start", fails_after(-1.0, Vec{kNaN, 0.0}), "esdirk: non-finite rhs at t = 0"},
      {"wrong length at the start", fails_after(-1.0, Vec{1.0}), "esdirk: non-finite rhs at t = 0"},
      {"callback error at the minimum step", fails_after(0.5, kivo_core::err(std::string("eval failed"))),
       "eval failed"},
      {"wrong length in a stage", fails_after(0.5, Vec{1.0}), "esdirk: rhs length 1 != state length 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = integrate_esdirk_core(c.rhs, DenseStageSystem::with_triplets(2, vdp.jac), y0, 0.0, 1.0, o);
    EXPECT_EQ(error_text(r), c.text);
  }
  // A stage whose derivative turns non-finite ends the run at the stage time.
  RhsFn nan_later = fails_after(0.5, Vec{kNaN, 0.0});
  const std::string text =
      error_text(integrate_esdirk_core(nan_later, DenseStageSystem::with_triplets(2, vdp.jac), y0, 0.0, 1.0, o));
  EXPECT_EQ(text.rfind("esdirk: non-finite rhs at t = 0.5", 0), 0u) << text;

  // A Jacobian that makes W singular at every step size down to the floor.
  TripletFn singular = [](double, std::span<const double>) -> Result<Trips, std::string> {
    return Trips{{0, 0, 4.0 / 0.25}};
  };
  RhsFn flat = [](double, std::span<const double>) -> Result<Vec, std::string> { return Vec{0.0}; };
  EsdirkOptions at_floor;
  at_floor.h0 = 0.25;
  at_floor.hmin = 0.25;
  EXPECT_EQ(error_text(integrate_esdirk_core(flat, DenseStageSystem::with_triplets(1, singular), Vec{1.0}, 0.0, 1.0,
                                             at_floor)),
            "esdirk: singular iteration matrix at t = 0, h = 0.25");
  // A step too small to move t (1e-10 at t = 1e10) ends the run instead of
  // storing the same time over and over.
  EsdirkOptions tiny;
  tiny.h0 = 1e-10;
  tiny.hmin = 1e-10;
  EXPECT_EQ(error_text(integrate_esdirk_core(flat, DenseStageSystem::with_differences(1, flat), Vec{1.0}, 1e10,
                                             1e10 + 1.0, tiny)),
            "esdirk: step no longer advances time at t = 10000000000, h = 0.0000000001");
  // A slope of 1e300 converges in every stage, but its error estimate
  // overflows; at the floor shrinking cannot help, so the run ends instead of
  // repeating the same attempt.
  RhsFn huge = [](double, std::span<const double>) -> Result<Vec, std::string> { return Vec{1e300}; };
  EsdirkOptions absolute = at_floor;
  absolute.abstol = 1.0;
  absolute.reltol = 0.0;
  EXPECT_EQ(error_text(integrate_esdirk_core(huge, DenseStageSystem::with_differences(1, huge), Vec{0.0}, 0.0, 1.0,
                                             absolute)),
            "esdirk: non-finite error estimate at minimum step t = 0, h = 0.25");
  // A Jacobian source that fails ends the run with its own text.
  TripletFn broken = [](double, std::span<const double>) -> Result<Trips, std::string> {
    return kivo_core::err(std::string("structural: symbolic state Jacobian requested when unavailable"));
  };
  EXPECT_EQ(error_text(integrate_esdirk_core(flat, DenseStageSystem::with_triplets(1, broken), Vec{1.0}, 0.0, 1.0,
                                             EsdirkOptions{})),
            "structural: symbolic state Jacobian requested when unavailable");
}

}  // namespace
}  // namespace kivo_numeric::esdirk
