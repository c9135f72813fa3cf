#include "kivo_solve/solve/causal.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "kivo_core/sink.hpp"
#include "kivo_flat/structure.hpp"
#include "kivo_structure/test_support.hpp"

namespace kivo_solve::solve::causal {
namespace {

using namespace kivo_structure::test_support;
using kivo_structure::causal::CausalBlock;
using kivo_structure::causal::CausalStep;

// A state s (its step offers a solution, yet it stays torn), a loop torn at
// c with the assignments a = 2c and b = a + c, and the loop residual
// b*b + c - p.
struct Fixture {
  Flat f;
  SymId s, a, b, c, p;
  CausalPlan plan;
  Fixture() {
    s = var(f, "s", VarRole::State);
    a = var(f, "m.a");
    b = var(f, "b");
    c = var(f, "c");
    p = param(f, "p", 10.0);
    f.push_eq(eq(RExpr::der(s), RExpr::neg(S(s))));             // 0
    f.push_eq(eq(S(a), RExpr::mul(C(2), S(c))));                // 1
    f.push_eq(eq(S(b), RExpr::add(S(a), S(c))));                 // 2
    f.push_eq(eq(RExpr::add(RExpr::mul(S(b), S(b)), S(c)), S(p)));  // 3
    plan.steps = {
        CausalStep{std::nullopt, RExpr::constant(1.0), s, 0},
        CausalStep{0, std::nullopt, std::nullopt, 3},
        CausalStep{0, RExpr::mul(C(2), S(c)), a, 1},
        CausalStep{0, RExpr::add(S(a), S(c)), b, 2},
    };
    plan.blocks = {CausalBlock{{3}, {c}}};
  }
};

TEST(Causal, BuildsTornAssignmentsAndEvaluates) {
  Fixture fx;
  const Causal cf = Causal::of(fx.f, fx.plan);
  EXPECT_EQ(cf.torn, (std::vector<uint32_t>{0, 3}));
  EXPECT_EQ(Causal::free_count(fx.f, fx.plan), cf.torn.size());
  EXPECT_EQ(cf.residual_rows, (std::vector<uint32_t>{0, 3}));
  ASSERT_EQ(cf.assignments.size(), 2u);
  EXPECT_EQ(cf.incidence, (std::vector<std::vector<uint32_t>>{{0}, {1}}));
  const std::vector<double> base{0, 0, 0, 0};
  const std::vector<double> x{1.0, 1.0};  // s = 1, c = 1 -> a = 2, b = 3
  auto r = cf.eval(fx.f, x, base, DerivApprox{}, 0.0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->first, (std::vector<double>{1, 2, 3, 1}));
  EXPECT_EQ(r->second, (std::vector<double>{1.0, 0.0}));  // der(s)=0 -> 0 + 1; 9 + 1 - 10
  auto re = cf.reeval(fx.f, std::vector<double>{1, 0, 0, 2}, DerivApprox{}, 0.0);
  ASSERT_TRUE(re.ok());
  EXPECT_EQ(*re, (std::vector<double>{1, 4, 6, 2}));

  const SymbolicRows& rows = cf.cached_symbolic_rows(fx.f);
  ASSERT_TRUE(rows.ok);
  ASSERT_EQ(rows.rows.size(), 2u);
  // b -> (2c + c) with a substituted first.
  const RExpr bsub = RExpr::add(RExpr::mul(C(2), S(fx.c)), S(fx.c));
  EXPECT_EQ(rows.rows[1], eq(RExpr::add(RExpr::mul(bsub, bsub), S(fx.c)), S(fx.p)));
  EXPECT_EQ(rows.fingerprints[1], rows.rows[1].fingerprint());
  EXPECT_EQ(&cf.cached_symbolic_rows(fx.f), &rows);

  const Causal empty = Causal::of(fx.f, CausalPlan{});
  EXPECT_EQ(Causal::free_count(fx.f, CausalPlan{}), 0u);
  auto e = empty.eval(fx.f, std::vector<double>{}, base, DerivApprox{}, 0.0);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->first, base);
  EXPECT_TRUE(e->second.empty());
}

TEST(Causal, MoreResidualRowsThanTapesIsAnInternalError) {
  // A residual row without its tape must not be read past the tapes' end.
  Fixture fx;
  Causal cf = Causal::of(fx.f, fx.plan);
  cf.residual_rows.push_back(1);
  const std::vector<double> base{0, 0, 0, 0};
  const std::vector<double> x{1.0, 1.0};
  EXPECT_THROW((void)cf.eval(fx.f, x, base, DerivApprox{}, 0.0), std::logic_error);
}

TEST(Causal, IncidenceThroughAssignmentsAndStaleness) {
  Flat f;
  const SymId u0 = var(f, "u0"), u1 = var(f, "u1"), u2 = var(f, "u2"), a = var(f, "a");
  const SymId p = param(f, "p", 1.0);
  f.push_eq(RExpr::add(RExpr::mul(S(u2), S(u2)), S(a)));  // 0: u2 twice, a = u2 + u0
  f.push_eq(S(p));                                        // 1
  f.push_eq(S(u1));                                       // 2
  f.push_eq(eq(S(a), RExpr::add(S(u2), S(u0))));          // 3
  CausalPlan plan;
  plan.steps = {CausalStep{std::nullopt, RExpr::add(S(u2), S(u0)), a, 3}};
  plan.blocks = {CausalBlock{{0, 1, 2}, {u0, u1, u2}}};
  Causal cf = Causal::of(f, plan);
  EXPECT_EQ(cf.incidence, (std::vector<std::vector<uint32_t>>{{0, 2}, {}, {1}}));
  EXPECT_EQ(&incidence_of(cf.incidence_cow(f)), &cf.incidence);
  cf.torn = {2, 1, 0};
  const auto fresh = cf.incidence_cow(f);
  EXPECT_EQ(incidence_of(fresh), (std::vector<std::vector<uint32_t>>{{0, 2}, {}, {1}}));
  EXPECT_NE(&incidence_of(fresh), &cf.incidence);
  cf.torn = cf.torn_at_build;
  f.push_eq(C(0));
  EXPECT_NE(&incidence_of(cf.incidence_cow(f)), &cf.incidence);
}

TEST(Causal, ExponentialSubstitutionIsRefused) {
  // Each solution reads the previous unknown twice: the substituted row
  // would hold 2^60 nodes.
  Flat f;
  std::vector<SymId> xs{var(f, "x0")};
  CausalPlan plan;
  for (int i = 1; i <= 60; ++i) {
    xs.push_back(var(f, "x" + std::to_string(i)));
    const RExpr sol = RExpr::add(S(xs[i - 1]), RExpr::mul(S(xs[i - 1]), C(0.5)));
    f.push_eq(eq(S(xs[i]), sol));
    plan.steps.push_back(CausalStep{std::nullopt, sol, xs[i], static_cast<uint32_t>(i - 1)});
  }
  f.push_eq(eq(S(xs.back()), C(1)));
  plan.blocks = {CausalBlock{{60}, {xs[0]}}};
  const Causal cf = Causal::of(f, plan);
  const SymbolicRows& rows = cf.cached_symbolic_rows(f);
  EXPECT_FALSE(rows.ok);
  EXPECT_TRUE(rows.rows.empty());
}

TEST(Causal, NegatedAliasChainGivesRowsOfLinearSize) {
  // The flows of n two-pins in a row: i_k = -i_{k-1}, torn at i_0, with a
  // residual that reads every link (the voltage drops of the row).
  constexpr int kLinks = 5000;
  Flat f;
  std::vector<SymId> is{var(f, "i0")};
  CausalPlan plan;
  RExpr drop = C(0);
  for (int k = 1; k <= kLinks; ++k) {
    is.push_back(var(f, "i" + std::to_string(k)));
    const RExpr sol = RExpr::neg(S(is[k - 1]));
    f.push_eq(eq(S(is[k]), sol));
    plan.steps.push_back(CausalStep{std::nullopt, sol, is[k], static_cast<uint32_t>(k - 1)});
    drop = RExpr::add(std::move(drop), S(is[k]));
  }
  f.push_eq(eq(drop, C(1)));
  plan.blocks = {CausalBlock{{static_cast<uint32_t>(kLinks)}, {is[0]}}};
  const Causal cf = Causal::of(f, plan);
  const SymbolicRows& rows = cf.cached_symbolic_rows(f);
  ASSERT_TRUE(rows.ok);
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_LE(tree_size_bounded(rows.rows, kSymbolicRowLimit), 4u * kLinks);
  EXPECT_EQ(rows.fingerprints[0], rows.rows[0].fingerprint());
}

struct EnvVar {
  const char* name;
  EnvVar(const char* n, const char* v) : name(n) { setenv(n, v, 1); }
  ~EnvVar() { unsetenv(name); }
};

TEST(Causal, DumpModeReportsAndMatchesTapes) {
  Fixture fx;
  const Causal plain = Causal::of(fx.f, fx.plan);
  kivo_core::sink::Capture cap;
  std::vector<std::string> lines;
  {
    EnvVar dump("KIVO_CAUSAL_DUMP", "");
    const Causal dumped = Causal::of(fx.f, fx.plan);
    const std::vector<double> base{0, 0, 0, 0}, x{1.0, 1.0};
    const uint64_t before = ENV_CALL_N;
    auto a = dumped.eval(fx.f, x, base, DerivApprox{}, 0.5);
    auto b = plain.eval(fx.f, x, base, DerivApprox{}, 0.5);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->second, b->second);
    (void)dumped.eval(fx.f, x, base, DerivApprox{}, 0.5);
    EXPECT_EQ(ENV_CALL_N, before + 2);
    lines = cap.lines();
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(lines[0], "[causal] 2 free, 2 assigns, 2 residual rows");
    EXPECT_EQ(lines[1], "[causal]   assign  m.a                          <- (2 * c)");
    EXPECT_EQ(lines[3], "[causal]   free    s");
    EXPECT_EQ(lines[7], fmt::format("[env] --- call {} (t=0.5) ---", before + 1));
    EXPECT_EQ(lines[8], "[env]   m.a                          =      2.000000000e0");
    // Another thread numbers its calls from 1.
    kivo_core::sink::Capture other;
    std::thread([&] { (void)dumped.eval(fx.f, x, base, DerivApprox{}, 0.5); }).join();
    bool seen = false;
    for (const auto& l : other.lines()) seen = seen || l == "[env] --- call 1 (t=0.5) ---";
    EXPECT_TRUE(seen);
  }
}

TEST(Causal, CompiledPathFailsOnUncompilableAssignment) {
  for (const char* on : {"1", "true", "on"}) {
    EnvVar v("KIVO_CAUSAL_COMPILE", on);
    EXPECT_TRUE(compiled_path_enabled()) << on;
  }
  for (const char* off : {"TRUE", "yes", "0"}) {
    EnvVar v("KIVO_CAUSAL_COMPILE", off);
    EXPECT_FALSE(compiled_path_enabled()) << off;
  }
  EXPECT_FALSE(compiled_path_enabled());
  Fixture fx;
  EnvVar v("KIVO_CAUSAL_COMPILE", "1");
  const std::vector<double> base{0, 0, 0, 0}, x{1.0, 1.0};
  const Causal ok = Causal::of(fx.f, fx.plan);
  auto r = ok.eval(fx.f, x, base, DerivApprox{}, 0.0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->first, (std::vector<double>{1, 2, 3, 1}));
  fx.plan.steps[2].solution = RExpr::opaque_derivative("cp", {S(fx.c)}, fx.c, 0);
  const Causal bad = Causal::of(fx.f, fx.plan);
  auto e = bad.eval(fx.f, x, base, DerivApprox{}, 0.0);
  ASSERT_FALSE(e.ok());
  ASSERT_TRUE(e.error().is<SolveError::Eval>());
  EXPECT_EQ(e.error().get_if<SolveError::Eval>()->error.kind, kivo_eval::EvalError::Kind::PfoBodyExpr);
  EXPECT_EQ(e.error().get_if<SolveError::Eval>()->error.text, "causal_compile: missing program for assignment");
}

// The counts found without a plan are the plan's own (its blocks and
// free_count) for models whose every row holds a call or a conditional:
// chains of one loop each, single rows between them, rows listed away from
// their own columns, states among the unknowns. Models with a row solvable
// for some unknown, or without a perfect matching, get none.
TEST(Causal, CountsWithoutPlanAreThePlansCounts) {
  // A chain of n unknowns from `first` on, row i reading its neighbours and
  // exp of its own unknown (the rows of Bratu's problem).
  const auto chain = [](Flat& f, const std::string& name, std::size_t n, std::vector<SymId>& out) {
    std::vector<SymId> u;
    for (std::size_t i = 0; i < n; ++i) u.push_back(var(f, name + std::to_string(i)));
    for (std::size_t i = 0; i < n; ++i) {
      RExpr lap = RExpr::mul(C(-2.0), S(u[i]));
      if (i > 0) lap = RExpr::add(lap, S(u[i - 1]));
      if (i + 1 < n) lap = RExpr::add(lap, S(u[i + 1]));
      f.push_eq(RExpr::add(RExpr::mul(C(16.0), lap), RExpr::call("exp", {S(u[i])})));
    }
    out.insert(out.end(), u.begin(), u.end());
  };
  struct Case {
    std::string name;
    Flat f;
    std::optional<Causal::Counts> expected;
  };
  std::vector<Case> cases;
  {
    Case c{"one loop", {}, Causal::Counts{1, 40}};
    std::vector<SymId> u;
    chain(c.f, "u", 40, u);
    cases.push_back(std::move(c));
  }
  {
    // Two loops, the second reading the first through a single row of its
    // own, a conditional row and a state; the rows reversed.
    Case c{"loops and single rows, reversed", {}, Causal::Counts{2, 33}};
    std::vector<SymId> a, b;
    chain(c.f, "a", 12, a);
    const SymId y = var(c.f, "y");
    const SymId s = var(c.f, "s", VarRole::State);
    c.f.push_eq(eq(S(y), RExpr::call("sin", {S(a[3])})));
    c.f.push_eq(eq(RExpr::der(s), RExpr::if_else(S(y), S(s), C(1.0))));
    chain(c.f, "b", 19, b);
    c.f.eqs.back() = RExpr::add(c.f.eqs.back(), S(y));
    std::reverse(c.f.eqs.begin(), c.f.eqs.end());
    cases.push_back(std::move(c));
  }
  {
    Case c{"one linear row", {}, std::nullopt};
    std::vector<SymId> u;
    chain(c.f, "u", 10, u);
    c.f.eqs[4] = eq(RExpr::add(S(u[3]), S(u[5])), RExpr::mul(C(2.0), S(u[4])));
    cases.push_back(std::move(c));
  }
  {
    Case c{"no perfect matching", {}, std::nullopt};
    std::vector<SymId> u;
    chain(c.f, "u", 10, u);
    c.f.eqs[9] = eq(RExpr::call("exp", {S(u[0])}), C(1.0));
    c.f.eqs[8] = eq(RExpr::call("exp", {S(u[0])}), C(2.0));
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto incidence = kivo_numeric::RowLists::of(
        kivo_flat::structure::incidence(c.f, kivo_flat::structure::column_map(c.f)));
    const auto counts = Causal::counts_without_plan(c.f, incidence.view());
    EXPECT_EQ(counts, c.expected);
    if (!counts) continue;
    const auto plan = kivo_structure::causal::causalize_unchecked(c.f, incidence.view());
    ASSERT_TRUE(plan.ok()) << plan.error();
    EXPECT_EQ(*counts, (Causal::Counts{plan->blocks.size(), Causal::free_count(c.f, *plan)}));
  }
}

}  // namespace
}  // namespace kivo_solve::solve::causal
