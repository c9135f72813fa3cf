/*
 * Checks both Jacobian builders and the leaf mapping on small hand-made models. The Jacobian tests
 * build the tapes, evaluate them at chosen table values through evaluate, and compare row, column
 * and number with partials worked out by hand. Further cases check that an expression the builders
 * cannot handle gives no result at all, not a shortened one.
 */
#include "kivo_solve/solve/rhs_jac.hpp"

#include <gtest/gtest.h>

#include "kivo_structure/test_support.hpp"

namespace kivo_solve::solve::rhs_jac {
namespace {

using namespace kivo_structure::test_support;

// (row, column, value) of every tape evaluated at the given value tables.
std::vector<std::tuple<std::size_t, std::size_t, double>> evaluate(const std::vector<JacTape>& tapes,
                                                                   const std::vector<double>& values,
                                                                   const std::vector<double>& derivs) {
  const auto env = kivo_eval::Env::bare(values, derivs);
  std::vector<std::tuple<std::size_t, std::size_t, double>> out;
  for (const auto& t : tapes) {
    auto v = t.tape.eval(env);
    EXPECT_TRUE(v.ok());
    // A failed evaluation is reported by the line above and also enters the list as -999.0, a
    // value none of the expected lists contains, so the comparison fails too.
    out.emplace_back(t.row, t.col, v.ok() ? *v : -999.0);
  }
  return out;
}

using Entries = std::vector<std::tuple<std::size_t, std::size_t, double>>;

TEST(ImplicitJacTapes, DifferentiatesIncidentColumnsOnly) {
  // Der(x) - (a*z + x) = 0 and z - 2*x = 0; columns: z (0), Der(x) (1).
  Flat f;
  const SymId x = var(f, "x", VarRole::State, 0.0);
  const SymId z = var(f, "z", VarRole::Algebraic, 0.0);
  const SymId a = param(f, "a", 3.0);
  f.eqs = {eq(RExpr::der(x), RExpr::add(RExpr::mul(S(a), S(z)), S(x))), eq(S(z), RExpr::mul(C(2.0), S(x)))};
  // These are positions in f.vars, where x was declared first and z second. They are not symbol
  // indexes.
  const std::vector<std::size_t> algebraics = {1}, states = {0};
  const std::vector<std::vector<std::size_t>> incidence = {{0, 1}, {0}};
  auto tapes = build_explicit_jac_tapes(f, algebraics, states, incidence);
  ASSERT_TRUE(tapes.has_value());
  std::vector<double> values(f.symbols.size(), 0.0), derivs(f.symbols.size(), 0.0);
  values[a.index()] = 3.0;
  // No expected entry depends on x: its value is not a column, and the partials here are -a, 1 and
  // 1. The term 2*x in the second row therefore leaves no trace.
  values[x.index()] = 7.0;
  EXPECT_EQ(evaluate(*tapes, values, derivs), (Entries{{0, 0, -3.0}, {0, 1, 1.0}, {1, 0, 1.0}}));
}

TEST(ImplicitJacTapes, StateValuesAndDerivativesComeBackInTheTapes) {
  // Der(x)*x - z = 0: d/dDer(x) = x must read the state's value slot, and
  // Der(x)^2 - z: d/dDer(x) = 2*Der(x) its derivative slot.
  Flat f;
  const SymId x = var(f, "x", VarRole::State, 0.0);
  const SymId z = var(f, "z", VarRole::Algebraic, 0.0);
  f.eqs = {eq(RExpr::mul(RExpr::der(x), S(x)), S(z)), eq(RExpr::mul(RExpr::der(x), RExpr::der(x)), S(z))};
  const std::vector<std::size_t> algebraics = {1}, states = {0};
  const std::vector<std::vector<std::size_t>> incidence = {{0, 1}, {0, 1}};
  auto tapes = build_explicit_jac_tapes(f, algebraics, states, incidence);
  ASSERT_TRUE(tapes.has_value());
  std::vector<double> values(f.symbols.size(), 0.0), derivs(f.symbols.size(), 0.0);
  // The two numbers differ so that a mix-up of slots shows. Row 0 must give x = 5 and row 1 must
  // give 2*0.25 = 0.5; reading the wrong tables would give 0.25 and 10.
  values[x.index()] = 5.0;
  derivs[x.index()] = 0.25;
  EXPECT_EQ(evaluate(*tapes, values, derivs), (Entries{{0, 0, -1.0}, {0, 1, 5.0}, {1, 0, -1.0}, {1, 1, 0.5}}));
}

TEST(ImplicitJacTapes, AbsentForRowsItCannotDifferentiate) {
  // The row is a function of the symbols because each case builds its own model. The incidence
  // belongs to that row alone, and the row before it uses {0}.
  struct Case {
    const char* name;
    std::function<RExpr(SymId x, SymId z)> row;
    std::vector<std::size_t> incidence;
  };
  const std::vector<Case> cases = {
      {"derivative of an algebraic unknown", [](SymId, SymId z) { return eq(RExpr::der(z), C(1.0)); }, {0}},
      {"second derivative", [](SymId x, SymId) { return eq(RExpr::der(x, 2), C(1.0)); }, {1}},
      {"call without derivative rule",
       [](SymId x, SymId z) { return eq(RExpr::der(x), RExpr::call("no_such_function", {S(z)})); }, {0, 1}},
  };
  for (const auto& c : cases) {
    Flat f;
    const SymId x = var(f, "x", VarRole::State, 0.0);
    const SymId z = var(f, "z", VarRole::Algebraic, 0.0);
    // A second, harmless row: one bad row spoils the whole model.
    f.eqs = {eq(S(z), C(1.0)), c.row(x, z)};
    const std::vector<std::size_t> algebraics = {1}, states = {0};
    const std::vector<std::vector<std::size_t>> incidence = {{0}, c.incidence};
    EXPECT_FALSE(build_explicit_jac_tapes(f, algebraics, states, incidence).has_value()) << c.name;
  }
  // Without unknowns the builder must return a list that is present but empty, not the absent
  // result of the cases above.
  Flat empty;
  auto none = build_explicit_jac_tapes(empty, {}, {}, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(StateJacTapes, EntriesOfEachDerivativeExpression) {
  // x' = x*y, y' = 3 (no state), w' = 0*x + w.
  Flat f;
  const SymId x = var(f, "x", VarRole::State, 0.0);
  const SymId y = var(f, "y", VarRole::State, 0.0);
  const SymId w = var(f, "w", VarRole::State, 0.0);
  const std::vector<RExpr> rhs = {RExpr::mul(S(x), S(y)), C(3.0), RExpr::add(RExpr::mul(C(0.0), S(x)), S(w))};
  const std::vector<std::size_t> states = {0, 1, 2};
  auto sj = build_direct_state_jac_tapes(f, states, rhs);
  ASSERT_TRUE(sj.has_value());
  // Row 1 is missing because 3 mentions no state, and (2, 0) is missing because the partial of 0*x
  // simplifies to 0.
  EXPECT_EQ(sj->pattern, (std::vector<JacPosition>{{0, 0}, {0, 1}, {2, 2}}));
  std::vector<double> values(f.symbols.size(), 0.0), derivs(f.symbols.size(), 0.0);
  values[x.index()] = 2.0;
  values[y.index()] = 5.0;
  values[w.index()] = 9.0;
  // With x = 2 and y = 5, the partials of x*y are y = 5 by x and x = 2 by y. The value 9 of w
  // plays no part, since the partial of w by itself is 1.
  EXPECT_EQ(evaluate(sj->tapes, values, derivs), (Entries{{0, 0, 5.0}, {0, 1, 2.0}, {2, 2, 1.0}}));

  // The derivative stands in the first expression only, yet the two constant rows must not be
  // returned on their own.
  const std::vector<RExpr> with_der = {RExpr::der(y), C(1.0), C(1.0)};
  EXPECT_FALSE(build_direct_state_jac_tapes(f, states, with_der).has_value());
}

TEST(MapLeaves, RebuildsDeepTreesAndFailsOnOneLeaf) {
  Flat f;
  const SymId x = var(f, "x", VarRole::State, 0.0);
  const SymId y = var(f, "y", VarRole::State, 0.0);
  RExpr deep = S(x);
  // Each pass puts the old tree on the left, so it ends up 100000 levels deep. A mapping that
  // recursed once per level could exhaust the call stack.
  for (int i = 0; i < 100000; ++i) deep = RExpr::add(std::move(deep), S(x));
  auto swapped = map_rexpr_leaves(deep, [&](const RExpr& leaf) -> std::optional<RExpr> {
    if (leaf.is<kivo_core::rexpr::Sym>()) return S(y);
    return leaf;
  });
  ASSERT_TRUE(swapped.has_value());
  bool only_y = true;
  swapped->for_each_sym([&](SymId s) { only_y = only_y && s == y; });
  EXPECT_TRUE(only_y);
  // The refused leaf sits inside a call inside a product, so the failure has to travel up through
  // two inner nodes although the other leaves are accepted.
  auto failed = map_rexpr_leaves(RExpr::mul(C(1.0), RExpr::call("f", {S(x), RExpr::der(x)})),
                                 [](const RExpr& leaf) -> std::optional<RExpr> {
                                   if (leaf.is<kivo_core::rexpr::Der>()) return std::nullopt;
                                   return leaf;
                                 });
  EXPECT_FALSE(failed.has_value());
}

}  // namespace
}  // namespace kivo_solve::solve::rhs_jac
