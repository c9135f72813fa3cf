/*
 * Checks the block graph and the assembly built from it against small hand-made models. One
 * fixture supplies equations, a component plan and a causal plan; its graph is tested directly and
 * then passed on to the assembly tests. Valid results are compared field by field, then copies are
 * damaged and the check's messages compared, often as an exact list. Changing the wording or order
 * of those messages therefore breaks these tests.
 */
#include "kivo_structure/block_graph.hpp"

#include <gtest/gtest.h>

#include "kivo_structure/assembly.hpp"
#include "kivo_structure/test_support.hpp"

namespace kivo_structure::block_graph {
namespace {

using namespace kivo_structure::test_support;
using causal::CausalBlock;
using causal::CausalPlan;
using causal::CausalStep;
using component_plan::ComponentBlock;

// The error is read only when the result holds one; a passing check becomes an empty list.
std::vector<std::string> messages(const kivo_core::Result<void, std::vector<std::string>>& r) {
  return r.ok() ? std::vector<std::string>{} : r.error();
}

// Every coupling gets the same variable, so none is reported as having no variables. Its owner
// then decides which couplings pass the ownership test.
std::vector<BlockCoupling> couplings_of(const std::vector<std::vector<std::size_t>>& groups) {
  std::vector<BlockCoupling> out;
  for (const auto& g : groups) out.push_back({g, {SymId(0)}});
  return out;
}

TEST(BlockGraph, ClustersAndTheirCheck) {
  const auto couplings = couplings_of({{0, 1}, {1, 2}, {4, 5}});
  const Clusters c = coupling_clusters(6, couplings);
  EXPECT_EQ(c, (Clusters{{0, 1, 2}, {4, 5}}));
  EXPECT_EQ(clusters_text(c), "[[0, 1, 2], [4, 5]]");

  ComponentPlan plan;
  for (int i = 0; i < 6; ++i) plan.blocks.push_back(ComponentBlock{fmt::format("b{}", i), {}, {}, {}});
  // Block 0 owns the only variable, so coupling {0, 1} passes while {1, 2} and {4, 5} each report
  // an owner outside the coupling.
  plan.blocks[0].unknowns = {SymId(0)};
  BlockGraph g{{}, couplings, {}};
  g.couplings[2].vars = {SymId(0)};
  const auto msgs = messages(g.check(plan));
  ASSERT_FALSE(msgs.empty());
  // The cluster comparison runs last in check, so its message is at the back, after the ownership
  // messages.
  EXPECT_EQ(msgs.back(), "sccs do not match coupling hyperedges: stored [], derived [[0, 1, 2], [4, 5]]");
  EXPECT_EQ(msgs[0], "coupling 1: variable owned by block 0 outside the coupling");

  // A block index from another model is reported and left out of the clusters.
  BlockGraph wide{{}, couplings_of({{0, 9}}), {}};
  EXPECT_TRUE(coupling_clusters(6, wide.couplings).empty());
  const auto wm = messages(wide.check(plan));
  // Exactly one message is expected: the variable belongs to block 0, which is in the coupling,
  // and the derived clusters are empty like the stored ones.
  EXPECT_EQ(wm, (std::vector<std::string>{"coupling 0: block 9 out of range"}));
}

// Three components a, b, c; the explicit step of a.x reads b.u, b.v and
// c.w; a loop over a.y touches c through its equation.
struct Fixture {
  Flat f;
  SymId ax, ay, bu, bv, cw, k;
  CausalPlan cp;
  component_plan::ComponentPlan plan;
  Fixture() {
    ax = var(f, "a.x");
    ay = var(f, "a.y");
    bu = var(f, "b.u");
    bv = var(f, "b.v");
    cw = var(f, "c.w");
    k = param(f, "k", 1.0);
    f.push_eq(eq(S(ax), RExpr::add(RExpr::mul(S(k), S(bv)), RExpr::add(S(bu), S(cw)))));  // 0
    // The square keeps a.y from having an affine solution, so this row serves as the loop's
    // residual.
    f.push_eq(eq(RExpr::mul(S(ay), S(ay)), S(cw)));                                      // 1
    f.push_eq(eq(S(bu), C(1)));                                                          // 2
    f.push_eq(eq(S(bv), C(2)));                                                          // 3
    f.push_eq(eq(S(cw), C(3)));                                                          // 4
    plan = component_plan::plan(f);
    // Each step lists its block, solution, variable and equation. The last one belongs to block 0
    // of the causal plan and has no solution, so it adds no edge.
    cp.steps = {CausalStep{std::nullopt, C(1), bu, 2}, CausalStep{std::nullopt, C(2), bv, 3},
                CausalStep{std::nullopt, C(3), cw, 4},
                CausalStep{std::nullopt, RExpr::add(RExpr::mul(S(k), S(bv)), RExpr::add(S(bu), S(cw))), ax, 0},
                CausalStep{0, std::nullopt, std::nullopt, 1}};
    // The block is written by hand because causalisation turns a single-equation component into a
    // plain step without a block.
    cp.blocks = {CausalBlock{{1}, {ay}}};
  }
};

TEST(BlockGraph, EdgesAndCouplings) {
  Fixture fx;
  const BlockGraph g = block_graph(fx.f, fx.plan, fx.cp);
  ASSERT_EQ(g.edges.size(), 2u);
  // Both reads of b fall into one edge with two witnesses. The parameter k is read by the same
  // step but is not a witness.
  EXPECT_EQ(g.edges[0], (BlockEdge{0, 1, {fx.bu, fx.bv}}));
  EXPECT_EQ(g.edges[1], (BlockEdge{0, 2, {fx.cw}}));
  ASSERT_EQ(g.couplings.size(), 1u);
  // Block 0 comes from the torn a.y and block 2 from c.w in the residual row.
  EXPECT_EQ(g.couplings[0], (BlockCoupling{{0, 2}, {fx.ay}}));
  // Block 1 is linked to block 0 by an edge only, so it joins no cluster.
  EXPECT_EQ(g.sccs, (Clusters{{0, 2}}));
  // Row 0 joins a, b and c, so every witness is an interface; the check passes.
  EXPECT_TRUE(g.check(fx.plan).ok()) << messages(g.check(fx.plan))[0];

  BlockGraph bad = g;
  bad.edges[1].pvars = {fx.ay};
  // The bad endpoint ends the tests for this edge, so its empty pvars bring no second message. The
  // edge after it is still compared with 7 -> 0.
  bad.edges.push_back(BlockEdge{7, 0, {}});
  bad.edges.push_back(BlockEdge{0, 0, {fx.ax}});
  EXPECT_EQ(messages(bad.check(fx.plan)),
            (std::vector<std::string>{
                "edge 1: pvar owned by block 0, not target 2", "edge 1: pvar is not an interface of block 2",
                "edge 2: endpoint out of range (7 -> 0, 3 blocks)", "edge 3: self loop on block 0",
                "edge 3: not strictly sorted (0 -> 0 after 7 -> 0)"}));

  // Block lists compare lexicographically: {0, 1} precedes {0, 1, 2} as its prefix, and {0, 1, 2}
  // precedes {0, 2} because 1 < 2. Equal lists fall back to vars, which puts 3 before 5.
  std::vector<BlockCoupling> order = {{{0, 2}, {SymId(1)}}, {{0, 1, 2}, {SymId(1)}}, {{0, 1}, {SymId(5)}},
                                      {{0, 1}, {SymId(3)}}};
  std::stable_sort(order.begin(), order.end(), [](const BlockCoupling& a, const BlockCoupling& b) {
    return a.blocks != b.blocks ? a.blocks < b.blocks : a.vars < b.vars;
  });
  EXPECT_EQ(order[0].vars, (std::vector<SymId>{SymId(3)}));
  EXPECT_EQ(order[2].blocks, (std::vector<std::size_t>{0, 1, 2}));
}

TEST(Assembly, AtomsAbsorptionAndCheck) {
  Fixture fx;
  const BlockGraph g = block_graph(fx.f, fx.plan, fx.cp);
  const assembly::Assembly as = assembly::assembly(fx.f, fx.plan, fx.cp, g);
  // The cluster [0, 2] forms one atom and the unclustered block 1 another, ordered by first block.
  ASSERT_EQ(as.atoms.size(), 2u);
  EXPECT_EQ(as.atoms[0].blocks, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(as.atoms[0].torn, (std::vector<SymId>{fx.ay}));
  EXPECT_EQ(as.atoms[0].residual_eqs, (std::vector<std::size_t>{1}));
  EXPECT_EQ(as.atoms[0].causal_blocks, (std::vector<std::size_t>{0}));
  EXPECT_EQ(as.atoms[1].blocks, (std::vector<std::size_t>{1}));
  EXPECT_EQ(as.atoms[1].interface, (std::vector<SymId>{fx.bu, fx.bv}));
  EXPECT_TRUE(as.check(fx.f, fx.plan, fx.cp).ok()) << messages(as.check(fx.f, fx.plan, fx.cp))[0];

  // Clusters [[0, 2], [3, 4]] of five blocks: atoms [0, 2], [1], [3, 4].
  component_plan::ComponentPlan five;
  for (int i = 0; i < 5; ++i) five.blocks.push_back(ComponentBlock{fmt::format("b{}", i), {}, {}, {}});
  const BlockGraph g5{{}, {}, {{0, 2}, {3, 4}}};
  const auto a5 = assembly::assembly(Flat{}, five, CausalPlan{}, g5);
  ASSERT_EQ(a5.atoms.size(), 3u);
  EXPECT_EQ(a5.atoms[0].blocks, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(a5.atoms[1].blocks, (std::vector<std::size_t>{1}));
  EXPECT_EQ(a5.atoms[2].blocks, (std::vector<std::size_t>{3, 4}));

  // A cluster entry from another model is kept in its atom, covers nothing
  // and is reported by the check; nothing is read out of range.
  const BlockGraph foreign{{}, {}, {{0, 9}}};
  const auto af = assembly::assembly(Flat{}, five, CausalPlan{}, foreign);
  // Blocks 1 to 4 each get their own atom beside [0, 9], which makes five; 9 adds none.
  ASSERT_EQ(af.atoms.size(), 5u);
  EXPECT_EQ(af.atoms[0].blocks, (std::vector<std::size_t>{0, 9}));
  const auto fm = messages(af.check(Flat{}, five, CausalPlan{}));
  EXPECT_EQ(fm[0], "atom 0: block 9 out of range");

  // Two changes cause four messages. The extra b.u makes two torn variables against one residual
  // equation and belongs to block 1, outside atom [0, 2]. The repeated atom {1} breaks the strict
  // order and covers block 1 twice.
  assembly::Assembly twice = as;
  twice.atoms.push_back(assembly::AssemblyAtom{{1}, {}, {}, {}, {}, 0});
  twice.atoms[0].torn.push_back(fx.bu);
  EXPECT_EQ(messages(twice.check(fx.f, fx.plan, fx.cp)),
            (std::vector<std::string>{"atom 0: not square (2 torn vars vs 1 residual equations)",
                                      "atom 0: torn var owned by block 1 outside the atom",
                                      "atom 2: not sorted by first block (1 after 1)", "block 1 is covered 2 times"}));
}

}  // namespace
}  // namespace kivo_structure::block_graph
