/*
 * Checks the linear solver of the BDF iteration matrix in its dense and sparse forms through the
 * calls the integrator makes: create, factor, then solve. Most tests build a matrix as triplets,
 * multiply it by a known solution to get the right-hand side, and expect that solution back within
 * a tolerance. The small dense_max values force the sparse form on small systems, so one matrix
 * can go through both. A solver keeps its factors and learned positions between calls, so several
 * tests feed one solver a sequence of lists and look for state left over from the last one.
 * BdfStats counters are checked along the way.
 */
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kivo_solve/solve/integrator/bdf.hpp"

namespace kivo_solve::solve::integrator::bdf {
namespace {

using Vec = std::vector<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Keeps list order and repeats, so the result names exactly the positions that factoring the same
// list will look up in the pattern.
std::vector<Position> positions_of(const std::vector<Triplet>& ts) {
  std::vector<Position> p;
  for (const Triplet& t : ts) p.emplace_back(t.row, t.col);
  return p;
}

// Tridiagonal n × n matrix with rows scaled over many decades.
std::vector<Triplet> ill_scaled_tridiagonal(std::size_t n) {
  std::vector<Triplet> ts;
  for (std::size_t i = 0; i < n; ++i) {
    // The factor cycles through 1e-3 … 1e3 with period 7. From n = 7 on, the row maxima run from
    // 4e-3 to 4e3, a ratio of 1e6, which is above the 1e4 that turns on dense scaling. Within a
    // row 4 exceeds 1 + 1.5, so the matrix is strictly diagonally dominant and not singular.
    const double s = std::pow(10.0, static_cast<double>(i % 7) - 3.0);
    if (i > 0) ts.push_back({i, i - 1, -1.0 * s});
    ts.push_back({i, i, 4.0 * s});
    if (i + 1 < n) ts.push_back({i, i + 1, -1.5 * s});
  }
  return ts;
}

// Repeated entries add up, as in the dense form. The result has x.size() rows, so x must be as
// long as the matrix is wide and high.
Vec multiply(const std::vector<Triplet>& ts, const Vec& x) {
  Vec b(x.size(), 0.0);
  for (const Triplet& t : ts) b[t.row] += t.value * x[t.col];
  return b;
}

TEST(BdfLinearSolver, FormFollowsDenseMax) {
  const std::vector<Position> diag = {{0, 0}};
  struct Case {
    std::size_t n;
    bool with_pattern;
    bool dense;
    const char* error;
  };
  // The bound is inclusive: n = 48 is still dense and n = 49 needs a pattern. An empty system is
  // dense as well.
  const Case cases[] = {
      {0, false, true, nullptr},
      {48, false, true, nullptr},
      {49, false, false, "structural: bdf: sparse path required for n=49 > 48, but sparsity pattern is empty"},
  };
  for (const Case& c : cases) {
    auto s = BdfLinearSolver::create(c.n, std::nullopt, 48);
    if (c.error) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().text(), c.error);
      // A pattern that is given but empty is refused with the same message as no pattern at all.
      auto empty = BdfLinearSolver::create(c.n, std::span<const Position>(), 48);
      ASSERT_FALSE(empty.ok());
      EXPECT_EQ(empty.error().text(), c.error);
    } else {
      ASSERT_TRUE(s.ok()) << c.n;
      EXPECT_EQ(s->is_dense(), c.dense);
    }
  }
  std::vector<Position> pattern;
  for (std::size_t i = 0; i < 49; ++i) pattern.emplace_back(i, i);
  auto sparse = BdfLinearSolver::create(49, std::span<const Position>(pattern), 48);
  ASSERT_TRUE(sparse.ok());
  EXPECT_FALSE(sparse->is_dense());
}

TEST(BdfLinearSolver, DenseScalingSwitchesOnAboveFourDecades) {
  struct Case {
    double small, large;
    bool scaled;
  };
  // The ratio of the largest to the smallest row maximum decides: 20 / 1e-3 = 2e4 is above 1e4 and
  // scales, 5 / 1e-3 = 5e3 is not and leaves unit scales.
  const Case cases[] = {{1e-3, 20.0, true}, {1e-3, 5.0, false}};
  for (const Case& c : cases) {
    auto s = BdfLinearSolver::create(2, std::nullopt, 48);
    BdfStats st;
    ASSERT_TRUE(s->factor_triplets({{0, 0, c.small}, {1, 1, c.large}, {0, 5, 99.0}, {7, 1, 99.0}}, st).ok());
    // With scaling on, row 1 gets 1 / 20 = 0.05; without it the scale stays exactly 1, so an exact
    // comparison is enough.
    EXPECT_EQ(s->row_scale()[1] != 1.0, c.scaled) << c.large;
    auto x = s->solve(Vec{c.small, 2.0 * c.large}, st);
    ASSERT_TRUE(x.ok());
    EXPECT_NEAR((*x)[0], 1.0, 1e-12);  // the out-of-range triplets were ignored
    EXPECT_NEAR((*x)[1], 2.0, 1e-12);
    EXPECT_EQ(st.factorizations, 1u);
    EXPECT_EQ(st.linear_solves, 1u);
  }
}

TEST(BdfLinearSolver, ZeroRowKeepsUnitScaleAndIsSingular) {
  auto s = BdfLinearSolver::create(3, std::nullopt, 48);
  BdfStats st;
  // The zero row is left out of the smallest row maximum, so the ratio is 20 / 1e-3 = 2e4 and
  // scaling is on. Row 0 gets about 1000, while row 1 keeps 1 instead of dividing by zero. The
  // scales are set before the LU runs, so they can be read after it fails.
  auto r = s->factor_triplets({{0, 0, 1e-3}, {2, 2, 20.0}}, st);  // row 1 empty
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<SolveError::Singular>());
  EXPECT_EQ(s->row_scale()[1], 1.0);
  EXPECT_NE(s->row_scale()[0], 1.0);
}

TEST(BdfLinearSolver, SolvesIllScaledSystemsInBothForms) {
  const std::size_t n = 60;
  const std::vector<Triplet> ts = ill_scaled_tridiagonal(n);
  const std::vector<Position> pattern = positions_of(ts);
  Vec want(n);
  for (std::size_t i = 0; i < n; ++i) want[i] = std::sin(0.3 * static_cast<double>(i)) + 2.0;
  const Vec b = multiply(ts, want);
  // With n = 60 the first bound gives the dense form and the second the sparse one.
  for (std::size_t dense_max : {std::size_t{100}, std::size_t{10}}) {
    auto s = BdfLinearSolver::create(n, std::span<const Position>(pattern), dense_max);
    ASSERT_TRUE(s.ok());
    BdfStats st;
    ASSERT_TRUE(s->factor_triplets(ts, st).ok());
    auto x = s->solve(b, st);
    ASSERT_TRUE(x.ok());
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR((*x)[i], want[i], 1e-11) << dense_max << " " << i;
  }
}

TEST(BdfLinearSolver, NoUsableFactorsBeforeOrAfterAFailedFactorisation) {
  // Determinant 5, and the right-hand side (3, 4) has the solution (1, 1). The singular list has
  // two equal rows.
  const std::vector<Triplet> good = {{0, 0, 2.0}, {0, 1, 1.0}, {1, 0, 1.0}, {1, 1, 3.0}};
  const std::vector<Triplet> singular = {{0, 0, 1.0}, {0, 1, 1.0}, {1, 0, 1.0}, {1, 1, 1.0}};
  const std::vector<Triplet> non_finite = {{0, 0, kNaN}, {0, 1, 1.0}, {1, 0, 1.0}, {1, 1, 3.0}};
  const std::vector<Position> pattern = positions_of(good);
  for (std::size_t dense_max : {std::size_t{48}, std::size_t{1}}) {
    for (const auto* bad : {&singular, &non_finite}) {
      auto s = BdfLinearSolver::create(2, std::span<const Position>(pattern), dense_max);
      ASSERT_TRUE(s.ok());
      BdfStats st;
      // Nothing is factored yet, so the solve must report Singular.
      auto before = s->solve(Vec{1.0, 1.0}, st);
      ASSERT_FALSE(before.ok());
      EXPECT_TRUE(before.error().is<SolveError::Singular>());
      ASSERT_TRUE(s->factor_triplets(good, st).ok());
      auto x = s->solve(Vec{3.0, 4.0}, st);
      ASSERT_TRUE(x.ok());
      EXPECT_NEAR((*x)[0], 1.0, 1e-14);
      EXPECT_NEAR((*x)[1], 1.0, 1e-14);
      // A NaN right-hand side fails the solve.
      EXPECT_FALSE(s->solve(Vec{kNaN, 1.0}, st).ok());

      // Good factors exist at this point. The failed call must drop them, or the next solve would
      // quietly answer for the earlier matrix.
      auto f = s->factor_triplets(*bad, st);
      ASSERT_FALSE(f.ok());
      EXPECT_TRUE(f.error().is<SolveError::Singular>());
      auto after = s->solve(Vec{3.0, 4.0}, st);
      ASSERT_FALSE(after.ok()) << "dense_max " << dense_max;
      EXPECT_TRUE(after.error().is<SolveError::Singular>());
      EXPECT_EQ(st.factorizations, 2u);
      // Both counters go up on entry, so failures count too: solves before factoring, with good
      // data, with the NaN and after the failure make 4.
      EXPECT_EQ(st.linear_solves, 4u);
    }
  }
}

TEST(BdfLinearSolver, SparseFollowsEachListThroughNewOrdersAndFailures) {
  // One sparse solver fed lists in one order, in another, with an entry
  // outside the pattern, with a NaN, and in the first order again: each good
  // list solves its own matrix, each bad one leaves nothing to solve with.
  const std::size_t n = 12;
  const std::vector<Triplet> base = ill_scaled_tridiagonal(n);
  const std::vector<Position> pattern = positions_of(base);
  // The diagonal is multiplied by f and the other entries divided by it, so two values of f give
  // matrices that are not multiples of each other, and stale factors would show in the solution.
  auto scaled = [&](double f, bool reversed) {
    std::vector<Triplet> ts = base;
    for (Triplet& t : ts) t.value *= t.row == t.col ? f : 1.0 / f;
    if (reversed) std::reverse(ts.begin(), ts.end());
    return ts;
  };
  // The rows in their order, the columns of each row reversed.
  std::vector<Triplet> columns_reversed = scaled(4.0, false);
  // Rows still never decrease, so the solver takes the list as its own grouping, but the columns
  // differ: row 1 comes as 2, 1, 0. Only the column comparison can tell it from the list before.
  std::stable_sort(columns_reversed.begin(), columns_reversed.end(),
                   [](const Triplet& a, const Triplet& b) { return a.row < b.row || (a.row == b.row && a.col > b.col); });
  std::vector<Triplet> outside = base;
  // Replaces (1, 1) by a corner position the tridiagonal pattern lacks. The length stays the same,
  // so the list is turned down for its position, not its size.
  outside[3] = {0, n - 1, 1.0};
  std::vector<Triplet> with_nan = base;
  // The NaN is found while the values are scanned, before new positions would be learned.
  with_nan[5].value = kNaN;
  struct Step {
    const char* label;
    std::vector<Triplet> list;
    bool good;
  };
  const std::vector<Step> steps = {
      {"first order", scaled(1.0, false), true},     {"same order, new values", scaled(2.0, false), true},
      {"columns reversed", columns_reversed, true},  {"reversed order", scaled(3.0, true), true},
      {"entry outside the pattern", outside, false},
      {"first order after it", scaled(0.5, false), true}, {"NaN entry", with_nan, false},
      {"reversed after it", scaled(5.0, true), true},
  };
  auto s = BdfLinearSolver::create(n, std::span<const Position>(pattern), 4);
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE(s->is_dense());
  BdfStats st;
  Vec want(n);
  for (std::size_t i = 0; i < n; ++i) want[i] = 1.0 + 0.25 * static_cast<double>(i);
  // Starts at the wrong length and is reused across the steps, so solve_into has to size it.
  Vec x = {7.0};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    auto f = s->factor_entries(step.list, st);
    const Vec b = multiply(step.list, want);
    if (!step.good) {
      ASSERT_FALSE(f.ok());
      EXPECT_TRUE(f.error().is<SolveError::Singular>());
      EXPECT_FALSE(s->solve_into(b, x, st).ok());
      continue;
    }
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(s->solve_into(b, x, st).ok());
    ASSERT_EQ(x.size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], want[i], 1e-12) << i;
    auto plain = s->solve(b, st);
    ASSERT_TRUE(plain.ok());
    // Exact equality holds because solve runs solve_into on the same factors and right-hand side.
    EXPECT_EQ(*plain, x);
  }
  EXPECT_EQ(st.factorizations, steps.size());
}

TEST(BdfLinearSolver, SparseTellsAListOfTheSameLengthAtOtherPositions) {
  // Lists as long as the last one but with an entry at another position of
  // the pattern (another column of its row, or another row), in row order
  // and out of it: each solves its own matrix, never the last one's.
  const std::size_t n = 12;
  const std::vector<Triplet> base = ill_scaled_tridiagonal(n);
  std::vector<Position> pattern = positions_of(base);
  // The two corners are in the pattern but not in the base list, which names 34 of the 36
  // positions. Storage must therefore be zeroed before each load, or a value from a moved entry
  // would stay behind in the next matrix.
  pattern.emplace_back(0, n - 1);
  pattern.emplace_back(n - 1, 0);
  std::sort(pattern.begin(), pattern.end());
  // Moving entry 1 to (0, n - 1) keeps the rows in order. Moving it to (n - 1, 0) puts row 11
  // between rows of 0 and 1, so the solver has to group the list by row itself.
  auto moved = [&](std::size_t row, std::size_t col) {
    std::vector<Triplet> ts = base;
    ts[1].row = row;  // base[1] is (0, 1)
    ts[1].col = col;
    return ts;
  };
  auto reversed = [](std::vector<Triplet> ts) {
    std::reverse(ts.begin(), ts.end());
    return ts;
  };
  struct Step {
    const char* label;
    std::vector<Triplet> list;
  };
  // Neighbouring steps differ late or in one field: the reversed base and its moved column agree
  // up to index 32 of 34, so a comparison that stops early or skips columns would reuse the wrong
  // slots.
  const std::vector<Step> steps = {
      {"row order", base},
      {"another column of the row", moved(0, n - 1)},
      {"row order again", base},
      {"another row", moved(n - 1, 0)},
      {"reversed", reversed(base)},
      {"reversed, another column of the row", reversed(moved(0, n - 1))},
      {"reversed, another row", reversed(moved(n - 1, 0))},
      {"row order at last", base},
  };
  auto s = BdfLinearSolver::create(n, std::span<const Position>(pattern), 4);
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE(s->is_dense());
  BdfStats st;
  Vec want(n);
  for (std::size_t i = 0; i < n; ++i) want[i] = 2.0 - 0.125 * static_cast<double>(i);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    ASSERT_TRUE(s->factor_entries(step.list, st).ok());
    Vec x;
    ASSERT_TRUE(s->solve_into(multiply(step.list, want), x, st).ok());
    ASSERT_EQ(x.size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], want[i], 1e-12) << i;
  }
}

TEST(BdfLinearSolver, NegatedSolveAsTheSolveOfTheNegatedRightHandSide) {
  // Both forms, before and after a factorisation: a finite f solves as −f
  // does, bit for bit and counted once; a non-finite f is told apart from a
  // failed solve and not counted.
  const std::size_t n = 9;
  const std::vector<Triplet> ts = ill_scaled_tridiagonal(n);
  const std::vector<Position> pattern = positions_of(ts);
  Vec f(n);
  for (std::size_t i = 0; i < n; ++i) f[i] = (i % 2 == 0 ? 1.0 : -2.5) * static_cast<double>(i + 1);
  Vec minus_f(n);
  for (std::size_t i = 0; i < n; ++i) minus_f[i] = -f[i];
  Vec with_nan = f;
  with_nan[4] = kNaN;
  for (const std::size_t dense_max : {std::size_t{4}, std::size_t{48}}) {
    SCOPED_TRACE(dense_max);
    auto s = BdfLinearSolver::create(n, std::span<const Position>(pattern), dense_max);
    ASSERT_TRUE(s.ok());
    BdfStats st;
    Vec x;
    // The non-finite input is reported even with no factors present, and the finite one below then
    // fails for the lack of them. Only the second counts as a solve.
    EXPECT_EQ(s->solve_negated_into(with_nan, x, st), BdfLinearSolver::Solve::NonFinite);
    EXPECT_EQ(s->solve_negated_into(f, x, st), BdfLinearSolver::Solve::Failed);
    EXPECT_EQ(st.linear_solves, 1u);
    ASSERT_TRUE(s->factor_entries(ts, st).ok());
    EXPECT_EQ(s->solve_negated_into(with_nan, x, st), BdfLinearSolver::Solve::NonFinite);
    EXPECT_EQ(st.linear_solves, 1u);
    ASSERT_EQ(s->solve_negated_into(f, x, st), BdfLinearSolver::Solve::Solved);
    EXPECT_EQ(st.linear_solves, 2u);
    auto want = s->solve(minus_f, st);
    ASSERT_TRUE(want.ok());
    ASSERT_EQ(x.size(), n);
    // Comparing bits also tells -0.0 from 0.0, which a comparison of doubles would treat as equal.
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(std::bit_cast<uint64_t>(x[i]), std::bit_cast<uint64_t>((*want)[i])) << i;
    const Vec b = multiply(ts, x);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(b[i], minus_f[i], 1e-9 * std::fabs(f[i])) << i;
  }
}

TEST(BdfLinearSolver, SparseRejectsEntriesOutsideThePattern) {
  const std::vector<Position> pattern = {{0, 0}, {1, 1}};
  // A dense_max of 0 makes even n = 2 sparse. There an entry inside the matrix but outside the
  // pattern has no slot, so the factorisation fails rather than dropping it.
  auto s = BdfLinearSolver::create(2, std::span<const Position>(pattern), 0);
  ASSERT_TRUE(s.ok());
  BdfStats st;
  auto f = s->factor_triplets({{0, 0, 1.0}, {1, 1, 1.0}, {0, 1, 1.0}}, st);
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(f.error().is<SolveError::Singular>());
}

}  // namespace
}  // namespace kivo_solve::solve::integrator::bdf
