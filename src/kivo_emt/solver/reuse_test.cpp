/*
 * Checks the reusing LU through its public interface, on small systems whose answers can be worked
 * out by hand or checked by residual. The first test follows one object through a sequence of
 * solves, where each call depends on the factors and the `dirty` flag left by the one before. The
 * second runs the flat and library substitutions side by side. The last provokes errors and checks
 * their exact texts, again on one object, so its steps cannot be reordered freely.
 */
#include "kivo_emt/solver/reuse.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace kivo_emt::solver::reuse {
namespace {

// A 3 x 3 system that needs row pivoting: [[0 2 1] [1 1 0] [3 0 1]].
const std::vector<Position> kPattern = {{0, 1}, {0, 2}, {1, 0}, {1, 1}, {2, 0}, {2, 2}};

// Pairs v[i] with pattern entry i, the order `solve_into` expects; v needs at least as many values
// as the pattern has entries.
std::vector<Triplet> triplets(std::vector<double> v) {
  std::vector<Triplet> t;
  for (std::size_t i = 0; i < kPattern.size(); ++i) t.push_back({kPattern[i].first, kPattern[i].second, v[i]});
  return t;
}

TEST(ReuseLu, FactorsOnlyWhenValuesChange) {
  auto lu = ReuseLu::create(3, kPattern);
  ASSERT_TRUE(lu.ok()) << lu.error();
  EXPECT_TRUE(lu->simplicial);
  const auto a = triplets({2, 1, 1, 1, 3, 1});
  // Each entry is the sum of its matrix row, 2 + 1, 1 + 1 and 3 + 1, which makes the solution all
  // ones.
  const std::vector<double> b = {3, 2, 4};  // x = (1, 1, 1)
  std::vector<double> x(3);
  ASSERT_TRUE(lu->solve_into(1, a, b, x, false).ok());
  ASSERT_TRUE(lu->solve_into(2, a, b, x, false).ok());
  for (double v : x) EXPECT_NEAR(v, 1.0, 1e-14);
  EXPECT_EQ(lu->numeric_factorizations, 1u);
  EXPECT_EQ(lu->solves, 2u);
  EXPECT_EQ(lu->factor_steps, std::vector<std::uint64_t>{1});

  // Dirty with equal values: compared, not factored.
  lu->dirty = true;
  ASSERT_TRUE(lu->solve_into(3, a, b, x, true).ok());
  EXPECT_EQ(lu->numeric_factorizations, 1u);
  EXPECT_FALSE(lu->dirty);
  // Clean with changed values: not looked at, the old factors solve.
  const auto a2 = triplets({2, 1, 1, 1, 3, 2});
  ASSERT_TRUE(lu->solve_into(4, a2, b, x, false).ok());
  // Solving with a2 itself would give x[0] = 6/7, so a result of 1 shows that the old factors were
  // used.
  EXPECT_NEAR(x[0], 1.0, 1e-14);
  EXPECT_EQ(lu->numeric_factorizations, 1u);
  // Dirty with one changed value: factored again.
  lu->dirty = true;
  // The last row now sums to 3 + 2 = 5, so the solution is all ones again, but only with the new
  // factors.
  const std::vector<double> b2 = {3, 2, 5};
  ASSERT_TRUE(lu->solve_into(5, a2, b2, x, false).ok());
  EXPECT_EQ(lu->factor_steps, (std::vector<std::uint64_t>{1, 5}));
  for (double v : x) EXPECT_NEAR(v, 1.0, 1e-14);
  EXPECT_GE(lu->t_compare_us, 0.0);
}

TEST(ReuseLu, FlatAndLibrarySubstitutionsAgree) {
  // A 6-node chain with a coupling that forces fill.
  std::vector<Position> p;
  std::vector<double> v;
  const std::size_t n = 6;
  for (std::size_t i = 0; i < n; ++i) {
    p.push_back({i, i}), v.push_back(4.0 + static_cast<double>(i));
    // The commas join all four pushes into one statement under the `if`, which keeps p and v the
    // same length.
    if (i + 1 < n) p.push_back({i, i + 1}), v.push_back(-1.0), p.push_back({i + 1, i}), v.push_back(-1.5);
  }
  p.push_back({0, n - 1}), v.push_back(0.7);
  p.push_back({n - 1, 0}), v.push_back(-0.3);
  std::vector<Triplet> t;
  for (std::size_t i = 0; i < p.size(); ++i) t.push_back({p[i].first, p[i].second, v[i]});
  const std::vector<double> b = {1, -2, 3, 0.5, 7, -1};
  auto flat = ReuseLu::create(n, p);
  auto lib = ReuseLu::create(n, p, SolvePath::Library);
  ASSERT_TRUE(flat.ok() && lib.ok());
  EXPECT_TRUE(flat->flat().has_value());
  EXPECT_FALSE(lib->flat().has_value());
  EXPECT_FALSE(lib->simplicial);
  std::vector<double> x1(n), x2(n);
  ASSERT_TRUE(flat->solve_into(1, t, b, x1, true).ok());
  ASSERT_TRUE(lib->solve_into(1, t, b, x2, true).ok());
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_NEAR(x1[i], x2[i], 1e-13 * (1 + std::fabs(x2[i])));
    // Residual of row i against the original matrix.
    double r = -b[i];
    // Unlike the comparison above, this would also catch an error common to both substitution
    // paths.
    for (const Triplet& e : t)
      if (e.row == i) r += e.value * x1[e.col];
    EXPECT_NEAR(r, 0.0, 1e-12);
  }
}

TEST(ReuseLu, Refusals) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Ones on the diagonal plus a single coupling at (2,5), whose value the cases below vary.
  std::vector<Position> p = {{0, 0}, {1, 1}, {2, 5}, {5, 5}, {3, 3}, {4, 4}, {2, 2}};
  auto make_t = [&](double v25) {
    std::vector<Triplet> t;
    for (const auto& [r, c] : p) t.push_back({r, c, r == 2 && c == 5 ? v25 : 1.0});
    return t;
  };
  auto lu = ReuseLu::create(6, p);
  ASSERT_TRUE(lu.ok());
  std::vector<double> x(6), b(6, 1.0);
  auto r = lu->solve_into(1, make_t(nan), b, x, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "sparse: non-finite entry at (2,5) = NaN");
  // `dirty` was never set here; the values are read because the refused first call left the object
  // unfactored.
  ASSERT_TRUE(lu->solve_into(1, make_t(2.0), b, x, false).ok());
  // Clean: the values are not looked at.
  EXPECT_TRUE(lu->solve_into(2, make_t(nan), b, x, false).ok());
  lu->dirty = true;
  EXPECT_EQ(lu->solve_into(3, make_t(nan), b, x, false).error(), "sparse: non-finite entry at (2,5) = NaN");
  b[3] = inf;
  // The flag is still set from the refused call, but the rhs check comes before any comparison or
  // factorisation.
  EXPECT_EQ(lu->solve_into(4, make_t(2.0), b, x, false).error(), "sparse: non-finite rhs at index 3");
  b[3] = 1.0;
  auto outside = make_t(3.0);
  // The eighth triplet exceeds the seven recorded values, which alone forces a factorisation; that
  // then finds no slot for row 7 in a 6 x 6 matrix.
  outside.push_back({7, 0, 1.0});
  lu->dirty = true;
  EXPECT_EQ(lu->solve_into(5, outside, b, x, false).error(), "sparse: (7,0) outside the pattern");
  EXPECT_EQ(lu->numeric_factorizations, 1u);

  // A zero pivot is reported, not turned into non-finite output.
  auto singular = make_t(2.0);
  // This is the only entry in row 3 and column 3, so no pivoting can avoid the zero.
  singular[4].value = 0.0;  // (3,3)
  lu->dirty = true;
  EXPECT_EQ(lu->solve_into(6, singular, b, x, false).error(), "sparse numeric (reuse simplicial): singular matrix");
}

}  // namespace
}  // namespace kivo_emt::solver::reuse
