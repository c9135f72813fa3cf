#include "kivo_engine/roots.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_core/num_format.hpp"
#include "kivo_structure/lowering.hpp"
#include "kivo_structure/test_support.hpp"

namespace kivo_engine::roots {
namespace {

using namespace kivo_structure::test_support;
using Vec = std::vector<double>;

RExpr D(SymId s) { return RExpr::der(s); }

// One state s with s' = s − target, declared start s0: its only steady root
// is the target; one short step from s0 stays near s0.
Flat drifting_state(double target, double s0) {
  Flat f;
  const SymId s = var(f, "tank.level", VarRole::State, s0);
  f.eqs = {eq(D(s), RExpr::sub(S(s), C(target)))};
  f.folded_eqs = f.eqs;
  return f;
}

// A model that cannot be lowered: one state, two rows.
Flat unlowerable() {
  Flat f;
  const SymId x = var(f, "x", VarRole::State, 1.0);
  f.eqs = {eq(D(x), C(1.0)), eq(D(x), C(2.0))};
  f.folded_eqs = f.eqs;
  return f;
}

TEST(SteadyRootSelect, SmallRootsAndSmallResidualsStandWithoutLowering) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Flat f = unlowerable();
  struct Case {
    const char* name;
    Vec direct;
    double residual;
    Vec declared;
  };
  const std::vector<Case> cases = {
      {"largest value exactly 100·g", {-700.0}, 1.0, {-6.0}},
      {"residual exactly 0.001", {1e9}, 0.001, {1.0}},
      {"all values NaN", {nan, nan}, 1.0, {1.0}},
      {"declared of another length", {1e9}, 1.0, {1.0, 2.0}},
  };
  for (const Case& c : cases) {
    auto r = steady_root_select(f, c.direct, c.residual, c.declared);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_FALSE(r->has_value()) << c.name;
  }
  auto lowered = steady_root_select(f, Vec{700.1}, 1.0, Vec{6.0});
  ASSERT_FALSE(lowered.ok());
  EXPECT_EQ(lowered.error().rfind("root selection: lower: ", 0), 0u) << lowered.error();

  Flat empty;
  auto none = steady_root_select(empty, Vec{}, nan, Vec{});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(SteadyRootSelect, ARunawayRootIsReplacedByTheRetryRoot) {
  const Flat f = drifting_state(1.5, 1.0);
  auto r = steady_root_select(f, Vec{1e4}, 2.0, Vec{1.0});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value());
  const RootChoice& c = **r;
  ASSERT_EQ(c.values.size(), 1u);
  EXPECT_NEAR(c.values[0], 1.5, 1e-12);
  EXPECT_GE(c.iterations, 1u);
  EXPECT_LE(c.residual, c.tolerance);
  EXPECT_TRUE(std::isfinite(c.tolerance));

  // The consistent start here is about 1: 1500 is within 1000·(|c| + 1).
  auto near = steady_root_select(f, Vec{1500.0}, 2.0, Vec{1.0});
  ASSERT_TRUE(near.ok()) << near.error();
  EXPECT_FALSE(near->has_value());
}

TEST(SteadyRootSelect, AZeroConsistentValueOnlyLimitsTheMagnitude) {
  // s' = s from s = 0: the consistent value is exactly 0, so only |x| > 1000
  // is runaway; the declared value 0 never makes the retry root far.
  const Flat f = drifting_state(0.0, 0.0);
  auto edge = steady_root_select(f, Vec{1000.0}, 1.0, Vec{0.0});
  ASSERT_TRUE(edge.ok()) << edge.error();
  EXPECT_FALSE(edge->has_value());

  auto beyond = steady_root_select(f, Vec{1000.5}, 1.0, Vec{0.0});
  ASSERT_TRUE(beyond.ok()) << beyond.error();
  ASSERT_TRUE(beyond->has_value());
  EXPECT_EQ((*beyond)->values, Vec{0.0});
}

TEST(SteadyRootSelect, RefusalTexts) {
  struct Case {
    const char* name;
    Flat flat;
    Vec direct;
    Vec declared;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"retry lands far from the declared values", drifting_state(5.0, 1.0), {1e4}, {1.0},
                   "root selection: the retry from the DAE start row landed far from the declared <initial> values "
                   "(tank.level = 5.000000e0 vs declared 1.000000e0) — the declared values are not consistent with "
                   "any nearby steady root. Fix the <initial> block or the parameters."});
  {
    // The only steady root runs away from the consistent start too.
    Case c{"both roots run away", drifting_state(1e6, 0.0), {1e6}, {0.0}, ""};
    const double s1 = -1e-6 * 1e6 / (1.0 - 1e-6);  // one backward-Euler step from 0
    c.want = "root selection: both the direct Newton and the retry from the DAE start row converge to runaway roots "
             "(tank.level = 1.000000e6 vs consistent " +
             kivo_core::sci(s1, 6) +
             "). The declared <initial> values and the model's steady roots disagree — fix the <initial> block or "
             "the parameters.";
    cases.push_back(std::move(c));
  }
  {
    Flat f;
    const SymId y = var(f, "y", VarRole::Algebraic, 0.0);
    f.eqs = {eq(S(y), C(1.5e7))};
    f.folded_eqs = f.eqs;
    cases.push_back({"the consistent row itself runs away", std::move(f), {1e9}, {0.0},
                     "root selection: the declared <initial> values are inconsistent with any steady state — the "
                     "one-step DAE consistency row itself ran away (|·|∞ = 1.500e7). Fix the <initial> block or the "
                     "parameters."});
  }
  {
    // s' = s² + 1 has no steady root: the retry cannot converge.
    Flat f;
    const SymId s = var(f, "tank.level", VarRole::State, 0.0);
    f.eqs = {eq(D(s), RExpr::add(RExpr::mul(S(s), S(s)), C(1.0)))};
    f.folded_eqs = f.eqs;
    cases.push_back({"the retry does not converge", std::move(f), {1e6}, {0.0},
                     "root selection: the direct Newton converged to a runaway root (tank.level = 1.000000e6 vs "
                     "consistent 1.000000e-6) and the retry from the DAE start row did not converge. Fix the "
                     "<initial> block or the parameters."});
  }
  for (const Case& c : cases) {
    auto r = steady_root_select(c.flat, c.direct, 1.0, c.declared);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
}

TEST(SteadyRootSelect, ConsistentRowAtExactlyTheLimitIsNoError) {
  // H = 10000·g with g = 1: no error; the direct root equals the consistent
  // value, so it stands.
  Flat f;
  const SymId y = var(f, "y", VarRole::Algebraic, 0.0);
  f.eqs = {eq(S(y), C(10000.0))};
  f.folded_eqs = f.eqs;
  auto r = steady_root_select(f, Vec{10000.0}, 1.0, Vec{0.0});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->has_value());
}

TEST(SteadyRootSelect, ConsistentStartThatCannotBeReachedIsRefused) {
  // y² + 1 = 0 has no real root, so neither the one-step row nor anything
  // after it exists.
  Flat f;
  const SymId y = var(f, "y", VarRole::Algebraic, 2.0);
  f.eqs = {RExpr::add(RExpr::mul(S(y), S(y)), C(1.0))};
  f.folded_eqs = f.eqs;
  auto r = steady_root_select(f, Vec{1e6}, 1.0, Vec{2.0});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("root selection: the declared <initial> values are not consistent with any steady state "
                            "(the one-step DAE consistency row from them failed: ",
                            0),
            0u)
      << r.error();
}

TEST(SteadyRootSelect, AnUnknownIntroducedByLoweringLetsTheRootStand) {
  // x' = y with x = 1 has index 2; lowering adds unknowns that have no column
  // in the input model.
  Flat f;
  const SymId x = var(f, "x", VarRole::State, 1.0);
  const SymId y = var(f, "y", VarRole::Algebraic, 0.0);
  f.eqs = {eq(D(x), S(y)), eq(S(x), C(1.0))};
  f.folded_eqs = f.eqs;
  auto lowered = kivo_structure::lowering::lower_impl(f);
  ASSERT_TRUE(lowered.ok());
  const std::size_t n = lowered->flat.vars.size();
  ASSERT_GT(n, f.vars.size());
  auto r = steady_root_select(f, Vec(n, 1e6), 1.0, Vec{1.0, 0.0});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->has_value());
}

}  // namespace
}  // namespace kivo_engine::roots
