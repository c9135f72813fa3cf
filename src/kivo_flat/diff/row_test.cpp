// Tests of the row partials: exact lists, the eligibility test, and agreement
// with the single partial on random rows, column lists and coefficients.
#include "kivo_flat/diff/row.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kivo_flat/diff/diff_test_support.hpp"
#include "kivo_flat/diff/partial.hpp"

namespace kivo_flat::diff::partial {
namespace {

using namespace testing;

// The fixture registers "prop" as a property function and "ext" as an external one, which is what
// makes calls of those names ineligible for the single pass. "foo" is left unregistered on
// purpose: it is neither, so it stands for an ordinary call that has no derivative rule.
class RowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeExterns& f = FakeExterns::install();
    f.properties.insert("prop");
    f.names.insert("ext");
  }
  // An element without a value is rendered as "<absent>", so a missing partial and a zero one stay
  // distinct in the compared lists.
  std::vector<std::string> texts(const std::vector<std::optional<RExpr>>& v) const {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(s.text(e));
    return out;
  }
  // The texts of partial_in column by column (render tells -0 from 0).
  std::vector<std::string> single(const RExpr& row, const std::vector<SymId>& cols,
                                  double der_coeff) const {
    std::vector<std::string> out;
    for (SymId c : cols) out.push_back(s.text(partial_in(row, c, der_coeff)));
    return out;
  }
  Syms s;
};

using Texts = std::vector<std::string>;

// The expected texts pin the raw trees, before any simplify: x * y by x is "(1 * y)", not "y",
// while a product term whose factor has a zero partial is dropped altogether. One absent element
// does not spoil the others, as foo(x) + y shows with "<absent>" for x and "1" for y. The two -0
// cases fix the exception for a bare derivative row: one column keeps "-0", two columns give "0".
TEST_F(RowTest, ExactLists) {
  const double neg_zero = -0.0;
  struct Case {
    const char* name;
    RExpr row;
    std::vector<SymId> cols;
    double der_coeff;
    Texts expected;
  };
  // In the max case the first indicator uses >= and the second >, so a tie counts for one argument
  // only. With x = 2 and y = 3 the arguments are 2 and 6, the indicators 0 and 1, and the partial
  // by x is 3; with y = 1 both arguments are 2, the indicators 1 and 0, and it is 1.
  const Case cases[] = {
      {"no columns", mul(s.X(), call("foo", {s.Y()})), {}, 0, {}},
      {"one column", mul(s.X(), s.Y()), {s.x}, 0, {"(1 * y)"}},
      {"product", mul(s.X(), s.Y()), {s.x, s.y, s.z}, 0, {"(1 * y)", "(x * 1)", "0"}},
      {"difference, reversed columns", sub(s.X(), s.Y()), {s.y, s.x}, 0, {"-1", "1"}},
      {"derivative, -0 coefficient, two columns", RExpr::der(s.x, 1), {s.x, s.y}, neg_zero,
       {"0", "0"}},
      {"derivative, -0 coefficient, one column", RExpr::der(s.x, 1), {s.x}, neg_zero, {"-0"}},
      {"derivative plus symbol, coefficient 0", add(RExpr::der(s.x, 1), s.X()), {s.x, s.y}, 0,
       {"1", "0"}},
      {"derivative plus symbol, coefficient 2", add(RExpr::der(s.x, 1), s.X()), {s.x, s.y}, 2,
       {"(2 + 1)", "0"}},
      {"derivative plus symbol, coefficient 0, one column", add(RExpr::der(s.x, 1), s.X()), {s.x},
       0, {"1"}},
      {"derivative plus symbol, coefficient 2, one column", add(RExpr::der(s.x, 1), s.X()), {s.x},
       2, {"(2 + 1)"}},
      {"call times a constant", mul(C(2), call("sin", {s.X()})), {s.x, s.y}, 0,
       {"(2 * (cos(x) * 1))", "0"}},
      {"function without a rule", add(call("foo", {s.X()}), s.Y()), {s.x, s.y}, 0,
       {"<absent>", "1"}},
      {"duplicate column", mul(s.X(), s.Y()), {s.x, s.y, s.x}, 0, {"(1 * y)", "(x * 1)", "(1 * y)"}},
      {"column not in the row", add(s.Y(), s.Z()), {s.x, s.w}, 0, {"0", "0"}},
      {"quotient", div(s.X(), s.Y()), {s.x, s.y}, 0,
       {"(1 / y)", "(-(x * 1) / (y^2))"}},
      {"power", pow(mul(s.X(), s.Y()), C(3)), {s.x, s.y}, 0,
       {"(3 * (((x * y)^2) * (1 * y)))", "(3 * (((x * y)^2) * (x * 1)))"}},
      {"negation", neg(add(s.X(), s.Y())), {s.y, s.x}, 0, {"-1", "-1"}},
      {"call summing two arguments", call("max", {s.X(), mul(s.X(), s.Y())}), {s.x, s.y}, 0,
       {"((ifelse(>=(x, (x * y)), 1, 0) * 1) + (ifelse(>((x * y), x), 1, 0) * (1 * y)))",
        "(ifelse(>((x * y), x), 1, 0) * (x * 1))"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(partials_row(c.row, c.cols, c.der_coeff)), c.expected);
  }
}

// Eligibility is decided by node kinds alone, anywhere in the tree. A conditional with a constant
// condition is still refused, and so is an exponent written as the negation of 2, because that
// node is not a constant. An unknown function is accepted, since the pass can report its partial
// as absent.
TEST_F(RowTest, Eligibility) {
  struct Case {
    const char* name;
    RExpr row;
    bool expected;
  };
  const Case cases[] = {
      {"arithmetic and built-in calls", add(mul(s.X(), call("sin", {s.Y()})), neg(RExpr::der(s.x, 1))),
       true},
      {"constant power", pow(s.X(), C(2)), true},
      {"unknown function", call("foo", {s.X()}), true},
      {"conditional", add(s.X(), ite(B(true), s.X(), s.Y())), false},
      {"opaque derivative", mul(C(2), RExpr::opaque_derivative("prop", {s.X()}, s.x, 1)), false},
      {"symbolic power", pow(s.X(), s.Y()), false},
      {"negated constant power", pow(s.X(), neg(C(2))), false},
      {"external call deep inside", add(s.X(), call("sin", {call("ext", {s.Y()})})), false},
      {"property call", sub(call("prop", {s.X()}), s.Y()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(can_sparse_row_diff(c.row), c.expected);
  }
}

// Rows that the single pass does not take give partial_in's answers.
TEST_F(RowTest, FallbackRowsMatchSinglePartials) {
  // Each row carries one reason for refusal, in order: a conditional, an opaque derivative, a
  // symbolic exponent, an external call and a property call.
  const RExpr rows[] = {
      add(ite(call("<", {s.X(), s.Y()}), mul(s.X(), s.Y()), s.Z()), s.X()),
      mul(s.Y(), RExpr::opaque_derivative("prop", {s.X()}, s.x, 1)),
      pow(s.X(), s.Y()),
      add(call("ext", {s.X(), C(2)}), s.Y()),
      mul(call("prop", {s.X(), s.Z()}), s.Y()),
  };
  const std::vector<SymId> cols{s.x, s.y, s.z};
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(s.text(rows[i]));
    EXPECT_EQ(texts(partials_row(rows[i], cols, 0.5)), single(rows[i], cols, 0.5));
  }
}

TEST_F(RowTest, RandomRowsMatchSinglePartialsColumnByColumn) {
  std::mt19937 rng(99);
  // The lists cover reversed order, a repeated column (x twice) and w, and each has at least two
  // columns, so a bare derivative row with -0.0 falls under the stated exception in all of them.
  const std::vector<std::vector<SymId>> col_lists{
      {s.x, s.y, s.z}, {s.z, s.x}, {s.y, s.w, s.x, s.z}, {s.x, s.y, s.x}, {s.w, s.y}};
  // NaN is included because it survives arithmetic: a coefficient that reached a column it does
  // not belong to would stay visible in that tree.
  const double coeffs[] = {0.0, 1.5, -0.0, std::numeric_limits<double>::quiet_NaN()};
  int sparse_rows = 0;
  for (int n = 0; n < 120; ++n) {
    // The seed is fixed, so a failing row number n can be met again. The last argument is false
    // for every fourth row, 30 of the 120.
    const RExpr row = random_expr(rng, s, 4, n % 4 != 0);
    sparse_rows += can_sparse_row_diff(row);
    for (const auto& cols : col_lists) {
      for (double c : coeffs) {
        // The one stated difference: a bare Der(col, 1) row with -0.0.
        if (row.is<kivo_core::rexpr::Der>() && c == 0.0 && std::signbit(c)) continue;
        const auto got = partials_row(row, cols, c);
        ASSERT_EQ(got.size(), cols.size());
        for (size_t i = 0; i < cols.size(); ++i) {
          // Presence is compared before content, so two absent partials count as equal and neither
          // optional is read unless both hold a tree.
          const auto want = partial_in(row, cols[i], c);
          // Structural equality treats 0 and -0 alike (the sign of a zero
          // partial is checked by the exact lists above) and NaN unlike
          // itself, so trees holding a NaN coefficient compare as texts.
          const bool same =
              got[i].has_value() == want.has_value() &&
              (!want || (std::isnan(c) ? s.text(*got[i]) == s.text(*want) : *got[i] == *want));
          // A mismatch does not end the test, so one run lists every row, column and coefficient
          // that disagrees.
          if (!same)
            ADD_FAILURE() << fmt::format("row {} column {} der_coeff {}: {}\nrow pass: {}\nsingle:   {}",
                                         n, i, c, s.text(row), s.text(got[i]), s.text(want));
        }
      }
    }
  }
  // Most rows took the single pass, so the comparison tested it.
  EXPECT_GT(sparse_rows, 70);
}

// A very deep row through the single pass.
TEST_F(RowTest, DeepRowDoesNotRecurse) {
  // Even steps add y and odd steps negate, which nests x under 300,000 nodes; one stack frame per
  // level could exhaust the stack. The 150,000 negations cancel in pairs, so the partial by x is
  // mathematically 1, and z does not occur in the row.
  RExpr row = s.X();
  for (int i = 0; i < 300'000; ++i) row = (i % 2) ? neg(row) : add(row, s.Y());
  ASSERT_TRUE(can_sparse_row_diff(row));
  const std::vector<SymId> cols{s.x, s.z};
  const auto d = partials_row(row, cols, 0.0);
  ASSERT_EQ(d.size(), 2u);
  ASSERT_TRUE(d[0].has_value());
  EXPECT_TRUE(*d[0] == *partial_in(row, s.x, 0.0));
  EXPECT_EQ(s.text(d[1]), "0");
}

}  // namespace
}  // namespace kivo_flat::diff::partial
