/*
 * Checks the homotopy operator first as an expression rewrite and then as a continuation solve on
 * small models with known roots. The rewrite tests compare rendered text for several λ and look
 * for calls in nested, hidden and very deep places. The solver tests follow the path to λ = 1, pin
 * the λ sequence, and cover the start at 0.001, rejected input and a path that ends early. Step
 * control and the residual measure are also tested on their own.
 */
#include "kivo_solve/solve/lang_homotopy.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "kivo_solve/solve/steady_test_support.hpp"
#include "kivo_structure/test_support.hpp"

namespace kivo_solve::solve::lang_homotopy {
namespace {

using namespace kivo_structure::test_support;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using steady_test_support::EnvVar;

// The argument order matters: the actual expression comes first and the simplified one second.
RExpr H(RExpr a, RExpr s) { return RExpr::call("homotopy", {std::move(a), std::move(s)}); }

// f has to be declared before the symbols, since members initialise in declaration order and each
// var() call adds to f.
struct Syms {
  Flat f;
  SymId a = var(f, "a"), s = var(f, "s"), b = var(f, "b");
  std::string text(const RExpr& e) const { return e.render(f.symbols); }
};

TEST(HomotopyOperator, RewritesForEachLambda) {
  Syms m;
  const RExpr call = RExpr::add(H(S(m.a), S(m.s)), C(1.0));
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "(s + 1)"},  {-3.0, "(s + 1)"}, {1.0, "(a + 1)"}, {7.0, "(a + 1)"},
      {0.25, "(((0.25 * a) + (0.75 * s)) + 1)"},
  };
  for (const auto& [lambda, want] : cases) EXPECT_EQ(m.text(rewrite_homotopy_expr(call, lambda)), want) << lambda;
  // NaN fails both end comparisons, so the rewrite falls through to the blend and carries NaN into
  // both factors.
  EXPECT_EQ(m.text(rewrite_homotopy_expr(H(S(m.a), S(m.s)), kNaN)), "((NaN * a) + (NaN * s))");

  // The inner call becomes its own blend first and then serves as the actual argument of the outer
  // one, so a weighs 0.25 · 0.25 in the result.
  const RExpr nested = H(H(S(m.a), S(m.s)), S(m.b));
  EXPECT_EQ(m.text(rewrite_homotopy_expr(nested, 0.25)), "((0.25 * ((0.25 * a) + (0.75 * s))) + (0.75 * b))");
  EXPECT_TRUE(expr_has_homotopy(nested));
}

TEST(HomotopyOperator, OnlyTwoArgumentCallsNamedExactlyHomotopyCount) {
  Syms m;
  const RExpr one = RExpr::call("homotopy", {S(m.a)});
  // The outer call has the wrong number of arguments and must survive the rewrite. Only its third
  // argument is replaced, at λ = 0 by b.
  const RExpr three = RExpr::call("homotopy", {S(m.a), S(m.s), H(S(m.a), S(m.b))});
  const RExpr capital = RExpr::call("Homotopy", {S(m.a), S(m.s)});
  EXPECT_FALSE(expr_has_homotopy(one));
  EXPECT_FALSE(expr_has_homotopy(capital));
  EXPECT_TRUE(expr_has_homotopy(three));  // through its third argument
  EXPECT_EQ(m.text(rewrite_homotopy_expr(three, 0.0)), "homotopy(a, s, b)");
  EXPECT_EQ(m.text(rewrite_homotopy_expr(capital, 0.0)), "Homotopy(a, s)");

  // Places a walk could miss: the condition of an if, an argument of an opaque derivative, and a
  // term below a negation inside another call.
  const std::vector<RExpr> hidden = {
      RExpr::if_else(RExpr::sub(H(S(m.a), S(m.s)), C(1.0)), C(1.0), C(2.0)),
      RExpr::opaque_derivative("f", {H(S(m.a), S(m.s))}, m.a, 1),
      RExpr::call("sin", {RExpr::neg(H(S(m.a), S(m.s)))}),
  };
  for (const auto& e : hidden) {
    EXPECT_TRUE(expr_has_homotopy(e)) << m.text(e);
    EXPECT_FALSE(expr_has_homotopy(rewrite_homotopy_expr(e, 0.5))) << m.text(e);
  }
}

TEST(HomotopyOperator, DeepRowsAndModels) {
  Syms m;
  RExpr deep = H(S(m.a), S(m.s));
  // A tree 50000 levels deep could exhaust the call stack if the search or the rewrite recursed
  // once per level.
  for (int i = 0; i < 50000; ++i) deep = RExpr::add(std::move(deep), S(m.b));
  EXPECT_TRUE(expr_has_homotopy(deep));
  EXPECT_FALSE(expr_has_homotopy(rewrite_homotopy_expr(deep, 1.0)));

  Flat f = m.f;
  f.push_eq(eq(S(m.a), C(1.0)));
  EXPECT_FALSE(has_homotopy_call(f));
  EXPECT_EQ(specialize_homotopy_flat(f, 0.3).eqs, f.eqs);
  // The rows in eqs stay free of calls, so detection and rewriting must each look at folded_eqs on
  // its own.
  f.folded_eqs[0] = H(S(m.a), C(2.0));  // only the folded copy holds one
  EXPECT_TRUE(has_homotopy_call(f));
  const Flat g = specialize_homotopy_flat(f, 0.0);
  EXPECT_EQ(m.text(g.folded_eqs[0]), "2");
  EXPECT_EQ(g.eqs, f.eqs);
  EXPECT_EQ(g.vars, f.vars);
}

// homotopy(x³ + x − 10, x − 1) = 0: the simplified root is 1, the actual 2.
Flat cubic() {
  // The blend simplifies to λx³ + x − 9λ − 1, which rises strictly in x for every λ from 0 to 1.
  // Each stage therefore has exactly one real root, and the path from 1 to 2 has no fold.
  Flat f;
  SymId x = var(f, "x", VarRole::Algebraic, 0.5);
  const RExpr actual = RExpr::sub(RExpr::add(RExpr::pow(S(x), C(3.0)), S(x)), C(10.0));
  f.push_eq(H(actual, RExpr::sub(S(x), C(1.0))));
  return f;
}

TEST(LanguageHomotopy, FollowsThePathFromTheSimplifiedRoot) {
  const Flat f = cubic();
  // The second pass sets the variable to an empty string and so goes straight to the whole system.
  // Both routes must reach the same roots.
  for (bool full : {false, true}) {
    std::optional<EnvVar> env;
    if (full) env.emplace("KIVO_FULL_SYSTEM", "");
    auto r = solve_language_homotopy(f, std::vector<double>{0.5}, LanguageHomotopyOptions{});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(r->converged);
    EXPECT_NEAR(r->path.front()[0], 1.0, 1e-9);
    EXPECT_NEAR(r->x[0], 2.0, 1e-9);
    EXPECT_EQ(r->lambdas.front(), 0.0);
    EXPECT_EQ(r->lambdas.back(), 1.0);
    ASSERT_TRUE(r->final_index.has_value());
    EXPECT_EQ(*r->final_index, r->path.size() - 1);
    EXPECT_EQ(r->stage_iters.size(), r->path.size());
    EXPECT_LT(r->residual_inf, 1e-8);
  }
}

TEST(LanguageHomotopy, FastStagesGrowTheStepToExactlyOne) {
  // A blend that is linear in x: every stage converges in one iteration.
  Flat f;
  // The blend reduces to x − 1 − λ, so the root at each stage is 1 + λ.
  SymId x = var(f, "x", VarRole::Algebraic, 0.0);
  f.push_eq(H(RExpr::sub(S(x), C(2.0)), RExpr::sub(S(x), C(1.0))));
  auto r = solve_language_homotopy(f, std::vector<double>{0.0}, LanguageHomotopyOptions{});
  ASSERT_TRUE(r.ok());
  // Each step is 1.5 times the one before: 0.05, 0.075, 0.1125, 0.16875, 0.253125. The next, about
  // 0.38, would pass 1 from 0.659375 and is cut to end there, which makes seven values with the
  // initial 0.
  ASSERT_EQ(r->lambdas.size(), 7u);
  const std::vector<double> want = {0.0, 0.05, 0.05 + 0.075, 0.05 + 0.075 + 0.1125,
                                    0.05 + 0.075 + 0.1125 + 0.16875, 0.05 + 0.075 + 0.1125 + 0.16875 + 0.253125};
  for (std::size_t k = 0; k < want.size(); ++k) EXPECT_DOUBLE_EQ(r->lambdas[k], want[k]) << k;
  EXPECT_NEAR(r->lambdas[5], 0.659375, 1e-15);
  EXPECT_EQ(r->lambdas[6], 1.0);
  EXPECT_EQ(r->final_index, std::optional<uint64_t>(6));
  EXPECT_NEAR(r->x[0], 2.0, 1e-12);

  // With steps 0 (counted as 1) the first step is 0.25.
  LanguageHomotopyOptions one;
  // One nominal step would mean h = 1, which the cap reduces to 0.25.
  one.steps = 0;
  auto q = solve_language_homotopy(f, std::vector<double>{0.0}, one);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->lambdas[1], 0.25);
}

TEST(LanguageHomotopy, StartsAtOneThousandthWhenTheSimplifiedModelIsSingular) {
  // homotopy(y − x, 0) mentions no unknown at λ = 0.
  Flat f;
  SymId x = var(f, "x", VarRole::Algebraic, 0.0);
  SymId y = var(f, "y", VarRole::Algebraic, 0.0);
  f.push_eq(eq(S(x), C(1.0)));
  // At λ = 0 this row is just 0 and leaves y free. At 0.001 it is a small multiple of y − x, which
  // is enough to fix y at 1.
  f.push_eq(H(RExpr::sub(S(y), S(x)), C(0.0)));
  auto r = solve_language_homotopy(f, std::vector<double>{0.0, 0.0}, LanguageHomotopyOptions{});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->lambdas.front(), 0.001);
  EXPECT_TRUE(r->converged);
  EXPECT_NEAR(r->x[1], 1.0, 1e-9);

  // Singular at both starts: an unconverged result at u0, not an error.
  Flat g;
  SymId u = var(g, "u", VarRole::Algebraic, 0.0);
  // v appears in no equation, so one row faces two unknowns at every λ and neither starting stage
  // can succeed.
  var(g, "v", VarRole::Algebraic, 0.0);
  g.push_eq(H(RExpr::sub(S(u), C(3.0)), S(u)));
  auto z = solve_language_homotopy(g, std::vector<double>{1.0, 2.0}, LanguageHomotopyOptions{});
  ASSERT_TRUE(z.ok());
  EXPECT_FALSE(z->converged);
  EXPECT_EQ(z->x, (std::vector<double>{1.0, 2.0}));
  EXPECT_TRUE(z->path.empty() && z->lambdas.empty() && z->stage_iters.empty());
  EXPECT_FALSE(z->final_index.has_value());
  // Measured on the actual row u − 3 at u = 1, not on the simplified row, which would give 1.
  EXPECT_DOUBLE_EQ(z->residual_inf, 2.0);
}

TEST(LanguageHomotopy, RejectsInvalidInputBeforeSolving) {
  const Flat f = cubic();
  const auto opts = [](uint64_t maxiters, std::optional<double> power) {
    LanguageHomotopyOptions o;
    o.maxiters = maxiters;
    if (power) o.schedule.v = HomotopySchedule::Power{*power};
    return o;
  };
  struct Case {
    std::vector<double> u0;
    LanguageHomotopyOptions o;
    std::string text;
  };
  // Each entry breaks a single rule, and the full text is compared so that the index and the
  // printed NaN or infinity are checked too.
  const std::vector<Case> cases = {
      {{1.0, 2.0}, opts(100, {}), "structural: language homotopy: u0.len()=2 != vars.len()=1"},
      {{kNaN}, opts(100, {}), "structural: language homotopy: non-finite u0[0] = NaN"},
      {{-kInf}, opts(100, {}), "structural: language homotopy: non-finite u0[0] = -inf"},
      {{1.0}, opts(0, {}), "structural: language homotopy: maxiters must be >= 1"},
      {{1.0}, opts(100, 0.0), "structural: language homotopy: HomotopySchedule::Power exponent=0 must be positive finite"},
      {{1.0}, opts(100, -1.0), "structural: language homotopy: HomotopySchedule::Power exponent=-1 must be positive finite"},
      {{1.0}, opts(100, kInf), "structural: language homotopy: HomotopySchedule::Power exponent=inf must be positive finite"},
      {{1.0}, opts(100, kNaN), "structural: language homotopy: HomotopySchedule::Power exponent=NaN must be positive finite"},
  };
  for (const auto& c : cases) {
    auto r = solve_language_homotopy(f, c.u0, c.o);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }
  // A valid power schedule passes the checks and the solve still converges.
  auto ok = solve_language_homotopy(f, std::vector<double>{1.0}, opts(100, 2.0));
  EXPECT_TRUE(ok.ok() && ok->converged);
}

TEST(LanguageHomotopy, StepControl) {
  EXPECT_EQ(next_target(0.5, 0.25), 0.75);
  EXPECT_EQ(next_target(0.9, 0.0999999999995), 1.0);  // would land in [0.999999999999, 1)
  EXPECT_EQ(next_target(0.9, 0.3), 1.0);
  // The sum 0.999999999998 lies just below the threshold and must not be rounded up to 1.
  EXPECT_EQ(next_target(0.9, 0.099999999998), 0.9 + 0.099999999998);
  struct Case {
    double h;
    uint32_t k;
    double want;
  };
  // The iteration counts sit on both sides of the limits 4, 8 and 14. Three cases hit a bound: 0.4
  // · 1.5 and 0.45 · 1.15 are capped at 0.5, and 1.2e-4 · 0.7 = 8.4e-5 is raised to 1e-4.
  for (const Case& c : {Case{0.1, 4, 0.1 * 1.5}, Case{0.4, 1, 0.5}, Case{0.1, 5, 0.1 * 1.15}, Case{0.45, 8, 0.5},
                        Case{0.1, 9, 0.1}, Case{0.1, 14, 0.1}, Case{0.1, 15, 0.1 * 0.7}, Case{1.2e-4, 40, 1e-4}})
    EXPECT_DOUBLE_EQ(step_after(c.h, c.k), c.want) << c.h << " " << c.k;
}

TEST(LanguageHomotopy, StopsWhenTheStepCollapses) {
  // λ(x² + 1) + (1 − λ)(x − 1) has real roots only up to λ ≈ 0.547.
  Flat f;
  SymId x = var(f, "x", VarRole::Algebraic, 0.0);
  // The blend is λx² + (1 − λ)x + 2λ − 1 with discriminant 1 + 2λ − 7λ², which reaches zero at λ =
  // (1 + 2√2)/7 ≈ 0.547.
  f.push_eq(H(RExpr::add(RExpr::mul(S(x), S(x)), C(1.0)), RExpr::sub(S(x), C(1.0))));
  LanguageHomotopyOptions o;
  o.maxiters = 20;
  auto r = solve_language_homotopy(f, std::vector<double>{0.0}, o);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->converged);
  EXPECT_FALSE(r->final_index.has_value());
  ASSERT_FALSE(r->path.empty());
  // Halving the step lets the path creep close to the fold, so the last accepted λ lies between
  // 0.5 and 0.548.
  EXPECT_LT(r->lambdas.back(), 0.548);
  EXPECT_GT(r->lambdas.back(), 0.5);
  EXPECT_EQ(r->x, r->path.back());
  // The reported residual is that of x² + 1 alone, although x solves the blend at a smaller λ.
  EXPECT_DOUBLE_EQ(r->residual_inf, r->x[0] * r->x[0] + 1.0);
}

TEST(LanguageHomotopy, ResidualMeasure) {
  EXPECT_EQ(eval_flat_residual_inf(Flat{}, {}), 0.0);
  Flat f;
  SymId x = var(f, "x");
  f.push_eq(eq(S(x), C(1.0)));
  f.push_eq(eq(S(x), C(-3.0)));
  // At x = 0 the rows are −1 and 3 in size order of their equations, so the largest absolute value
  // is 3.
  EXPECT_EQ(eval_flat_residual_inf(f, std::vector<double>{0.0}), 3.0);
  f.push_eq(RExpr::div(C(1.0), S(x)));
  EXPECT_EQ(eval_flat_residual_inf(f, std::vector<double>{0.0}), kInf);
  // Evaluated at x = 1, where the division row is finite, so the infinity can only come from the
  // function that cannot be evaluated.
  f.push_eq(RExpr::call("no_such_function", {S(x)}));
  EXPECT_EQ(eval_flat_residual_inf(f, std::vector<double>{1.0}), kInf);
}

}  // namespace
}  // namespace kivo_solve::solve::lang_homotopy
