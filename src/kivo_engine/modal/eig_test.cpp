/*
 * Checks the eigenvalue routine against matrices whose spectra are known, along with the error
 * texts for bad input and the magnitude and damping of single eigenvalues. Small cases compare
 * results position by position, which pins the output order as well as the values. The larger case
 * hides a known spectrum behind a similarity transform and matches it in any order.
 */
#include "kivo_engine/modal/eig.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace kivo_engine::modal::eig {
namespace {

using Matrix = std::vector<std::vector<double>>;

// A tol of 0 demands exact equality, which suits cases whose arithmetic involves no rounding.
struct Case {
  const char* name;
  Matrix a;
  std::vector<Complex> want;  // in position order
  double tol;
};

TEST(Eigenvalues, ClosedFormsAndSmallQrCases) {
  // The cyclic permutation has the cube roots of unity as eigenvalues: 1 and -0.5 ± i·√3/2.
  const double r3 = std::sqrt(3.0) / 2.0;
  const std::vector<Case> cases = {
      {"empty", {}, {}, 0.0},
      {"scalar", {{-3.0}}, {{-3.0, 0.0}}, 0.0},
      {"diagonal 2x2, larger first", {{2.0, 0.0}, {0.0, 5.0}}, {{5.0, 0.0}, {2.0, 0.0}}, 0.0},
      {"rotation 2x2, +i first", {{0.0, 1.0}, {-1.0, 0.0}}, {{0.0, 1.0}, {0.0, -1.0}}, 0.0},
      {"upper triangular keeps its diagonal",
       {{1.0, 2.0, 3.0}, {0.0, 4.0, 5.0}, {0.0, 0.0, 6.0}},
       {{1.0, 0.0}, {4.0, 0.0}, {6.0, 0.0}},
       0.0},
      {"rotation block then a real root",
       {{0.0, -1.0, 0.0}, {1.0, 0.0, 0.0}, {0.0, 0.0, -1.0}},
       {{0.0, 1.0}, {0.0, -1.0}, {-1.0, 0.0}},
       1e-14},
      {"companion of (s+1)(s+2)(s+3)",
       {{0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}, {-6.0, -11.0, -6.0}},
       {{-1.0, 0.0}, {-2.0, 0.0}, {-3.0, 0.0}},
       1e-12},
      {"cyclic permutation",
       {{0.0, 0.0, 1.0}, {1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}},
       {{-0.5, r3}, {-0.5, -r3}, {1.0, 0.0}},
       1e-12},
  };
  for (const Case& c : cases) {
    auto r = eigenvalues(c.a);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    ASSERT_EQ(r->size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_NEAR((*r)[i].re, c.want[i].re, c.tol) << c.name << " position " << i;
      EXPECT_NEAR((*r)[i].im, c.want[i].im, c.tol) << c.name << " position " << i;
      // A real eigenvalue must have an imaginary part of exactly zero, even where the case allows
      // a tolerance, because callers can then tell real from complex by comparison.
      if (c.want[i].im == 0.0) {
        EXPECT_EQ((*r)[i].im, 0.0) << c.name << " position " << i;
      }
    }
  }
}

// The matrix that is both ragged and holds a NaN fixes the order of the checks: its shape must be
// reported first.
TEST(Eigenvalues, RefusesRaggedAndNonFiniteInput) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::pair<Matrix, std::string>> cases = {
      {{{1.0, inf}, {0.0, 1.0}}, "matrix has a non-finite entry"},
      {{{1.0, 0.0, 0.0}, {0.0, nan, 0.0}, {0.0, 0.0, 1.0}}, "matrix has a non-finite entry"},
      {{{nan, 1.0}, {0.0}}, "non-square matrix"},
      {{{1.0, 2.0}}, "non-square matrix"},
  };
  for (const auto& [a, text] : cases) {
    auto r = eigenvalues(a);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), text);
  }
}

// Q·B·Q with a Householder reflection Q (its own inverse) hides the known
// eigenvalues of the block upper triangular B in a full matrix.
TEST(Eigenvalues, RecoversKnownSpectrumOfAFullMatrix) {
  const std::size_t n = 8;
  Matrix b(n, std::vector<double>(n, 0.0));
  const double diag[] = {-1.0, -2.5, 3.0, 0.5, 7.0, -4.0};
  for (std::size_t i = 0; i < 6; ++i) b[i][i] = diag[i];
  // A 2 × 2 block with eigenvalues −0.3 ± 2i.
  b[6][6] = -0.3;
  // The off-diagonal product is 4 · (-1) = -4, whose square root gives the ± 2i around the shared
  // diagonal value -0.3.
  b[6][7] = 4.0;
  b[7][6] = -1.0;
  b[7][7] = -0.3;
  // Fills the part above the diagonal except the entry that belongs to the 2 × 2 block. These
  // couplings leave the spectrum unchanged, since B stays block upper triangular; b[0][1], for
  // example, becomes 0.2 - 0.7 = -0.5.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j)
      if (!(i == 6 && j == 7)) b[i][j] = 0.1 * static_cast<double>(i + 2 * j) - 0.7;

  std::vector<double> v(n);
  double vv = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = std::sin(1.0 + static_cast<double>(i));
    // The squared length of v, which normalizes the reflection so that v need not be a unit
    // vector.
    vv += v[i] * v[i];
  }
  Matrix q(n, std::vector<double>(n));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) q[i][j] = (i == j ? 1.0 : 0.0) - 2.0 * v[i] * v[j] / vv;
  auto mul = [&](const Matrix& x, const Matrix& y) {
    Matrix z(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = 0; k < n; ++k)
        for (std::size_t j = 0; j < n; ++j) z[i][j] += x[i][k] * y[k][j];
    return z;
  };
  const Matrix a = mul(mul(q, b), q);

  auto r = eigenvalues(a);
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<Complex> want = {{-1.0, 0.0}, {-2.5, 0.0}, {3.0, 0.0}, {0.5, 0.0},
                               {7.0, 0.0},  {-4.0, 0.0}, {-0.3, 2.0}, {-0.3, -2.0}};
  // Marks wanted values already matched, so one eigenvalue returned twice cannot stand in for
  // another that is absent.
  std::vector<bool> used(n, false);
  for (std::size_t k = 0; k < n; ++k) {
    const Complex got = (*r)[k];
    bool found = false;
    for (std::size_t j = 0; j < n && !found; ++j) {
      if (!used[j] && std::abs(got.re - want[j].re) < 1e-10 && std::abs(got.im - want[j].im) < 1e-10) {
        used[j] = true;
        found = true;
      }
    }
    EXPECT_TRUE(found) << "unexpected eigenvalue " << got.re << " + " << got.im << "i at " << k;
    // A complex pair sits in adjacent positions, the positive part first.
    if (got.im > 0.0) {
      // Stops the test before the next lines read past the end if a positive imaginary part sits
      // in the last position.
      ASSERT_LT(k + 1, n);
      // Exact comparison holds because both members of a pair are stored from the same real part
      // and the same root, with opposite signs.
      EXPECT_EQ((*r)[k + 1].re, got.re);
      EXPECT_EQ((*r)[k + 1].im, -got.im);
    }
  }
}

// Damping is expected to be the negated real part over the magnitude: -3 + 4i has magnitude 5 and
// damping 3/5 = 0.6. A zero eigenvalue must give 0 rather than 0/0, and the 1e300 row would
// overflow if the parts were simply squared.
TEST(Eigenvalue, MagnitudeAndDamping) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    Eigenvalue e;
    double magnitude;
    double damping;
  };
  const std::vector<Row> rows = {
      {{-3.0, 4.0}, 5.0, 0.6}, {{0.0, 5.0}, 5.0, 0.0},  {{-0.0, 5.0}, 5.0, 0.0}, {{0.0, 0.0}, 0.0, 0.0},
      {{-2.0, 0.0}, 2.0, 1.0}, {{2.0, 0.0}, 2.0, -1.0}, {{1e300, 1e300}, std::hypot(1e300, 1e300), -std::sqrt(0.5)},
  };
  for (const Row& r : rows) {
    EXPECT_DOUBLE_EQ(r.e.magnitude(), r.magnitude);
    EXPECT_NEAR(r.e.damping(), r.damping, 1e-15);
  }
  // A NaN part must yield a damping of 0 and not spread into the result.
  EXPECT_EQ((Eigenvalue{nan, 1.0}.damping()), 0.0);
}

}  // namespace
}  // namespace kivo_engine::modal::eig
