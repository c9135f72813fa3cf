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

TEST(ModalModes, ScalarModeFollowsTheStartVector) {
  auto r = modal_modes(Matrix{{-2.0}}, std::vector<Eigenvalue>{{-2.0, 0.0}});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 1u);
  const Mode& m = (*r)[0];
  ASSERT_EQ(m.v.size(), 1u);
  ASSERT_EQ(m.w.size(), 1u);
  ASSERT_EQ(m.p.size(), 1u);
  EXPECT_NEAR(m.v[0].re, 0.531861, 1e-6);
  EXPECT_NEAR(m.v[0].im, 0.846832, 1e-6);
  EXPECT_NEAR(m.v[0].re, std::cos(1.01), 1e-12);
  EXPECT_NEAR(m.w[0].re, 0.531861, 1e-6);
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
      EXPECT_EQ(d.rfind(c.want_prefix, 0), 0u) << c.name << ": " << d;
      ASSERT_GE(d.size(), c.want_suffix.size()) << c.name;
      EXPECT_EQ(d.substr(d.size() - c.want_suffix.size()), c.want_suffix) << c.name << ": " << d;
      EXPECT_EQ(m.v.empty(), !c.keeps_vectors) << c.name;
      EXPECT_EQ(m.w.size(), m.v.size()) << c.name;
      EXPECT_EQ(m.p.size(), m.v.size()) << c.name;
    }
    if (c.keeps_vectors) {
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
  auto ev = eig::eigenvalues(a);
  ASSERT_TRUE(ev.ok()) << ev.error();
  std::vector<Eigenvalue> lambdas;
  for (const Complex& c : *ev) lambdas.push_back({c.re, c.im});
  auto r = modal_modes(a, lambdas);
  ASSERT_TRUE(r.ok()) << r.error();
  for (std::size_t t = 0; t < lambdas.size(); ++t) {
    const Mode& m = (*r)[t];
    EXPECT_FALSE(m.degenerate.has_value()) << *m.degenerate;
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

}  // namespace
}  // namespace kivo_engine::modal::modes
