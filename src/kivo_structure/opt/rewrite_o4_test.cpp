/*
 * Checks how run_o4 decides what is dead and when it leaves the model alone. The tests declare
 * outputs through observe, run the pass and look at the dead list, the notes or the rows that
 * stay. Removal needs a declared output and as many dead rows as dead unknowns, so there is a
 * model for each way of missing these conditions as well as for a successful removal.
 */
#include <gtest/gtest.h>

#include "kivo_structure/opt/rewrite.hpp"
#include "kivo_structure/test_support.hpp"

namespace kivo_structure::opt::rewrite {
namespace {

using namespace kivo_structure::test_support;
namespace types = kivo_flat::flat::types;

// The time column is added in any case, so even an empty `syms` produces a declared output list.
void observe(Flat& f, std::vector<SymId> syms) {
  types::ObserveList list;
  list.name = "out";
  list.columns.emplace_back("t", types::Column{types::Column::Time{}});
  for (SymId s : syms) list.columns.emplace_back(f.symbols.dotted(s), types::Column{types::Column::Var{s}});
  f.observes.push_back(std::move(list));
}

TEST(DeadRemoval, SkipsWithoutDeclaredOutputs) {
  Flat f;
  const SymId x = var(f, "x");
  f.push_eq(eq(S(x), C(1)));
  const auto r = run_o4(f, {});
  EXPECT_EQ(r.flat.eqs, f.eqs);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.notes, (std::vector<std::string>{
                         "O4 skipped: no declared output (<observe>) — cannot prove non-contribution (C6)"}));
}

// y is the only output and reaches row 3, then z and row 1. e keeps row 2, while d is discrete and
// not tracked. That leaves m.x with row 0, one unknown against one row.
TEST(DeadRemoval, RemovesBalancedUnreachablePart) {
  Flat f;
  const SymId y = var(f, "y"), z = var(f, "z"), x = var(f, "m.x", VarRole::State, 2.0);
  const SymId e = var(f, "e"), d = var(f, "d", VarRole::Discrete);
  observe(f, {y});
  // Row 1 links z to y only through row 3, later in index order.
  f.push_eq(RExpr::der(x));                         // 0: dead part
  f.push_eq(eq(S(z), C(1)));                        // 1
  f.push_eq(RExpr::add(S(e), S(d)));                // 2: e kept by an eliminated definition
  f.push_eq(eq(S(y), RExpr::der(z)));               // 3: y reads z only under Der
  Eliminated elim;
  elim.emplace(f.symbols.intern("gone"), RExpr::add(S(e), C(1)));
  const auto r = run_o4(f, elim);
  EXPECT_EQ(r.dead, (std::vector<std::pair<SymId, double>>{{x, 2.0}}));
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(r.notes, (std::vector<std::string>{
                         "O4 removed 1 dead variable(s) + 1 equation(s) unreachable from declared outputs"}));
  ASSERT_EQ(r.flat.eqs.size(), 3u);
  // Surviving rows keep their order, so the former row 1 is now first.
  EXPECT_EQ(r.flat.eqs[0], f.eqs[1]);
  EXPECT_EQ(r.flat.vars.size(), 4u);
  EXPECT_EQ(r.flat.observes, f.observes);
}

TEST(DeadRemoval, DeclinesUnbalancedDeadPart) {
  Flat f;
  const SymId y = var(f, "y");
  const SymId p = param(f, "p", 1), q = param(f, "q", 2);
  observe(f, {y});
  f.push_eq(eq(S(y), C(1)));
  // Holds parameters only, so no live unknown can reach it and no dead variable matches it.
  f.push_eq(eq(S(p), S(q)));
  const auto r = run_o4(f, {});
  EXPECT_TRUE(r.dead.empty());
  EXPECT_EQ(r.flat.eqs, f.eqs);
  EXPECT_EQ(r.notes, (std::vector<std::string>{"O4 declined: dead subgraph unbalanced (eqs=1 vars=0) (C6)"}));

  // Only the time column: nothing observed, yet not skipped.
  Flat g;
  const SymId w = var(g, "w");
  observe(g, {});
  // With no root, w and its row are both dead and balance one to one, which empties the model.
  g.push_eq(eq(S(w), C(1)));
  EXPECT_EQ(run_o4(g, {}).dead, (std::vector<std::pair<SymId, double>>{{w, 0.0}}));
}

}  // namespace
}  // namespace kivo_structure::opt::rewrite
