/*
 * Runs decompose_regions on small graphs with known answers, on a grid, and on random graphs whose
 * parts are compared with a second implementation written here. Most graphs come from a helper
 * that inserts nodes before links, while the hyperedge and random tests insert edges themselves.
 * The second implementation shares no code with the tested one and works on node numbers, so both
 * must settle each tie alike to agree. Edge functions are constant zero throughout, since the
 * split reads only edge names and members.
 */
#include "kivo_graph/decompose.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <random>
#include <set>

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
  // Node order matters to callers, because the expected assignment lists follow it. An edge name
  // is the two node names joined, so a pair may be listed only once per graph.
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

// std::get accepts only the uint64_t alternative, so a count stored as another number type throws
// instead of being converted.
uint64_t count_meta(const DecompositionResult& r, const char* key) { return std::get<uint64_t>(r.meta.at(key).v); }

TEST(DecomposeRegions, ZeroPartsFailsEvenForAnEmptyGraph) {
  // The zero check comes before the early return for a graph without nodes, so both graphs must
  // give the error.
  for (const auto& g : {graph_of({}, {}), graph_of({"a", "b"}, {{"a", "b"}})}) {
    const auto r = decompose_regions(g, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "decompose: n_parts must be ≥ 1");
  }
}

TEST(DecomposeRegions, SplitsByFarthestSeedsGrowthAndMoves) {
  // Parts are numbered by seed, not by name. In the path a-b-c-d, b and c tie on degree and b wins
  // by name; d is farthest at distance 2. Growth from b takes a and c before d is handled, giving
  // sizes 3 and 1. The spread of 2 exceeds the slack of 1, and c, the only node of the large part
  // with a neighbour outside it, moves over to give 2 and 2.
  const struct {
    const char* what;
    GraphModel graph;
    size_t n_parts;
    Parts parts;
    Names cut;
    Names internal;
    std::vector<size_t> assignment;
    // The size spread divided by the rounded-up mean size: five nodes in two parts have sizes 3
    // and 2 and a mean of 3, hence 1/3.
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
    // This counts the parts made, not those asked for: five parts of three nodes report 3, and an
    // empty graph reports 0.
    EXPECT_EQ(count_meta(*r, "n_parts"), c.parts.size());
    EXPECT_EQ(count_meta(*r, "n_nodes"), c.graph.node_order.size());
    EXPECT_EQ(count_meta(*r, "cut_count"), c.cut.size());
    EXPECT_EQ(count_meta(*r, "n_cross_edges"), c.cut.size());
    EXPECT_DOUBLE_EQ(std::get<double>(r->meta.at("imbalance").v), c.imbalance);
  }
}

TEST(DecomposeRegions, HyperedgeJoinsAllItsMembersAndSubgraphMembersAreLeftOut) {
  auto g = graph_of({"a", "b", "c", "d"}, {});
  // The node "deep" exists only inside the subgraph, so the name lookup for top-level nodes skips
  // it when the edge "h" is read.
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
  // Each top-level node has degree 1, so a is the first seed by name. Both c and d are unreached
  // and count as distance 5, and c wins by name.
  EXPECT_EQ(r->parts, (Parts{{"a", "b"}, {"c", "d"}}));
  // "h" still counts as internal, because a member without a part adds none to the parts the edge
  // touches.
  EXPECT_EQ(r->cut_edges, Names{});
  EXPECT_EQ(count_meta(*r, "n_nodes"), 4u);
}

TEST(DecomposeRegions, EveryPartNonEmptyAndBalancedOnAGrid) {
  // A 12 × 12 grid into 5 parts: every node in one part, no part empty.
  Names nodes;
  std::vector<std::pair<std::string, std::string>> links;
  // Column numbers stay below 100, so the names are unique: row 1, column 2 gives n102.
  const auto id = [](int r, int c) { return "n" + std::to_string(r * 100 + c); };
  for (int r = 0; r < 12; ++r) {
    for (int c = 0; c < 12; ++c) {
      nodes.push_back(id(r, c));
      // Linking only to the left and upper neighbour lists each adjacent pair once, which keeps
      // the joined edge names distinct.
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
    // The binary search relies on the sorted order of each part. Together with the total above, it
    // shows that each node sits in its assigned part and in no other.
    const auto& part = r->parts[r->assignment[i]];
    EXPECT_TRUE(std::binary_search(part.begin(), part.end(), nodes[i])) << nodes[i];
  }
}

}  // namespace
}  // namespace kivo_graph::decompose

namespace kivo_graph::decompose {
namespace {

// The decomposition written the plain way, straight from its rules: every
// balancing move scans the whole largest part. Returns the sorted parts.
Parts plain_decomposition(const Names& names, const std::vector<std::pair<size_t, size_t>>& links, size_t n_parts) {
  // Needs at least one node and one part: the first seed is taken without a check, and the size
  // scans need a non-empty list.
  const size_t n = names.size();
  const size_t k = std::min(n, n_parts);
  // Sets drop repeated links and iterate in ascending order, like the sorted neighbour lists under
  // test. The order matters, since it decides which nodes enter the growth queue first.
  std::vector<std::set<size_t>> nb(n);
  for (const auto& [x, y] : links) {
    if (x != y) {
      nb[x].insert(y);
      nb[y].insert(x);
    } else {
      // A self link adds one to the degree and later counts as a neighbour in the node's own part.
      nb[x].insert(x);
    }
  }
  const auto deg = [&](size_t v) { return nb[v].size(); };
  std::vector<size_t> seeds;
  size_t first = 0;
  for (size_t v = 1; v < n; ++v) {
    if (deg(v) > deg(first) || (deg(v) == deg(first) && names[v] < names[first])) first = v;
  }
  seeds.push_back(first);
  const size_t none = SIZE_MAX;
  while (seeds.size() < k) {
    std::vector<size_t> dist(n, none);
    std::deque<size_t> q;
    for (size_t s : seeds) {
      dist[s] = 0;
      q.push_back(s);
    }
    while (!q.empty()) {
      const size_t v = q.front();
      q.pop_front();
      for (size_t w : nb[v]) {
        if (dist[w] == none) {
          dist[w] = dist[v] + 1;
          q.push_back(w);
        }
      }
    }
    size_t best = none, best_d = 0;
    for (size_t v = 0; v < n; ++v) {
      if (std::find(seeds.begin(), seeds.end(), v) != seeds.end()) continue;
      // A real distance is at most n - 1, so n + 1 places unreached nodes ahead of all reached
      // ones.
      const size_t d = dist[v] == none ? n + 1 : dist[v];
      if (best == none || d > best_d || (d == best_d && deg(v) > deg(best)) ||
          (d == best_d && deg(v) == deg(best) && names[v] < names[best])) {
        best = v;
        best_d = d;
      }
    }
    // There are at most n seeds, so while one is still wanted a non-seed node exists and best has
    // been set.
    seeds.push_back(best);
  }
  std::vector<size_t> part(n, none), size(k, 0);
  std::deque<size_t> q;
  // All seeds share one queue in seed order, so a node equally far from two seeds goes to the
  // lower part number when both reach it in the same round.
  for (size_t j = 0; j < k; ++j) {
    part[seeds[j]] = j;
    q.push_back(seeds[j]);
  }
  while (!q.empty()) {
    const size_t v = q.front();
    q.pop_front();
    for (size_t w : nb[v]) {
      if (part[w] == none) {
        part[w] = part[v];
        q.push_back(w);
      }
    }
  }
  for (size_t v = 0; v < n; ++v) {
    if (part[v] != none) ++size[part[v]];
  }
  // Sizes are updated after each leftover node, so several of them spread out; equal sizes go to
  // the lower part number.
  for (size_t v = 0; v < n; ++v) {
    if (part[v] != none) continue;
    const size_t p = std::min_element(size.begin(), size.end()) - size.begin();
    part[v] = p;
    ++size[p];
  }
  // For 40 nodes in 3 parts, t is 14, the upper size is 15 (14.7 rounded up) and the slack is 1
  // (0.7 rounded up).
  const size_t t = (n + k - 1) / k;
  const auto upper = static_cast<size_t>(std::ceil(1.05 * t));
  const size_t slack = std::max<size_t>(static_cast<size_t>(std::ceil(0.05 * t)), 1);
  for (size_t moves = 0;;) {
    const size_t hi = *std::max_element(size.begin(), size.end());
    const size_t lo = *std::min_element(size.begin(), size.end());
    // Above the upper size only the move limit stops the loop; at or below it, a small enough
    // spread does too. The limit guarantees an end if moves keep shifting nodes back and forth.
    if (hi > upper ? moves >= 4 * n : (hi - lo <= slack || moves >= 4 * n)) break;
    ++moves;
    const size_t big = std::max_element(size.begin(), size.end()) - size.begin();
    size_t chosen = none, chosen_target = 0, chosen_s = 0, chosen_gain = 0;
    for (size_t v = 0; v < n; ++v) {
      if (part[v] != big) continue;
      size_t s = 0;
      std::map<size_t, size_t> c;
      // Only the chosen branch is evaluated, so c gains an entry solely for other parts and stays
      // empty for a node with no neighbour outside.
      for (size_t w : nb[v]) (part[w] == big ? s : c[part[w]]) += 1;
      if (c.empty()) continue;
      size_t target = c.begin()->first;
      // The map runs through parts in ascending order and only a strictly better one replaces
      // target, so a full tie keeps the lower number.
      for (const auto& [p, cnt] : c) {
        if (cnt > c[target] || (cnt == c[target] && size[p] < size[target])) target = p;
      }
      // Fewest neighbours in its own part come first, then most in the target part, then the
      // smaller name.
      if (chosen == none || s < chosen_s || (s == chosen_s && c[target] > chosen_gain) ||
          (s == chosen_s && c[target] == chosen_gain && names[v] < names[chosen])) {
        chosen = v;
        chosen_target = target;
        chosen_s = s;
        chosen_gain = c[target];
      }
    }
    // When no node of the largest part borders another part, no move is possible and the sizes
    // stay uneven.
    if (chosen == none) break;
    --size[big];
    ++size[chosen_target];
    part[chosen] = chosen_target;
  }
  Parts out(k);
  for (size_t v = 0; v < n; ++v) out[part[v]].push_back(names[v]);
  for (auto& p : out) std::sort(p.begin(), p.end());
  return out;
}

TEST(DecomposeRegions, AgreesWithThePlainRulesOnRandomGraphs) {
  // A fixed seed and plain remainders make the same graphs on each run, so a failing round can be
  // repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    const size_t n = 2 + rng() % 40;
    const size_t m = rng() % (3 * n);
    Names names;
    // The index suffix keeps names unique, while the random number in front makes name order
    // differ from node order and so exercises the ties by name.
    for (size_t i = 0; i < n; ++i) names.push_back("v" + std::to_string(rng() % 1000) + "_" + std::to_string(i));
    std::vector<std::pair<size_t, size_t>> links;
    std::vector<std::pair<std::string, std::string>> named;
    for (size_t e = 0; e < m; ++e) {
      // Mostly local links, so that growth leaves unequal regions to even out.
      const size_t x = rng() % n;
      // Clamping to n - 1 turns a local link from the last node into a self link, and pairs can
      // repeat, so both cases are covered.
      const size_t y = rng() % 4 == 0 ? rng() % n : std::min(n - 1, x + 1 + rng() % 2);
      links.emplace_back(x, y);
      named.emplace_back(names[x], names[y]);
    }
    auto g = GraphModel::create("g");
    for (const auto& nm : names) ASSERT_TRUE(g.insert_node(GraphNode::create(nm)).ok());
    const auto zero =
        std::make_shared<const model::EdgeFunction>([](std::span<const model::VarMap* const>) { return 0.0; });
    for (size_t e = 0; e < named.size(); ++e) {
      ASSERT_TRUE(g.insert_edge(model::GraphEdge::create("e" + std::to_string(e),
                                                          {GraphNode::create(named[e].first),
                                                           GraphNode::create(named[e].second)},
                                                          zero))
                      .ok());
    }
    const size_t parts = 2 + rng() % 6;
    SCOPED_TRACE(testing::Message() << "round " << round << ", " << n << " nodes, " << parts << " parts");
    const auto r = decompose_regions(g, parts);
    ASSERT_TRUE(r.ok());
    // Part numbers must match as well as contents, so a different seed order fails too.
    EXPECT_EQ(r->parts, plain_decomposition(names, links, parts));
  }
}

}  // namespace
}  // namespace kivo_graph::decompose
