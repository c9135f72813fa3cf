#include "kivo_task/optimize/nelder_mead.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kivo_task::optimize {
namespace {

TEST(NelderMead, FindsTheMinimumOfAParabola) {
  size_t calls = 0;
  const Objective f = [&](std::span<const double> x) {
    ++calls;
    return (x[0] - 3.0) * (x[0] - 3.0);
  };
  const std::vector<double> x0 = {0.0};
  const auto best = nelder_mead(1, x0, f);
  EXPECT_NEAR(best[0], 3.0, 1e-6);
  EXPECT_LT(calls, 2000u);

  // Two coordinates, a curved valley (Rosenbrock).
  const Objective rosen = [](std::span<const double> x) {
    return 100.0 * std::pow(x[1] - x[0] * x[0], 2) + std::pow(1.0 - x[0], 2);
  };
  const std::vector<double> start = {-1.2, 1.0};
  const auto r = nelder_mead(2, start, rosen);
  EXPECT_NEAR(r[0], 1.0, 1e-4);
  EXPECT_NEAR(r[1], 1.0, 1e-4);
}

TEST(NelderMead, InitialSimplexSteps) {
  struct Case {
    std::vector<double> x0;
    std::optional<std::vector<double>> steps;
    std::vector<std::vector<double>> want;  // the points of the first n + 1 evaluations
  };
  const std::vector<Case> cases = {
      {{0.0, 100.0}, std::nullopt, {{0, 100}, {0.05, 100}, {0, 105.05}}},
      {{1.0, 1.0}, std::vector<double>{0.0, -0.0005}, {{1, 1}, {1.001, 1}, {1, 1.001}}},
      {{1.0}, std::vector<double>{-0.2}, {{1}, {0.8}}},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<double>> seen;
    const Objective f = [&](std::span<const double> x) {
      seen.emplace_back(x.begin(), x.end());
      return 0.0;
    };
    std::optional<std::span<const double>> steps;
    if (c.steps) steps = *c.steps;
    nelder_mead_with(c.x0.size(), c.x0, f, 1e-12, 0.0, steps, 0);
    ASSERT_EQ(seen.size(), c.want.size());
    for (size_t i = 0; i < seen.size(); ++i) {
      for (size_t j = 0; j < seen[i].size(); ++j) EXPECT_DOUBLE_EQ(seen[i][j], c.want[i][j]);
    }
  }
}

TEST(NelderMead, StoppingAndNonFiniteValues) {
  const std::vector<double> x0 = {1.0, 2.0};
  // Zero passes: the best initial vertex.
  const Objective slope = [](std::span<const double> x) { return -x[0] - x[1]; };
  EXPECT_EQ(nelder_mead_with(2, x0, slope, 1e-12, 0.0, std::nullopt, 0), (std::vector<double>{1.0, 2.15}));
  // All values equal: stop at once with x0.
  size_t calls = 0;
  const Objective flat = [&](std::span<const double>) {
    ++calls;
    return 7.0;
  };
  EXPECT_EQ(nelder_mead(2, x0, flat), x0);
  EXPECT_EQ(calls, 4u);  // the simplex and its centre
  // +inf everywhere: every pass shrinks, all passes run, x0 comes back.
  calls = 0;
  const Objective inf = [&](std::span<const double>) {
    ++calls;
    return std::numeric_limits<double>::infinity();
  };
  EXPECT_EQ(nelder_mead_with(2, x0, inf, 1e-12, 0.0, std::nullopt, 50), x0);
  EXPECT_EQ(calls, 3u + 50u * (2u + 2u));
  // Relative tolerance 1e-6: 1e3 against 1e3 + 5e-4 stops; 1 against 1.000002 does not.
  for (const auto& [a, b, stops] : std::vector<std::tuple<double, double, bool>>{{1e3, 1e3 + 5e-4, true},
                                                                                  {1.0, 1.000002, false}}) {
    calls = 0;
    const Objective two = [&](std::span<const double> x) {
      ++calls;
      return x[0] == 0.0 ? a : b;
    };
    const std::vector<double> z = {0.0};
    nelder_mead_with(1, z, two, 0.0, 1e-6, std::nullopt, 1);
    EXPECT_EQ(calls == 3u, stops) << a;
  }
  // An empty start point returns the empty point without evaluating.
  calls = 0;
  EXPECT_TRUE(nelder_mead(0, {}, flat).empty());
  EXPECT_EQ(calls, 0u);
}

}  // namespace
}  // namespace kivo_task::optimize
