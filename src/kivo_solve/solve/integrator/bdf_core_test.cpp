/*
 * Runs the BDF integrator on small systems F(t, y, y') = 0 whose behaviour can be worked out by
 * hand, and compares end values, recorded times, counters and error texts. A system is given as a
 * residual, a Jacobian that returns dF/dy + c·dF/dy' as triplets, the positions those triplets may
 * occupy, and flags for the differential unknowns. The IntegrateBdf tests make whole runs through
 * integrate_bdf_dae_sparse_with_stop. The BdfStepper test instead fills a stepper's history itself
 * and calls attempt directly, so that single failures can be watched.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kivo_core/num_text.hpp"
#include "kivo_solve/solve/integrator/bdf.hpp"
#include "kivo_solve/solve/integrator/bdf_stepper.hpp"

namespace kivo_solve::solve::integrator::bdf {
namespace {

using Vec = std::vector<double>;
using Res = kivo_core::Result<Vec, std::string>;
using Jac = kivo_core::Result<std::vector<Triplet>, std::string>;
using Run = kivo_core::Result<std::pair<Trajectory, BdfStats>, SolveError>;

// x' = −x.
struct Decay {
  ResidualFn res = [](double, std::span<const double> y, std::span<const double> yp) -> Res {
    return Vec{yp[0] + y[0]};
  };
  JacobianFn jac = [](double, std::span<const double>, std::span<const double>, double c) -> Jac {
    // With F = y' + y, dF/dy is 1 and dF/dy' is 1, so the single entry is 1 + c. The sign and the
    // place of c have to match the residual, or Newton works with the wrong slope.
    return std::vector<Triplet>{{0, 0, 1.0 + c}};
  };
  std::vector<Position> pattern{{0, 0}};
  // A plain bool array converts to the std::span<const bool> the integrator takes;
  // std::vector<bool> packs its bits and cannot.
  bool is_diff[1] = {true};
  Run run(double t0, double t1, const BdfOptions& o, const StopFn* stop = nullptr, Vec y0 = {1.0}) {
    return integrate_bdf_dae_sparse_with_stop(res, jac, pattern, y0, std::nullopt, is_diff, t0, t1, o, stop);
  }
};

// Robertson's kinetics: stiff, with rates 0.04, 1e4 and 3e7.
struct Robertson {
  ResidualFn res = [](double, std::span<const double> y, std::span<const double> yp) -> Res {
    const double r1 = 0.04 * y[0], r2 = 1e4 * y[1] * y[2], r3 = 3e7 * y[1] * y[1];
    // The three rows add up to y0' + y1' + y2', because r1, r2 and r3 cancel. The sum of the
    // unknowns therefore stays at its start value 1, which the long run below checks at each
    // recorded point.
    return Vec{yp[0] + r1 - r2, yp[1] - r1 + r2 + r3, yp[2] - r3};
  };
  JacobianFn jac = [](double, std::span<const double> y, std::span<const double>, double c) -> Jac {
    return std::vector<Triplet>{{0, 0, 0.04 + c},
                                {0, 1, -1e4 * y[2]},
                                {0, 2, -1e4 * y[1]},
                                {1, 0, -0.04},
                                {1, 1, 1e4 * y[2] + 6e7 * y[1] + c},
                                {1, 2, 1e4 * y[1]},
                                {2, 1, -6e7 * y[1]},
                                {2, 2, c}};
  };
  // Position (2, 0) is absent because r3 depends on y[1] alone. A term added to the residual needs
  // its triplet in jac and its position here.
  std::vector<Position> pattern{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {2, 1}, {2, 2}};
  bool is_diff[3] = {true, true, true};
};

TEST(IntegrateBdf, ExponentialDecay) {
  Decay m;
  BdfOptions o;
  o.abstol = o.reltol = 1e-8;
  auto r = m.run(0.0, 1.0, o);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const Trajectory& tr = r->first;
  // Compared exactly: the last point has to be t1 itself, not a sum of steps that rounds close to
  // it.
  EXPECT_EQ(tr.t.back(), 1.0);
  EXPECT_NEAR(tr.y.back()[0], 0.36787944, 1e-6);
  // The start point is recorded without a step, so there is one point more than there are steps.
  EXPECT_EQ(tr.steps, tr.t.size() - 1);
  EXPECT_EQ(tr.steps, r->second.steps);
  EXPECT_GE(r->second.max_order_used, 3u);
  // order_counts is indexed by the order itself, so slot 0 stays empty in a method that starts at
  // order 1.
  EXPECT_EQ(r->second.order_counts[0], 0u);
  EXPECT_FALSE(r->second.sparse);
}

TEST(IntegrateBdf, RobertsonStiffKinetics) {
  Robertson m;
  BdfOptions o;
  o.abstol = 1e-10;
  o.reltol = 1e-8;
  auto r = integrate_bdf_dae_sparse_with_stop(m.res, m.jac, m.pattern, Vec{1.0, 0.0, 0.0}, std::nullopt, m.is_diff,
                                              0.0, 40.0, o, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const Vec& y = r->first.y.back();
  EXPECT_NEAR(y[0], 0.7158270687, 1e-6);
  // y[1] is about 1e-5, so the 1e-6 used for the other two would allow a tenth of its value. The
  // bound here is a thousandth of it.
  EXPECT_NEAR(y[1], 9.185534765e-6, 9.185534765e-9);
  EXPECT_NEAR(y[2], 0.2841637457, 1e-6);

  auto long_run = integrate_bdf_dae_sparse_with_stop(m.res, m.jac, m.pattern, Vec{1.0, 0.0, 0.0}, std::nullopt,
                                                     m.is_diff, 0.0, 4e5, o, nullptr);
  ASSERT_TRUE(long_run.ok()) << long_run.error().text();
  EXPECT_EQ(long_run->first.t.back(), 4e5);
  for (const Vec& row : long_run->first.y) EXPECT_NEAR(row[0] + row[1] + row[2], 1.0, 1e-6);
  // The same run on the sparse path.
  o.dense_max = 0;
  auto sparse = integrate_bdf_dae_sparse_with_stop(m.res, m.jac, m.pattern, Vec{1.0, 0.0, 0.0}, std::nullopt,
                                                   m.is_diff, 0.0, 40.0, o, nullptr);
  ASSERT_TRUE(sparse.ok()) << sparse.error().text();
  EXPECT_TRUE(sparse->second.sparse);
  EXPECT_NEAR(sparse->first.y.back()[0], 0.7158270687, 1e-6);
}

TEST(IntegrateBdf, EntryChecks) {
  Decay m;
  const bool three[] = {true, true, true};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double t0, t1;
    Vec y0;
    std::span<const bool> is_diff;
    const char* text;
  };
  // The NaN end gives the same text as a reversed span because no comparison with NaN is true. The
  // last two rows have a valid span, so they get as far as the checks on the state and on the flag
  // length.
  const Case cases[] = {
      {1.0, 1.0, {1.0}, m.is_diff, "structural: integrate_bdf: tspan end must exceed start"},
      {1.0, 0.0, {1.0}, m.is_diff, "structural: integrate_bdf: tspan end must exceed start"},
      {0.0, nan, {1.0}, m.is_diff, "structural: integrate_bdf: tspan end must exceed start"},
      {0.0, 1.0, {}, {}, "structural: integrate_bdf: empty state"},
      {0.0, 1.0, {1, 2, 3, 4}, three, "structural: integrate_bdf: is_diff length 3 != state length 4"},
  };
  for (const Case& c : cases) {
    auto r = integrate_bdf_dae_sparse_with_stop(m.res, m.jac, m.pattern, c.y0, std::nullopt, c.is_diff, c.t0, c.t1,
                                                BdfOptions{}, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(IntegrateBdf, StartAndEndOfARun) {
  // y' = 1: the predictor is exact, so every error estimate is 0.
  ResidualFn line = [](double, std::span<const double>, std::span<const double> yp) -> Res {
    return Vec{yp[0] - 1.0};
  };
  // Holds the time of the first Jacobian call of a run, with -1 for none yet. It tells a matrix
  // built for the consistent start, at t0, from one built for the first step, at that step's end.
  double first_jac_t = -1.0;
  JacobianFn jac = [&](double t, std::span<const double>, std::span<const double>, double c) -> Jac {
    if (first_jac_t < 0.0) first_jac_t = t;
    return std::vector<Triplet>{{0, 0, c}};
  };
  const std::vector<Position> pattern{{0, 0}};
  const bool is_diff[] = {true};
  auto run = [&](double t1, const BdfOptions& o, const StopFn* stop, Vec yp0) {
    // Reset for each run, since the lambda keeps only the first time it sees and would otherwise
    // report that of an earlier run.
    first_jac_t = -1.0;
    return integrate_bdf_dae_sparse_with_stop(line, jac, pattern, Vec{0.0}, std::span<const double>(yp0), is_diff,
                                              0.0, t1, o, stop);
  };
  BdfOptions o;
  o.h0 = 0.1;
  // A zero error at order 1 grows the step fivefold; the consistent start
  // ran (y' = 0 is not consistent), so the first matrix is taken at t0.
  auto grow = run(10.0, o, nullptr, {0.0});
  ASSERT_TRUE(grow.ok()) << grow.error().text();
  // The steps are 0.1, 0.5 and 2.5, giving t = 0.1, 0.6 and 3.1. The next would be 12.5 with only
  // 6.9 left, so it is cut to land on 10: five points with the start.
  ASSERT_EQ(grow->first.t.size(), 5u);
  EXPECT_NEAR(grow->first.t[1], 0.1, 1e-15);
  EXPECT_NEAR(grow->first.t[2], 0.6, 1e-14);
  EXPECT_NEAR(grow->first.t[3], 3.1, 1e-13);
  EXPECT_EQ(grow->first.t[4], 10.0);
  EXPECT_EQ(first_jac_t, 0.0);
  EXPECT_EQ(grow->second.max_order_used, 1u);

  // A consistent start is not iterated: the first matrix belongs to the first step.
  o.h0 = 50.0;
  auto one = run(10.0, o, nullptr, {1.0});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->first.t, (Vec{0.0, 10.0}));  // h0 beyond the span lands on t1
  EXPECT_EQ(first_jac_t, 10.0);

  // A stop answering true ends the run at the first accepted point.
  o.h0 = 0.1;
  const StopFn stop = [](double, std::span<const double>, std::span<const double>) { return true; };
  auto stopped = run(10.0, o, &stop, {1.0});
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped->first.t.size(), 2u);
  EXPECT_EQ(stopped->first.steps, 1u);

  // A span within 1e-15 of t1 gives the start point alone.
  Decay d;
  // nextafter gives an end about 2.2e-16 after the start, which is a valid span for the entry
  // check but lies inside the 1e-15 margin.
  auto tiny = d.run(1.0, std::nextafter(1.0, 2.0), BdfOptions{});
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(tiny->first.t, (Vec{1.0}));
  EXPECT_EQ(tiny->first.steps, 0u);

  // max_steps 0 fails after the consistent start, before the first step.
  o.max_steps = 0;
  auto none = run(10.0, o, nullptr, {0.0});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "structural: integrate_bdf: step limit exceeded");
  EXPECT_EQ(first_jac_t, 0.0);
}

TEST(IntegrateBdf, NaNStartResidualIsNotConsistent) {
  // A start residual with a NaN entry sends the run into the consistent
  // start, whose Newton step on it fails.
  ResidualFn res = [](double t, std::span<const double> y, std::span<const double> yp) -> Res {
    // The NaN appears at t = 0 only, so the failure can come from nothing but the start.
    return Vec{yp[0] + y[0], t == 0.0 ? std::numeric_limits<double>::quiet_NaN() : y[1]};
  };
  JacobianFn jac = [](double, std::span<const double>, std::span<const double>, double c) -> Jac {
    // The start matrix takes dF/dy' for column 0, (1 + 1) - (1 + 0) = 1, and dF/dy = 1 for column
    // 1. It is the identity, so the Singular error stems from the NaN right-hand side and not from
    // the matrix.
    return std::vector<Triplet>{{0, 0, 1.0 + c}, {1, 1, 1.0}};
  };
  const std::vector<Position> pattern{{0, 0}, {1, 1}};
  const bool is_diff[] = {true, false};
  auto r = integrate_bdf_dae_sparse_with_stop(res, jac, pattern, Vec{0.0, 0.0}, std::nullopt, is_diff, 0.0, 1.0,
                                              BdfOptions{}, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<SolveError::Singular>()) << r.error().text();
}

TEST(IntegrateBdf, OrderLimits) {
  Decay m;
  struct Case {
    std::size_t max_order, lowest, highest;
    double tol;
  };
  // A limit of 0 still runs at order 1, and a limit of 9 is held to 5. The tight tolerance of the
  // last row makes the run climb to at least order 4, so its upper bound is really put to the
  // test.
  const Case cases[] = {{0, 1, 1, 1e-4}, {2, 2, 2, 1e-6}, {9, 4, 5, 1e-10}};
  for (const Case& c : cases) {
    BdfOptions o;
    o.max_order = c.max_order;
    o.abstol = o.reltol = c.tol;
    auto r = m.run(0.0, 5.0, o);
    ASSERT_TRUE(r.ok());
    EXPECT_GE(r->second.max_order_used, c.lowest) << c.max_order;
    EXPECT_LE(r->second.max_order_used, c.highest) << c.max_order;
    EXPECT_EQ(r->second.order_counts[0], 0u);
  }
}

TEST(IntegrateBdf, StepThatNoLongerAdvancesTimeFails) {
  // Every corrector fails after the start, so the step quarters until t + h
  // rounds to t, far above the step floor.
  ResidualFn res = [](double t, std::span<const double> y, std::span<const double> yp) -> Res {
    // The condition is strict, so evaluations at the start time 1e6 succeed and the consistent
    // start passes; the steps beyond it fail.
    if (t > 1e6) return kivo_core::err(std::string("no"));
    return Vec{yp[0] + y[0]};
  };
  Decay m;
  BdfOptions o;
  o.h0 = 1e-3;
  auto r = integrate_bdf_dae_sparse_with_stop(res, m.jac, m.pattern, Vec{0.0}, std::nullopt, m.is_diff, 1e6,
                                              1e6 + 1.0, o, nullptr);
  ASSERT_FALSE(r.ok());
  // Repeats the quartering to get the h in the message. Doubles near 1e6 are about 1.16e-10 apart:
  // 1e-3 / 4^12, about 5.96e-11, is just over half of that and still rounds up, while 1e-3 / 4^13,
  // about 1.49e-11, rounds back to 1e6.
  double h = 1e-3;
  while (1e6 + h > 1e6) h /= 4.0;
  EXPECT_EQ(r.error().text(), "structural: integrate_bdf: step no longer advances time at t = 1000000, h = " +
                                  kivo_core::number_text(h));
}

TEST(IntegrateBdf, NonFiniteErrorEstimateFailsAtTheFloor) {
  // y = 0 with a huge start slope: the corrector lands on 0 exactly, but the
  // predictor's miss overflows the weighted norm.
  ResidualFn res = [](double, std::span<const double> y, std::span<const double>) -> Res { return Vec{y[0]}; };
  JacobianFn jac = [](double, std::span<const double>, std::span<const double>, double) -> Jac {
    return std::vector<Triplet>{{0, 0, 1.0}};
  };
  const std::vector<Position> pattern{{0, 0}};
  const bool is_diff[] = {true};
  BdfOptions o;
  o.h0 = 1e-3;
  // From t = 0 even a step of 1e-16 advances time, so the run ends at this floor and not with the
  // error of a step that no longer advances.
  o.hmin = 1e-16;
  // The residual ignores y', so y = 0 already counts as consistent and this slope survives the
  // start. Even at h = 1e-16 it predicts about 1e284, whose square is beyond the range of a
  // double.
  const Vec yp0 = {1e300};
  auto r = integrate_bdf_dae_sparse_with_stop(res, jac, pattern, Vec{0.0}, std::span<const double>(yp0), is_diff,
                                              0.0, 1.0, o, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "structural: integrate_bdf: non-finite error estimate at t = 0, h = " +
                                  kivo_core::number_text(1e-16));
}

// A stepper at order 3 with four accepted points of y = exp(−t).
struct OrderThree {
  int mode = 0;  // 0: x' = −x; 1: residual error after t = 0.3; 2: a jump after t = 0.3
  // The lambda captures this and reads mode at call time, so a test can set mode after
  // construction. A copied or moved object would keep reading the mode of the one it came from.
  ResidualFn res = [this](double t, std::span<const double> y, std::span<const double> yp) -> Res {
    if (mode == 1 && t > 0.3) return kivo_core::err(std::string("fails"));
    return Vec{yp[0] + y[0] - (mode == 2 && t > 0.3 ? 1e3 : 0.0)};
  };
  Decay d;
  BdfOptions o = [] {
    BdfOptions x;
    x.abstol = x.reltol = 1e-4;
    return x;
  }();
  BdfStats stats;
  BdfLinearSolver solver = std::move(BdfLinearSolver::create(1, std::nullopt, 48)).value();
  // Built from the members above, so it has to stay declared after them; members are initialised
  // in declaration order.
  bdf_stepper::BdfStepper st{res, d.jac, d.is_diff, o, solver, stats};
  OrderThree() {
    for (double t : {0.0, 0.1, 0.2, 0.3}) {
      st.hist_t.push_back(t);
      st.hist_y.push_back({std::exp(-t)});
    }
    // The current point repeats the last history entry, and yp = -y satisfies the residual at t =
    // 0.3, so an undisturbed attempt starts from matching data.
    st.y = {std::exp(-0.3)};
    st.yp = {-std::exp(-0.3)};
    st.k = 3;
    st.h = 0.1;
  }
};

TEST(BdfStepper, ThirdFailureOfAStepChangesTheOrder) {
  using Attempt = bdf_stepper::BdfStepper::Attempt;
  struct Case {
    int mode;
    std::size_t after[3];  // the order after each failed attempt
  };
  // Corrector failures reset the order to 1; error-test rejections lower it by one.
  const Case cases[] = {{1, {3, 3, 1}}, {2, {3, 3, 2}}};
  for (const Case& c : cases) {
    OrderThree m;
    m.mode = c.mode;
    for (int i = 0; i < 3; ++i) {
      const double h_eff = m.st.h;
      // The start stays at 0.3 because a failed attempt does not move time. Only h_eff, read back
      // from the stepper, shrinks from one round to the next.
      auto a = m.st.attempt(0.3, 0.3 + h_eff, h_eff);
      // A residual that reports an error inside the corrector is not passed on as an error; it
      // comes back as Retry with a smaller step.
      ASSERT_TRUE(a.ok()) << a.error().text();
      EXPECT_EQ(*a, Attempt::Retry);
      EXPECT_EQ(m.st.k, c.after[i]) << "mode " << c.mode << " attempt " << i;
      EXPECT_LT(m.st.h, h_eff);
    }
    EXPECT_TRUE(m.st.failed_flag);
    EXPECT_EQ(m.stats.rejected_steps, 3u);
    // In mode 2 the equation becomes x' + x = 1000, which is linear, so the corrector converges
    // and only the error test rejects. That is why no Newton failure is counted there.
    EXPECT_EQ(m.stats.newton_failures, c.mode == 1 ? 3u : 0u);
  }
  // Without a disturbance the attempt passes at order 3.
  OrderThree ok;
  auto a = ok.st.attempt(0.3, 0.4, 0.1);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, Attempt::Accepted);
  // The accepted value is read from y_it, since attempt leaves taking it over to a later commit.
  EXPECT_NEAR(ok.st.y_it[0], std::exp(-0.4), 1e-4);
}

}  // namespace
}  // namespace kivo_solve::solve::integrator::bdf
