// Tests of constant folding, static exclusion of instances, the top-level
// comma split and the built-in scalar names.
#include "kivo_hir/conditions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kivo_hir/records.hpp"
#include "kivo_syntax/expr.hpp"

namespace kivo_hir {
namespace {

using kivo_core::Expr;

// A text that does not parse marks the running test as failed without stopping it. The literal 0
// returned in its place lets the remaining cases of the table still run.
Expr parsed(const std::string& text) {
  auto r = kivo_syntax::expr::parse(text);
  if (!r.ok()) ADD_FAILURE() << "does not parse: " << text;
  return r.ok() ? *r : Expr::num(0);
}

// These cases pass raw text, because `is_statically_excluded` parses the condition itself and a
// text that does not parse is a valid input. Only a fold to exactly false excludes. In "useValve
// and 1 > 0" the first operand folds to nothing, so the second is not looked at, the whole is
// nothing and the instance stays.
TEST(ConditionsTest, StaticExclusionOfConditionTexts) {
  struct Case {
    std::optional<std::string> condition;
    bool excluded;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false},
      {"1 > 2", true},
      {"2 > 1", false},
      {"false", true},
      {"true", false},
      {"0", true},
      {"1", false},
      {"0.5", false},
      {"-0", true},         // negative zero is zero
      {"0 / 0", false},     // NaN is not equal to zero, so true
      {"not (1 == 1)", true},
      {"useValve and 1 > 0", false},
      {"1 > 0 and useValve", false},
      {"false and useValve", true},
      {"true or useValve", false},
      {"useValve or true", false},
      {"false or 1 < 0", true},
      {"(1 > 2", false},    // does not parse: never excluded
      {"", false},          // an empty expression does not parse
      {"2 ^ 3 == 8", false},
      {"2 ^ 3 != 8", true},
      {"1 / 0 > 1e308", false},
      {"PI > 10", false},   // a reference is not constant
      {"\"a\" == \"a\"", false},
  };
  for (const Case& c : cases) {
    // A case without a condition has no text to show, so the trace prints a placeholder for it.
    SCOPED_TRACE(c.condition.value_or("<none>"));
    Instance inst;
    inst.condition = c.condition;
    EXPECT_EQ(inst.is_statically_excluded(), c.excluded);
  }
}

// Unlike the exclusion test, this one tells false from "not constant". The first operand decides
// whether the second is read: "useValve and false" gives nothing although no value of `useValve`
// could make it true, while "false and useValve" gives false.
TEST(ConditionsTest, BoolFoldOfTexts) {
  struct Case {
    std::string text;
    std::optional<bool> want;
  };
  const std::vector<Case> cases = {
      {"false and useValve", false},
      {"true or useValve", true},
      {"useValve or true", std::nullopt},
      {"useValve and false", std::nullopt},
      {"true and useValve", std::nullopt},
      {"not useValve", std::nullopt},
      {"not not true", true},
      {"2 ^ 3 == 8", true},
      {"1 / 0 > 1e308", true},
      {"0 / 0 == 0 / 0", false},
      {"0 / 0 < 1", false},
      {"0 / 0 != 0 / 0", true},
      {"1 <= 1 and 2 >= 3", false},
      {"1 + 2 * 3 == 7", true},
      {"-(2 - 5) == 3", true},
      {"true == 1", true},
      {"max(1, 2) > 0", std::nullopt},
      {"if true then 1 else 0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(const_eval_bool(parsed(c.text)), c.want);
  }
}

// Calls built by hand fix the operator name and the argument count exactly, independent of the
// parser. "AND" with two arguments reaches the comparison branch and is no comparison, so it gives
// nothing; "and" with three arguments falls through to the numeric fold, which rejects calls.
TEST(ConditionsTest, BoolFoldOfOperatorCalls) {
  const Expr t = Expr::boolean(true);
  const Expr f = Expr::boolean(false);
  const Expr x = Expr::ref({"x"});
  struct Case {
    const char* label;
    Expr e;
    std::optional<bool> want;
  };
  const std::vector<Case> cases = {
      {"&& short-circuits on false", Expr::call("&&", {f, x}), false},
      {"|| short-circuits on true", Expr::call("||", {t, x}), true},
      {"|| of false folds the second", Expr::call("||", {f, f}), false},
      {"! negates", Expr::call("!", {f}), true},
      {"names are case-sensitive", Expr::call("AND", {f, x}), std::nullopt},
      {"and with three arguments is no operator", Expr::call("and", {f, f, f}), std::nullopt},
      {"not with two arguments is no operator", Expr::call("not", {t, t}), std::nullopt},
      {"comparison with one argument", Expr::call("<", {t}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(const_eval_bool(c.e), c.want);
  }
}

// Results are compared exactly, without a tolerance. "10 - 4 - 3" also pins the grouping: from the
// left it is 3, from the right it would be 9.
TEST(ConditionsTest, NumFold) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string text;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {"1 / 0", inf},
      {"-1 / 0", -inf},
      {"2 ^ 0.5", std::sqrt(2.0)},
      {"10 - 4 - 3", 3.0},
      {"true + true", 2.0},
      {"1 + x", std::nullopt},
      {"x + 1", std::nullopt},
      {"\"s\"", std::nullopt},
      {"a[1]", std::nullopt},
      {"1 > 0", std::nullopt},  // a comparison is a call, not a number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(const_eval_num(parsed(c.text)), c.want);
  }
  // NaN is unequal to itself, so an expected NaN in the table above could not match. It is checked
  // apart, and the assertion on `has_value` ends the test before an empty optional would be read.
  const std::optional<double> nan = const_eval_num(parsed("0 / 0"));
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
  // A reference never folds, even one named like a built-in constant.
  EXPECT_EQ(const_eval_num(Expr::ref({"pi"})), std::nullopt);
}

TEST(ConditionsTest, DeepExpressionsFoldWithoutRecursion) {
  // A left spine of additions and a chain of "and"s far deeper than any
  // call stack would allow a recursive fold.
  Expr sum = Expr::num(0);
  Expr all = Expr::boolean(true);
  for (int i = 0; i < 60000; ++i) {
    // The expression so far becomes the left operand, and below the first argument, so each round
    // adds one level on the side that is folded first.
    sum = Expr::add(sum, Expr::num(1));
    all = Expr::call("and", {all, Expr::boolean(true)});
  }
  // Whole numbers of this size are exact in a double, so 60000 additions of 1 leave no rounding
  // error and equality holds.
  EXPECT_EQ(const_eval_num(sum), 60000.0);
  EXPECT_EQ(const_eval_bool(all), true);
  // The comparison takes its operands through the numeric fold, so the deep sum is also covered
  // when reached from the boolean fold.
  EXPECT_EQ(const_eval_bool(Expr::call("==", {sum, Expr::num(60000)})), true);
}

TEST(ConditionsTest, SplitTopCommas) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // In the last case the literal is written in two pieces because a hex escape takes in every hex
  // digit that follows, and the letter "a" is one. In "x), y, z" the depth is -1 at both commas,
  // and a comma cuts only at depth 0.
  const std::vector<Case> cases = {
      {"", {}},
      {"   ", {}},
      {"a, b", {"a", "b"}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a"}},
      {",a", {"", "a"}},
      {"f(x, y), g", {"f(x, y)", "g"}},
      {"p(a = 1, b = 2), q(c = 3)", {"p(a = 1, b = 2)", "q(c = 3)"}},
      {"a[1, 2], b", {"a[1", "2]", "b"}},  // only parentheses nest
      {"x), y, z", {"x), y, z"}},            // below depth zero no comma cuts
      {"x), (y), z", {"x), (y), z"}},
      {"\xC2\xA0" "a\xE2\x80\x83, b", {"a", "b"}},  // Unicode blanks are trimmed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_top_commas(c.text), c.want);
  }
}

// Names match exactly: a capital letter or a trailing blank makes the name unknown, since nothing
// is trimmed or lowercased first.
TEST(ConditionsTest, BuiltinScalarNames) {
  struct Case {
    std::string name;
    bool want;
  };
  const std::vector<Case> cases = {
      {"real", true},    {"integer", true}, {"boolean", true}, {"string", true},
      {"complex", true}, {"Real", false},   {"real ", false},  {"", false},
      {"float", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_builtin_scalar(c.name), c.want);
  }
  // The table behind the test is checked in both directions, from name to kind and from kind to
  // name.
  EXPECT_EQ(scalar_kind_of("complex"), ScalarKind::Complex);
  EXPECT_EQ(scalar_kind_name(ScalarKind::Boolean), "boolean");
}

}  // namespace
}  // namespace kivo_hir
