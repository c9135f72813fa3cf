/*
 * Checks the steady experiment design against small linear models whose sensitivities, Fisher
 * matrix and inverse can be worked out by hand. Central differences are exact for linear equations
 * up to round-off, hence the tight tolerances. The tests cover regular and singular information,
 * the automatic choice of parameters and outputs, the refusal messages in the order the checks
 * run, and the elimination routine on its own.
 */
#include "kivo_task/tasks/mbdoe.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kivo_task/tasks/test_support.hpp"

namespace kivo_task::tasks::mbdoe {
namespace {

// y1 = 2a, y2 = a + 3b; c moves nothing, z is 0.
constexpr std::string_view kPair = R"(
  <modelTypes><modelType name="P">
    <parameters><parameter name="a" default="0.5"/><parameter name="b" default="2"/>
      <parameter name="c" default="3"/><parameter name="z" default="0"/></parameters>
    <variables><variable name="y1"/><variable name="y2"/></variables>
    <equations><equation>y1 = 2 * a</equation><equation>y2 = a + 3 * b + 0 * c + z</equation></equations>
  </modelType></modelTypes>
  <systems><system name="S"><instances><instance name="m" type="P"/></instances></system></systems>)";

// Flattened once on first use and shared by several tests. This works because run_mbdoe_steady
// takes the model as const and perturbs copies.
const Flat& flat() {
  static const Flat f = testing::flattened(kPair, "S");
  return f;
}

TEST(Mbdoe, FisherInformationOfTwoLinearOutputs) {
  // The empty output list selects the model's variables automatically, here y1 and y2 in model
  // order.
  auto r = run_mbdoe_steady(flat(), MbdoeRequest{{"m.a", "m.b"}, {}, 0.001, 1.0});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->params, (std::vector<std::string>{"m.a", "m.b"}));
  EXPECT_EQ(r->outputs, (std::vector<std::string>{"m.y1", "m.y2"}));
  // S = [[2, 0], [1, 6]]: b is stepped relatively and scaled by |b| = 2.
  const Matrix want = {{5, 6}, {6, 36}};
  // F is SᵀS at unit noise: 2·2 + 1·1 = 5, 2·0 + 1·6 = 6 and 0·0 + 6·6 = 36.
  for (size_t i = 0; i < 2; ++i) {
    for (size_t j = 0; j < 2; ++j) EXPECT_NEAR(r->fim[i][j], want[i][j], 1e-6) << i << "," << j;
  }
  // det F = 5·36 − 6·6 = 144; the next line pins the same logarithm as a plain number.
  EXPECT_NEAR(r->d_optimality, std::log(144.0), 1e-6);
  EXPECT_NEAR(r->d_optimality, 4.9698133, 1e-6);
  // F⁻¹ = [[36, −6], [−6, 5]]/144, so its trace is 41/144.
  EXPECT_NEAR(r->a_optimality, 0.2847222, 1e-6);
  // Ratio of the diagonal entries, 36/5, not of eigenvalues.
  EXPECT_NEAR(r->condition_ratio, 7.2, 1e-6);
  ASSERT_EQ(r->identifiability_ranking.size(), 2u);
  // The ranking goes by sensitivity norm, not by request order: b has √(0² + 6²) = 6 and a has
  // √(2² + 1²) ≈ 2.24, so b comes first.
  const auto& first = r->identifiability_ranking[0];
  EXPECT_EQ(first.rank, 1u);
  EXPECT_EQ(first.param, "m.b");
  EXPECT_EQ(first.nominal, 2.0);
  EXPECT_NEAR(first.sensitivity_norm, 6.0, 1e-6);
  EXPECT_NEAR(first.fim_diag, 36.0, 1e-6);
  // √(5/144), the root of b's diagonal entry in F⁻¹; a's is √(36/144) = 0.5.
  EXPECT_NEAR(first.cramer_rao_std, 0.1863390, 1e-6);
  EXPECT_EQ(r->identifiability_ranking[1].rank, 2u);
  EXPECT_EQ(r->identifiability_ranking[1].param, "m.a");
  EXPECT_NEAR(r->identifiability_ranking[1].cramer_rao_std, 0.5, 1e-6);

  // Twice the noise: a quarter of the information, twice the deviations.
  auto noisy = run_mbdoe_steady(flat(), MbdoeRequest{{"m.a", "m.b"}, {}, 0.001, 2.0});
  ASSERT_TRUE(noisy.ok()) << noisy.error();
  // The weight is 1/2² = 0.25, so 36 becomes 9.
  EXPECT_NEAR(noisy->fim[1][1], 9.0, 1e-6);
  EXPECT_NEAR(noisy->identifiability_ranking[0].cramer_rao_std, 2 * 0.1863390, 1e-6);
}

TEST(Mbdoe, AutomaticChoicesAndAParameterThatMovesNothing) {
  // Automatically: the finite non-zero parameters by name, z left out.
  auto aut = run_mbdoe_steady(flat(), MbdoeRequest{{}, {"m.y2"}, 0.001, 1.0});
  ASSERT_TRUE(aut.ok()) << aut.error();
  EXPECT_EQ(aut->params, (std::vector<std::string>{"m.a", "m.b", "m.c"}));
  // One output cannot tell a from b, and c moves nothing: the information
  // is singular, no parameter is identified, the diagonal ratio is infinite.
  EXPECT_TRUE(std::isinf(aut->condition_ratio));
  // With y2 alone the scaled sensitivities are 1, 6 and 0 for a, b and c, so F has rank 1 and its
  // logarithm is reported as -inf.
  EXPECT_EQ(aut->d_optimality, -std::numeric_limits<double>::infinity());
  // c has sensitivity norm 0 and therefore sorts last.
  EXPECT_EQ(aut->identifiability_ranking.back().param, "m.c");
  // Even b, the strongest parameter, gets no finite bound: a's column is a multiple of b's, so the
  // two cannot be separated.
  for (const auto& p : aut->identifiability_ranking) EXPECT_TRUE(std::isinf(p.cramer_rao_std)) << p.param;
  EXPECT_TRUE(std::isinf(aut->a_optimality));
  // A named zero parameter is accepted and stepped by ±perturb_rel.
  auto zero = run_mbdoe_steady(flat(), MbdoeRequest{{"m.z"}, {"m.y2"}, 0.001, 1.0});
  ASSERT_TRUE(zero.ok()) << zero.error();
  // The step scale is max(|nominal|, 1), which is 1 for a zero nominal, so the step does not
  // vanish and the slope of z comes out unscaled.
  EXPECT_NEAR(zero->sensitivity[0][0], 1.0, 1e-9);
}

// y1 = 2a, y2 = a + 3b, y3 = 1e5·(a + b); c moves nothing.
TEST(Mbdoe, SingularInformationLeavesTheUnidentifiedParametersWithoutABound) {
  // Both a and b are below 1 in magnitude, so their scale is 1 and the matrices in the cases hold
  // the plain slopes.
  static const Flat f = testing::flattened(R"(
  <modelTypes><modelType name="P">
    <parameters><parameter name="a" default="0.5"/><parameter name="b" default="0.8"/>
      <parameter name="c" default="3"/></parameters>
    <variables><variable name="y1"/><variable name="y2"/><variable name="y3"/></variables>
    <equations><equation>y1 = 2 * a</equation><equation>y2 = a + 3 * b + 0 * c</equation>
      <equation>y3 = 100000 * (a + b)</equation></equations>
  </modelType></modelTypes>
  <systems><system name="S"><instances><instance name="m" type="P"/></instances></system></systems>)",
                                            "S");
  const double inf = std::numeric_limits<double>::infinity();
  // The expected deviations follow the order of `params`, while the report lists them by rank.
  struct Case {
    const char* name;
    std::vector<std::string> params, outputs;
    double d_optimality;      // -inf when singular, else ln det F
    std::vector<double> std;  // Cramér–Rao deviations in parameter order
  };
  const std::vector<Case> cases = {
      // S = [[2, 0], [1, 3]] for a and b: F = [[5, 3], [3, 9]], F⁻¹ = [[9, −3], [−3, 5]]/36.
      {"a parameter that moves nothing", {"m.a", "m.b", "m.c"}, {"m.y1", "m.y2"}, -inf, {0.5, std::sqrt(5.0 / 36.0), inf}},
      // F = 1e10·[[1, 1], [1, 1]]: rank 1 at entries far above the absolute floor.
      {"one output for two parameters", {"m.a", "m.b"}, {"m.y3"}, -inf, {inf, inf}},
      // F = [[4 + 1e10, 1e10], [1e10, 1e10]]: det 4e10, F⁻¹ = [[1e10, −1e10], [−1e10, 4 + 1e10]]/4e10.
      {"large but regular", {"m.a", "m.b"}, {"m.y1", "m.y3"}, std::log(4e10), {0.5, std::sqrt((4 + 1e10) / 4e10)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_mbdoe_steady(f, MbdoeRequest{c.params, c.outputs, 0.001, 1.0});
    ASSERT_TRUE(r.ok()) << r.error();
    // The difference of two equal infinities is NaN, so an infinite expectation is compared for
    // equality and not by distance.
    if (std::isinf(c.d_optimality)) {
      EXPECT_EQ(r->d_optimality, c.d_optimality);
    } else {
      EXPECT_NEAR(r->d_optimality, c.d_optimality, 1e-6);
    }
    ASSERT_EQ(r->identifiability_ranking.size(), c.std.size());
    bool unbounded = false;
    for (const auto& p : r->identifiability_ranking) {
      // Maps a ranked entry back to its request position by name. A name that is not found yields
      // the list's size, which the next assertion stops before it is used as an index.
      const size_t i = static_cast<size_t>(std::find(c.params.begin(), c.params.end(), p.param) - c.params.begin());
      ASSERT_LT(i, c.std.size()) << p.param;
      if (std::isinf(c.std[i])) {
        EXPECT_EQ(p.cramer_rao_std, inf) << p.param;
        unbounded = true;
      } else {
        // The tolerance is relative to the expected deviation.
        EXPECT_NEAR(p.cramer_rao_std, c.std[i], 1e-6 * c.std[i]) << p.param;
      }
    }
    // a_optimality sums the variances, so a single unidentified parameter makes it infinite, and
    // without one it must stay finite.
    EXPECT_EQ(std::isinf(r->a_optimality), unbounded);
  }
}

TEST(Mbdoe, Refusals) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    MbdoeRequest request;
    std::string want;
  };
  // The order of checks matters here: perturb_rel, sigma_noise, parameters, then outputs. Each row
  // passes the earlier checks and fails on one. m.y1 is a known symbol without a parameter value,
  // and m.b is a parameter but no variable.
  const std::vector<Case> cases = {
      {{{}, {}, 0.0, 1.0}, "mbdoe: perturb_rel must be > 0, got 0"},
      {{{}, {}, 1e-7, nan}, "mbdoe: sigma_noise must be > 0, got NaN"},
      {{{}, {}, 0.001, -0.5}, "mbdoe: sigma_noise must be > 0, got -0.5"},
      {{{"m.q"}, {}, 0.001, 1.0}, "mbdoe: unknown parameter `m.q`"},
      {{{"m.y1"}, {}, 0.001, 1.0}, "mbdoe: `m.y1` is not a parameter"},
      {{{"m.a"}, {"m.b"}, 0.001, 1.0}, "mbdoe: unknown output variable `m.b`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = run_mbdoe_steady(flat(), c.request);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want);
  }
  Flat empty;
  EXPECT_EQ(run_mbdoe_steady(empty, MbdoeRequest{}).error(), "mbdoe: no parameters available to analyze");
  // One finite non-zero parameter gets past the parameter check, so the empty variable list is
  // what fails next.
  empty.params.insert_or_assign(empty.symbols.intern("k"), 1.0);
  EXPECT_EQ(run_mbdoe_steady(empty, MbdoeRequest{}).error(), "mbdoe: no output variables available to observe");
  // x' = b has no steady state.
  const Flat ramp = testing::flattened(R"(
  <modelTypes><modelType name="R">
    <parameters><parameter name="b" default="1"/></parameters>
    <variables><variable name="x" role="state" initial="0"/></variables>
    <equations><equation>Der(x) = b</equation></equations>
  </modelType></modelTypes>
  <systems><system name="S"><instances><instance name="m" type="R"/></instances></system></systems>)",
                                       "S");
  // Both automatic choices succeed for this model, so the run reaches the baseline solve. Only the
  // prefix is compared, since the rest is the solver's own text.
  const std::string base = run_mbdoe_steady(ramp, MbdoeRequest{}).error();
  EXPECT_EQ(base.rfind("mbdoe baseline steady solve failed: ", 0), 0u) << base;
}

TEST(Mbdoe, LogDeterminantAndInverse) {
  // The determinant of an empty matrix is 1, hence logarithm 0 and an empty inverse.
  auto [l0, i0] = fim_logdet_and_inv({});
  EXPECT_EQ(l0, 0.0);
  EXPECT_TRUE(i0.empty());
  auto [l1, i1] = fim_logdet_and_inv({{4}});
  // The expectation includes the 1e-12 ridge; exact equality holds because one column takes a
  // single logarithm and a single division.
  EXPECT_EQ(l1, std::log(4 + 1e-12));
  EXPECT_EQ(i1, (Matrix{{1 / (4 + 1e-12)}}));
  // The ridge cancels the diagonal: a zero pivot, skipped; the second
  // column still counts.
  auto [l2, i2] = fim_logdet_and_inv({{-1e-12, 0}, {0, 2 - 1e-12}});
  EXPECT_EQ(l2, -std::numeric_limits<double>::infinity());
  // The skipped row keeps its identity entry, so the 1 is no true inverse value. run_mbdoe_steady
  // replaces the diagonal whenever the logarithm is -inf.
  EXPECT_EQ(i2, (Matrix{{1, 0}, {0, 0.5}}));
  // Pivoting swaps rows: [[0, 2], [3, 0]] has |det| 6.
  auto [l3, i3] = fim_logdet_and_inv({{0, 2}, {3, 0}});
  // The determinant is −6; its sign is dropped before the logarithm.
  EXPECT_NEAR(l3, std::log(6.0), 1e-12);
  EXPECT_NEAR(i3[0][1], 1.0 / 3.0, 1e-12);
  EXPECT_NEAR(i3[1][0], 0.5, 1e-12);
}

}  // namespace
}  // namespace kivo_task::tasks::mbdoe
