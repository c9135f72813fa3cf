/*
 * Checks the dummy-derivative reduction from analysis to finished model. A small model is built by
 * hand, analysed and expanded by its hidden constraints. The constraint Jacobian is then evaluated
 * at a point, columns are chosen by pivoting, and the chosen derivatives become algebraic
 * unknowns. The pendulum test follows that whole path, feeding each result into the next call,
 * while the others isolate pivoting, entry evaluation and naming, the case without constraints,
 * and a failing expansion. Expressions are compared structurally, so the order of factors and
 * terms in the expected equations matters.
 */
#include "kivo_solve/solve/dummy_deriv.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_solve/solve/index_test_support.hpp"

namespace kivo_solve::solve::pantelides {
namespace {

using namespace kivo_structure::test_support;
using namespace index_test_support;

// The pendulum of length 1 with a discrete unknown; the forces written as
// residuals (only the position equations explicit) or explicitly.
struct Pendulum {
  // The order of declaration fixes the positions that the tests use: x 0, y 1, vx 2, vy 3, lambda
  // 4, and the discrete mode 5.
  Flat f;
  SymId x, y, vx, vy, lam, mode;
  explicit Pendulum(bool explicit_forces = false) {
    x = var(f, "x", VarRole::State, 0.8);
    y = var(f, "y", VarRole::State, 0.6);
    vx = var(f, "vx", VarRole::State);
    vy = var(f, "vy", VarRole::State);
    lam = var(f, "lambda");
    mode = var(f, "mode", VarRole::Discrete, 3.0);
    const SymId g = param(f, "g", 9.81);
    f.push_eq(eq(D(x), S(vx)));
    f.push_eq(eq(D(y), S(vy)));
    if (explicit_forces) {
      f.push_eq(eq(D(vx), RExpr::neg(mul(S(lam), S(x)))));
      f.push_eq(eq(D(vy), sub(RExpr::neg(mul(S(lam), S(y))), S(g))));
    } else {
      f.push_eq(add(D(vx), mul(S(lam), S(x))));
      f.push_eq(add(add(D(vy), mul(S(lam), S(y))), S(g)));
    }
    // The constraint holds no derivative, so it has to be differentiated twice before the
    // derivatives of the velocities appear. The start values satisfy it: 0.64 + 0.36 = 1.
    f.push_eq(eq(add(sq(S(x)), sq(S(y))), C(1)));
  }
};

// Uses EXPECT because the ASSERT macros of GoogleTest return without a value and so do not compile
// in a function that returns one.
FirstOrderExpanded expand(const Flat& f) {
  auto a = pantelides_analyze(f, kDiffLimit);
  EXPECT_TRUE(a.ok()) << a.error().text();
  auto fo = build_first_order_expanded(f, *a);
  EXPECT_TRUE(fo.ok()) << fo.error().text();
  return std::move(*fo);
}

TEST(DummyDeriv, PendulumReducesToIndexOne) {
  Pendulum p;
  const FirstOrderExpanded fo = expand(p.f);
  // Five model equations plus two hidden rows, at levels 1 and 2, give the seven expected next.
  EXPECT_EQ(fo.base_eq_count, 5u);
  ASSERT_EQ(fo.eqs.size(), 7u);
  // Velocity constraint, then the acceleration constraint in first-order form.
  EXPECT_EQ(fo.eqs[5], add(mul(C(2), mul(S(p.x), D(p.x))), mul(C(2), mul(S(p.y), D(p.y)))));
  // Differentiating x*D(x) gives D(x)*D(x) + x*D(D(x)). The explicit equation D(x) = vx turns this
  // into vx*vx + x*D(vx), so no second derivative is left.
  EXPECT_EQ(fo.eqs[6], add(mul(C(2), add(mul(S(p.vx), S(p.vx)), mul(S(p.x), D(p.vx)))),
                           mul(C(2), add(mul(S(p.vy), S(p.vy)), mul(S(p.y), D(p.vy))))));
  // Lambda, at position 4, is missing because its derivative occurs in no equation.
  EXPECT_EQ(fo.diff_cols, (std::vector<std::size_t>{0, 1, 2, 3}));
  // Written with explicit forces, the acceleration constraint keeps the
  // derivatives of the velocities.
  Pendulum pe(true);
  const FirstOrderExpanded foe = expand(pe.f);
  ASSERT_EQ(foe.eqs.size(), 7u);
  EXPECT_EQ(foe.eqs[6], fo.eqs[6]);

  // One value per continuous unknown; mode is discrete and has no entry here.
  const std::vector<double> u{0.8, 0.6, 0, 0, 0}, du(5, 0.0);
  const DummyJacobian jac = eval_dummy_jacobian(p.f, fo, 0.0, u, du);
  // The partials are 2x = 1.6 and 2y = 1.2. They fall in the columns of D(x) and D(y) for the
  // velocity row, and of D(vx) and D(vy) for the acceleration row.
  EXPECT_EQ(jac, (DummyJacobian{{1.6, 1.2, 0, 0}, {0, 0, 1.6, 1.2}}));
  auto sel = select_dummy_columns(jac, fo.diff_cols);
  ASSERT_TRUE(sel.ok());
  // The two entries of 1.6 tie, so row 0 is served first and takes x. Its elimination leaves row 1
  // as it was, and 1.6 in the column of vx is the second pivot.
  EXPECT_EQ(*sel, (std::vector<std::size_t>{0, 2}));

  const DummyReducedFlat r = materialize_dummy_flat(p.f, fo, *sel);
  ASSERT_EQ(r.flat.vars.size(), 8u);
  // The dummies are appended after the six existing variables, which therefore keep their indices.
  EXPECT_EQ(r.dummy_vars, (std::vector<std::size_t>{6, 7}));
  std::vector<VarRole> roles;
  for (const auto& v : r.flat.vars) roles.push_back(v.role);
  // x and vx lose their State role because dummies now stand for their derivatives; y and vy
  // remain the two true states. Seven unknowns that are not discrete then face seven equations.
  EXPECT_EQ(roles, (std::vector<VarRole>{VarRole::Algebraic, VarRole::State, VarRole::Algebraic, VarRole::State,
                                         VarRole::Algebraic, VarRole::Discrete, VarRole::Algebraic,
                                         VarRole::Algebraic}));
  const SymId xd = r.flat.vars[6].sym, vxd = r.flat.vars[7].sym;
  EXPECT_EQ(r.flat.symbols.path(xd), (std::vector<std::string>{"x", "dd1"}));
  EXPECT_EQ(r.flat.symbols.path(vxd), (std::vector<std::string>{"vx", "dd1"}));
  ASSERT_EQ(r.flat.eqs.size(), 7u);
  EXPECT_EQ(r.flat.eqs[0], eq(S(xd), S(p.vx)));
  EXPECT_EQ(r.flat.eqs[2], add(S(vxd), mul(S(p.lam), S(p.x))));
  // Only the selected derivative is replaced: D(x) becomes the dummy, while D(y) remains a
  // derivative.
  EXPECT_EQ(r.flat.eqs[5], add(mul(C(2), mul(S(p.x), S(xd))), mul(C(2), mul(S(p.y), D(p.y)))));
  EXPECT_EQ(r.flat.folded_eqs, r.flat.eqs);
  // The input is untouched and a second build is equal.
  EXPECT_EQ(p.f.vars.size(), 6u);
  EXPECT_EQ(p.f.eqs.size(), 5u);
  const DummyReducedFlat again = materialize_dummy_flat(p.f, fo, *sel);
  EXPECT_EQ(again.flat.eqs, r.flat.eqs);
  EXPECT_EQ(again.flat.vars, r.flat.vars);
  EXPECT_EQ(again.flat.symbols.paths(), r.flat.symbols.paths());
}

TEST(DummyDeriv, SelectionByCompletePivoting) {
  // Candidates differ from their column numbers 0, 1, 2, so a selection that returned bare column
  // numbers would be noticed.
  const std::vector<std::size_t> cand{4, 7, 9};
  struct Case {
    const char* what;
    DummyJacobian rows;
    std::string want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // In the second case 5 wins first and gives 9, then 2 gives 7, sorted to "7 9". In the tie case
  // 3 in column 0 is taken, the second row becomes {0, -3, 1}, and -3 wins by magnitude. For the
  // dependent rows, the pivot 6 cancels the other row completely, which leaves rank 1.
  const std::vector<Case> cases = {
      {"no rows", {}, ""},
      {"largest entry first, result ascending", {{1, 0, 5}, {0, 2, 0}}, "7 9"},
      {"ties go to the first met row by row", {{3, 3, 0}, {3, 0, 1}}, "4 7"},
      {"NaN never wins", {{nan, 1, 0}}, "7"},
      {"second pivot 1e-14",
       {{1, 0, 0}, {0, 1e-14, 0}},
       "[KIVO-DAE-PANTELIDES-004] dummy-derivative selection rank-deficient at level 2: needed 2, rank 1"},
      {"second pivot exactly 1e-13",
       {{1, 0, 0}, {0, 0, 1e-13}},
       "[KIVO-DAE-PANTELIDES-004] dummy-derivative selection rank-deficient at level 2: needed 2, rank 1"},
      {"dependent rows", {{1, 2, 3}, {2, 4, 6}},
       "[KIVO-DAE-PANTELIDES-004] dummy-derivative selection rank-deficient at level 2: needed 2, rank 1"},
      {"zero first row", {{0, 0, 0}},
       "[KIVO-DAE-PANTELIDES-004] dummy-derivative selection rank-deficient at level 1: needed 1, rank 0"},
      {"more rows than candidates", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}},
       "[KIVO-DAE-PANTELIDES-004] dummy-derivative selection rank-deficient at level 4: needed 4, rank 3"},
  };
  for (const Case& c : cases) {
    // Success and failure are both turned into one string, so a single table covers chosen indices
    // and error texts.
    auto s = select_dummy_columns(c.rows, cand);
    std::string got;
    if (!s.ok()) {
      got = s.error().text();
    } else {
      for (std::size_t v : *s) got += (got.empty() ? "" : " ") + std::to_string(v);
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
  // 1e-13 passes on the first pivot only when above the bound.
  EXPECT_TRUE(select_dummy_columns({{0, 1.0000001e-13, 0}}, cand).ok());
}

// A hand-made analysis result whose constraint rows read a parameter, a
// discrete unknown and an unknown function; an unknown with an empty path.
TEST(DummyDeriv, JacobianEntriesAndDummyNames) {
  Flat f;
  const SymId anon = f.symbols.intern(std::vector<std::string>{});
  f.vars.push_back({anon, VarRole::State, 0.0});
  const SymId y = var(f, "y");
  const SymId d = var(f, "d", VarRole::Discrete, 3.0);
  const SymId p = param(f, "p", 2.0);
  f.push_eq(eq(D(anon), S(y)));
  f.push_eq(eq(S(anon), S(p)));

  PantelidesResult a;
  // The discrete d, index 2 in the model's variables, is not among the analysed unknowns.
  a.unknowns = {0, 1};
  a.unknown_syms = {anon, y};
  a.var_max_order = {1, 0};
  // The last number of each entry is the level: 0 for the constraint itself, 1 for the three rows
  // that enter the Jacobian.
  a.hidden = {{f.eqs[1], f.eqs[1], 1, 0},
              {mul(S(p), D(anon)), mul(S(p), D(anon)), 1, 1},
              {mul(S(d), D(anon)), mul(S(d), D(anon)), 1, 1},
              {mul(fn("nofn", S(y)), D(anon)), mul(fn("nofn", S(y)), D(anon)), 1, 1}};
  auto fo = build_first_order_expanded(f, a);
  ASSERT_TRUE(fo.ok());
  EXPECT_EQ(fo->eqs.size(), 5u);  // the level-0 entry adds no row
  EXPECT_EQ(fo->diff_cols, (std::vector<std::size_t>{0}));
  const std::vector<double> u{1.0, 1.0}, du{0.0, 0.0};
  // The entries are the factors of D(anon): p gives 2, and d gives its declared 3 since u has no
  // entry for it. The unknown function cannot be evaluated, so its entry is 0.
  EXPECT_EQ(eval_dummy_jacobian(f, *fo, 0.0, u, du), (DummyJacobian{{2.0}, {3.0}, {0.0}}));

  const DummyReducedFlat r = materialize_dummy_flat(f, *fo, std::vector<std::size_t>{0});
  // With no path to extend, the dummy's name is built from the number of the symbol.
  const std::string want = "v" + std::to_string(anon.value);
  EXPECT_EQ(r.flat.symbols.path(r.flat.vars[r.dummy_vars[0]].sym), (std::vector<std::string>{want, "dd1"}));
}

// Without constraint rows nothing is selected; the reduced model is the
// model with its roles reassigned and its equations simplified.
TEST(DummyDeriv, NoConstraintRows) {
  Flat f;
  const SymId x = var(f, "x", VarRole::State), y = var(f, "y", VarRole::State);
  // The added 0 and the factor 1 are there to be folded away, which the last check of this test
  // confirms.
  f.push_eq(eq(D(x), add(S(y), C(0))));
  f.push_eq(eq(S(y), mul(S(x), C(1))));
  auto a = pantelides_analyze(f, kDiffLimit);
  ASSERT_TRUE(a.ok());
  auto fo = build_first_order_expanded(f, *a);
  ASSERT_TRUE(fo.ok());
  const DummyJacobian jac = eval_dummy_jacobian(f, *fo, 0.0, std::vector<double>{1, 1}, std::vector<double>{0, 0});
  EXPECT_TRUE(jac.empty());
  auto sel = select_dummy_columns(jac, fo->diff_cols);
  ASSERT_TRUE(sel.ok() && sel->empty());
  const DummyReducedFlat r = materialize_dummy_flat(f, *fo, *sel);
  EXPECT_TRUE(r.dummy_vars.empty());
  EXPECT_EQ(r.flat.vars[0].role, VarRole::State);
  // y was declared a State, but no equation holds its derivative, so it is given the Algebraic
  // role.
  EXPECT_EQ(r.flat.vars[1].role, VarRole::Algebraic);
  EXPECT_EQ(r.flat.eqs, (std::vector<RExpr>{eq(D(x), S(y)), eq(S(y), S(x))}));
}

TEST(DummyDeriv, HigherDerivativeThatCannotBeFormedFails) {
  Flat f;
  const SymId x = var(f, "x", VarRole::State), v = var(f, "v", VarRole::State), lam = var(f, "lam");
  f.push_eq(eq(D(x), S(v)));
  f.push_eq(eq(D(v), RExpr::if_else(S(x), S(lam), C(0))));
  f.push_eq(S(x));
  auto a = pantelides_analyze(f, kDiffLimit);
  // The analysis accepts the conditional right-hand side; the error has to come from the
  // expansion, which needs its derivative in symbolic form.
  ASSERT_TRUE(a.ok()) << a.error().text();
  auto fo = build_first_order_expanded(f, *a);
  ASSERT_FALSE(fo.ok());
  EXPECT_EQ(fo.error().text(),
            "[KIVO-DAE-PANTELIDES-003] equation 0 is not symbolically time-differentiable: conditional `ifelse` "
            "expression cannot be time-differentiated");
}

}  // namespace
}  // namespace kivo_solve::solve::pantelides
