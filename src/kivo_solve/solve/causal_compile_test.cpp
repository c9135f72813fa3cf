/*
 * These tests compile expression trees into flat op lists and run them on a value stack. Most go
 * through one helper that compiles, binds the variables by index, runs and returns the single
 * result. The others inspect the op list itself, or the errors raised while compiling or running.
 */
#include "kivo_solve/solve/causal_compile.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kivo_solve::solve::causal_compile {
namespace {

RExpr S(uint32_t i) { return RExpr::sym(kivo_core::SymId{i}); }
RExpr C(double v) { return RExpr::constant(v); }

// Variable i of the expression reads vars[i]. Derivatives are all zero here, and a failed run is
// recorded as a test failure and yields 0.
double run_with(const RExpr& e, std::vector<double> vars) {
  auto p = causal_compile(e);
  EXPECT_TRUE(p.ok());
  std::vector<double> derivs(vars.size(), 0.0);
  std::vector<double> stack;
  auto r = run(*p, kivo_eval::Env::bare(vars, derivs), stack);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : 0.0;
}

TEST(CausalCompile, ConditionalLayoutAndTruth) {
  const RExpr e = RExpr::if_else(S(0), C(1), C(2));
  auto p = causal_compile(e);
  ASSERT_TRUE(p.ok());
  // Jump operands are absolute op indices: a false condition goes to 4, the else constant, while
  // the then-branch jumps to 5, one past the last op, which ends the program.
  const std::vector<Op> want = {{OpCode::Var, 0}, {OpCode::JumpIfFalse, 4}, {OpCode::Const, 0, 0, 1.0},
                                {OpCode::Jump, 5}, {OpCode::Const, 0, 0, 2.0}};
  EXPECT_EQ(p->ops, want);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Truth means "not equal to zero": -0.0 equals zero and picks the else value, while NaN equals
  // nothing and picks the then value.
  for (auto [c, want_v] : std::vector<std::pair<double, double>>{{0.0, 2}, {-0.0, 2}, {1.0, 1}, {nan, 1}})
    EXPECT_EQ(run_with(e, {c}), want_v) << c;
  // Nested: the inner conditional's jumps stay inside the outer else-branch.
  const RExpr nested = RExpr::if_else(S(0), C(1), RExpr::if_else(S(1), C(2), C(3)));
  EXPECT_EQ(run_with(nested, {0, 0}), 3);
  EXPECT_EQ(run_with(nested, {0, 1}), 2);
  EXPECT_EQ(run_with(nested, {1, 0}), 1);
  EXPECT_EQ(run_with(RExpr::add(RExpr::boolean(true), C(0.5)), {}), 1.5);
}

TEST(CausalCompile, CallsArithmeticAndFailures) {
  // Arguments in source order; the call leaves one value.
  EXPECT_EQ(run_with(RExpr::sub(RExpr::call("max", {S(0), S(1)}), RExpr::div(S(1), C(4))), {3, 8}), 6);
  EXPECT_EQ(run_with(RExpr::neg(RExpr::pow(S(0), C(2))), {3}), -9);
  // A call with 300 arguments keeps all of them.
  std::vector<RExpr> many(300, C(1));
  auto big = causal_compile(RExpr::call("max", many));
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->ops.back().argc, 300u);

  // The condition is constantly true, so the opaque branch could not run, yet compilation still
  // fails: both branches are compiled.
  auto opaque = causal_compile(RExpr::if_else(C(1), C(0), RExpr::opaque_derivative("cp", {S(0)}, kivo_core::SymId{0}, 0)));
  ASSERT_FALSE(opaque.ok());
  EXPECT_EQ(opaque.error().text, "cp");

  auto p = causal_compile(S(7));
  // Seven values cover indices 0 to 6, so symbol 7 is the first one out of range.
  std::vector<double> vars(7, 0.0), stack;
  auto r = run(*p, kivo_eval::Env::bare(vars, vars), stack);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, kivo_eval::EvalError::Kind::PfoBodyExpr);
  EXPECT_EQ(r.error().text, "causal_compile: missing var SymId(7) in env");
  auto d = run(*causal_compile(RExpr::der(kivo_core::SymId{9})), kivo_eval::Env::bare(vars, vars), stack);
  EXPECT_EQ(d.error().text, "causal_compile: missing deriv SymId(9) in env");
  // An unknown function name passes compilation and is reported only when the program runs.
  auto unknown = run(*causal_compile(RExpr::call("nosuch", {C(1)})), kivo_eval::Env::bare(vars, vars), stack);
  EXPECT_EQ(unknown.error().text, "nosuch");
}

TEST(CausalCompile, DeepConditionalChains) {
  RExpr e = C(0);
  // Each level adds 1 to the level inside it, so the innermost 0 becomes 30000.
  for (int i = 0; i < 30000; ++i) e = RExpr::if_else(S(0), RExpr::add(e, C(1)), C(0));
  EXPECT_EQ(run_with(e, {1}), 30000);
}

}  // namespace
}  // namespace kivo_solve::solve::causal_compile
