/*
 * Exercises graph building, name lookup and edge evaluation on tiny graphs whose expected orders
 * and values can be worked out by hand. Small helpers supply members and value functions, and most
 * edges use a function that returns zero because only their names and members matter. Subgraphs
 * are put in place directly through the order list and the table. The later tests change variables
 * after insertion to show whether a value comes from the graph or from an edge's own copy.
 */
#include "kivo_graph/model.hpp"

#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

namespace kivo_graph::model {
namespace {

// The names are captured by value, so the function can outlive this call. A missing variable makes
// at() throw instead of giving a number.
SharedEdgeFunction first_minus_second(std::string a, std::string b) {
  return std::make_shared<const EdgeFunction>([a, b](std::span<const VarMap* const> maps) {
    return maps[0]->at(a) - maps[1]->at(b);
  });
}

SharedEdgeFunction zero() {
  return std::make_shared<const EdgeFunction>([](std::span<const VarMap* const>) { return 0.0; });
}

std::vector<GraphNode> members(std::initializer_list<const char*> names) {
  std::vector<GraphNode> out;
  for (const char* n : names) out.push_back(GraphNode::create(n));
  return out;
}

std::vector<std::string> names_of(const std::vector<const GraphNode*>& list) {
  std::vector<std::string> out;
  for (const auto* n : list) out.push_back(n->name);
  return out;
}

TEST(GraphModel, DefaultNodeAndEdgeKinds) {
  const GraphNode d;
  EXPECT_EQ(d.kind.text, "device");
  EXPECT_EQ(d.weight, 1.0);
  EXPECT_TRUE(d.name.empty() && d.label.empty() && d.vars.empty() && d.bounds.empty() && d.params.empty() &&
              d.meta.empty());
  // A default node has no value function, so code that uses one has to test for it first.
  EXPECT_FALSE(d.value_fn);
  const GraphNode n = GraphNode::create("pump");
  EXPECT_EQ(n.name, "pump");
  EXPECT_EQ(n.kind, d.kind);
  EXPECT_EQ(n.weight, d.weight);

  const auto e = GraphEdge::create("e", members({"a", "b"}), zero());
  EXPECT_EQ(e.kind.text, "coupling");
  EXPECT_TRUE(e.params.empty() && e.meta.empty());
  EXPECT_EQ(GraphModel::create("g").aggregate, ObjectiveAggregate::Sum);
}

// Runs with zero and one members, the two sizes below the limit, and checks that the message
// reports the size it was given.
TEST(GraphModel, EdgeWithFewerThanTwoMembersIsALogicError) {
  for (size_t count : {0u, 1u}) {
    SCOPED_TRACE(count);
    std::vector<GraphNode> m(count, GraphNode::create("a"));
    try {
      (void)GraphEdge::create("e", m, zero());
      FAIL() << "no logic error";
    } catch (const std::logic_error& ex) {
      EXPECT_EQ(std::string(ex.what()), "GraphEdge requires ≥ 2 nodes (hyperedge), got " + std::to_string(count));
    }
  }
}

TEST(GraphModel, DuplicateNamesAreRefusedAndLeaveTheGraphUnchanged) {
  auto g = GraphModel::create("g");
  ASSERT_TRUE(g.insert_node(GraphNode::create("a")).ok());
  auto second = GraphNode::create("a");
  // The label marks the second node, so the check further down can tell that the first "a" was
  // kept and not overwritten.
  second.label = "later";
  const auto refused = add_node(g, second);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, GraphError::Kind::NodeExists);
  EXPECT_EQ(refused.error().text(), "node `a` already exists in graph");
  EXPECT_EQ(g.node_order, std::vector<std::string>{"a"});
  EXPECT_EQ(g.node_table.at("a").label, "");

  ASSERT_TRUE(g.insert_edge(GraphEdge::create("e", members({"a", "b"}), zero())).ok());
  // The repeated edge has members the graph has never seen. Neither "c" nor "d" may show up
  // afterwards, which proves that the name is checked before members are added.
  const auto again = add_edge(g, GraphEdge::create("e", members({"c", "d"}), zero()));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "edge `e` already exists in graph");
  EXPECT_EQ(g.node_order, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(g.edge_order, std::vector<std::string>{"e"});
}

TEST(GraphModel, ErrorTexts) {
  const struct {
    GraphError::Kind kind;
    const char* text;
  } cases[] = {
      {GraphError::Kind::NodeExists, "node `x` already exists in graph"},
      {GraphError::Kind::EdgeExists, "edge `x` already exists in graph"},
      {GraphError::Kind::SubgraphExists, "subgraph `x` already exists in graph"},
      {GraphError::Kind::NotFound, "name `x` not found in graph"},
  };
  for (const auto& c : cases) EXPECT_EQ((GraphError{c.kind, "x"}.text()), c.text);
}

// New members go to the end of the node order in member order: "z" is there first, e1 adds "c" and
// "b", and e2 adds only "a" because "b" is already known.
TEST(GraphModel, EdgeAppendsNewMembersThenItself) {
  auto g = GraphModel::create("g");
  ASSERT_TRUE(g.insert_node(GraphNode::create("z")).ok());
  auto b = GraphNode::create("b");
  b.kind.text = "instance";
  std::vector<GraphNode> m;
  m.push_back(GraphNode::create("c"));
  m.push_back(b);
  ASSERT_TRUE(g.insert_edge(GraphEdge::create("e1", m, zero())).ok());
  EXPECT_EQ(g.node_order, (std::vector<std::string>{"z", "c", "b"}));
  EXPECT_EQ(g.node_table.at("b").kind.text, "instance");  // a full copy of the member
  ASSERT_TRUE(g.insert_edge(GraphEdge::create("e2", members({"b", "a"}), zero())).ok());
  EXPECT_EQ(g.node_order, (std::vector<std::string>{"z", "c", "b", "a"}));
  EXPECT_EQ(g.edge_order, (std::vector<std::string>{"e1", "e2"}));
  // The listing has to follow insertion order, which the hash table behind it does not keep.
  EXPECT_EQ(names_of(nodes(g)), g.node_order);
  ASSERT_EQ(edges(g).size(), 2u);
  EXPECT_EQ(edges(g)[1]->name, "e2");
}

TEST(GraphModel, MemberKnownInASubgraphIsNotCopiedToTheTop) {
  auto g = GraphModel::create("g");
  auto sub = GraphModel::create("s");
  ASSERT_TRUE(sub.insert_node(GraphNode::create("deep")).ok());
  // Both the order entry and the table entry are needed, since the search walks the order list to
  // reach the subgraphs.
  g.subgraph_order.push_back("s");
  g.subgraph_table.emplace("s", sub);
  ASSERT_TRUE(g.insert_edge(GraphEdge::create("e", members({"deep", "top"}), zero())).ok());
  // Only "top" is added. A second "deep" at the top level would hide the one in the subgraph from
  // later lookups.
  EXPECT_EQ(g.node_order, std::vector<std::string>{"top"});
  ASSERT_NE(find_node_anywhere(g, "deep"), nullptr);
  EXPECT_EQ(find_node_anywhere(g, "nowhere"), nullptr);
}

// Three outcomes: "a" is empty and exists only at the top, so its own empty map is returned; "b"
// is empty at the top but filled in the subgraph, so x = 4 is found there; "c" is unknown and
// gives null.
TEST(GraphModel, FindVarsPrefersFilledMapsAnywhere) {
  auto g = GraphModel::create("g");
  ASSERT_TRUE(g.insert_node(GraphNode::create("a")).ok());
  ASSERT_TRUE(g.insert_node(GraphNode::create("b")).ok());
  auto sub = GraphModel::create("s");
  auto deep_b = GraphNode::create("b");
  deep_b.vars["x"] = 4.0;
  ASSERT_TRUE(sub.insert_node(deep_b).ok());
  g.subgraph_order.push_back("s");
  g.subgraph_table.emplace("s", sub);

  const VarMap* a = find_vars(g, "a");
  ASSERT_NE(a, nullptr);
  // Compares addresses, because an equal empty map from elsewhere would not show that the graph's
  // own one was returned.
  EXPECT_EQ(a, &g.node_table.at("a").vars);
  EXPECT_TRUE(a->empty());
  const VarMap* b = find_vars(g, "b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->at("x"), 4.0);
  EXPECT_EQ(find_vars(g, "c"), nullptr);
}

TEST(GraphModel, EdgeValueReadsTheGraphsNodesNotTheEdgesCopies) {
  auto g = GraphModel::create("g");
  auto a = GraphNode::create("a");
  a.vars["a.p"] = 100.0;  // the edge's copy keeps this value
  std::vector<GraphNode> m{a, GraphNode::create("b")};
  ASSERT_TRUE(g.insert_edge(GraphEdge::create("e", m, first_minus_second("a.p", "b.p"))).ok());
  g.node_table.at("a").vars["a.p"] = 5.0;
  g.node_table.at("b").vars["b.p"] = 2.0;
  // Uses the graph's 5 and 2 and gives 3; reading the edge's copy of "a" would start from 100.
  EXPECT_EQ(link_value_edge_in_graph(g, g.edge_table.at("e")), 3.0);

  // A member the graph does not know is read from the edge's own copy.
  GraphEdge loose = GraphEdge::create("loose", {a, GraphNode::create("b")}, first_minus_second("a.p", "b.p"));
  // Renaming the member makes the graph lookup fail, so its own 100 is used. The other member is
  // still found in the graph with 2, hence 98.
  loose.members[0].name = "unknown";
  EXPECT_EQ(link_value_edge_in_graph(g, loose), 98.0);
}

// Copying a graph copies the pointer to the function and not the function itself, so anything the
// function captured is shared by both graphs.
TEST(GraphModel, CopiesShareValueFunctions) {
  auto g = GraphModel::create("g");
  ASSERT_TRUE(g.insert_edge(GraphEdge::create("e", members({"a", "b"}), zero())).ok());
  const GraphModel copy = g;
  EXPECT_EQ(copy.edge_table.at("e").value_fn.get(), g.edge_table.at("e").value_fn.get());
}

}  // namespace
}  // namespace kivo_graph::model
