/*
 * Checks the purity queries on small expressions built by the test helpers: counting nodes,
 * finding calls, judging a builtin's argument count, spotting impure constant bindings and
 * collecting symbols. Each test builds its own expressions or model, so none depends on another's
 * state.
 */
#include "kivo_structure/opt/purity.hpp"

#include <gtest/gtest.h>

#include "kivo_structure/test_support.hpp"

namespace kivo_structure::opt::purity {
namespace {

using namespace kivo_structure::test_support;

TEST(Purity, NodeCountAndCallSearch) {
  const SymId x{1}, y{2};
  EXPECT_EQ(node_count(C(1)), 1u);
  // Inner nodes count as well as leaves: add, x, mul, 2 and y make 5.
  EXPECT_EQ(node_count(RExpr::add(S(x), RExpr::mul(C(2), S(y)))), 5u);
  EXPECT_EQ(node_count(RExpr::call("f", {S(x), S(y)})), 3u);
  EXPECT_TRUE(contains_any_call(RExpr::add(S(x), RExpr::call("sin", {S(x)}))));
  // An opaque derivative counts as a call though it holds no call node here.
  EXPECT_TRUE(contains_any_call(RExpr::opaque_derivative("f", {S(x)}, y, 0)));
  EXPECT_FALSE(contains_any_call(RExpr::sub(RExpr::der(x), RExpr::pow(S(y), C(2)))));
}

TEST(Purity, ArityTable) {
  struct Case {
    const char* name;
    std::size_t argc;
    bool ok;
  };
  const Case cases[] = {{"max", 0, false}, {"max", 5, true},   {"sin", 2, false}, {"<", 2, true},
                        {"ifelse", 2, false}, {"ifelse", 3, true}, {"not", 1, true}, {"unlisted", 1, true},
                        {"atan2", 2, false}, {"and", 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(builtin_arity_ok(c.name, c.argc), c.ok);
  }
}

TEST(Purity, PureBuiltinsAndImpureConstantBindings) {
  EXPECT_TRUE(is_pure_builtin("sqrt", 1));
  EXPECT_FALSE(is_pure_builtin("atan2", 2));
  EXPECT_FALSE(is_pure_builtin("ext", 1));
  const SymId y{3};
  EXPECT_FALSE(const_binding_with_impure_call(RExpr::mul(C(3), RExpr::call("sin", {C(0.5)}))));
  EXPECT_TRUE(const_binding_with_impure_call(RExpr::add(C(2), RExpr::call("ext", {C(1)}))));
  // Reading a symbol or a derivative makes the binding non-constant, so the impure call no longer
  // matters.
  EXPECT_FALSE(const_binding_with_impure_call(RExpr::call("ext", {S(y)})));
  EXPECT_FALSE(const_binding_with_impure_call(RExpr::add(RExpr::der(y), RExpr::call("ext", {C(1)}))));
}

TEST(Purity, SymbolSets) {
  Flat f;
  const SymId a = var(f, "a"), s = var(f, "s", VarRole::State), d = var(f, "d", VarRole::Discrete);
  EXPECT_EQ(unknowns(f), (SymSet{a, s}));
  Flat g;
  var(g, "d", VarRole::Discrete);
  EXPECT_TRUE(unknowns(g).empty());

  // Starts with d to show that syms_of adds to the set instead of replacing it.
  SymSet set{d};
  const RExpr e = RExpr::add(S(a), RExpr::opaque_derivative("f", {RExpr::der(s)}, a, 0));
  syms_of(e, set);
  EXPECT_EQ(set, (SymSet{a, s, d}));
  // a gets in only as the symbol of the opaque derivative; its plain read in the sum does not
  // count.
  SymSet ds;
  deriv_syms(e, ds);
  EXPECT_EQ(ds, (SymSet{a, s}));
}

}  // namespace
}  // namespace kivo_structure::opt::purity
