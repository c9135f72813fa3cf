/*
 * Checks the value environments, the replacement of pre() calls, the symbol lists and the two
 * vector helpers on small hand-built models. Expected numbers are chosen so that each rule can be
 * worked out by hand. Failing substitutions are compared by their full error text, which makes
 * that wording part of what is tested.
 */
#include "kivo_solve/solve/env.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kivo_structure/test_support.hpp"

namespace kivo_solve::solve::env {
namespace {

using namespace kivo_structure::test_support;

TEST(EnvAt, ParametersUnknownsTimeAndDerivativeRules) {
  Flat f;
  const SymId t = f.symbols.intern("t");
  f.time = t;
  const SymId x = var(f, "x", VarRole::State);
  const SymId y = var(f, "y");
  const SymId p = param(f, "p", 4.0);
  f.params.insert_or_assign(y, 9.0);  // an unknown beyond x keeps its parameter value
  // Covers only x, the first unknown. The time symbol is interned but is not an unknown, so it
  // takes no place in this list.
  const std::vector<double> xs{3.0};
  const std::vector<double> prev{2.0, 0.0};
  const std::vector<double> prev2{1.0, 0.0};

  auto none = env_at(f, xs, DerivApprox{}, 1.5);
  ASSERT_EQ(none.values.size(), f.symbols.size());
  EXPECT_EQ(none.values[t.index()], 1.5);
  EXPECT_EQ(none.values[x.index()], 3.0);
  EXPECT_EQ(none.values[y.index()], 9.0);
  EXPECT_EQ(none.values[p.index()], 4.0);
  EXPECT_EQ(none.derivs[x.index()], 0.0);

  const std::vector<double> both{3.0, 5.0};
  // Backward Euler gives (3 - 2) / 0.5 = 2 for the state x; y is algebraic and keeps derivative 0.
  auto be = env_at(f, both, DerivApprox::BackwardEuler{0.5, prev}, 0.0);
  EXPECT_EQ(be.derivs[x.index()], 2.0);
  EXPECT_EQ(be.derivs[y.index()], 0.0);
  EXPECT_EQ(be.values[y.index()], 5.0);

  // Equal steps mean r = 1, so the weights are 1.5, -2 and 0.5 and the derivative is 1 / 0.5 = 2.
  // The matching shift is 1.5 / 0.5 = 3.
  auto bdf = env_at(f, both, DerivApprox::Bdf2{0.5, 0.5, prev, prev2}, 0.0);
  EXPECT_DOUBLE_EQ(bdf.derivs[x.index()], (1.5 * 3.0 - 2 * 2.0 + 0.5 * 1.0) / 0.5);
  EXPECT_EQ(DerivApprox(DerivApprox::Bdf2{0.5, 0.5, prev, prev2}).shift(), 3.0);
  EXPECT_EQ(DerivApprox(DerivApprox::BackwardEuler{0.5, prev}).shift(), 2.0);
  EXPECT_EQ(DerivApprox{}.shift(), 0.0);

  // Without a time symbol the passed 7.0 has nowhere to go, and an unknown with neither value nor
  // parameter reads 0.
  Flat no_time;
  const SymId a = var(no_time, "a");
  auto e = env_at(no_time, std::vector<double>{}, DerivApprox{}, 7.0);
  EXPECT_EQ(e.values[a.index()], 0.0);
}

TEST(SubstitutePreAt, ReplacesPreAndRejectsBadArity) {
  Flat f;
  const SymId a = var(f, "a");
  const SymId b = var(f, "b");
  const std::vector<double> x{1.0, 2.0};
  // pre(a + b) becomes 1 + 2 = 3, while the a outside it stays a symbol.
  auto ok = substitute_pre_at(f, RExpr::mul(S(a), RExpr::call("pre", {RExpr::add(S(a), S(b))})), x, 0.0);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, RExpr::mul(S(a), C(3.0)));
  auto kept = substitute_pre_at(f, RExpr::call("Pre", {S(a)}), x, 0.0);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, RExpr::call("Pre", {S(a)}));
  for (size_t n : {0u, 2u}) {
    std::vector<RExpr> args(n, S(a));
    // The malformed call sits below a sum, so the walk has to reach it before it can reject it.
    auto bad = substitute_pre_at(f, RExpr::add(C(1), RExpr::call("pre", args)), x, 0.0);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(),
              "structural: pre expects exactly one argument in an event equation (got " + std::to_string(n) + ")");
  }
  // A failure inside the argument is passed on with the evaluator's own text.
  auto failing = substitute_pre_at(f, RExpr::call("pre", {RExpr::call("nosuchfn", {S(a)})}), x, 0.0);
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().text(), "unknown function 'nosuchfn'");
  // Deep input is rewritten without recursion.
  RExpr deep = RExpr::call("pre", {S(a)});
  for (int i = 0; i < 50000; ++i) deep = RExpr::add(deep, S(b));
  EXPECT_TRUE(substitute_pre_at(f, deep, x, 0.0).ok());
}

TEST(VarsOf, WrittenOrderWithRepeats) {
  Flat f;
  const SymId x = var(f, "x");
  const SymId y = var(f, "y", VarRole::State);
  const SymId z = var(f, "z");
  // A derivative contributes the symbol it differentiates, so y is listed although only der(y)
  // occurs.
  EXPECT_EQ(vars_of(RExpr::add(RExpr::mul(S(x), S(x)), RExpr::der(y))), (std::vector<SymId>{x, x, y}));
  // The condition comes first, then the opaque derivative with its symbol y ahead of the arguments
  // x and z, then the else branch.
  EXPECT_EQ(vars_of(RExpr::if_else(S(z), RExpr::opaque_derivative("f", {S(x), S(z)}, y, 0), S(x))),
            (std::vector<SymId>{z, y, x, z, x}));
}

TEST(Norms, Norm2AndAllFinite) {
  EXPECT_EQ(ddm::norm2(std::vector<double>{3, 4}), 5.0);
  EXPECT_EQ(ddm::norm2(std::vector<double>{}), 0.0);
  EXPECT_FALSE(all_finite(std::vector<double>{1, std::numeric_limits<double>::quiet_NaN()}));
  EXPECT_FALSE(all_finite(std::vector<double>{std::numeric_limits<double>::infinity()}));
  EXPECT_TRUE(all_finite(std::vector<double>{}));
}

}  // namespace
}  // namespace kivo_solve::solve::env
