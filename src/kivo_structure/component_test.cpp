#include "kivo_structure/component.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kivo_structure/test_support.hpp"

namespace kivo_structure::component {
namespace {

using namespace kivo_structure::test_support;

std::string solve_error(const Flat& f) {
  auto r = component_solve(f);
  return r.ok() ? std::string("ok") : r.error();
}

TEST(ComponentSolve, LinearPairAndDerivativeAsZero) {
  Flat f;
  const SymId x = var(f, "x", VarRole::State, 1.0), y = var(f, "y");
  const SymId d = var(f, "mode", VarRole::Discrete, 5.0);
  const SymId p = param(f, "p", 3.0);
  f.push_eq(RExpr::add(RExpr::der(x), eq(RExpr::add(S(x), S(y)), S(p))));  // Der(x) + x + y - p
  f.push_eq(eq(RExpr::sub(S(x), S(y)), RExpr::sub(S(d), C(4))));            // x - y = mode - 4
  auto r = component_solve(f);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->values.size(), 2u);
  EXPECT_NEAR(r->values[0], 2.0, 1e-12);
  EXPECT_NEAR(r->values[1], 1.0, 1e-12);
  EXPECT_EQ(r->steps, 1u);
  EXPECT_LT(r->norm, 1e-10);
}

TEST(ComponentSolve, StartRules) {
  // All start values zero: every unknown starts at 0.1, already a root.
  Flat f;
  const SymId x = var(f, "x"), y = var(f, "y");
  f.push_eq(eq(S(x), C(0.1)));
  f.push_eq(eq(S(y), C(0.1)));
  auto r = component_solve(f);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->steps, 0u);
  EXPECT_EQ(r->values, (std::vector<double>{0.1, 0.1}));
  // One non-zero start keeps the zero one at zero.
  f.vars[1].start = 0.1;
  auto s = component_solve(f);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->steps, 1u);
  EXPECT_NEAR(s->values[0], 0.1, 1e-14);
}

TEST(ComponentSolve, Failures) {
  Flat wide;
  const SymId a = var(wide, "a", VarRole::Algebraic, 1.0);
  var(wide, "m", VarRole::Discrete);
  wide.push_eq(eq(S(a), C(1)));
  wide.push_eq(eq(S(a), C(2)));
  EXPECT_EQ(solve_error(wide), "not square: 1 unknowns vs 2 equations");

  // x^2 + 1 has no root: from x = 0.001 no halving of the step decreases it.
  Flat stall;
  const SymId x = var(stall, "x", VarRole::Algebraic, 0.001);
  stall.push_eq(RExpr::add(RExpr::mul(S(x), S(x)), C(1)));
  EXPECT_EQ(solve_error(stall), "Newton stalled at residual 1.000e0");

  // A NaN residual never counts as converged; the linear solve refuses it.
  Flat nan;
  const SymId u = var(nan, "u", VarRole::Algebraic, 1.0);
  nan.push_eq(RExpr::sub(C(std::numeric_limits<double>::quiet_NaN()), S(u)));
  EXPECT_EQ(solve_error(nan), "LU solve: sparse: non-finite rhs at index 0");

  Flat unknown_fn;
  const SymId w = var(unknown_fn, "w", VarRole::Algebraic, 1.0);
  unknown_fn.push_eq(RExpr::call("no_such_fn", {S(w)}));
  EXPECT_EQ(solve_error(unknown_fn), "residual: UnknownFunction(\"no_such_fn\")");

  // x^0.2 = 0 from x = 1: negative trials are NaN, so each step shrinks x
  // by 0.375 only, and the hundredth step ends the solve.
  Flat slow;
  const SymId v = var(slow, "v", VarRole::Algebraic, 1.0);
  slow.push_eq(RExpr::pow(S(v), C(0.2)));
  const std::string text = solve_error(slow);
  EXPECT_EQ(text, "no convergence after 100 iterations (residual 3.024e-9)");
}

TEST(ComponentSolve, NormRule) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(residual_norm(std::vector<double>{}), 0.0);
  EXPECT_EQ(residual_norm(std::vector<double>{-3.0, 2.0}), 3.0);
  EXPECT_EQ(residual_norm(std::vector<double>{1.0, inf}), inf);
  EXPECT_TRUE(std::isnan(residual_norm(std::vector<double>{nan, nan})));
}

}  // namespace
}  // namespace kivo_structure::component
