/*
 * Checks modal_modes on small matrices whose modes can be worked out by hand, on inputs it must
 * refuse, and on fuller matrices where the results are held against the eigen-equations and
 * against inverse_iterate. The note texts are compared literally, so a change of wording or of
 * note order in modal_modes breaks these tests. Vectors are fixed only up to a factor in general,
 * so the comparison between the two routes uses quantities that do not depend on it.
 */
#include "kivo_engine/modal/modes.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_engine/modal/eig.hpp"

namespace kivo_engine::modal::modes {
namespace {

using Matrix = std::vector<std::vector<double>>;

Complex sum_of(const std::vector<Complex>& p) {
  Complex s;
  for (const Complex& c : p) {
    s.re += c.re;
    s.im += c.im;
  }
  return s;
}

std::vector<Eigenvalue> eigenvalues_of(const Matrix& a) {
  auto ev = eig::eigenvalues(a);
  // A failed computation is recorded but does not stop the test here. The list returned is then
  // empty, and modal_modes refuses it for its count.
  EXPECT_TRUE(ev.ok()) << (ev.ok() ? "" : ev.error());
  std::vector<Eigenvalue> out;
  if (ev.ok()) {
    for (const Complex& c : *ev) out.push_back({c.re, c.im});
  }
  return out;
}

TEST(ModalModes, ScalarModeFollowsTheStartVector) {
  auto r = modal_modes(Matrix{{-2.0}}, std::vector<Eigenvalue>{{-2.0, 0.0}});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 1u);
  const Mode& m = (*r)[0];
  ASSERT_EQ(m.v.size(), 1u);
  ASSERT_EQ(m.w.size(), 1u);
  ASSERT_EQ(m.p.size(), 1u);
  // Seed 0 gives the start entry e^(1.01i). The shifted 1×1 matrix is about −3e-12, and its sign
  // cancels over four solves, so v stays at cos 1.01 and sin 1.01.
  EXPECT_NEAR(m.v[0].re, 0.531861, 1e-6);
  EXPECT_NEAR(m.v[0].im, 0.846832, 1e-6);
  EXPECT_NEAR(m.v[0].re, std::cos(1.01), 1e-12);
  EXPECT_NEAR(m.w[0].re, 0.531861, 1e-6);
  // Scaling by wᵀv turns w into 1/v, the conjugate of a unit number, so the start angle of w drops
  // out.
  EXPECT_NEAR(m.w[0].im, -0.846832, 1e-6);
  EXPECT_NEAR(m.p[0].re, 1.0, 1e-12);
  EXPECT_NEAR(m.p[0].im, 0.0, 1e-12);
  EXPECT_FALSE(m.degenerate.has_value()) << *m.degenerate;
  EXPECT_FALSE(m.conjugate);
}

TEST(ModalModes, ComplexPairMarksTheSecondMemberConjugate) {
  auto r = modal_modes(Matrix{{0.0, 1.0}, {-1.0, 0.0}}, std::vector<Eigenvalue>{{0.0, 1.0}, {0.0, -1.0}});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  // The flag follows the sign of the imaginary part alone; no search for a partner is made.
  EXPECT_FALSE((*r)[0].conjugate);
  EXPECT_TRUE((*r)[1].conjugate);
  for (const Mode& m : *r) {
    EXPECT_FALSE(m.degenerate.has_value()) << *m.degenerate;
    const Complex s = sum_of(m.p);
    EXPECT_NEAR(s.re, 1.0, 1e-10);
    EXPECT_NEAR(s.im, 0.0, 1e-10);
  }
}

TEST(ModalModes, RepeatedAndDefectiveEigenvaluesAreAnnotated) {
  const std::string near =
      "eigenvalue multiplicity/near-multiplicity: modes #1 and #2 are 0.0e0 apart (relative); participation "
      "factors depend on the eigenvector basis";
  const std::string dependent =
      "right eigenvectors of modes #1 and #2 are linearly dependent (defective or repeated eigenvalue)";
  const std::string biorthogonal_prefix = "left/right eigenvectors are biorthogonal (|wᵀv|/‖w‖ = ";
  struct Case {
    const char* name;
    Matrix a;
    double lambda;
    bool keeps_vectors;
    std::string want_prefix;  // the joined text of either mode starts so
    std::string want_suffix;
  };
  // For the identity the start vectors survive up to a factor, and modes 1 and 2 overlap by cos
  // 0.155 ≈ 0.988, so they are not called dependent. The 2x2 case has a shift offset of 3e-12, and
  // four solves leave |wᵀv|/‖w‖ near 1.5e-12, just above the 1e-12 limit. With 100 off the
  // diagonal and an offset of 6e-12 it is near 3e-14, and the vectors are dropped.
  const std::vector<Case> cases = {
      {"identity", {{1.0, 0.0}, {0.0, 1.0}}, 1.0, true, near, near},
      {"defective 2x2", {{2.0, 1.0}, {0.0, 2.0}}, 2.0, true, near + "; " + dependent, dependent},
      {"strongly defective", {{5.0, 100.0}, {0.0, 5.0}}, 5.0, false, biorthogonal_prefix, "; " + near},
  };
  for (const Case& c : cases) {
    auto r = modal_modes(c.a, std::vector<Eigenvalue>{{c.lambda, 0.0}, {c.lambda, 0.0}});
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    for (const Mode& m : *r) {
      ASSERT_TRUE(m.degenerate.has_value()) << c.name;
      const std::string& d = *m.degenerate;
      // A mode's own notes come before the pair notes, so the biorthogonality text leads. Its
      // number is left out of the prefix because it is made of rounding-sensitive values.
      EXPECT_EQ(d.rfind(c.want_prefix, 0), 0u) << c.name << ": " << d;
      ASSERT_GE(d.size(), c.want_suffix.size()) << c.name;
      EXPECT_EQ(d.substr(d.size() - c.want_suffix.size()), c.want_suffix) << c.name << ": " << d;
      EXPECT_EQ(m.v.empty(), !c.keeps_vectors) << c.name;
      EXPECT_EQ(m.w.size(), m.v.size()) << c.name;
      EXPECT_EQ(m.p.size(), m.v.size()) << c.name;
    }
    if (c.keeps_vectors) {
      // Where the vectors are kept, want_prefix is the whole text, so any extra note fails here.
      EXPECT_EQ(*(*r)[0].degenerate, c.want_prefix) << c.name;
    }
  }
}

TEST(ModalModes, RefusesWrongCountAndNonFiniteMatrix) {
  auto short_list = modal_modes(Matrix{{1.0, 0.0}, {0.0, 2.0}}, std::vector<Eigenvalue>{{1.0, 0.0}});
  ASSERT_FALSE(short_list.ok());
  EXPECT_EQ(short_list.error(), "expected 2 eigenvalues for the 2×2 A matrix, got 1");

  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto bad = modal_modes(Matrix{{nan}}, std::vector<Eigenvalue>{{0.0, 0.0}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "A matrix has a non-finite entry");

  // The count matches the two rows, so this input passes the first check and reaches the shape
  // check.
  auto ragged = modal_modes(Matrix{{1.0, 0.0}, {0.0}}, std::vector<Eigenvalue>{{1.0, 0.0}, {0.0, 0.0}});
  ASSERT_FALSE(ragged.ok());
  EXPECT_EQ(ragged.error(), "non-square matrix");
}

TEST(ModalModes, AWrongEigenvalueKeepsItsVectorsWithAResidualNote) {
  // tol = (1 + ‖A‖∞)·1e-8 = 4e-8.
  auto r = modal_modes(Matrix{{-1.0, 0.0}, {0.0, -3.0}}, std::vector<Eigenvalue>{{-1.0, 0.0}, {-2.0, 0.0}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE((*r)[0].degenerate.has_value());
  ASSERT_TRUE((*r)[1].degenerate.has_value());
  EXPECT_EQ((*r)[1].degenerate->rfind("right eigenvector residual ", 0), 0u) << *(*r)[1].degenerate;
  EXPECT_NE((*r)[1].degenerate->find(" > 4.0e-8"), std::string::npos) << *(*r)[1].degenerate;
  EXPECT_EQ((*r)[1].v.size(), 2u);
}

// Every mode of a well-separated spectrum satisfies its eigen-equations and
// its participation factors sum to one.
TEST(ModalModes, ModesOfAFullMatrixSatisfyTheirEquations) {
  const Matrix a = {{-1.0, 2.0, 0.5, 0.0},
                    {-2.0, -1.0, 0.0, 0.3},
                    {0.1, 0.0, -3.0, 1.0},
                    {0.0, 0.2, -1.0, -3.5}};
  const std::vector<Eigenvalue> lambdas = eigenvalues_of(a);
  auto r = modal_modes(a, lambdas);
  ASSERT_TRUE(r.ok()) << r.error();
  for (std::size_t t = 0; t < lambdas.size(); ++t) {
    const Mode& m = (*r)[t];
    EXPECT_FALSE(m.degenerate.has_value()) << *m.degenerate;
    // Much stricter than the limit inside modal_modes: the largest row sum here is 4.7, which puts
    // that limit at 5.7e-8.
    EXPECT_LT(eigen_residual_norm(a, m.v, lambdas[t], false), 1e-10);
    EXPECT_LT(eigen_residual_norm(a, m.w, lambdas[t], true), 1e-10);
    double nv = 0.0;
    for (const Complex& c : m.v) nv += c.re * c.re + c.im * c.im;
    EXPECT_NEAR(nv, 1.0, 1e-12);
    const Complex s = sum_of(m.p);
    EXPECT_NEAR(s.re, 1.0, 1e-10);
    EXPECT_NEAR(s.im, 0.0, 1e-10);
    EXPECT_EQ(m.conjugate, lambdas[t].im < 0.0);
  }
}

// The modes iterate on the Hessenberg form; they match the inverse
// iteration on A − σI itself.
TEST(ModalModes, HessenbergIterationMatchesIterationOnTheFullMatrix) {
  const std::size_t n = 7;
  Matrix a(n, std::vector<double>(n));
  uint64_t seed = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      // The unsigned product wraps modulo 2^64, so the matrix is the same on every run. The top 53
      // bits divided by 2^53 lie in [0, 1), and the entries in [−0.5, 0.5).
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      a[i][j] = static_cast<double>(seed >> 11) / 9007199254740992.0 - 0.5;
    }
  }
  const std::vector<Eigenvalue> lambdas = eigenvalues_of(a);
  auto r = modal_modes(a, lambdas);
  ASSERT_TRUE(r.ok()) << r.error();
  for (std::size_t t = 0; t < n; ++t) {
    // The seeds must equal those modal_modes uses for mode t, so that both routes start from the
    // same vectors.
    auto v = inverse_iterate(a, lambdas[t], false, t);
    auto w = inverse_iterate(a, lambdas[t], true, t + n + 1);
    ASSERT_TRUE(v && w);
    const Mode& m = (*r)[t];
    ASSERT_EQ(m.v.size(), n);
    EXPECT_FALSE(m.degenerate.has_value()) << *m.degenerate;
    // The vectors agree up to a unit factor (the phase of a solve this
    // close to singular carries rounding); the participation factors do
    // not depend on that factor.
    Complex c, d;
    for (std::size_t i = 0; i < n; ++i) {
      // c is the conjugated product of two unit vectors, so its modulus is 1 only if they agree up
      // to phase. d is the unconjugated wᵀv, the number modal_modes divides w by.
      c.re += m.v[i].re * (*v)[i].re + m.v[i].im * (*v)[i].im;
      c.im += m.v[i].re * (*v)[i].im - m.v[i].im * (*v)[i].re;
      d.re += (*w)[i].re * (*v)[i].re - (*w)[i].im * (*v)[i].im;
      d.im += (*w)[i].re * (*v)[i].im + (*w)[i].im * (*v)[i].re;
    }
    EXPECT_NEAR(std::hypot(c.re, c.im), 1.0, 1e-12) << "mode " << t;
    const double dd = d.re * d.re + d.im * d.im;
    for (std::size_t i = 0; i < n; ++i) {
      const Complex vw{(*v)[i].re * (*w)[i].re - (*v)[i].im * (*w)[i].im,
                       (*v)[i].re * (*w)[i].im + (*v)[i].im * (*w)[i].re};
      // inverse_iterate returns w with unit length, so the division by d is made here, as vw times
      // the conjugate of d over |d|². A phase on v or w appears in both vw and d and cancels.
      const Complex p{(vw.re * d.re + vw.im * d.im) / dd, (vw.im * d.re - vw.re * d.im) / dd};
      EXPECT_NEAR(m.p[i].re, p.re, 1e-10) << "mode " << t << " entry " << i;
      EXPECT_NEAR(m.p[i].im, p.im, 1e-10) << "mode " << t << " entry " << i;
    }
  }
}

}  // namespace
}  // namespace kivo_engine::modal::modes
