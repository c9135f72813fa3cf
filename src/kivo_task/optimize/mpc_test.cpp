// Interval integration, the PID loop and the interval roll-out controller on
// the first-order plant x' = −x + u.
#include "kivo_task/optimize/mpc.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_core/sink.hpp"
#include "kivo_task/tasks/control_test_support.hpp"

namespace kivo_task::optimize::mpc {
namespace {

using tasks::testing::flattened;
using tasks::testing::lag_plant;

// The same plant driven through max(), which no affine fast path may trust.
constexpr std::string_view kKinked = R"(
  <modelTypes><modelType name="P">
    <parameters><parameter name="u" default="0"/></parameters>
    <variables><variable name="x" role="state" initial="0"/></variables>
    <equations><equation>Der(x) = -x + max(u, 0)</equation></equations>
  </modelType></modelTypes>
  <systems><system name="Plant"><instances><instance name="p" type="P"/></instances></system></systems>)";

// Yields the bare message of a Structure error, so tests can compare it exactly. Other kinds fall
// back to debug(), which puts the unexpected error into the failure output instead of an empty
// string.
std::string text_of(const SolveError& e) {
  const auto* s = e.get_if<SolveError::Structure>();
  return s ? s->text : e.debug();
}

TEST(IntervalTest, OneIntervalOfTheFirstOrderPlant) {
  auto cache = DaeCache::create(lag_plant());
  ASSERT_TRUE(cache) << cache.error().debug();
  // The symbol comes from a different lag_plant() call than the one that built the cache, so the
  // test relies on both calls giving the same symbol ids.
  const auto in = mpc_input(lag_plant(), "p.u");
  ASSERT_TRUE(in);
  const State x0{0.0};
  const double u = 1.0;
  auto x = integrate_interval_multi(*cache, std::span<const SymId>(&in->first, 1), std::span<const double>(&u, 1), 0.0,
                                    1.0, x0, 5);
  ASSERT_TRUE(x) << x.error().debug();
  // With u held at 1 from x = 0 the exact solution is x(1) = 1 − e^−1 ≈ 0.632. The bound is
  // relative, 0.5 % of that, or about 0.0032.
  EXPECT_NEAR((*x)[0], 1 - std::exp(-1.0), 0.005 * (1 - std::exp(-1.0)));
}

// Drives refine_endpoint with a scripted source instead of a simulation, so the step counts it
// asks for depend on the chosen gaps alone.
TEST(IntervalTest, RefinementStepCounts) {
  struct Case {
    const char* what;
    uint64_t steps;
    std::vector<double> gaps;  // relative gap of each successive end state to the previous one
    std::vector<uint64_t> expected;
  };
  // The predicted counts fit s·sqrt(gap / 0.01) for the 1 % target: a gap of 0.04 from 10 steps
  // gives 10·2 = 20, a gap of 0.09 gives 10·3 = 30. A prediction is still confirmed by a run at
  // twice its count, hence 40 and 60 at the end. At the 4096 cap there is no finer run to compare
  // with, so one call is enough.
  const std::vector<Case> cases = {
      {"0 counts as 1; equal end states stop at 2", 0, {0.0}, {1, 2}},
      {"4096 is simulated once", 4096, {}, {4096}},
      {"a gap of 0.04 predicts 2s: reuse and compare 2s with 4s", 10, {0.04, 0.0}, {10, 20, 40}},
      {"a gap of 0.09 after 10 and 20 predicts 30", 10, {0.09, 0.0, 0.0}, {10, 20, 30, 60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // End states {1, d}: the scale is 1, so the gap is the change of d.
    std::vector<uint64_t> asked;
    double d = 0.0;
    // Captures `asked` and `d` by reference, so the source keeps its place in the script between
    // calls; both are created afresh for each case.
    const EndpointSource source = [&](uint64_t s) -> Result<State, SolveError> {
      if (!asked.empty()) {
        // `asked` does not yet hold the current call, so the second call has size 1 and applies
        // gaps[0], while the first call returns {1, 0} unchanged. Calls beyond the script add 0,
        // which looks like convergence and ends the refinement.
        const size_t k = asked.size() - 1;
        d += k < c.gaps.size() ? c.gaps[k] : 0.0;
      }
      asked.push_back(s);
      return State{1.0, d};
    };
    auto r = refine_endpoint(source, c.steps);
    ASSERT_TRUE(r);
    // Comparing the whole sequence also proves that no count is simulated twice: in the 0.04 case
    // the end state at 20 steps is reused, not asked for again.
    EXPECT_EQ(asked, c.expected);
  }
}

TEST(IntervalTest, GapOfEndStates) {
  EXPECT_EQ(endpoint_gap(std::vector<double>{1, 2}, std::vector<double>{1}), INFINITY);
  // All-zero states have a largest magnitude of 0; the gap must come out as 0 and not as the NaN
  // of 0/0, which would never compare as converged.
  EXPECT_EQ(endpoint_gap(std::vector<double>{0, 0}, std::vector<double>{0, 0}), 0.0);
  EXPECT_EQ(endpoint_gap(std::vector<double>{}, std::vector<double>{}), 0.0);
  // The NaN entry adds no difference, but its partner 4 still counts towards the scale: |2 − 1| /
  // 4 = 0.25.
  EXPECT_DOUBLE_EQ(endpoint_gap(std::vector<double>{2, NAN}, std::vector<double>{1, 4}), 0.25);
}

TEST(IntervalTest, Texts) {
  auto cache = DaeCache::create(lag_plant());
  ASSERT_TRUE(cache);
  const auto u = mpc_input(lag_plant(), "p.u");
  const auto xsym = lag_plant().symbols.probe("p.x");
  ASSERT_TRUE(u && xsym);
  const std::vector<SymId> two{u->first, u->first};
  const std::vector<double> three{1, 2, 3};
  // Two symbols against three values: the counts must match before any input can be paired with
  // its value.
  EXPECT_EQ(text_of(integrate_interval_multi(*cache, two, three, 0, 1, {0.0}, 5).error()),
            "MPC interval: 2 input symbols but 3 values");
  const std::vector<SymId> var{*xsym};
  const std::vector<double> one{1};
  EXPECT_EQ(text_of(integrate_interval_multi(*cache, var, one, 0, 1, {0.0}, 5).error()),
            "MPC input `p.x` is not a parameter the DAE cache can update (variables cannot be manipulated inputs)");
  // A NaN value for a genuine parameter ends in the same text as a variable used as input, so the
  // message alone does not tell the two causes apart.
  const std::vector<double> nan{NAN};
  const std::vector<SymId> usym{u->first};
  EXPECT_EQ(text_of(integrate_interval_multi(*cache, usym, nan, 0, 1, {0.0}, 5).error()),
            "MPC input `p.u` is not a parameter the DAE cache can update (variables cannot be manipulated inputs)");
  // `p.x` has a symbol but no parameter value, while `p.nope` has no symbol at all; the two
  // lookups fail with different texts.
  EXPECT_EQ(text_of(mpc_input(lag_plant(), "p.x").error()),
            "MPC input `p.x` is interned in symbols but missing from flat.params (the lowering left the parameter "
            "unbound; this used to be silently coerced to 0.0 — aud-fix1 §1.10)");
  EXPECT_EQ(text_of(mpc_input(lag_plant(), "p.nope").error()), "MPC: `p.nope` does not resolve in the flat model");
  EXPECT_EQ(text_of(mpc_output_idx(lag_plant(), "p.u").error()), "MPC: `p.u` does not resolve in the flat model");
  const std::vector<std::string> none, outs{"p.x"}, ins{"p.u"};
  EXPECT_EQ(text_of(replay_outputs_multi(lag_plant(), none, outs, 1, {}, 5).error()),
            "replay: at least one input and one output are required");
  EXPECT_EQ(text_of(replay_outputs_multi(lag_plant(), ins, none, 1, {}, 5).error()),
            "replay: at least one input and one output are required");
  // No input rows: the outputs at the start values only.
  auto rows = replay_outputs_multi(lag_plant(), ins, outs, 1, {}, 5);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (Rows{{0.0}}));
  // Roll-outs: empty sequence, and a failure with two symbols for one value.
  const std::vector<MpcTarget> targets{MpcTarget{0, 0, 1, std::nullopt, std::nullopt}};
  // An empty sequence is a success with no rows, unlike replay_outputs_multi, which reports the
  // start outputs even then. A failed interval gives nullopt, and its error text is lost.
  EXPECT_EQ(mpc_rollout_targets(*cache, usym, {}, 0, 1, 5, {0.0}, targets), std::optional<Rows>(Rows{}));
  EXPECT_EQ(mpc_rollout_targets(*cache, two, one, 0, 1, 5, {0.0}, targets), std::nullopt);
}

TEST(PidTest, ProportionalLoopOnThePlant) {
  PidConfig c;
  c.kp = 1.0;
  c.ki = 0.0;
  c.kd = 0.0;
  auto r = pid_closed_loop(lag_plant(), "p.u", "p.x", 1.0, 0.1, 20, 5, c);
  ASSERT_TRUE(r) << r.error().debug();
  const auto& [u, y] = *r;
  ASSERT_EQ(u.size(), 20u);
  ASSERT_EQ(y.size(), 21u);
  // The first input is computed from the start state: kp·(1 − 0) = 1.
  EXPECT_EQ(u[0], std::vector<double>{1.0});
  EXPECT_NEAR(y[1][0], 1 - std::exp(-0.1), 1e-3);
  // x_{k+1} = a x_k + (1 − a)(1 − x_k) with a = e^−0.1: 0.5·(1 − (2a − 1)^k).
  EXPECT_NEAR(y[20][0], 0.5 * (1 - std::pow(2 * std::exp(-0.1) - 1, 20)), 1e-3);
  // The same closed form as a number: 2a − 1 ≈ 0.8097, its 20th power ≈ 0.0147, and 0.5·(1 −
  // 0.0147) ≈ 0.4927. Without integral action the loop settles at 0.5, not at the setpoint 1.
  EXPECT_NEAR(y[20][0], 0.4926687, 1e-3);
}

TEST(PidTest, RateZeroHoldsTheClampedBase) {
  PidConfig c;
  c.kp = 5.0;
  c.ki = 1.0;
  // A rate of 0 forbids every move, although the proportional term alone asks for 5·(1 − 0) = 5 at
  // the first sample. The input therefore stays at its base value, raised to the lower limit 0.25.
  c.rate = 0.0;
  c.lo = 0.25;
  c.hi = 2.0;
  auto r = pid_closed_loop(lag_plant(), "p.u", "p.x", 1.0, 0.1, 5, 5, c);
  ASSERT_TRUE(r) << r.error().debug();
  for (const auto& row : r->first) EXPECT_EQ(row, std::vector<double>{0.25});
}

TEST(PidTest, Texts) {
  struct Case {
    const char* what;
    double ts;
    uint64_t n;
    PidConfig c;
    double setpoint;
    std::string expected;
  };
  PidConfig base;
  base.kp = 1;
  // Changes a copy of `base`, so each case differs from a valid configuration in one respect and
  // the expected text can be tied to that setting.
  auto with = [&](auto f) {
    PidConfig c = base;
    f(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"ts", 0.0, 5, base, 1, "PID: sample time must be finite and > 0 (got 0)"},
      {"ts nan", NAN, 5, base, 1, "PID: sample time must be finite and > 0 (got NaN)"},
      {"n", 0.1, 0, base, 1, "PID: zero control intervals requested"},
      {"gains", 0.1, 5, with([](PidConfig& c) { c.kd = INFINITY; }), 1, "PID: gains must be finite"},
      {"tauD", 0.1, 5, with([](PidConfig& c) { c.tau_d = -1; }), 1,
       "PID: setpointWeight must be finite and tauD finite and ≥ 0."},
      {"beta", 0.1, 5, with([](PidConfig& c) { c.setpoint_weight = NAN; }), 1,
       "PID: setpointWeight must be finite and tauD finite and ≥ 0."},
      {"box", 0.1, 5, with([](PidConfig& c) { c.lo = 2, c.hi = 1; }), 1,
       "PID: actuator box must have lower ≤ upper (got [2, 1])"},
      {"rate", 0.1, 5, with([](PidConfig& c) { c.rate = -0.5; }), 1, "PID: rate limit must be finite and ≥ 0 (got -0.5)"},
      {"tracking", 0.1, 5,
       with([](PidConfig& c) {
         // Backcalc has to be selected here because the default mode is Conditional, under which a
         // tracking time of 0 would go unnoticed.
         c.anti_windup = kivo_syntax::tasks::AntiWindup::Backcalc;
         c.tracking_time = 0;
       }),
       1, "PID: trackingTime must be finite and > 0 for backcalc (got 0)"},
      {"nan setpoint", 0.1, 5, base, NAN, "PID: the controller produced a non-finite input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = pid_closed_loop(lag_plant(), "p.u", "p.x", c.setpoint, c.ts, c.n, 5, c.c);
    ASSERT_FALSE(r);
    EXPECT_EQ(text_of(r.error()), c.expected);
  }
  // −0 passes both tests for ≥ 0; tracking time is only read for backcalc.
  auto ok = pid_closed_loop(lag_plant(), "p.u", "p.x", 1, 0.1, 1, 5, with([](PidConfig& c) {
                              c.tau_d = -0.0;
                              c.rate = -0.0;
                              c.tracking_time = NAN;
                            }));
  EXPECT_TRUE(ok);
}

// Both models are edited copies, and PidConfig{} has zero gains and an unbounded box. The
// non-finite number can thus come only from the plant's start value or the input's base value, and
// clamping to the box cannot hide an infinite base.
TEST(PidTest, NonFiniteStartTexts) {
  Flat f = lag_plant();
  f.vars[0].start = NAN;
  EXPECT_EQ(text_of(pid_closed_loop(f, "p.u", "p.x", 1, 0.1, 1, 5, PidConfig{}).error()),
            "PID: the initial output is not finite");
  Flat g = lag_plant();
  g.params.insert_or_assign(*g.symbols.probe("p.u"), INFINITY);
  EXPECT_EQ(text_of(pid_closed_loop(g, "p.u", "p.x", 1, 0.1, 1, 5, PidConfig{}).error()),
            "PID: the actuator's base value is not finite");
}

TEST(LinearMpcTest, BoxQpSolvesTheFirstStep) {
  const std::vector<std::string> inputs{"p.u"};
  const std::vector<Box> boxes{Box{0, 10}};
  const std::vector<std::optional<double>> rates{std::nullopt};
  const std::vector<MpcControlled> targets{MpcControlled{"p.x", 1.0, 1.0, std::nullopt, std::nullopt}};
  (void)lag_plant();  // flatten first: the capture is for the controller's lines only
  kivo_core::sink::CaptureSink capture;
  // Declared after `capture`, so it is destroyed first and the sink it redirects to outlives it.
  kivo_core::sink::ScopedSink scoped(capture);
  auto r = mpc_multi_with_declines(lag_plant(), inputs, boxes, rates, targets, 1, 1.0, 5, 3);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->declined, 0u);
  EXPECT_FALSE(r->first_decline);
  EXPECT_TRUE(capture.lines().empty());
  ASSERT_EQ(r->u_rows.size(), 3u);
  ASSERT_EQ(r->y_rows.size(), 4u);
  // Over one interval of length 1 from x = 0, x(1) = u·(1 − e^−1). Reaching the target 1 takes u ≈
  // 1.582, which lies inside the box [0, 10], so the bounds do not shape the answer.
  const double expected = 1 / (1 - std::exp(-1.0));
  EXPECT_NEAR(r->u_rows[0][0], expected, 0.005 * expected);
  EXPECT_NEAR(r->y_rows[1][0], 1.0, 1e-3);
}

TEST(LinearMpcTest, RateLimitedSingleInputMovesByAtMostTheRate) {
  const std::vector<std::string> inputs{"p.u"};
  const std::vector<Box> boxes{Box{0, 10}};
  const std::vector<std::optional<double>> rates{0.5};
  const std::vector<MpcControlled> targets{MpcControlled{"p.x", 1.0, 1.0, std::nullopt, std::nullopt}};
  auto r = mpc_multi_with_declines(lag_plant(), inputs, boxes, rates, targets, 3, 1.0, 5, 6);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->declined, 0u);
  // The first move is measured from 0, the input's value before control starts, so the rate limit
  // applies to step 0 as well.
  double prev = 0.0;
  for (const auto& row : r->u_rows) {
    EXPECT_LE(std::abs(row[0] - prev), 0.5 + 1e-12);
    prev = row[0];
  }
  // Step 0 wants more than the limit allows, so the bound is active and the result is exactly 0 +
  // 0.5. Holding x at 1 needs u = 1, which is two such moves away and well within the six steps.
  EXPECT_EQ(r->u_rows[0][0], 0.5);
  EXPECT_NEAR(r->y_rows.back()[0], 1.0, 2e-2);
}

// On the box [0, 10] max(u, 0) equals u, so the plant behaves like the linear one. The decline
// therefore rests on the max() in the model and not on the numbers seen in the roll-outs.
TEST(LinearMpcTest, NonSmoothModelDeclinesEveryStep) {
  const Flat kinked = flattened(kKinked, "Plant");
  const std::vector<std::string> inputs{"p.u"};
  const std::vector<Box> boxes{Box{0, 10}};
  const std::vector<std::optional<double>> rates{std::nullopt};
  const std::vector<MpcControlled> targets{MpcControlled{"p.x", 0.5, 1.0, std::nullopt, std::nullopt}};
  kivo_core::sink::CaptureSink capture;
  kivo_core::sink::ScopedSink scoped(capture);
  auto r = mpc_multi_with_declines(kinked, inputs, boxes, rates, targets, 1, 1.0, 5, 10);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->declined, 10u);
  ASSERT_TRUE(r->first_decline);
  EXPECT_EQ(r->first_decline->first, 0u);
  EXPECT_EQ(r->first_decline->second, MpcDecline::NonSmoothHorizon);
  // Ten declined steps produce one summary line for the whole run, not one line per step.
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{
                "mpc: fast path declined on 10/10 steps (first at step 0: non-smooth horizon map "
                "(if/min/max/saturation/PFO) — affine fast path not trusted); Nelder–Mead solved the true cost on "
                "those steps — no silent QP sub-optimal"});
  EXPECT_NEAR(r->y_rows.back()[0], 0.5, 1e-2);
}

TEST(LinearMpcTest, Texts) {
  const std::vector<std::string> inputs{"p.u"}, none;
  const std::vector<Box> boxes{Box{0, 10}};
  const std::vector<std::optional<double>> rates{std::nullopt};
  const std::vector<MpcControlled> good{MpcControlled{"p.x", 1.0, 1.0, std::nullopt, std::nullopt}};
  // This target has both an unknown name and a zero weight. Getting the weight text shows that
  // weights are checked before names are resolved.
  const std::vector<MpcControlled> zero{MpcControlled{"p.nothing", 1.0, 0.0, std::nullopt, std::nullopt}};
  EXPECT_EQ(text_of(mpc_multi_with_declines(lag_plant(), inputs, boxes, rates, {}, 1, 1, 5, 1).error()),
            "MPC: at least one controlled output is required");
  EXPECT_EQ(text_of(mpc_multi_with_declines(lag_plant(), none, boxes, rates, good, 1, 1, 5, 1).error()),
            "MPC: at least one manipulated input is required");
  EXPECT_EQ(text_of(mpc_multi_with_declines(lag_plant(), inputs, boxes, rates, zero, 1, 1, 5, 1).error()),
            "MPC: weight for `p.nothing` must be finite and > 0 (got 0)");
}

}  // namespace
}  // namespace kivo_task::optimize::mpc
