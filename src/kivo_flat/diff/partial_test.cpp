// Tests of the partial derivative: exact trees of the rules, call dispatch,
// random expressions against central differences, very deep rows.
#include "kivo_flat/diff/partial.hpp"

#include <gtest/gtest.h>

#include "kivo_flat/diff/diff_test_support.hpp"

namespace kivo_flat::diff::partial {
namespace {

using namespace testing;

// "prop" dispatches as a property function and "ext" as an external one. "foo", used throughout,
// is registered as neither, so it reaches the built-in rules and finds none there. GoogleTest runs
// SetUp before each test.
class PartialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeExterns& f = FakeExterns::install();
    f.properties.insert("prop");
    f.names.insert("ext");  // declared without derivative information
  }
  Syms s;
};

// Compares printed text, so operand order, nesting and unsimplified factors such as (1 * y) are
// pinned, not just the value. A change that keeps the value but reshapes the tree fails here.
TEST_F(PartialTest, ExactTrees) {
  // Mentions y but not x, so the conditional rows can tell a dependence through the condition from
  // one through a branch.
  const RExpr c_lt = call("<", {s.Y(), C(0)});
  struct Case {
    const char* name;
    RExpr e;
    SymId wrt;
    double der_coeff;
    const char* expected;
  };
  // The max row shows how ties resolve: at x = 0 both arguments are 0, >= gives 1 and > gives 0,
  // so the sum is 1 * 1 + 0 * (2 * 1) = 1 and only the first argument counts.
  const Case cases[] = {
      {"symbol itself", s.X(), s.x, 0, "1"},
      {"other symbol", s.Y(), s.x, 0, "0"},
      {"number", C(3), s.x, 0, "0"},
      {"truth value", B(true), s.x, 0, "0"},
      {"derivative, coefficient 0.5", RExpr::der(s.x, 1), s.x, 0.5, "0.5"},
      {"derivative, coefficient 0", RExpr::der(s.x, 1), s.x, 0.0, "0"},
      {"second derivative", RExpr::der(s.x, 2), s.x, 0.5, "0"},
      {"derivative of another symbol", RExpr::der(s.y, 1), s.x, 0.5, "0"},
      {"product", mul(s.X(), s.Y()), s.x, 0, "(1 * y)"},
      {"product, right", mul(s.X(), s.Y()), s.y, 0, "(x * 1)"},
      {"product, both", mul(s.X(), s.X()), s.x, 0, "((1 * x) + (x * 1))"},
      {"sum", add(s.X(), s.Y()), s.x, 0, "1"},
      {"sum, both", add(s.X(), s.X()), s.x, 0, "(1 + 1)"},
      {"difference", sub(C(3), s.X()), s.x, 0, "-1"},
      {"difference, both", sub(s.X(), s.X()), s.x, 0, "(1 - 1)"},
      {"negation", neg(s.X()), s.x, 0, "-1"},
      {"negation of zero", neg(s.Y()), s.x, 0, "0"},
      {"quotient by a number", div(s.X(), C(2)), s.x, 0, "(1 / 2)"},
      {"number over x", div(C(2), s.X()), s.x, 0, "(-(2 * 1) / (x^2))"},
      {"quotient, both", div(s.X(), s.X()), s.x, 0, "(((1 * x) - (x * 1)) / (x^2))"},
      {"cube", pow(s.X(), C(3)), s.x, 0, "(3 * ((x^2) * 1))"},
      {"square", pow(s.X(), C(2)), s.x, 0, "(2 * ((x^1) * 1))"},
      {"cube of another symbol", pow(s.Y(), C(3)), s.x, 0, "0"},
      {"symbolic power by a third symbol", pow(s.X(), s.Y()), s.z, 0, "((x^y) * (y * (0 / x)))"},
      {"exponential power", pow(C(2), s.X()), s.x, 0,
       "((2^x) * ((1 * ln(2)) + (x * (0 / 2))))"},
      {"negated constant exponent takes the general rule", pow(s.X(), neg(C(1))), s.x, 0,
       "((x^-1) * (-1 * (1 / x)))"},
      {"conditional", ite(c_lt, s.X(), C(1)), s.x, 0, "ifelse(<(y, 0), 1, 0)"},
      {"conditional, symbol only in the condition", ite(c_lt, s.X(), C(1)), s.y, 0,
       "ifelse(<(y, 0), 0, 0)"},
      {"conditional on a function without a rule", ite(call("foo", {s.X()}), s.X(), C(1)), s.x, 0,
       "ifelse(foo(x), 1, 0)"},
      {"function without a rule on another symbol", call("foo", {s.Y()}), s.x, 0, "0"},
      {"sin of a second derivative", call("sin", {RExpr::der(s.x, 2)}), s.x, 0, "0"},
      {"chain rule", call("sin", {mul(s.X(), s.Y())}), s.x, 0, "(cos((x * y)) * (1 * y))"},
      {"two dependent arguments", call("max", {s.X(), mul(C(2), s.X())}), s.x, 0,
       "((ifelse(>=(x, (2 * x)), 1, 0) * 1) + (ifelse(>((2 * x), x), 1, 0) * (2 * 1)))"},
      {"three terms, left-nested", call("sum", {s.X(), s.X(), s.X()}), s.x, 0,
       "(((1 * 1) + (1 * 1)) + (1 * 1))"},
      {"argument that does not depend", call("atan2", {s.X(), s.Y()}), s.x, 0,
       "((y / ((y^2) + (x^2))) * 1)"},
      {"property function", call("prop", {s.X(), s.Y()}), s.x, 0, "D1(prop(x, y) / Der(x))"},
      {"property function, unrelated symbol", call("prop", {s.X(), s.Y()}), s.z, 0, "0"},
      {"property function on a derivative", call("prop", {RExpr::der(s.x, 1)}), s.x, 0,
       "D1(prop(Der(x)) / Der(x))"},
      {"opaque derivative by its symbol", RExpr::opaque_derivative("f", {s.X()}, s.x, 1), s.x, 0,
       "D2(f(x) / Der(x))"},
      {"opaque derivative by an argument", RExpr::opaque_derivative("f", {s.Y()}, s.x, 1), s.y, 0,
       "0"},
      {"external without derivative information", call("ext", {s.X(), C(2)}), s.x, 0,
       "D1(ext(x, 2) / Der(x))"},
      {"external, unrelated symbol", call("ext", {s.X(), C(2)}), s.y, 0, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = partial_in(c.e, c.wrt, c.der_coeff);
    // The source expression is printed on failure, next to the row name from the trace.
    EXPECT_EQ(s.text(d), c.expected) << s.text(c.e);
    // The second name is the same rule set.
    EXPECT_EQ(s.text(partial(c.e, c.wrt, c.der_coeff)), c.expected);
  }
}

// An absent partial must climb from where it arises to the root through each rule that reads it.
TEST_F(PartialTest, AbsentCases) {
  struct Case {
    const char* name;
    RExpr e;
  };
  // In the sum row y contributes a plain zero by x, yet the whole is absent. The sin row has a
  // rule for its name but not for two arguments. The last two rows reach the constant-exponent and
  // the general branch of the power rule.
  const Case cases[] = {
      {"function without a rule", call("foo", {s.X()})},
      {"inside a sum", add(call("foo", {s.X()}), s.Y())},
      {"inside a branch", ite(B(true), C(1), call("foo", {s.X()}))},
      {"wrong argument count", call("sin", {s.X(), s.Y()})},
      {"in a constant-exponent base", pow(call("foo", {s.X()}), C(2))},
      {"in a symbolic exponent", pow(C(2), call("foo", {s.X()}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(partial_in(c.e, s.x, 0.0).has_value()) << s.text(c.e);
  }
}

// Absence does not travel out of places whose partial the rules ignore.
TEST_F(PartialTest, AbsenceIgnoredWhereThePartialIsUnused) {
  // Its partial by x is absent, so a rule that read it would make the whole result absent.
  const RExpr bad = call("foo", {s.X()});
  struct Case {
    const char* name;
    RExpr e;
    const char* expected;
  };
  // In the opaque row the node's own symbol is y, so the partial by x is zero whatever its
  // argument holds.
  const Case cases[] = {
      {"condition", ite(bad, s.X(), C(0)), "ifelse(foo(x), 1, 0)"},
      {"property argument", call("prop", {bad}), "D1(prop(foo(x)) / Der(x))"},
      {"opaque argument", RExpr::opaque_derivative("g", {bad}, s.y, 1), "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = partial_in(c.e, s.x, 0.0);
    EXPECT_EQ(s.text(d), c.expected);
  }
  // The zero partial of Der(x, 2) does not hide the absent partial of foo(x).
  EXPECT_FALSE(partial_in(call("sin", {mul(RExpr::der(s.x, 2), bad)}), s.x, 0.0).has_value());
}

// The result is a zero-free tree: a row that mentions x in one term only
// gives that term's partial, not sums of zeros.
TEST_F(PartialTest, ZeroTermsAreDropped) {
  // The one term that depends on x. Each sin term added below has a zero partial by x, and Add
  // then passes the left partial up unchanged, so 50 additions still leave (1 * z).
  RExpr row = mul(s.X(), s.Z());
  for (int i = 0; i < 50; ++i) row = add(row, call("sin", {mul(s.Y(), C(i))}));
  EXPECT_EQ(s.text(partial_in(row, s.x, 0.0)), "(1 * z)");
}

TEST_F(PartialTest, RandomExpressionsAgreeWithFiniteDifferences) {
  // The fixed seed makes the engine deliver the same number sequence on each run.
  std::mt19937 rng(77);
  const SymId wrts[] = {s.x, s.y, s.z};
  int checked = 0;
  for (int n = 0; n < 300; ++n) {
    const RExpr f = random_expr(rng, s, 4);
    const std::vector<double> vals = random_point(rng, s.size(), -2, 2);
    const std::vector<double> ders = random_point(rng, s.size(), -2, 2);
    for (SymId wrt : wrts) {
      // The coefficient 0.0 makes first-derivative terms vanish and 1.5 lets them contribute, so
      // both paths are compared with the differences.
      for (double der_coeff : {0.0, 1.5}) {
        SCOPED_TRACE(fmt::format("expression {} by {} with der_coeff {}: {}", n, s.table.dotted(wrt),
                                 der_coeff, s.text(f)));
        const auto d = partial_in(f, wrt, der_coeff);
        // Must be an ASSERT: d is dereferenced right after, and an EXPECT would carry on with an
        // empty optional.
        ASSERT_TRUE(d.has_value());
        expect_partial_near_fd(s, f, *d, wrt, vals, 1e-5, ders, der_coeff);
        // Simplification keeps the value.
        expect_partial_near_fd(s, f, d->simplify(), wrt, vals, 1e-5, ders, der_coeff);
        ++checked;
      }
    }
  }
  // 300 expressions by 3 symbols by 2 coefficients; a loop that stopped early would show up here.
  EXPECT_EQ(checked, 1800);
}

// A row far deeper than the call stack allows: the rewrite must not recurse.
TEST_F(PartialTest, DeepRowDoesNotRecurse) {
  RExpr row = s.X();
  // Even i adds y and odd i negates, so the row holds 150,000 Add and 150,000 Neg nodes, with x at
  // the bottom of the left spine.
  for (int i = 0; i < 300'000; ++i) row = (i % 2) ? neg(row) : add(row, s.Y());
  const auto dx = partial_in(row, s.x, 0.0);
  ASSERT_TRUE(dx.has_value());
  // Every Add takes the left partial alone and every Neg wraps it.
  const RExpr* e = &*dx;
  size_t negs = 0;
  // Peels the result in a loop, as a recursive check would hit the very depth limit under test.
  // The pointers look into dx, which must outlive e.
  while (const auto* n = e->get_if<kivo_core::rexpr::Neg>()) {
    ++negs;
    e = &n->operand;
  }
  EXPECT_EQ(negs, 150'000u);
  EXPECT_EQ(s.text(*e), "1");
  // By z the zeros collapse at every level, so the deep row yields a single Const and not a chain
  // of negated zeros.
  EXPECT_EQ(s.text(partial_in(row, s.z, 0.0)), "0");
}

}  // namespace
}  // namespace kivo_flat::diff::partial
