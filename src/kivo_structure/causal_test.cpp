#include "kivo_structure/causal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>

#include "kivo_flat/structure.hpp"
#include "kivo_structure/test_support.hpp"

namespace kivo_structure::causal {
namespace {

using namespace kivo_structure::test_support;
namespace rx = kivo_core::rexpr;

TEST(Causalize, EmptyModelGivesEmptyPlan) {
  Flat f;
  const auto plan = causalize(f);
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->steps.empty());
  EXPECT_TRUE(plan->blocks.empty());
}

TEST(Causalize, ChainOfAssignments) {
  Flat f;
  const SymId x = var(f, "x"), y = var(f, "y");
  f.push_eq(eq(S(x), C(3)));
  f.push_eq(eq(S(y), RExpr::mul(C(2), S(x))));
  const auto plan = causalize(f);
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_TRUE(plan->blocks.empty());
  ASSERT_EQ(plan->steps.size(), 2u);
  EXPECT_EQ(plan->steps[0], (CausalStep{std::nullopt, C(3), x, 0}));
  EXPECT_EQ(plan->steps[1].var, y);
  ASSERT_TRUE(plan->steps[1].solution);
  EXPECT_EQ(plan->steps[1].solution->render(f.symbols), "(x * 2)");

  // The second row prefers x (coefficient 2) over y (coefficient 1).
  const auto rows = kivo_flat::structure::incidence(f, kivo_flat::structure::column_map(f));
  const SymId unknowns[] = {x, y};
  EXPECT_EQ(scored_incidence(f, unknowns, rows)[1], (std::vector<Index>{0, 1}));
}

// A row's unknowns are ordered by falling coefficient magnitude, unknowns
// of equal magnitude in column order, for rows of few and of many unknowns.
TEST(Causalize, EqualScoresKeepColumnOrder) {
  const std::vector<std::vector<double>> rows_coefficients = {
      {2, 1, 1, 2},
      {1, 3, 1, 2, 3, 1, 2, 1, 1, 3, 2, 1, 1, 1, 2, 3, 1, 2, 1, 3, 1, 2},
  };
  for (const auto& coefficients : rows_coefficients) {
    SCOPED_TRACE(coefficients.size());
    Flat f;
    std::vector<SymId> v;
    RExpr row = C(0);
    for (std::size_t k = 0; k < coefficients.size(); ++k) {
      v.push_back(var(f, "v" + std::to_string(k)));
      row = RExpr::add(row, RExpr::mul(C(coefficients[k]), S(v.back())));
    }
    f.push_eq(row);
    std::vector<Index> want(coefficients.size());
    for (std::size_t k = 0; k < want.size(); ++k) want[k] = static_cast<Index>(k);
    std::stable_sort(want.begin(), want.end(), [&](Index a, Index b) { return coefficients[a] > coefficients[b]; });
    const auto rows = kivo_flat::structure::incidence(f, kivo_flat::structure::column_map(f));
    EXPECT_EQ(scored_incidence(f, v, rows)[0], want);
  }
}

TEST(Causalize, TwoEquationLoopIsTorn) {
  Flat f;
  const SymId x = var(f, "x"), y = var(f, "y");
  f.push_eq(RExpr::sub(RExpr::add(S(x), S(y)), C(3)));
  f.push_eq(RExpr::sub(RExpr::sub(S(x), S(y)), C(1)));
  const auto plan = causalize(f);
  ASSERT_TRUE(plan.ok()) << plan.error();
  ASSERT_EQ(plan->blocks.size(), 1u);
  EXPECT_EQ(plan->blocks[0], (CausalBlock{{0}, {y}}));
  ASSERT_EQ(plan->steps.size(), 2u);
  EXPECT_EQ(plan->steps[0], (CausalStep{0u, std::nullopt, std::nullopt, 0}));
  EXPECT_EQ(plan->steps[1].block, 0u);
  EXPECT_EQ(plan->steps[1].var, x);
  EXPECT_EQ(plan->steps[1].eq, 1u);
  ASSERT_TRUE(plan->steps[1].solution);
  EXPECT_EQ(plan->steps[1].solution->render(f.symbols), "-(-y - 1)");
}

TEST(Causalize, RowPreferenceOrder) {
  Flat f;
  const SymId a = var(f, "a"), b = var(f, "b"), x = var(f, "x", VarRole::State), y = var(f, "y");
  const SymId p = f.symbols.intern("p");
  f.push_eq(RExpr::add(RExpr::mul(C(2), S(a)), RExpr::mul(C(5), S(b))));
  // der(x) - f(x, y): the differentiated x first whatever the coefficients.
  f.push_eq(RExpr::sub(RExpr::der(x), RExpr::call("f", {S(x), S(y)})));
  // p·a + b + 3·x: non-constant coefficients after constant ones; ties by column.
  f.push_eq(RExpr::add(RExpr::add(RExpr::mul(S(p), S(a)), S(b)), S(y)));
  const auto rows = kivo_flat::structure::incidence(f, kivo_flat::structure::column_map(f));
  const SymId unknowns[] = {a, b, x, y};
  const Adjacency scored = scored_incidence(f, unknowns, rows);
  EXPECT_EQ(scored[0], (std::vector<Index>{1, 0}));
  EXPECT_EQ(scored[1], (std::vector<Index>{2, 3}));
  EXPECT_EQ(scored[2], (std::vector<Index>{1, 3, 0}));
}

TEST(Causalize, ImplicitAndUnmatchedSteps) {
  Flat f;
  const SymId x = var(f, "x");
  f.push_eq(RExpr::sub(RExpr::call("sin", {S(x)}), C(0.5)));
  const auto plan = causalize(f);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->steps, (std::vector<CausalStep>{{std::nullopt, std::nullopt, x, 0}}));

  Flat g;
  const SymId d = var(g, "d", VarRole::Discrete);
  g.push_eq(eq(S(d), C(1)));
  const auto unchecked = causalize_unchecked(g);
  ASSERT_TRUE(unchecked.ok());
  EXPECT_EQ(unchecked->steps, (std::vector<CausalStep>{{std::nullopt, std::nullopt, std::nullopt, 0}}));
  EXPECT_FALSE(causalize(g).ok());
}

TEST(Causalize, StructurallySingularMessage) {
  Flat f;
  const SymId ab = var(f, "a.b"), c = var(f, "c"), z = var(f, "z");
  (void)ab;
  (void)c;
  f.push_eq(eq(S(z), C(1)));
  f.push_eq(eq(S(z), C(2)));
  const auto plan = causalize(f);
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error(),
            "causalize: structurally singular — 2 unmatched unknown(s) [a.b, c] · 1 redundant equation(s) [(z - 2)]");
}

TEST(Causalize, TearingChainsAndDerivativeFreeSolutions) {
  // A three-equation loop: e0: t - a - b = 0, e1: a - 2 t = 0, e2: b - 3 a = 0.
  Flat f;
  const SymId t = var(f, "t"), a = var(f, "a"), b = var(f, "b");
  f.push_eq(RExpr::sub(RExpr::sub(S(t), S(a)), S(b)));
  f.push_eq(RExpr::sub(S(a), RExpr::mul(C(2), S(t))));
  f.push_eq(RExpr::sub(S(b), RExpr::mul(C(3), S(a))));
  const auto plan = causalize(f);
  ASSERT_TRUE(plan.ok()) << plan.error();
  ASSERT_EQ(plan->blocks.size(), 1u);
  ASSERT_EQ(plan->blocks[0].residual_eqs.size(), 1u);
  ASSERT_EQ(plan->steps.size(), 3u);
  // Every assignment follows the assignments whose unknowns it reads.
  std::vector<SymId> known(plan->blocks[0].torn_vars);
  for (std::size_t i = 1; i < plan->steps.size(); ++i) {
    const auto& s = plan->steps[i];
    ASSERT_TRUE(s.solution && s.var);
    s.solution->for_each_sym([&](SymId u) {
      EXPECT_NE(std::find(known.begin(), known.end(), u), known.end()) << f.symbols.dotted(u);
    });
    known.push_back(*s.var);
  }
}

// Three unknowns a, b, c in one loop: e0 ca·a + cb·b + cc·c = 1 admits only
// the unknowns whose coefficient is within 1e-12 of the largest, e2 a - b = 3
// admits a and b, e1 a + b + c = 2 all three.
TEST(Causalize, TearingCandidatesFollowCoefficientMagnitudes) {
  struct Case {
    const char* name;
    double ca, cb, cc;
    std::vector<std::string> assigned;  // assigned unknowns in step order
    std::vector<std::string> torn;
  };
  const Case cases[] = {
      // e0 (one candidate, c) is served first; e2 takes a; e1 would close a cycle.
      {"only c", 1, 2, 3, {"a", "c"}, {"b"}},
      // e0 takes a; every other choice closes a cycle through e0.
      {"only a", 3, 2, 1, {"a"}, {"b", "c"}},
      // a and b both qualify for e0, so e2 is served first and takes a.
      {"a and b", 3, 3 * (1 - 1e-13), 1, {"a", "c"}, {"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flat f;
    const SymId a = var(f, "a"), b = var(f, "b"), cc = var(f, "c");
    f.push_eq(RExpr::sub(RExpr::add(RExpr::add(RExpr::mul(C(c.ca), S(a)), RExpr::mul(C(c.cb), S(b))),
                                    RExpr::mul(C(c.cc), S(cc))),
                         C(1)));
    f.push_eq(RExpr::sub(RExpr::add(RExpr::add(S(a), S(b)), S(cc)), C(2)));
    f.push_eq(RExpr::sub(RExpr::sub(S(a), S(b)), C(3)));
    const auto plan = causalize(f);
    ASSERT_TRUE(plan.ok()) << plan.error();
    ASSERT_EQ(plan->blocks.size(), 1u);
    std::vector<std::string> torn, assigned;
    for (SymId s : plan->blocks[0].torn_vars) torn.push_back(f.symbols.dotted(s));
    for (const auto& s : plan->steps)
      if (s.var) assigned.push_back(f.symbols.dotted(*s.var));
    EXPECT_EQ(torn, c.torn);
    EXPECT_EQ(assigned, c.assigned);
    EXPECT_EQ(plan->blocks[0].residual_eqs.size(), torn.size());
  }
}

// Tears every loop of f with both cycle searches, expects the same result,
// and returns the torn and assigned counts.
std::pair<std::size_t, std::size_t> compare_searches(const Flat& f, const std::vector<SymId>& v) {
  std::size_t torn = 0, assigned = 0;
  const auto ascending = kivo_flat::structure::incidence(f, kivo_flat::structure::column_map(f));
  const auto rows = scored_incidence(f, v, ascending);
  const auto blt = blt_blocks(rows, v.size());
  EXPECT_TRUE(blt.ok());
  if (!blt.ok()) return {0, 0};
  for (const auto& block : blt->blocks) {
    if (block.size() < 2) continue;
    const TearResult a = tear_block(f, block, blt->matching, rows, v, CycleSearch::Plain);
    const TearResult b = tear_block(f, block, blt->matching, rows, v, CycleSearch::Incremental);
    EXPECT_EQ(a.residual_eqs, b.residual_eqs);
    EXPECT_EQ(a.torn_columns, b.torn_columns);
    torn += a.torn_columns.size();
    assigned += a.assignments.size();
    EXPECT_EQ(a.assignments.size(), b.assignments.size());
    for (std::size_t i = 0; i < a.assignments.size() && i < b.assignments.size(); ++i) {
      EXPECT_EQ(a.assignments[i].eq, b.assignments[i].eq);
      EXPECT_EQ(a.assignments[i].column, b.assignments[i].column);
      EXPECT_EQ(a.assignments[i].solution, b.assignments[i].solution);
    }
  }
  return {torn, assigned};
}

// The bounded cycle search gives the plain search's answers on random loops.
TEST(Causalize, IncrementalCycleSearchMatchesPlainSearch) {
  std::mt19937 rng(7);
  std::size_t torn = 0, assigned = 0;
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(trial);
    Flat f;
    const int n = 6 + trial % 40;
    std::vector<SymId> v;
    for (int i = 0; i < n; ++i) v.push_back(var(f, "v" + std::to_string(i)));
    std::uniform_int_distribution<int> pick(0, n - 1), coef(1, 2), extra(1, 3);
    for (int i = 0; i < n; ++i) {
      RExpr row = RExpr::mul(C(coef(rng)), S(v[i]));
      row = RExpr::add(row, RExpr::mul(C(coef(rng)), S(v[(i + 1) % n])));
      for (int k = extra(rng); k > 0; --k) row = RExpr::add(row, RExpr::mul(C(coef(rng)), S(v[pick(rng)])));
      f.push_eq(RExpr::sub(row, C(i)));
    }
    const auto [t, a] = compare_searches(f, v);
    torn += t;
    assigned += a;
  }
  // The loops are meshed enough that the search rejects candidates.
  EXPECT_GT(torn, 200u) << "assigned " << assigned;
  EXPECT_GT(assigned, 200u) << "torn " << torn;
}

// Large models score their rows in parallel: the scored order and the plan
// are the ones a single thread gives, also for rows with derivatives (whose
// unknowns are classed by their solutions) and meshed loops that are torn,
// and with the incidence given by the caller.
// The tearing of an RC ladder grows its chains of assignments link by link
// into one gap of the bounded search's order, which must then make room
// without changing an answer.
TEST(Causalize, IncrementalCycleSearchMatchesPlainSearchOnALongLadder) {
  const std::size_t n = 600;
  const RcLadder m(n);
  std::vector<SymId> v;
  for (const auto& u : m.f.vars) v.push_back(u.sym);
  const auto [torn, assigned] = compare_searches(m.f, v);
  EXPECT_GT(assigned, n);
  EXPECT_GT(torn, 0u);
}

TEST(Causalize, ParallelScoringGivesTheSingleThreadPlan) {
  std::mt19937 rng(11);
  Flat f;
  const int n = 4500;
  std::vector<SymId> v;
  for (int i = 0; i < n; ++i) v.push_back(var(f, "v" + std::to_string(i), i % 5 == 0 ? VarRole::State : VarRole::Algebraic));
  std::uniform_int_distribution<int> near(1, 7), coef(1, 3);
  for (int i = 0; i < n; ++i) {
    RExpr row = RExpr::mul(C(coef(rng)), S(v[i]));
    row = RExpr::add(row, RExpr::mul(C(coef(rng)), S(v[(i + near(rng)) % n])));
    if (i % 5 == 0) row = RExpr::add(row, RExpr::der(v[i]));
    if (i % 7 == 0) row = RExpr::add(row, RExpr::call("exp", {S(v[(i + 3) % n])}));
    f.push_eq(RExpr::sub(row, C(i % 11)));
  }
  std::vector<Adjacency> scored;
  std::vector<CausalPlan> plans;
  for (const char* t : {"1", "4"}) {
    setenv("KIVO_THREADS", t, 1);
    const auto ascending = kivo_flat::structure::incidence(f, kivo_flat::structure::column_map(f));
    scored.push_back(scored_incidence(f, v, ascending));
    auto plan = causalize_unchecked(f);
    ASSERT_TRUE(plan.ok()) << plan.error();
    plans.push_back(std::move(*plan));
  }
  unsetenv("KIVO_THREADS");
  EXPECT_EQ(scored[0], scored[1]);
  EXPECT_EQ(plans[0], plans[1]);
  EXPECT_FALSE(plans[0].blocks.empty());
  // The incidence handed in by a caller that has it gives the same plan,
  // as lists of its own or packed into one list.
  const auto incidence = kivo_flat::structure::incidence(f, kivo_flat::structure::column_map(f));
  const auto given = causalize_unchecked(f, &incidence);
  ASSERT_TRUE(given.ok()) << given.error();
  EXPECT_EQ(*given, plans[0]);
  const auto packed = kivo_numeric::RowLists::of(incidence);
  const auto from_packed = causalize_unchecked(f, packed.view());
  ASSERT_TRUE(from_packed.ok()) << from_packed.error();
  EXPECT_EQ(*from_packed, plans[0]);
}

// The loop count found on the incidence alone is the number of blocks of
// two or more equations blt_blocks finds, on random square incidences over
// a planted matching (the identity or a shuffle, so that rows need not list
// their own column), and there is none without a perfect matching.
TEST(Causalize, LoopCountIsTheBlockTriangularOrdersLoops) {
  std::mt19937 rng(23);
  std::size_t loops = 0, largest = 0;
  for (int trial = 0; trial < 60; ++trial) {
    SCOPED_TRACE(trial);
    const std::size_t n = 4 + 7 * static_cast<std::size_t>(trial);
    std::vector<Index> planted(n);
    for (std::size_t r = 0; r < n; ++r) planted[r] = static_cast<Index>(r);
    if (trial % 3 != 0) std::shuffle(planted.begin(), planted.end(), rng);
    std::uniform_int_distribution<std::size_t> column(0, n - 1), extra(0, trial % 4 == 0 ? 3 : 1);
    Adjacency rows(n);
    for (std::size_t r = 0; r < n; ++r) {
      rows[r].push_back(planted[r]);
      for (std::size_t k = extra(rng); k > 0; --k) rows[r].push_back(static_cast<Index>(column(rng)));
      std::sort(rows[r].begin(), rows[r].end());
      rows[r].erase(std::unique(rows[r].begin(), rows[r].end()), rows[r].end());
    }
    const auto blt = blt_blocks(rows, n);
    ASSERT_TRUE(blt.ok()) << blt.error();
    std::size_t expected = 0;
    for (const auto& block : blt->blocks) {
      expected += block.size() > 1;
      largest = std::max(largest, block.size());
    }
    const auto packed = kivo_numeric::RowLists::of(rows);
    EXPECT_EQ(loop_count(packed.view(), n), expected);
    loops += expected;
  }
  EXPECT_GT(loops, 30u);
  EXPECT_GT(largest, 100u);

  // Rows 1 and 2 both list column 1 only; a column more than there are rows.
  const auto singular = kivo_numeric::RowLists::of(Adjacency{{0, 1}, {1}, {1}});
  EXPECT_EQ(loop_count(singular.view(), 3), std::nullopt);
  const auto wide = kivo_numeric::RowLists::of(Adjacency{{0, 1}, {1, 2}});
  EXPECT_EQ(loop_count(wide.view(), 3), std::nullopt);
}

TEST(Causalize, SamePlanEveryRunAndDeepRows) {
  Flat f;
  std::vector<SymId> v;
  for (int i = 0; i < 40; ++i) v.push_back(var(f, "v" + std::to_string(i)));
  for (int i = 0; i < 40; ++i)
    f.push_eq(RExpr::sub(RExpr::add(S(v[i]), S(v[(i + 1) % 40])), C(i)));
  const auto p1 = causalize(f);
  const auto p2 = causalize(f);
  ASSERT_TRUE(p1.ok());
  EXPECT_EQ(*p1, *p2);

  Flat g;
  const SymId x = var(g, "x");
  RExpr row = S(x);
  for (int i = 0; i < 200000; ++i) row = RExpr::add(row, C(1));
  g.push_eq(row);
  const auto deep = causalize(g);
  ASSERT_TRUE(deep.ok());
  ASSERT_EQ(deep->steps.size(), 1u);
  EXPECT_TRUE(deep->steps[0].solution);
}

}  // namespace
}  // namespace kivo_structure::causal
