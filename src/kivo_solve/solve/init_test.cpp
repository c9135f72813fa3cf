/*
 * Checks how a model's starting point is found and how its algebraic values are re-solved when
 * discrete ones change. Small models are built by hand, and a variable's place in the value
 * vectors is the order of its var() call. The tests go from the structure check and the removal of
 * derivatives, through the initial solve and the retries of the subsystem solve, to the event
 * re-solves. Those run both as copying calls and in place over an AlgebraicPart, which is taken
 * from the model once and then reused.
 */
#include "kivo_solve/solve/init.hpp"

#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

#include "kivo_core/sink.hpp"
#include "kivo_structure/test_support.hpp"

namespace kivo_solve::solve::init {
namespace {

using namespace kivo_structure::test_support;
using Vec = std::vector<double>;

TEST(CheckStructure, NamesTheUnmatchedUnknown) {
  Flat f;
  SymId x = var(f, "x", VarRole::Algebraic, 0.0);
  var(f, "tank.y", VarRole::Algebraic, 0.0);
  // Two rows face two unknowns, so the counts agree; but both rows name only x, which can be
  // matched to just one of them, and tank.y is left without a row.
  f.eqs = {eq(S(x), C(1.0)), eq(S(x), C(2.0))};
  auto r = check_structure(f);
  ASSERT_FALSE(r.ok());
  const auto* s = r.error().get_if<SolveError::StructurallySingular>();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->missing.size(), 1u);
  EXPECT_EQ(s->missing[0].path, "tank.y");
  EXPECT_NE(r.error().text().find("`tank.y`"), std::string::npos) << r.error().text();

  Flat ok;
  SymId a = var(ok, "a", VarRole::Algebraic, 0.0);
  ok.eqs = {eq(S(a), C(1.0))};
  EXPECT_TRUE(check_structure(ok).ok());
}

TEST(ZeroDerivatives, ReplacesDerivativesOnDeepRows) {
  Flat f;
  SymId x = var(f, "x", VarRole::State, 0.0);
  const RExpr row = RExpr::add(RExpr::der(x), RExpr::mul(S(x), C(2.0)));
  EXPECT_EQ(zero_derivatives(row).render(f.symbols), RExpr::add(C(0.0), RExpr::mul(S(x), C(2.0))).render(f.symbols));
  RExpr deep = RExpr::der(x);
  // Nesting 50000 levels deep is likely to exhaust the stack of a walk that recurses once per
  // level.
  for (int i = 0; i < 50000; ++i) deep = RExpr::add(std::move(deep), RExpr::der(x));
  bool any = false;
  zero_derivatives(deep).for_each_deriv([&](SymId, uint32_t) { any = true; });
  EXPECT_FALSE(any);
}

// x' = a, a = 3x: a declared x' = 2 gives a = 2 and x = 2/3.
struct Oscillator {
  Flat f;
  SymId x, a;
  Oscillator() {
    x = var(f, "x", VarRole::State, 1.0);
    a = var(f, "a", VarRole::Algebraic, 0.0);
    f.eqs = {eq(RExpr::der(x), S(a)), eq(S(a), RExpr::mul(C(3.0), S(x)))};
  }
};

TEST(InitConsistent, DeclaredDerivativeMakesItsStateAnUnknown) {
  Oscillator m;
  // These values break a = 3x, so getting them back unchanged shows that no row was solved.
  const Vec x0 = {1.0, 0.0};
  auto none = init_consistent(m.f, x0, 0.0);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, x0);  // nothing declared: no solve

  m.f.state_inits = {{m.x, 5.0}, {m.x, 2.0}};  // listed once, the later value holds
  auto r = init_consistent(m.f, x0, 0.0);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_NEAR((*r)[0], 2.0 / 3.0, 1e-12);
  EXPECT_NEAR((*r)[1], 2.0, 1e-12);

  // With x' declared, x and a are both unknown; the added row makes three rows for two unknowns.
  m.f.eqs.push_back(eq(S(m.a), C(1.0)));
  auto ns = init_consistent(m.f, x0, 0.0);
  ASSERT_FALSE(ns.ok());
  const auto* e = ns.error().get_if<SolveError::NotSquare>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->eqs, 3u);
  EXPECT_EQ(e->unknowns, 2u);
}

TEST(InitConsistent, SolvesAtTheStartTime) {
  // x' = a held at 4 and a = t + x: x = 4 - t, so 1 at the start time 3.
  Flat f;
  SymId t = f.symbols.intern("t");
  f.time = t;
  SymId x = var(f, "x", VarRole::State, 1.0);
  SymId a = var(f, "a", VarRole::Algebraic, 0.0);
  f.eqs = {eq(RExpr::der(x), S(a)), eq(S(a), RExpr::add(S(t), S(x)))};
  f.state_inits = {{x, 4.0}};
  // A solve that took t as 0 would give x = 4, so x = 1 shows that the start time reaches the
  // rows.
  auto r = init_consistent(f, Vec{1.0, 0.0}, 3.0);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_NEAR((*r)[0], 1.0, 1e-12);
  EXPECT_NEAR((*r)[1], 4.0, 1e-12);
}

TEST(SolveInitSubsystem, ThirdAttemptOnlyFromExactZerosAndFirstErrorWins) {
  // x² + 1 = 0 has no root: every attempt fails.
  Flat f;
  SymId x = var(f, "x", VarRole::Algebraic, 0.0);
  const std::vector<RExpr> rows = {RExpr::add(RExpr::mul(S(x), S(x)), C(1.0))};
  const std::vector<uint32_t> unknowns = {0};
  struct Case {
    double start;
    std::size_t attempts;
  };
  // Negative zero compares equal to zero, so it gets the third attempt as well; 0.5 stops after
  // two.
  for (const Case& c : {Case{0.0, 3}, Case{-0.0, 3}, Case{0.5, 2}}) {
    SCOPED_TRACE(c.start);
    setenv("KIVO_NEWTON_TRACE", "", 1);
    kivo_core::sink::Capture cap;
    auto r = solve_init_subsystem(f, rows, unknowns, Vec{c.start}, std::nullopt, 0.0);
    // Unset before the first ASSERT, which returns from the test on failure and would leave the
    // variable set for later tests.
    unsetenv("KIVO_NEWTON_TRACE");
    ASSERT_FALSE(r.ok());
    std::size_t starts = 0;
    // Each attempt counts from iteration 0 anew, so these lines give the number of attempts.
    for (const auto& l : cap.lines())
      if (l.rfind("[newton] iter 0 ", 0) == 0) ++starts;
    EXPECT_EQ(starts, c.attempts);
    // From 0 the exact Jacobian 2x is singular: the first attempt's error,
    // not the third attempt's non-convergence from 1e-3.
    if (c.start == 0.0) {
      EXPECT_TRUE(r.error().is<SolveError::Singular>()) << r.error().text();
    }
  }
}

// y² = d with d discrete: two roots ±√d.
struct TwoRoots {
  Flat f;
  SymId d, y;
  TwoRoots() {
    d = var(f, "d", VarRole::Discrete, 1.0);
    y = var(f, "y", VarRole::Algebraic, 1.0);
    f.eqs = {eq(RExpr::mul(S(y), S(y)), S(d))};
  }
};

TEST(ConsistentAlgebraicEvent, DiscreteChangeKeepsTheRootNearerTheGuess) {
  TwoRoots m;
  // The vectors hold {d, y}: d goes from 1 to 4 while y still has its old value 1, and the guess
  // -1.9 lies near the root -2.
  const Vec before = {1.0, 1.0}, after = {4.0, 1.0}, guess = {4.0, -1.9};
  auto r = consistent_algebraic_event_at(m.f, before, after, guess, 0.0, before);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_NEAR((*r)[1], -2.0, 1e-10);
  // The plain re-solve from `after` finds the other root.
  auto plain = consistent_algebraic_at(m.f, after, 0.0, before);
  ASSERT_TRUE(plain.ok());
  EXPECT_NEAR((*plain)[1], 2.0, 1e-10);

  auto bad = consistent_algebraic_event_at(m.f, before, Vec{1.0}, guess, 0.0, before);
  ASSERT_FALSE(bad.ok());
  const auto* ns = bad.error().get_if<SolveError::NotSquare>();
  ASSERT_NE(ns, nullptr);
  // The model has one row; the 2 here is the length expected, one entry per variable, and the 1 is
  // the length passed.
  EXPECT_EQ(ns->eqs, 2u);
  EXPECT_EQ(ns->unknowns, 1u);
}

TEST(ConsistentAlgebraicEvent, InPlaceWithAKnownPartMatchesTheCopy) {
  TwoRoots m;
  const AlgebraicPart part = AlgebraicPart::of(m.f);
  EXPECT_EQ(part.unknowns, std::vector<uint32_t>{1});
  EXPECT_EQ(part.rows, std::vector<uint32_t>{0});
  const Vec before = {1.0, 1.0}, after = {4.0, 1.0}, guess = {4.0, -1.9};
  auto copy = consistent_algebraic_event_at(m.f, before, after, guess, 0.0, before);
  ASSERT_TRUE(copy.ok()) << copy.error().text();
  for (int round = 0; round < 2; ++round) {  // the part is reused unchanged
    // y enters with the values after the change and is overwritten with the solution, so each
    // round needs a fresh copy.
    Vec y = after;
    ASSERT_TRUE(consistent_algebraic_event_into(m.f, part, before, y, guess, 0.0, before).ok());
    EXPECT_EQ(y, *copy);
  }
  Vec shorter = {1.0};
  auto bad = consistent_algebraic_event_into(m.f, part, before, shorter, guess, 0.0, before);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is<SolveError::NotSquare>());
  EXPECT_EQ(shorter, Vec{1.0});
}

TEST(ConsistentAlgebraicEvent, RowsWithoutPreAreCompiledOnceForEveryReSolve) {
  // a + b = d (no pre), b = 2·pre(d) + a·0.5 (pre taken anew at each
  // instant), over a discrete d.
  Flat f;
  SymId d = var(f, "d", VarRole::Discrete, 1.0);
  SymId a = var(f, "a", VarRole::Algebraic, 0.0);
  SymId b = var(f, "b", VarRole::Algebraic, 0.0);
  f.eqs = {eq(RExpr::add(S(a), S(b)), S(d)),
           eq(S(b), RExpr::add(RExpr::mul(C(2.0), RExpr::call("pre", {S(d)})), RExpr::mul(S(a), C(0.5))))};
  const AlgebraicPart part = AlgebraicPart::of(f);
  // Splitting the model compiles nothing; the first re-solve does.
  EXPECT_EQ(part.compiled_rows(), 0u);
  const AlgebraicPart copy = part;  // copies share the compiled rows
  struct Instant {
    Vec x, pre;
  };
  // Entries are {d, a, b}. The first instant gives a = (3 - 2 * 1) / 1.5 = 2/3 and b = 2 + 1/3;
  // the second, with d = 5 and pre(d) = 3, gives a = -2/3.
  const Instant instants[] = {{{3.0, 0.0, 0.0}, {1.0, 0.0, 0.0}}, {{5.0, 1.0, 1.0}, {3.0, 0.0, 0.0}},
                              {{-1.0, 2.0, 2.0}, {5.0, 0.0, 0.0}}};
  for (const Instant& in : instants) {
    auto fresh = consistent_algebraic_at(f, in.x, 0.0, in.pre);
    ASSERT_TRUE(fresh.ok()) << fresh.error().text();
    auto reused = consistent_algebraic_at(f, copy, in.x, 0.0, in.pre);
    ASSERT_TRUE(reused.ok()) << reused.error().text();
    EXPECT_EQ(*reused, *fresh);
    // a + b = d and b = 2·pre(d) + a/2: a = (d - 2·pre(d))/1.5.
    EXPECT_NEAR((*reused)[1], (in.x[0] - 2.0 * in.pre[0]) / 1.5, 1e-12);
    // The solves went through copy, yet the count is read from part: the one row without pre is
    // compiled at the first instant and the count stays at 1.
    EXPECT_EQ(part.compiled_rows(), 1u);
  }
}

TEST(ConsistentAlgebraicEvent, NothingToResolveLeavesTheValues) {
  // Only states: the values come back as they are, even NaN ones.
  Flat states;
  SymId x = var(states, "x", VarRole::State, 1.0);
  states.eqs = {eq(RExpr::der(x), RExpr::neg(S(x)))};
  // The only row contains a derivative and the only variable is a state, so the part has neither
  // rows nor unknowns.
  const AlgebraicPart none = AlgebraicPart::of(states);
  EXPECT_TRUE(none.empty());
  Vec y = {std::nan("")};
  ASSERT_TRUE(consistent_algebraic_event_into(states, none, Vec{2.0}, y, Vec{0.0}, 0.0, Vec{2.0}).ok());
  EXPECT_TRUE(std::isnan(y[0]));
  Vec two = {1.0, 2.0};
  // The length is checked even when there is nothing to solve: two values do not fit one variable.
  EXPECT_FALSE(consistent_algebraic_event_into(states, none, Vec{2.0}, two, Vec{0.0}, 0.0, Vec{2.0}).ok());

  // A derivative-free row with no algebraic unknown is still not square.
  Flat discrete;
  SymId d = var(discrete, "d", VarRole::Discrete, 1.0);
  discrete.eqs = {eq(S(d), C(1.0))};
  const AlgebraicPart part = AlgebraicPart::of(discrete);
  // A row counts even without unknowns, so the call below is not skipped as having nothing to
  // solve and fails with 1 row against 0 unknowns.
  EXPECT_FALSE(part.empty());
  Vec v = {1.0};
  auto r = consistent_algebraic_event_into(discrete, part, Vec{1.0}, v, Vec{1.0}, 0.0, Vec{1.0});
  ASSERT_FALSE(r.ok());
  const auto* ns = r.error().get_if<SolveError::NotSquare>();
  ASSERT_NE(ns, nullptr);
  EXPECT_EQ(ns->eqs, 1u);
  EXPECT_EQ(ns->unknowns, 0u);
}

}  // namespace
}  // namespace kivo_solve::solve::init
