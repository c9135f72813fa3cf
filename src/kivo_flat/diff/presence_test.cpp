// Tests of the symbol and derivative presence tests, including a row far
// deeper than the call stack could walk recursively.
#include "kivo_flat/diff/presence.hpp"

#include <gtest/gtest.h>

#include "kivo_flat/diff/diff_test_support.hpp"

namespace kivo_flat::diff {
namespace {

using namespace testing;

TEST(Mentions, Table) {
  Syms s;
  // Holds x only as the derivative's own symbol and y only as an argument, so the rows using it
  // test the two places separately.
  const RExpr opaque_y_wrt_x = RExpr::opaque_derivative("prop", {s.Y()}, s.x, 1);
  struct Case {
    const char* name;
    RExpr e;
    SymId sym;
    bool expected;
  };
  const Case cases[] = {
      {"derivative of order 3", RExpr::der(s.x, 3), s.x, true},
      {"derivative of another symbol", RExpr::der(s.y, 1), s.x, false},
      {"opaque derivative's own symbol", call("f", {opaque_y_wrt_x}), s.x, true},
      {"opaque derivative's argument", call("f", {opaque_y_wrt_x}), s.y, true},
      {"opaque derivative, neither", call("f", {opaque_y_wrt_x}), s.z, false},
      {"constant", C(1.0), s.x, false},
      {"truth value", B(true), s.x, false},
      {"only in a condition", ite(call("<", {s.X(), C(0)}), s.Y(), C(2)), s.x, true},
      {"only in an else branch", ite(B(true), s.Y(), s.Z()), s.z, true},
      {"deep in a call argument", call("g", {C(1), mul(s.Y(), neg(s.X()))}), s.x, true},
      {"in a power exponent", pow(C(2), s.X()), s.x, true},
      {"absent", add(s.Y(), div(s.Z(), C(3))), s.x, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mentions(c.e, c.sym), c.expected) << s.text(c.e);
  }
}

// Each row goes through both the function and the walk member, which must agree.
TEST(HasDeriv, Table) {
  Syms s;
  struct Case {
    const char* name;
    RExpr e;
    bool expected;
  };
  const Case cases[] = {
      {"plain sum", add(s.X(), s.Y()), false},
      {"sin of a derivative", call("sin", {RExpr::der(s.x, 1)}), true},
      {"opaque derivative", RExpr::opaque_derivative("prop", {s.X()}, s.x, 1), true},
      {"derivative only in a condition",
       ite(call(">", {RExpr::der(s.x, 1), C(0)}), s.X(), s.Y()), true},
      {"derivative in a power exponent", pow(s.X(), RExpr::der(s.y, 2)), true},
      {"constant", C(0), false},
      {"symbols in a conditional", ite(s.X(), s.Y(), s.Z()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_deriv(c.e), c.expected) << s.text(c.e);
    // Must be fresh for each row: walk never resets it, so one true row would make the later ones
    // look true.
    bool flag = false;
    has_deriv::walk(c.e, flag);
    EXPECT_EQ(flag, c.expected);
  }
}

TEST(HasDeriv, WalkNeverClearsTheFlag) {
  Syms s;
  bool flag = true;
  // The tree has no derivative, so only the incoming true can explain the result.
  has_deriv::walk(add(s.X(), s.Y()), flag);
  EXPECT_TRUE(flag);
}

// A chain this deep would overflow the stack of a recursive walk.
TEST(Presence, DeepRowsDoNotRecurse) {
  Syms s;
  RExpr e = s.Y();
  // Even i adds two levels (sin over Add) and odd i one Neg, which puts y 450,000 levels down.
  for (int i = 0; i < 300'000; ++i) e = (i % 2) ? neg(e) : call("sin", {add(e, C(1))});
  // A miss has to visit the whole tree; the hit on y lies at its very bottom.
  EXPECT_FALSE(mentions(e, s.x));
  EXPECT_TRUE(mentions(e, s.y));
  EXPECT_FALSE(has_deriv(e));
  // The walk pops the right operand first, so it meets the derivative without descending the deep
  // chain.
  const RExpr with_der = mul(e, RExpr::der(s.x, 1));
  EXPECT_TRUE(has_deriv(with_der));
  EXPECT_TRUE(mentions(with_der, s.x));
}

}  // namespace
}  // namespace kivo_flat::diff
