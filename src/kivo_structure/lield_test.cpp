/*
 * Checks the affine tests and the block classification on small hand-built systems. Expressions go
 * through is_affine and affine side by side, so the quick verdict and the full decomposition are
 * held to the same answer. Classification is tried first on a plan written by hand, which isolates
 * the counting, and then through classify_flat, where the plan comes from the causaliser. The last
 * test uses a very deep expression to show that the walks do not depend on call-stack depth.
 */
#include "kivo_structure/lield.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "kivo_structure/test_support.hpp"

namespace kivo_structure::lield {
namespace {

using namespace kivo_structure::test_support;
using causal::CausalBlock;
using causal::CausalPlan;
using causal::CausalStep;

// Supplies symbols of differing roles: z is a state, so its derivative can appear in rows, while p
// and c are parameters and must count as known factors. The symbols belong to this model's own
// `f`.
struct Model {
  Flat f;
  SymId x, y, z, p, c;
  Model() {
    x = var(f, "x");
    y = var(f, "y");
    z = var(f, "z", VarRole::State);
    p = param(f, "p", 2.0);
    c = param(f, "c", 1.0);
  }
};

TEST(Lield, AffineVerdicts) {
  Model m;
  auto X = S(m.x), Y = S(m.y), P = S(m.p);
  struct Case {
    const char* name;
    RExpr row;
    std::vector<SymId> unknowns;
    bool linear;
  };
  // Several rows differ only in which symbols are unknown: x y is refused for {x, y} but accepted
  // for {x}, where y is a plain coefficient.
  const std::vector<Case> cases = {
      {"2x + p y - 3", RExpr::sub(RExpr::add(RExpr::mul(C(2), X), RExpr::mul(P, Y)), C(3)), {m.x, m.y}, true},
      {"x y in x, y", eq(RExpr::mul(X, Y), C(1)), {m.x, m.y}, false},
      {"x y in x", eq(RExpr::mul(X, Y), C(1)), {m.x}, true},
      {"x / y", RExpr::div(X, Y), {m.x, m.y}, false},
      {"y / 2", RExpr::div(Y, C(2)), {m.x, m.y}, true},
      {"x ^ 2", RExpr::pow(X, C(2)), {m.x}, false},
      {"p ^ 2 x", RExpr::mul(RExpr::pow(P, C(2)), X), {m.x}, true},
      {"sin(x)", RExpr::call("sin", {X}), {m.x}, false},
      {"sin(p) x", RExpr::mul(RExpr::call("sin", {P}), X), {m.x}, true},
      {"ifelse", RExpr::if_else(S(m.c), X, C(0)), {m.x}, false},
      {"Der(z)", RExpr::add(X, RExpr::der(m.z)), {m.x}, false},
      {"-(x - p)", RExpr::neg(RExpr::sub(X, P)), {m.x}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built from the same list that affine() receives, so each symbol of the set has a coefficient
    // slot and a missing result can only come from the shape of the row.
    const std::unordered_set<SymId> set(c.unknowns.begin(), c.unknowns.end());
    EXPECT_EQ(is_affine(c.row, set), c.linear);
    EXPECT_EQ(affine(c.row, c.unknowns, set).has_value(), c.linear);
  }
}

TEST(Lield, AffineDecompositionEvaluates) {
  Model m;
  // 2x + p y - 3 = coeffs . (x, y) + rest with coeffs (2, p), rest -3.
  const RExpr row = RExpr::sub(RExpr::add(RExpr::mul(C(2), S(m.x)), RExpr::mul(S(m.p), S(m.y))), C(3));
  const std::vector<SymId> u = {m.x, m.y};
  auto form = affine(row, u, {m.x, m.y});
  ASSERT_TRUE(form);
  // The terms are simplified before comparison because the decomposition builds them from
  // operations with 0 and 1 rather than as finished constants.
  EXPECT_EQ(form->coeffs[0].simplify(), C(2));
  EXPECT_EQ(form->coeffs[1].simplify(), S(m.p));
  EXPECT_EQ(form->rest.simplify(), C(-3));
}

TEST(Lield, ClassifyBlocks) {
  Model m;
  m.f.push_eq(eq(RExpr::mul(S(m.x), S(m.y)), C(1)));  // 0
  m.f.push_eq(eq(S(m.x), S(m.y)));                    // 1
  m.f.push_eq(eq(RExpr::der(m.z), S(m.x)));           // 2
  CausalPlan plan;
  // Both steps lie outside the blocks; the first has a solution and is counted as explicit, the
  // second has none and is passed over.
  plan.steps = {CausalStep{std::nullopt, C(1), m.x, 1}, CausalStep{std::nullopt, std::nullopt, m.y, 0}};
  // Row 0 is x y = 1: nonlinear in {x, y}, linear in {x}. Row 2 holds a derivative, so it is
  // nonlinear for any unknowns, and the empty block is linear. That makes two of each.
  plan.blocks = {CausalBlock{{0, 1}, {m.x, m.y}}, CausalBlock{{0}, {m.x}}, CausalBlock{{2}, {m.x}},
                 CausalBlock{{}, {}}};
  const LieldReport r = classify(m.f, plan);
  EXPECT_EQ(r.explicit_steps, 1u);
  EXPECT_EQ(r.linear_blocks, 2u);
  ASSERT_EQ(r.nonlinear_blocks.size(), 2u);
  EXPECT_EQ(r.nonlinear_blocks[0].first, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(r.nonlinear_blocks[0].second, (std::vector<SymId>{m.x, m.y}));
  EXPECT_EQ(r.nonlinear_blocks[1].first, (std::vector<uint32_t>{2}));
  EXPECT_FALSE(r.fits());

  const LieldReport empty = classify(m.f, CausalPlan{plan.steps, {}});
  EXPECT_TRUE(empty.fits());
  EXPECT_EQ(empty.linear_blocks, 0u);

  // Both rows mention a and neither mentions b, so no matching covers b and the causaliser's error
  // must come through; rfind at position 0 tests for a prefix.
  Flat singular;
  const SymId a = var(singular, "a");
  var(singular, "b");
  singular.push_eq(eq(S(a), C(1)));
  singular.push_eq(eq(S(a), C(2)));
  auto err = classify_flat(singular);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().rfind("causalize: structurally singular", 0), 0u) << err.error();
}

// A torn block's inner assignments belong to it: the unknown they compute
// from the torn one enters its residual, so both rows must be affine in
// both unknowns.
TEST(Lield, TornBlocksAreJudgedWithTheirAssignments) {
  struct Case {
    const char* name;
    std::function<void(Flat&, SymId x, SymId y, SymId z)> rows;
    std::size_t explicit_steps, linear_blocks;
    std::vector<std::string> nonlinear_unknowns;  // sorted, of the one nonlinear block
  };
  const std::vector<Case> cases = {
      {"x*x + y = 3, x + y*y = 3",
       [](Flat& f, SymId x, SymId y, SymId z) {
         f.push_eq(eq(RExpr::add(RExpr::mul(S(x), S(x)), S(y)), C(3)));
         f.push_eq(eq(RExpr::add(S(x), RExpr::mul(S(y), S(y))), C(3)));
         f.push_eq(eq(S(z), C(2)));
       },
       1, 0, {"x", "y"}},
      {"x + y = 3, x - y = 1",
       [](Flat& f, SymId x, SymId y, SymId z) {
         f.push_eq(eq(RExpr::add(S(x), S(y)), C(3)));
         f.push_eq(eq(RExpr::sub(S(x), S(y)), C(1)));
         // The square of x sits in the explicit step for z, outside the block, so the block of x
         // and y still counts as linear.
         f.push_eq(eq(S(z), RExpr::mul(S(x), S(x))));
       },
       1, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flat f;
    const SymId x = var(f, "x", VarRole::Algebraic, 1.0);
    const SymId y = var(f, "y", VarRole::Algebraic, 1.0);
    const SymId z = var(f, "z", VarRole::Algebraic, 1.0);
    c.rows(f, x, y, z);
    auto r = classify_flat(f);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->explicit_steps, c.explicit_steps);
    EXPECT_EQ(r->linear_blocks, c.linear_blocks);
    EXPECT_EQ(r->fits(), c.nonlinear_unknowns.empty());
    if (c.nonlinear_unknowns.empty()) continue;
    ASSERT_EQ(r->nonlinear_blocks.size(), 1u);
    // Which unknown is torn, and so the order of the lists, is left open: names and rows are
    // sorted before they are compared.
    std::vector<std::string> names;
    for (SymId s : r->nonlinear_blocks[0].second) names.push_back(f.symbols.dotted(s));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.nonlinear_unknowns);
    std::vector<uint32_t> rows = r->nonlinear_blocks[0].first;
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<uint32_t>{0, 1}));
  }
}

TEST(Lield, DeepRowsDoNotRecurse) {
  Model m;
  // Builds a left-leaning chain of 100000 additions with x at the very bottom. The query for y has
  // to visit the whole chain before it can answer false.
  RExpr deep = S(m.x);
  for (int i = 0; i < 100000; ++i) deep = RExpr::add(deep, S(m.p));
  EXPECT_TRUE(is_affine(deep, {m.x}));
  EXPECT_TRUE(contains_any(deep, {m.x}));
  EXPECT_FALSE(contains_any(deep, {m.y}));
}

}  // namespace
}  // namespace kivo_structure::lield
