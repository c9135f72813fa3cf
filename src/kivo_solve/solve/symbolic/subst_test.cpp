/*
 * Checks symbol substitution, with and without cancelling of double negations, and node counting
 * by comparing whole expression trees or exact node counts. The small cases fix the rules for
 * single nodes, while two large inputs show that depth does not exhaust the call stack and that
 * chains of negated aliases do not grow. Each test builds its own expressions and map, so the
 * tests share no state and can run in any order.
 */
#include "kivo_solve/solve/symbolic/subst.hpp"

#include <gtest/gtest.h>

namespace kivo_solve::solve::symbolic::subst {
namespace {

RExpr S(uint32_t i) { return RExpr::sym(SymId{i}); }
RExpr C(double v) { return RExpr::constant(v); }

TEST(SubstituteSyms, OneLevelAndShapePreserving) {
  const SubstMap none;
  const RExpr e = RExpr::add(S(0), RExpr::call("f", {S(1), S(2)}));
  EXPECT_EQ(substitute_syms(e, none), e);
  // The replacement contains the very symbol it replaces, so a second round of substitution would
  // show up as a further added 1.
  SubstMap m{{0, RExpr::add(S(0), C(1))}};
  EXPECT_EQ(substitute_syms(S(0), m), RExpr::add(S(0), C(1)));
  EXPECT_EQ(substitute_syms(S(1), m), S(1));
  EXPECT_EQ(substitute_syms(RExpr::mul(S(0), S(0)), m),
            RExpr::mul(RExpr::add(S(0), C(1)), RExpr::add(S(0), C(1))));
  EXPECT_EQ(substitute_syms(RExpr::der(SymId{0}), m), RExpr::der(SymId{0}));
  // The argument S(0) is rewritten, but the symbol the derivative is taken for stays 0.
  EXPECT_EQ(substitute_syms(RExpr::opaque_derivative("g", {S(0), S(1)}, SymId{0}, 1), m),
            RExpr::opaque_derivative("g", {RExpr::add(S(0), C(1)), S(1)}, SymId{0}, 1));
  // Three different constants, used in reverse order inside the call, would expose children
  // rebuilt in the wrong order.
  SubstMap ab{{0, C(10)}, {1, C(11)}, {2, C(12)}};
  EXPECT_EQ(substitute_syms(RExpr::if_else(S(0), S(1), RExpr::call("h", {S(2), S(1), S(0)})), ab),
            RExpr::if_else(C(10), C(11), RExpr::call("h", {C(12), C(11), C(10)})));
}

TEST(CountNodes, EveryNodeOncePerOccurrence) {
  EXPECT_EQ(count_nodes(C(1)), 1u);
  EXPECT_EQ(count_nodes(RExpr::add(S(0), S(0))), 3u);
  EXPECT_EQ(count_nodes(RExpr::call("f", {S(0), S(1), S(2)})), 4u);
  EXPECT_EQ(count_nodes(RExpr::if_else(S(0), S(1), S(2))), 4u);
  // The same expression used twice counts in full both times: 1 for the product and 3 for each
  // sum, 7 in all.
  const RExpr shared = RExpr::add(S(0), S(1));
  EXPECT_EQ(count_nodes(RExpr::mul(shared, shared)), 7u);
}

TEST(SubstituteSyms, DeepChainsNeedNoCallStack) {
  RExpr deep = S(0);
  // Nests to the left, so the tree is 100000 levels deep. It has 100000 sums, as many S(1) leaves
  // and the one S(0), hence 200001 nodes, and replacing a leaf by a constant leaves that count
  // unchanged.
  for (int i = 0; i < 100000; ++i) deep = RExpr::add(deep, S(1));
  SubstMap m{{1, C(2)}};
  const RExpr out = substitute_syms(deep, m);
  EXPECT_EQ(count_nodes(out), 200001u);
}

TEST(SubstituteSymsCancelling, DoubleNegationsOfSubstitutedValuesCancel) {
  const RExpr negx = RExpr::neg(S(0));
  // Symbol 2 maps to a double negation on purpose: cancelling acts on negations in the input
  // expression, not inside a replacement, so S(2) alone must come back with both.
  const SubstMap m{{1, negx}, {2, RExpr::neg(negx)}, {3, C(-4)}};
  struct Case {
    const char* what;
    RExpr in;
    RExpr out;
  };
  const Case cases[] = {
      {"negated negated alias", RExpr::neg(S(1)), S(0)},
      {"inside a sum", RExpr::add(S(5), RExpr::neg(S(1))), RExpr::add(S(5), S(0))},
      {"written double negation", RExpr::neg(RExpr::neg(S(5))), S(5)},
      {"single negation kept", RExpr::neg(S(5)), RExpr::neg(S(5))},
      {"negated constant is not folded", RExpr::neg(S(3)), RExpr::neg(C(-4))},
      {"unmapped and derivative kept", RExpr::sub(S(6), RExpr::der(SymId{1})), RExpr::sub(S(6), RExpr::der(SymId{1}))},
      {"replacement not rewritten", S(2), RExpr::neg(negx)},
      {"triple negation keeps one", RExpr::neg(RExpr::neg(RExpr::neg(S(5)))), RExpr::neg(S(5))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(substitute_syms_cancelling(c.in, m), c.out);
  }
}

TEST(SubstituteSymsCancelling, ChainOfNegatedAliasesStaysSmall) {
  // x1 = -x0, x2 = -x1, ...: each link substituted into the next, as the
  // causal form does, and every link read once more by a sum.
  constexpr uint32_t kLinks = 20000;
  SubstMap m;
  RExpr sum = C(0);
  for (uint32_t k = 1; k <= kLinks; ++k) {
    // The right side is computed from the links stored so far. Link 1 gives -x0; link 2 negates
    // that and cancels to x0; so odd links hold -x0 and even links x0.
    m.insert_or_assign(k, substitute_syms_cancelling(RExpr::neg(S(k - 1)), m));
    sum = RExpr::add(std::move(sum), S(k));
  }
  EXPECT_EQ(m.at(kLinks), S(0));
  EXPECT_EQ(m.at(kLinks - 1), RExpr::neg(S(0)));
  // Two nodes per link and one per link's value at most: linear in the chain.
  EXPECT_EQ(count_nodes(substitute_syms_cancelling(sum, m)), 1u + kLinks + kLinks + kLinks / 2);
}

}  // namespace
}  // namespace kivo_solve::solve::symbolic::subst
