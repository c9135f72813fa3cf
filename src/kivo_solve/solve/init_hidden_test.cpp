// Tests of the hidden-constraint initialisation.
#include "kivo_solve/solve/init_hidden.hpp"

#include <gtest/gtest.h>

#include "kivo_structure/test_support.hpp"

namespace kivo_solve::solve::init {
namespace {

using namespace kivo_structure::test_support;
using Vec = std::vector<double>;

// The start already satisfies both rows, so the residual is 0 and no Newton step is taken; that is
// why the results can be compared exactly.
TEST(InitHiddenConstraints, StartThatHoldsReturnsZeroDerivatives) {
  Flat f;
  const SymId x = var(f, "x", VarRole::State, 0.0);
  const SymId a = var(f, "a", VarRole::Algebraic, 0.0);
  f.push_eq(eq(RExpr::add(RExpr::der(x), S(x)), C(1.0)));  // x' + x = 1 holds with x = 1, x' = 0
  f.push_eq(eq(S(a), S(x)));
  const Vec x0 = {1.0, 1.0};
  auto r = init_consistent_with_hidden_constraints(f, x0, 0.0);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->values, x0);
  EXPECT_EQ(r->derivatives, (Vec{0.0, 0.0}));
  EXPECT_EQ(r->residual, 0.0);

  // No columns and no rows count as square, and the largest of no residuals is 0.
  Flat empty;
  var(empty, "d", VarRole::Discrete, 4.0);
  auto e = init_consistent_with_hidden_constraints(empty, Vec{}, 0.0);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->values, Vec{0.0});
  EXPECT_EQ(e->residual, 0.0);
}

TEST(InitHiddenConstraints, SolvesDerivativesAndAlgebraicValuesWithStatesHeld) {
  Flat f;
  const SymId t = f.symbols.intern("t");
  f.time = t;
  // The start value 7 differs from the 2 passed in x, so the check on values[0] shows that the
  // given value wins.
  const SymId x = var(f, "x", VarRole::State, 7.0);
  const SymId y = var(f, "y", VarRole::Algebraic, 0.0);
  const SymId d = var(f, "d", VarRole::Discrete, 1.0);
  const SymId k = param(f, "k", 3.0);
  // x' = y * y / 10 and y = k x + d + t.
  f.push_eq(eq(RExpr::der(x), RExpr::div(RExpr::mul(S(y), S(y)), C(10.0))));
  f.push_eq(eq(S(y), RExpr::add(RExpr::add(RExpr::mul(S(k), S(x)), S(d)), S(t))));
  // x is given; y and d fall back to their start values.
  auto r = init_consistent_with_hidden_constraints(f, Vec{2.0}, 0.5);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->values.size(), 3u);
  EXPECT_EQ(r->values[0], 2.0);
  // With x = 2 held, y = 3 * 2 + 1 + 0.5 = 7.5, which uses d's start value, and x' = 7.5 * 7.5 /
  // 10 = 5.625.
  EXPECT_NEAR(r->values[1], 7.5, 1e-9);
  EXPECT_EQ(r->values[2], 0.0);  // not a column: the short input was extended with zeros
  EXPECT_NEAR(r->derivatives[0], 5.625, 1e-9);
  // Only state columns write a derivative; y keeps the 0.
  EXPECT_EQ(r->derivatives[1], 0.0);
  EXPECT_LE(r->residual, 1e-8);
}

TEST(InitHiddenConstraints, FailuresNameTheirCause) {
  struct Case {
    const char* what;
    void (*build)(Flat&);
    // The two bare type names pick a check of the error's fields; any other text is compared with
    // the whole message.
    std::string text;
  };
  const Case cases[] = {
      {"rank-deficient Jacobian",
       [](Flat& f) {
         const SymId x = var(f, "x", VarRole::State, 0.0);
         const SymId y = var(f, "y", VarRole::Algebraic, 0.0);
         f.push_eq(eq(RExpr::add(RExpr::der(x), S(y)), C(1.0)));
         // The left side is twice that of the row above, so the Jacobian rows are multiples of
         // each other and no step can be solved for.
         f.push_eq(eq(RExpr::add(RExpr::mul(C(2.0), RExpr::der(x)), RExpr::mul(C(2.0), S(y))), C(5.0)));
       },
       "structural: [KIVO-DAE-INIT-001] singular Jacobian during hidden-constraint consistent initialization"},
      {"more rows than unknowns",
       [](Flat& f) {
         const SymId y = var(f, "y", VarRole::Algebraic, 0.0);
         f.push_eq(eq(S(y), C(1.0)));
         f.push_eq(eq(S(y), C(2.0)));
       },
       "NotSquare"},
      {"no real root",
       [](Flat& f) {
         const SymId y = var(f, "y", VarRole::Algebraic, 1.0);
         // The row is itself the residual: y² + 1 starts at 2 for y = 1 and cannot fall below 1,
         // so every iteration is used up.
         f.push_eq(RExpr::add(RExpr::mul(S(y), S(y)), C(1.0)));
       },
       "NoConvergence"},
  };
  for (const Case& c : cases) {
    Flat f;
    c.build(f);
    // With no x given, each case runs from the start values its variables declare.
    auto r = init_consistent_with_hidden_constraints(f, Vec{}, 0.0);
    ASSERT_FALSE(r.ok()) << c.what;
    if (c.text == "NotSquare") {
      const auto* e = r.error().get_if<SolveError::NotSquare>();
      ASSERT_NE(e, nullptr) << c.what;
      EXPECT_EQ(e->eqs, 2u);
      EXPECT_EQ(e->unknowns, 1u);
    } else if (c.text == "NoConvergence") {
      const auto* e = r.error().get_if<SolveError::NoConvergence>();
      ASSERT_NE(e, nullptr) << c.what << ": " << r.error().text();
      EXPECT_EQ(e->iters, 40u);
      EXPECT_GE(e->residual, 1.0);
    } else {
      EXPECT_EQ(r.error().text(), c.text) << c.what;
    }
  }
}

}  // namespace
}  // namespace kivo_solve::solve::init
