#include "kivo_solve/solve/steady.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kivo_core/sink.hpp"
#include "kivo_solve/solve/causal_newton.hpp"
#include "kivo_solve/solve/failure_report.hpp"
#include "kivo_solve/solve/full_problem.hpp"
#include "kivo_solve/solve/init.hpp"
#include "kivo_solve/solve/lang_homotopy.hpp"
#include "kivo_solve/solve/sparse_steady.hpp"
#include "kivo_structure/causal.hpp"
#include "kivo_structure/lowering.hpp"
#include "kivo_solve/solve/steady_test_support.hpp"
#include "kivo_structure/test_support.hpp"

namespace kivo_solve::solve::steady {
namespace {

using namespace kivo_structure::test_support;
using Vec = std::vector<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using steady_test_support::EnvVar;

RExpr cubic_row(SymId x) { return RExpr::sub(RExpr::add(RExpr::pow(S(x), C(3.0)), S(x)), C(10.0)); }

TEST(SteadyDecisions, RoadHandOverAndAttempts) {
  EXPECT_FALSE(full_system_first(19999, false));
  EXPECT_TRUE(full_system_first(20000, false));
  EXPECT_TRUE(full_system_first(3, true));

  struct Case {
    std::size_t n, free, blocks;
    bool handed;
  };
  for (const Case& c : {Case{1000, 256, 4, true}, Case{1000, 255, 4, false}, Case{1000, 256, 5, false},
                        Case{999, 256, 4, false}, Case{50000, 10000, 1, true}})
    EXPECT_EQ(hands_over(c.n, c.free, c.blocks), c.handed) << c.n << " " << c.free << " " << c.blocks;

  const Vec p = {1.0, 2.0};
  EXPECT_EQ(ladder_attempts(p, Vec{1.0, 2.0}).size(), 2u);
  const Vec other = {1.0, 3.0};  // the attempts point into their arguments
  const auto four = ladder_attempts(p, other);
  ASSERT_EQ(four.size(), 4u);
  EXPECT_EQ(*four[1].first, (Vec{1.0, 3.0}));
  EXPECT_FALSE(four[1].second);
  EXPECT_TRUE(four[2].second && four[3].second);
  const Vec with_nan = {kNaN, 2.0};
  EXPECT_EQ(ladder_attempts(with_nan, with_nan).size(), 4u);  // NaN never equals itself
  EXPECT_EQ(ladder_attempts(p, Vec{1.0}).size(), 4u);

  const Vec moved = steady_fns::perturbed(Vec{0.0, -0.0, 1e-300, -2.0});
  EXPECT_EQ(moved, (Vec{1e-3, 1e-3, 1e-300, -2.0}));
}

// The one walk of the rows answers what the lowering's derivative test and
// the homotopy test answer, for models of few rows and of enough rows to be
// walked in parallel, wherever the derivative or the call sits: deep in a
// row, under a call, a conditional or an opaque derivative, in a folded row
// only, in a folded row beyond the rows, in the last row.
TEST(SteadyDecisions, RowFactsAnswerTheDerivativeAndHomotopyTests) {
  const auto homotopy = [](RExpr actual, RExpr simplified) {
    return RExpr::call("homotopy", {std::move(actual), std::move(simplified)});
  };
  struct Place {
    const char* name;
    bool deriv;     // the planted tree is a derivative (else a homotopy call)
    bool folded;    // planted in the folded row only
    bool beyond;    // in one more folded row than there are rows
    bool opaque;    // under an opaque derivative's argument (itself a derivative)
  };
  const Place places[] = {
      {"derivative deep in a row", true, false, false, false},
      {"homotopy call deep in a row", false, false, false, false},
      {"homotopy call in a folded row only", false, true, false, false},
      {"homotopy call under an opaque derivative of a folded row", false, true, false, true},
      {"homotopy call in a folded row beyond the rows", false, true, true, false},
      {"derivative in a folded row only", true, true, false, false},
      {"opaque derivative in a row", false, false, false, true},
      {"nothing", false, false, false, false},
  };
  for (const std::size_t n : {std::size_t{40}, std::size_t{9000}}) {
    for (const Place& p : places) {
      for (const std::size_t at : {std::size_t{0}, n / 3, n - 1}) {
        SCOPED_TRACE(std::string(p.name) + " at " + std::to_string(at) + " of " + std::to_string(n));
        Flat f;
        std::vector<SymId> x;
        for (std::size_t i = 0; i < n; ++i) x.push_back(var(f, "x" + std::to_string(i)));
        for (std::size_t i = 0; i < n; ++i)
          f.push_eq(eq(RExpr::mul(C(2.0), S(x[i])), RExpr::call("exp", {S(x[(i + 1) % n])})));
        f.folded_eqs = f.eqs;
        const bool planted = std::string(p.name) != "nothing";
        if (planted) {
          const SymId y = x[(at + 1) % n];
          RExpr tree = RExpr::add(S(y), p.deriv ? RExpr::der(y) : homotopy(S(y), C(1.0)));
          if (p.opaque) tree = RExpr::opaque_derivative("g", {tree}, y, 0);
          // Under a call and a conditional's branch.
          const RExpr deep = RExpr::call("sin", {RExpr::if_else(S(y), C(0.0), tree)});
          RExpr& row = p.folded ? f.folded_eqs[at] : f.eqs[at];
          row = RExpr::add(row, deep);
          if (!p.folded) f.folded_eqs[at] = row;
          if (p.beyond) f.folded_eqs.push_back(eq(deep, C(0.0)));
        }
        bool deriv = false;
        for (const auto& row : f.eqs) deriv = deriv || kivo_structure::lowering::has_deriv(row);
        const steady_fns::RowFacts facts = steady_fns::row_facts(f);
        EXPECT_EQ(facts.deriv, deriv);
        if (!deriv) {
          EXPECT_EQ(facts.homotopy, lang_homotopy::has_homotopy_call(f));
        }
        // The planted derivative or call is found unless it is a derivative
        // of a folded row (the lowering reads the rows).
        EXPECT_EQ(facts.deriv, planted && (p.deriv || p.opaque) && !p.folded);
        EXPECT_EQ(facts.homotopy, planted && !p.deriv && (p.folded || !p.opaque));
      }
    }
  }
}

TEST(VerifyFinite, NamesTheFirstNonFiniteEntry) {
  EXPECT_TRUE(verify_finite(Vec{1.0, -2.0}).ok());
  auto r = verify_finite(Vec{1.0, kNaN, std::numeric_limits<double>::infinity()});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "structural: numeric solution is not finite: solution contains non-finite value (NaN)");
}

TEST(SolveSteady, SolvesOnBothRoads) {
  Flat f;
  SymId x = var(f, "x", VarRole::Algebraic, 1.0);
  SymId y = var(f, "y", VarRole::Algebraic, 0.0);
  f.push_eq(cubic_row(x));
  f.push_eq(eq(S(y), RExpr::mul(C(3.0), S(x))));
  for (const char* full : {static_cast<const char*>(nullptr), "0"}) {
    std::optional<EnvVar> env;
    if (full) env.emplace("KIVO_FULL_SYSTEM", full);
    auto r = solve_steady_with_stats(f);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_NEAR(r->first[0], 2.0, 1e-9);
    EXPECT_NEAR(r->first[1], 6.0, 1e-9);
    EXPECT_GT(r->second.iters, 0u);
    EXPECT_LT(r->second.residual, 1e-8);
  }
  EXPECT_TRUE(solve_steady(Flat{}).ok());
}

// Rows that do not list their own column (row 0 reads only y, row 1 only x)
// still match every unknown, on both roads.
TEST(SolveSteady, RowsOffTheirOwnColumnsStillMatch) {
  Flat f;
  SymId x = var(f, "x", VarRole::Algebraic, 1.0);
  SymId y = var(f, "y", VarRole::Algebraic, 0.0);
  f.push_eq(eq(S(y), C(4.0)));
  f.push_eq(cubic_row(x));
  for (const char* full : {static_cast<const char*>(nullptr), "0"}) {
    std::optional<EnvVar> env;
    if (full) env.emplace("KIVO_FULL_SYSTEM", full);
    auto r = solve_steady(f);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_NEAR((*r)[0], 2.0, 1e-9);
    EXPECT_NEAR((*r)[1], 4.0, 1e-9);
  }
}

TEST(SolveSteady, LanguageHomotopyModelsEndAtTheActualRoot) {
  Flat f;
  SymId x = var(f, "x", VarRole::Algebraic, 0.0);
  f.push_eq(RExpr::call("homotopy", {cubic_row(x), RExpr::sub(S(x), C(1.0))}));
  auto r = solve_steady(f);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_NEAR((*r)[0], 2.0, 1e-9);
}

TEST(SolveSteady, PureIntegratorHasNoSteadyState) {
  Flat f;
  SymId x = var(f, "x", VarRole::State, 0.0);
  f.push_eq(eq(RExpr::der(x), C(1.0)));
  kivo_core::sink::Capture cap;
  auto r = solve_steady(f);
  ASSERT_FALSE(r.ok());
  const std::string text =
      "structural: steady newton: no steady state — the residual is independent of the unknowns (constant "
      "|F|=1.000e0; e.g. a pure integrator `Der(x) = const`); use `simulate` instead of `solve`";
  EXPECT_EQ(r.error().text(), text);
  const auto lines = cap.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[diag] solve failed: " + text);
  EXPECT_EQ(lines[1], "[resid] top initial residuals (steady D=0, at the starting row):");
  EXPECT_EQ(lines.back(), "[diag] " + failure_report::failure_hint(r.error()));
}

TEST(SolveSteady, FailuresAreReportedWithTheNewtonRungsError) {
  // x² + 1 = 0 has no real root: every rung and the whole-system road fail.
  Flat f;
  SymId x = var(f, "x", VarRole::Algebraic, 0.5);
  f.push_eq(RExpr::add(RExpr::mul(S(x), S(x)), C(1.0)));
  auto plan = kivo_structure::causal::causalize_unchecked(f);
  ASSERT_TRUE(plan.ok());
  const Causal causal = Causal::of(f, *plan);
  auto newton = causal::newton_causal_opts(f, causal, Vec{0.5}, DerivApprox{}, 0.0, false);
  ASSERT_FALSE(newton.ok());

  kivo_core::sink::Capture cap;
  auto r = solve_steady(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), newton.error().text());
  const auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[diag] solve failed: " + newton.error().text());

  Flat singular;
  var(singular, "a");
  var(singular, "b");
  singular.push_eq(eq(S(singular.vars[0].sym), C(1.0)));
  kivo_core::sink::Capture cap2;
  auto s = solve_steady(singular);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is<SolveError::StructurallySingular>());
  EXPECT_EQ(cap2.lines().front(), "[diag] solve failed: " + s.error().text());
}

// The structural gate of the steady solve gives check_structure's own error,
// word for word, whatever the model's size (the large ones are scanned in
// parallel) and whichever road the model would take; a Discrete variable is
// no unknown of the structure.
TEST(SolveSteady, StructuralGateGivesTheStructureChecksError) {
  struct Case {
    const char* name;
    Flat flat;
  };
  std::vector<Case> cases;
  {
    Flat f;  // two unknowns, one row
    var(f, "a");
    var(f, "b");
    f.push_eq(eq(S(f.vars[0].sym), C(1.0)));
    cases.push_back({"one row short", std::move(f)});
  }
  {
    Flat f;  // square, but b is mentioned by no row
    const SymId a = var(f, "a");
    var(f, "b");
    f.push_eq(eq(S(a), C(1.0)));
    f.push_eq(eq(RExpr::mul(C(2.0), S(a)), C(2.0)));
    cases.push_back({"unreferenced unknown", std::move(f)});
  }
  for (std::size_t n : {9000u, 20000u}) {
    // Bratu's rows with the last two replaced by rows on the first unknown
    // only: no row mentions u_n.
    Flat f = steady_test_support::bratu_flat(n);
    f.eqs[n - 2] = eq(S(f.vars[0].sym), C(0.0));
    f.eqs[n - 1] = eq(S(f.vars[0].sym), C(1.0));
    f.folded_eqs = f.eqs;
    cases.push_back({n < 20000 ? "large, causal road first" : "large, whole-system road first", std::move(f)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto expected = init::check_structure(c.flat);
    ASSERT_FALSE(expected.ok());
    kivo_core::sink::Capture quiet;
    const auto r = solve_steady(c.flat);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<SolveError::StructurallySingular>());
    EXPECT_EQ(r.error().text(), expected.error().text());
  }

  Flat with_discrete;
  const SymId x = var(with_discrete, "x", VarRole::Algebraic, 0.0);
  const SymId k = var(with_discrete, "k", VarRole::Discrete, 3.0);
  with_discrete.push_eq(RExpr::sub(S(x), S(k)));
  const auto r = solve_steady(with_discrete);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, (Vec{3.0, 3.0}));
}

TEST(SolveSteadyCausalOnly, ClimbsEveryRungInOrder) {
  Flat f;
  SymId x = var(f, "x", VarRole::Algebraic, 0.0);
  f.push_eq(RExpr::add(RExpr::mul(S(x), S(x)), C(1.0)));
  EnvVar debug("KIVO_SOLVE_DEBUG", "");
  kivo_core::sink::Capture cap;
  auto r = solve_steady_causal_only(f);
  ASSERT_FALSE(r.ok());
  std::vector<std::string> rungs;
  for (const auto& l : cap.lines()) rungs.push_back(l.substr(0, l.find(':')));
  EXPECT_EQ(rungs, (std::vector<std::string>{"[ladder] newton", "[ladder] perturbed", "[ladder] scaled",
                                             "[ladder] scaled+perturbed", "[ladder] homotopy",
                                             "[ladder] adaptive_homotopy", "[ladder] ptc"}));
  EXPECT_EQ(cap.lines().front(), "[ladder] newton: " + r.error().text());
}

// Bratu's 1000 difference rows form one block in which every unknown is
// torn: the causal ladder hands it over at once, building its causal form
// only when the form's dump asks for it; the whole-system road then solves it.
TEST(SolveSteadyCausalOnly, HandsOverAMonolithicBlockWithoutBuildingItsForm) {
  const std::size_t n = 1000;
  const Flat f = steady_test_support::bratu_flat(n);
  const std::string hand_over = "structural: large monolithic simultaneous block: delegating to sparse full-system solver";
  for (bool dump : {false, true}) {
    SCOPED_TRACE(dump ? "with the causal dump" : "without the causal dump");
    std::optional<EnvVar> on;
    if (dump) on.emplace("KIVO_CAUSAL_DUMP", "");
    kivo_core::sink::Capture cap;
    auto r = solve_steady_causal_only(f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), hand_over);
    std::size_t causal_lines = 0;
    for (const auto& l : cap.lines()) causal_lines += l.rfind("[causal] ", 0) == 0;
    EXPECT_EQ(causal_lines, dump ? 1 + n + n : 0u);  // the summary, each free unknown, each residual row
    if (dump) {
      EXPECT_EQ(cap.lines().front(), "[causal] 1000 free, 0 assigns, 1000 residual rows");
    }
  }
  auto r = solve_steady_full_direct(f);
  ASSERT_TRUE(r.ok());
  double top = 0.0;
  for (double v : *r) top = std::max(top, v);
  // The continuous solution's maximum is 0.1405392144; 1000 rows are within 1e-6 of it.
  EXPECT_NEAR(top, 0.1405392144, 1e-6);
}

// The causal ladder given the model's incidence answers as it does
// finding the incidence itself, whether the plan's counts are known without
// the plan and hand the model over (Bratu's rows) or are known and keep it
// (three hundred loops of four rows, each with a call), or are not known (a
// linear row among them).
TEST(SolveSteadyCausalOnly, GivenIncidenceGivesTheAnswerOfItsOwn) {
  const auto loops = [](std::size_t count, bool linear) {
    Flat f;
    for (std::size_t k = 0; k < count; ++k) {
      std::vector<SymId> u;
      for (std::size_t i = 0; i < 4; ++i) u.push_back(var(f, "u" + std::to_string(k) + "_" + std::to_string(i)));
      for (std::size_t i = 0; i < 4; ++i) {
        const RExpr next = S(u[(i + 1) % 4]);
        f.push_eq(linear && i == 0 ? eq(S(u[i]), RExpr::add(RExpr::mul(C(0.5), next), C(1.0)))
                                   : eq(RExpr::add(RExpr::mul(C(4.0), S(u[i])), RExpr::call("exp", {next})), C(3.0)));
      }
    }
    return f;
  };
  struct Case {
    const char* name;
    Flat model;
  };
  const Case cases[] = {{"handed over", steady_test_support::bratu_flat(1000)},
                        {"many loops", loops(300, false)},
                        {"many loops, one linear row", loops(300, true)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto incidence = full_problem::packed_problem_incidence(c.model);
    const auto own = solve_steady_causal_only(c.model);
    const auto given = solve_steady_causal_only(c.model, incidence.view());
    ASSERT_EQ(own.ok(), given.ok());
    if (!own.ok()) {
      EXPECT_EQ(given.error().text(), own.error().text());
      continue;
    }
    ASSERT_EQ(own->size(), given->size());
    for (std::size_t i = 0; i < own->size(); ++i)
      ASSERT_EQ(std::bit_cast<uint64_t>((*own)[i]), std::bit_cast<uint64_t>((*given)[i])) << i;
  }
}

// The causal road of a large one-block model builds the whole-system
// problem on a helper thread meanwhile. Whether the model is handed over
// (Bratu: every unknown torn) or solved causally (a ring torn at one
// unknown), the answer is bit for bit the one found on one thread, where
// nothing is built ahead.
TEST(SolveSteady, WholeSystemBuiltAheadGivesTheOneThreadAnswer) {
  const auto ring = [](std::size_t n) {
    Flat f;
    std::vector<SymId> x;
    for (std::size_t i = 0; i < n; ++i) x.push_back(var(f, "x" + std::to_string(i), VarRole::Algebraic, 0.0));
    for (std::size_t i = 0; i < n; ++i)
      f.push_eq(eq(S(x[i]), RExpr::add(RExpr::mul(C(0.5), S(x[(i + 1) % n])), C(1.0))));
    return f;
  };
  struct Case {
    const char* name;
    Flat model;
  };
  const Case cases[] = {{"bratu, handed over", steady_test_support::bratu_flat(8300)}, {"ring", ring(1200)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Vec> answers;
    for (const char* threads : {"1", "4"}) {
      EnvVar env("KIVO_THREADS", threads);
      EXPECT_EQ(sparse_steady::worth_building_ahead(c.model.vars.size(),
                                                    full_problem::packed_problem_incidence(c.model)),
                std::string(threads) != "1");
      auto r = solve_steady(c.model);
      ASSERT_TRUE(r.ok()) << r.error().text();
      answers.push_back(*r);
    }
    ASSERT_EQ(answers[0].size(), answers[1].size());
    for (std::size_t i = 0; i < answers[0].size(); ++i)
      ASSERT_EQ(std::bit_cast<uint64_t>(answers[0][i]), std::bit_cast<uint64_t>(answers[1][i])) << i;
  }
  EXPECT_NEAR(solve_steady(ring(1200)).value()[7], 2.0, 1e-12);
}

// Only a model the causal analysis could hand over is worth it: at least a
// thousand unknowns and at most four rows of one unknown each (such a row is
// a block of its own).
TEST(SolveSteady, OnlyAFewBlockModelIsWorthBuildingAhead) {
  EnvVar env("KIVO_THREADS", "4");
  const auto rows = [](std::size_t n, std::size_t singles) {
    kivo_numeric::RowLists r;
    for (std::size_t i = 0; i < n; ++i) {
      if (i < singles)
        r.push_row(std::vector<uint32_t>{static_cast<uint32_t>(i)});
      else
        r.push_row(std::vector<uint32_t>{static_cast<uint32_t>(i), static_cast<uint32_t>((i + 1) % n)});
    }
    return r;
  };
  struct Case {
    std::size_t n, singles;
    bool worth;
  };
  for (const Case& c : {Case{1000, 0, true}, Case{1000, 4, true}, Case{1000, 5, false}, Case{999, 0, false}})
    EXPECT_EQ(sparse_steady::worth_building_ahead(c.n, rows(c.n, c.singles)), c.worth) << c.n << " " << c.singles;
  EXPECT_FALSE(sparse_steady::worth_building_ahead(1000, rows(999, 0)));  // not square
}

TEST(SolveSteadyFullDirect, NotSquareIsReturnedUnchanged) {
  Flat f;
  var(f, "a");
  var(f, "b");
  f.push_eq(eq(S(f.vars[0].sym), C(1.0)));
  auto r = solve_steady_full_direct(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "not square: 1 equations vs 2 unknowns");
}

TEST(SolveSteadyFullDirect, RetriesFromConnectedStartValues) {
  // a's row is flat below 0.5, so every attempt from a = 0 or 1e-3 fails; the
  // connection to b (pinned at 5) moves a's start to 5, where a − 3 solves.
  Flat f;
  SymId a = var(f, "a", VarRole::Algebraic, 0.0);
  SymId b = var(f, "b", VarRole::Algebraic, 5.0);
  f.push_eq(RExpr::if_else(RExpr::call("<", {S(a), C(0.5)}), C(1.0), RExpr::sub(S(a), C(3.0))));
  f.push_eq(eq(S(b), C(5.0)));
  auto alone = solve_steady_full_direct(f);
  ASSERT_FALSE(alone.ok());

  f.connected_pairs.push_back({a, b});
  auto r = solve_steady_full_direct(f);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_NEAR((*r)[0], 3.0, 1e-12);
  EXPECT_NEAR((*r)[1], 5.0, 1e-12);
}

}  // namespace
}  // namespace kivo_solve::solve::steady
