#include "kivo_structure/alg.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "kivo_core/sym.hpp"

namespace kivo_structure::alg {
namespace {

using kivo_core::sym::Symbols;

struct AlgFixture : ::testing::Test {
  Symbols symbols;
  SymId t = symbols.intern("t");  // index 0
  SymId y = symbols.intern("y");  // index 1: probe value 2
  SymId x = symbols.intern("x");
  SymId z = symbols.intern("z");
  RExpr X = RExpr::sym(x), Y = RExpr::sym(y), Z = RExpr::sym(z);
  static RExpr c(double v) { return RExpr::constant(v); }
  std::string text(const RExpr& e) const { return e.render(symbols); }
};

TEST_F(AlgFixture, SplitsFollowTheRulesUnsimplified) {
  struct Case {
    RExpr e;
    std::string coeff, rest;
  };
  const Case cases[] = {
      {X, "1", "0"},
      {Y, "0", "y"},
      {RExpr::der(x), "0", text(RExpr::der(x))},
      {RExpr::add(RExpr::mul(c(2), X), c(3)), text(RExpr::add(RExpr::mul(c(1), c(2)), c(0))),
       text(RExpr::add(RExpr::mul(c(0), c(2)), c(3)))},
      {RExpr::pow(Y, c(1)), "0", text(Y)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(text(k.e));
    const auto s = linear_in(k.e, x);
    ASSERT_TRUE(s);
    EXPECT_EQ(text(s->coeff), k.coeff);
    EXPECT_EQ(text(s->rest), k.rest);
  }
}

TEST_F(AlgFixture, NonAffineShapesHaveNoSplit) {
  const RExpr cases[] = {
      RExpr::mul(X, X),
      RExpr::div(c(2), X),
      RExpr::pow(X, c(1)),
      RExpr::pow(X, c(2)),
      RExpr::pow(Y, c(2)),
      RExpr::add(Y, RExpr::call("sin", {Z})),
      RExpr::add(X, RExpr::if_else(Z, c(1), c(2))),
      RExpr::opaque_derivative("f", {Y}, x, 0),
  };
  for (const auto& e : cases) {
    SCOPED_TRACE(text(e));
    EXPECT_FALSE(linear_in(e, x));
  }
}

// A call or a conditional anywhere a split is looked for leaves the row
// solvable for none of its unknowns; one inside an opaque derivative's
// arguments, which the split never looks at, does not.
TEST_F(AlgFixture, CallsAndConditionalsLeaveNoUnknownSolvable) {
  using R = RExpr;
  struct Case {
    RExpr e;
    bool holds;
  };
  const Case cases[] = {
      {R::add(R::mul(c(4), R::add(R::sub(X, R::mul(c(2), Y)), Z)), R::call("exp", {Y})), true},
      {R::call("sin", {X}), true},
      {R::neg(R::sub(X, R::mul(Y, R::if_else(Z, c(1), c(2))))), true},
      {R::div(R::add(X, Y), R::pow(Z, R::call("abs", {c(-1)}))), true},
      {R::sub(R::mul(c(2), X), R::add(Y, R::opaque_derivative("f", {R::call("g", {Z})}, z, 0))), false},
      {R::add(R::mul(c(2), X), R::der(y)), false},
      {R::add(R::mul(X, Y), R::div(Z, c(2))), false},
      {c(1), false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(text(k.e));
    EXPECT_EQ(holds_call_or_conditional(k.e), k.holds);
    std::size_t solvable = 0;
    for (const SymId u : {x, y, z}) {
      if (!k.holds) {
        solvable += solve_for(k.e, u).has_value();
        continue;
      }
      EXPECT_FALSE(linear_in(k.e, u));
      EXPECT_FALSE(solve_for(k.e, u));
    }
    // The rows without one that are affine in some unknown stay solvable.
    if (!k.holds && contains_sym(k.e, x)) {
      EXPECT_GT(solvable, 0u);
    }
  }
}

TEST_F(AlgFixture, SolvesTheKnownRows) {
  const auto a = solve_for(RExpr::add(RExpr::mul(c(2), X), c(3)), x);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->is<kivo_core::rexpr::Const>());
  EXPECT_EQ(a->get_if<kivo_core::rexpr::Const>()->value, -1.5);

  const auto b = solve_for(RExpr::sub(X, Y), x);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, Y);

  // Der(x) - x is affine in x; the solution still mentions Der(x).
  const auto d = solve_for(RExpr::sub(RExpr::der(x), X), x);
  ASSERT_TRUE(d);
  EXPECT_TRUE(contains_sym(*d, x));
}

TEST_F(AlgFixture, RefusesVanishingCoefficients) {
  // (y - 2)·x: zero at the probe point (y has index 1, value 2).
  EXPECT_FALSE(solve_for(RExpr::mul(RExpr::sub(Y, c(2)), X), x));
  EXPECT_FALSE(is_affine_in(RExpr::mul(RExpr::sub(Y, c(2)), X), x));
  EXPECT_FALSE(solve_for(RExpr::sub(X, X), x));
  EXPECT_FALSE(solve_for(RExpr::mul(RExpr::der(y), X), x));
  EXPECT_FALSE(solve_for(RExpr::add(Y, RExpr::call("sin", {Z})), y));
  // y - 3 is non-zero at the probe point.
  EXPECT_TRUE(solve_for(RExpr::mul(RExpr::sub(Y, c(3)), X), x));
  // A row that does not mention the unknown is not affine in it.
  EXPECT_FALSE(is_affine_in(Y, x));
  EXPECT_TRUE(is_affine_in(RExpr::add(X, Y), x));
}

TEST_F(AlgFixture, VanishingProbe) {
  EXPECT_TRUE(coefficient_vanishes(RExpr::sub(c(1), c(1))));
  EXPECT_TRUE(coefficient_vanishes(c(-0.0)));
  EXPECT_FALSE(coefficient_vanishes(c(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_FALSE(coefficient_vanishes(RExpr::opaque_derivative("f", {Y}, y, 0)));
  EXPECT_TRUE(coefficient_vanishes(RExpr::sub(RExpr::sym(t), c(1))));  // t has index 0: value 1
  EXPECT_FALSE(coefficient_vanishes(RExpr::sub(RExpr::sym(t), c(1.5))));
}

TEST_F(AlgFixture, ContainsAndMaxSym) {
  EXPECT_TRUE(contains_sym(RExpr::der(x), x));
  EXPECT_TRUE(contains_sym(RExpr::call("f", {c(1), X}), x));
  EXPECT_FALSE(contains_sym(RExpr::opaque_derivative("f", {Y}, x, 0), x));
  EXPECT_EQ(max_sym(c(4)), 0u);
  EXPECT_EQ(max_sym(RExpr::add(Y, RExpr::der(z))), z.value);
  EXPECT_EQ(max_sym(RExpr::opaque_derivative("f", {Y}, z, 0)), z.value);
}

TEST_F(AlgFixture, ZeroTestsOfSimplifiedCoefficients) {
  // (x - x)·y: the left coefficient 1 - 1 simplifies to 0; the split's
  // coefficient 0·(x - x) vanishes.
  EXPECT_FALSE(solve_for(RExpr::mul(RExpr::sub(X, X), Y), x));
  // (0/0)·x: 0/0 does not simplify, so x's coefficient is not zero.
  EXPECT_FALSE(linear_in(RExpr::mul(RExpr::div(c(0), c(0)), RExpr::mul(X, Y)), x));
  // (0/2)·y + x: 0/2 simplifies to 0, so the product is split over y.
  const auto s = solve_for(RExpr::add(RExpr::mul(RExpr::div(c(0), c(2)), Y), X), x);
  ASSERT_TRUE(s);
  EXPECT_EQ(text(*s), "0");
}

TEST_F(AlgFixture, DeepProductsStayLinear) {
  // ((x·2)·2)·…: the coefficient deepens with the row; its zero tests must
  // not simplify it again at every level.
  RExpr e = X;
  for (int i = 0; i < 30000; ++i) e = RExpr::mul(e, c(1.0));
  const auto s = linear_in(RExpr::sub(e, c(3)), x);
  ASSERT_TRUE(s);
}


// The one-walk scores must equal what linear_in and simplify give for every
// unknown: the same split existence and bit for bit the same coefficient
// constant (sign of zero and NaN included).
struct ScoreCheck {
  const AlgFixture& fx;
  std::vector<SymId> xs;
  void check(const RExpr& e) const {
    std::vector<AffineScore> got;
    affine_scores(e, xs, got);
    ASSERT_EQ(got.size(), xs.size());
    for (std::size_t i = 0; i < xs.size(); ++i) {
      SCOPED_TRACE(fx.text(e) + " in " + fx.text(RExpr::sym(xs[i])));
      const auto split = linear_in(e, xs[i]);
      ASSERT_EQ(got[i].affine, split.has_value());
      if (!split) continue;
      const auto want = kivo_core::rexpr::const_value(split->coeff.simplify());
      ASSERT_EQ(got[i].coeff.has_value(), want.has_value());
      if (!want) continue;
      if (std::isnan(*want)) {
        EXPECT_TRUE(std::isnan(*got[i].coeff));
      } else {
        uint64_t a = 0, b = 0;
        std::memcpy(&a, &*want, sizeof a);
        std::memcpy(&b, &*got[i].coeff, sizeof b);
        EXPECT_EQ(a, b) << *want << " vs " << *got[i].coeff;
      }
    }
  }
};

TEST_F(AlgFixture, RowScoresEqualTheSplitsCoefficients) {
  using R = RExpr;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const RExpr rows[] = {
      X,
      c(4),
      R::neg(X),
      R::neg(c(-0.0)),
      R::neg(R::neg(R::mul(c(-0.0), X))),
      R::sub(R::neg(Y), R::mul(c(-0.0), X)),
      R::add(R::mul(c(2), X), R::mul(c(3), Y)),
      R::sub(R::mul(X, c(2)), R::div(Y, c(4))),
      R::div(X, c(0)),
      R::div(X, R::sub(Y, Y)),
      R::div(X, R::sub(c(2), c(2))),
      R::div(R::add(X, Y), R::sub(Z, c(1))),
      R::mul(R::div(c(0), c(0)), R::mul(X, Y)),
      R::mul(R::div(Y, c(0)), X),
      R::add(R::mul(R::div(c(0), c(2)), Y), X),
      R::pow(R::add(X, Y), c(1)),
      R::pow(Y, c(1)),
      R::pow(X, R::sub(c(2), c(1))),
      R::pow(Y, c(0)),
      R::mul(R::pow(Y, c(0)), X),
      R::mul(R::mul(R::mul(X, c(2)), R::sub(Z, c(3))), c(0.5)),
      R::mul(R::mul(c(2), c(3)), R::mul(c(4), R::add(X, R::mul(c(5), Y)))),
      R::mul(R::sub(X, X), Y),
      R::mul(X, X),
      R::mul(X, Y),
      R::add(R::mul(c(nan), X), Y),
      R::mul(c(0), R::mul(c(nan), X)),
      R::add(X, R::if_else(Z, c(1), c(2))),
      R::add(R::mul(c(3), X), R::call("sin", {Y})),
      R::add(R::mul(c(3), X), R::call("noEvent", {c(2)})),
      R::mul(R::call("noEvent", {c(2)}), X),
      R::add(X, R::opaque_derivative("f", {Y}, x, 0)),
      R::add(X, R::opaque_derivative("f", {X}, y, 0)),
      R::sub(R::der(x), R::mul(c(2), X)),
      R::mul(R::der(y), X),
      R::sub(R::add(R::mul(c(1e300), X), R::mul(c(1e300), X)), R::mul(c(-1e300), Z)),
      R::add(R::mul(c(2), X), R::sub(R::mul(c(-2), X), R::neg(R::mul(c(0.0), Y)))),
  };
  const ScoreCheck check{*this, {x, y, z, t}};
  for (const auto& e : rows) check.check(e);
}

TEST_F(AlgFixture, RowScoresEqualTheSplitsOnGeneratedRows) {
  using R = RExpr;
  std::mt19937 rng(38);
  const double constants[] = {0.0, -0.0, 1.0, -1.0, 2.0, 0.5, 3.0};
  const SymId names[] = {x, y, z};
  // Random rows of sums, products, quotients, negations and powers over
  // three unknowns and a few constants; depth-limited.
  auto gen = [&](auto&& self, int depth) -> RExpr {
    const int pick = static_cast<int>(rng() % (depth <= 0 ? 3u : 10u));
    switch (pick) {
      case 0: return c(constants[rng() % std::size(constants)]);
      case 1:
      case 2: return R::sym(names[rng() % std::size(names)]);
      case 3: return R::neg(self(self, depth - 1));
      case 4: return R::add(self(self, depth - 1), self(self, depth - 1));
      case 5: return R::sub(self(self, depth - 1), self(self, depth - 1));
      case 6: return R::mul(self(self, depth - 1), self(self, depth - 1));
      case 7: return R::div(self(self, depth - 1), self(self, depth - 1));
      case 8: return R::pow(self(self, depth - 1), rng() % 2 ? c(1) : self(self, depth - 1));
      default: return R::mul(c(constants[rng() % std::size(constants)]), self(self, depth - 1));
    }
  };
  const ScoreCheck check{*this, {x, y, z}};
  for (int i = 0; i < 3000; ++i) {
    check.check(gen(gen, 6));
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace kivo_structure::alg
