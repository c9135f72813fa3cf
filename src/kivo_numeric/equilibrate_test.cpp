// Tests of Ruiz equilibration (sweeps, convergence, rounding to powers of
// two, out-of-range entries) and of the triplet residual.
#include "kivo_numeric/equilibrate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo_numeric::equilibrate {
namespace {

using Vec = std::vector<double>;
using Trips = std::vector<Triplet>;
// NaN serves below both as a tolerance, which no comparison can satisfy, and as a matrix entry,
// which must not win a maximum.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The size check is an ASSERT because the loop indexes `got` by the length of `want`. It leaves
// only this helper, so the calling test goes on with its later checks.
void expect_vec_near(const Vec& got, const Vec& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_NEAR(got[i], want[i], tol);
  }
}

// One call of compute() with its expected result. The cases are written as brace lists, so the
// order of the fields matters. The row-grouped test reads only the inputs and takes compute()
// itself as the reference.
struct SweepCase {
  std::string name;
  std::size_t n;
  Trips trips;
  std::size_t max_sweeps;
  double tol;
  bool round;
  Vec row, col;
  std::size_t sweeps;
  bool converged;
};

// Equilibrations with their factors, sweep counts and convergence.
std::vector<SweepCase> sweep_cases() {
  // A sweep that merely finds the matrix balanced is counted too. Entry 16 gets the factors
  // 1/sqrt(16) = 0.25 in sweep 1, and 16·0.25·0.25 = 1 is recognised in sweep 2, so the result is
  // 2 sweeps and converged. With a limit of 1 the factors are the same but `converged` stays
  // false.
  return {
      {"sweep limit 0", 2, {{0, 0, 8}, {1, 1, 3}}, 0, 1e-4, true, {1, 1}, {1, 1}, 0, false},
      {"identity converges in the first sweep", 3, {{0, 0, 1}, {1, 1, 1}, {2, 2, 1}}, 10, 1e-4, false,
       {1, 1, 1}, {1, 1, 1}, 1, true},
      {"n = 0, tolerance 0", 0, {}, 5, 0.0, false, {}, {}, 1, true},
      {"n = 0, negative tolerance runs to the limit", 0, {}, 5, -1.0, false, {}, {}, 5, false},
      {"NaN tolerance never converges", 1, {{0, 0, 1}}, 3, kNaN, false, {1}, {1}, 3, false},
      {"empty row and column keep factor 1", 2, {{0, 0, 1}}, 10, 1e-4, false, {1, 1}, {1, 1}, 1, true},
      {"zero-only row keeps factor 1", 2, {{0, 0, 4}, {1, 1, 0}}, 10, 1e-4, false, {0.5, 1}, {0.5, 1}, 2, true},
      {"1x1 entry 16, one update", 1, {{0, 0, 16}}, 1, 1e-4, false, {0.25}, {0.25}, 1, false},
      {"1x1 entry 16 converges in the second sweep", 1, {{0, 0, 16}}, 10, 1e-4, false, {0.25}, {0.25}, 2,
       true},
      {"1x1 entry 16 with rounding", 1, {{0, 0, 16}}, 10, 1e-4, true, {0.25}, {0.25}, 2, true},
      // Both row and column use the first sweep's maxima (4 and 1): an
      // alternating update would give column 0 the factor 1/sqrt(2).
      {"simultaneous update", 2, {{0, 0, 4}, {0, 1, 1}, {1, 0, 1}, {1, 1, 1}}, 1, 1e-4, false, {0.5, 1},
       {0.5, 1}, 1, false},
      {"NaN entry is never a maximum", 1, {{0, 0, kNaN}, {0, 0, 4}}, 1, 1e-4, false, {0.5}, {0.5}, 1, false},
      {"out-of-range entries do not change the factors", 1, {{0, 0, 4}, {1, 0, 100}, {0, 3, 100}}, 1, 1e-4,
       false, {0.5}, {0.5}, 1, false},
  };
}

TEST(RuizEquilibration, SweepsAndFactors) {
  const std::vector<SweepCase> cases = sweep_cases();
  for (const SweepCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = RuizEquilibration::compute(c.n, c.trips, c.max_sweeps, c.tol, c.round);
    expect_vec_near(e.row_scale, c.row, 1e-15);
    expect_vec_near(e.col_scale, c.col, 1e-15);
    EXPECT_EQ(e.sweeps, c.sweeps);
    EXPECT_EQ(e.converged, c.converged);
  }
}

// The row-grouped form gives compute()'s factors bit for bit, with the
// entries in another order and its storage reused from a larger matrix.
TEST(RuizEquilibration, RowGroupedFormMatchesTriplets) {
  std::vector<SweepCase> cases = sweep_cases();
  // A matrix over many decades that the sweep limit cuts off.
  SweepCase wide{"ten sweeps over many decades", 6, {}, 10, 1e-4, true, {}, {}, 0, false};
  // Each row and column keeps four of its six entries, with values from 1e-5 at (0,0) to 1e5 at
  // (2,0). The remainder is turned into a double before 5 is subtracted, since an unsigned
  // difference would wrap below zero.
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j)
      if ((i + 2 * j) % 3 != 1) wide.trips.push_back({i, j, std::pow(10.0, double((5 * i + 3 * j) % 11) - 5.0)});
  // The 6x6 case goes first, so `out` and `work` are larger than any later case needs, and a
  // leftover entry would show up as a wrong length or factor. Its own expected fields are blank
  // because this test does not read them.
  cases.insert(cases.begin(), wide);
  RuizEquilibration out;
  Vec work;
  for (const SweepCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want = RuizEquilibration::compute(c.n, c.trips, c.max_sweeps, c.tol, c.round);
    // Rows grouped, the entries of each row in reverse list order.
    std::vector<std::size_t> starts(c.n + 1, 0), cols;
    Vec values;
    for (std::size_t i = 0; i < c.n; ++i) {
      // The decrement inside the condition lets an unsigned index run from size − 1 down to 0, and
      // an empty list gives no pass.
      for (std::size_t k = c.trips.size(); k-- > 0;) {
        const Triplet& t = c.trips[k];
        // compute_rows() demands columns below n, so out-of-range columns are dropped here; rows
        // at or above n never equal i. compute() gets the full list and has to ignore the same
        // entries by itself.
        if (t.row != i || t.col >= c.n) continue;
        cols.push_back(t.col);
        values.push_back(t.value);
      }
      // Written for empty rows as well, which then have equal start and end positions. For n = 0
      // the array is the single entry 0.
      starts[i + 1] = cols.size();
    }
    RuizEquilibration::compute_rows(c.n, starts, cols, values, c.max_sweeps, c.tol, c.round, out, work);
    // Vector equality compares lengths as well as values, so factors left over from a larger case
    // would fail here.
    EXPECT_EQ(out.row_scale, want.row_scale);
    EXPECT_EQ(out.col_scale, want.col_scale);
    EXPECT_EQ(out.sweeps, want.sweeps);
    EXPECT_EQ(out.converged, want.converged);
    // The same over 32-bit positions and columns.
    const std::vector<uint32_t> starts32(starts.begin(), starts.end()), cols32(cols.begin(), cols.end());
    RuizEquilibration::compute_rows(c.n, starts32, cols32, values, c.max_sweeps, c.tol, c.round, out, work);
    EXPECT_EQ(out.row_scale, want.row_scale);
    EXPECT_EQ(out.col_scale, want.col_scale);
    EXPECT_EQ(out.sweeps, want.sweeps);
  }
}

// Factors are rounded to 2^round(log2 x): 0.3 -> 0.25, 0.36 -> 0.5.
TEST(RuizEquilibration, RoundingToPowersOfTwo) {
  struct Case {
    double factor;  // the unrounded factor of a 1x1 matrix after one update
    double rounded;
  };
  // The switch between two powers lies at √2 times the lower one, not halfway. log2(1.4) ≈ 0.49
  // rounds to 0 and gives 1, while log2(1.5) ≈ 0.58 rounds to 1 and gives 2.
  const Case cases[] = {{0.3, 0.25}, {0.36, 0.5}, {0.25, 0.25}, {3.0, 4.0}, {1.4, 1.0}, {1.5, 2.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("factor " + std::to_string(c.factor));
    // One update of entry v gives the factor 1/sqrt(v) to both row and column.
    const double v = 1.0 / (c.factor * c.factor);
    const Trips t = {{0, 0, v}};
    const auto plain = RuizEquilibration::compute(1, t, 1, 1e-4, false);
    // Makes sure the unrounded factor is the intended one before the rounded one is judged.
    ASSERT_NEAR(plain.row_scale[0], c.factor, 1e-12);
    const auto e = RuizEquilibration::compute(1, t, 1, 1e-4, true);
    EXPECT_EQ(e.row_scale[0], c.rounded);
    EXPECT_EQ(e.col_scale[0], c.rounded);
  }
}

// Across the exponent range and next to √2, where the rounded logarithm
// decides, the factors are 2^round(log2 x) of the unrounded ones.
TEST(RuizEquilibration, RoundingFollowsTheRoundedLogarithmEverywhere) {
  // The three values that start with 1.41421356237309 are neighbouring doubles around √2, and the
  // last entry is the largest double below 2.
  const double near_sqrt2[] = {1.0, 1.25, 1.4142135623730949, 1.4142135623730951, 1.4142135623730954,
                               1.41421356, 1.41421357, 1.75, 1.9999999999999998};
  std::size_t checked = 0;
  for (int k = -500; k <= 500; k += 7)
    for (double m : near_sqrt2) {
      const double factor = std::ldexp(m, k);
      const Trips t = {{0, 0, 1.0 / (factor * factor)}};
      const auto plain = RuizEquilibration::compute(1, t, 1, 1e-4, false);
      // The expectation starts from the factor compute() really produced, not from `factor`:
      // squaring, dividing and taking the root each round, which can move a value across √2.
      const double x = plain.row_scale[0];
      if (!(x > 0.0) || !std::isfinite(x)) continue;
      SCOPED_TRACE(testing::Message() << "k " << k << ", x " << x);
      const auto e = RuizEquilibration::compute(1, t, 1, 1e-4, true);
      EXPECT_EQ(e.row_scale[0], std::exp2(std::round(std::log2(x))));
      ++checked;
    }
  // 143 exponents times 9 multipliers make 1287 cases, so this bound shows that the skip above did
  // not empty the test.
  EXPECT_GT(checked, 1000u);
}

// After convergence every positive row and column maximum of R·A·C is within
// the tolerance of 1.
TEST(RuizEquilibration, ConvergedScalingBalancesMaxima) {
  const std::size_t n = 4;
  // Every row and every column has a nonzero entry, so all eight maxima are positive and must come
  // out near 1.
  const Trips t = {{0, 0, 1e4}, {0, 1, 3},    {1, 1, 2e-3}, {1, 2, 5e-1}, {2, 0, 7},
                   {2, 2, 9e2}, {2, 3, 1e-6}, {3, 3, 40},   {3, 1, 0.2}};
  const double tol = 1e-4;
  // Rounding is off because it moves each factor by up to √2, and so a maximum by up to 2, far
  // beyond the tolerance.
  const auto e = RuizEquilibration::compute(n, t, 100, tol, false);
  ASSERT_TRUE(e.converged);
  const auto scaled = e.scale_triplets(t);
  Vec row_max(n, 0.0), col_max(n, 0.0);
  for (const Triplet& s : scaled) {
    row_max[s.row] = std::max(row_max[s.row], std::fabs(s.value));
    col_max[s.col] = std::max(col_max[s.col], std::fabs(s.value));
  }
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE("row/column " + std::to_string(i));
    EXPECT_NEAR(row_max[i], 1.0, tol);
    EXPECT_NEAR(col_max[i], 1.0, tol);
  }
}

TEST(RuizEquilibration, ScalingOfTripletsAndVectors) {
  RuizEquilibration e;
  // Factors set by hand keep this test independent of compute(). All products are exact in binary,
  // which allows comparison by equality.
  e.row_scale = {2, 0.5};
  e.col_scale = {4, 0.25};
  const Trips t = {{1, 0, 3}, {0, 1, 5}, {2, 0, 7}, {0, 0, 1}};
  const auto s = e.scale_triplets(t);
  ASSERT_EQ(s.size(), t.size());
  struct Want {
    std::size_t row, col;
    double value;
  };
  // Entry (1,0) becomes 3·0.5·4 = 6 and entry (0,1) becomes 5·2·0.25 = 2.5. Row 2 lies outside the
  // 2x2 matrix, so its 7 is copied as it is.
  const Want want[] = {{1, 0, 6}, {0, 1, 2.5}, {2, 0, 7}, {0, 0, 8}};
  for (std::size_t k = 0; k < s.size(); ++k) {
    SCOPED_TRACE("triplet " + std::to_string(k));
    EXPECT_EQ(s[k].row, want[k].row);
    EXPECT_EQ(s[k].col, want[k].col);
    EXPECT_EQ(s[k].value, want[k].value);
  }
  EXPECT_EQ(e.scale_rhs(Vec{1, 1}), (Vec{2, 0.5}));
  EXPECT_EQ(e.scale_rhs(Vec{3}), (Vec{6})) << "shorter rhs keeps its length";
  EXPECT_EQ(e.scale_rhs(Vec{1, 1, 1}), (Vec{2, 0.5})) << "longer rhs is cut to n";
  EXPECT_EQ(e.unscale_solution(Vec{1, 1}), (Vec{4, 0.25}));
  EXPECT_EQ(e.unscale_solution(Vec{2}), (Vec{8}));
}

// (R·A·C)·y = R·b and x = C·y solves A·x = b.
TEST(RuizEquilibration, ScaledSystemHasTheSameSolution) {
  // The rows differ by about nine decades, so the factors are far from 1 and a scale applied on
  // the wrong side would spoil the solution.
  const Trips t = {{0, 0, 1e6}, {0, 1, 2e6}, {1, 0, 3e-3}, {1, 1, -1e-3}};
  const Vec x = {0.5, -2.0};
  const Vec b = {1e6 * 0.5 - 2e6 * 2.0, 3e-3 * 0.5 + 1e-3 * 2.0};
  const auto e = RuizEquilibration::compute(2, t, 10, 1e-4, true);
  const auto s = e.scale_triplets(t);
  const Vec rb = e.scale_rhs(b);
  // Solve the scaled 2x2 by Cramer's rule.
  double a[2][2] = {{0, 0}, {0, 0}};
  // Plain assignment is enough because no position repeats in `t`.
  for (const Triplet& q : s) a[q.row][q.col] = q.value;
  const double det = a[0][0] * a[1][1] - a[0][1] * a[1][0];
  const Vec y = {(rb[0] * a[1][1] - a[0][1] * rb[1]) / det, (a[0][0] * rb[1] - a[1][0] * rb[0]) / det};
  expect_vec_near(e.unscale_solution(y), x, 1e-12);
}

TEST(SparseResidual, Cases) {
  struct Case {
    std::string name;
    std::size_t n;
    Trips trips;
    Vec x, b, want;
  };
  // In the first case r(0) = 5 − 2·1 − 1·2 = 1 and r(1) = 5 − 3·2 = −1. Where b is longer than n,
  // its tail passes through unchanged, as the 8 does.
  const std::vector<Case> cases = {
      {"plain product", 2, {{0, 0, 2}, {0, 1, 1}, {1, 1, 3}}, {1, 2}, {5, 5}, {1, -1}},
      {"repeated position subtracts both products", 1, {{0, 0, 2}, {0, 0, 3}}, {1}, {10}, {5}},
      {"out-of-range entries are skipped", 1, {{0, 0, 1}, {1, 0, 9}, {0, 1, 9}}, {2}, {2}, {0}},
      {"r has the length of b", 1, {{0, 0, 1}}, {1, 7}, {4, 8}, {3, 8}},
      {"empty list returns b", 2, {}, {1, 1}, {3, 4}, {3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sparse_residual(c.n, c.trips, c.x, c.b), c.want);
  }
  // b is long enough here, so it is the short x that throws, even though the empty list would
  // never read it.
  EXPECT_THROW((void)sparse_residual(3, Trips{}, Vec{1, 2}, Vec{1, 2, 3}), std::invalid_argument);
}

}  // namespace
}  // namespace kivo_numeric::equilibrate
