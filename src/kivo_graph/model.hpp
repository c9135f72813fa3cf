// The hypergraph view of a partitioned system: named nodes with their own
// variable values, limits and parameters, named hyperedges over two or more
// nodes carrying a value function, nested subgraphs and metadata. Every
// listing follows insertion order, never the order of a hash map.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "kivo_core/result.hpp"

namespace kivo_graph::model {

// Hash maps keyed by exact name text, looked up by a borrowed text as well.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using NameTable = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

using VarMap = NameTable<double>;
using BoundsMap = NameTable<std::pair<double, double>>;  // (lower, upper)

// A node's value function over its (vars, params); shared between copies.
using NodeFunction = std::function<double(const VarMap& vars, const VarMap& params)>;
using SharedNodeFunction = std::shared_ptr<const NodeFunction>;
// An edge's value function over one map per member, in member order.
using EdgeFunction = std::function<double(std::span<const VarMap* const> members)>;
using SharedEdgeFunction = std::shared_ptr<const EdgeFunction>;

// A metadata value: text, float, count, truth value or a nested map.
struct MetaValue {
  using Map = std::map<std::string, MetaValue>;
  std::variant<std::string, double, uint64_t, bool, Map> v;

  friend bool operator==(const MetaValue&, const MetaValue&) = default;
};
using MetaMap = NameTable<MetaValue>;

// How the runners combine node function values into one objective.
enum class ObjectiveAggregate : uint8_t { Sum = 0, Mean = 1, None = 2 };
std::string_view aggregate_text(ObjectiveAggregate a);

struct NodeKind {
  std::string text = "device";
  friend bool operator==(const NodeKind&, const NodeKind&) = default;
};
struct EdgeKind {
  std::string text = "coupling";
  friend bool operator==(const EdgeKind&, const EdgeKind&) = default;
};

struct GraphNode {
  std::string name;
  std::string label;
  NodeKind kind;
  VarMap vars;
  BoundsMap bounds;
  VarMap params;
  MetaMap meta;
  SharedNodeFunction value_fn;  // may be empty
  double weight = 1.0;

  // The default node with `name` set.
  static GraphNode create(std::string name);
};

struct GraphEdge {
  std::string name;
  std::vector<GraphNode> members;  // the edge's own copies, at least two
  EdgeKind kind;
  SharedEdgeFunction value_fn;
  VarMap params;
  MetaMap meta;

  // Fewer than two members is a programming error and throws a logic error.
  static GraphEdge create(std::string name, std::vector<GraphNode> members, SharedEdgeFunction function);
};

// Why an insertion was refused; carries the offending name.
struct GraphError {
  enum class Kind { NodeExists, EdgeExists, SubgraphExists, NotFound };
  Kind kind;
  std::string name;

  std::string text() const;
};

struct GraphModel {
  std::string name;
  std::vector<std::string> node_order;
  std::vector<std::string> edge_order;
  std::vector<std::string> subgraph_order;
  NameTable<GraphNode> node_table;
  NameTable<GraphEdge> edge_table;
  std::map<std::string, GraphModel, std::less<>> subgraph_table;
  MetaMap meta;
  ObjectiveAggregate aggregate = ObjectiveAggregate::Sum;

  static GraphModel create(std::string name);

  // Refuses a name already present at the top level; the graph is unchanged.
  kivo_core::Result<void, GraphError> insert_node(GraphNode node);
  // Refuses a name already present; otherwise adds a copy of every member
  // that no level of the graph knows yet (in member order), then the edge.
  kivo_core::Result<void, GraphError> insert_edge(GraphEdge edge);
};

kivo_core::Result<void, GraphError> add_node(GraphModel& graph, GraphNode node);
kivo_core::Result<void, GraphError> add_edge(GraphModel& graph, GraphEdge edge);

// Listings in insertion order; names without a table entry are skipped.
std::vector<const GraphNode*> nodes(const GraphModel& graph);
std::vector<const GraphEdge*> edges(const GraphModel& graph);
std::vector<const GraphModel*> subgraphs(const GraphModel& graph);

// The node of that name at the top level, else depth first in subgraphs.
const GraphNode* find_node_anywhere(const GraphModel& graph, std::string_view name);
// A node's variables, preferring a non-empty map anywhere in the nesting
// over an empty one at the top level.
const VarMap* find_vars(const GraphModel& graph, std::string_view name);
// The edge's value over the graph's own variables of its members (a
// member's copy where the graph knows no such name).
double link_value_edge_in_graph(const GraphModel& graph, const GraphEdge& edge);

}  // namespace kivo_graph::model
