/*
 * Checks the services shared by the passes, alias elimination and the refusals of run_o1. The
 * first tests cover which symbols count as pinned and which findings verify_core reports,
 * including their order. The alias tests call the elimination directly with a preference set, and
 * the last one goes through run_o1, which builds that set itself and can refuse before or after
 * the elimination. Results are compared as symbol sets or rendered text.
 */
#include "kivo_structure/opt/rewrite.hpp"

#include <gtest/gtest.h>

#include "kivo_structure/test_support.hpp"

namespace kivo_structure::opt::rewrite {
namespace {

using namespace kivo_structure::test_support;
namespace types = kivo_flat::flat::types;

// Turns success into an empty list, so both outcomes can be compared as plain vectors.
std::vector<std::string> findings(const Flat& f) {
  auto r = verify_core(f);
  return r.ok() ? std::vector<std::string>{} : r.error();
}

TEST(PinnedSyms, CollectsSymbolsUsedOutsideTheEquations) {
  Flat f;
  const SymId x = var(f, "x"), y = var(f, "y"), z = var(f, "z"), w = var(f, "w"), q = var(f, "q");
  // Declaring variables pins nothing; only use in one of the tables outside the equations does.
  EXPECT_TRUE(pinned_syms(f).empty());
  types::FlatEvent ev;
  ev.trigger = types::EventTrigger::Compare{S(x), types::CmpOp::Gt, S(y)};
  // z is pinned as the target and w because the assigned value reads it. x and y come from the two
  // sides of the trigger.
  ev.actions.push_back({z, RExpr::add(S(w), C(1)), types::ActionKind::Assign});
  f.events.push_back(ev);
  EXPECT_EQ(pinned_syms(f), (SymSet{x, y, z, w}));
  f.state_inits.emplace_back(q, 1.0);
  f.time = f.symbols.intern("time");
  EXPECT_EQ(pinned_syms(f), (SymSet{x, y, z, w, q, *f.time}));
}

TEST(VerifyCore, BalanceThenDangling) {
  Flat f;
  const SymId x = var(f, "x"), d = var(f, "d", VarRole::Discrete);
  const SymId p = param(f, "p", 2);
  const SymId gone = f.symbols.intern({"gone", "s"});
  const SymId other = f.symbols.intern("other");
  f.time = f.symbols.intern("time");
  // Balanced with one row, because d is discrete and not counted. d, p and the time may still be
  // mentioned without a finding.
  f.push_eq(eq(S(x), RExpr::add(S(p), RExpr::add(S(d), S(*f.time)))));
  EXPECT_TRUE(verify_core(f).ok());

  // The visit meets right operands first: `other` before the derivative.
  f.push_eq(RExpr::add(RExpr::der(gone), RExpr::add(S(other), S(x))));
  // Row 1 holds two foreign symbols but yields one finding, since derivatives are looked at only
  // when no plain symbol is foreign.
  EXPECT_EQ(findings(f), (std::vector<std::string>{
                             "verify_core[balance]: eqs=2 unknowns=1",
                             "verify_core[dangling]: eq 1 references `other` which is not a var/param"}));
  // Only the derivative of a symbol that is no longer an unknown.
  f.eqs[1] = RExpr::add(RExpr::der(gone), S(x));
  EXPECT_EQ(findings(f), (std::vector<std::string>{
                             "verify_core[balance]: eqs=2 unknowns=1",
                             "verify_core[dangling]: eq 1 references `gone.s` which is not a var/param"}));
}

TEST(AliasElimination, GroupsRepresentativesAndConstants) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> aliases;  // var index pairs, -1 - k for constant k
    std::vector<int> declared_init;
    std::string expected;  // "sym:=def" per eliminated symbol, ascending
  };
  // In the group case a = b and b = 2 join, so both symbols become the constant instead of one
  // standing for the other.
  const Case cases[] = {
      {"chain keeps first", {{0, 1}, {1, 2}}, {}, "b:=a c:=a"},
      {"declared_init preferred", {{0, 1}}, {1}, "a:=b"},
      {"constant binding", {{0, -4}}, {}, "a:=3"},
      {"constant on the left", {{-4, 0}}, {}, "a:=3"},
      {"group constant", {{0, 1}, {1, -3}}, {}, "a:=2 b:=2"},
      {"repeated alias dropped too", {{0, 1}, {0, 1}}, {}, "b:=a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flat f;
    std::vector<SymId> v = {var(f, "a"), var(f, "b"), var(f, "c")};
    for (int i : c.declared_init) f.declared_init.insert(v[i]);
    // Decodes the pairs of the table: -4 becomes the constant 3 and -3 the constant 2, while 0 and
    // above pick a variable.
    auto side = [&](int k) { return k >= 0 ? S(v[k]) : C(-1 - k); };
    for (auto [l, r] : c.aliases) f.push_eq(eq(side(l), side(r)));
    // An Add row is no alias. Naming all three variables, it stays in each case and receives the
    // substitutions.
    f.push_eq(RExpr::add(RExpr::add(S(v[0]), S(v[1])), S(v[2])));
    // The elimination takes its preference as an argument, so the test fills it by hand, as run_o1
    // does from declared_init and the pinned symbols.
    SymSet pref;
    for (int i : c.declared_init) pref.insert(v[i]);
    const auto res = alias::alias_elimination_with_preference(f, pref);
    std::string got;
    for (SymId s : res.eliminated) {
      if (!got.empty()) got += " ";
      got += f.symbols.dotted(s) + ":=" + res.definitions.at(s).render(f.symbols);
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(res.flat.eqs.size(), 1u);  // only the sum row stays
    EXPECT_EQ(res.flat.vars.size(), 3 - res.eliminated.size());
    for (SymId s : res.eliminated) EXPECT_FALSE(res.flat.declared_init.contains(s));
    EXPECT_EQ(res.flat.folded_eqs.size(), f.folded_eqs.size());
  }
}

TEST(AliasElimination, NonAliasesStayAndAreSimplified) {
  Flat f;
  const SymId x = var(f, "x");
  const SymId p = param(f, "p", 1);
  const SymId d = var(f, "d", VarRole::Discrete);
  // A parameter on the other side does not make an alias, and neither does the discrete d in the
  // next row, so x survives both.
  f.push_eq(eq(S(x), S(p)));
  f.push_eq(eq(RExpr::add(S(x), C(0)), S(d)));
  const auto res = alias::alias_elimination_with_preference(f, {});
  EXPECT_TRUE(res.eliminated.empty());
  ASSERT_EQ(res.flat.eqs.size(), 2u);
  // The row stays but loses its + 0, which shows that kept rows are simplified.
  EXPECT_EQ(res.flat.eqs[1].render(f.symbols), "(x - d)");
}

TEST(RunO1, RefusalsAndSinConstants) {
  {
    Flat f;
    const SymId x = var(f, "x");
    // A call in a constant binding is not refused as such: sin(2) is accepted and kept unevaluated
    // as the definition.
    f.push_eq(eq(S(x), RExpr::call("sin", {C(2)})));
    const auto r = run_o1(f, {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->definitions.at(x).render(f.symbols), "sin(2)");
  }
  {
    Flat f;
    const SymId x = var(f, "m.x");
    // Refused before any elimination, since the binding calls ext. The error names the bound
    // symbol in dotted form.
    f.push_eq(eq(S(x), RExpr::call("ext", {C(2)})));
    const auto r = run_o1(f, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "O1 declined: constant binding for `m.x` carries an extern/property call (C5)");
  }
  {
    // The earlier member is preferred through declared_init; the pinned one
    // would be eliminated.
    Flat f;
    const SymId a = var(f, "a"), b = var(f, "b");
    f.declared_init.insert(a);
    f.push_eq(eq(S(a), S(b)));
    f.push_eq(S(a));
    // b is pinned, but a wins through declared_init and b would go. Pinning is therefore checked
    // on the result and not merely used as a preference.
    const auto r = run_o1(f, SymSet{b});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "O1 declined: would eliminate event/steady-referenced variable `b` (C6)");
  }
}

}  // namespace
}  // namespace kivo_structure::opt::rewrite
