// Tests of algorithm lowering: lowered bodies, folded values, substitution
// by names only, constant evaluation, loop limits and exact refusals.
#include "kivo_syntax/parser/algorithms.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kivo_syntax/expr.hpp"
#include "kivo_syntax/parser/test_support.hpp"

namespace kivo_syntax::parser::algorithms {
namespace {

using test_support::load;
using test_support::root;

// The usual signature in these tests is one input `x` and one output `y`; `kNone` stands for an
// algorithm without outputs.
const std::vector<std::string> kX = {"x"};
const std::vector<std::string> kY = {"y"};
const std::vector<std::string> kNone = {};

// Wraps the statements in an `algorithm` element and lowers it. They are markup, so a `<` inside a
// condition has to be written `&lt;`.
Result<Expr, AlgorithmError> lower(const std::string& statements,
                                   const std::vector<std::string>& inputs,
                                   const std::vector<std::string>& outputs) {
  const auto tree = load("<algorithm>" + statements + "</algorithm>");
  return compile_algorithm(root(tree), inputs, outputs);
}

// Prints the tree of an expected body, so that results are compared by structure and not as raw
// text.
std::string expected_tree(const std::string& text) {
  auto e = expr::parse(text);
  // Throwing makes a typo in a table show up as such and not as a lowering mismatch.
  if (!e.ok()) throw std::runtime_error("expected text does not parse: " + text);
  return kivo_core::surface_expr::debug_text(*e);
}

TEST(CompileAlgorithm, LowersToTheExpectedBody) {
  struct Case {
    std::string name;
    std::string statements;
    // The first name supplies the result when no return runs.
    std::vector<std::string> outputs;
    std::string body;  // parsed and compared as a tree
  };
  // The parentheses in the expected bodies come from substitution. In the loop over -2:0, s goes
  // from 0 to 0*10-2 = -2, then -2*10-1 = -21, then -21*10+0 = -210; a wrong order of rounds would
  // give other digits. In the constant row a = 2 makes b = `(2)*(2)+1`, which is stored as 5, so
  // the result is `(5)*(x)`. The row with 10001 rounds sits exactly on the `for` limit.
  const std::vector<Case> cases = {
      {"inputs stand for themselves, values nest in parentheses",
       R"(<assign name="y" value="x*2"/><return value="y+1"/>)", kY, "((x)*2)+1"},
      {"first output without return", R"(<assign name="y" value="3"/>)", kY, "3"},
      {"only the first output counts",
       R"(<assign name="z" value="4"/><assign name="y" value="x"/>)",
       {"y", "z"},
       "(x)"},
      {"return ends the algorithm",
       R"(<return value="x"/><assign name="y" value="2"/><return value="2"/>)", kY, "(x)"},
      {"constants fold as they are stored",
       R"(<assign name="a" value="2"/><assign name="b" value="a*a+1"/><return value="b*x"/>)", kY,
       "(5)*(x)"},
      {"for runs from lower to upper in order",
       R"(<assign name="s" value="0"/><for var="i" range="-2:0">)"
       R"(<assign name="s" value="s*10+i"/></for><return value="s"/>)",
       kY, "(-210)"},
      {"for with bounds written with signs and blanks",
       R"(<assign name="s" value="0"/><for var="i" range=" +1 : 3 ">)"
       R"(<assign name="s" value="s+i"/></for><return value="s"/>)",
       kY, "(6)"},
      {"inverted for runs no round",
       R"(<assign name="s" value="5"/><for var="i" range="3:1"><assign name="s" value="0"/>)"
       R"(</for><return value="s"/>)",
       kY, "(5)"},
      {"for of 10001 rounds is allowed",
       R"(<assign name="n" value="0"/><for var="i" range="0:10000">)"
       R"(<assign name="n" value="n+1"/></for><return value="n"/>)",
       kY, "(10001)"},
      {"loop variable keeps its last value", R"(<for var="i" range="1:4"/><return value="i"/>)", kY,
       "(4)"},
      {"return inside a for ends loop and algorithm",
       R"(<for var="i" range="1:10"><if condition="i == 3"><return value="i*x"/></if></for>)"
       R"(<return value="0"/>)",
       kY, "(3)*(x)"},
      {"while unrolls while its condition holds",
       R"(<assign name="i" value="0"/><while condition="i &lt; 5">)"
       R"(<assign name="i" value="i+1"/></while><return value="i*x"/>)",
       kY, "(5)*(x)"},
      {"while on a literal false runs no round",
       R"(<while condition=" false "><assign name="y" value="1"/></while>)"
       R"(<assign name="y" value="2"/>)",
       kY, "2"},
      {"non-constant if: changed in one branch",
       R"(<assign name="y" value="1"/><if condition="x &gt; 0"><assign name="y" value="2"/></if>)",
       kY, "ifelse((x) > 0, 2, 1)"},
      {"non-constant if: a fresh variable falls back to its own name",
       R"(<if condition="x &gt; 0"><assign name="z" value="3"/></if><return value="z"/>)", kY,
       "(ifelse((x) > 0, 3, z))"},
      {"non-constant if: both branches the same",
       R"(<if condition="x &gt; 0"><assign name="y" value="7"/><else>)"
       R"(<assign name="y" value="7"/></else></if>)",
       kY, "7"},
      {"non-constant if: else branch only",
       R"(<assign name="y" value="1"/><if condition="x"><else><assign name="y" value="x"/>)"
       R"(</else></if>)",
       kY, "ifelse((x), 1, (x))"},
      {"constant false if without else changes nothing",
       R"(<assign name="y" value="1"/><if condition="2 &lt; 1"><assign name="y" value="2"/></if>)",
       kY, "1"},
      {"constant true if skips its else",
       R"(<if condition="1"><assign name="y" value="5"/><else><assign name="y" value="6"/>)"
       R"(</else></if>)",
       kY, "5"},
      {"not-a-number condition counts as true",
       R"(<if condition="nan"><assign name="y" value="5"/><else><assign name="y" value="6"/>)"
       R"(</else></if>)",
       kY, "5"},
      {"assign without name, unknown statements and stray else are skipped",
       R"(<assign value="9"/><note/><else><assign name="y" value="8"/></else>)"
       R"(<assign name="y" value="x"/>)",
       kY, "(x)"},
      {"the exponent of a number is no variable",
       R"(<assign name="e" value="x+1"/><return value="2.5e-7*e"/>)", kY, "2.5e-7*((x)+1)"},
      {"a called function's name is no variable",
       R"(<assign name="sin" value="2"/><return value="sin(x) + sin"/>)", kY, "sin((x)) + (2)"},
      {"non-ASCII names are variables too",
       R"(<assign name="温度" value="x*3"/><return value="温度+1"/>)", kY, "((x)*3)+1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = lower(c.statements, kX, c.outputs);
    // The assertion leaves the test at the first refusal, because `*r` below needs a value; the
    // trace tells which row it was.
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(kivo_core::surface_expr::debug_text(*r), expected_tree(c.body));
  }
}

// Messages are compared whole, so a change of wording in the implementation has to be repeated
// here.
TEST(CompileAlgorithm, RefusalsCarryTheExactMessage) {
  struct Case {
    std::string name;
    std::string statements;
    std::vector<std::string> outputs;
    std::string message;
    std::string at;  // the refused statement's element; empty when none
  };
  // An output that was not assigned, a missing output list and an empty return text all end in
  // this one message.
  const std::string no_result = "algorithm has no `<return>` and no output assignment";
  const std::string unreadable_tail =
      " is not `lower:upper` with two whole numbers (e.g. `1:10`); a loop whose range cannot be "
      "read is refused rather than dropped with its body";
  const std::string too_long_tail =
      " runs over the unroll limit of 10001 iterations (upper minus lower must stay below "
      "10001); algorithms lower to a pure expression, so loops are unrolled at parse time";
  // Starts with the backtick that closes the condition; each row supplies the text before it, with
  // the condition already substituted, such as `(x) > 0`.
  const std::string return_tail =
      "` is not constant cannot be lowered (the first `<return>` met would fix the result "
      "whatever the condition); assign the output in each branch instead and end the algorithm "
      "without `<return>`";
  // The endless `while` runs 1024 bodies and fails at the next true condition; its message quotes
  // the attribute untrimmed, hence the blanks around 1. Range 0:10001 would need 10002 rounds, one
  // too many. The three nested loops would need 201 * 201 * 201 = 8120601 innermost rounds against
  // a budget of 1000000 steps. In the doubling row the value is 3 bytes long at first, then 11, 27
  // and 59, and the text budget runs out in round 21 of 60.
  const std::vector<Case> cases = {
      {"first output never assigned", R"(<assign name="z" value="1"/>)", kY, no_result, ""},
      {"no outputs at all", R"(<assign name="y" value="1"/>)", kNone, no_result, ""},
      {"an empty return", R"(<return value=""/>)", kY, no_result, ""},
      {"while on an input", R"(<while condition="x &lt; 5"><assign name="y" value="1"/></while>)",
       kY,
       "algorithm `while` is not statically unrollable (condition `(x) < 5`); algorithms lower "
       "to a pure expression and runtime loops are not supported — the loop body was NOT applied",
       ""},
      {"while that never ends",
       R"(<assign name="n" value="0"/><while condition=" 1 "><assign name="n" value="n+1"/>)"
       R"(</while>)",
       kY,
       "algorithm `while` exceeded maximum static unroll limit (1024 iterations) — condition "
       "` 1 ` did not terminate",
       ""},
      {"an empty if condition reaches the result",
       R"(<if condition=""><assign name="y" value="2"/></if>)", kY,
       "algorithm lowered body: empty expression", ""},
      {"lowered text that does not parse", R"(<return value="x +"/>)", kY,
       "algorithm lowered body: empty expression", ""},
      {"range without colon", R"(<for var="i" range="1..3"/>)", kY,
       "range=\"1..3\"" + unreadable_tail, "for"},
      {"range with a name", R"(<for var="i" range="1:n"/>)", kY, "range=\"1:n\"" + unreadable_tail,
       "for"},
      {"range with a sign only", R"(<for var="i" range="+:2"/>)", kY,
       "range=\"+:2\"" + unreadable_tail, "for"},
      {"range beyond 64 bits", R"(<for var="i" range="0:9223372036854775808"/>)", kY,
       "range=\"0:9223372036854775808\"" + unreadable_tail, "for"},
      {"range absent", R"(<for var="i"/>)", kY, "range=\"\"" + unreadable_tail, "for"},
      {"range one round too long", R"(<for var="i" range="0:10001"/>)", kY,
       "range=\"0:10001\"" + too_long_tail, "for"},
      {"range over the whole 64-bit span",
       R"(<for var="i" range="-9223372036854775808:9223372036854775807"/>)", kY,
       "range=\"-9223372036854775808:9223372036854775807\"" + too_long_tail, "for"},
      {"for without var", R"(<For range="1:3"><assign name="y" value="1"/></For>)", kY,
       "has no `var`: the loop variable must be named (a loop without one is refused rather than "
       "dropped with its body)",
       "For"},
      {"return in the then-branch of a non-constant if",
       R"(<if condition="x &gt; 0"><return value="1"/></if><return value="2"/>)", kY,
       "a `<return>` inside an `<if>` whose condition `(x) > 0" + return_tail, "return"},
      {"return in the else-branch, inside a loop",
       R"(<if condition="x"><else><for var="i" range="1:2"><return value="i"/></for></else>)"
       R"(</if>)",
       kY, "a `<return>` inside an `<if>` whose condition `(x)" + return_tail, "return"},
      {"nested loops multiply",
       R"(<for var="i" range="0:200"><for var="j" range="0:200"><for var="k" range="0:200">)"
       R"(</for></for></for>)",
       kY,
       "unrolling the algorithm takes more than 1000000 steps (statements, loop rounds and "
       "branch copies; nested loops multiply); algorithms lower to a pure expression at parse "
       "time, so the unrolled work must stay small",
       "for"},
      {"values that double each round",
       R"(<assign name="y" value="x"/><for var="i" range="1:60"><assign name="y" value="y*y"/>)"
       R"(</for>)",
       kY,
       "unrolling the algorithm builds more than 16777216 bytes of expression text (every use of "
       "a variable inserts its whole value); algorithms lower to a pure expression at parse "
       "time, so the unrolled text must stay small",
       "assign"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = lower(c.statements, kX, c.outputs);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
    // Errors from `while` and from the finished body name no statement, which is written as an
    // empty string here. The `For` row shows that the element name keeps its spelling.
    EXPECT_EQ(r.error().at ? r.error().at->element : "", c.at);
  }
}

// The assignment in front of the loop makes the expected start differ from the first statement's,
// so a span of the wrong element would be noticed.
TEST(CompileAlgorithm, RefusedStatementCarriesItsSpan) {
  const std::string doc =
      R"(<algorithm><assign name="y" value="1"/><for var="i" range="a:b"/></algorithm>)";
  const auto tree = load(doc);
  auto r = compile_algorithm(root(tree), kX, kY);
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.error().at.has_value());
  const auto start = static_cast<uint32_t>(doc.find("<for"));
  // The end is exclusive, so the 2 characters of the closing mark are added to its position.
  const auto end = static_cast<uint32_t>(doc.find("/>", start) + 2);
  EXPECT_EQ(r.error().at->span, (Span{start, end}));
}

TEST(CompileAlgorithm, DeepNestingRunsWithoutRecursion) {
  // 50000 nested ifs: the statement stack is explicit, so nesting costs no
  // call stack. With a non-constant condition every level wraps the value
  // in one more ifelse text, which the text budget stops.
  constexpr int kDepth = 50000;
  // A row either lowers to `body` or is refused with `message`; an empty message selects the
  // first.
  struct Case {
    std::string name;
    std::string condition;
    std::string body;     // the lowered body when it lowers
    std::string message;  // else the refusal
  };
  // In the second row the innermost value is `(x)+1`, 5 bytes. Each merge on the way out adds 16:
  // 3 for the condition `(x)`, 1 for the fallback name `y` and 12 for the `ifelse` punctuation.
  // All merged texts are charged, so the sum grows with the square of the depth and passes the
  // budget long before the outermost level.
  const std::vector<Case> cases = {
      {"constant", "1", "(x)+1", ""},
      {"non-constant", "x", "",
       "unrolling the algorithm builds more than 16777216 bytes of expression text (every use of "
       "a variable inserts its whole value); algorithms lower to a pure expression at parse "
       "time, so the unrolled text must stay small"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string s = "<algorithm>";
    // Each `if` is the single child of the one before it, so the frames pile up to the full depth
    // before the assignment runs.
    for (int i = 0; i < kDepth; ++i) s += "<if condition=\"" + c.condition + "\">";
    s += "<assign name=\"y\" value=\"x+1\"/>";
    for (int i = 0; i < kDepth; ++i) s += "</if>";
    s += "</algorithm>";
    const auto tree = load(s);
    auto r = compile_algorithm(root(tree), kX, kY);
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(kivo_core::surface_expr::debug_text(*r), expected_tree(c.body));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

// Looks at the environment directly, without a return or the final parse, to see the exact text
// that an assignment stores.
TEST(ExecAlgorithm, StoresFoldedValues) {
  struct Case {
    std::string value;
    std::string stored;
  };
  // 2^50 is 1125899906842624, which is above 1e15 and therefore takes the form with a decimal
  // point. `1/0` and `0/0` can be evaluated but are not finite, so their text stays. In `ifelse(0,
  // x, 4)` the branch with `x` is not chosen, so the whole still folds to 4.
  const std::vector<Case> cases = {
      {"1/3", "0.3333333333333333"},
      {"2^60", "1.152921504606847e18"},
      {"6/2", "3"},
      {"2^50", "1125899906842624.0"},
      {"-(0.5)", "-0.5"},
      {"x*2", "(x)*2"},
      {"1/0", "1/0"},
      {"0/0", "0/0"},
      {"max(x, 1)", "max((x), 1)"},
      {"ifelse(0, x, 4)", "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto tree = load("<algorithm><assign name=\"a\" value=\"" + c.value + "\"/></algorithm>");
    Environment env;
    // Mapping `x` to itself is what `compile_algorithm` does for an input.
    env.set("x", "x");
    std::optional<std::string> ret;
    auto r = exec_algorithm(root(tree), env, ret);
    ASSERT_TRUE(r.ok()) << r.error().message;
    // Asserted first because the next line dereferences the pointer.
    ASSERT_NE(env.find("a"), nullptr);
    EXPECT_EQ(*env.find("a"), c.stored);
    EXPECT_FALSE(ret.has_value());
  }
}

TEST(ExecAlgorithm, LongValuesAreNotFolded) {
  // 1+1+…: below 513 bytes the sum is folded, from 513 bytes on it is kept.
  for (const size_t terms : {256u, 257u}) {
    SCOPED_TRACE(terms);
    std::string sum = "1";
    for (size_t i = 1; i < terms; ++i) sum += "+1";
    const auto tree = load("<algorithm><assign name=\"a\" value=\"" + sum + "\"/></algorithm>");
    Environment env;
    std::optional<std::string> ret;
    ASSERT_TRUE(exec_algorithm(root(tree), env, ret).ok());
    EXPECT_EQ(*env.find("a"), sum.size() < 513 ? std::to_string(terms) : sum);
  }
}

// A filled slot passed in by the caller has to stop the run before the first statement, leaving
// both the environment and the slot as they were.
TEST(ExecAlgorithm, DoesNothingOnceReturned) {
  const auto tree = load(R"(<algorithm><assign name="a" value="1"/></algorithm>)");
  Environment env;
  std::optional<std::string> ret = "x";
  ASSERT_TRUE(exec_algorithm(root(tree), env, ret).ok());
  EXPECT_EQ(env.find("a"), nullptr);
  EXPECT_EQ(ret, std::optional<std::string>("x"));
}

TEST(SubstIdents, ReplacesOnlyNames) {
  // The names are chosen to collide: `e` with an exponent, `sin` with a function, `i` with a loop
  // variable and with the start of `im`. The value of `x` mentions `a`, itself a variable, which
  // would show a second substitution pass.
  Environment env;
  env.set("x", "a+b");
  env.set("a", "z");
  env.set("e", "q");
  env.set("sin", "w");
  env.set("i", "7");
  struct Case {
    std::string text;
    std::string out;
  };
  // In `p.x + x.y + x` the last `x` alone is a plain name. In `(x).a` the parenthesis ends the
  // name before the dot, so `x` is replaced there.
  const std::vector<Case> cases = {
      {"x * a", "(a+b) * (z)"},  // one pass: inserted values are not scanned again
      {"2.5e-7*e + 1E3 + 3im", "2.5e-7*(q) + 1E3 + 3im"},
      {"sin(x) + sin ( a )", "sin((a+b)) + sin ( (z) )"},
      {"p.x + x.y + x", "p.x + x.y + (a+b)"},
      {"\"x\" + x", "\"x\" + (a+b)"},
      {"{ i for i in 1:x }", "{ (7) for i in 1:(a+b) }"},
      {"if x then a else e", "if (a+b) then (z) else (q)"},
      {"@{x + 1} + x", "@{(a+b) + 1} + (a+b)"},
      {"(x).a + xx", "((a+b)).a + xx"},
      {"x = 1", "x = 1"},  // does not lex: unchanged
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(subst_idents(c.text, env), c.out);
  }
  // An empty environment takes the early exit in `find_hits`, before lexing.
  EXPECT_EQ(subst_idents("x + e", Environment{}), "x + e");
}

// The rows go through parser and evaluator together; an empty optional means that the expression
// is not constant.
TEST(EvalConstAlgExpr, ValuesOfConstantExpressions) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string text;
    std::optional<double> value;  // NaN compares by isnan
  };
  // Comparisons give 1 or 0, so sums check several at once: (3 < 4) + (4 <= 3) + (2 >= 2) + (1 >
  // 1) is 1 + 0 + 1 + 0 = 2. Likewise abs(-2) + floor(-1.5) + ceil(1.2) is 2 - 2 + 2 = 2, and
  // min(nan, 3) + max(1, 5) is 3 + 5 = 8. A known function with the wrong number of arguments,
  // such as `min(1)`, is not constant.
  const std::vector<Case> cases = {
      {"1 + 2*3 - 8/4", 5.0},
      {"2^10", 1024.0},
      {"-(3)", -3.0},
      {"true", 1.0},
      {"false", 0.0},
      {"ifelse(1, 2, x)", 2.0},
      {"ifelse(0, x, 4)", 4.0},
      {"ifelse(nan, 2, x)", 2.0},
      {"ifelse(x, 1, 2)", std::nullopt},
      {"abs(-2) + floor(-1.5) + ceil(1.2)", 2.0},
      {"(3 < 4) + (4 <= 3) + (2 >= 2) + (1 > 1)", 2.0},
      {"nan < 1", 0.0},
      {"nan != nan", 1.0},
      {"nan == nan", 0.0},
      {"eq(2, 2) + ne(1, 1)", 1.0},
      {"nan and 1", 1.0},
      {"2 && 0", 0.0},
      {"0 or 0", 0.0},
      {"0 || -1", 1.0},
      {"not 0", 1.0},
      {"not 2", 0.0},
      {"min(nan, 3) + max(1, 5)", 8.0},
      {"1/0", inf},
      {"0/0", nan},
      {"sin(1)", std::nullopt},
      {"abs(1, 2)", std::nullopt},
      {"min(1)", std::nullopt},
      {"x", std::nullopt},
      {"1 + x", std::nullopt},
      {"\"s\"", std::nullopt},
      {"[1]", std::nullopt},
      {"a[1]", std::nullopt},
      {"{ 1 for i in 1:2 }", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = expr::parse(c.text);
    ASSERT_TRUE(e.ok()) << expr::to_text(e.error());
    const std::optional<double> v = eval_const_alg_expr(*e);
    // Both sides have to agree on having a value before either is dereferenced below.
    ASSERT_EQ(v.has_value(), c.value.has_value());
    if (!v) continue;
    // Not-a-number is unequal to itself, so an equality check would fail even on the right result.
    if (std::isnan(*c.value))
      EXPECT_TRUE(std::isnan(*v));
    else
      EXPECT_EQ(*v, *c.value);
  }
}

TEST(EvalConstAlgExpr, DeepChainsNeedNoRecursion) {
  // A sum of 200000 terms is a left-deep tree 200000 levels deep.
  std::string sum = "1";
  for (int i = 1; i < 200000; ++i) sum += "+1";
  auto e = expr::parse(sum);
  ASSERT_TRUE(e.ok());
  // Whole numbers of this size are exact in a double, so the sum can be compared for equality.
  EXPECT_EQ(eval_const_alg_expr(*e), std::optional<double>(200000.0));
}

TEST(FoldedNumberText, WritesShortestForms) {
  struct Case {
    double x;
    std::string text;
  };
  // 999999999999999 is the largest value written as a plain integer; from 1e15 on the general
  // number form takes over. Negative zero loses its sign through the integer conversion.
  const std::vector<Case> cases = {
      {3.0, "3"},
      {-7.0, "-7"},
      {-0.0, "0"},
      {999999999999999.0, "999999999999999"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {-1.5e17, "-1.5e17"},
      {0.5, "0.5"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e-4, "0.0001"},
      {2.5e-7, "2.5e-7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(folded_number_text(c.x), c.text);
  }
}

TEST(OneLineExcerpt, CollapsesAndCuts) {
  struct Case {
    std::string text;
    std::string out;
  };
  // Exactly 60 characters is the longest text that stays whole, so the rows below add one
  // character to it.
  const std::string sixty(60, 'a');
  // The same length in characters but 180 bytes, which would expose a cut that counts bytes.
  const std::string sixty_cjk = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "度";
    return s;
  }();
  // The first row mixes ASCII blanks with a no-break space and an ideographic space; each run
  // shrinks to one space. In the last row three trailing blanks become one, the 61st character, so
  // the text is cut although nothing visible follows.
  const std::vector<Case> cases = {
      {"a \n\t  b\u00a0\u3000c", "a b c"}, {sixty, sixty},
      {sixty + "b", sixty + "…"},          {sixty_cjk + "度", sixty_cjk + "…"},
      {sixty + "   ", sixty + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(one_line_excerpt(c.text), c.out);
  }
}

}  // namespace
}  // namespace kivo_syntax::parser::algorithms
