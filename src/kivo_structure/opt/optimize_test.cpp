/*
 * These tests run the level parser and the pass driver on small hand-built models and compare
 * results with exact report lines. A shared three-equation model covers the accepted path, from
 * level 0 up to all passes and back to reconstructed values. Further models are built so that a
 * pass is rejected by the check or refuses to run, and there the input equations must survive.
 * Since whole strings are compared, a change to the wording of a pass line or note breaks tests
 * here.
 */
#include "kivo_structure/opt/optimize.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "kivo_structure/opt/report.hpp"
#include "kivo_structure/test_support.hpp"

namespace kivo_structure::opt {
namespace {

using namespace kivo_structure::test_support;
namespace types = kivo_flat::flat::types;

TEST(OptLevel, ParsesTrimmedCaseInsensitiveNames) {
  struct Case {
    const char* text;
    uint8_t level;
  };
  // The literals are split after \xa0 because a hex escape takes in as many hex digits as follow,
  // and the "a" of "all" is one. The last case starts with a non-ASCII capital, which lower-casing
  // leaves alone, so it does not become "all".
  const Case cases[] = {{"o1", 1},  {"O12", 2},   {"o123", 3}, {"o1234", 3},          {" ALL ", 4},
                        {"all", 4}, {"", 0},      {"0", 0},    {"o0", 0},             {"o4", 0},
                        {"none", 0}, {"\xc2\xa0" "all\xe3\x80\x80", 4}, {"a ll", 0}, {"\xc3\x84LL", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(OptLevel::parse(c.text).value, c.level);
  }
}

TEST(OptLevel, ReadsTheEnvironmentAtEveryCall) {
  ::setenv("KIVO_OPT", "o12", 1);
  EXPECT_EQ(OptLevel::from_env().value, 2);
  ::setenv("KIVO_OPT", "all", 1);
  EXPECT_EQ(OptLevel::from_env().value, 4);
  ::setenv("KIVO_OPT", "\xff" "all", 1);
  // The byte 0xFF cannot occur in UTF-8, so the value is refused although "all" follows it.
  EXPECT_EQ(OptLevel::from_env().value, 0);
  ::unsetenv("KIVO_OPT");
  EXPECT_EQ(OptLevel::from_env().value, 0);
}

// x = y, y + z = 3, z - 2·p = 0 with p = 1.5.
Flat small_model() {
  Flat f;
  const SymId x = var(f, "x"), y = var(f, "y"), z = var(f, "z");
  // As a parameter, p is not among the variables, which leaves 3 equations for 3 unknowns. The
  // solution is z = 2 * 1.5 = 3, then y = 3 - 3 = 0 and x = 0.
  const SymId p = param(f, "p", 1.5);
  f.push_eq(eq(S(x), S(y)));
  f.push_eq(eq(RExpr::add(S(y), S(z)), C(3)));
  f.push_eq(RExpr::sub(S(z), RExpr::mul(C(2), S(p))));
  return f;
}

TEST(Optimize, LevelZeroPassesThrough) {
  const Flat f = small_model();
  const auto r = optimize(f, OptLevel{0});
  EXPECT_EQ(r.flat.eqs, f.eqs);
  EXPECT_EQ(r.flat.vars, f.vars);
  EXPECT_EQ(report::explain(r.report, f), "[opt] KIVO_OPT=none  vars 3 -> 3  eqs 3 -> 3\n");
}

TEST(Optimize, PassLinesPerLevel) {
  const Flat f = small_model();
  const auto two = optimize(f, OptLevel{2});
  EXPECT_EQ(two.report.passes, (std::vector<std::string>{"O1 alias: 1 alias(es) eliminated (vars 2)",
                                                         "O2 copy-prop: 1 definitional equation(s) propagated"}));

  // Here neither O1 nor O2 finds anything to eliminate: O1 still prints its full line, O2 its
  // short one. "o1234" means level 3, so no O4 line follows.
  Flat g;
  const SymId a = var(g, "a"), b = var(g, "b");
  g.push_eq(RExpr::add(RExpr::mul(S(a), S(b)), C(1)));
  g.push_eq(RExpr::add(RExpr::mul(S(a), S(a)), S(b)));
  const auto three = optimize(g, OptLevel::parse("o1234"));
  EXPECT_EQ(three.report.passes,
            (std::vector<std::string>{"O1 alias: 0 alias(es) eliminated (vars 2)", "O2 copy-prop: 0",
                                      "O3 const-fold: 0 node(s) folded"}));
}

TEST(Optimize, AllLevelsOnOneModel) {
  Flat f = small_model();
  // w has a start value and an equation of its own but no link to x, the one observed column, so
  // O4 may remove both.
  const SymId w = var(f, "w", VarRole::State, 2.0);
  f.push_eq(RExpr::der(w));
  types::ObserveList list;
  list.name = "out";
  list.columns.emplace_back("x", types::Column{types::Column::Var{f.symbols.probe("x").value()}});
  f.observes.push_back(list);
  const auto r1 = optimize(f, OptLevel{4});
  const auto r2 = optimize(f, OptLevel{4});
  const std::string text = report::explain(r1.report, f);
  // Two runs on the same input must give the same text, so no hash-set order may reach the report.
  EXPECT_EQ(text, report::explain(r2.report, f));
  EXPECT_EQ(text,
            "[opt] KIVO_OPT=all  vars 4 -> 1  eqs 4 -> 1\n"
            "[opt] O1 alias: 1 alias(es) eliminated (vars 3)\n"
            "[opt] O2 copy-prop: 1 definitional equation(s) propagated\n"
            "[opt] O3 const-fold: 2 node(s) folded\n"
            "[opt] O4 dead-eq: 1 dead variable(s)/equation(s) removed\n"
            "[opt]   eliminated `y` := x\n"
            "[opt]   eliminated `z` := (2 * p)\n"
            "[opt]   dead `w` (init 2)\n"
            "[opt]   note: O4 removed 1 dead variable(s) + 1 equation(s) unreachable from declared outputs\n");
  ASSERT_EQ(r1.flat.eqs.size(), 1u);
  // This is y + z = 3 after all passes: y became x, z became 2 * p, and O3 folded that to 3 with p
  // = 1.5.
  EXPECT_EQ(r1.flat.eqs[0].render(f.symbols), "((x + 3) - 3)");

  // The reduced model has x as its one unknown, so one number suffices. From x = 0 follow y = x =
  // 0 and z = 2 * 1.5 = 3, while w takes its start value 2; the results come in the variable order
  // of f.
  const std::vector<double> solution = {0.0};
  const auto values = report::reconstruct(f.vars, r1.flat, r1.report, solution);
  ASSERT_TRUE(values.ok());
  EXPECT_EQ(values->values, (std::vector<double>{0, 0, 3, 2}));
}

TEST(Optimize, RevertedPassesKeepTheModel) {
  // x = y twice: O1 drops both rows and one unknown.
  Flat f;
  const SymId x = var(f, "x"), y = var(f, "y"), z = var(f, "z");
  f.push_eq(eq(S(x), S(y)));
  f.push_eq(eq(S(x), S(y)));
  f.push_eq(RExpr::sub(RExpr::add(S(z), S(x)), C(1)));
  // The candidate keeps 1 equation for the unknowns x and z, so verify_core reports the imbalance
  // itself, with the candidate's counts.
  const auto r = optimize(f, OptLevel{1});
  EXPECT_EQ(r.flat.eqs, f.eqs);
  EXPECT_EQ(r.report.passes, (std::vector<std::string>{"O1 alias: reverted (verify_core)"}));
  EXPECT_EQ(r.report.notes,
            (std::vector<std::string>{"O1 alias reverted by verify_core: verify_core[balance]: eqs=1 unknowns=2"}));
  // The count and the eliminated entry describe what O1 attempted and stay after the revert.
  EXPECT_EQ(r.report.o1_count, 1u);
  EXPECT_EQ(r.report.eliminated.size(), 1u);

  // A state aliased away while its derivative stays: two findings in one note.
  Flat g;
  const SymId a = var(g, "a"), s = var(g, "s", VarRole::State), w = var(g, "w");
  g.push_eq(eq(S(a), S(s)));
  g.push_eq(eq(S(a), S(s)));
  g.push_eq(RExpr::add(RExpr::add(RExpr::der(s), S(a)), S(w)));
  // O1 removes s from the variables, but der(s) remains in the last equation, which is row 0 once
  // both alias rows are gone.
  const auto rg = optimize(g, OptLevel{1});
  EXPECT_EQ(rg.report.notes,
            (std::vector<std::string>{"O1 alias reverted by verify_core: verify_core[balance]: eqs=1 unknowns=2; "
                                      "verify_core[dangling]: eq 0 references `s` which is not a var/param"}));
  (void)w;
}

TEST(Optimize, PassesNeverHideAnOverDeterminedModel) {
  // x = 1 and x = 2: O1 would drop both and balance the model by chance.
  Flat f;
  const SymId x = var(f, "x"), y = var(f, "y");
  f.push_eq(eq(S(x), C(1)));
  f.push_eq(eq(S(x), C(2)));
  f.push_eq(RExpr::sub(RExpr::add(S(x), S(y)), C(3)));
  const auto r = optimize(f, OptLevel{4});
  EXPECT_EQ(r.flat.eqs, f.eqs);
  // The candidate would have 1 equation for y alone and satisfy verify_core. The driver's own
  // comparison rejects it, since the surplus falls from 1 to 0, and prints the counts from before
  // the pass.
  EXPECT_EQ(r.report.notes.front(), "O1 alias reverted by verify_core: verify_core[balance]: eqs=3 unknowns=2");
  for (const auto& p : r.report.passes) EXPECT_NE(p.find("reverted"), std::string::npos) << p;
}

TEST(Optimize, RefusalComesBeforeTheDeclinedLine) {
  Flat f;
  const SymId x = var(f, "x");
  f.push_eq(eq(S(x), RExpr::call("ext", {C(1)})));
  // An error from O1 bypasses the check, so the line says "declined" instead of "reverted" and the
  // count stays 0.
  const auto r = optimize(f, OptLevel{1});
  EXPECT_EQ(r.report.notes,
            (std::vector<std::string>{"O1 declined: constant binding for `x` carries an extern/property call (C5)"}));
  EXPECT_EQ(r.report.passes, (std::vector<std::string>{"O1 alias: declined"}));
  EXPECT_EQ(r.report.o1_count, 0u);
}

}  // namespace
}  // namespace kivo_structure::opt
