/*
 * Exercises the parameter fit on a small decay model and the surrogate functions on hand-made
 * numbers. The validation test feeds a table of bad inputs and compares full messages, which fixes
 * both the wording and the order of the checks. The recovery test makes its own measurements by
 * simulating the model, so the right answer is known in advance. The remaining tests call the
 * helpers directly, with values small enough to check by hand.
 */
#include "kivo_task/optimize/fit.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kivo_solve/solve/simulate.hpp"
#include "kivo_task/tasks/test_support.hpp"

namespace kivo_task::optimize::fit {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Turns success and failure into one string, so a case that unexpectedly succeeds shows its fitted
// values in the mismatch instead of failing on a missing error.
std::string shown(const kivo_core::Result<std::pair<std::vector<double>, double>, SolveError>& r) {
  return r ? fmt::format("{}", fmt::join(r->first, ",")) : r.error().text();
}

TEST(ParameterFit, ValidationOrder) {
  const Flat flat = kivo_task::tasks::testing::flattened(kivo_task::tasks::testing::kDecay, "Decay");
  const std::vector<ParamEntry> k = {{"m.k", 1.0, std::nullopt, std::nullopt}};
  const std::vector<std::string> out = {"m.x"};
  const std::vector<double> w = {1.0};
  const std::vector<Observation> obs = {{1.0, {0.6}}};
  struct Case {
    std::string what;
    std::vector<ParamEntry> params;
    std::vector<std::string> outputs;
    std::vector<double> weights;
    std::vector<Observation> obs;
    std::optional<std::vector<double>> init;
    std::string want;
  };
  // Some rows break several rules at once to pin which is reported. The first has no parameters,
  // outputs or rows, yet must name the initial state; the one called order has a guess of 1 under
  // a lower bound of 2, yet must name the crossed bounds.
  const std::vector<Case> cases = {
      {"init first", {}, {}, {}, {}, std::vector<double>{1},
       "structural: estimation: initial_state has 1 entry(ies) but the Flat has 2 variable(s); the state vector must "
       "align to flat.vars"},
      {"no rows", {k[0], k[0]}, out, w, {}, {}, "not square: 0 equations vs 2 unknowns"},
      {"weights", k, out, {1, 2}, obs, {},
       "structural: estimation: 2 weight(s) for 1 output(s); #weights must equal #outputs"},
      {"row width", k, out, w, {{1.0, {1, 2}}}, {},
       "structural: estimation: data row 0 has 2 y-column(s) but 1 output(s) are declared; #samples columns must "
       "equal #outputs"},
      {"unknown output", k, {"m.q"}, w, obs, {}, "not square: 1 equations vs 1 unknowns"},
      {"t1 zero", k, out, w, {{0.0, {1}}, {-1.0, {1}}}, {},
       "structural: estimation: observation times must end after t=0 (got t1=0)"},
      {"t1 NaN", k, out, w, {{kNaN, {1}}}, {},
       "structural: estimation: observation times must end after t=0 (got t1=-inf)"},
      {"misspelt", {{"m.kk", 1.0, std::nullopt, std::nullopt}}, out, w, obs, {},
       "structural: estimation: parameter path `m.kk` is not in the Flat (check the instance prefix and the "
       "spelling)"},
      {"variable", {{"m.x", 1.0, std::nullopt, std::nullopt}}, out, w, obs, {},
       "structural: estimation: `m.x` resolves to a variable, not a parameter; only parameters can be fitted"},
      {"guess", {{"m.k", kNaN, std::nullopt, std::nullopt}}, out, w, obs, {},
       "structural: estimation: initial guess for `m.k` is not finite (NaN)"},
      {"lower", {{"m.k", 1.0, -INFINITY, std::nullopt}}, out, w, obs, {},
       "structural: estimation: lowerBound for `m.k` is not finite (-inf)"},
      {"order", {{"m.k", 1.0, 2.0, 1.0}}, out, w, obs, {},
       "structural: estimation: `m.k` has lowerBound=2 > upperBound=1"},
      {"below", {{"m.k", 0.5, 1.0, 2.0}}, out, w, obs, {},
       "structural: estimation: initial guess 0.5 for `m.k` is below lowerBound 1"},
      {"above", {{"m.k", 3.0, 1.0, 2.0}}, out, w, obs, {},
       "structural: estimation: initial guess 3 for `m.k` is above upperBound 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shown(estimate_with_initial_state(flat, c.params, c.outputs, c.weights, c.obs, 20, c.init)), c.want);
  }
}

TEST(ParameterFit, RecoversTheDecayRate) {
  // Observations simulated at k = 0.5, fitted back from k = 1.
  const Flat flat = kivo_task::tasks::testing::flattened(kivo_task::tasks::testing::kDecay, "Decay");
  auto ref = kivo_solve::solve::simulate::simulate_dae_core_opts(flat, 0.0, 2.0, 20, {});
  ASSERT_TRUE(ref.ok());
  size_t col = 0;
  while (flat.symbols.dotted(flat.vars[col].sym) != "m.x") ++col;
  std::vector<Observation> obs;
  // Takes every fourth stored row, time and value together, so the measurements lie on the
  // simulated trajectory itself.
  for (size_t i = 0; i < ref->t.size(); i += 4) obs.push_back({ref->t[i], {ref->y[i][col]}});
  // The guess of 1 is twice the true rate, and the bounds 0 to 5 leave the true value well inside,
  // so the clamp does not decide the result.
  auto fit = estimate_with_initial_state(flat, {{"m.k", 1.0, 0.0, 5.0}}, {"m.x"}, {1.0}, obs, 20, std::nullopt);
  ASSERT_TRUE(fit.ok()) << fit.error().text();
  EXPECT_NEAR(fit->first[0], 0.5, 1e-6);
  EXPECT_LT(fit->second, 1e-10);
  // Bounds that exclude the best value report the bound. The simulation's
  // steps follow its error test, so the objective is smooth only between
  // the values of k where a step is halved: the search may stop within a
  // hair of the bound, never outside it.
  auto bounded = estimate_with_initial_state(flat, {{"m.k", 1.0, 0.8, 5.0}}, {"m.x"}, {1.0}, obs, 20, std::nullopt);
  ASSERT_TRUE(bounded.ok());
  // The lower bound has to hold exactly, as the result is clamped; closeness to it needs a
  // tolerance.
  EXPECT_GE(bounded->first[0], 0.8);
  EXPECT_NEAR(bounded->first[0], 0.8, 1e-5);
}

TEST(ParameterFit, Interpolation) {
  // The time 2 appears twice, which makes the last interval zero wide. Times that fall back to
  // that interval then yield its left value, 20.
  const std::vector<double> t = {0, 1, 2, 2};
  const std::vector<std::vector<double>> y = {{0}, {10}, {20}, {30}};
  struct Case {
    double time, measured, want;
  };
  const std::vector<Case> cases = {
      {0.0, 0.0, 0.0},     // first row exactly
      {1.0, 10.0, 0.0},    // the interval ending at T[1], f = 1
      {0.5, 0.0, 25.0},    // 5 predicted
      {-1.0, 0.0, 100.0},  // before the start: the last interval, whose width is 0, gives its first point 20
      {kNaN, 0.0, 400.0},
  };
  for (const Case& c : cases) {
    // Time -1 is checked against 400: it falls back to the last interval, which yields 20, and (20
    // - 0) squared is 400.
    const double want = c.time == -1.0 ? 400.0 : c.want;
    EXPECT_EQ(weighted_sse(t, y, {0}, {1.0}, {{c.time, {c.measured}}}), want) << c.time;
  }
  // The weight multiplies the squared residual once.
  EXPECT_EQ(weighted_sse(t, y, {0}, {3.0}, {{0.5, {0.0}}}), 75.0);
  // The single row matches the measurement exactly, but with no interval the score must still be
  // infinite.
  EXPECT_EQ(weighted_sse({0}, {{0}}, {0}, {1.0}, {{0.0, {0.0}}}), std::numeric_limits<double>::infinity());
}

TEST(Surrogate, BasisAndFits) {
  EXPECT_EQ(monomials(2, 2), (std::vector<Exponents>{{0, 0}, {0, 1}, {1, 0}, {0, 2}, {1, 1}, {2, 0}}));
  EXPECT_EQ(monomials(2, 1), (std::vector<Exponents>{{0, 0}, {0, 1}, {1, 0}}));
  // With no inputs the first round adds nothing, so the call returns at once despite the huge
  // degree.
  EXPECT_EQ(monomials(0, 1000000), std::vector<Exponents>{{}});
  EXPECT_EQ(basis_size(3, 3), 20u);
  EXPECT_EQ(basis_size(3, 1000000), 166667666668500001ULL);
  // C(80, 40) is about 1.1e23, beyond 64 bits, so the saturated value is expected.
  EXPECT_EQ(basis_size(40, 40), UINT64_MAX);
  // (-2)^1 * 3^2 = -18; the third exponent has no coordinate to go with and is ignored.
  EXPECT_EQ(mono_value({1, 2, 5}, {-2.0, 3.0}), -18.0);
  EXPECT_EQ(mono_value({0}, {0.0}), 1.0);

  auto constant = fit_surrogate({{1.0}, {2.0}, {4.0}}, {3, 4, 8}, 0);
  ASSERT_TRUE(constant.ok());
  // Exact equality works because degree 0 leaves one equation: the sum 15 over the count 3 plus
  // the ridge.
  EXPECT_EQ(*constant, std::vector<double>{15.0 / (3.0 + 1e-12)});
  auto empty_inputs = fit_surrogate({{}, {}}, {1, 3}, 5);
  ASSERT_TRUE(empty_inputs.ok());
  // Samples without coordinates leave just the constant, whatever the degree asked for.
  EXPECT_EQ(empty_inputs->size(), 1u);

  // y = 1 + 2 x0 - 3 x1 recovered in the order 1, x1, x0.
  std::vector<std::vector<double>> xs;
  std::vector<double> ys;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      xs.push_back({double(i), double(j)});
      ys.push_back(1 + 2.0 * i - 3.0 * j);
    }
  }
  // The 16 grid points fit the plane exactly, so what remains is rounding and the pull of the
  // ridge, well under 1e-9. The coefficient of x1 comes before that of x0 because (0,1) sorts
  // before (1,0).
  auto linear = fit_surrogate(xs, ys, 1);
  ASSERT_TRUE(linear.ok());
  ASSERT_EQ(linear->size(), 3u);
  EXPECT_NEAR((*linear)[0], 1.0, 1e-9);
  EXPECT_NEAR((*linear)[1], -3.0, 1e-9);
  EXPECT_NEAR((*linear)[2], 2.0, 1e-9);

  EXPECT_EQ(fit_surrogate({}, {}, 1).error(), "surrogate: need matching samples");
  EXPECT_EQ(fit_surrogate({{1}}, {1, 2}, 1).error(), "surrogate: need matching samples");
  EXPECT_EQ(fit_surrogate({{1, 2, 3}}, {1}, 1000000).error(),
            "surrogate: basis of 166667666668500001 monomials (3 inputs, degree 1000000) exceeds the limit of 2000");
}

TEST(Surrogate, DenseSolveAndMetrics) {
  // The zero in the top left corner forces a row swap; without pivoting this would divide by zero.
  EXPECT_EQ(*solve_dense({{0, 1}, {1, 0}}, {2, 3}, 1e-14, "m"), (std::vector<double>{3, 2}));
  // An empty system returns before any pivot is compared with the tolerance.
  EXPECT_TRUE(solve_dense({}, {}, -1.0, "m")->empty());
  EXPECT_EQ(solve_dense({{1, 2}, {2, 4}}, {1, 2}, 1e-300, "singular").error(), "singular");
  EXPECT_EQ(*solve_dense({{2}}, {4}, 2.0, "m"), std::vector<double>{2});  // a pivot equal to tol passes

  // The squared errors are 16, 9 and 4, so their mean is 29 / 3, while the constant reference sets
  // the first value to 1.
  EXPECT_EQ(validation_metrics({1, 2, 3}, {5, 5, 5}), (std::pair<double, double>{1.0, std::sqrt(29.0 / 3.0)}));
  // The trailing 99 has no counterpart in the reference and must not count.
  EXPECT_EQ(validation_metrics({1, 2, 3, 99}, {1, 2, 3}), (std::pair<double, double>{1.0, 0.0}));
  EXPECT_EQ(validation_metrics({}, {1}), (std::pair<double, double>{0.0, 0.0}));
  const auto [r2, rmse] = validation_metrics({1, 2}, {1, 3});
  EXPECT_DOUBLE_EQ(r2, 1.0 - 1.0 / 2.0);
  EXPECT_DOUBLE_EQ(rmse, std::sqrt(0.5));
}

}  // namespace
}  // namespace kivo_task::optimize::fit
