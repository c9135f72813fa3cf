// Dense solve, the active-set box QP, the fast paths' applicability and the
// smoothness test.
#include "kivo_task/optimize/qp_sqp.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_task/optimize/mpc.hpp"
#include "kivo_task/tasks/control_test_support.hpp"

namespace kivo_task::optimize::qp_sqp {
namespace {

using kivo_core::RExpr;

// The solvable case is 2x + y = 3 and x + 3y = 5 with determinant 5, so x = (9 - 5)/5 = 0.8 and y
// = (10 - 3)/5 = 1.4.
TEST(GaussSolveTest, SolvesOrRefuses) {
  const auto x = gauss_solve({{2, 1}, {1, 3}}, std::vector<double>{3, 5});
  ASSERT_TRUE(x);
  EXPECT_NEAR((*x)[0], 0.8, 1e-12);
  EXPECT_NEAR((*x)[1], 1.4, 1e-12);
  // The second row is twice the first and so is its right side, so solutions exist but none is
  // unique; that is refused like an inconsistent system.
  EXPECT_EQ(gauss_solve({{1, 2}, {2, 4}}, std::vector<double>{1, 2}), std::nullopt);
  EXPECT_EQ(gauss_solve({{0, 0}, {0, 0}}, std::vector<double>{1, 2}), std::nullopt);
  // An infinite coefficient is refused rather than turned into a result, although dividing by it
  // would give a finite 0.
  EXPECT_EQ(gauss_solve({{INFINITY, 0}, {0, 1}}, std::vector<double>{1, 2}), std::nullopt);
  // An empty system counts as solved: the expected value is a present, empty vector, which differs
  // from nullopt.
  EXPECT_EQ(gauss_solve({}, std::vector<double>{}), std::optional<std::vector<double>>(std::vector<double>{}));
}

// The expected values follow from minimising ½·xᵀHx + gᵀx inside the box. For the first case the
// free minimiser is 4/2 = 2, which the upper bound cuts to 1.
TEST(BoxQpTest, ActiveSetResults) {
  struct Case {
    const char* what;
    Matrix h;
    std::vector<double> g, lo, hi, expected;
  };
  // In the second case the free minimiser is (1/3, 1/3). Fixing the first component at 0.2 leaves
  // 2·x + 0.2 = 1, so the other moves to 0.4; clipping each component on its own would leave it at
  // 1/3. In the third case the free minimiser (-1, 1) lies exactly on its bounds.
  const std::vector<Case> cases = {
      {"clamped to the upper bound", {{2}}, {-4}, {0}, {1}, {1}},
      {"one bound active, the other free", {{2, 1}, {1, 2}}, {-1, -1}, {-INFINITY, -INFINITY}, {0.2, INFINITY},
       {0.2, 0.4}},
      {"held at a lower and an upper bound", {{1, 0}, {0, 1}}, {1, -1}, {-1, -1}, {1, 1},
       {-1, 1}},
      {"interior minimiser", {{2, 0}, {0, 2}}, {-1, -1}, {-5, -5}, {5, 5}, {0.5, 0.5}},
      {"infinite bounds", {{4}}, {-2}, {-INFINITY}, {INFINITY}, {0.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto x = solve_box_qp_active(c.h, c.g, c.lo, c.hi);
    ASSERT_TRUE(x);
    // The length must match before the loop below indexes the result.
    ASSERT_EQ(x->size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_NEAR((*x)[i], c.expected[i], 1e-10) << i;
  }
}

TEST(BoxQpTest, Declines) {
  // A NaN is declined whether it comes in the gradient, as here, or in a bound, as in the next
  // check.
  EXPECT_EQ(solve_box_qp_active({{2}}, std::vector<double>{NAN}, std::vector<double>{0}, std::vector<double>{1}).error(),
            MpcDecline::NonFinite);
  EXPECT_EQ(solve_box_qp_active({{2}}, std::vector<double>{1}, std::vector<double>{NAN}, std::vector<double>{1}).error(),
            MpcDecline::NonFinite);
  // The box does have a minimiser here, the corner (0, 0), yet the equal rows of the matrix make
  // the expected answer a decline.
  EXPECT_EQ(
      solve_box_qp_active({{1, 1}, {1, 1}}, std::vector<double>{1, 1}, std::vector<double>{0, 0}, std::vector<double>{1, 1})
          .error(),
      MpcDecline::SingularK);
}

TEST(BoxQpTest, DeclineTexts) {
  const std::vector<std::pair<MpcDecline, std::string>> cases = {
      {MpcDecline::SingularK, "K numerically singular (scaled-pivot test)"},
      {MpcDecline::ActiveSetCap, "active-set hit the iteration cap without a KKT point (cycling)"},
      {MpcDecline::NonFinite, "non-finite value in or out of the QP solve"},
      {MpcDecline::SqpStalled, "SQP stalled: no convergence and no improvement over the warm start"},
      {MpcDecline::NonSmoothHorizon,
       "non-smooth horizon map (if/min/max/saturation/PFO) — affine fast path not trusted"},
  };
  // The texts are compared whole, so a change of wording in decline_text has to be made here too.
  for (const auto& [code, text] : cases) EXPECT_EQ(decline_text(code), text);
}

TEST(FastPathTest, AffineMoveQpRefusesAnUnreachableBox) {
  // u_prev 5 with rate 1 cannot reach the box [0, 2] in one move.
  const std::vector<MpcTarget> targets{MpcTarget{0, 1, 1, std::nullopt, std::nullopt}};
  const Matrix y0{{0.0}};
  const Sens sens{{{0.5}}};
  // One move from 5 at rate 1 reaches only [4, 6], which does not meet [0, 2]. The result is
  // NoAnswer, a different state from a decline.
  const auto r = mpc_qp_from_affine(1, targets, y0, sens, std::nullopt, 5.0, 1.0, 0.0, 2.0, 1.0);
  EXPECT_TRUE(std::holds_alternative<FastPathResult::NoAnswer>(r.v));
  // Reachable: y = 0.5·u, setpoint 1 → u = 2 within rate 3 of u_prev 0.
  const auto s = mpc_qp_from_affine(1, targets, y0, sens, std::nullopt, 0.0, 3.0, -10.0, 10.0, 1.0);
  ASSERT_TRUE(s.solved());
  EXPECT_NEAR((*s.solved())[0], 2.0, 1e-9);
}

// x' = −x + u1 + u2 + u3 in instance p of system Plant.
constexpr std::string_view kThreeInputs = R"(
  <modelTypes><modelType name="P">
    <parameters><parameter name="u1" default="0"/><parameter name="u2" default="0"/>
      <parameter name="u3" default="0"/></parameters>
    <variables><variable name="x" role="state" initial="0"/></variables>
    <equations><equation>Der(x) = -x + u1 + u2 + u3</equation></equations>
  </modelType></modelTypes>
  <systems><system name="Plant"><instances><instance name="p" type="P"/></instances></system></systems>)";

// Most calls here break one condition each and expect NoAnswer; the last two show a problem that
// is taken up and one that is declined with a reason.
TEST(FastPathTest, ApplicabilityCaps) {
  const auto flat = tasks::testing::flattened(kThreeInputs, "Plant");
  auto cache = DaeCache::create(flat);
  ASSERT_TRUE(cache) << cache.error().debug();
  std::vector<kivo_core::SymId> syms;
  for (const char* name : {"p.u1", "p.u2", "p.u3"}) syms.push_back(*flat.symbols.probe(name));
  // The spans only view `syms`, so the vector must be complete before they are made and must
  // outlive them.
  const std::span<const kivo_core::SymId> one(syms.data(), 1), two(syms.data(), 2), three(syms);
  const std::vector<MpcTarget> plain{MpcTarget{0, 1, 1, std::nullopt, std::nullopt}};
  // This target differs from the plain one only in carrying a value in its first optional field,
  // which is enough for the fast paths below to refuse it.
  const std::vector<MpcTarget> bounded{MpcTarget{0, 1, 1, 0.0, std::nullopt}};
  const std::vector<double> x0{0};
  const auto no = [](const FastPathResult& r) { return std::holds_alternative<FastPathResult::NoAnswer>(r.v); };
  // The 31 is the number of moves, one more than the 30 unknowns accepted further down.
  EXPECT_TRUE(no(mpc_linear_qp(*cache, one, x0, 0, 1, 1, 31, 0, 1, 0, 1, plain)));
  // A rate of 0 is refused here and an infinite rate in the next check; the other arguments stay
  // the same.
  EXPECT_TRUE(no(mpc_linear_qp(*cache, one, x0, 0, 1, 1, 1, 0, 0, 0, 1, plain)));
  EXPECT_TRUE(no(mpc_linear_qp(*cache, one, x0, 0, 1, 1, 1, 0, INFINITY, 0, 1, plain)));
  EXPECT_TRUE(no(mpc_linear_qp(*cache, one, x0, 0, 1, 1, 1, 0, 1, 0, 1, bounded)));
  // The warm start has one entry per move, so its length is kept at 31 to match and the move count
  // remains the reason for refusal.
  EXPECT_TRUE(no(mpc_sqp(*cache, one, x0, 0, 1, 1, 31, 0, 1, 0, 1, plain, std::vector<double>(31, 0.0))));
  const std::vector<Box> boxes2(2, Box{0, 1}), boxes3(3, Box{0, 1}), inverted(3, Box{1, 0});
  // Two inputs with 16 moves give 32 unknowns. Three inputs with 10 moves give 30, which is taken
  // up below when the target is plain.
  EXPECT_TRUE(no(mpc_box_qp_multi(*cache, two, x0, 0, 0.1, 1, 16, boxes2, plain)));
  EXPECT_TRUE(no(mpc_box_qp_multi(*cache, three, x0, 0, 0.1, 1, 10, boxes3, bounded)));
  const auto accepted = mpc_box_qp_multi(*cache, three, x0, 0, 0.1, 1, 10, boxes3, plain);
  // Within the cap the program is posed (solved or declined), never refused as not applicable.
  EXPECT_FALSE(no(accepted));
  // Boxes whose lower bound 1 lies above the upper bound 0 are reported as a NonFinite decline,
  // not as NoAnswer.
  EXPECT_EQ(mpc_box_qp_multi(*cache, three, x0, 0, 0.1, 1, 10, inverted, plain).declined(), MpcDecline::NonFinite);
}

TEST(FastPathTest, SqpDifferenceStep) {
  // The pairs fit a quarter of the rate held within [0.001, 0.5]: 1 gives 0.25, 3 would give 0.75
  // and is cut to 0.5, and 0.0001 is raised to 0.001.
  const std::vector<std::pair<double, double>> cases = {{0.001, 0.001}, {1.0, 0.25}, {2.0, 0.5}, {3.0, 0.5},
                                                         {0.0001, 0.001}};
  // Exact equality works because the quarters used here have exact binary values and the limits
  // are returned unchanged.
  for (const auto& [rate, h] : cases) EXPECT_EQ(sqp_difference_step(rate), h) << rate;
}

TEST(SmoothnessTest, Constructs) {
  const auto a = RExpr::sym(kivo_core::SymId(1));
  const auto b = RExpr::sym(kivo_core::SymId(2));
  const auto c = RExpr::sym(kivo_core::SymId(3));
  using Args = std::vector<RExpr>;
  struct Case {
    const char* what;
    RExpr e;
    bool nonsmooth;
  };
  // Function names match whole and by case, so `Min` and `maximum` count as smooth while `min`
  // does not. A dotted name counts as non-smooth whatever its arguments, and a non-smooth call is
  // found below other nodes too.
  const std::vector<Case> cases = {
      {"constant", RExpr::constant(1), false},
      {"symbol", a, false},
      {"(a + b)·c", RExpr::mul(RExpr::add(a, b), c), false},
      {"ifelse", RExpr::if_else(a, b, c), true},
      {"min", RExpr::call("min", Args{a, b}), true},
      {"exp(max(a, b))", RExpr::call("exp", Args{RExpr::call("max", Args{a, b})}), true},
      {"dotted call", RExpr::call("lib.f", Args{a}), true},
      {"Min is smooth", RExpr::call("Min", Args{a, b}), false},
      {"maximum is smooth", RExpr::call("maximum", Args{a, b}), false},
      {"inside a negation", RExpr::neg(RExpr::call("abs", Args{a})), true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(horizon_map_nonsmooth(k.e), k.nonsmooth);
  }
  // A sum a hundred thousand terms deep ending in max(): no stack exhaustion.
  RExpr deep = RExpr::call("max", Args{a, b});
  // Each step puts the earlier tree on the right, so max() ends up at the bottom and the test has
  // to descend through all the sums to find it. Freeing the tree at the end of the scope must cope
  // with the same depth.
  for (int i = 0; i < 100000; ++i) deep = RExpr::add(a, deep);
  EXPECT_TRUE(horizon_map_nonsmooth(deep));
}

}  // namespace
}  // namespace kivo_task::optimize::qp_sqp

namespace kivo_task::optimize::qp_sqp {
namespace {

// On the affine lag the move QP from pulse responses and the SQP from finite
// differences pose the same program: the same rate-limited sequence.
TEST(FastPathTest, LinearQpAndSqpAgreeOnAnAffinePlant) {
  const auto& plant = tasks::testing::lag_plant();
  auto cache = DaeCache::create(plant);
  ASSERT_TRUE(cache) << cache.error().debug();
  const std::vector<kivo_core::SymId> u{*plant.symbols.probe("p.u")};
  const std::vector<MpcTarget> targets{MpcTarget{0, 1.0, 1.0, std::nullopt, std::nullopt}};
  const std::vector<double> x0{0.0};
  // The horizon is 5 steps with 3 moves, starting from 0 with rate 0.8 and the box [0, 10].
  const auto lin = mpc_linear_qp(*cache, u, x0, 0.0, 1.0, 5, 3, 0.0, 0.8, 0.0, 10.0, targets);
  ASSERT_TRUE(lin.solved());
  // The reference points into `lin`, which therefore has to stay alive and unchanged until the
  // last comparison.
  const std::vector<double>& a = *lin.solved();
  ASSERT_EQ(a.size(), 3u);
  // Every move within the rate, the first from u_prev = 0.
  double prev = 0.0;
  for (const double v : a) {
    // The small slack allows for rounding when a move uses the whole rate.
    EXPECT_LE(std::abs(v - prev), 0.8 + 1e-9);
    prev = v;
  }
  EXPECT_NEAR(a[0], 0.8, 1e-9);  // the target is far: the first move is the whole rate
  // The SQP gets the same problem and starts from zero moves, so it is not handed the answer of
  // the linear path.
  const auto sqp = mpc_sqp(*cache, u, x0, 0.0, 1.0, 5, 3, 0.0, 0.8, 0.0, 10.0, targets, std::vector<double>(3, 0.0));
  ASSERT_TRUE(sqp.solved());
  // The tolerance is far wider than for the first move above because the SQP works from finite
  // differences and iterates.
  for (size_t k = 0; k < 3; ++k) EXPECT_NEAR((*sqp.solved())[k], a[k], 1e-3) << k;
}

}  // namespace
}  // namespace kivo_task::optimize::qp_sqp
