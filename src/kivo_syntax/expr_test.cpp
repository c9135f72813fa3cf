// Tests of the expression text parser: error texts, precedence and forms,
// round trips, equation splitting and inputs too long or deep to recurse on.
#include "kivo_syntax/expr.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace kivo_syntax::expr {
namespace {

using kivo_core::surface_expr::debug_text;
using kivo_core::surface_expr::to_text;

// The text form of a parse, or the error text after "error: ".
std::string outcome(std::string_view text) {
  auto r = parse(text);
  return r.ok() ? to_text(r.value()) : "error: " + to_text(r.error());
}

TEST(ExprParseTest, ErrorTexts) {
  const std::string double_underscore =
      " uses `__`, which is an internal/wire join — write the dotted path instead (e.g. `a.b` "
      "for `a__b`)";
  struct Case {
    std::string in, text;
  };
  const std::vector<Case> cases = {
      {"", "empty expression"},
      {" \t\r\n\v\f", "empty expression"},
      {"+1", "empty expression"},
      {"a +", "empty expression"},
      {"a * ;", "empty expression"},
      {")", "empty expression"},
      {"{}", "empty expression"},
      {"[1,]", "empty expression"},
      {"a[]", "empty expression"},
      {"@{ }", "empty expression"},
      {"(a", "unbalanced parentheses"},
      {"f(a b)", "unbalanced parentheses"},
      {"[1, 2", "unbalanced parentheses"},
      {"[1, 2}", "unbalanced parentheses"},
      {"{1; 2]", "unbalanced parentheses"},
      {"a[1, 2:3]", "unbalanced parentheses"},
      {"a[1:2:3]", "unbalanced parentheses"},
      {"a[1 2]", "unbalanced parentheses"},
      {"{ i for i in 1:n", "unbalanced parentheses"},
      {"\"abc", "unbalanced parentheses"},
      {"@{a + {b}", "unbalanced parentheses"},
      {"x = y", "unexpected character '='"},
      {"a ! b", "unexpected character '!'"},
      {"a & b", "unexpected character '&'"},
      {"a | b", "unexpected character '|'"},
      {"a # b", "unexpected character '#'"},
      {"a $ b", "unexpected character '$'"},
      {"a ~ b", "unexpected character '~'"},
      {"x'", "unexpected character '''"},
      {"@ x", "unexpected character '@'"},
      {"1.2.3", "unexpected character '0'"},
      {"1e5.5", "unexpected character '0'"},
      {"1..2", "unexpected character '0'"},
      {"a\xC2\xA0+ b", "unexpected character '\xC2\xA0'"},  // no-break space
      {"20\xC2\xB0", "unexpected character '\xC2\xB0'"},    // degree sign
      {"a \xE2\x88\x92 b", "unexpected character '\xE2\x88\x92'"},  // minus sign
      {"a \xFF b", "unexpected character '\xEF\xBF\xBD'"},          // not UTF-8
      {"f(x).a.b", "unexpected character '.'"},
      {"a . b", "unexpected character '.'"},
      {"x.", "unexpected character '.'"},
      {"2 im", "trailing input: 2 im"},
      {"  2imax \n", "trailing input: 2imax"},
      {"3e", "trailing input: 3e"},
      {"f(x) y", "trailing input: f(x) y"},
      {"a)", "trailing input: a)"},
      {"a AND b", "trailing input: a AND b"},
      {"1 2 + )", "trailing input: 1 2 + )"},
      {"@{x y}", "trailing input: x y"},
      {"a__b", "`a__b`" + double_underscore},
      {"p.x__y + 1", "`x__y`" + double_underscore},
      {"a__b + )", "`a__b`" + double_underscore},
      {"___", "`___`" + double_underscore},
      {"der(x)", "`der(…)` is not accepted — KIVO writes the time derivative as `Der(x)`"},
      {"1 + D(x)", "`D(…)` is not accepted — KIVO writes the time derivative as `Der(x)`"},
      {"{ i for 1 in 1:n }", "expected `a loop variable after `for``"},
      {"{ i for a.b in 1:n }", "expected `a loop variable after `for``"},
      {"{ i for i 1:n }", "expected `in`"},
      {"{ i for i in 1 }", "expected ``:` in the comprehension range`"},
      {"c ? a", "expected ``:` to close the ternary expression`"},
      {"c ? a , b", "expected ``:` to close the ternary expression`"},
      {"if c 1 else 2", "expected `then`"},
      {"if c then 1", "expected `else`"},
      {"if c then 1 elseif d 2 else 3", "expected `then`"},
      {"if c Then 1 else 2", "expected `then`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parse(c.in);
    ASSERT_FALSE(r.ok()) << to_text(r.value());
    EXPECT_EQ(to_text(r.error()), c.text);
    EXPECT_EQ(fmt::format("{}", r.error()), c.text);
  }
}

TEST(ExprParseTest, ErrorDebugForms) {
  struct Case {
    std::string in, debug;
  };
  const std::vector<Case> cases = {
      {"", "Empty"},
      {"(a", "Unbalanced"},
      {"x = y", "BadChar('=')"},
      {"x'", "BadChar('\\'')"},
      {"a\xC2\xA0", "BadChar('\\u{a0}')"},
      {"f(x) \"q\\\"", "Trailing(\"f(x) \\\"q\\\\\\\"\")"},
      {"a__b", "DoubleUnderscore(\"a__b\")"},
      {"c ? a", "Expected(\"`:` to close the ternary expression\")"},
      {"der(x)", "DerivativeSpelling { found: \"der\" }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parse(c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(debug_text(r.error()), c.debug);
  }
}

TEST(ExprParseTest, TextForms) {
  struct Case {
    std::string in, text;
  };
  const std::vector<Case> cases = {
      // arithmetic, precedence and associativity
      {"-1", "(-1)"},
      {"a-b-c", "((a - b) - c)"},
      {"a / b / c", "((a / b) / c)"},
      {"a + b * c - d", "((a + (b * c)) - d)"},
      {"(a + b) * c", "((a + b) * c)"},
      {"2^3^2", "(2 ** (3 ** 2))"},
      {"a * b ^ c ^ d", "(a * (b ** (c ** d)))"},
      {"-a^2", "((-a) ** 2)"},
      {"-x[i]", "(-x[i])"},
      {"a - -b", "(a - (-b))"},
      {"a .* b ./ c .^ 2 .+ d .- f", "((((a * b) / (c ** 2)) + d) - f)"},
      {"a\t+\r\nb", "(a + b)"},
      // right operands that end at the next token, and those that go on
      {"a + b.c * d - g", "((a + (b.c * d)) - g)"},
      {"a * b[1] + c", "((a * b[1]) + c)"},
      {"a - f(x) * 2", "(a - (f(x) * 2))"},
      {"a ^ b ^ c * d", "((a ** (b ** c)) * d)"},
      {"a / b ^ 2 - c", "((a / (b ** 2)) - c)"},
      {"a - pi * e / 2", "(a - ((3.141592653589793 * 2.718281828459045) / 2))"},
      {"f(a + b, c - 1)", "f((a + b), (c - 1))"},
      {"[a - b; c * d]", "{(a - b);(c * d)}"},
      {"a + true or b", "or((a + true), b)"},
      {"a * b == c + d", "==((a * b), (c + d))"},
      {"a - b ? c * d : g", "ifelse((a - b), (c * d), g)"},
      {"a * (b).x + c", "((a * b.x) + c)"},
      {"a - 2im", "(a - complex(0, 2))"},
      // comparisons and logic
      {"x == y", "==(x, y)"},
      {"a < b < c", "<(<(a, b), c)"},
      {"a >= b != c", "!=(>=(a, b), c)"},
      {"a + b < c * d", "<((a + b), (c * d))"},
      {"a <= b > c", ">(<=(a, b), c)"},
      {"a and b or c", "and(a, or(b, c))"},
      {"a && b || c", "and(a, or(b, c))"},
      {"a or b and c", "or(a, and(b, c))"},
      {"a < b and c == d", "and(<(a, b), ==(c, d))"},
      {"a or b ? c : d", "or(a, ifelse(b, c, d))"},
      {"c ? a + 1 : b", "ifelse(c, (a + 1), b)"},
      {"c ? d ? 1 : 2 : 3", "ifelse(c, ifelse(d, 1, 2), 3)"},
      {"c ? 1 : d ? 2 : 3", "ifelse(c, 1, ifelse(d, 2, 3))"},
      {"not a and b", "not(and(a, b))"},
      {"not(a) and b", "not(and(a, b))"},
      {"not not a", "not(not(a))"},
      {"a and not b or c", "and(a, not(or(b, c)))"},
      {"x * not a + b", "(x * not((a + b)))"},
      {"x - not a < b", "(x - not(<(a, b)))"},
      {"(not a) + b", "(not(a) + b)"},
      {"c ? not a : b", "ifelse(c, not(a), b)"},
      // constants and literals
      {"2im", "complex(0, 2)"},
      {"2.5im + 1", "(complex(0, 2.5) + 1)"},
      {"1e3 + .5 + 2. + 1E-2 + 2e+1", "((((1000 + 0.5) + 2) + 0.01) + 20)"},
      {"1e400 - 1e-400", "(inf - 0)"},
      {"e", "2.718281828459045"},
      {"pi", "3.141592653589793"},
      {"e.x + pi.y", "(e.x + pi.y)"},
      {"Inf - inf + NaN + nan", "(((inf - inf) + NaN) + NaN)"},
      {"true and false", "and(true, false)"},
      // names that begin like a constant word are names
      {"p + ex + pie + In + nanx + NAN + tru + falsey + truex", "((((((((p + ex) + pie) + In) + nanx) + NAN) + tru) + falsey) + truex)"},
      {"\"ab\"", "\"ab\""},
      {"\"a \\ b\" + \"\"", "(\"a \\ b\" + \"\")"},
      // names, calls, indexing, fields
      {"Der(x)", "Der(x)"},
      {"der + D", "(der + D)"},
      {"pi(2)", "pi(2)"},
      {"f()", "f()"},
      {"a.b.c(x, y)", "a.b.c(x, y)"},
      {"ifelse(c, 1, 2)", "ifelse(c, 1, 2)"},
      {"ifelse(c, 1)", "ifelse(c, 1)"},
      {"edge(p.q)", "p.q"},
      {"edge(p, q)", "edge(p, q)"},
      {"f(x, y)[i, j]", "f(x, y)[i,j]"},
      {"a[1:3]", "a[:(1, 3)]"},
      {"a[1:n, 2]", "a[:(1, n),2]"},
      {"a[i][j]", "a[i][j]"},
      {"f(x).re", "f(x).re"},
      {"f(x).a__b", "f(x).a__b"},
      {"a[1].x + (b).y", "(a[1].x + b.y)"},
      {"a.1", "a.1"},
      {"_x + x_1", "(_x + x_1)"},
      {"then + else + for + in + elseif", "((((then + else) + for) + in) + elseif)"},
      {"\xCE\xB1 + x\xC2\xB2 + \xE6\x97\xA5\xE6\x9C\xAC.\xC3\xBC",
       "((\xCE\xB1 + x\xC2\xB2) + \xE6\x97\xA5\xE6\x9C\xAC.\xC3\xBC)"},
      // arrays, comprehensions, conditionals, embedded text
      {"[1, 2; 3, 4]", "{1,2;3,4}"},
      {"[]", "{}"},
      {"[a; b, c]", "{a;b,c}"},
      {"{a, b; c}", "{a,b;c}"},
      {"[[1], [2, 3]]", "{{1},{2,3}}"},
      {"{ i^2 for i in 1:n }", "{ (i ** 2) for i in 1:n }"},
      {"{ a[i] for i in 1:n - 1 }", "{ a[i] for i in 1:(n - 1) }"},
      {"if a then 1 elseif b then 2 elseif c then 3 else 4",
       "ifelse(a, 1, ifelse(b, 2, ifelse(c, 3, 4)))"},
      {"if (a > 0) then x else -x", "ifelse(>(a, 0), x, (-x))"},
      {"if a then if b then 1 else 2 else 3", "ifelse(a, ifelse(b, 1, 2), 3)"},
      {"@{ a + b } * 2", "(@((a + b)) * 2)"},
      {"@ skipped text {x}", "@(x)"},
      {"@{ {1, 2} }", "@({1,2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(outcome(c.in), c.text);
  }
}

// Node kinds that the text form does not tell apart.
TEST(ExprParseTest, DebugFormsShowNodeKinds) {
  struct Case {
    std::string in, debug;
  };
  const std::vector<Case> cases = {
      {"ifelse(c, 1, 2)", "IfElse(Ref([\"c\"]), Num(1.0), Num(2.0))"},
      {"ifelse(c, 1)", "Call(\"ifelse\", [Ref([\"c\"]), Num(1.0)])"},
      {"c ? 1 : 2", "IfElse(Ref([\"c\"]), Num(1.0), Num(2.0))"},
      {"a.1", "Ref([\"a\", \"1\"])"},
      {"e.x", "Ref([\"e\", \"x\"])"},
      {"(e).x", "Field(Num(2.718281828459045), \"x\")"},
      {"e", "Num(2.718281828459045)"},
      {"NaN", "Num(NaN)"},
      {"true", "Bool(true)"},
      {"\"true\"", "Str(\"true\")"},
      {"der", "Ref([\"der\"])"},
      {"2im", "Call(\"complex\", [Num(0.0), Num(2.0)])"},
      {"(x)", "Ref([\"x\"])"},
      {"a.b(1)", "Call(\"a.b\", [Num(1.0)])"},
      {"{ i for i in 1:2 }",
       "Comprehension { body: Ref([\"i\"]), var: \"i\", lo: Num(1.0), hi: Num(2.0) }"},
      {"@{x}", "Call(\"@\", [Ref([\"x\"])])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parse(c.in);
    ASSERT_TRUE(r.ok()) << to_text(r.error());
    EXPECT_EQ(debug_text(r.value()), c.debug);
  }
}

// The text form reads back to the same tree for expressions without powers
// (written `**`), operator-named calls (`==(a, b)`), ranges, fields of plain
// references and embedded text.
TEST(ExprParseTest, TextFormReadsBack) {
  const std::vector<std::string> cases = {
      "a + b * c - d / e",
      "-(a - -b)",
      "f(x, g(y), h())[i, j + 1]",
      "f(x).re + a[1].im",
      "[1, 2; 3]",
      "{a; b, c}",
      "ifelse(c, 1, 2) + (c ? d : e)",
      "{ 2 * i for i in 1:n }",
      "\"text\" + true + false",
      "1e-7 + 1e21 + 2.0 + 0.1 + 123456.789 + inf",
      "pi + e",
      "2im",
      "a.b.c + \xCE\xB1",
  };
  for (const auto& in : cases) {
    SCOPED_TRACE(in);
    auto first = parse(in);
    ASSERT_TRUE(first.ok()) << to_text(first.error());
    const std::string text = to_text(first.value());
    auto again = parse(text);
    ASSERT_TRUE(again.ok()) << text << ": " << to_text(again.error());
    EXPECT_TRUE(again.value() == first.value()) << text << " reads back as " << to_text(again.value());
  }
}

// Decimal literals read to the nearest double, the value a full decimal
// reader gives: short ones (one division by a power of ten) and long ones
// alike, with and without a leading or trailing point.
TEST(ExprParseTest, DecimalsReadToTheNearestDouble) {
  std::vector<std::string> texts = {"0.1", "0.3", ".5", "5.", "123456.789", "9007199254740993",
                                    "999999999999999.", ".000000000000001", "1.7976931348623157",
                                    "4.35", "2.675", "0.000000000000000000001",
                                    // a long literal again and again, then one that differs
                                    // from it in the last digit only
                                    "10000200000.999998", "10000200000.999998", "10000200000.999997",
                                    "10000200000.999998"};
  uint64_t seed = 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < 2000; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    std::string digits = std::to_string(seed >> 11).substr(0, 1 + (seed >> 3) % 17);
    const size_t point = (seed >> 40) % (digits.size() + 1);
    digits.insert(point, ".");
    texts.push_back(digits);
  }
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    auto r = parse(t);
    ASSERT_TRUE(r.ok()) << to_text(r.error());
    const auto* num = r.value().get_if<kivo_core::surface_expr::Num>();
    ASSERT_NE(num, nullptr);
    EXPECT_EQ(num->value, std::strtod(t.c_str(), nullptr));
  }
}

TEST(ExprParseTest, Equations) {
  struct Case {
    std::string in;
    std::string out;  // "left | right" or "error: …"
  };
  const std::vector<Case> cases = {
      {"Der(T) = q / C", "Der(T) | (q / C)"},
      {"Der(T) = q / C   \"heat balance\"  ", "Der(T) | (q / C)"},
      {"x = 1\t\"a = b\"", "x | 1"},
      {"x = 1\xC2\xA0\"desc\"", "x | 1"},  // any Unicode white space before the quote
      {"x = 1 \"desc\" trailing", "x | 1"},
      {"x = 1 \"a\" \"b\"", "error: trailing input: 1 \"a\""},
      {"x = \"desc\"", "error: empty expression"},
      {"x = y\"desc\"", "error: trailing input: y\"desc\""},
      {"x = \"\"", "x | \"\""},
      {"\"a\" = b", "\"a\" | b"},
      {"s = \"on\" \"state\"", "s | \"on\""},
      {"a <= b", "error: empty expression"},
      {"a == b", "error: empty expression"},
      {"a >= b = c != d", ">=(a, b) | !=(c, d)"},
      {"x[i==1] = 2", "x[==(i, 1)] | 2"},
      {"f(a = 1) = b", "error: unexpected character '='"},
      {"a] = b", "error: empty expression"},  // the depth went below zero
      {"a = b = c", "error: unexpected character '='"},
      {"= x", "error: empty expression"},
      {"x", "error: empty expression"},
      {"", "error: empty expression"},
      {"x =", "error: empty expression"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parse_equation(c.in);
    const std::string got = r.ok() ? to_text(r.value().first) + " | " + to_text(r.value().second)
                                   : "error: " + to_text(r.error());
    EXPECT_EQ(got, c.out);
  }
}

// The depth of a tree of sums, differences, products and quotients.
size_t chain_depth(const Expr& e) {
  namespace se = kivo_core::surface_expr;
  size_t deepest = 0;
  std::vector<std::pair<const Expr*, size_t>> todo{{&e, 1}};
  while (!todo.empty()) {
    const auto [x, d] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, d);
    auto push = [&](const auto* b) {
      if (b == nullptr) return;
      todo.push_back({&b->left, d + 1});
      todo.push_back({&b->right, d + 1});
    };
    push(x->get_if<se::Add>());
    push(x->get_if<se::Sub>());
    push(x->get_if<se::Mul>());
    push(x->get_if<se::Div>());
  }
  return deepest;
}

// The value of a tree of numbers and the four operations (shallow trees only).
double value_of(const Expr& e) {
  namespace se = kivo_core::surface_expr;
  if (const auto* n = e.get_if<se::Num>()) return n->value;
  if (const auto* b = e.get_if<se::Add>()) return value_of(b->left) + value_of(b->right);
  if (const auto* b = e.get_if<se::Sub>()) return value_of(b->left) - value_of(b->right);
  if (const auto* b = e.get_if<se::Mul>()) return value_of(b->left) * value_of(b->right);
  if (const auto* b = e.get_if<se::Div>()) return value_of(b->left) / value_of(b->right);
  return std::nan("");
}

TEST(ExprParseTest, LongMixedChainsKeepTheirValue) {
  // 1 - 2 + 3 - 4 … and 1 / 2 * 3 / 4 …: read left to right, the inverse
  // operators inside a balanced right operand must flip.
  std::string sum = "1", product = "1";
  double want_sum = 1.0, want_product = 1.0;
  for (int i = 2; i <= 500; ++i) {
    const bool minus = i % 2 == 0 || i % 7 == 0;
    sum += (minus ? " - " : " + ") + std::to_string(i);
    want_sum += minus ? -i : i;
    const std::string f = std::to_string(1.0 + i / 1000.0);
    product += (minus ? " / " : " * ") + f;
    want_product = minus ? want_product / std::stod(f) : want_product * std::stod(f);
  }
  const Expr s = parse(sum).value(), p = parse(product).value();
  EXPECT_LE(chain_depth(s), 10u);
  EXPECT_EQ(value_of(s), want_sum);
  EXPECT_NEAR(value_of(p), want_product, 1e-12 * std::abs(want_product));
  // Up to the threshold a chain keeps the left-leaning tree of its text.
  EXPECT_EQ(to_text(parse("a - b + c - d").value()), "(((a - b) + c) - d)");
}

TEST(ExprParseTest, LongFlatSum) {
  // Far beyond any nesting limit if the chain were read as one spine.
  constexpr size_t terms = 300'000;
  std::string text = "x1";
  for (size_t i = 2; i <= terms; ++i) text.append(" + x").append(std::to_string(i));
  auto parsed = parse(text);
  ASSERT_TRUE(parsed.ok()) << to_text(parsed.error());
  const Expr& sum = parsed.value();
  // Every sum adds "(" and ")" around the text of the input, and the terms
  // keep their order.
  const std::string rendered = to_text(sum);
  EXPECT_EQ(rendered.size(), text.size() + 2 * (terms - 1));
  std::string bare;
  for (char c : rendered)
    if (c != '(' && c != ')') bare += c;
  EXPECT_EQ(bare, text);
  // A balanced tree: about log2 of the terms deep.
  EXPECT_EQ(chain_depth(sum), 20u);
  // A fresh x1 at the bottom rebuilds the whole spine: equal, not identical.
  const std::vector<std::string> x1 = {"x1"};
  const std::vector<Expr> fresh = {Expr::ref({"x1"})};
  const Expr rebuilt = sum.substituted(x1, fresh);
  EXPECT_NE(rebuilt.identity(), sum.identity());
  EXPECT_TRUE(rebuilt == sum);
}

// Chains that read the rest of the expression as their right part are flat
// loops, not nesting, so they have no depth limit.
TEST(ExprParseTest, LongChainsDoNotNest) {
  constexpr size_t n = 20'000;
  auto repeat = [&](std::string_view part, std::string_view last) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += part;
    s += last;
    return s;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string prefix;  // of the text form
  };
  const std::vector<Case> cases = {
      {"and", repeat("a and ", "b"), "and(a, and(a, "},
      {"or", repeat("a || ", "b"), "or(a, or(a, "},
      {"not", repeat("not ", "b"), "not(not(not("},
      {"ternary", repeat("c ? 1 : ", "2"), "ifelse(c, 1, ifelse(c, 1, "},
      {"comparison", repeat("a < ", "b"), "<(<(<("},
      {"mixed", repeat("not a and b ? 1 : ", "0"), "not(and(a, ifelse(b, 1, not("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.text);
    ASSERT_TRUE(r.ok()) << to_text(r.error());
    EXPECT_EQ(to_text(r.value()).substr(0, c.prefix.size()), c.prefix);
  }
}

TEST(ExprParseTest, NestingBeyondTheLimitSaysItIsTheNestingLimit) {
  auto nest = [](std::string_view open, std::string_view inner, std::string_view close, size_t k) {
    std::string s;
    for (size_t i = 0; i < k; ++i) s += open;
    s += inner;
    for (size_t i = 0; i < k; ++i) s += close;
    return s;
  };
  // The top-level expression is one level, so limit - 1 openings still fit.
  const size_t fits = max_nesting_depth - 1;
  struct Case {
    const char* name;
    std::string open, inner, close;
  };
  const std::vector<Case> cases = {
      {"parentheses", "(", "x", ")"},
      {"brackets", "[", "x", "]"},
      {"braces", "{", "x", "}"},
      {"calls", "f(", "x", ")"},
      {"indices", "a[", "x", "]"},
      {"unary minus", "-", "x", ""},
      {"powers", "2^", "x", ""},
      {"if-expressions", "if c then 1 else ", "x", ""},
      {"embedded texts", "@{", "x", "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(parse(nest(c.open, c.inner, c.close, fits)).ok());
    auto deep = parse(nest(c.open, c.inner, c.close, fits + 1));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error(), ExprError::too_deep(max_nesting_depth + 1));
    // Far beyond the limit, balanced or not: the same clean failure.
    std::vector<std::string> texts{nest(c.open, c.inner, c.close, 100'000)};
    if (c.open.size() == 1) texts.emplace_back(100'000, c.open[0]);  // openings only
    for (const std::string& text : texts) {
      auto very_deep = parse(text);
      ASSERT_FALSE(very_deep.ok());
      EXPECT_EQ(to_text(very_deep.error()),
                "expression nested too deeply: depth 1001 exceeds the nesting limit of 1000 levels (parentheses, "
                "brackets, unary signs, powers and calls each add one)");
    }
  }
}

// A text of one leaf reads as that leaf does inside a longer text: the same
// kind and value, and under a shared scope the very same node. Words the
// parser reads apart and texts that are no single leaf keep their own
// readings and messages.
TEST(SharedNodes, LoneLeavesAreTheLeavesOfLongerTexts) {
  struct Case {
    std::string in, debug;  // the debug form, or "error: …"
  };
  const std::vector<Case> cases = {
      {"0", "Num(0.0)"},
      {" 0", "Num(0.0)"},
      {"007 ", "Num(7.0)"},
      {"\t123456789012345\r\n", "Num(123456789012345.0)"},
      {"9007199254740993", "Num(9007199254740992.0)"},
      {"x12", "Ref([\"x12\"])"},
      {" _ ", "Ref([\"_\"])"},
      {"a_b1", "Ref([\"a_b1\"])"},
      {"and", "Ref([\"and\"])"},
      {"D", "Ref([\"D\"])"},
      {"x.y", "Ref([\"x\", \"y\"])"},
      {"a.b_2.c", "Ref([\"a\", \"b_2\", \"c\"])"},
      {"name_longer_than_any_in_place_buffer", "Ref([\"name_longer_than_any_in_place_buffer\"])"},
      {"p.name_longer_than_any_in_place_buffer", "Ref([\"p\", \"name_longer_than_any_in_place_buffer\"])"},
      {"pi", "Num(3.141592653589793)"},
      {"e", "Num(2.718281828459045)"},
      {"inf", "Num(inf)"},
      {"nan", "Num(NaN)"},
      {"false", "Bool(false)"},
      {"a__b", "error: `a__b` uses `__`, which is an internal/wire join — write the dotted path instead (e.g. "
               "`a.b` for `a__b`)"},
      {"not", "error: empty expression"},
      {"if", "error: empty expression"},
      {"12abc", "error: trailing input: 12abc"},
      {"1 2", "error: trailing input: 1 2"},
      {"  ", "error: empty expression"},
  };
  auto debug_or_error = [](std::string_view text) {
    auto r = parse(text);
    return r.ok() ? debug_text(r.value()) : "error: " + to_text(r.error());
  };
  namespace se = kivo_core::surface_expr;
  for (const bool shared : {false, true}) {
    std::optional<SharedNodes> scope;
    if (shared) scope.emplace();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.in + (shared ? " (shared)" : ""));
      EXPECT_EQ(debug_or_error(c.in), c.debug);
      if (c.debug.starts_with("error")) continue;
      // The same leaf as the right operand of a sum.
      const Expr alone = parse(c.in).value();
      const Expr sum = parse("q + " + c.in).value();
      const Expr& inside = sum.get<se::Add>().right;
      EXPECT_EQ(debug_text(inside), c.debug);
      if (shared) {
        EXPECT_EQ(alone.identity(), inside.identity());
      }
    }
  }
}

// Under a shared scope equal subtrees are one node and the trees read the
// same as without it; outside any scope every parse builds its own nodes.
TEST(SharedNodes, EqualSubtreesShareOneNodeOnlyUnderAScope) {
  const char* const texts[] = {"a.m + b.m * 2 - sin(x) ^ 2", "k * (a.p - b.p) + -x",
                               "f(x, 1.5) > 0 ? p.v[1] : q.w", "nan + NaN"};
  std::vector<std::string> plain;
  for (const char* t : texts) plain.push_back(debug_text(parse(t).value()));
  auto sin_x_sq = [](const Expr& e) { return e.get_if<kivo_core::surface_expr::Sub>()->right; };
  {
    const SharedNodes scope;
    for (size_t i = 0; i < std::size(texts); ++i) {
      SCOPED_TRACE(texts[i]);
      EXPECT_EQ(debug_text(parse(texts[i]).value()), plain[i]);
    }
    const Expr a = parse("a.m + b.m * 2 - sin(x) ^ 2").value();
    const Expr b = parse("y - sin(x) ^ 2").value();
    EXPECT_EQ(sin_x_sq(a).identity(), sin_x_sq(b).identity());
    const Expr c = parse("y - sin(x) ^ 3").value();
    EXPECT_NE(sin_x_sq(a).identity(), sin_x_sq(c).identity());
    // Names that differ only in where the dots are stay apart.
    EXPECT_NE(parse("ab.c").value().identity(), parse("a.bc").value().identity());
    EXPECT_EQ(parse("a.bc").value().identity(), parse("a.bc").value().identity());
  }
  const Expr a = parse("y - sin(x) ^ 2").value();
  const Expr b = parse("y - sin(x) ^ 2").value();
  EXPECT_NE(sin_x_sq(a).identity(), sin_x_sq(b).identity());
  EXPECT_EQ(a, b);
}

// Subtrees built from nodes new to the scope are shared too: within the text
// that builds them, however many new nodes come before the repeat, and in
// every later text.
TEST(SharedNodes, NewSubtreesAreSharedWithinAndAfterTheirText) {
  namespace se = kivo_core::surface_expr;
  const SharedNodes scope;
  const Expr twice = parse("x * 0.125 + x * 0.125").value();
  const auto& sum = twice.get<se::Add>();
  EXPECT_EQ(sum.left.identity(), sum.right.identity());
  // Many new nodes between the two copies of a new subtree.
  std::string text = "f(y * 3.75)";
  for (int i = 0; i < 100; ++i) text += " + " + std::to_string(i) + ".5 * z" + std::to_string(i);
  text += " + f(y * 3.75)";
  const Expr long_sum = parse(text).value();
  const Expr* first = &long_sum;
  while (const auto* a = first->get_if<se::Add>()) first = &a->left;
  const Expr* last = &long_sum;
  while (const auto* a = last->get_if<se::Add>()) last = &a->right;
  EXPECT_EQ(first->identity(), last->identity());
  // Later texts find what earlier ones built, kinds of every node alike.
  const char* const forms[] = {"g(w * 6.5, \"s\")", "v[1.5, true]", "[1, 2.5; k]",
                               "{ i * 0.5 for i in 1:n }", "a.b * 9.25 == 2"};
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    const Expr alone = parse(form).value();
    const Expr inside = parse(std::string("1 - (") + form + ")").value();
    EXPECT_EQ(inside.get<se::Sub>().right.identity(), alone.identity());
  }
}

// A text parsed again under the same scope gives the tree of its first
// parse; a failing text fails alike every time; each scope keeps its own
// texts, and an enclosing scope's texts come back once an inner one ends.
TEST(SharedNodes, RepeatedTextsReuseTheirTreeWithinTheirScope) {
  const SharedNodes outer;
  const Expr first = parse("a.m + b.m * 2").value();
  EXPECT_EQ(parse("a.m + b.m * 2").value().identity(), first.identity());
  // Another spelling of the same tree still shares it through its nodes.
  EXPECT_EQ(parse("a.m+b.m*2").value().identity(), first.identity());
  EXPECT_NE(parse("a.m + b.m * 3").value().identity(), first.identity());
  for (int i = 0; i < 2; ++i) {
    const auto bad = parse("a.m + * 2");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(to_text(bad.error()), "empty expression");
    const auto trailing = parse("a b");
    ASSERT_FALSE(trailing.ok());
    EXPECT_EQ(to_text(trailing.error()), "trailing input: a b");
  }
  {
    const SharedNodes inner;
    const Expr again = parse("a.m + b.m * 2").value();
    EXPECT_NE(again.identity(), first.identity());
    EXPECT_EQ(again, first);
    EXPECT_EQ(parse("a.m + b.m * 2").value().identity(), again.identity());
  }
  EXPECT_EQ(parse("a.m + b.m * 2").value().identity(), first.identity());
  // Equation sides go through the same table.
  const auto sides = parse_equation("a.m + b.m * 2 = a.m + b.m * 2");
  ASSERT_TRUE(sides.ok());
  EXPECT_EQ(sides->first.identity(), sides->second.identity());
}

// Scopes opened one after another on a thread each start empty, whatever
// the one before held: no node or text of a closed scope comes back, and
// the trees read as without a scope, after a scope of a few texts and
// after one whose tables grew large.
TEST(SharedNodes, EachScopeStartsEmptyAfterAnotherEnds) {
  namespace se = kivo_core::surface_expr;
  for (const int texts_before : {1, 5000}) {
    SCOPED_TRACE(texts_before);
    Expr kept;
    {
      const SharedNodes first;
      for (int i = 0; i < texts_before; ++i)
        (void)parse("u" + std::to_string(i) + " * 2.5 + exp(v" + std::to_string(i) + ")").value();
      kept = parse("a.m + b.m * 2").value();
    }
    const SharedNodes second;
    const Expr again = parse("a.m + b.m * 2").value();
    EXPECT_NE(again.identity(), kept.identity());
    EXPECT_EQ(again, kept);
    EXPECT_NE(again.get<se::Add>().left.identity(), kept.get<se::Add>().left.identity());
    // Sharing works in the new scope as in any other.
    EXPECT_EQ(parse("a.m+b.m*2").value().identity(), again.identity());
    const Expr sum = parse("u0 * 2.5 + w").value();
    EXPECT_EQ(debug_text(sum), debug_text(parse("u0 * 2.5 + w").value()));
    EXPECT_EQ(parse("q - u0 * 2.5").value().get<se::Sub>().right.identity(), sum.get<se::Add>().left.identity());
  }
}

}  // namespace
}  // namespace kivo_syntax::expr
