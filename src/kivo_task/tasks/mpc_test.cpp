// The projected simplex search and the two simulation-searched controllers
// on the first-order plant x' = −x + u.
#include "kivo_task/tasks/mpc.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_core/sink.hpp"
#include "kivo_task/tasks/control.hpp"
#include "kivo_task/tasks/control_test_support.hpp"

namespace kivo_task::tasks::mpc {
namespace {

using testing::flattened;
using testing::lag_plant;
using testing::lag_twin;


// Squared distance from (1, −2): zero there, and 1 + 4 = 5 at the origin, where the searches
// start. It indexes two entries without a length check, so every start point and box used with it
// needs two dimensions.
double bowl(std::span<const double> x) { return (x[0] - 1) * (x[0] - 1) + (x[1] + 2) * (x[1] + 2); }

TEST(ProjectedSimplexTest, BowlInsideAndOnTheBox) {
  struct Case {
    const char* what;
    std::vector<double> lo, hi, expected;
  };
  // The free minimum (1, −2) lies inside the first box. In the second, x1 may not go below 0, and
  // since (x1 + 2)² grows for x1 > −2 the best reachable point is (1, 0) with value 4, not 0.
  const std::vector<Case> cases = {
      {"interior minimum", {-5, -5}, {5, 5}, {1, -2}},
      {"x1 held on its lower bound", {-5, 0}, {5, 5}, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Captures the case by reference, which holds because the search finishes within the same loop
    // pass.
    const Projection box = [&](std::span<const double> v) { return project_box(v, c.lo, c.hi); };
    const auto r = nelder_mead_projected(std::vector<double>{0, 0}, c.lo, c.hi, 200, bowl, box);
    EXPECT_TRUE(r.converged);
    EXPECT_NEAR(r.x[0], c.expected[0], 1e-4);
    EXPECT_NEAR(r.x[1], c.expected[1], 1e-4);
    EXPECT_GT(r.iterations, 1u);
  }
}

TEST(ProjectedSimplexTest, EdgeCases) {
  const Projection same = [](std::span<const double> v) { return std::vector<double>(v.begin(), v.end()); };
  // Shared by the runs that use `inf`. The count is checked after the first two, before the
  // all-failing run adds its own evaluations.
  int calls = 0;
  // n = 0 and a box narrower than 1e-15: one raw evaluation, no cap.
  const SimplexObjective inf = [&](std::span<const double>) {
    ++calls;
    return INFINITY;
  };
  auto empty = nelder_mead_projected({}, {}, {}, 200, inf, same);
  EXPECT_EQ(empty.iterations, 0u);
  EXPECT_TRUE(empty.converged);
  EXPECT_EQ(empty.value, INFINITY);
  // With lo = hi there is nothing to search. The value stays infinite here, whereas the search
  // proper would have replaced it by 1e300.
  auto narrow = nelder_mead_projected(std::vector<double>{3}, std::vector<double>{3}, std::vector<double>{3}, 200,
                                      inf, same);
  EXPECT_EQ(narrow.x, std::vector<double>{3});
  EXPECT_EQ(narrow.value, INFINITY);
  EXPECT_EQ(calls, 2);
  // Every evaluation fails: converged at once on the start point, value 1e300.
  auto failing = nelder_mead_projected(std::vector<double>{0.5, 0.5}, std::vector<double>{0, 0},
                                       std::vector<double>{1, 1}, 200, inf, same);
  // Capping matters for the stop test: 1e300 − 1e300 is 0, while inf − inf would be NaN and could
  // never count as a small spread.
  EXPECT_TRUE(failing.converged);
  EXPECT_EQ(failing.iterations, 1u);
  EXPECT_EQ(failing.value, 1e300);
  EXPECT_EQ(failing.x, (std::vector<double>{0.5, 0.5}));
  // A flat objective returns the start point after one iteration.
  const SimplexObjective flat = [](std::span<const double>) { return 2.0; };
  auto level = nelder_mead_projected(std::vector<double>{0.25}, std::vector<double>{0}, std::vector<double>{1}, 200,
                                     flat, same);
  // Exact equality is intended: on a tie the start point itself must come back, not a neighbouring
  // vertex of equal value.
  EXPECT_EQ(level.x, std::vector<double>{0.25});
  EXPECT_EQ(level.iterations, 1u);
  // A budget of 1 stops before any step; the spread test decides `converged`.
  const Projection wide = [](std::span<const double> v) { return project_box(v, std::vector<double>{-5, -5},
                                                                             std::vector<double>{5, 5}); };
  // Same start, box and objective as the interior case above, which converges with a budget of
  // 200. The bowl is 5 at the start and differs between neighbouring points, so the spread is
  // still large when the budget runs out.
  auto capped = nelder_mead_projected(std::vector<double>{0, 0}, std::vector<double>{-5, -5},
                                      std::vector<double>{5, 5}, 1, bowl, wide);
  EXPECT_FALSE(capped.converged);
  EXPECT_EQ(capped.iterations, 1u);
}

TEST(ProjectionTest, RateCorridor) {
  // Each value is held to the projected value before it, not to the raw one: 5 is cut to 0 + 0.5 =
  // 0.5, −5 is raised to 0.5 − 0.5 = 0, and 0.4 already lies within 0.5 of 0. In the second check
  // 9 is first clamped to 1, giving 1 − 0.5 = 0.5; measured from 9 itself, the corridor [8.5, 9.5]
  // would miss the box altogether.
  EXPECT_EQ(project_rate_corridor(std::vector<double>{5, -5, 0.4}, 0.0, -1, 1, 0.5),
            (std::vector<double>{0.5, 0.0, 0.4}));
  // The first value is measured from u_prev clamped into the box.
  EXPECT_EQ(project_rate_corridor(std::vector<double>{0}, 9.0, -1, 1, 0.5), (std::vector<double>{0.5}));
  // Values are interleaved by interval, so the input reads as (1, 5), (1, −5) and a lone 9. The
  // first input climbs by its rate, 0 to 0.1 to 0.2; the second has no rate and is only clamped,
  // to 1 and −1. The incomplete last block is dropped, leaving four values.
  const std::vector<Box> boxes{Box{0, 1}, Box{-1, 1}};
  const std::vector<std::optional<double>> rates{0.1, std::nullopt};
  EXPECT_EQ(project_rate_corridor_multi(std::vector<double>{1, 5, 1, -5, 9}, std::vector<double>{0, 0}, boxes, rates),
            (std::vector<double>{0.1, 1, 0.2, -1}));
}

TEST(RecedingTest, OneOutputOnThePlant) {
  // The upper bound of 2 leaves room for the first move of about 0.79, so the setpoint can be
  // reached within one interval. A zero input-difference weight keeps the cost from pulling that
  // move back.
  auto r = control::receding(lag_plant(), "p.u", "p.x", 0.5, 1, 1.0, 5, 0, 2, std::nullopt, 0.0, 1.0, 1.0);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->u.size(), 5u);
  ASSERT_EQ(r->y.size(), 5u);
  for (const double y : r->y) EXPECT_NEAR(y, 0.5, 1e-4);
  // x(1) = u·(1 − e^−1) = 0.5.
  EXPECT_NEAR(r->u[0], 0.7909884, 0.02 * 0.7909884);
  // Once x is 0.5, staying there needs x' = −0.5 + u = 0, hence u = 0.5 from the second interval
  // on.
  for (size_t k = 1; k < r->u.size(); ++k) EXPECT_NEAR(r->u[k], 0.5, 1e-3) << k;
  // lo = hi: no search.
  auto fixed = control::receding(lag_plant(), "p.u", "p.x", 0.5, 1, 1.0, 3, 0.3, 0.3, std::nullopt, 0.0, 1.0, 1.0);
  // The pinned input cannot bring the plant to the setpoint, yet that is no error: the loop still
  // runs all three intervals and records zero search iterations for each.
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->iterations, (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_EQ(fixed->u, (std::vector<double>{0.3, 0.3, 0.3}));
}

TEST(RecedingTest, Texts) {
  // Each row spoils one argument and keeps the rest valid, so the expected text points to a single
  // check.
  struct Case {
    const char* what;
    double dt;
    uint64_t iters;
    double lo, hi;
    std::optional<double> rate;
    double rho, w_over, setpoint;
    std::string input, output, expected;
  };
  const std::string head = "compute-task '<mpc_solve>' (kind=control): ";
  // NaN compares false with everything, so the dt row would slip through a check written as dt <=
  // 0. The rho row expects −1e-300 spelled out in plain decimals: 299 zeros and then the 1, not
  // rounded to −0. The output row uses a path that is accepted as an input, showing that the two
  // lookups differ.
  const std::vector<Case> cases = {
      {"dt", NAN, 1, 0, 1, {}, 0, 1, 0.5, "p.u", "p.x", head + "<mpc> is invalid — dt must be > 0 (got dt=NaN)"},
      {"iters", 1, 0, 0, 1, {}, 0, 1, 0.5, "p.u", "p.x", head + "<mpc> is invalid — iters must be > 0"},
      {"unbounded", 1, 1, -INFINITY, 1, {}, 0, 1, 0.5, "p.u", "p.x",
       head + "<bounds> is invalid — bounds are non-finite (u_lo=-inf, u_hi=1)"},
      {"inverted", 1, 1, 2, 1, {}, 0, 1, 0.5, "p.u", "p.x",
       head + "<bounds> is invalid — actuator bound inversion: u_lo=2 > u_hi=1"},
      {"rho", 1, 1, 0, 1, {}, -1e-300, 1, 0.5, "p.u", "p.x",
       head + "<bounds> is invalid — input-difference weight ρ=-0." + std::string(299, '0') +
           "1 must be finite and ≥ 0"},
      {"weights", 1, 1, 0, 1, {}, 0, NAN, 0.5, "p.u", "p.x",
       head + "<bounds> is invalid — tracking weights (w⁺=NaN, w⁻=1) must be finite and ≥ 0"},
      {"rate", 1, 1, 0, 1, -1.0, 0, 1, 0.5, "p.u", "p.x",
       head + "<bounds> is invalid — actuator rate r=-1 must be finite and ≥ 0"},
      {"setpoint", 1, 1, 0, 1, {}, 0, 1, INFINITY, "p.u", "p.x",
       head + "<setpoint> is invalid — setpoint is non-finite (inf)"},
      {"input", 1, 1, 0, 1, {}, 0, 1, 0.5, "p.w", "p.x", head + "<input> is invalid — input path 'p.w' not in Flat"},
      {"output", 1, 1, 0, 1, {}, 0, 1, 0.5, "p.u", "p.u", head + "<output> is invalid — output path 'p.u' not in Flat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = control::receding(lag_plant(), c.input, c.output, c.setpoint, 1, c.dt, c.iters, c.lo, c.hi, c.rate, c.rho,
                               c.w_over, 1.0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.expected);
  }
  // −0 passes every test for ≥ 0.
  EXPECT_TRUE(control::receding(lag_plant(), "p.u", "p.x", 0.5, 1, 1, 1, 0, 1, -0.0, -0.0, -0.0, -0.0));
}

// A plant that cannot be simulated for any input: sqrt of a negative number.
constexpr std::string_view kBroken = R"(
  <modelTypes><modelType name="P">
    <parameters><parameter name="u" default="0"/></parameters>
    <variables><variable name="x" role="state" initial="0"/></variables>
    <equations><equation>Der(x) = -x + sqrt(-1 - u * u)</equation></equations>
  </modelType></modelTypes>
  <systems><system name="Plant"><instances><instance name="p" type="P"/></instances></system></systems>)";

// For u in [0, 1] the radicand runs from −1 to −2, so no candidate can be simulated. The search
// then has nothing to choose between and the loop falls back on its start sequence; only
// simulating that applied interval turns the failure into a returned error.
TEST(RecedingTest, EveryCandidateFailsThenTheAppliedIntervalFails) {
  const Flat broken = flattened(kBroken, "Plant");
  kivo_core::sink::CaptureSink capture;
  // Must be in place before the controller runs, or the message would miss the capture. Being
  // declared after `capture`, it is also destroyed first, so the sink outlives its use.
  kivo_core::sink::ScopedSink scoped(capture);
  auto r = control::receding(broken, "p.u", "p.x", 0.5, 1, 1.0, 3, 0, 1, std::nullopt, 0.0, 1.0, 1.0);
  ASSERT_FALSE(r);
  // The kind is simulate, not control as in the argument checks: the error of the failed
  // simulation is passed on.
  EXPECT_EQ(r.error().text(), "compute-task '<mpc>' (kind=simulate): solver failed: singular Jacobian");
  // The degraded step is said, and the real cause travels on below the message.
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"mpc: every candidate roll-out of interval 0 failed; the "
                                                      "projected start sequence was applied"});
  // Stops the test before element 0 is read from an empty list.
  ASSERT_EQ(r.error().context.size(), 1u);
  // A prefix match: rfind with position 0 can only succeed at the start. The solver's own wording
  // after the prefix is left open and printed on failure.
  EXPECT_EQ(r.error().context[0].rfind("cause: the applied interval 0 from t=0 failed: ", 0), 0u)
      << r.error().context[0];
}

TEST(NmpcMultiTest, TwoPlantsToTwoSetpoints) {
  const std::vector<std::string> inputs{"p.u", "q.u"};
  const std::vector<Box> boxes{Box{0, 2}, Box{0, 2}};
  const std::vector<std::optional<double>> rates{std::nullopt, std::nullopt};
  // Path, setpoint, weight, then the optional lower and upper output bounds. The setpoints differ
  // so that swapped outputs would be noticed.
  const std::vector<control::MpcControlled> targets{{"p.x", 0.5, 1.0, std::nullopt, std::nullopt},
                                                    {"q.x", 0.3, 1.0, std::nullopt, std::nullopt}};
  auto r = control::nmpc_solve_multi(lag_twin(), inputs, boxes, rates, targets, 1, 1.0, 5, 4, 1.0, 1.0, 0.0);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->y.size(), 4u);
  ASSERT_EQ(r->iterations.size(), 4u);
  // One row per interval, its columns in the order of the targets.
  for (const auto& row : r->y) {
    EXPECT_NEAR(row[0], 0.5, 1e-3);
    EXPECT_NEAR(row[1], 0.3, 1e-3);
  }
}

TEST(NmpcMultiTest, Texts) {
  const std::string head = "compute-task '<nmpc_solve_multi>' (kind=control): ";
  // The cases below hold spans, which own nothing, so these vectors have to be named locals that
  // outlive the table.
  const std::vector<std::string> one{"p.u"}, three{"p.u", "p.u", "p.u"}, none;
  const std::vector<Box> box1{Box{0, 1}}, box2(2, Box{0, 1});
  // `rate3` holds three empty optionals, meaning no rate limit; its length matches the three
  // inputs, leaving the two boxes as the odd count.
  const std::vector<std::optional<double>> rate1{std::nullopt}, rate3(3), neg{-1.0};
  const std::vector<control::MpcControlled> good{{"p.x", 0.5, 1.0, std::nullopt, std::nullopt}};
  // Only the upper bound is given, and it is infinite: a missing bound is allowed, a non-finite
  // one is not.
  const std::vector<control::MpcControlled> half{{"p.x", 0.5, 1.0, std::nullopt, INFINITY}};
  const std::vector<control::MpcControlled> inverted{{"p.x", 0.5, 1.0, 2.0, 1.0}};
  struct Case {
    const char* what;
    std::span<const std::string> inputs;
    std::span<const Box> boxes;
    std::span<const std::optional<double>> rates;
    std::span<const control::MpcControlled> targets;
    double dt;
    std::string expected;
  };
  // The first row has neither inputs nor targets and so breaks two rules; its text fixes that the
  // input check comes first.
  const std::vector<Case> cases = {
      {"no input wins", none, box1, rate1, {}, 1,
       head + "<controlVars> is invalid — at least one manipulated input is required"},
      {"no output", one, box1, rate1, {}, 1, head + "<controlled> is invalid — at least one controlled output is required"},
      {"lengths", three, box2, rate3, good, 1,
       head + "<decision> is invalid — input/bound length mismatch: inputs=3, boxes=2, rates=3"},
      {"dt", one, box1, rate1, good, NAN, head + "<mpc> is invalid — n, dt, iters, steps_per_interval must all be > 0"},
      {"rate", one, box1, neg, good, 1,
       head + "<bounds> is invalid — actuator rate on 'p.u' must be finite and >= 0 (got -1)"},
      {"half bound", one, box1, rate1, half, 1, head + "<controlled> is invalid — non-finite output bound on 'p.x'"},
      {"inverted bounds", one, box1, rate1, inverted, 1,
       head + "<controlled> is invalid — invalid output bounds on 'p.x': [2, 1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = control::nmpc_solve_multi(lag_plant(), c.inputs, c.boxes, c.rates, c.targets, 1, c.dt, 5, 1, 1, 1, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.expected);
  }
}

TEST(NmpcMultiTest, SoftBoundPenalty) {
  const std::vector<control::OutputTarget> targets{{std::nullopt, 0.0, 1.0, 0.5}};
  // Equal candidate and previous input, together with a zero last argument, leave no input-move
  // term in the cost.
  const std::vector<double> z{0.0}, u_prev{0.0};
  // 0.01 above the upper bound adds 1e6·0.01² = 100 on top of the tracking term.
  const double above = control::tracking_cost_multi({{0.51}}, z, u_prev, targets, 1, 1, 0);
  // The total is 0.2601 + 100. The tolerance is needed because 0.51 − 0.5 is not exactly 0.01 in
  // binary and the error is scaled by 1e6.
  EXPECT_NEAR(above - 0.51 * 0.51, 100.0, 1e-6);
  // Asymmetric weights by side of the setpoint.
  const std::vector<control::OutputTarget> free{{std::nullopt, 0.0, 1.0, std::nullopt}};
  // An error of +0.1 takes the first weight, 3 · 0.01 = 0.03; the mirrored −0.1 on the next line
  // takes the second, 1 · 0.01 = 0.01.
  EXPECT_DOUBLE_EQ(control::tracking_cost_multi({{0.1}}, z, u_prev, free, 3, 1, 0), 3 * 0.1 * 0.1);
  EXPECT_DOUBLE_EQ(control::tracking_cost_multi({{-0.1}}, z, u_prev, free, 3, 1, 0), 0.1 * 0.1);
}

}  // namespace
}  // namespace kivo_task::tasks::mpc
