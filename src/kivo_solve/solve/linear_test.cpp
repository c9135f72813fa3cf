/*
 * Checks the colouring against exact colour lists, which pins the greedy choice in natural column
 * order rather than just a valid colouring, and checks that the dense solve returns the solution
 * or the matching SolveError for singular, NaN and ragged input.
 */
#include "kivo_solve/solve/linear.hpp"

#include <gtest/gtest.h>

namespace kivo_solve::solve::linear {
namespace {

using Rows = std::vector<std::vector<std::size_t>>;

TEST(ColorColumns, GreedyColoursOfTypicalPatterns) {
  struct Case {
    const char* name;
    Rows rows;
    std::size_t n;
    std::vector<uint32_t> want;
  };
  // In the tridiagonal case column 2 shares row 1 with columns 0 and 1 and takes colour 2, while
  // column 3 no longer meets column 0 and reuses colour 0.
  const std::vector<Case> cases = {
      {"empty", {}, 0, {}},
      {"diagonal", {{0}, {1}, {2}, {3}}, 4, {0, 0, 0, 0}},
      {"tridiagonal", {{0, 1}, {0, 1, 2}, {1, 2, 3}, {2, 3, 4}, {3, 4, 5}, {4, 5, 6}, {5, 6}},
       7, {0, 1, 2, 0, 1, 2, 0}},
      {"one full row", {{3, 2, 1, 0, 2}}, 4, {0, 1, 2, 3}},
      {"index beyond n ignored", {{0, 9}, {1, 9, 2}, {2}}, 3, {0, 0, 1}},
      {"column in no row", {{0, 2}, {2}}, 3, {0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(color_columns(c.rows, c.n), c.want);
  }
}

TEST(ColorColumns, BandedPatternUsesBandwidthColours) {
  const std::size_t n = 1000;
  Rows rows(n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = (i >= 2 ? i - 2 : 0); j <= std::min(n - 1, i + 2); ++j) rows[i].push_back(j);
  const auto c = color_columns(rows, n);
  // Columns j and j + 4 meet in row j + 2 but j and j + 5 in none, so the colours repeat every
  // five columns.
  for (std::size_t j = 0; j < n; ++j) ASSERT_EQ(c[j], j % 5) << j;
}

TEST(SolveDense, SolvesAndMapsKernelErrors) {
  auto ok = solve_dense({{2, 1}, {1, 3}}, {3, 5});
  ASSERT_TRUE(ok);
  EXPECT_NEAR((*ok)[0], 0.8, 1e-15);
  EXPECT_NEAR((*ok)[1], 1.4, 1e-15);

  auto zero = solve_dense({{0, 0}, {0, 0}}, {1, 1});
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().is<SolveError::Singular>());

  auto nan = solve_dense({{1, 0}, {0, std::nan("")}}, {1, 1});
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().text(), "structural: dense LU: non-finite pivot at column 1 (a NaN or Inf entered the Jacobian)");

  auto shortrow = solve_dense({{1, 0}, {1}}, {1, 1});
  ASSERT_FALSE(shortrow);
  EXPECT_TRUE(shortrow.error().is<SolveError::NotSquare>());
}

}  // namespace
}  // namespace kivo_solve::solve::linear
