/*
 * Checks the optimizer's expression evaluation and its problem arithmetic against exact values and
 * exact error texts. Small helpers build a value map, parse and evaluate a text, and turn either
 * outcome into one string, so a single table can hold successes and failures side by side. The
 * later tests move from single expressions to constraint residuals, and then to the penalty,
 * feasibility and reference point of a one-variable problem.
 */
#include "kivo_task/optimize/problem.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kivo_syntax/expr.hpp"

namespace kivo_task::optimize {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

ValueMap map_of(std::vector<std::pair<std::string, double>> entries) {
  ValueMap m;
  for (const auto& [n, v] : entries) m.insert(n, v);
  return m;
}

// Folds three outcomes into one string: a parse failure, an evaluation error and a value. The "{}"
// format prints a whole double without a fraction, which is why the tables expect "3" and not
// "3.0".
std::string eval_text(std::string_view text, const ValueMap& m) {
  auto e = kivo_syntax::expr::parse(text);
  if (!e) return "parse error";
  auto v = eval(*e, m);
  return v ? fmt::format("{}", *v) : v.error().text();
}

TEST(OptimizeEval, ValuesAndErrors) {
  // The map binds `pi` to 5 on purpose: the `pi` case below still expects 3.14159…, so the
  // built-in constant wins over a value of the same name.
  const ValueMap m = map_of({{"x", 2.0}, {"plant.x", 1.0}, {"plant.y", 3.0}, {"pi", 5.0}});
  struct Case {
    std::string text, want;
  };
  // Several rows fix rules that are easy to break. A NaN condition such as 0/0 selects the first
  // branch, because just zero counts as false. `ifelse(x, 1, zz)` fails although x = 2 selects the
  // 1, so the unselected branch is evaluated too. `min` and `max` drop a NaN operand. The list of
  // known decisions holds names under the same first segment, hence the empty list for `pump.z`.
  const std::vector<Case> cases = {
      {"sin(x) * 0 + x ^ 2 - 1", "3"},
      {"min(x)", "optimize eval: builtin `min` is missing argument #1"},
      // The parser writes three-argument ifelse as its if-then-else node.
      {"ifelse(0, 1, 5)", "5"},
      {"ifelse(x - 2, 1, 5)", "5"},
      {"ifelse(x, 1, 5)", "1"},
      {"ifelse(0/0, 1, 5)", "1"},
      {"ifelse(x, 1, zz)", "optimize eval: variable `zz` is not declared as a <decision> (or is not `pi`/`e`)"},
      {"2 * ifelse(x > 1, x, 0) + 1", "5"},
      {"max(0/0, 3)", "3"},
      {"min(3, 0/0)", "3"},
      {"pi", "3.141592653589793"},
      {"e", "2.718281828459045"},
      {"true + 1", "2"},
      {"\"s\"", "optimize eval: string literal `s` is not numeric"},
      {"zz + x", "optimize eval: variable `zz` is not declared as a <decision> (or is not `pi`/`e`)"},
      {"plant.z",
       "optimize eval: multi-segment reference `[\"plant\", \"z\"]` does not match any declared <decision> (joined = "
       "`plant.z`). Declare the decision with the joined path, or fix the typo. Known decisions: [\"plant.x\", "
       "\"plant.y\"]"},
      {"pump.z",
       "optimize eval: multi-segment reference `[\"pump\", \"z\"]` does not match any declared <decision> (joined = "
       "`pump.z`). Declare the decision with the joined path, or fix the typo. Known decisions: []"},
      {"plant.y * 2", "6"},
      {"nosuch(1, 2)", "optimize eval: unknown builtin `nosuch`"},
      {"a[1]", "optimize eval: indexed expression is not a scalar; the optimizer only handles scalar decisions"},
      {"[1, 2]", "optimize eval: array literal is not a scalar; the optimizer only handles scalar decisions"},
      // The left operand's error comes first.
      {"q1 + q2", "optimize eval: variable `q1` is not declared as a <decision> (or is not `pi`/`e`)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(eval_text(c.text, m), c.want);
  }
  // A call named ifelse (the parser writes the if-expression node instead).
  const auto ifelse = [&](std::vector<double> args) {
    std::vector<Expr> a;
    for (const double v : args) a.push_back(Expr::num(v));
    auto r = eval(Expr::call("ifelse", std::move(a)), m);
    return r ? fmt::format("{}", *r) : r.error().text();
  };
  // As a plain call, ifelse needs its third argument when the condition is zero, so {0, 1} fails
  // while {2, 1} and the NaN condition give 1.
  EXPECT_EQ(ifelse({0, 1}), "optimize eval: builtin `ifelse` is missing argument #2");
  EXPECT_EQ(ifelse({2, 1}), "1");
  EXPECT_EQ(ifelse({std::nan(""), 1}), "1");
  EXPECT_EQ(ifelse({0, 1, 5}), "5");
  // The error names argument #1, not #2: the second argument is required even when a zero
  // condition would select the third.
  EXPECT_EQ(ifelse({0}), "optimize eval: builtin `ifelse` is missing argument #1");
  EXPECT_EQ(eval_text("sin()", m), "optimize eval: builtin `sin` is missing argument #0");
  // `log` is the natural logarithm, so the result is 4.605… and not 2. The tolerance allows for
  // differences in the last digits.
  auto log100 = kivo_syntax::expr::parse("log(100)");
  EXPECT_NEAR(*eval(*log100, m), 4.605170185988092, 1e-12);
}

TEST(OptimizeEval, ManyDecisionsLaterNameWins) {
  ValueMap m;
  for (int i = 0; i < 20; ++i) m.insert("d" + std::to_string(i), i);
  m.insert("d3", 30.0);
  m.insert("d15", 150.0);
  // Twenty-two inserts leave twenty entries: a repeated name replaces the value in place, so "d3"
  // also keeps its position 3.
  EXPECT_EQ(m.entries().size(), 20u);
  EXPECT_EQ(m.find("d3"), std::optional<double>(30.0));
  EXPECT_EQ(m.find("d15"), std::optional<double>(150.0));
  EXPECT_EQ(m.find("d19"), std::optional<double>(19.0));
  EXPECT_FALSE(m.find("d20"));
  EXPECT_EQ(m.entries()[3].first, "d3");
}

TEST(OptimizeEval, DeepTreesNeedNoRecursion) {
  // (((x + 1) + 1) ...) a hundred thousand levels deep.
  Expr e = Expr::ref({"x"});
  // Each pass makes the whole previous tree the left operand, so the depth grows by one per pass.
  // The sum 100000 is exactly representable, which allows an exact comparison.
  for (int i = 0; i < 100000; ++i) e = Expr::add(e, Expr::num(1.0));
  EXPECT_EQ(*eval(e, map_of({{"x", 0.0}})), 100000.0);
}

TEST(OptimizeConstraints, Residuals) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, double>> values;
    std::string want;
  };
  // Inequalities give the size of the violation, cut off at zero: 4 + 7 - 10 = 1, while 4 + 5
  // gives 0. Equalities keep the sign of left minus right, so a = 1, b = 4 gives -3.
  const std::vector<Case> cases = {
      {"x+y<=10", {{"x", 4}, {"y", 7}}, "1"},
      {"x+y<=10", {{"x", 4}, {"y", 5}}, "0"},
      {"x >= 2", {{"x", 1}}, "1"},
      {"x = 3", {{"x", 5}}, "2"},
      {"x = 3", {{"x", 1}}, "-2"},
      {" a == b ", {{"a", 1}, {"b", 4}}, "-3"},
      {"a => b", {{"a", 1}, {"b", 4}},
       "optimize constraint `a => b`: optimize eval: string literal `rhs parse: Empty` is not numeric"},
      {"a < b", {{"a", 1}},
       "optimize constraint `a < b`: optimize eval: builtin `<constraint>` is missing argument #0"},
      {"q <= 1", {{"x", 1}}, "none"},
      {"ifelse(x - 2, x, 0) <= 1", {{"x", 3}}, "2"},
      {"ifelse(x - 2, x, 0) <= 1", {{"x", 2}}, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = constraint_residual(c.text, map_of(c.values));
    // The outer result is tested before the inner optional: an error, a successful "no value" for
    // an undeclared name, and a number are three different outcomes.
    const std::string got = !r ? r.error().text() : *r ? fmt::format("{}", **r) : "none";
    EXPECT_EQ(got, c.want);
  }
}

// The objective has to parse, since the result is dereferenced directly. It may still fail to
// evaluate, as "zz" does below.
OptProblem one_decision(double lo, double hi, std::string objective, bool maximize = false) {
  OptProblem p;
  p.decisions = {{"x", lo, hi}};
  p.objective = *kivo_syntax::expr::parse(objective);
  p.maximize = maximize;
  return p;
}

TEST(OptimizeProblem, ReferencePenaltyAndFeasibility) {
  struct Bounds {
    double lo, hi, want;
  };
  // A finite box gives its midpoint, a single finite bound gives the point one unit inside it (2 +
  // 1 = 3, -1 - 1 = -2), and no bounds give 0.
  for (const Bounds& b : std::vector<Bounds>{{0, 10, 5}, {2, kInf, 3}, {-kInf, -1, -2}, {-kInf, kInf, 0}}) {
    EXPECT_EQ(one_decision(b.lo, b.hi, "x").reference_point(), std::vector<double>{b.want});
  }
  // The point 12 lies 2 above the bound 10, so the penalty is 10 · 2² = 40. Minimising gives 12 +
  // 40 = 52, maximising -12 + 40 = 28, and an objective that cannot be evaluated gives infinity.
  const std::vector<double> x12 = {12};
  EXPECT_EQ(one_decision(0, 10, "x").penalised(x12, 10.0), 52.0);
  EXPECT_EQ(one_decision(0, 10, "x", true).penalised(x12, 10.0), 28.0);
  EXPECT_EQ(one_decision(0, 10, "zz").penalised(x12, 10.0), kInf);

  OptProblem p = one_decision(0, 10, "x");
  // The excess of 5e-7 is within the tolerance 1e-6, while 1e-5 is not. The first entry of `extra`
  // lies inside the box, so its rejection must come from the surplus second entry.
  const std::vector<double> inside = {10.0000005}, outside = {10.00001}, nan = {kNaN}, extra = {1, kInf};
  EXPECT_TRUE(p.is_feasible(inside, 1e-6));
  EXPECT_FALSE(p.is_feasible(outside, 1e-6));
  EXPECT_FALSE(p.is_feasible(nan, 1e-6));
  EXPECT_FALSE(p.is_feasible(extra, 1e-6));

  // A constraint over an undeclared name adds nothing but is never feasible.
  p.constraints = {"q <= 1"};
  const std::vector<double> five = {5};
  EXPECT_EQ(p.penalised(five, 10.0), 5.0);
  EXPECT_FALSE(p.is_feasible(five, 1e-6));
  // A malformed constraint makes the penalised value infinite, unlike the undeclared name above,
  // which leaves it at 5.
  p.constraints = {"x <"};
  EXPECT_EQ(p.penalised(five, 10.0), kInf);
}

}  // namespace
}  // namespace kivo_task::optimize
