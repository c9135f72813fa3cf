/*
 * Checks which rows copy propagation turns into definitions, how it resolves them and when it
 * leaves them alone. The tests build small models row by row, call run_o2 and compare the
 * eliminated definitions as text, along with the notes or the remaining rows. The pass gives up
 * entirely when a remaining unknown occurs in no row, so a model meant to succeed needs rows that
 * still mention the variables left over.
 */
#include <gtest/gtest.h>

#include "kivo_structure/opt/rewrite.hpp"
#include "kivo_structure/test_support.hpp"

namespace kivo_structure::opt::rewrite {
namespace {

using namespace kivo_structure::test_support;

// The eliminated definitions, "x:=def" in ascending symbol order.
std::string defs_text(const Flat& f, const O2Result& r) {
  Eliminated sorted(r.eliminated.begin(), r.eliminated.end());
  std::string out;
  for (const auto& [s, def] : sorted) {
    if (!out.empty()) out += " ";
    out += f.symbols.dotted(s) + ":=" + def.render(f.symbols);
  }
  return out;
}

// Builds a left-leaning sum; n symbols give 2n - 1 nodes. The list must not be empty, since its
// first element is read unconditionally.
RExpr sum(const std::vector<SymId>& syms) {
  RExpr e = S(syms[0]);
  for (std::size_t i = 1; i < syms.size(); ++i) e = RExpr::add(e, S(syms[i]));
  return e;
}

TEST(CopyPropagation, ChoosesDefinitions) {
  struct Case {
    const char* name;
    int row;  // which of the rows below is the candidate row
    std::string expected;
  };
  Flat base;
  const SymId x = var(base, "x"), y = var(base, "y"), p = var(base, "p"), z = var(base, "z");
  const std::vector<RExpr> rows = {
      eq(S(x), S(y)),                          // 0: x := y
      eq(RExpr::add(S(y), C(1)), S(x)),        // 1: x := y + 1
      eq(S(p), S(y)),                          // 2: p pinned, right side not tried
      eq(S(x), RExpr::add(S(x), C(1))),        // 3: self-reference
      eq(S(x), RExpr::call("sin", {S(y)})),    // 4: call
      eq(RExpr::der(x), S(y)),                 // 5: x is a derivative symbol
  };
  const Case cases[] = {{"alias", 0, "x:=y"},  {"right side", 1, "x:=(y + 1)"}, {"pinned", 2, ""},
                        {"self", 3, ""},       {"call", 4, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flat f = base;
    f.push_eq(rows[c.row]);
    // This row is an Add, so it defines nothing itself. It names all four variables, which keeps
    // the orphan check quiet whichever candidate is eliminated.
    f.push_eq(RExpr::add(RExpr::add(S(x), S(y)), RExpr::add(S(p), S(z))));
    const auto r = run_o2(f, SymSet{p});
    EXPECT_EQ(defs_text(f, r), c.expected);
    EXPECT_TRUE(r.notes.empty());
  }
  Flat f = base;
  // The left side Der(x) is no bare symbol, so the right side y becomes the target of this row.
  f.push_eq(rows[5]);
  f.push_eq(eq(S(x), S(z)));
  f.push_eq(RExpr::add(S(y), S(p)));
  // x occurs under Der, so x = z defines nothing; y is defined by Der(x).
  EXPECT_EQ(defs_text(f, run_o2(f, {})), "y:=Der(x)");
}

TEST(CopyPropagation, FirstDefinitionWinsAndSizeLimit) {
  Flat f;
  const SymId x = var(f, "x"), a = var(f, "a"), b = var(f, "b");
  f.push_eq(eq(S(x), S(a)));
  f.push_eq(eq(S(x), S(b)));
  const auto r = run_o2(f, {});
  EXPECT_EQ(defs_text(f, r), "x:=a");
  ASSERT_EQ(r.flat.eqs.size(), 1u);
  EXPECT_EQ(r.flat.eqs[0].render(f.symbols), "(a - b)");
  // folded_eqs is carried over from the input and keeps both entries although one row is gone.
  EXPECT_EQ(r.flat.folded_eqs.size(), 2u);

  for (int nodes : {24, 25}) {
    SCOPED_TRACE(nodes);
    Flat g;
    const SymId t = var(g, "t");
    std::vector<SymId> ys;
    for (int i = 0; i < 13; ++i) ys.push_back(var(g, "y" + std::to_string(i)));
    // 12 leaves summed are 23 nodes, negated 24; 13 leaves are 25.
    RExpr def = nodes == 24 ? RExpr::neg(sum({ys.begin(), ys.begin() + 12})) : sum(ys);
    g.push_eq(eq(S(t), def));
    // Mentions all of ys, so the thirteenth symbol, absent from the 24-node definition, is not
    // orphaned.
    g.push_eq(RExpr::add(S(t), sum(ys)));
    EXPECT_EQ(run_o2(g, {}).eliminated.size(), nodes == 24 ? 1u : 0u);
  }
}

TEST(CopyPropagation, ResolvesChainsAndReportsCycles) {
  Flat f;
  const SymId x = var(f, "x"), y = var(f, "y"), z = var(f, "z");
  // x needs y, whose row comes later. The dependency order resolves y first, and x then receives 2
  // * z in place of y.
  f.push_eq(eq(S(x), RExpr::add(S(y), C(1))));
  f.push_eq(eq(S(y), RExpr::mul(C(2), S(z))));
  f.push_eq(RExpr::add(S(x), S(z)));
  const auto r = run_o2(f, {});
  EXPECT_EQ(defs_text(f, r), "x:=((2 * z) + 1) y:=(2 * z)");
  ASSERT_EQ(r.flat.eqs.size(), 1u);
  EXPECT_EQ(r.flat.vars.size(), 1u);

  Flat g;
  const SymId u = var(g, "u"), v = var(g, "v");
  // u waits for v and v for u, so neither reaches indegree zero and both rows stay.
  g.push_eq(eq(S(u), RExpr::add(S(v), C(1))));
  g.push_eq(eq(S(v), RExpr::sub(S(u), C(1))));
  const auto c = run_o2(g, {});
  EXPECT_TRUE(c.eliminated.empty());
  EXPECT_EQ(c.notes, (std::vector<std::string>{"O2: 2 variable(s) kept — definition graph has a cycle (C6)"}));
}

TEST(CopyPropagation, DeclinesOrphans) {
  Flat f;
  const SymId x = var(f, "x"), w = var(f, "m.w");
  (void)w;
  // x := 1 is a valid definition, but using it removes the only row and leaves m.w in none. The
  // elimination of x is therefore undone as well.
  f.push_eq(eq(S(x), C(1)));
  const auto r = run_o2(f, {});
  EXPECT_TRUE(r.eliminated.empty());
  EXPECT_EQ(r.flat.eqs, f.eqs);
  EXPECT_EQ(r.notes, (std::vector<std::string>{"O2 declined: would orphan `m.w` (C6)"}));
}

TEST(CopyPropagation, KeepsDefinitionsThatWouldGrowTooLarge) {
  // x(i+1) = x(i) + x(i) doubles the resolved tree at every step: x9 would
  // reach 1023 nodes and stays; x10 then resolves over the symbol x9.
  Flat f;
  std::vector<SymId> xs;
  for (int i = 0; i <= 10; ++i) xs.push_back(var(f, "x" + std::to_string(i)));
  // Resolved sizes run 3, 7, 15 and so on up to 511 for x8, still within the limit of 1000.
  for (int i = 0; i < 10; ++i) f.push_eq(eq(S(xs[i + 1]), RExpr::add(S(xs[i]), S(xs[i]))));
  // Also has the form of a definition of x10, but the loop's last row already defined it, so this
  // one stays as an equation beside the row of x9.
  f.push_eq(RExpr::sub(S(xs[10]), S(xs[0])));
  const auto r = run_o2(f, {});
  EXPECT_EQ(r.eliminated.size(), 9u);
  EXPECT_FALSE(r.eliminated.contains(xs[9]));
  EXPECT_EQ(r.eliminated.at(xs[10]).render(f.symbols), "(x9 + x9)");
  EXPECT_EQ(r.notes, (std::vector<std::string>{"O2: 1 variable(s) kept — resolved definition exceeds 1000 nodes (C6)"}));
  EXPECT_EQ(r.flat.eqs.size(), 2u);
}

}  // namespace
}  // namespace kivo_structure::opt::rewrite
