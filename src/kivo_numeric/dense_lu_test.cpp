// Tests of the dense LU: messages, the order of input checks, the pivot rule
// and threshold, and solutions against known answers.
#include "kivo_numeric/dense_lu.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo_numeric::dense_lu {
namespace {

using Rows = std::vector<std::vector<double>>;
using Vec = std::vector<double>;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Joins the rows in row-major order, the layout factor_flat takes. Lengths are not checked, so
// ragged rows simply give a different number of values.
Vec flat(const Rows& rows) {
  Vec out;
  for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
  return out;
}

// Works for the factor and the solution results alike. Success becomes the text "<ok>", so one
// string comparison covers both outcomes and a mismatch prints what was actually returned.
template <class R>
std::string error_text(const R& r) {
  return r.ok() ? std::string("<ok>") : to_string(r.error());
}

void expect_vec_near(const Vec& got, const Vec& want, double tol) {
  // A fatal assertion leaves only this helper, so the calling test carries on. Stopping here keeps
  // the loop from reading past the end of a shorter `got`.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_NEAR(got[i], want[i], tol);
  }
}

TEST(DenseLuError, DisplayTexts) {
  struct Case {
    DenseLuError error;
    std::string text;
  };
  const Case cases[] = {
      {NotSquare{3, 2}, "matrix not square: 3 equations, 2 unknowns"},
      {NotSquare{0, 5}, "matrix not square: 0 equations, 5 unknowns"},
      {Singular{}, "singular matrix"},
      {NonFinite{7}, "non-finite value at input position 7: a NaN or Inf entered the matrix or rhs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_string(c.error), c.text);
    // Goes through the fmt::formatter specialisation, which must give the same text as the direct
    // call.
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

// Which check fires first, per entry point, with the reported payload.
TEST(DenseLu, InputChecksInOrder) {
  const Rows good = {{2, 1, 0}, {1, 3, 1}, {0, 1, 4}};
  const Rows short_row = {{2, 1, 0}, {1, 3}, {0, 1, 4}};
  const Rows inf_r2c1 = {{2, 1, 0}, {1, 3, 1}, {0, kInf, 4}};
  // The NaN lies in the earlier row but the later column, so the expected position 2 shows that
  // rows are scanned before columns; a scan by columns would report 0.
  const Rows nan_r1c2_inf_r2c0 = {{2, 1, 0}, {1, 3, kNaN}, {kInf, 1, 4}};
  const Vec b3 = {1, 2, 3};
  const Vec nan_b = {1, kNaN, 3};

  // `got` is filled while the table is being built, so all the calls have already run when the
  // loop starts comparing texts.
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // The reported numbers follow from the checks. For factor_flat the unknown count is the integer
  // quotient: 8 / 3 gives 2 and 10 / 3 gives 3. With n = 2^32, a 64-bit n*n would wrap to 0,
  // whereas 4 / n gives 0 unknowns with a remainder. The infinity at flat index 7 is reported as
  // column 7 % 3 = 1. For a bad right-hand side, solve_multi reports its index in the list, not
  // the row of the entry.
  const std::vector<Case> cases = {
      {"factor: short second row reports the first row's length", error_text(DenseLuFactor::factor(short_row)),
       "matrix not square: 3 equations, 3 unknowns"},
      {"factor: first row shorter", error_text(DenseLuFactor::factor(Rows{{1, 2}, {1, 2, 3}, {1, 2, 3}})),
       "matrix not square: 3 equations, 2 unknowns"},
      {"factor: infinity at row 2 column 1", error_text(DenseLuFactor::factor(inf_r2c1)),
       "non-finite value at input position 1: a NaN or Inf entered the matrix or rhs"},
      {"factor: first row with a non-finite entry decides",
       error_text(DenseLuFactor::factor(nan_r1c2_inf_r2c0)),
       "non-finite value at input position 2: a NaN or Inf entered the matrix or rhs"},
      {"factor_flat: n = 0 with five values", error_text(DenseLuFactor::factor_flat(0, Vec(5, 1.0))),
       "matrix not square: 0 equations, 5 unknowns"},
      {"factor_flat: n = 3 with eight values", error_text(DenseLuFactor::factor_flat(3, Vec(8, 1.0))),
       "matrix not square: 3 equations, 2 unknowns"},
      {"factor_flat: n = 3 with ten values", error_text(DenseLuFactor::factor_flat(3, Vec(10, 1.0))),
       "matrix not square: 3 equations, 3 unknowns"},
      {"factor_flat: huge n does not overflow n*n",
       error_text(DenseLuFactor::factor_flat(std::size_t{1} << 32, Vec(4, 1.0))),
       "matrix not square: 4294967296 equations, 0 unknowns"},
      {"factor_flat: infinity at row 2 column 1 reports the column",
       error_text(DenseLuFactor::factor_flat(3, flat(inf_r2c1))),
       "non-finite value at input position 1: a NaN or Inf entered the matrix or rhs"},
      {"solve_dense: short row beats short rhs", error_text(solve_dense(short_row, Vec{1, 2})),
       "matrix not square: 3 equations, 3 unknowns"},
      {"solve_dense: rhs length beats a non-finite matrix", error_text(solve_dense(inf_r2c1, Vec{1, 2})),
       "matrix not square: 3 equations, 2 unknowns"},
      {"solve_dense: non-finite matrix beats non-finite rhs", error_text(solve_dense(inf_r2c1, nan_b)),
       "non-finite value at input position 1: a NaN or Inf entered the matrix or rhs"},
      {"solve_dense: non-finite rhs", error_text(solve_dense(good, Vec{1, 2, kInf})),
       "non-finite value at input position 2: a NaN or Inf entered the matrix or rhs"},
      {"solve_multi: short row first", error_text(solve_multi(short_row, Rows{{1}})),
       "matrix not square: 3 equations, 3 unknowns"},
      {"solve_multi: greatest rhs length is reported", error_text(solve_multi(good, Rows{b3, {1}, {1, 2, 3, 4, 5}})),
       "matrix not square: 3 equations, 5 unknowns"},
      {"solve_multi: greatest rhs length even when only a short one is wrong",
       error_text(solve_multi(good, Rows{b3, {1}})), "matrix not square: 3 equations, 3 unknowns"},
      {"solve_multi: non-finite matrix before rhs", error_text(solve_multi(inf_r2c1, Rows{nan_b})),
       "non-finite value at input position 1: a NaN or Inf entered the matrix or rhs"},
      {"solve_multi: NaN only in the second rhs, row 0", error_text(solve_multi(good, Rows{b3, {kNaN, 1, 1}})),
       "non-finite value at input position 1: a NaN or Inf entered the matrix or rhs"},
      {"solve_multi: scan row by row, then rhs by rhs",
       error_text(solve_multi(good, Rows{{1, 1, kNaN}, {1, kNaN, 1}, {1, 1, 1}})),
       "non-finite value at input position 1: a NaN or Inf entered the matrix or rhs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }

  // solve makes its own checks on b, with the length tested before the values. Here the reported
  // position is the index within b.
  auto f = DenseLuFactor::factor(good);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(error_text(f->solve(Vec{1, 2})), "matrix not square: 3 equations, 2 unknowns");
  EXPECT_EQ(error_text(f->solve(Vec{1, 2, 3, 4})), "matrix not square: 3 equations, 4 unknowns");
  EXPECT_EQ(error_text(f->solve(Vec{1, kNaN, 3})),
            "non-finite value at input position 1: a NaN or Inf entered the matrix or rhs");
}

// The absolute threshold 1e-14 on the chosen pivot, for every entry point and
// every column including the last.
TEST(DenseLu, PivotThreshold) {
  struct Case {
    std::string name;
    Rows a;
    bool singular;
  };
  // Every input is finite, so the overflow cases pass the input checks and must fail as singular,
  // not as non-finite. In the rank-one case the pivot is 2 and the multiplier 0.5, which leaves 4
  // * 0.5 subtracted from 2, a last pivot of exactly 0.
  const std::vector<Case> cases = {
      {"1x1 pivot exactly 1e-14 is accepted", {{1e-14}}, false},
      {"1x1 pivot 9.9e-15 is singular", {{9.9e-15}}, true},
      {"1x1 zero pivot", {{0.0}}, true},
      {"last column below threshold", {{1, 0}, {0, 9.9e-15}}, true},
      {"last column exactly at threshold", {{1, 0}, {0, 1e-14}}, false},
      {"negative pivot of magnitude 1e-14", {{1, 0}, {0, -1e-14}}, false},
      {"rank one after elimination", {{1, 2}, {2, 4}}, true},
      // Column 0: 2e308 overflows to inf in both lower rows, and column 1's
      // elimination then forms inf - inf = NaN as the last pivot.
      {"NaN pivot from overflow", {{1, 0, -1e308}, {1, 2, 1e308}, {1, 1, 1e308}}, true},
      {"infinite pivot from overflow", {{1, 1e308}, {1, -1e308}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A finite right-hand side of matching length leaves the pivot rule as the only possible cause
    // of an error.
    const Vec b(c.a.size(), 1.0);
    const std::string want = c.singular ? "singular matrix" : "<ok>";
    EXPECT_EQ(error_text(DenseLuFactor::factor(c.a)), want);
    EXPECT_EQ(error_text(DenseLuFactor::factor_flat(c.a.size(), flat(c.a))), want);
    EXPECT_EQ(error_text(solve_dense(c.a, b)), want);
    EXPECT_EQ(error_text(solve_multi(c.a, Rows{b})), want);
    // With an empty list there is nothing to solve, yet the elimination still runs and has to
    // report a singular matrix.
    EXPECT_EQ(error_text(solve_multi(c.a, Rows{})), want) << "no rhs still factors";
  }

  // The accepted tiny pivot gives the exact quotient.
  auto x = solve_dense(Rows{{1e-14}}, Vec{3e-14});
  ASSERT_TRUE(x.ok());
  // Neighbouring doubles near 3 are about 4.4e-16 apart, so this tolerance admits an error of two
  // such steps at most.
  EXPECT_NEAR((*x)[0], 3.0, 1e-15);
}

// Strictly greater magnitude moves the pivot; ties keep the upper row.
TEST(DenseLu, PivotRowChoice) {
  struct Case {
    std::string name;
    Rows a;
    std::vector<std::size_t> perm;
  };
  // perm lists original row numbers in their final order. In the last case 5 wins column 0 and
  // rows 0 and 2 change places, giving {2, 1, 0}. Column 1 then holds 1 for original row 1 and 2
  // for original row 0, so these swap as well and the result is {2, 0, 1}.
  const std::vector<Case> cases = {
      {"diagonal already largest: no exchange", {{4, 1, 0}, {1, 4, 1}, {0, 1, 4}}, {0, 1, 2}},
      {"tie between rows 1 and 2 keeps row 1", {{1, 1, 0}, {-3, 1, 1}, {3, 0, 1}}, {1, 0, 2}},
      {"tie with the diagonal keeps the diagonal", {{-3, 1, 0}, {3, 2, 1}, {1, 0, 1}}, {0, 1, 2}},
      {"largest at the bottom, then a second exchange", {{1, 2, 3}, {2, 1, 1}, {5, 0, 1}}, {2, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = DenseLuFactor::factor(c.a);
    ASSERT_TRUE(f.ok()) << to_string(f.error());
    EXPECT_EQ(f->perm, c.perm);
    EXPECT_EQ(f->n, c.a.size());
  }
}

// The stored factors reproduce the permuted matrix: (L·U)(i, j) = A(perm[i], j).
TEST(DenseLu, FactorsReproduceThePermutedMatrix) {
  // The largest entry of column 0 is the 4 in row 1, so at least one exchange takes place and perm
  // is not the identity.
  const Rows a = {{1, 2, 3, 4}, {4, -1, 2, 0}, {2, 2, -5, 1}, {-3, 0.5, 1, 7}};
  auto f = DenseLuFactor::factor(a);
  ASSERT_TRUE(f.ok());
  const std::size_t n = f->n;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0.0;
      // L has nothing right of its diagonal and U nothing below it, so only k up to min(i, j)
      // contributes. Going further would read values of the other factor, since both share one
      // array.
      for (std::size_t k = 0; k <= std::min(i, j); ++k) {
        // The unit diagonal of L is not stored; that slot holds the diagonal of U, so the 1 is
        // supplied here.
        const double l = k == i ? 1.0 : f->lu[i * n + k];
        s += l * f->lu[k * n + j];
      }
      SCOPED_TRACE("entry " + std::to_string(i) + "," + std::to_string(j));
      // Row i of the product belongs to input row perm[i]; comparing with a[i] would fail wherever
      // rows were exchanged.
      EXPECT_NEAR(s, a[f->perm[i]][j], 1e-12);
    }
}

// Right-hand sides are built from chosen solutions and each entry point must recover them. The
// products and sums are exact in binary, for example b = (8, 12, -16.5, 2.5), so the tolerance
// only has to cover rounding inside the solvers.
TEST(DenseLu, SolutionsMatchKnownAnswers) {
  // A·x = b with x = (1, -2, 3, 0.5).
  const Rows a = {{1, 2, 3, 4}, {4, -1, 2, 0}, {2, 2, -5, 1}, {-3, 0.5, 1, 7}};
  const Vec x = {1, -2, 3, 0.5};
  Vec b(4, 0.0);
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 4; ++j) b[i] += a[i][j] * x[j];
  const Vec x2 = {0, 1, 0, -1};
  Vec b2(4, 0.0);
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 4; ++j) b2[i] += a[i][j] * x2[j];

  {
    SCOPED_TRACE("factor then solve, two rhs in either order");
    auto f = DenseLuFactor::factor(a);
    ASSERT_TRUE(f.ok());
    // b2 is solved before b on the same factor, so a solve that altered the factor would spoil the
    // second answer.
    auto s2 = f->solve(b2);
    auto s1 = f->solve(b);
    ASSERT_TRUE(s1.ok() && s2.ok());
    expect_vec_near(*s1, x, 1e-12);
    expect_vec_near(*s2, x2, 1e-12);
  }
  {
    SCOPED_TRACE("factor_flat");
    auto f = DenseLuFactor::factor_flat(4, flat(a));
    ASSERT_TRUE(f.ok());
    auto s = f->solve(b);
    ASSERT_TRUE(s.ok());
    expect_vec_near(*s, x, 1e-12);
  }
  {
    SCOPED_TRACE("solve_dense");
    auto s = solve_dense(a, b);
    ASSERT_TRUE(s.ok());
    expect_vec_near(*s, x, 1e-12);
  }
  {
    SCOPED_TRACE("solve_multi keeps list order");
    // The repeated b must yield a solution of its own at each place, with the different answer for
    // b2 between them.
    auto s = solve_multi(a, Rows{b, b2, b});
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(s->size(), 3u);
    expect_vec_near((*s)[0], x, 1e-12);
    expect_vec_near((*s)[1], x2, 1e-12);
    expect_vec_near((*s)[2], x, 1e-12);
  }
  {
    SCOPED_TRACE("a zero leading entry needs the exchange");
    // Without an exchange the first pivot would be 0. After it the rows read 2*x0 = 4 and x1 = 3,
    // provided the right-hand side was swapped along with the matrix.
    auto s = solve_dense(Rows{{0, 1}, {2, 0}}, Vec{3, 4});
    ASSERT_TRUE(s.ok());
    expect_vec_near(*s, Vec{2, 3}, 1e-15);
  }
}

// With no rows the squareness check passes, so the first row's length, which does not exist, is
// never asked for. The pivot loops then run zero times and success comes with empty results.
TEST(DenseLu, EmptySystems) {
  auto f = DenseLuFactor::factor(Rows{});
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->n, 0u);
  auto s = f->solve(Vec{});
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->empty());
  auto d = solve_dense(Rows{}, Vec{});
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->empty());
  // Three right-hand sides of length 0 match n = 0, and each still gets its own, empty, solution.
  auto m = solve_multi(Rows{}, Rows{{}, {}, {}});
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->size(), 3u);
  for (const auto& v : *m) EXPECT_TRUE(v.empty());
  // The reverse case: a regular 1x1 matrix with no right-hand sides succeeds with an empty list.
  auto none = solve_multi(Rows{{2}}, Rows{});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(DenseLu, InputsLeftUnchanged) {
  // The zero leading entry forces a row exchange, so working directly on the caller's rows would
  // change their order and be noticed.
  const Rows a = {{0, 1}, {2, 0}};
  const Rows rhs = {{3, 4}};
  Rows a_copy = a;
  Rows rhs_copy = rhs;
  ASSERT_TRUE(solve_multi(a_copy, rhs_copy).ok());
  ASSERT_TRUE(DenseLuFactor::factor(a_copy).ok());
  // Exact comparison is right here, because untouched values must be identical to the originals
  // and not merely close.
  EXPECT_EQ(a_copy, a);
  EXPECT_EQ(rhs_copy, rhs);
}

}  // namespace
}  // namespace kivo_numeric::dense_lu
