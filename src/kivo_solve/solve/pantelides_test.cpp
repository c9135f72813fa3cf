#include "kivo_solve/solve/pantelides.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_solve/solve/index_test_support.hpp"
#include "kivo_structure/lowering.hpp"

namespace kivo_solve::solve::pantelides {
namespace {

using namespace kivo_structure::test_support;
using namespace index_test_support;

std::string analyze_error(const Flat& f, uint64_t limit = kDiffLimit) {
  auto r = pantelides_analyze(f, limit);
  return r.ok() ? "ok" : r.error().text();
}

TEST(Pantelides, ExplicitAndSemiExplicitModelsNeedNoDifferentiation) {
  Flat ode;
  const SymId a = var(ode, "a", VarRole::State), b = var(ode, "b", VarRole::State);
  ode.push_eq(eq(D(a), S(b)));
  ode.push_eq(eq(D(b), RExpr::neg(S(a))));
  auto r = pantelides_analyze(ode, kDiffLimit);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->structural_index, 0u);
  EXPECT_EQ(r->equations.size(), 2u);
  EXPECT_TRUE(r->hidden.empty());
  EXPECT_EQ(r->var_max_order, (std::vector<uint64_t>{1, 1}));

  Flat semi;
  const SymId x = var(semi, "x", VarRole::State), y = var(semi, "y");
  semi.push_eq(add(D(x), S(y)));
  semi.push_eq(eq(S(y), S(x)));
  r = pantelides_analyze(semi, kDiffLimit);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->structural_index, 1u);
  EXPECT_EQ(r->equations.size(), 2u);
  EXPECT_EQ(r->eq_diff_count, (std::vector<uint64_t>{0, 0}));
  EXPECT_EQ(r->var_max_order, (std::vector<uint64_t>{1, 0}));

  Flat empty;
  r = pantelides_analyze(empty, kDiffLimit);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->structural_index, 0u);
  EXPECT_TRUE(r->unknowns.empty() && r->equations.empty() && r->hidden.empty());
}

// x' = y with x = sin(t): index 2.
Flat prescribed_state() {
  Flat f;
  const SymId t = f.symbols.intern("t");
  f.time = t;
  const SymId x = var(f, "x", VarRole::State), y = var(f, "y");
  f.push_eq(eq(D(x), S(y)));
  f.push_eq(eq(S(x), fn("sin", S(t))));
  return f;
}

TEST(Pantelides, PrescribedStateGivesIndexTwoWithHiddenConstraint) {
  const Flat f = prescribed_state();
  const SymId t = *f.time, x = f.vars[0].sym, y = f.vars[1].sym;
  auto r = pantelides_analyze(f, kDiffLimit);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->structural_index, 2u);
  ASSERT_EQ(r->equations.size(), 3u);
  EXPECT_EQ(r->equations[2].expr, eq(D(x), fn("cos", S(t))));
  EXPECT_EQ(r->equations[2].origin, 1u);
  EXPECT_EQ(r->equations[2].level, 1u);
  EXPECT_EQ(r->eq_derivative, (std::unordered_map<std::size_t, std::size_t>{{1, 2}}));
  EXPECT_EQ(r->eq_diff_count, (std::vector<uint64_t>{0, 1}));
  ASSERT_EQ(r->hidden.size(), 2u);
  EXPECT_EQ(r->hidden[0].equation, f.eqs[1]);
  EXPECT_EQ(r->hidden[0].level, 0u);
  EXPECT_EQ(r->hidden[1].level, 1u);
  EXPECT_EQ(r->hidden[1].substituted, eq(S(y), fn("cos", S(t))));
}

// The pendulum in Cartesian coordinates: index 3, the length constraint
// differentiated twice; discrete unknowns take no part.
TEST(Pantelides, PendulumIsIndexThree) {
  Flat f;
  const SymId x = var(f, "x", VarRole::State), y = var(f, "y", VarRole::State);
  var(f, "mode", VarRole::Discrete);
  const SymId vx = var(f, "vx", VarRole::State), vy = var(f, "vy", VarRole::State);
  const SymId lam = var(f, "lambda");
  const SymId g = param(f, "g", 9.81);
  f.push_eq(eq(D(x), S(vx)));
  f.push_eq(eq(D(y), S(vy)));
  f.push_eq(add(D(vx), mul(S(lam), S(x))));
  f.push_eq(add(add(D(vy), mul(S(lam), S(y))), S(g)));
  f.push_eq(eq(add(sq(S(x)), sq(S(y))), C(1)));
  auto r = pantelides_analyze(f, kDiffLimit);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->structural_index, 3u);
  EXPECT_EQ(r->unknowns, (std::vector<std::size_t>{0, 1, 3, 4, 5}));
  EXPECT_EQ(r->eq_diff_count[4], 2u);
  ASSERT_EQ(r->hidden.size(), 3u);
  for (uint64_t k = 0; k < 3; ++k) {
    EXPECT_EQ(r->hidden[k].origin, 4u);
    EXPECT_EQ(r->hidden[k].level, k);
  }
  // The velocity constraint with the explicit derivatives put in.
  EXPECT_EQ(r->hidden[1].substituted,
            add(mul(C(2), mul(S(x), S(vx))), mul(C(2), mul(S(y), S(vy)))));
}

TEST(Pantelides, Failures) {
  struct Case {
    const char* what;
    uint64_t limit;
    std::string want;
    Flat f;
  };
  std::vector<Case> cases;
  {
    Case c{"two equations fix the same unknown", kDiffLimit,
           "[KIVO-DAE-PANTELIDES-002] Pantelides exceeded 20 differentiation rounds on equation 1 "
           "(structurally singular or index too high)",
           {}};
    const SymId x = var(c.f, "x");
    var(c.f, "y");
    c.f.push_eq(eq(S(x), C(1)));
    c.f.push_eq(eq(S(x), C(2)));
    cases.push_back(std::move(c));
  }
  {
    Case c{"more equations than continuous unknowns", kDiffLimit,
           "[KIVO-DAE-PANTELIDES-001] non-square continuous DAE: 3 equations vs 2 continuous unknowns", {}};
    const SymId x = var(c.f, "x"), y = var(c.f, "y");
    var(c.f, "d", VarRole::Discrete);
    c.f.push_eq(S(x));
    c.f.push_eq(S(y));
    c.f.push_eq(eq(S(x), S(y)));
    cases.push_back(std::move(c));
  }
  {
    // A parameter-only first row is skipped; the limit 0 then refuses the
    // second even though it could be matched directly.
    Case c{"limit zero", 0,
           "[KIVO-DAE-PANTELIDES-002] Pantelides exceeded 0 differentiation rounds on equation 1 "
           "(structurally singular or index too high)",
           {}};
    const SymId x = var(c.f, "x");
    var(c.f, "y");
    const SymId p = param(c.f, "p", 1.0);
    c.f.push_eq(eq(S(p), C(1)));
    c.f.push_eq(eq(S(x), C(1)));
    cases.push_back(std::move(c));
  }
  {
    // Equation 1 only fixes x, which equation 0 already holds, so it must be
    // differentiated.
    Case c{"conditional in a differentiated equation", kDiffLimit,
           "[KIVO-DAE-PANTELIDES-003] equation 1 is not symbolically time-differentiable: conditional `ifelse` "
           "expression cannot be time-differentiated",
           {}};
    const SymId x = var(c.f, "x", VarRole::State), y = var(c.f, "y");
    const SymId p = param(c.f, "p", 1.0);
    c.f.push_eq(eq(D(x), S(y)));
    c.f.push_eq(eq(S(x), RExpr::if_else(S(p), C(1), C(2))));
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) EXPECT_EQ(analyze_error(c.f, c.limit), c.want) << c.what;

  // The same conditional where nothing is differentiated is harmless.
  Flat fine;
  const SymId x = var(fine, "x", VarRole::State), y = var(fine, "y");
  fine.push_eq(eq(D(x), S(y)));
  fine.push_eq(eq(S(y), RExpr::if_else(S(x), C(1), C(2))));
  EXPECT_EQ(analyze_error(fine), "ok");
}

TEST(Pantelides, FirstExplicitEquationIsSubstituted) {
  Flat f;
  const SymId t = f.symbols.intern("t");
  f.time = t;
  const SymId x = var(f, "x", VarRole::State), y = var(f, "y"), z = var(f, "z");
  f.push_eq(eq(S(y), D(x)));  // x' = y, written the other way round
  f.push_eq(eq(D(x), S(z)));  // a second explicit form: not used
  f.push_eq(eq(S(x), S(t)));
  auto r = pantelides_analyze(f, kDiffLimit);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_FALSE(r->hidden.empty());
  EXPECT_EQ(r->hidden.back().substituted, eq(S(y), C(1)));
}

TEST(Pantelides, NodeTableAndRows) {
  Flat f;
  const SymId x = var(f, "x"), y = var(f, "y");
  const SymId p = param(f, "p", 1.0);
  const PositionMap positions{{x, 0}, {y, 1}};
  VNodeTable t;
  const std::vector<std::size_t> row = t.highest_refs(add(mul(S(y), D(x, 2)), add(S(x), S(p))), positions);
  // x at levels 0..2 (2 referenced), then y at level 0.
  EXPECT_EQ(t.nodes, (std::vector<std::pair<std::size_t, uint32_t>>{{0, 0}, {0, 1}, {0, 2}, {1, 0}}));
  EXPECT_EQ(row, (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(t.deriv[0], std::optional<std::size_t>(1));
  EXPECT_EQ(t.deriv[1], std::optional<std::size_t>(2));
  EXPECT_FALSE(t.deriv[2] || t.deriv[3]);
  EXPECT_EQ(t.intern(1, 1), 4u);
  EXPECT_EQ(t.deriv[3], std::optional<std::size_t>(4));
  EXPECT_TRUE(t.highest_refs(S(p), positions).empty());
}

// An augmenting path as long as the model: the last equation's only node
// is held by equation 0, whose other node is held by equation 1, and so on.
TEST(Pantelides, AugmentingPathAsLongAsTheModel) {
  const std::size_t n = 50000;
  std::vector<std::vector<std::size_t>> rows(n);
  std::vector<std::optional<std::size_t>> assignment(n);
  for (std::size_t k = 0; k + 1 < n; ++k) {
    rows[k] = {k, k + 1};
    assignment[k] = k;
  }
  rows[n - 1] = {0};
  const std::vector<char> active(n, 1);
  Colouring colours;
  colours.reset(n, n);
  ASSERT_TRUE(augmentpath(n - 1, rows, active, assignment, colours));
  EXPECT_EQ(assignment[0], std::optional<std::size_t>(n - 1));
  for (std::size_t k = 0; k + 1 < n; ++k) ASSERT_EQ(assignment[k + 1], std::optional<std::size_t>(k));

  // Inactive nodes are never taken: the search fails and colours what it met.
  std::vector<std::optional<std::size_t>> none(2);
  none[0] = 0;
  colours.reset(2, 2);
  EXPECT_FALSE(augmentpath(1, {{0}, {0, 1}}, {1, 0}, none, colours));
  EXPECT_EQ(colours.eqs, (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(colours.nodes, (std::vector<std::size_t>{0}));
}

// The quick answer agrees with the full analysis: true exactly when the
// analysis differentiates nothing (index 0 or 1), false for index 2 and 3,
// for a model that is not square and for one whose rows cannot be matched.
TEST(Pantelides, MatchingWithoutDifferentiationAgreesWithTheAnalysis) {
  struct Case {
    const char* what;
    bool want;
    Flat f;
    bool cross_check = true;
  };
  std::vector<Case> cases;
  {
    Flat f;
    const SymId a = var(f, "a", VarRole::State), b = var(f, "b", VarRole::State);
    f.push_eq(eq(D(a), S(b)));
    f.push_eq(eq(D(b), RExpr::neg(S(a))));
    cases.push_back({"ode", true, std::move(f)});
  }
  {
    // The algebraic row comes first and takes x, the only unknown it has,
    // so the derivative row must give way along a path: y' = ... holds y.
    Flat f;
    const SymId x = var(f, "x"), y = var(f, "y", VarRole::State), z = var(f, "z");
    var(f, "mode", VarRole::Discrete);
    f.push_eq(eq(S(z), add(S(x), S(y))));
    f.push_eq(eq(S(x), S(y)));
    f.push_eq(eq(D(y), S(z)));
    cases.push_back({"semi-explicit, matched along a path", true, std::move(f)});
  }
  cases.push_back({"prescribed state (index 2)", false, prescribed_state()});
  {
    Flat f;
    const SymId x = var(f, "x", VarRole::State), y = var(f, "y", VarRole::State);
    const SymId vx = var(f, "vx", VarRole::State), vy = var(f, "vy", VarRole::State);
    const SymId lam = var(f, "lambda");
    f.push_eq(eq(D(x), S(vx)));
    f.push_eq(eq(D(y), S(vy)));
    f.push_eq(add(D(vx), mul(S(lam), S(x))));
    f.push_eq(add(D(vy), mul(S(lam), S(y))));
    f.push_eq(eq(add(sq(S(x)), sq(S(y))), C(1)));
    cases.push_back({"pendulum (index 3)", false, std::move(f)});
  }
  {
    Flat f;
    const SymId x = var(f, "x");
    var(f, "y");
    f.push_eq(eq(S(x), C(1)));
    cases.push_back({"not square", false, std::move(f)});
  }
  {
    // Two rows that name only x: no perfect matching as they stand.
    Flat f;
    const SymId x = var(f, "x");
    var(f, "y");
    f.push_eq(eq(S(x), C(1)));
    f.push_eq(eq(mul(S(x), S(x)), C(2)));
    cases.push_back({"structurally singular", false, std::move(f)});
    cases.back().cross_check = false;  // the analysis differentiates up to its limit
  }
  {
    Flat f;
    cases.push_back({"empty", true, std::move(f)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(matches_without_differentiation(c.f), c.want);
    if (!c.cross_check) continue;
    auto r = pantelides_analyze(c.f, kDiffLimit);
    if (c.want) {
      ASSERT_TRUE(r.ok());
      EXPECT_LE(r->structural_index, 1u);
    } else if (r.ok()) {
      EXPECT_GE(r->structural_index, 2u);
    }
  }
}

// A lowering told that the rows match as they stand gives what the full
// reduction gives; the hint is ignored where the reduction could differ (a
// discrete unknown among the nodes).
TEST(Pantelides, AsIsMatchingSparesTheLoweringItsReduction) {
  struct Case {
    const char* what;
    bool regular;  // the hint's own answers
    bool first_state_derivatives;
    Flat f;
  };
  std::vector<Case> cases;
  {
    Flat f;
    const SymId x = var(f, "x", VarRole::State), z = var(f, "z");
    f.push_eq(eq(D(x), S(z)));
    f.push_eq(eq(S(z), RExpr::neg(S(x))));
    cases.push_back({"semi-explicit", true, true, std::move(f)});
  }
  {
    // w is named by no row, and the constant row mentions no unknown.
    Flat f;
    const SymId x = var(f, "x", VarRole::State), z = var(f, "z");
    var(f, "w");
    f.push_eq(eq(D(x), S(z)));
    f.push_eq(eq(S(z), RExpr::neg(S(x))));
    f.push_eq(eq(C(0), C(0)));
    cases.push_back({"a row without unknowns", false, true, std::move(f)});
  }
  {
    Flat f;
    const SymId x = var(f, "x", VarRole::State), z = var(f, "z");
    f.push_eq(eq(D(x), S(z)));
    f.push_eq(eq(S(z), RExpr::opaque_derivative("g", {S(x)}, x, 1)));
    cases.push_back({"an opaque derivative", false, true, std::move(f)});
  }
  {
    // The discrete unknown is a node of the reduction, not of the hint: the
    // reduction gives the first row to it and leaves z without a row.
    Flat f;
    const SymId m = var(f, "mode", VarRole::Discrete);
    const SymId x = var(f, "x", VarRole::State), z = var(f, "z");
    f.push_eq(eq(S(z), add(S(m), S(x))));
    f.push_eq(eq(D(x), S(z)));
    cases.push_back({"a discrete unknown", true, true, std::move(f)});
  }
  {
    // A derivative of an algebraic unknown: the rows match as they stand,
    // but the lowering must go through its own passes.
    Flat f;
    const SymId x = var(f, "x", VarRole::State), z = var(f, "z");
    f.push_eq(eq(D(x), add(D(z), RExpr::neg(S(x)))));
    f.push_eq(eq(D(z), S(x)));
    cases.push_back({"a derivative of an algebraic unknown", true, false, std::move(f)});
  }
  {
    Flat f;
    const SymId x = var(f, "x", VarRole::State), z = var(f, "z");
    f.push_eq(eq(D(x, 2), S(z)));
    f.push_eq(eq(S(z), RExpr::neg(S(x))));
    cases.push_back({"a second derivative", true, false, std::move(f)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AsIsMatching as_is = match_as_is(c.f);
    ASSERT_TRUE(as_is.matched);
    EXPECT_EQ(as_is.every_row_mentions && !as_is.opaque_derivatives, c.regular);
    namespace lw = kivo_structure::lowering;
    auto full = lw::lower_impl(Flat(c.f));
    EXPECT_EQ(as_is.first_state_derivatives, c.first_state_derivatives);
    // With and without the screen's word on the derivatives.
    for (const bool derivatives_seen : {false, true}) {
      SCOPED_TRACE(derivatives_seen);
      const bool first = derivatives_seen && as_is.first_state_derivatives;
      auto hinted = lw::lower_impl(Flat(c.f), lw::MatchedAsIs{c.regular, first});
      ASSERT_EQ(full.ok(), hinted.ok());
      if (!full.ok()) continue;
      EXPECT_EQ(hinted->route, full->route);
      EXPECT_EQ(hinted->structural_index, full->structural_index);
      EXPECT_EQ(hinted->differentiations, full->differentiations);
      EXPECT_EQ(hinted->final_equations, full->final_equations);
      EXPECT_EQ(hinted->structurally_regular, full->structurally_regular);
      EXPECT_EQ(hinted->flat.eqs, full->flat.eqs);
      EXPECT_EQ(hinted->flat.folded_eqs, full->flat.folded_eqs);
      EXPECT_EQ(hinted->flat.vars, full->flat.vars);
    }
  }
}

}  // namespace
}  // namespace kivo_solve::solve::pantelides
