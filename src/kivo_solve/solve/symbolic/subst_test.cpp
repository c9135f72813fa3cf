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
  SubstMap m{{0, RExpr::add(S(0), C(1))}};
  EXPECT_EQ(substitute_syms(S(0), m), RExpr::add(S(0), C(1)));
  EXPECT_EQ(substitute_syms(S(1), m), S(1));
  EXPECT_EQ(substitute_syms(RExpr::mul(S(0), S(0)), m),
            RExpr::mul(RExpr::add(S(0), C(1)), RExpr::add(S(0), C(1))));
  EXPECT_EQ(substitute_syms(RExpr::der(SymId{0}), m), RExpr::der(SymId{0}));
  EXPECT_EQ(substitute_syms(RExpr::opaque_derivative("g", {S(0), S(1)}, SymId{0}, 1), m),
            RExpr::opaque_derivative("g", {RExpr::add(S(0), C(1)), S(1)}, SymId{0}, 1));
  SubstMap ab{{0, C(10)}, {1, C(11)}, {2, C(12)}};
  EXPECT_EQ(substitute_syms(RExpr::if_else(S(0), S(1), RExpr::call("h", {S(2), S(1), S(0)})), ab),
            RExpr::if_else(C(10), C(11), RExpr::call("h", {C(12), C(11), C(10)})));
}

TEST(CountNodes, EveryNodeOncePerOccurrence) {
  EXPECT_EQ(count_nodes(C(1)), 1u);
  EXPECT_EQ(count_nodes(RExpr::add(S(0), S(0))), 3u);
  EXPECT_EQ(count_nodes(RExpr::call("f", {S(0), S(1), S(2)})), 4u);
  EXPECT_EQ(count_nodes(RExpr::if_else(S(0), S(1), S(2))), 4u);
  const RExpr shared = RExpr::add(S(0), S(1));
  EXPECT_EQ(count_nodes(RExpr::mul(shared, shared)), 7u);
}

TEST(SubstituteSyms, DeepChainsNeedNoCallStack) {
  RExpr deep = S(0);
  for (int i = 0; i < 100000; ++i) deep = RExpr::add(deep, S(1));
  SubstMap m{{1, C(2)}};
  const RExpr out = substitute_syms(deep, m);
  EXPECT_EQ(count_nodes(out), 200001u);
}

}  // namespace
}  // namespace kivo_solve::solve::symbolic::subst
