/*
 * Builds tiny flat models, reduces them with pantelides() and checks the exact rows, node numbers
 * and matching that come out. The same kind of result is then handed to the constraint-set,
 * dummy-derivative and verification functions. Node numbers in the expectations follow creation
 * order: rows in order, symbols ascending within a row, lower derivative orders before higher
 * ones. Reordering the declarations or rows of a model can therefore shift the expected indices.
 */
#include "kivo_structure/pantelides.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kivo_core/diag.hpp"
#include "kivo_structure/constraint_sets.hpp"
#include "kivo_structure/test_support.hpp"
#include "kivo_structure/verify.hpp"

namespace kivo_structure::pantelides {
namespace {

using namespace kivo_structure::test_support;
using constraint_sets::ConstraintSet;

RExpr D(SymId s, uint32_t k = 1) { return RExpr::der(s, k); }

// Der(x) - y = 0, x - p = 0: the constraint alone is differentiated once.
struct PairModel {
  Flat f;
  SymId x, y, p;
  PairModel() {
    x = var(f, "x", VarRole::State);
    y = var(f, "y");
    p = param(f, "p", 1.0);
    f.push_eq(eq(D(x), S(y)));
    // p is no unknown, so this row refers to (x, 0) alone. The first row makes (x, 1) the active
    // node of x, which leaves this row nothing to match until it is differentiated.
    f.push_eq(eq(S(x), S(p)));
  }
};

// The mention walk reaches a symbol under every kind of node, and stops at
// the first mention the caller accepts.
TEST(Pantelides, MentionWalkReachesEveryKindOfNode) {
  Flat f;
  std::vector<SymId> s;
  for (int i = 0; i < 12; ++i) s.push_back(var(f, fmt::format("s{}", i)));
  const RExpr e = RExpr::add(
      RExpr::sub(RExpr::mul(S(s[0]), RExpr::neg(S(s[1]))), RExpr::div(S(s[2]), RExpr::pow(S(s[3]), D(s[4], 2)))),
      RExpr::if_else(S(s[5]), RExpr::call("max", {S(s[6]), S(s[7]), C(1)}),
                     RExpr::opaque_derivative("g", {S(s[8]), RExpr::boolean(true)}, s[9], 3)));
  std::vector<const RExpr*> stack;
  std::vector<std::tuple<kivo_core::rexpr::Kind, uint32_t, uint32_t>> seen;
  EXPECT_FALSE(find_mention(e, stack, [&](kivo_core::rexpr::Kind kind, SymId sym, uint32_t k) {
    seen.emplace_back(kind, sym.value, k);
    return false;
  }));
  // The explicit stack visits right operands first, so the mentions are sorted by symbol id, which
  // is distinct for each of them here.
  std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return std::get<1>(a) < std::get<1>(b); });
  using K = kivo_core::rexpr::Kind;
  const std::vector<std::tuple<K, uint32_t, uint32_t>> expected = {
      {K::Sym, s[0].value, 0}, {K::Sym, s[1].value, 0}, {K::Sym, s[2].value, 0},
      {K::Sym, s[3].value, 0}, {K::Der, s[4].value, 2}, {K::Sym, s[5].value, 0},
      {K::Sym, s[6].value, 0}, {K::Sym, s[7].value, 0}, {K::Sym, s[8].value, 0},
      {K::OpaqueDerivative, s[9].value, 3}};
  EXPECT_EQ(seen, expected);

  std::size_t calls = 0;
  EXPECT_TRUE(find_mention(e, stack, [&](K kind, SymId, uint32_t) {
    ++calls;
    return kind == K::Der;
  }));
  // Taking operands as written and popping right to left, the walk meets s9, s8, s7, s6 and s5
  // before Der(s4), so it stops after six of the ten mentions.
  EXPECT_LT(calls, expected.size());
}

TEST(Pantelides, PairDifferentiatesTheConstraintOnce) {
  PairModel m;
  auto r = pantelides(m.f, 20);
  ASSERT_TRUE(r.ok());
  const Pantelides& p = r.value();
  EXPECT_EQ(p.eqs.size(), 3u);
  EXPECT_EQ(p.n_original, 2u);
  EXPECT_EQ(p.diff, (std::map<std::size_t, std::size_t>{{1, 2}}));
  EXPECT_EQ(p.index, 2u);
  // Nodes: (x,0), (x,1), (y,0).
  ASSERT_EQ(p.var_sym.size(), 3u);
  // Row 0 first takes (x, 1). The search from row 2 finds that node taken, moves row 0 on to (y,
  // 0) and takes (x, 1) itself.
  EXPECT_EQ(p.assign[1], std::optional<std::size_t>(2));
  EXPECT_EQ(p.assign[2], std::optional<std::size_t>(0));
  EXPECT_EQ(p.incidence[2], (std::vector<std::size_t>{1}));
  EXPECT_EQ(p.derivative_nodes, (std::vector<NodeKey>{{m.x, 1}}));

  auto again = pantelides(m.f, 20);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->incidence, p.incidence);
  EXPECT_EQ(again->assign, p.assign);
  EXPECT_EQ(again->var_sym, p.var_sym);
  EXPECT_EQ(again->var_order, p.var_order);
  EXPECT_EQ(again->eqs, p.eqs);
}

TEST(Pantelides, OdeMatchesAtOnceAndEmptyModelHasIndexOne) {
  Flat f;
  const SymId x = var(f, "x", VarRole::State), z = var(f, "z");
  f.push_eq(eq(D(x), RExpr::mul(S(x), S(z))));
  f.push_eq(eq(S(z), RExpr::add(S(x), D(x))));
  // Row 0 takes (x, 1) and row 1 the still free (z, 0), so no search fails and nothing is
  // differentiated.
  auto r = pantelides(f, 20);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->diff.empty());
  EXPECT_EQ(r->index, 1u);
  EXPECT_EQ(r->derivative_nodes, (std::vector<NodeKey>{{x, 1}}));
  // The row with x and Der(x) contributes only (x, 1).
  EXPECT_EQ(r->incidence[1].size(), 2u);

  Flat empty;
  // A limit of 0 is an error only when some row mentions an unknown; without rows the result is
  // empty and has index 1.
  auto e = pantelides(empty, 0);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->index, 1u);
  EXPECT_TRUE(e->eqs.empty());
}

TEST(Pantelides, Failures) {
  PairModel m;
  EXPECT_EQ(pantelides(m.f, 0).error(), (PantelidesError{PantelidesError::Kind::MaxIters, 0}));
  // The second attempt from the derivative still counts against equation 1.
  Flat chain;
  const SymId a = var(chain, "a", VarRole::State), b = var(chain, "b", VarRole::State), c = var(chain, "c");
  const SymId q = param(chain, "q", 0.0);
  chain.push_eq(eq(D(a), S(b)));
  chain.push_eq(eq(D(b), S(c)));
  chain.push_eq(eq(S(a), S(q)));
  // The limit counts failed searches. Row 2 fails, then its derivative fails too because b is
  // active only at order 1, and that second failure hits the limit. The error names the original
  // row 2, not a row derived from it.
  auto two = pantelides(chain, 2);
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error(), (PantelidesError{PantelidesError::Kind::MaxIters, 2}));
  EXPECT_EQ(to_text(two.error()), "pantelides: maxiters exceeded on equation 2");
  // The third search starts at row 5, the second derivative of row 2, and succeeds by moving row 1
  // on to c. Following 2 to 3 to 5 gives index 3.
  auto three = pantelides(chain, 3);
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(three->index, 3u);

  Flat opaque;
  const SymId x = var(opaque, "x", VarRole::State), y = var(opaque, "y");
  opaque.push_eq(eq(D(x), S(y)));
  // The call mentions x at order 0 only, while Der(x) is active, so its search fails and the row
  // has to be differentiated.
  opaque.push_eq(RExpr::call("no_rule_fn", {S(x)}));
  auto nd = pantelides(opaque, 20);
  ASSERT_FALSE(nd.ok());
  EXPECT_EQ(to_text(nd.error()), "pantelides: equation 1 is not differentiable");

  // Rows of parameters only are skipped without a round.
  Flat params;
  const SymId u = var(params, "u");
  params.push_eq(eq(S(param(params, "k", 1.0)), C(1)));
  params.push_eq(eq(D(u), C(0)));
  auto pr = pantelides(params, 0);
  ASSERT_FALSE(pr.ok());
  EXPECT_EQ(pr.error().equation, 1u);
}

TEST(ConstraintSets, PairChainAndSelection) {
  PairModel m;
  auto p = pantelides(m.f, 20);
  ASSERT_TRUE(p.ok());
  auto sets = constraint_sets::constraint_sets(p.value());
  ASSERT_TRUE(sets.ok());
  // The sets pair rows 0, 1 and 2 with nodes 2, 0 and 1, which are (y, 0), (x, 0) and (x, 1). The
  // last number is 1 only for row 2, the differentiated constraint.
  EXPECT_EQ(sets.value(), (std::vector<ConstraintSet>{{{0}, {2}, 0}, {{1}, {0}, 0}, {{2}, {1}, 1}}));
  auto mask = constraint_sets::dummy_derivatives_modia(p.value(), constraint_sets::default_state_priority(p.value()));
  ASSERT_TRUE(mask.ok());
  EXPECT_EQ(mask.value(), (std::vector<bool>{false, true, false}));
}

// Der(a) + Der(b) - 1 = 0 and a - b = 0: one of a, b stays a state.
struct TwinModel {
  Flat f;
  SymId a, b;
  TwinModel() {
    a = var(f, "a", VarRole::State);
    b = var(f, "b", VarRole::State);
    f.push_eq(eq(RExpr::add(D(a), D(b)), C(1)));
    f.push_eq(eq(S(a), S(b)));
  }
};

TEST(ConstraintSets, PriorityDecidesTheRetainedState) {
  TwinModel m;
  auto p = pantelides(m.f, 20);
  ASSERT_TRUE(p.ok());
  const Pantelides& pt = p.value();
  std::size_t a0 = 0, a1 = 0, b1 = 0;
  for (std::size_t n = 0; n < pt.var_sym.size(); ++n) {
    if (pt.var_sym[n] == m.a && pt.var_order[n] == 0) a0 = n;
    if (pt.var_sym[n] == m.a && pt.var_order[n] == 1) a1 = n;
    if (pt.var_sym[n] == m.b && pt.var_order[n] == 1) b1 = n;
  }
  auto prio = constraint_sets::default_state_priority(pt);
  ASSERT_GT(prio.at(m.a), 0.0);
  ASSERT_LT(prio.at(m.a), 0.3);
  // Equal affinity and priority: the lower node index (a's) is retained.
  auto tie = constraint_sets::dummy_derivatives_modia(pt, prio);
  ASSERT_TRUE(tie.ok());
  EXPECT_FALSE(tie.value()[a1]);
  EXPECT_TRUE(tie.value()[b1]);
  EXPECT_FALSE(tie.value()[a0]);
  // Raising b above a's default, which is below 0.3, must swap the choice: Der(a) becomes the
  // dummy and b stays the state.
  prio[m.b] = 10.0;
  auto pref = constraint_sets::dummy_derivatives_modia(pt, prio);
  ASSERT_TRUE(pref.ok());
  EXPECT_TRUE(pref.value()[a1]);
  EXPECT_FALSE(pref.value()[b1]);
}

TEST(ConstraintSets, SecondDerivativeIsAlwaysDummy) {
  Flat f;
  const SymId x = var(f, "x", VarRole::State);
  // The row mentions x at orders 2 and 0, so its only incidence node is (x, 2). Order 1 still gets
  // a node, since missing lower orders are created first.
  f.push_eq(RExpr::add(D(x, 2), S(x)));
  auto p = pantelides(f, 20);
  ASSERT_TRUE(p.ok());
  auto mask = constraint_sets::dummy_derivatives_modia(p.value(), {});
  ASSERT_TRUE(mask.ok());
  // Nodes (x,0), (x,1), (x,2).
  EXPECT_EQ(mask.value(), (std::vector<bool>{false, false, true}));
}

TEST(VerifyPantelides, CleanResultAndMergedFinding) {
  PairModel m;
  auto p = pantelides(m.f, 20);
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(verify::check_pantelides(m.f, p.value()).empty());
  EXPECT_TRUE(verify::verify_pantelides(m.f, p.value()).ok());

  Pantelides broken = p.value();
  // diff still maps row 1 to row 2, which contradicts an index of 1.
  broken.index = 1;
  auto one = verify::check_pantelides(m.f, broken);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].message, "index is 1 but equations were differentiated");

  // Rules 1 and 2 and a derivative position shared by two originals.
  Pantelides bad = p.value();
  bad.n_original = 5;
  bad.diff = {{0, 2}, {1, 2}};
  auto merged = verify::check_pantelides(m.f, bad);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].count, 3u);
  EXPECT_EQ(kivo_core::diag::to_text(merged[0]),
            "error: verify_pantelides[I20]: n_original=5 but the input has 2 equations at pantelides — "
            "Pantelides must preserve the original equation count（共 3 处）");

  Pantelides dup = p.value();
  // n_original stays 2 here, so row 2 remains a valid appended position and the first message is
  // about rows 0 and 1 sharing it.
  dup.diff = {{0, 2}, {1, 2}};
  EXPECT_EQ(verify::check_pantelides(m.f, dup)[0].message, "equation 2 is the derivative of two originals");
  Pantelides range = p.value();
  range.diff = {{7, 2}};
  EXPECT_EQ(verify::check_pantelides(m.f, range)[0].message, "derivative mapping 7 → 2 is out of range");

  Flat none;
  none.symbols = m.f.symbols;
  // Two rows keep the count equal to n_original, and x appears only at order 0, so the single
  // finding is the (x, 1) node carried over from the other model.
  none.push_eq(eq(S(m.x), S(m.y)));
  none.push_eq(C(0));
  auto orphan = verify::check_pantelides(none, p.value());
  ASSERT_EQ(orphan.size(), 1u);
  EXPECT_EQ(orphan[0].message, "new derivative level 1 for unknown `x`");
}

}  // namespace
}  // namespace kivo_structure::pantelides
