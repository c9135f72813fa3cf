// Tests of surface sugar expansion and its rewrites: linspace, reductions of
// literals, end and range slices, constant conditionals, comprehensions,
// literal folding and the loop-variable, end and placeholder substitutions.
#include "kivo_flat/flat/sugar.hpp"

#include <gtest/gtest.h>

#include "kivo_flat/flat/equations.hpp"
#include "kivo_flat/flat/expand.hpp"
#include "kivo_flat/flat/flat_test_support.hpp"

namespace kivo_flat::flat::sugar {
namespace {

using namespace test_support;
namespace sx = kivo_core::surface_expr;

// The document gives p and nn no values and x a count of 5, while y is a scalar; names such as a,
// b or f in the sources below are not declared here and stay symbolic.
constexpr std::string_view kDoc = R"(<kivo name="d">
<modelType name="M">
  <parameters><parameter name="p"/><parameter name="nn"/></parameters>
  <variables><variable name="x" array="5"/><variable name="y"/></variables>
</modelType>
</kivo>)";

// Sets p to 2 and nn to 3 under the instance m and registers x with five elements. That is why
// linspace(0, p, nn) runs from 0 to 2 in three points, {0,1,2}, and x[end] turns into x[5].
struct Fixture : ModelFixture {
  Fixture() : ModelFixture(kDoc) {
    flat.params.insert_or_assign(flat.symbols.intern({"m", "p"}), 2.0);
    flat.params.insert_or_assign(flat.symbols.intern({"m", "nn"}), 3.0);
    add_array(flat, {"m", "x"}, 5);
  }
  // The expansion's text form; "unchanged" when it gave back nothing new;
  // the error text on failure.
  std::string expand(std::string_view src) {
    const Expr e = expr_of(src);
    auto r = expand_sugar(e, model, scope, flat);
    if (!r.ok()) return "error: " + types::to_text(r.error());
    // "unchanged" stands for the empty optional, not for equal text: a rewrite that handed back an
    // equal tree would print that tree and fail the case.
    if (!r->has_value()) return "unchanged";
    return sx::to_text(**r);
  }
};

TEST(ExpandSugar, Table) {
  Fixture fx;
  struct Case {
    const char* src;
    const char* want;
  };
  // A linspace count of 2.5 yields three elements, yet 0.9 is refused, so the limit of 1 applies
  // to the count before rounding. Slices that run backwards or leave 1..5 keep their range: x[2:4]
  // is unrolled, x[3:2] and x[4:6] are not. An undecided condition or a bound of y keeps the outer
  // form while the parts inside are still expanded, as x[end] becomes x[5] in the body of a
  // comprehension that itself stays.
  const Case cases[] = {
      {"y + 2 * sin(y)", "unchanged"},
      {"linspace(0, 1, 1)", "{0}"},
      {"linspace(0, 1, 2.5)", "{0,0.5,1}"},
      {"linspace(0, p, nn)", "{0,1,2}"},
      {"linspace(0, 1)", "unchanged"},
      {"linspace(0, 1, 0.9)",
       "error: linspace: bounds/count (lo=Some(0.0), hi=Some(1.0), n=Some(0.9)) do not all resolve to "
       "numbers (count ≥ 1) — the call would only fail later at eval time"},
      {"linspace(0, 1, y)",
       "error: linspace: bounds/count (lo=Some(0.0), hi=Some(1.0), n=None) do not all resolve to numbers "
       "(count ≥ 1) — the call would only fail later at eval time"},
      {"linspace(0, 1, 1e12)",
       "error: linspace: count 1000000000000 exceeds the limit of 16777216 elements that flattening can "
       "generate"},
      {"sum([a, b; c, d])", "(((a + b) + c) + d)"},
      {"mean([y])", "(y / 1)"},
      {"max([a, b, c])", "max(max(a, b), c)"},
      {"product([a, b])", "(a * b)"},
      {"sum([])", "unchanged"},
      {"size([1, 2])", "unchanged"},
      {"sum(x)", "unchanged"},
      {"x[2:4]", "{x[2],x[3],x[4]}"},
      {"x[0:2]", "x[:(0, 2)]"},
      {"x[3:2]", "x[:(3, 2)]"},
      {"x[4:6]", "x[:(4, 6)]"},
      {"x[end]", "x[5]"},
      {"x[end - 1]", "x[4]"},
      {"x[1 + 1] + y[end]", "(x[2] + y[end])"},
      {"if 1 then a else b", "a"},
      {"if false then a else b", "b"},
      {"if 0 then a else linspace(0, 1, 2)", "{0,1}"},
      {"if y > 0 then linspace(0, 1, 2) else b", "ifelse(>(y, 0), {0,1}, b)"},
      {"{i*i for i in 1:3}", "{1,4,9}"},
      {"{i for i in 3:1}", "{}"},
      {"{i for i in 1.5:3}", "{2,3}"},
      {"sum({i for i in 1:3})", "((1 + 2) + 3)"},
      {"{(if i > 1 then x[i] else 0) for i in 1:2}", "{0,x[2]}"},
      {"{i for i in 1:y}", "unchanged"},
      {"{x[end] + i for i in 1 + 1:y}", "{ (x[5] + i) for i in (1 + 1):y }"},
      {"{i for i in 1:20000000}",
       "error: comprehension: count 20000000 exceeds the limit of 16777216 elements that flattening can "
       "generate"},
  };
  // One fixture serves the whole table because expand_sugar takes the flat model as const, so no
  // case changes what a later one sees.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(fx.expand(c.src), c.want);
  }
}

TEST(ExpandSugar, UnchangedChildrenAreShared) {
  Fixture fx;
  // Just the right operand changes, x[end] to x[5], so a new Add is built while y * y must stay
  // the very same node; comparing identities catches a copy that equal text would hide.
  const Expr e = expr_of("(y * y) + x[end]");
  auto r = expand_sugar(e, fx.model, fx.scope, fx.flat);
  // Must stop the test on failure, as the next line dereferences both the result and the optional.
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((**r).get_if<sx::Add>()->left.identity(), e.get_if<sx::Add>()->left.identity());
}

TEST(Folding, ArithAndConditionals) {
  Fixture fx;
  struct Case {
    const char* src;
    const char* arith;
    const char* ifelse;
  };
  // Both folds start from the same source, which shows where each one stops: fold_arith leaves 1 <
  // 2 and the conditional alone, fold_ifelse leaves 1 + 1 in a branch alone. The last case needs
  // the value of p, 2, which fold_ifelse can reach through the model, scope and flat model and
  // fold_arith is not given.
  const Case cases[] = {
      {"(2 * 3) + y", "(6 + y)", "((2 * 3) + y)"},
      {"f(1 + 1)", "f(2)", "f((1 + 1))"},
      {"(if 1 < 2 then a else b) + 1", "(ifelse(<(1, 2), a, b) + 1)", "(a + 1)"},
      {"if y < 2 then 1 + 1 else b", "ifelse(<(y, 2), 2, b)", "ifelse(<(y, 2), (1 + 1), b)"},
      {"if p > 1 then a else b", "ifelse(>(p, 1), a, b)", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(sx::to_text(fold_arith(expr_of(c.src))), c.arith);
    EXPECT_EQ(sx::to_text(fold_ifelse(expr_of(c.src), fx.model, fx.scope, fx.flat)), c.ifelse);
  }
  // Division by zero folds like any other: 1 / 0 becomes infinity first, then the negation above
  // it folds to one number, minus infinity.
  const Expr neg_inf = fold_arith(expr_of("-(1 / 0)"));
  ASSERT_TRUE(neg_inf.is<sx::Num>());
  EXPECT_EQ(neg_inf.get_if<sx::Num>()->value, -std::numeric_limits<double>::infinity());
  // A field's base is not entered.
  const Expr field = Expr::field(expr_of("1 + 1"), "v");
  EXPECT_EQ(fold_arith(field).identity(), field.identity());
  EXPECT_EQ(const_arith(expr_of("2 ^ 0.5")), std::sqrt(2.0));
  EXPECT_EQ(const_arith(expr_of("y + 1")), std::nullopt);
  // A Bool does not count as a number in arithmetic, although expand_sugar accepts the number 1 as
  // a condition.
  EXPECT_EQ(const_arith(expr_of("true + 1")), std::nullopt);
}

// An equation loop substitutes its value with the indices folded on the way;
// after sugar expansion the side must be the tree that plain substitution
// followed by sugar expansion gives, for every shape of index.
TEST(Substitution, LoopValueFoldsLikeSugarExpansion) {
  Fixture fx;
  // Falls back to the input when nothing was rewritten, since the folded side may need no further
  // expansion where the plain side still does.
  auto expanded = [&](const Expr& e) -> std::string {
    auto r = expand_sugar(e, fx.model, fx.scope, fx.flat);
    if (!r.ok()) return "error: " + types::to_text(r.error());
    return sx::to_text(r->has_value() ? **r : e);
  };
  // At i = 2, x[(i - 1) * 2 + 1] must reach x[3] on both paths and x[i:i + 1] must reach
  // {x[2],x[3]}.
  const char* bodies[] = {
      "(x[i-1] - 2 * x[i] + x[i+1]) * 4 + exp(x[i])",
      "x[6 - i] + x[-i + 6] + x[i * 1] + x[i / 1] + x[i ^ 1]",
      "x[(i - 1) * 2 + 1] + x[2 - 1] + x[end - i + 1]",
      "x[i:i + 1]",
      "if i > 1 then x[i - 1] else y",
      "sum({x[j] * i for j in 1:2})",
      "i + 1 + y[i] + z[i, i + 1] + f(x[i])",
      "x[i][1] + x[x[i]]",
  };
  // The two references cover values that are no numbers: i replaced by itself, and a name that
  // keeps the indices symbolic.
  const Expr values[] = {Expr::num(1), Expr::num(2), Expr::num(3), Expr::ref({"i"}), Expr::ref({"a"})};
  for (const char* body : bodies) {
    for (const Expr& v : values) {
      SCOPED_TRACE(std::string(body) + " at " + sx::to_text(v));
      const Expr e = expr_of(body);
      const Expr plain = expand::substitute_ref(e, "i", v);
      const Expr folded = expand::substitute_loop_value(e, "i", v);
      // The trees are compared after expansion because they may differ before it: plain
      // substitution leaves x[2 - 1] where the folding one can already hold x[1].
      EXPECT_EQ(expanded(folded), expanded(plain));
    }
  }
  // Number-only indices are left as they are, and shared.
  EXPECT_EQ(fx.expand("x[2] + x[3] * y"), "unchanged");
  const Expr body = expr_of("x[3] + y");
  EXPECT_EQ(expand::substitute_loop_value(body, "i", Expr::num(2)).identity(), body.identity());
}

TEST(Substitution, LoopVarEndAndPlaceholder) {
  // The two-segment reference i.j stays, though its first segment is the loop variable; the bare i
  // and the one inside the index become 3.
  EXPECT_EQ(sx::to_text(subst_loopvar(expr_of("i * x[i] + i.j"), "i", 3)), "((3 * x[3]) + i.j)");
  // The body mentions i, yet the comprehension comes back as the same node, because substitution
  // does not enter it even when its own variable is another one.
  const Expr nested = Expr::comprehension(expr_of("i"), "k", Expr::num(1), Expr::num(2));
  EXPECT_EQ(subst_loopvar(nested, "i", 3).identity(), nested.identity());

  using equations::subst_end;
  EXPECT_EQ(sx::to_text(subst_end(expr_of("x[end] + f(end)"), std::nullopt)), "(x[end] + f(end))");
  // With a count given, end is replaced wherever it is met, in the argument of f as well as in the
  // index.
  EXPECT_EQ(sx::to_text(subst_end(expr_of("x[end] + f(end)"), 4)), "(x[4] + f(4))");
  const Expr comp = Expr::comprehension(expr_of("end"), "k", Expr::num(1), Expr::num(2));
  EXPECT_EQ(subst_end(comp, 4).identity(), comp.identity());

  const std::vector<std::string> prefix{"pipe"};
  auto cell = [&](const char* src, int64_t k) {
    return sx::to_text(subst_placeholder(expr_of(src), k, 10, "T", prefix));
  };
  // With n = 10, i - 1 at cell 1 is 0 and i + 1 at cell 10 is 11; both lie outside 1..10 and give
  // the inlet name T_in. At cell 5, i - 1 is 4 and gives T_4. The template j has no value at a
  // cell, so the cell number 7 itself is used.
  EXPECT_EQ(cell("@{i - 1}", 1), "pipe.T_in");
  EXPECT_EQ(cell("@{i - 1}", 5), "pipe.T_4");
  EXPECT_EQ(cell("@{i + 1}", 10), "pipe.T_in");
  EXPECT_EQ(cell("@{j}", 7), "pipe.T_7");
  const Expr two = Expr::call("@", {Expr::num(1), Expr::num(2)});
  EXPECT_EQ(sx::to_text(subst_placeholder(two, 7, 10, "T", prefix)), "@(1, 2)");
}

}  // namespace
}  // namespace kivo_flat::flat::sugar
