/*
 * Builds small flat models by hand, passes each to ExplicitRhs::create and checks which form
 * results, explicit or general, along with the derivatives, Jacobian data or error that follow.
 * The evaluation calls take the model, a time, the state vector and a value vector with one slot
 * per symbol; several tests set these against each other to show which source a value is read
 * from. Expected numbers are small enough to work out by hand, except in the last test, which
 * compares a build on one thread with a build on four.
 */
#include "kivo_solve/solve/rhs.hpp"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "kivo_numeric/par.hpp"
#include "kivo_solve/solve/integrator/radau_dae_fixture.hpp"
#include "kivo_structure/test_support.hpp"

namespace kivo_solve::solve::rhs {
namespace {

using namespace kivo_structure::test_support;
using Vec = std::vector<double>;

// Der(x) = -k*x.
struct Decay {
  Flat f;
  SymId x, k;
  Decay() {
    x = var(f, "x", VarRole::State, 1.0);
    k = param(f, "k", 2.5);
    f.eqs = {eq(RExpr::der(x), RExpr::neg(RExpr::mul(S(k), S(x))))};
  }
  // k's slot is zero here too, so a result that depends on k = 2.5 shows that parameter values
  // come from the model and not from this vector.
  Vec table() const { return Vec(f.symbols.size(), 0.0); }
};

TEST(ExplicitRhs, DecayTakesTheExplicitFormWithItsStateJacobian) {
  Decay m;
  auto r = ExplicitRhs::create(m.f);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->is_explicit());
  EXPECT_FALSE(r->implicit_jac_tapes.has_value());
  const Vec full = m.table();
  auto d = r->deriv(m.f, 0.0, Vec{4.0}, full);
  ASSERT_TRUE(d.ok());
  // -2.5 * 4 is exact in binary floating point, so plain equality is enough.
  EXPECT_EQ(*d, Vec{-10.0});
  ASSERT_TRUE(r->state_jac_pattern.has_value());
  EXPECT_EQ(*r->state_jac_pattern, (std::vector<JacPosition>{{0, 0}}));
  auto j = r->eval_state_jac_triplets(m.f, 0.0, Vec{4.0}, full);
  ASSERT_TRUE(j.ok());
  ASSERT_EQ(j->size(), 1u);
  EXPECT_EQ((*j)[0].row, 0u);
  EXPECT_EQ((*j)[0].col, 0u);
  EXPECT_EQ((*j)[0].value, -2.5);
  auto all = r->full(m.f, 0.0, Vec{4.0}, full);
  ASSERT_TRUE(all.ok());
  // The vector passed in held zeros; the returned one has the state argument and the parameter
  // value written into their slots.
  EXPECT_EQ((*all)[m.x.index()], 4.0);
  EXPECT_EQ((*all)[m.k.index()], 2.5);
}

// Only a bare Der(x) on the left of the difference counts as explicit. The other shapes still
// solve to the right derivative, but through the general form.
TEST(ExplicitRhs, EquationShapeDecidesTheForm) {
  struct Case {
    const char* name;
    std::function<RExpr(SymId x, SymId k)> row;
    bool is_explicit;
    double deriv;  // at x = 2, k = 3
  };
  // With k*x = 6, the sum Der(x) + 6 = 0 gives -6. In the last case d = 3 - 0.5*d, so 1.5*d = 3
  // and d = 2.
  const std::vector<Case> cases = {
      {"Der(x) alone", [](SymId x, SymId) { return RExpr::der(x); }, true, 0.0},
      {"Der(x) - f", [](SymId x, SymId k) { return eq(RExpr::der(x), RExpr::mul(S(k), S(x))); }, true, 6.0},
      {"f - Der(x)", [](SymId x, SymId k) { return eq(RExpr::mul(S(k), S(x)), RExpr::der(x)); }, false, 6.0},
      {"Der(x) + f", [](SymId x, SymId k) { return RExpr::add(RExpr::der(x), RExpr::mul(S(k), S(x))); }, false,
       -6.0},
      {"derivative on the right",
       [](SymId x, SymId k) { return eq(RExpr::der(x), RExpr::sub(S(k), RExpr::mul(C(0.5), RExpr::der(x)))); },
       false, 2.0},
  };
  for (const auto& c : cases) {
    Flat f;
    const SymId x = var(f, "x", VarRole::State, 0.0);
    const SymId k = param(f, "k", 3.0);
    f.eqs = {c.row(x, k)};
    auto r = ExplicitRhs::create(f);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->is_explicit(), c.is_explicit) << c.name;
    // The state is 2 here although x was declared with start 0, so the derivative must follow the
    // argument and not the start value.
    auto d = r->deriv(f, 0.0, Vec{2.0}, Vec(f.symbols.size(), 0.0));
    ASSERT_TRUE(d.ok()) << c.name << ": " << d.error().text();
    EXPECT_NEAR((*d)[0], c.deriv, 1e-12) << c.name;
  }
}

// x' = z, 0 = z + k*x with an algebraic z: the general form.
TEST(ExplicitRhs, OneAlgebraicUnknownSwitchesToTheGeneralForm) {
  Flat f;
  const SymId x = var(f, "x", VarRole::State, 1.0);
  const SymId z = var(f, "z", VarRole::Algebraic, 0.0);
  const SymId k = param(f, "k", 3.0);
  // Time needs a symbol slot of its own and must be named in f.time for S(t) to follow the time
  // argument.
  const SymId t = f.symbols.intern("time");
  f.time = t;
  f.eqs = {eq(RExpr::der(x), S(z)), RExpr::add(S(z), RExpr::mul(S(k), RExpr::mul(S(x), S(t))))};
  auto r = ExplicitRhs::create(f);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->is_explicit());
  ASSERT_TRUE(r->implicit_jac_tapes.has_value());
  // The first equation holds both unknowns and the second only unknown 0, so the algebraic z is
  // numbered before Der(x).
  EXPECT_EQ(r->incidence, (std::vector<std::vector<std::size_t>>{{0, 1}, {0}}));
  Vec full(f.symbols.size(), 0.0);
  full[z.index()] = 0.4;  // the guess of z
  auto all = r->full(f, 2.0, Vec{5.0}, full);
  ASSERT_TRUE(all.ok()) << all.error().text();
  // z = -k*x*t = -3 * 5 * 2 = -30, far from the guess 0.4. The time slot of full is 0, so the 2
  // can only come from the time argument.
  EXPECT_NEAR((*all)[z.index()], -30.0, 1e-9);
  auto d = r->deriv(f, 1.0, Vec{1.0}, full);
  ASSERT_TRUE(d.ok());
  EXPECT_NEAR((*d)[0], -3.0, 1e-12);
  // State Jacobian triplets belong to the explicit form; asking for them in the general form
  // returns an error instead of an empty list.
  auto j = r->eval_state_jac_triplets(f, 0.0, Vec{1.0}, full);
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().text(), "structural: symbolic state Jacobian requested when unavailable");
}

TEST(ExplicitRhs, ZeroAlgebraicGuessGetsAThirdAttempt) {
  // z*z = 4 has a zero derivative at the guess 0: both first solves fail,
  // the third starts from 0.001 and finds z = 2.
  Flat f;
  const SymId x = var(f, "x", VarRole::State, 1.0);
  const SymId z = var(f, "z", VarRole::Algebraic, 0.0);
  f.eqs = {eq(RExpr::der(x), S(z)), eq(RExpr::mul(S(z), S(z)), C(4.0))};
  auto r = ExplicitRhs::create(f);
  ASSERT_TRUE(r.ok());
  // The all-zero vector supplies the guess z = 0. The equation also has the root -2, so the
  // expected 2.0 fixes which root is reached.
  auto d = r->deriv(f, 0.0, Vec{1.0}, Vec(f.symbols.size(), 0.0));
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_NEAR((*d)[0], 2.0, 1e-9);
}

TEST(ExplicitRhs, CountsAndEmptyModels) {
  Flat f;
  const SymId x = var(f, "x", VarRole::State, 0.0);
  var(f, "z", VarRole::Algebraic, 0.0);
  var(f, "mode", VarRole::Discrete, 0.0);
  // The unknowns are Der(x) and z. The discrete mode is not counted, otherwise the message would
  // say 3.
  f.eqs = {eq(RExpr::der(x), C(1.0))};
  auto r = ExplicitRhs::create(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "not square: 1 equations vs 2 unknowns");

  // Zero equations against zero unknowns is square, so creation succeeds and the derivative vector
  // is empty.
  Flat empty;
  auto e = ExplicitRhs::create(empty);
  ASSERT_TRUE(e.ok());
  auto d = e->deriv(empty, 0.0, Vec{}, Vec{});
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->empty());
}

TEST(ExplicitRhs, DiscreteValuesComeFromTheFullVector) {
  Flat f;
  const SymId x = var(f, "x", VarRole::State, 0.0);
  const SymId mode = var(f, "mode", VarRole::Discrete, 0.0);
  f.eqs = {eq(RExpr::der(x), RExpr::mul(S(mode), S(x)))};
  auto r = ExplicitRhs::create(f);
  ASSERT_TRUE(r.ok());
  Vec full(f.symbols.size(), 0.0);
  // The start value 0 would give a derivative of 0; -4 * 0.5 = -2 shows that the slot in full is
  // what counts.
  full[mode.index()] = -4.0;
  auto d = r->deriv(f, 0.0, Vec{0.5}, full);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, Vec{-2.0});
}

TEST(ExplicitRhs, EvaluationErrorIsEval) {
  Flat f;
  const SymId x = var(f, "x", VarRole::State, 0.0);
  f.eqs = {eq(RExpr::der(x), RExpr::call("no_such_function", {S(x)}))};
  auto r = ExplicitRhs::create(f);
  // An unknown function does not stop creation. It only leaves the state Jacobian tapes absent,
  // and the error appears at the first evaluation.
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->state_jac_tapes.has_value());
  auto d = r->deriv(f, 0.0, Vec{1.0}, Vec(f.symbols.size(), 0.0));
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.error().is<SolveError::Eval>()) << d.error().debug();
}

// The worker count fixed for one scope.
struct Threads {
  explicit Threads(std::size_t count) { kivo_numeric::par::set_global_threads(count); }
  // The count is process-wide, so it is put back to 0 on every exit from the scope. It does not
  // return to an earlier value, so these objects should not be nested.
  ~Threads() { kivo_numeric::par::set_global_threads(0); }
};

// A model of more rows than one thread takes: the rows made on several
// threads are the rows made on one, in order, and the derivatives are the
// ladder's second differences.
TEST(ExplicitRhs, RowsMadeOnSeveralThreadsKeepTheirOrder) {
  const std::size_t n = 700;
  const integrator::radau_dae::fixture::Ladder lad(n, true);
  // Guards the premise of the test: a smaller ladder might never be split between threads.
  ASSERT_GE(lad.f.eqs.size(), 1024u);
  auto build = [&](std::size_t threads) {
    Threads fixed(threads);
    auto r = ExplicitRhs::create(lad.f);
    // A fatal ASSERT needs a function returning void, so this lambda, which returns a value, uses
    // EXPECT.
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  };
  ExplicitRhs one = build(1), many = build(4);
  ASSERT_FALSE(many.is_explicit());
  EXPECT_EQ(many.incidence, one.incidence);
  ASSERT_EQ(many.residual_tapes.size(), one.residual_tapes.size());
  ASSERT_TRUE(many.implicit_jac_tapes && one.implicit_jac_tapes);
  ASSERT_EQ(many.implicit_jac_tapes->size(), one.implicit_jac_tapes->size());
  for (std::size_t q = 0; q < one.implicit_jac_tapes->size(); ++q) {
    EXPECT_EQ((*many.implicit_jac_tapes)[q].row, (*one.implicit_jac_tapes)[q].row);
    EXPECT_EQ((*many.implicit_jac_tapes)[q].col, (*one.implicit_jac_tapes)[q].col);
  }
  Vec x(n), full(lad.f.symbols.size(), 0.0);
  // The uneven values make neighbouring rows give different derivatives, so swapped rows would
  // show up.
  for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(0.01 * double(i * i));
  // Both Threads scopes have ended by now, so the two evaluations run under the same setting and a
  // difference could only come from how the rows were built.
  auto d_one = one.deriv(lad.f, 0.0, x, full);
  auto d_many = many.deriv(lad.f, 0.0, x, full);
  ASSERT_TRUE(d_one.ok() && d_many.ok());
  EXPECT_EQ(*d_many, *d_one);
  // This is 1/h^2 for a spacing h = 1/(n + 1): 701^2 = 491401. The tolerance is scaled by it, to
  // about 5e-4.
  const double g = double((n + 1) * (n + 1));
  for (std::size_t i = 0; i < n; ++i) {
    // Beyond either end the neighbour counts as 0.
    const double lap = (i > 0 ? x[i - 1] : 0.0) - 2.0 * x[i] + (i + 1 < n ? x[i + 1] : 0.0);
    EXPECT_NEAR((*d_many)[i], g * lap, 1e-9 * g) << "state " << i;
  }
}

}  // namespace
}  // namespace kivo_solve::solve::rhs
