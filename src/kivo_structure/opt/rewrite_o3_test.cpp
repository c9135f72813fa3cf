/*
 * Checks the folding rules on single expressions and then the pass over a whole model. Results are
 * compared as rendered text where that is enough, and by value or structure for signed zeros, NaN
 * and Bool conditions. The rule count is checked as well, since it shows whether a node was folded
 * or merely rebuilt with the same text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kivo_structure/opt/rewrite.hpp"
#include "kivo_structure/test_support.hpp"

namespace kivo_structure::opt::rewrite {
namespace {

using namespace kivo_structure::test_support;
namespace rx = kivo_core::rexpr;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The model must be declared before the symbols, because their initialisers add entries to it and
// members are initialised in declaration order.
struct FoldFixture : ::testing::Test {
  Flat f;
  SymId x = var(f, "x");
  SymId p = param(f, "p", 2);
  SymId a = var(f, "a"), b = var(f, "b");
};

TEST_F(FoldFixture, FoldsByTheTable) {
  struct Case {
    RExpr in;
    std::string out;
    uint64_t count;
  };
  // The count covers every rule fired below the node too: p + 1 scores one for the parameter and
  // one for the sum. An empty `out` skips the text check; that Bool case is compared by structure
  // after the loop.
  const Case cases[] = {
      {RExpr::add(S(p), C(1)), "3", 2},
      {RExpr::div(C(1), C(0)), "(1 / 0)", 0},
      {RExpr::div(C(0), C(0)), "(0 / 0)", 0},
      {RExpr::if_else(RExpr::boolean(true), RExpr::add(C(1), C(1)), S(x)), "", 1},
      {RExpr::call("ext", {S(p)}), RExpr::call("ext", {C(2)}).render(f.symbols), 1},
      {RExpr::call("atan2", {C(1), C(2)}), RExpr::call("atan2", {C(1), C(2)}).render(f.symbols), 0},
      {RExpr::call("pi", {}), RExpr::call("pi", {}).render(f.symbols), 0},
      {RExpr::call("sqrt", {C(4)}), "2", 1},
      {RExpr::der(p), RExpr::der(p).render(f.symbols), 0},
      {RExpr::mul(S(x), C(1)), "(x * 1)", 0},
      {RExpr::if_else(C(kNaN), S(a), S(b)), "a", 1},
      {RExpr::if_else(C(-0.0), S(a), S(b)), "b", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.render(f.symbols));
    uint64_t count = 0;
    const RExpr out = fold_expr(c.in, f.params, count);
    if (!c.out.empty()) {
      EXPECT_EQ(out.render(f.symbols), c.out);
    }
    EXPECT_EQ(count, c.count);
  }
  // A Bool condition is not folded, but its branches are.
  uint64_t count = 0;
  const RExpr kept = fold_expr(RExpr::if_else(RExpr::boolean(true), RExpr::add(C(1), C(1)), S(x)), f.params, count);
  EXPECT_EQ(kept, RExpr::if_else(RExpr::boolean(true), C(2), S(x)));
}

TEST_F(FoldFixture, NonFiniteAndSignedResults) {
  uint64_t count = 0;
  const RExpr neg0 = fold_expr(RExpr::neg(C(0)), f.params, count);
  ASSERT_TRUE(neg0.is<rx::Const>());
  // A comparison with 0 could not tell -0.0 from 0.0, so the sign bit is read.
  EXPECT_TRUE(std::signbit(neg0.get_if<rx::Const>()->value));
  const RExpr nan_div = fold_expr(RExpr::div(C(1), C(kNaN)), f.params, count);
  EXPECT_TRUE(std::isnan(nan_div.get_if<rx::Const>()->value));
  // The exponent folds to a fraction first, and a negative base with a fractional exponent makes
  // std::pow return NaN.
  const RExpr root = fold_expr(RExpr::pow(C(-8), RExpr::div(C(1), C(3))), f.params, count);
  EXPECT_TRUE(std::isnan(root.get_if<rx::Const>()->value));
  EXPECT_EQ(fold_expr(RExpr::div(C(1), C(-0.0)), f.params, count).kind(), rx::Kind::Div);
  // One for the negation, one for the NaN division and two for the power with its exponent; the
  // division by -0.0 adds none.
  EXPECT_EQ(count, 4u);
}

TEST_F(FoldFixture, RunO3KeepsRowsAndCounts) {
  // Replacing p by 2 and adding 1 are the two rules counted. The other rows hold no parameter and
  // no constant.
  f.push_eq(eq(S(x), RExpr::add(S(p), C(1))));
  f.push_eq(RExpr::sub(S(a), S(b)));
  f.push_eq(RExpr::add(S(a), S(b)));
  const auto r = run_o3(f);
  EXPECT_EQ(r.count, 2u);
  ASSERT_EQ(r.flat.eqs.size(), 3u);
  EXPECT_EQ(r.flat.eqs[0].render(f.symbols), "(x - 3)");
  EXPECT_EQ(r.flat.eqs[1], f.eqs[1]);
  EXPECT_EQ(r.flat.params, f.params);
  EXPECT_TRUE(r.notes.empty());
}

}  // namespace
}  // namespace kivo_structure::opt::rewrite
