/*
 * Checks the three rewrites mostly through tables that pair an input expression with the exact
 * tree expected, so the operand order and leftover zero terms that the rules produce are part of
 * what is tested. Each test builds its own Model, whose symbols and unknown set feed the rewrites
 * and whose symbol table renders expressions for failure messages. One further test runs very deep
 * and heavily shared trees through the same functions, and there simplifies some results before
 * comparing them.
 */
#include "kivo_solve/solve/sym_deriv.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_solve/solve/index_test_support.hpp"

namespace kivo_solve::solve::pantelides {
namespace {

using namespace kivo_structure::test_support;
using namespace index_test_support;

// t (time), unknowns x and y, parameter p.
struct Model {
  // The symbols below are interned in this object, so expressions built from them should be
  // rendered with this model's `text`.
  Flat f;
  SymId t, x, y, p;
  UnknownSet unknowns;
  Model() {
    t = f.symbols.intern("t");
    f.time = t;
    x = var(f, "x", VarRole::State);
    y = var(f, "y");
    p = param(f, "p", 2.0);
    // Neither t nor p is listed: p therefore counts as constant, and t varies only when it is
    // passed as the time symbol.
    unknowns = {x, y};
  }
  std::string text(const RExpr& e) const { return e.render(f.symbols); }
};

TEST(SymDeriv, TimeDerivativeTrees) {
  Model m;
  const SymId t = m.t, x = m.x, y = m.y, p = m.p;
  struct Case {
    const char* what;
    RExpr in, want;
  };
  // The rows cover both sides of the zero shortcuts, such as a constant on the left or on the
  // right of a product, and each special exponent. In "two to the x" the C(0) stands where the
  // quotient term of the general power rule was dropped. "sine of time" keeps its factor C(1),
  // because the chain rule does not remove ones.
  const std::vector<Case> cases = {
      {"time", S(t), C(1)},
      {"der of time", D(t), C(0)},
      {"bool", RExpr::boolean(true), C(0)},
      {"second derivative", D(x, 2), D(x, 3)},
      {"parameter derivative", D(p), C(0)},
      {"opaque derivative", RExpr::opaque_derivative("f", {S(y)}, x, 1), RExpr::opaque_derivative("f", {S(y)}, x, 2)},
      {"opaque derivative of a parameter", RExpr::opaque_derivative("f", {S(y)}, p, 1), C(0)},
      {"unknown times parameter", mul(S(x), S(p)), mul(D(x), S(p))},
      {"parameter times unknown", mul(S(p), S(x)), mul(S(p), D(x))},
      {"constant sum", add(S(p), C(3)), C(0)},
      {"sub with constant left", sub(S(p), S(x)), RExpr::neg(D(x))},
      {"product", mul(S(x), S(y)), add(mul(D(x), S(y)), mul(S(x), D(y)))},
      {"constant over unknown", dv(S(p), S(x)), dv(RExpr::neg(mul(S(p), D(x))), pw(S(x), C(2)))},
      {"quotient", dv(S(x), S(y)), dv(sub(mul(D(x), S(y)), mul(S(x), D(y))), pw(S(y), C(2)))},
      {"square", pw(S(x), C(2)), mul(C(2), mul(S(x), D(x)))},
      {"cube", pw(S(x), C(3)), mul(C(3), mul(pw(S(x), C(2)), D(x)))},
      {"first power", pw(S(x), C(1)), D(x)},
      {"zeroth power", pw(S(x), C(0)), C(0)},
      {"parameter exponent", pw(S(x), S(p)), mul(S(p), mul(pw(S(x), sub(S(p), C(1))), D(x)))},
      {"two to the x", pw(C(2), S(x)), mul(pw(C(2), S(x)), add(C(0), mul(D(x), fn("ln", C(2)))))},
      {"x to the y", pw(S(x), S(y)),
       mul(pw(S(x), S(y)), add(dv(mul(S(y), D(x)), S(x)), mul(D(y), fn("ln", S(x)))))},
      {"sine of time", fn("sin", S(t)), mul(fn("cos", S(t)), C(1))},
      {"log10", fn("log10", S(x)), mul(dv(C(1), mul(S(x), C(2.302585092994046))), D(x))},
      {"acos", fn("acos", S(x)), mul(dv(C(-1), fn("sqrt", sub(C(1), pw(S(x), C(2))))), D(x))},
      {"tanh", fn("tanh", S(x)), mul(dv(C(1), pw(fn("cosh", S(x)), C(2))), D(x))},
      {"unknown function of a constant", fn("abs", S(p)), C(0)},
      {"general rule for other calls", fn("water_hf", S(x)), mul(fn("d_water_hf", S(x)), D(x))},
  };
  for (const Case& c : cases) {
    auto d = diff_time_inner(c.in, m.unknowns, m.t);
    // A failed result has no tree to compare, so the test stops here and prints the reason
    // instead.
    ASSERT_TRUE(d.ok()) << c.what << ": " << d.error().text();
    EXPECT_EQ(*d, c.want) << c.what << ": got " << m.text(*d) << ", want " << m.text(c.want);
  }
  // Without a time symbol t is an ordinary constant; as an unknown it varies.
  EXPECT_EQ(*diff_time_inner(S(t), m.unknowns, std::nullopt), C(0));
  // The rule for derivative nodes asks only whether the symbol is an unknown, so passing t as the
  // time symbol as well does not make this 0.
  EXPECT_EQ(*diff_time_inner(D(t), {t}, t), D(t, 2));
}

TEST(SymDeriv, TimeDerivativeFailuresNameTheFirstCause) {
  Model m;
  const RExpr cond = RExpr::if_else(S(m.x), C(1), C(2));
  const std::string ifelse = "conditional `ifelse` expression cannot be time-differentiated";
  struct Case {
    RExpr in;
    std::string reason;
  };
  // The two sums hold the same failing operands in swapped order, and the left one is reported
  // each time; in the power, the base is reported before the exponent. `Sin` shows that function
  // names are case-sensitive. `max` has two arguments, so it goes to the general differentiation
  // without its arguments being folded first.
  const std::vector<Case> cases = {
      {cond, ifelse},
      {fn("abs", S(m.x)), "unsupported function call `abs` in time differentiation"},
      {fn("Sin", S(m.x)), "unsupported function call `Sin` in time differentiation"},
      {add(fn("nofn", S(m.x)), cond), "unsupported function call `nofn` in time differentiation"},
      {add(cond, fn("nofn", S(m.x))), ifelse},
      {pw(fn("nofn", S(m.x)), cond), "unsupported function call `nofn` in time differentiation"},
      {RExpr::call("max", {S(m.x), S(m.y)}), "unsupported function call `max` in time differentiation"},
      // A conditional inside an argument fails even where the call would fall back.
      {fn("abs", cond), ifelse},
  };
  for (const Case& c : cases) {
    auto d = diff_time_inner(c.in, m.unknowns, m.t);
    ASSERT_FALSE(d.ok()) << m.text(c.in);
    EXPECT_EQ(d.error(), PantelidesError(PantelidesError::NotDifferentiable{c.reason, 0})) << m.text(c.in);
  }
}

TEST(SymDeriv, DeepAndSharedTrees) {
  Model m;
  // A chain 20,000 nodes deep: x + (x + (... + x)).
  RExpr deep = S(m.x);
  for (int i = 0; i < 20000; ++i) deep = add(S(m.x), deep);
  auto d = diff_time_inner(deep, m.unknowns, m.t);
  ASSERT_TRUE(d.ok());
  // Each x' becomes 0, so the whole sum must simplify to 0.
  EXPECT_EQ(substitute_derivs(*d, DerivMap{{{m.x, 1}, C(0)}}).simplify(), C(0));
  // The loop adds 20,000 copies of x to the first one, so the derivative holds x' 20,001 times and
  // each contributes 1.
  EXPECT_EQ(partial_wrt_deriv1(*d, m.x).simplify(), C(20001));

  // A tree of 60 levels, each level using the one below twice: folded once
  // per shared subtree, not 2^60 times.
  RExpr dag = S(m.x);
  for (int i = 0; i < 60; ++i) dag = mul(dag, dag);
  EXPECT_TRUE(diff_time_inner(dag, m.unknowns, m.t).ok());
  // The tree holds no derivative, so it must come back equal. The map is not empty on purpose: an
  // empty one would return the input before any walk.
  EXPECT_EQ(substitute_derivs(dag, DerivMap{{{m.x, 1}, C(0)}}), dag);
}

TEST(SymDeriv, SubstitutesOnlyMatchingDerivatives) {
  Model m;
  const SymId x = m.x, y = m.y;
  // The entries form a chain, x' to y' and y' to 7, so a second search of inserted expressions
  // would show up as 7 where y' is expected. The second derivative of x has no entry and must
  // stay, since the order is part of the key.
  const DerivMap map{{{x, 1}, D(y)}, {{y, 1}, C(7)}};
  struct Case {
    RExpr in, want;
  };
  const std::vector<Case> cases = {
      // The inserted Der(y, 1) is not searched again.
      {add(D(x), mul(D(x, 2), S(x))), add(D(y), mul(D(x, 2), S(x)))},
      {D(y), C(7)},
      {RExpr::if_else(D(y), fn("sin", D(x)), C(1)), RExpr::if_else(C(7), fn("sin", D(y)), C(1))},
      // Arguments of an opaque derivative are left alone.
      {RExpr::opaque_derivative("f", {D(x)}, x, 1), RExpr::opaque_derivative("f", {D(x)}, x, 1)},
  };
  for (const Case& c : cases) EXPECT_EQ(substitute_derivs(c.in, map), c.want) << m.text(c.in);
  // An empty map takes the early return.
  EXPECT_EQ(substitute_derivs(D(x), {}), D(x));
}

TEST(SymDeriv, PartialWithRespectToFirstDerivative) {
  Model m;
  const SymId x = m.x, y = m.y;
  struct Case {
    RExpr in, want;
  };
  // Only the first derivative of x counts, so x'' - y' gives 0 - 0, with the zeros kept. The cube
  // gives 3 * (x'^2 * 1). The rows that expect a bare 0 cover a power whose exponent is not a
  // constant node, a sine whose argument lacks x', and the calls and conditional that have no rule
  // of their own.
  const std::vector<Case> cases = {
      {mul(D(x), S(y)), add(mul(C(1), S(y)), mul(D(x), C(0)))},
      {sub(D(x, 2), D(y)), sub(C(0), C(0))},
      {RExpr::neg(D(x)), RExpr::neg(C(1))},
      {dv(D(x), S(y)), dv(sub(mul(C(1), S(y)), mul(D(x), C(0))), pw(S(y), C(2)))},
      {pw(D(x), C(3)), mul(C(3), mul(pw(D(x), C(2)), C(1)))},
      {pw(D(x), S(y)), C(0)},
      {fn("sin", D(x)), mul(fn("cos", D(x)), C(1))},
      {fn("cos", D(x)), mul(RExpr::neg(fn("sin", D(x))), C(1))},
      {fn("exp", D(x)), mul(fn("exp", D(x)), C(1))},
      {fn("sin", D(y)), C(0)},
      {fn("tan", D(x)), C(0)},
      {RExpr::if_else(C(1), D(x), C(0)), C(0)},
      {RExpr::call("max", {D(x), C(0)}), C(0)},
  };
  for (const Case& c : cases) EXPECT_EQ(partial_wrt_deriv1(c.in, x), c.want) << m.text(c.in);
}

}  // namespace
}  // namespace kivo_solve::solve::pantelides
