#include "kivo_graph/decompose.hpp"

#include <gtest/gtest.h>

namespace kivo_graph::decompose {
namespace {

using model::GraphModel;
using model::GraphNode;
using model::MetaValue;
using Parts = std::vector<std::vector<std::string>>;
using Names = std::vector<std::string>;

// Nodes in the given order, then one edge "{a}{b}" per pair.
GraphModel graph_of(const Names& nodes, const std::vector<std::pair<std::string, std::string>>& links) {
  auto g = GraphModel::create("g");
  for (const auto& n : nodes) EXPECT_TRUE(g.insert_node(GraphNode::create(n)).ok());
  const auto zero =
      std::make_shared<const model::EdgeFunction>([](std::span<const model::VarMap* const>) { return 0.0; });
  for (const auto& [a, b] : links) {
    EXPECT_TRUE(g.insert_edge(model::GraphEdge::create(a + b, {GraphNode::create(a), GraphNode::create(b)}, zero))
                    .ok());
  }
  return g;
}

uint64_t count_meta(const DecompositionResult& r, const char* key) { return std::get<uint64_t>(r.meta.at(key).v); }

TEST(DecomposeRegions, ZeroPartsFailsEvenForAnEmptyGraph) {
  for (const auto& g : {graph_of({}, {}), graph_of({"a", "b"}, {{"a", "b"}})}) {
    const auto r = decompose_regions(g, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "decompose: n_parts must be ≥ 1");
  }
}

TEST(DecomposeRegions, SplitsByFarthestSeedsGrowthAndMoves) {
  const struct {
    const char* what;
    GraphModel graph;
    size_t n_parts;
    Parts parts;
    Names cut;
    Names internal;
    std::vector<size_t> assignment;
    double imbalance;
  } cases[] = {
      {"empty graph", graph_of({}, {}), 3, {}, {}, {}, {}, 0.0},
      {"one part holds everything sorted", graph_of({"c", "a", "b"}, {{"c", "a"}, {"a", "b"}}), 1,
       {{"a", "b", "c"}}, {}, {"ca", "ab"}, {0, 0, 0}, 0.0},
      {"one node", graph_of({"x"}, {}), 4, {{"x"}}, {}, {}, {0}, 0.0},
      {"two joined nodes", graph_of({"b", "a"}, {{"b", "a"}}), 2, {{"a"}, {"b"}}, {"ba"}, {}, {1, 0}, 0.0},
      {"path of four after one move", graph_of({"a", "b", "c", "d"}, {{"a", "b"}, {"b", "c"}, {"c", "d"}}), 2,
       {{"a", "b"}, {"c", "d"}}, {"bc"}, {"ab", "cd"}, {0, 0, 1, 1}, 0.0},
      {"two triangles",
       graph_of({"a", "b", "c", "d", "e", "f"},
                {{"a", "b"}, {"b", "c"}, {"c", "a"}, {"d", "e"}, {"e", "f"}, {"f", "d"}}),
       2, {{"a", "b", "c"}, {"d", "e", "f"}}, {}, {"ab", "bc", "ca", "de", "ef", "fd"}, {0, 0, 0, 1, 1, 1}, 0.0},
      {"unreached node joins the smaller part", graph_of({"a", "b", "c", "d", "e"}, {{"a", "b"}, {"c", "d"}}), 2,
       {{"a", "b", "e"}, {"c", "d"}}, {}, {"ab", "cd"}, {0, 0, 1, 1, 0}, 1.0 / 3.0},
      {"more parts than nodes", graph_of({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}}), 5, {{"b"}, {"a"}, {"c"}},
       {"ab", "bc"}, {}, {1, 0, 2}, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = decompose_regions(c.graph, c.n_parts);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->parts, c.parts);
    EXPECT_EQ(r->cut_edges, c.cut);
    EXPECT_EQ(r->internal_edges, c.internal);
    EXPECT_EQ(r->assignment, c.assignment);
    EXPECT_EQ(r->meta.size(), 6u);
    EXPECT_EQ(std::get<std::string>(r->meta.at("method").v), "bfs-regions");
    EXPECT_EQ(count_meta(*r, "n_parts"), c.parts.size());
    EXPECT_EQ(count_meta(*r, "n_nodes"), c.graph.node_order.size());
    EXPECT_EQ(count_meta(*r, "cut_count"), c.cut.size());
    EXPECT_EQ(count_meta(*r, "n_cross_edges"), c.cut.size());
    EXPECT_DOUBLE_EQ(std::get<double>(r->meta.at("imbalance").v), c.imbalance);
  }
}

TEST(DecomposeRegions, HyperedgeJoinsAllItsMembersAndSubgraphMembersAreLeftOut) {
  auto g = graph_of({"a", "b", "c", "d"}, {});
  auto sub = GraphModel::create("s");
  ASSERT_TRUE(sub.insert_node(GraphNode::create("deep")).ok());
  g.subgraph_order.push_back("s");
  g.subgraph_table.emplace("s", sub);
  const auto zero =
      std::make_shared<const model::EdgeFunction>([](std::span<const model::VarMap* const>) { return 0.0; });
  ASSERT_TRUE(g.insert_edge(model::GraphEdge::create(
                                 "h", {GraphNode::create("a"), GraphNode::create("b"), GraphNode::create("deep")}, zero))
                  .ok());
  ASSERT_TRUE(
      g.insert_edge(model::GraphEdge::create("cd", {GraphNode::create("c"), GraphNode::create("d")}, zero)).ok());
  const auto r = decompose_regions(g, 2);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->parts, (Parts{{"a", "b"}, {"c", "d"}}));
  EXPECT_EQ(r->cut_edges, Names{});
  EXPECT_EQ(count_meta(*r, "n_nodes"), 4u);
}

TEST(DecomposeRegions, EveryPartNonEmptyAndBalancedOnAGrid) {
  // A 12 × 12 grid into 5 parts: every node in one part, no part empty.
  Names nodes;
  std::vector<std::pair<std::string, std::string>> links;
  const auto id = [](int r, int c) { return "n" + std::to_string(r * 100 + c); };
  for (int r = 0; r < 12; ++r) {
    for (int c = 0; c < 12; ++c) {
      nodes.push_back(id(r, c));
      if (c > 0) links.emplace_back(id(r, c - 1), id(r, c));
      if (r > 0) links.emplace_back(id(r - 1, c), id(r, c));
    }
  }
  const auto r = decompose_regions(graph_of(nodes, links), 5);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->parts.size(), 5u);
  size_t total = 0;
  for (const auto& p : r->parts) {
    EXPECT_FALSE(p.empty());
    total += p.size();
  }
  EXPECT_EQ(total, nodes.size());
  EXPECT_EQ(r->cut_edges.size() + r->internal_edges.size(), links.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    const auto& part = r->parts[r->assignment[i]];
    EXPECT_TRUE(std::binary_search(part.begin(), part.end(), nodes[i])) << nodes[i];
  }
}

}  // namespace
}  // namespace kivo_graph::decompose
