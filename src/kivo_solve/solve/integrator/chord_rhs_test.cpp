// Tests of the chord right-hand side: the same derivatives and value tables
// as ExplicitRhs on linear and nonlinear rows, one factorisation while the
// Jacobian serves, a renewed one when it does not, and the damped Newton's
// own answer where the chord iteration cannot go on.
#include "kivo_solve/solve/integrator/chord_rhs.hpp"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_solve/solve/integrator/radau_dae_fixture.hpp"
#include "kivo_structure/test_support.hpp"

namespace kivo_solve::solve::integrator::chord_rhs {
namespace {

using namespace kivo_structure::test_support;
using Vec = std::vector<double>;

// x' = -z with z³ + z = x, and y' = z - y.
Flat cubic() {
  Flat f;
  const SymId x = var(f, "x", VarRole::State, 1.0);
  const SymId y = var(f, "y", VarRole::State, 0.0);
  const SymId z = var(f, "z", VarRole::Algebraic, 0.0);
  f.push_eq(eq(RExpr::add(RExpr::mul(S(z), RExpr::mul(S(z), S(z))), S(z)), S(x)));
  f.push_eq(eq(RExpr::der(x), RExpr::neg(S(z))));
  f.push_eq(eq(RExpr::der(y), RExpr::sub(S(z), S(y))));
  return f;
}

// Robertson's kinetics with the conservation row: y3 = 1 - y1 - y2 is
// algebraic, and the derivative rows' Jacobian moves with y2.
Flat robertson() {
  Flat f;
  const SymId y1 = var(f, "y1", VarRole::State, 1.0);
  const SymId y2 = var(f, "y2", VarRole::State, 0.0);
  const SymId y3 = var(f, "y3", VarRole::Algebraic, 0.0);
  const RExpr mid = RExpr::mul(C(1e4), RExpr::mul(S(y2), S(y3)));
  f.push_eq(eq(RExpr::der(y1), RExpr::add(RExpr::mul(C(-0.04), S(y1)), mid)));
  f.push_eq(eq(RExpr::der(y2), RExpr::sub(RExpr::sub(RExpr::mul(C(0.04), S(y1)), mid),
                                          RExpr::mul(C(3e7), RExpr::mul(S(y2), S(y2))))));
  f.push_eq(eq(C(0.0), RExpr::sub(RExpr::add(RExpr::add(S(y1), S(y2)), S(y3)), C(1.0))));
  return f;
}

// x' = -a with a² = x: one row for one unknown, whose pivot 2a is zero at
// the start a = 0.
Flat square_root() {
  Flat f;
  const SymId x = var(f, "x", VarRole::State, 4.0);
  const SymId a = var(f, "a", VarRole::Algebraic, 0.0);
  f.push_eq(eq(RExpr::mul(S(a), S(a)), S(x)));
  f.push_eq(eq(RExpr::der(x), RExpr::neg(S(a))));
  return f;
}

// x' = -a, y' = -b with a + b = `source` and a - 2 b = y.
Flat loop_with(const std::function<RExpr(Flat&, SymId x, SymId t)>& source) {
  Flat f;
  const SymId t = f.symbols.intern("t");
  f.time = t;
  const SymId x = var(f, "x", VarRole::State, 1.0);
  const SymId y = var(f, "y", VarRole::State, 0.0);
  const SymId a = var(f, "a", VarRole::Algebraic, 0.0);
  const SymId b = var(f, "b", VarRole::Algebraic, 0.0);
  f.push_eq(eq(RExpr::add(S(a), S(b)), source(f, x, t)));
  f.push_eq(eq(RExpr::sub(S(a), RExpr::mul(C(2.0), S(b))), S(y)));
  f.push_eq(eq(RExpr::der(x), RExpr::neg(S(a))));
  f.push_eq(eq(RExpr::der(y), RExpr::neg(S(b))));
  return f;
}

// x' = -a, y' = -b with a + b = x and a - 2 b = y: one algebraic loop of
// two rows, which no triangular order solves.
Flat loop() {
  return loop_with([](Flat&, SymId x, SymId) { return S(x); });
}

// The value table with the states of x written in.
Vec table_with(const Flat& f, const ExplicitRhs& rhs, const Vec& x) {
  Vec values(f.symbols.size(), 0.0);
  for (std::size_t i = 0; i < f.vars.size(); ++i) values[f.vars[i].sym.index()] = f.vars[i].start;
  for (std::size_t k = 0; k < x.size(); ++k) values[rhs.state_slots[k]] = x[k];
  return values;
}

TEST(ChordRhs, AgreesWithTheDampedNewton) {
  struct Case {
    std::string name;
    Flat model;
    std::vector<Vec> points;
    enum { One, Renewed, Any } factorizations;
    bool newton;  // calls may go to the damped Newton
    double floor = 1.0;  // the size below which agreement is absolute
  };
  std::vector<Case> cases;
  {
    radau_dae::fixture::AliasLadder lad(12);
    std::vector<Vec> points;
    for (int p = 0; p < 5; ++p) {
      Vec x(12);
      for (std::size_t i = 0; i < 12; ++i) x[i] = std::sin(0.3 * double(p + 1) * double(i + 1)) * std::pow(10.0, p - 2);
      points.push_back(x);
    }
    // Linear rows: the first Jacobian serves every point.
    cases.push_back({"alias ladder", lad.f, points, Case::One, false});
  }
  cases.push_back({"algebraic loop", loop(), {{1.0, 0.0}, {0.5, -2.0}, {1e3, 3.0}}, Case::One, false});
  // Apart on a cubic: the Jacobian of one point stops serving the next.
  cases.push_back({"cubic", cubic(), {{0.1, 0.0}, {0.1000001, 0.5}, {2.0, 1.0}, {-3.0, 2.0}}, Case::Renewed, false});
  // Far apart: undamped corrections overshoot, and the damped Newton answers.
  cases.push_back({"cubic far apart", cubic(), {{0.1, 0.0}, {50.0, 1.0}, {1e4, 0.0}, {-3.0, 2.0}}, Case::Any, true});
  // Late in the slow phase the derivatives are far below the Newton
  // tolerance's absolute part; a state shifted by a difference quotient's
  // step must still move them as the Newton solver does.
  // A zero pivot of the triangular order: the damped Newton answers from
  // its nudged start, and the chord iteration goes on from its answer.
  cases.push_back({"zero pivot at the start", square_root(), {{4.0}, {9.0}, {2.25}}, Case::Any, true});
  cases.push_back({"robertson late",
                   robertson(),
                   {{5e-3, 2e-8}, {5e-3, 2.00000002e-8}, {5.2e-8, 2.1e-13}, {5.2e-8, 2.1000002e-13}},
                   Case::Renewed,
                   false,
                   1e-30});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = ExplicitRhs::create(c.model);
    ASSERT_TRUE(made.ok());
    ExplicitRhs reference = *made;
    ExplicitRhs rhs = std::move(made).value();
    ChordRhs chord(rhs, c.model);
    for (const Vec& x : c.points) {
      SCOPED_TRACE(x[0]);
      const Vec values = table_with(c.model, reference, x);
      auto want = reference.full(c.model, 0.0, x, values);
      ASSERT_TRUE(want.ok()) << want.error().text();
      auto want_d = reference.deriv(c.model, 0.0, x, values);
      auto got = chord.full(c.model, 0.0, x, values);
      ASSERT_TRUE(got.ok()) << got.error().text();
      auto got_d = chord.deriv(c.model, 0.0, x, values);
      ASSERT_TRUE(got_d.ok()) << got_d.error().text();
      for (std::size_t k = 0; k < x.size(); ++k)
        EXPECT_NEAR((*got_d)[k], (*want_d)[k], 1e-9 * (std::abs((*want_d)[k]) + c.floor)) << "state " << k;
      for (std::size_t m = 0; m < reference.algebraic_slots.size(); ++m) {
        const std::size_t s = reference.algebraic_slots[m];
        EXPECT_NEAR((*got)[s], (*want)[s], 1e-9 * (std::abs((*want)[s]) + c.floor)) << "algebraic " << m;
      }
    }
    if (c.factorizations == Case::One) {
      EXPECT_EQ(chord.factorizations(), 1u);
    }
    if (c.factorizations == Case::Renewed) {
      EXPECT_GT(chord.factorizations(), 1u);
    }
    if (!c.newton) {
      EXPECT_EQ(chord.fallbacks(), 0u);
    }
  }
}

TEST(ChordRhs, RowsThatCannotBeEvaluatedGetTheNewtonSolversError) {
  // z = sqrt(x), x' = -z: at x = -1 no iterate has a finite residual.
  Flat f;
  const SymId x = var(f, "x", VarRole::State, 1.0);
  const SymId z = var(f, "z", VarRole::Algebraic, 1.0);
  f.push_eq(eq(S(z), RExpr::call("sqrt", {S(x)})));
  f.push_eq(eq(RExpr::der(x), RExpr::neg(S(z))));
  auto made = ExplicitRhs::create(f);
  ASSERT_TRUE(made.ok());
  ExplicitRhs reference = *made;
  ExplicitRhs rhs = std::move(made).value();
  ChordRhs chord(rhs, f);
  const Vec good = table_with(f, reference, {4.0});
  auto first = chord.deriv(f, 0.0, Vec{4.0}, good);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_NEAR((*first)[0], -2.0, 1e-12);
  const Vec bad = table_with(f, reference, {-1.0});
  auto want = reference.deriv(f, 0.0, Vec{-1.0}, bad);
  auto got = chord.deriv(f, 0.0, Vec{-1.0}, bad);
  ASSERT_FALSE(want.ok());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), want.error().text());
  EXPECT_EQ(chord.fallbacks(), 1u);
  // The object serves again afterwards.
  auto again = chord.deriv(f, 0.0, Vec{9.0}, table_with(f, reference, {9.0}));
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_NEAR((*again)[0], -3.0, 1e-12);
}

}  // namespace
}  // namespace kivo_solve::solve::integrator::chord_rhs

namespace kivo_solve::solve::integrator::chord_rhs {
namespace {

TEST(ChordRhs, StateJacobianIsConstantOnlyForAffineRowsWithFixedCoefficients) {
  struct Case {
    std::string name;
    Flat model;
    bool constant;
  };
  const std::vector<Case> cases = {
      {"alias ladder", radau_dae::fixture::AliasLadder(12).f, true},
      {"algebraic loop", loop(), true},
      {"source in time", loop_with([](Flat&, SymId x, SymId t) {
         return RExpr::add(S(x), RExpr::call("sin", {S(t)}));
       }), true},
      {"parameter coefficient",
       loop_with([](Flat& f, SymId x, SymId) { return RExpr::mul(S(param(f, "p", 4.0)), S(x)); }), true},
      {"division by a constant", loop_with([](Flat&, SymId x, SymId) { return RExpr::div(S(x), C(2.0)); }),
       true},
      {"coefficient moving with time",
       loop_with([](Flat&, SymId x, SymId t) { return RExpr::mul(S(t), S(x)); }), false},
      {"product of unknowns", loop_with([](Flat&, SymId x, SymId) { return RExpr::mul(S(x), S(x)); }), false},
      {"function of an unknown", loop_with([](Flat&, SymId x, SymId) { return RExpr::call("sin", {S(x)}); }),
       false},
      {"division by an unknown", loop_with([](Flat&, SymId x, SymId) { return RExpr::div(C(1.0), S(x)); }),
       false},
      {"cubic", cubic(), false},
      {"robertson", robertson(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = ExplicitRhs::create(c.model);
    ASSERT_TRUE(made.ok());
    ExplicitRhs rhs = std::move(made).value();
    const ChordRhs chord(rhs, c.model);
    EXPECT_EQ(chord.constant_state_jacobian(), c.constant);
  }
}

}  // namespace
}  // namespace kivo_solve::solve::integrator::chord_rhs

namespace kivo_solve::solve::integrator::chord_rhs {
namespace {

// A restarted object answers as a new one does, bit for bit, whatever the
// earlier calls left: warm starts, Jacobians, kept pivot orders.
TEST(ChordRhs, RestartedObjectAnswersAsANewOne) {
  struct Case {
    std::string name;
    Flat model;
    std::vector<Vec> before, after;
  };
  std::vector<Case> cases;
  {
    radau_dae::fixture::AliasLadder lad(12);
    Vec a(12), b(12);
    for (std::size_t i = 0; i < 12; ++i) {
      a[i] = std::sin(0.7 * double(i + 1));
      b[i] = std::cos(0.2 * double(i + 1)) * 1e-3;
    }
    cases.push_back({"alias ladder", lad.f, {a}, {b, a}});
  }
  cases.push_back({"algebraic loop", loop(), {{3.0, 1.0}, {0.5, -2.0}}, {{1e3, 3.0}, {1.0, 0.0}}});
  cases.push_back({"cubic", cubic(), {{2.0, 1.0}, {50.0, 1.0}}, {{0.1, 0.0}, {0.1000001, 0.5}}});
  cases.push_back({"robertson", robertson(), {{5e-3, 2e-8}}, {{5.2e-8, 2.1e-13}, {0.9, 1e-5}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = ExplicitRhs::create(c.model);
    ASSERT_TRUE(made.ok());
    ExplicitRhs rhs_new = *made;
    ExplicitRhs rhs_used = std::move(made).value();
    ChordRhs used(rhs_used, c.model);
    for (const Vec& x : c.before) ASSERT_TRUE(used.deriv(c.model, 0.0, x, table_with(c.model, rhs_new, x)).ok());
    used.restart();
    ChordRhs fresh(rhs_new, c.model);
    for (const Vec& x : c.after) {
      SCOPED_TRACE(x[0]);
      const Vec values = table_with(c.model, rhs_new, x);
      auto want = fresh.full(c.model, 0.0, x, values);
      auto got = used.full(c.model, 0.0, x, values);
      ASSERT_TRUE(want.ok() && got.ok());
      ASSERT_EQ(got->size(), want->size());
      for (std::size_t s = 0; s < want->size(); ++s) EXPECT_EQ((*got)[s], (*want)[s]) << "slot " << s;
    }
    EXPECT_EQ(used.fallbacks(), 0u);
  }
}

}  // namespace
}  // namespace kivo_solve::solve::integrator::chord_rhs
