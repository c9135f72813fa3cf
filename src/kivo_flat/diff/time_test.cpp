// Tests of the total time derivative: exact trees, external functions, absent
// cases, and random expressions against central finite differences.
#include "kivo_flat/diff/time.hpp"

#include <gtest/gtest.h>

#include "kivo_flat/diff/diff_test_support.hpp"

namespace kivo_flat::diff {
namespace {

using namespace testing;

// Registers a small set of fake functions before each test, one for each way a call can be
// treated: full partials, no information, opaque mode, a missing partial, and a property function.
class TimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = &FakeExterns::install();
    fake->properties.insert("prop");
    // ext2(a, b) = a^2 b + sin(b) with its analytic partials over input positions.
    fake->names.insert("ext2");
    reg::ExternDeriv d;
    d.inputs = {"a", "b"};
    // Partials are written over SymId(0) and SymId(1), which stand for the first and second input
    // and not for symbols of the test's own table. For a^2 b + sin(b) the partial by a is 2ab, and
    // the one by b is a^2 + cos(b).
    d.partials.push_back({"a", mul(mul(C(2), RExpr::sym(SymId(0))), RExpr::sym(SymId(1)))});
    d.partials.push_back({"b", add(pow(RExpr::sym(SymId(0)), C(2)), call("cos", {RExpr::sym(SymId(1))}))});
    fake->derivs["ext2"] = d;
    fake->names.insert("plain");  // no derivative information
    fake->names.insert("opq");
    // Same inputs and partials as ext2, so the mode alone is what makes opq's derivative absent.
    reg::ExternDeriv o = d;
    o.mode = 2;
    fake->derivs["opq"] = o;
    fake->names.insert("half");
    // Declares two inputs but a partial for a alone: half(x, p) has a derivative while p is
    // constant, half(x, y) has none once y varies.
    reg::ExternDeriv h;
    h.inputs = {"a", "b"};
    h.partials.push_back({"a", C(3)});
    fake->derivs["half"] = h;
  }
  FakeExterns* fake = nullptr;
  Syms s;
};

// Compares rendered text, so the exact shape of the unfolded tree is pinned, including terms such
// as x * 0 that simplification would remove. Any folding added to differentiate would show up
// here.
TEST_F(TimeTest, ExactTrees) {
  const std::unordered_set<SymId> xy{s.x, s.y};
  const std::unordered_set<SymId> y_only{s.y};
  const std::unordered_set<SymId> none{};
  struct Case {
    const char* name;
    RExpr e;
    // Held by reference, so the sets above must outlive the table.
    const std::unordered_set<SymId>& t;
    const char* expected;
  };
  const Case cases[] = {
      {"varying symbol", s.X(), xy, "Der(x)"},
      {"derivative", RExpr::der(s.x, 1), xy, "D2(x)"},
      {"second derivative", RExpr::der(s.x, 2), xy, "D3(x)"},
      {"constant symbol", s.P(), xy, "0"},
      {"derivative of a constant symbol", RExpr::der(s.p, 1), xy, "0"},
      {"number", C(4), xy, "0"},
      {"truth value", B(false), xy, "0"},
      {"cube", pow(s.X(), C(3)), xy, "(3 * ((x^2) * Der(x)))"},
      {"square root power", pow(s.X(), C(0.5)), xy, "(0.5 * ((x^-0.5) * Der(x)))"},
      {"constant power of a constant symbol", pow(s.P(), C(2)), xy, "(2 * ((p^1) * 0))"},
      {"product, no folding", mul(s.X(), C(3)), xy, "((Der(x) * 3) + (x * 0))"},
      {"quotient", div(s.X(), s.Y()), xy, "(((Der(x) * y) - (x * Der(y))) / (y^2))"},
      {"negation", neg(s.X()), xy, "-Der(x)"},
      {"sum", add(s.X(), s.P()), xy, "(Der(x) + 0)"},
      {"difference", sub(s.X(), s.Y()), xy, "(Der(x) - Der(y))"},
      {"sin of a constant symbol", call("sin", {s.P()}), xy, "(cos(p) * 0)"},
      {"cos", call("cos", {s.X()}), xy, "(-sin(x) * Der(x))"},
      {"exp", call("exp", {s.X()}), xy, "(exp(x) * Der(x))"},
      {"log", call("log", {s.X()}), xy, "((1 / x) * Der(x))"},
      {"ln", call("ln", {s.X()}), xy, "((1 / x) * Der(x))"},
      {"sqrt", call("sqrt", {s.X()}), xy, "((0.5 / sqrt(x)) * Der(x))"},
      {"log10", call("log10", {s.X()}), xy, "((1 / (x * ln(10))) * Der(x))"},
      {"water_hf", call("water_hf", {s.X()}), xy, "(d_water_hf(x) * Der(x))"},
      {"water_rho_v", call("water_rho_v", {s.X()}), xy, "(d_water_rho_v(x) * Der(x))"},
      {"opaque derivative", RExpr::opaque_derivative("f", {s.X()}, s.x, 1), xy, "D2(f(x) / Der(x))"},
      {"opaque derivative of a constant symbol", RExpr::opaque_derivative("f", {s.X()}, s.p, 1), xy,
       "0"},
      {"empty set: symbol", s.X(), none, "0"},
      {"empty set: derivative", RExpr::der(s.x, 1), none, "0"},
      {"empty set: opaque derivative", RExpr::opaque_derivative("f", {s.X()}, s.x, 1), none, "0"},
      {"external, one varying argument", call("ext2", {s.X(), s.Y()}), y_only,
       "(((x^2) + cos(y)) * Der(y))"},
      {"external, two terms", call("ext2", {s.X(), s.Y()}), xy,
       "((((2 * x) * y) * Der(x)) + (((x^2) + cos(y)) * Der(y)))"},
      {"external, argument without a derivative left out",
       call("ext2", {ite(B(true), s.X(), s.Y()), s.Y()}), xy,
       "(((ifelse(true, x, y)^2) + cos(y)) * Der(y))"},
      {"external, no varying argument", call("ext2", {s.P(), C(1)}), xy, "0"},
      {"external, undeclared argument constant", call("half", {s.X(), s.P()}), xy, "(3 * Der(x))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.text(differentiate(c.e, c.t)), c.expected) << s.text(c.e);
  }
}

// The time symbol, when given, has the derivative 1: d/dt sin(t) = cos(t).
TEST_F(TimeTest, TimeSymbolHasTheDerivativeOne) {
  const std::unordered_set<SymId> xy{s.x, s.y};
  // p is not in the varying set, so the 1 can come from the time argument alone; the last check
  // repeats the expression without it and gets 0.
  EXPECT_EQ(s.text(differentiate(call("sin", {s.P()}), xy, s.p)), "(cos(p) * 1)");
  EXPECT_EQ(s.text(differentiate(mul(s.X(), s.P()), xy, s.p)), "((Der(x) * p) + (x * 1))");
  EXPECT_EQ(s.text(differentiate(call("sin", {s.P()}), xy)), "(cos(p) * 0)");
}

// Absence follows from the form of the expression and not from its value: a conditional or atan2
// of constants has no derivative here, even though it cannot change in time. One such part inside
// a sum is enough to make the whole result absent.
TEST_F(TimeTest, AbsentCases) {
  const std::unordered_set<SymId> xy{s.x, s.y};
  struct Case {
    const char* name;
    RExpr e;
  };
  const Case cases[] = {
      {"symbolic exponent", pow(C(2), s.X())},
      {"negated constant exponent", pow(s.X(), neg(C(1)))},
      {"conditional of constants", ite(B(true), C(1), C(2))},
      {"conditional", ite(call("<", {s.X(), C(0)}), s.X(), s.Y())},
      {"tan", call("tan", {s.X()})},
      {"abs", call("abs", {s.X()})},
      {"noEvent", call("noEvent", {s.X()})},
      {"max", call("max", {s.X(), s.Y()})},
      {"atan2 of constants", call("atan2", {C(1), C(2)})},
      {"sin with two arguments", call("sin", {s.X(), s.Y()})},
      {"Sin", call("Sin", {s.X()})},
      {"inside a sum", add(s.X(), call("tan", {s.Y()}))},
      {"argument without a derivative", call("sin", {ite(B(true), s.X(), s.Y())})},
      {"property function", call("prop", {s.X()})},
      {"property function of constants", call("prop", {C(1)})},
      {"external without derivative information", call("plain", {s.X()})},
      {"external in opaque mode", call("opq", {s.X(), s.Y()})},
      {"external without a partial for a varying argument", call("half", {s.X(), s.Y()})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(differentiate(c.e, xy).has_value()) << s.text(c.e);
  }
}

// A random expression of the forms the total time derivative handles, over
// x, y (varying) and p (constant), finite for arguments in [-2, 2].
RExpr random_timed(std::mt19937& rng, const Syms& s, int depth) {
  // The upper bound is inclusive, so pick(n) has n + 1 outcomes; each switch below relies on this
  // to reach its default branch.
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n)(rng); };
  if (depth <= 0) {
    switch (pick(3)) {
      case 0: return s.X();
      case 1: return s.Y();
      case 2: return s.P();
      // Constants run from -1.5 to 1.5 in steps of 0.5, zero included.
      default: return C(pick(6) * 0.5 - 1.5);
    }
  }
  auto e = [&] { return random_timed(rng, s, depth - 1); };
  // 1.5 + a * a is at least 1.5, which keeps quotients, the power -0.5 and log10 away from zero
  // and negative arguments. Both factors are the same subtree, so the product is a true square.
  auto positive = [&] { RExpr a = e(); return add(C(1.5), mul(a, a)); };
  // Of the 13 outcomes two lead to a product, making it twice as likely as any other form. Forms
  // without a time derivative, such as conditionals, must stay out, because the test below
  // requires a result for every expression.
  switch (pick(12)) {
    case 0: return neg(e());
    case 1: return add(e(), e());
    case 2: return sub(e(), e());
    case 3: case 4: return mul(e(), e());
    case 5: return div(e(), positive());
    // The exponent is 2, 3 or 4, so any base is allowed, negative ones included.
    case 6: return pow(e(), C(pick(2) + 2));
    case 7: return pow(positive(), C(-0.5));
    case 8: return call("sin", {e()});
    case 9: return call("cos", {e()});
    case 10: return call("log10", {positive()});
    // The inner sine keeps the exponent within [-1, 1], so nested exponentials cannot overflow.
    case 11: return call("exp", {call("sin", {e()})});
    default: return call("ext2", {e(), e()});
  }
}

TEST_F(TimeTest, RandomExpressionsAgreeWithFiniteDifferences) {
  const std::unordered_set<SymId> t{s.x, s.y};
  // The fixed seed repeats the same random stream on each run, so the expression number in the
  // trace is enough to find a failing case again.
  std::mt19937 rng(31);
  for (int n = 0; n < 200; ++n) {
    const RExpr f = random_timed(rng, s, 4);
    SCOPED_TRACE(fmt::format("expression {}", n));
    const auto d = differentiate(f, t);
    ASSERT_TRUE(d.has_value()) << s.text(f);
    const std::vector<double> vals = random_point(rng, s.size(), -2, 2);
    // The trajectory moves x and y with the rates in the derivative slots.
    std::vector<double> rates(s.size(), 0.0);
    // x and y alone get a rate; p keeps 0, matching its absence from the varying set. A nonzero
    // rate for p would make the finite difference move a symbol that differentiate holds constant.
    rates[s.x.index()] = std::uniform_real_distribution<double>(-2, 2)(rng);
    rates[s.y.index()] = std::uniform_real_distribution<double>(-2, 2)(rng);
    // The generator builds no Der nodes, so f does not depend on any derivative slot and this
    // direction can stay zero.
    const std::vector<double> no_der_dir(s.size(), 0.0);
    expect_near_fd(s, f, *d, vals, rates, rates, no_der_dir, 1e-5);
    // The simplified tree is checked at the same point and rates, so dropping its zero terms must
    // not change the value.
    expect_near_fd(s, f, d->simplify(), vals, rates, rates, no_der_dir, 1e-5);
  }
}

// Guards the explicit stack: a rewrite that called itself once per level could exhaust the call
// stack at this depth.
TEST_F(TimeTest, DeepExpressionDoesNotRecurse) {
  RExpr e = s.X();
  // Even steps add p and odd steps negate, 150,000 of each; the last step, 299,999, is odd, so the
  // outermost node is a Neg.
  for (int i = 0; i < 300'000; ++i) e = (i % 2) ? neg(e) : add(e, s.P());
  const std::unordered_set<SymId> t{s.x};
  const auto d = differentiate(e, t);
  ASSERT_TRUE(d.has_value());
  // d/dt keeps every node: Neg of Add(..., 0) down to Der(x).
  const RExpr* cur = &*d;
  size_t depth = 0;
  while (!cur->is_leaf()) {
    // Child 0 is the operand of Neg and the left side of Add, where the derivative of the nested
    // part sits; the right side of each Add is the 0 from p.
    cur = &kivo_core::rexpr::child_at(*cur, 0);
    ++depth;
  }
  // Folding a single Add(..., 0) would shorten this path by one, so the exact count shows that no
  // zero term was dropped.
  EXPECT_EQ(depth, 300'000u);
  EXPECT_EQ(s.text(*cur), "Der(x)");
}

}  // namespace
}  // namespace kivo_flat::diff
