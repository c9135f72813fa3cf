// Tests of the array shapes and the four array rules (dimension entries,
// reduction axes, operand shapes, constant indices), on resolved documents
// and, where a document cannot spell the case, on records built by hand.
#include <fmt/core.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kivo_hir/check/check.hpp"
#include "kivo_hir/check/test_support.hpp"
#include "kivo_hir/check/shape.hpp"
#include "kivo_hir/resolve.hpp"
#include "kivo_syntax/expr.hpp"
#include "kivo_syntax/parser/document.hpp"

namespace kivo_hir::check {
namespace {

using namespace test_support;

using kivo_core::diag::VerifyError;
using shape::Shape;

// A model type `name` with the given parameter and variable elements and
// one equation per line.
std::string model(std::string_view name, std::string_view params, std::string_view vars,
                  const std::vector<std::string>& equations) {
  // All pieces are put into the markup unescaped, so callers must pass text that is already valid
  // there.
  std::string eqs;
  for (const std::string& e : equations) eqs += fmt::format("<equation>{}</equation>", e);
  return fmt::format(R"(<modelType name="{}"><parameters>{}</parameters><variables>{}</variables>)"
                     R"(<equations>{}</equations></modelType>)",
                     name, params, vars, eqs);
}

// Text that fails to parse marks the test as failed and yields a default expression, so the value
// of a failed result is not read and the remaining cases still run.
Expr expr(std::string_view text) {
  auto r = kivo_syntax::expr::parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? std::move(r).value() : Expr();
}

// Entries are stored as given, blanks and empty strings included. An empty list declares a plain
// name without dimensions.
Var array_var(std::string name, std::vector<std::string> dims) {
  Var v;
  v.name = std::move(name);
  v.extras().dims = std::move(dims);
  return v;
}

// One equation `lhs = rhs` of a hand-built model.
kivo_syntax::ast::Equation equation(Expr lhs, Expr rhs) {
  kivo_syntax::ast::Equation eq;
  eq.lhs = std::move(lhs);
  eq.rhs = std::move(rhs);
  return eq;
}

// Only the messages, for tables where the advice is checked elsewhere.
Lines messages(const Findings& f) {
  Lines out;
  for (const VerifyError& e : f.items()) out.push_back(e.message);
  return out;
}

using Rule = void (*)(const Hir&, Findings&);

Findings run(Rule rule, const Hir& hir) {
  // Each run starts with a new collection, so the counts expected by one case are not raised by
  // another.
  Findings f(kPass);
  rule(hir, f);
  return f;
}

// ---- Shapes --------------------------------------------------------------

TEST(ArrayShapeLiterals, SizesAndLiteralSpellings) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Spelling and size are expected separately, because an entry can be a valid literal and still
  // have no usable size.
  struct Case {
    std::string_view entry;
    bool literal;
    std::optional<uint64_t> size;
  };
  // Surrounding white space, one leading plus and leading zeros are accepted, so " +7\t" and
  // "\n007 " both give 7. A minus sign, a lone sign, a fraction or inner white space makes the
  // entry no literal.
  const std::vector<Case> cases = {
      {"3", true, 3},
      {"0", true, 0},
      {" +7\t", true, 7},
      {"\n007 ", true, 7},
      {"18446744073709551615", true, kMax},
      // Beyond 64 bits: still spelled as a literal, but no size.
      {"18446744073709551616", true, std::nullopt},
      {"99999999999999999999999", true, std::nullopt},
      {"+", false, std::nullopt},
      {"-", false, std::nullopt},
      {"-2", false, std::nullopt},
      {"++2", false, std::nullopt},
      {"", false, std::nullopt},
      {"   ", false, std::nullopt},
      {"1 2", false, std::nullopt},
      {"3a", false, std::nullopt},
      {"n", false, std::nullopt},
      {"1.5", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("entry '{}'", c.entry));
    EXPECT_EQ(shape::is_decimal_literal(c.entry), c.literal);
    EXPECT_EQ(shape::literal_size(c.entry), c.size);
  }
}

TEST(ArrayShapeOfExpr, TopLevelShapes) {
  // The entry " 4 " must read as size 4 despite its blanks. The entry of big is one above the
  // 64-bit maximum, so that axis exists but prints as "?".
  const shape::ArrayDims arrays = {
      {"x", {"3", "n"}}, {"v", {" 4 "}}, {"big", {"18446744073709551616"}}};
  struct Case {
    std::string_view text;
    std::string_view want;  // printed shape, or "-" when undetermined
  };
  // An array literal with rows of equal length has rows and columns as its axes, so three rows of
  // two give [3, 2]. With uneven rows only the length of the first counts: [1, 2; 3] gives [2] and
  // [1; 2, 3] gives [1]. Elements are not looked into, so [x, x] is [2] whatever x is.
  const std::vector<Case> cases = {
      {"x", "[3, ?]"},      {"v", "[4]"},         {"big", "[?]"},
      {"a", "-"},           {"x.y", "-"},         {"2.5", "scalar"},
      {"true", "scalar"},   {"\"s\"", "scalar"},  {"-x", "scalar"},
      {"[1, 2, 3]", "[3]"}, {"[x, x]", "[2]"},    {"[1, 2; 3, 4; 5, 6]", "[3, 2]"},
      {"[1, 2; 3]", "[2]"}, {"[1; 2, 3]", "[1]"}, {"x + 1", "-"},
      {"f(x)", "-"},        {"x[1]", "-"},        {"if c then x else v", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Shape> s = shape::expr_shape(expr(c.text), arrays);
    // The dash stands for an empty optional, which differs from "scalar", the print of a shape
    // that is known to have no axes.
    EXPECT_EQ(s ? shape::shape_str(*s) : "-", c.want);
  }
  // Array literals the reader never produces: no rows, or an empty first row.
  EXPECT_EQ(shape::expr_shape(Expr::array({}), arrays), Shape{});
  // Comparing with Shape{} demands a result that is present and has no axes; an undetermined shape
  // would fail here.
  EXPECT_EQ(shape::expr_shape(Expr::array({{}, {Expr::num(1)}}), arrays), Shape{});
}

TEST(ArrayShapeCompat, CompatibilityAndPrinting) {
  // A default-built axis has no size and is compatible with any size in its position.
  const shape::Axis any;
  struct Case {
    Shape a, b;
    bool compatible;
  };
  // An unknown size does not make up for a different rank: [?] and [?, ?] clash, and so do [3] and
  // [3, 1]. In [?, 2] against [7, 3] the first axis matches, but 2 against 3 decides.
  const std::vector<Case> cases = {
      {{}, {3}, true},      {{2, 2}, {}, true},         {{3}, {3}, true},
      {{3}, {4}, false},    {{3, any}, {3, 5}, true},   {{any, 2}, {7, 3}, false},
      {{3}, {3, 1}, false}, {{any}, {any, any}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shape::shape_str(c.a) + " vs " + shape::shape_str(c.b));
    EXPECT_EQ(shape::shapes_compatible(c.a, c.b), c.compatible);
    // Swapping the operands must not change the answer.
    EXPECT_EQ(shape::shapes_compatible(c.b, c.a), c.compatible);
  }
  EXPECT_EQ(shape::shape_str({}), "scalar");
  EXPECT_EQ(shape::shape_str({any}), "[?]");
  // The highest 64-bit size must print in full, without turning negative.
  EXPECT_EQ(shape::shape_str({3, any, std::numeric_limits<uint64_t>::max()}),
            "[3, ?, 18446744073709551615]");
}

// ---- Dimension entries (I25a) ---------------------------------------------

TEST(ArrayDimsRule, EntriesNamingNothingInADocument) {
  // The entries of p cover the accepted kinds: a number, an ordered set, a parameter, a variable
  // of the same model and a number with a plus sign. None of them may add a finding.
  const Hir hir = resolved(
      R"(<orderedSet name="S"><element>a</element></orderedSet>)" +
      model("M", R"(<parameter name="n"/><parameter name="p" array="3, S, n, k, +4"/>)",
            R"(<variable name="k"/><variable name="x" array="q, -2, 99999999999999999999999"/>)",
            {}) +
      model("N", R"(<parameter name="w" array="n"/>)", "", {}));
  const Lines got = lines(run(check_hir_array_shape, hir));
  const std::string advice_q =
      "declare `<orderedSet name=\"q\">` at top level "
      "(or `<set path=\"q\" …>` inside a "
      "modelType), add a `<parameter name=\"q\">` to "
      "the model, or use a numeric dim";
  // x: "q" and "-2" merge into one finding; the overflowing digit string is
  // a literal. N.w: a parameter of another model does not count.
  ASSERT_EQ(got.size(), 2u) << fmt::format("{}", fmt::join(got, "\n"));
  // Both findings of M.x share code and location, so they become one line with count 2 that keeps
  // the text of the first, the one for q.
  EXPECT_EQ(got[0],
            "error I25a | M.x | array dim `q` is neither a literal, "
            "nor a declared ordered set, "
            "nor a parameter | " +
                advice_q + " | x2");
  // The parameter n is declared in M only, so the entry n in model N names nothing.
  EXPECT_TRUE(got[1].starts_with("error I25a | N.w | array dim `n` is neither")) << got[1];
  EXPECT_TRUE(got[1].ends_with("`<parameter name=\"n\">` to the model, or use a numeric dim | x1"))
      << got[1];
}

TEST(ArrayDimsRule, EntriesOfHandBuiltDeclarations) {
  struct Case {
    const char* label;
    std::vector<std::string> dims;
    Lines want;  // messages with counts
  };
  // Each expected message ends in its count. In the last case the entries "", "q" and "r" yield
  // three findings at M.x, merged under the message of the empty entry.
  const std::vector<Case> cases = {
      {"empty entry", {""}, {"empty array dimension in `array=\"\"`|1"}},
      {"white space only, printed as written",
       {" \t "},
       {"empty array dimension in `array=\" \t \"`|1"}},
      {"untrimmed entries are looked up trimmed", {" 3 ", " n ", "\tS"}, {}},
      {"an unknown entry is printed untrimmed",
       {" q "},
       {"array dim ` q ` is neither a literal, nor a declared ordered set, nor "
        "a parameter|1"}},
      {"a name that only looks negative is found among the declarations", {"-2"}, {}},
      {"the first finding of a declaration keeps its message",
       {"", "q", "r"},
       {"empty array dimension in `array=\"\"`|3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Hir hir;
    kivo_syntax::ast::OrderedSet set;
    set.name = "S";
    hir.ordered_sets.push_back(set);
    Model m;
    m.name = "M";
    // The parameter named "-2" matters for one case: a minus sign rules out a literal, so only the
    // lookup among declarations can accept that entry.
    m.params = {array_var("n", {}), array_var("-2", {})};
    m.vars = {array_var("x", c.dims)};
    hir.models.push_back(m);
    const Findings f = run(check_hir_array_shape, hir);
    Lines got;
    for (const VerifyError& e : f.items()) {
      // The location names model and declaration, which is also why findings of one declaration
      // merge.
      EXPECT_EQ(e.location, "M.x");
      got.push_back(fmt::format("{}|{}", e.message, e.count));
    }
    EXPECT_EQ(got, c.want);
  }
  // The empty-entry advice.
  Hir hir;
  Model m;
  m.name = "M";
  // A parameter holding just a blank goes through the same check as a variable, and here the full
  // line is compared, advice included.
  m.params = {array_var("p", {" "})};
  hir.models.push_back(m);
  EXPECT_EQ(lines(run(check_hir_array_shape, hir)),
            Lines{"error I25a | M.p | empty array dimension in `array=\" \"` | every "
                  "entry in "
                  "`array=\"...\"` must be non-empty (canonical spelling) | x1"});
}

TEST(ArrayDimsRule, ParametersBeforeVariablesAndModelsInOrder) {
  Hir hir;
  for (const char* name : {"A", "B"}) {
    Model m;
    m.name = name;
    // The variable is filled in before the parameter, yet the parameter is expected first, because
    // the rule walks params before vars.
    m.vars = {array_var("v", {"u"})};
    m.params = {array_var("p", {"u"})};
    hir.models.push_back(m);
  }
  const Findings f = run(check_hir_array_shape, hir);
  Lines got;
  for (const VerifyError& e : f.items()) got.push_back(e.location);
  // All four entries are the same unknown name u, but their locations differ, so nothing merges.
  EXPECT_EQ(got, (Lines{"A.p", "A.v", "B.p", "B.v"}));
}

// ---- Reduction axes (I25b) ------------------------------------------------

TEST(ArrayAxisRule, ReductionCalls) {
  struct Case {
    std::string eq;
    Lines want;  // messages
  };
  // The parameter x has one dimension, so 0 is its only valid axis and the printed range is 0..0.
  const std::string x_axis1 =
      "axis 1 out of range for `sum(x, …)`: array rank is 1 (valid axes: 0..0)";
  // Fractions are cut toward zero before the test, so 0.9 and -0.9 both mean axis 0 and pass while
  // 1.9 means axis 1 and fails. The axis 1e30 saturates at the highest signed 64-bit value and is
  // printed as such.
  const std::vector<Case> cases = {
      {"z = sum(x, 1)", {x_axis1}},
      {"sum(x, 1) = z", {x_axis1}},
      {"z = sum(x, -1)",
       {"axis -1 out of range for `sum(x, …)`: array rank is 1 (valid axes: "
        "0..0)"}},
      {"z = sum(x, 0)", {}},
      {"z = sum(x, 0.9)", {}},
      {"z = sum(x, -0.9)", {}},
      {"z = sum(x, 1.9)", {x_axis1}},
      {"z = sum(x, 1e30)",
       {"axis 9223372036854775807 out of range for `sum(x, …)`: array rank is "
        "1 (valid axes: "
        "0..0)"}},
      {"z = max(m, 2)",
       {"axis 2 out of range for `max(m, …)`: array rank is 2 (valid axes: "
        "0..1)"}},
      {"z = min(m, 1) + prod(m, 0) + product(m, 1)", {}},
      {"z = product(m, -3)",
       {"axis -3 out of range for `product(m, …)`: array rank is 2 (valid "
        "axes: 0..1)"}},
      // Not examined: the array is not a plain name of a model array, the
      // axis is not a literal, the argument count differs, or the name is no
      // reduction.
      {"z = sum(2*x, 1)", {}},
      {"z = sum(x, k)", {}},
      {"z = sum(x, 1, 2)", {}},
      {"z = sum(x)", {}},
      {"z = sum(a, 5)", {}},
      {"z = sum(k, 5)", {}},
      {"z = sum(q.x, 5)", {}},
      {"z = mean(x, 5)", {}},
      {"z = sum(x, --1)", {}},
      {"z = sum(x, (1 + 1))", {}},
      // Found at any depth.
      {"z = 1 + f(2 * g([1, if c then h(sum(x, 4)) else 0]))",
       {"axis 4 out of range for `sum(x, …)`: array rank is 1 (valid axes: "
        "0..0)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.eq);
    // Here x has rank 1 and m has rank 2, while k and z are scalars. The names a and q are not
    // declared at all, and neither kind of name is in the array table.
    const Hir hir =
        resolved(model("M", R"(<parameter name="x" array="3"/><parameter name="k"/>)",
                       R"(<variable name="m" array="2, n"/><variable name="z"/>)", {c.eq}));
    EXPECT_EQ(messages(run(check_hir_array_axis, hir)), c.want);
  }
}

TEST(ArrayAxisRule, FindingsOfAModelMergeInCallOrder) {
  // The calls in M give the axes 7, -2 and 9, all invalid for rank 2. They merge into one finding
  // with count 3 whose text comes from axis 7, the first call met. Model N has its own location
  // and so its own line.
  const Hir hir = resolved(model("M", R"(<parameter name="x" array="3, 3"/>)", "",
                                 {"z = f(sum(x, 7), g(max(x, -2)))", "y = min(x, 9)"}) +
                           model("N", R"(<parameter name="x" array="3"/>)", "", {"z = sum(x, 1)"}));
  const Lines got = lines(run(check_hir_array_axis, hir));
  EXPECT_EQ(got, (Lines{"error I25b | M | axis 7 out of range for `sum(x, …)`: array rank is "
                        "2 "
                        "(valid axes: 0..1) | use an axis in 0..1 (rank-1) for `sum(x.…)`; "
                        "negative axis not supported in KIVO | x3",
                        "error I25b | N | axis 1 out of range for `sum(x, …)`: array rank is "
                        "1 "
                        "(valid axes: 0..0) | use an axis in 0..0 (rank-1) for `sum(x.…)`; "
                        "negative axis not supported in KIVO | x1"}));
}

TEST(ArrayAxisRule, HandBuiltAxesAndShadowing) {
  struct Case {
    const char* label;
    Expr axis;
    Lines want;
  };
  // NaN is read as 0, and negating that 0 changes nothing, so both NaN cases name a valid axis.
  const double nan = std::nan("");
  // Saturating at the two ends is not symmetric. A literal of negative infinity reaches the lowest
  // value, ending in 808, while negating 1e30 first caps it at the highest value and then flips
  // the sign, ending in 807.
  const std::vector<Case> cases = {
      {"NaN is axis 0", Expr::num(nan), {}},
      {"negated NaN is axis 0", Expr::neg(Expr::num(nan)), {}},
      {"a negative literal",
       Expr::num(-2),
       {"axis -2 out of range for `sum(x, …)`: array rank is 2 (valid axes: "
        "0..1)"}},
      {"the negation of the lowest value saturates instead of overflowing",
       Expr::neg(Expr::num(-1e30)),
       {"axis 9223372036854775807 out of range for `sum(x, …)`: array rank is "
        "2 (valid axes: 0..1)"}},
      {"a negated huge value saturates low",
       Expr::neg(Expr::num(1e30)),
       {"axis -9223372036854775807 out of range for `sum(x, …)`: array rank is "
        "2 (valid axes: "
        "0..1)"}},
      {"negative infinity",
       Expr::num(-INFINITY),
       {"axis -9223372036854775808 out of range for `sum(x, …)`: array rank is "
        "2 (valid axes: "
        "0..1)"}},
      {"the variable's rank counts", Expr::num(1), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Hir hir;
    Model m;
    m.name = "M";
    // The variable x (rank 2) replaces the parameter x (rank 1).
    m.params = {array_var("x", {"3"})};
    m.vars = {array_var("x", {"3", "3"})};
    // Axis 1 is valid for the variable's rank of 2 but not for the parameter's rank of 1, so the
    // last case fails if the parameter wins.
    m.equations = {equation(Expr::ref({"z"}), Expr::call("sum", {Expr::ref({"x"}), c.axis}))};
    hir.models.push_back(m);
    EXPECT_EQ(messages(run(check_hir_array_axis, hir)), c.want);
  }
}

// ---- Operand shapes (I25c) ------------------------------------------------

TEST(ArrayShapeConsistencyRule, TopLevelArithmetic) {
  struct Case {
    std::string eq;
    Lines want;  // messages
  };
  // Builds the expected text from the operator and the two printed shapes; the shapes appear in
  // operand order, so swapping them gives a different message.
  const auto mismatch = [](std::string_view op, std::string_view l, std::string_view r) {
    return fmt::format(
        "[KIVO-T022] shape mismatch in `{}`: lhs is {}, rhs is "
        "{} — KIVO only supports "
        "scalar×array broadcast",
        op, l, r);
  };
  // The quiet cases have several causes. In w - v the unknown second axis of w matches 5. A number
  // or a negation such as -x counts as a scalar. Undeclared names, dotted names, calls and indexed
  // elements have no determined shape.
  const std::vector<Case> cases = {
      {"z = x + y", {mismatch("+", "[3]", "[4]")}},
      {"x + y = z", {mismatch("+", "[3]", "[4]")}},
      {"z = x - [1, 2; 3, 4]", {mismatch("-", "[3]", "[2, 2]")}},
      {"z = w * x", {mismatch("*", "[3, ?]", "[3]")}},
      {"z = [1, 2] / x", {mismatch("/", "[2]", "[3]")}},
      {"z = x ^ y", {mismatch("^", "[3]", "[4]")}},
      {"z = w - v", {}},
      {"z = v + w", {}},
      {"z = x + [1, 2, 3]", {}},
      {"z = x + 1", {}},
      {"z = 2 * y", {}},
      {"z = -x + y", {}},
      {"z = x + a", {}},
      {"z = x + s.y", {}},
      {"z = x + f(y)", {}},
      {"z = x + y[1]", {}},
      // Only the top of an expression is looked at.
      {"z = (x + y) * 2", {}},
      {"z = f(x + y)", {}},
      {"z = -(x + y)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.eq);
    // The shapes in play are [3] for x, [4] for y, [3, ?] for w and [3, 5] for v. The entry "+4"
    // must count as size 4, since y is printed as [4].
    const Hir hir =
        resolved(model("M", R"(<parameter name="x" array="3"/><parameter name="n"/>)",
                       R"(<variable name="y" array="+4"/><variable name="w" array="3, n"/>)"
                       R"(<variable name="v" array="3, 5"/><variable name="z"/>)",
                       {c.eq}));
    EXPECT_EQ(messages(run(check_hir_array_shape_consistency, hir)), c.want);
  }
}

TEST(ArrayShapeConsistencyRule, OneFindingPerModelWithAdvice) {
  // Both equations of M clash, as x + y and as y * x, and merge into one finding. Plain declares x
  // without dimensions, so that model has no arrays and the rule passes over it.
  const Hir hir =
      resolved(model("M", R"(<parameter name="x" array="3"/><parameter name="y" array="4"/>)", "",
                     {"z = x + y", "z = y * x"}) +
               model("Plain", R"(<parameter name="x"/>)", "", {"z = x + [1, 2]"}));
  // The count is 2, and the operator shown is "+" because the first equation supplies the text.
  EXPECT_EQ(lines(run(check_hir_array_shape_consistency, hir)),
            Lines{"error I25c | M | [KIVO-T022] shape mismatch in `+`: lhs is "
                  "[3], rhs is [4] — "
                  "KIVO only supports scalar×array broadcast | rewrite so the "
                  "two operands have "
                  "the same shape, or broadcast one side through a scalar "
                  "expression (e.g. wrap "
                  "the array in a `for` loop or assign to a scalar "
                  "intermediate) | x2"});
}

// ---- Constant indices (I25d) ----------------------------------------------

TEST(ArrayIndexRule, ConstantIndices) {
  struct Case {
    std::string eq;
    Lines want;  // messages
  };
  // Indices are cut toward zero like axes, but valid ones start at 1. So 0.5 becomes 0 and is
  // reported, while 3.9 becomes 3 and is accepted for size 3.
  const std::vector<Case> cases = {
      {"z = x[4]",
       {"array index 4 out of range for `x[axis 0]` (1-based, size=3): valid "
        "range is 1..=3"}},
      {"x[0] = z",
       {"array index 0 out of range for `x[axis 0]` (1-based, size=3): valid "
        "range is 1..=3"}},
      {"z = x[-1]",
       {"array index -1 out of range for `x[axis 0]` (1-based, size=3): valid "
        "range is 1..=3"}},
      {"z = x[0.5]",
       {"array index 0 out of range for `x[axis 0]` (1-based, size=3): valid "
        "range is 1..=3"}},
      {"z = x[1]", {}},
      {"z = x[3.9]", {}},
      {"z = m[3, 1]",
       {"array index 3 out of range for `m[axis 0]` (1-based, size=2): valid "
        "range is 1..=2"}},
      {"z = p[1, 6]",
       {"array index 6 out of range for `p[axis 1]` (1-based, size=5): valid "
        "range is 1..=5"}},
      // Not examined: an axis without a literal size, a position beyond the
      // rank, an index that is no literal, a name that is no model array,
      // and anything below the top of the expression.
      {"z = m[1, 50]", {}},
      {"z = x[1, 9]", {}},
      {"z = x[k]", {}},
      {"z = x[k + 9]", {}},
      {"z = q[9]", {}},
      {"z = k[9]", {}},
      {"z = sum(x[4])", {}},
      {"z = x[4] + 1", {}},
      {"z = -x[4]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.eq);
    // Only the first axis of m has a literal size. That is why m[3, 1] is reported on axis 0 while
    // m[1, 50] passes, its second axis being sized by the name n.
    const Hir hir = resolved(model(
        "M", R"(<parameter name="x" array="3"/><parameter name="k"/><parameter name="n"/>)",
        R"(<variable name="m" array="2, n"/><variable name="p" array="2, 5"/><variable name="z"/>)",
        {c.eq}));
    EXPECT_EQ(messages(run(check_hir_array_index, hir)), c.want);
  }
}

TEST(ArrayIndexRule, SeveralIndicesMergeAndCarryAdvice) {
  // The first equation breaks both axes, with 0 below 1 and 9 above 5, and the second breaks axis
  // 0 with 3 above 2. That makes three findings in one model.
  const Hir hir = resolved(
      model("M", R"(<parameter name="p" array="2, 5"/>)", "", {"z = p[0, 9]", "y = p[3, 1]"}));
  // The text is that of axis 0 in p[0, 9], because positions are checked from left to right and
  // the first finding keeps its message.
  EXPECT_EQ(lines(run(check_hir_array_index, hir)),
            Lines{"error I25d | M | array index 0 out of range for `p[axis 0]` "
                  "(1-based, size=2): "
                  "valid range is 1..=2 | KIVO uses 1-based indexing (spec "
                  "§7); use an index in "
                  "1..=2 for axis 0 of `p` | x3"});
}

TEST(ArrayIndexRule, HugeIndicesAgainstHugeSizes) {
  // A size at the top of the 64-bit range accepts the highest index; a
  // saturated negative index is still below 1.
  Hir hir;
  Model m;
  m.name = "M";
  // The size is the highest unsigned 64-bit value, about twice the highest index that
  // constant_int() can return, so no positive index can be out of range.
  m.params = {array_var("x", {"18446744073709551615"})};
  // The left index saturates at 9223372036854775807 and fits. The right one saturates first and is
  // then negated, giving -9223372036854775807, which the sign test must catch.
  m.equations = {equation(Expr::index(Expr::ref({"x"}), {Expr::num(1e30)}),
                          Expr::index(Expr::ref({"x"}), {Expr::neg(Expr::num(1e30))}))};
  hir.models.push_back(m);
  EXPECT_EQ(messages(run(check_hir_array_index, hir)),
            Lines{"array index -9223372036854775807 out of range for `x[axis "
                  "0]` (1-based, "
                  "size=18446744073709551615): valid range is "
                  "1..=18446744073709551615"});
}

// ---- All four together ----------------------------------------------------

TEST(ArrayRules, EachRuleOverAllModelsInTurn) {
  // Each rule has one thing to find. In A, the entry u is undeclared, 4 exceeds the size 3, and
  // axis 2 does not exist for rank 2. In B, the shapes [2] and [3] clash.
  const Hir hir = resolved(
      model("A", R"(<parameter name="x" array="3, u"/>)", "", {"z = x[4, 1]", "z = sum(x, 2)"}) +
      model("B", R"(<parameter name="y" array="2"/>)", "", {"z = y + [1, 2, 3]"}));
  Findings f(kPass);
  // All rules write into the same collection, so the order of this list shows in the result.
  for (Rule rule : {check_hir_array_shape, check_hir_array_axis, check_hir_array_shape_consistency,
                    check_hir_array_index})
    rule(hir, f);
  Lines got;
  for (const VerifyError& e : f.items()) got.push_back(fmt::format("{} {}", e.code, e.location));
  // The index finding of A comes after the shape finding of B, since each rule passes over all
  // models before the next rule runs.
  EXPECT_EQ(got, (Lines{"I25a A.x", "I25b A", "I25c B", "I25d A"}));
}

}  // namespace
}  // namespace kivo_hir::check
