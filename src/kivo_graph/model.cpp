/*
 * Builds graphs by insertion, looks names up through nested subgraphs and evaluates edges. Each
 * insertion checks for a duplicate name before it changes anything, then updates an order list and
 * a table together, and the listings later walk the order list and fetch from the table. Inserting
 * an edge also brings in members the graph does not know yet. Evaluating an edge goes back to the
 * graph by member name, so it sees the current variables and not those copied into the edge.
 */
#include "kivo_graph/model.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace kivo_graph::model {

using kivo_core::err;

std::string_view aggregate_text(ObjectiveAggregate a) {
  switch (a) {
    case ObjectiveAggregate::Sum: return "sum";
    case ObjectiveAggregate::Mean: return "mean";
    case ObjectiveAggregate::None: return "none";
  }
  // Reached only by a value outside the enumeration, which then reads as the default "sum".
  return "sum";
}

GraphNode GraphNode::create(std::string name) {
  GraphNode n;
  n.name = std::move(name);
  return n;
}

GraphEdge GraphEdge::create(std::string name, std::vector<GraphNode> members, SharedEdgeFunction function) {
  if (members.size() < 2) {
    throw std::logic_error(fmt::format("GraphEdge requires ≥ 2 nodes (hyperedge), got {}", members.size()));
  }
  GraphEdge e;
  e.name = std::move(name);
  e.members = std::move(members);
  e.value_fn = std::move(function);
  return e;
}

std::string GraphError::text() const {
  switch (kind) {
    case Kind::NodeExists: return fmt::format("node `{}` already exists in graph", name);
    case Kind::EdgeExists: return fmt::format("edge `{}` already exists in graph", name);
    case Kind::SubgraphExists: return fmt::format("subgraph `{}` already exists in graph", name);
    case Kind::NotFound: return fmt::format("name `{}` not found in graph", name);
  }
  return {};
}

GraphModel GraphModel::create(std::string name) {
  GraphModel g;
  g.name = std::move(name);
  return g;
}

kivo_core::Result<void, GraphError> GraphModel::insert_node(GraphNode node) {
  if (node_table.contains(node.name)) return err(GraphError{GraphError::Kind::NodeExists, node.name});
  node_order.push_back(node.name);
  // The key is copied out first, so that it does not depend on the node that is moved away in the
  // same call.
  std::string key = node.name;
  node_table.emplace(std::move(key), std::move(node));
  return kivo_core::Ok{};
}

kivo_core::Result<void, GraphError> GraphModel::insert_edge(GraphEdge edge) {
  // Comes before the member loop, so a refused edge leaves no new nodes behind.
  if (edge_table.contains(edge.name)) return err(GraphError{GraphError::Kind::EdgeExists, edge.name});
  for (const GraphNode& m : edge.members) {
    // Known members are skipped, even if their copy differs. A name that occurs twice in one edge
    // is added on the first pass and found on the second.
    if (node_table.contains(m.name) || find_node_anywhere(*this, m.name) != nullptr) continue;
    node_order.push_back(m.name);
    node_table.emplace(m.name, m);
  }
  edge_order.push_back(edge.name);
  std::string key = edge.name;
  edge_table.emplace(std::move(key), std::move(edge));
  return kivo_core::Ok{};
}

kivo_core::Result<void, GraphError> add_node(GraphModel& graph, GraphNode node) {
  return graph.insert_node(std::move(node));
}

kivo_core::Result<void, GraphError> add_edge(GraphModel& graph, GraphEdge edge) {
  return graph.insert_edge(std::move(edge));
}

namespace {

// The result points into the table, so it is valid only while the graph and those entries live.
template <class Table>
auto listing(const std::vector<std::string>& order, const Table& table) {
  std::vector<const typename Table::mapped_type*> out;
  out.reserve(order.size());
  for (const std::string& name : order) {
    const auto it = table.find(name);
    if (it != table.end()) out.push_back(&it->second);
  }
  return out;
}

}  // namespace

std::vector<const GraphNode*> nodes(const GraphModel& graph) { return listing(graph.node_order, graph.node_table); }
std::vector<const GraphEdge*> edges(const GraphModel& graph) { return listing(graph.edge_order, graph.edge_table); }
std::vector<const GraphModel*> subgraphs(const GraphModel& graph) {
  return listing(graph.subgraph_order, graph.subgraph_table);
}

const GraphNode* find_node_anywhere(const GraphModel& graph, std::string_view name) {
  if (const auto it = graph.node_table.find(name); it != graph.node_table.end()) return &it->second;
  for (const GraphModel* sub : subgraphs(graph)) {
    if (const GraphNode* n = find_node_anywhere(*sub, name)) return n;
  }
  return nullptr;
}

// A node that is empty at the top may have its values in a subgraph, so an empty top map is only
// the fallback. Null means that no level knows the name.
const VarMap* find_vars(const GraphModel& graph, std::string_view name) {
  const auto it = graph.node_table.find(name);
  if (it != graph.node_table.end() && !it->second.vars.empty()) return &it->second.vars;
  for (const GraphModel* sub : subgraphs(graph)) {
    if (const VarMap* v = find_vars(*sub, name)) return v;
  }
  if (it != graph.node_table.end()) return &it->second.vars;
  return nullptr;
}

double link_value_edge_in_graph(const GraphModel& graph, const GraphEdge& edge) {
  // Up to eight members use the array on the stack and need no allocation; a ninth switches to the
  // vector, which stays alive until the call below is done.
  constexpr size_t kInline = 8;
  const VarMap* inline_maps[kInline];
  std::vector<const VarMap*> many;
  const VarMap** maps = inline_maps;
  if (edge.members.size() > kInline) {
    many.resize(edge.members.size());
    maps = many.data();
  }
  for (size_t i = 0; i < edge.members.size(); ++i) {
    const VarMap* v = find_vars(graph, edge.members[i].name);
    maps[i] = v != nullptr ? v : &edge.members[i].vars;
  }
  // The span has one non-null map per member in member order, so the function can index by
  // position. It is called without a check, so value_fn must be set.
  return (*edge.value_fn)(std::span<const VarMap* const>(maps, edge.members.size()));
}

}  // namespace kivo_graph::model
