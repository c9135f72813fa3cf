// Connection services of flattening: connection pairs and loops, connection
// nodes with their port checks, connection parameters, node equations,
// dangling ports, and the dense parameter environment kept in step with the
// symbol table.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "kivo_core/init_schedule.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/surface_expr.hpp"
#include "kivo_flat/flat/settings.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_hir/hir.hpp"

namespace kivo_flat::flat::connect {

// Makes `values` one slot per symbol of `flat`: when its length differs it
// is refilled with zeros and every parameter value is written at its
// symbol; a list of the right length is left as it is (parameter values are
// not rewritten). `words` is refilled with zeros when its length differs.
void sync_env(const types::Flat& flat, std::vector<double>& values, std::vector<uint64_t>& words);

using kivo_core::Endpoint;
using types::Flat;
using types::FlatError;
using Status = kivo_core::Result<void, FlatError>;
using EndpointPair = std::pair<Endpoint, Endpoint>;
// Instances of a shell by name, and a set of instance names; both borrow the
// names from the model.
using InstanceMap = std::unordered_map<std::string_view, const kivo_hir::Instance*>;

// A set of borrowed names in one flat table (linear probing, at most 3/4
// full): no heap node per name, so the hundreds of thousands of instance
// names of a large network cost two words each.
//
// The set of every instance name of one model (keep_all) is only noted:
// its table is filled from the model on the first question that needs the
// names, so the usual shell, whose instances are all expanded and whose
// connections know their instances by position, never builds it.
class InstanceNames {
 public:
  void reserve(size_t n);
  // True when the name was not in the set.
  bool insert(std::string_view name);
  // Makes the set the names of every instance of `model` (borrowed), in
  // their order, as if each had been inserted.
  void keep_all(const kivo_hir::Model& model);
  // The set holds every instance name of `model` (keep_all was given it).
  bool holds_all_of(const kivo_hir::Model& model) const { return all_of_ == &model; }
  bool contains(std::string_view name) const;
  size_t size() const {
    fill();
    return names_.size();
  }
  bool empty() const { return size() == 0; }

 private:
  // Inserts the names keep_all noted, once.
  void fill() const {
    if (unfilled_ != nullptr) fill_from_model();
  }
  void fill_from_model() const;
  bool insert_name(std::string_view name) const;
  void grow(size_t n) const;

  mutable std::vector<std::string_view> names_;
  // (the high half of the name's hash << 32) | (its position + 1); 0 is free.
  mutable std::vector<uint64_t> slots_;
  const kivo_hir::Model* all_of_ = nullptr;
  mutable const kivo_hir::Model* unfilled_ = nullptr;  // keep_all's model until its names are in
};

// The symbols instance expansion gave the port variables of a shell's plain
// (non-array) instances, so that connection reads them instead of interning
// the same paths again. The instance at position i of the shell has its
// ports' variables in declaration order (one slot per variable of every
// port) from syms[start[i]]; start[i] is kNone when the instance was not
// expanded or is an array. A slot is kNone for an array variable and for
// every variable of a port of multiplicity 2 or more.
struct PortSyms {
  static constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> start;
  std::vector<uint32_t> syms;  // symbol index, or kNone
};

// The connections of the shell `model` (instance path `prefix`) as rows:
// variable connections first, then the rows of every connection node.
// `kept` names the shell's instances that instance expansion kept; `ports`,
// when given, holds the port-variable symbols of the shell's instances.
Status connect_eqs(const kivo_hir::Hir& hir, const kivo_hir::Model& model, std::span<const std::string> prefix,
                   const settings::SetsMap& sets, const InstanceNames& kept, Flat& flat,
                   const PortSyms* ports = nullptr);

// An endpoint with its instance index evaluated (pipe[i+1] -> pipe_3 for
// i = 2) and bracketed path components split (p[2] -> p, 2). Outside a
// loop pass an empty variable name.
kivo_core::Result<Endpoint, FlatError> subst_endpoint(const kivo_hir::Model& model,
                                                      std::span<const std::string> prefix,
                                                      std::string_view var, double value, const Endpoint& ep,
                                                      const Flat& flat);
// Every one-segment reference `name` replaced by the number `value`.
kivo_core::surface_expr::Expr bind_var(const kivo_core::surface_expr::Expr& expr, std::string_view name,
                                       double value);
// The pairs of every connection loop of the shell, in order.
kivo_core::Result<std::vector<EndpointPair>, FlatError> for_connections(const kivo_hir::Model& model,
                                                                        std::span<const std::string> prefix,
                                                                        const Flat& flat);
// The plain connections of the shell (crosslinks left out), rewritten, with
// the pairs that touch a left-out instance dropped.
kivo_core::Result<std::vector<EndpointPair>, FlatError> collect_connection_pairs(
    const kivo_hir::Model& model, std::span<const std::string> prefix, const InstanceNames& kept,
    const Flat& flat);
// The symbol path of an endpoint that names a variable of a (non-array)
// instance, when that symbol exists.
std::optional<std::vector<std::string>> variable_endpoint_path(const std::vector<kivo_hir::Model>& models,
                                                               const InstanceMap& instances,
                                                               const InstanceNames& arrays,
                                                               std::span<const std::string> prefix,
                                                               const Endpoint& ep, const Flat& flat);
// Refuses an endpoint whose first path component names no port, variable or
// instance of its instance's model type.
Status check_endpoint_is_port_or_shell(const std::vector<kivo_hir::Model>& models, const InstanceMap& instances,
                                       const InstanceNames& arrays, const Endpoint& ep);

// The shell's instances by name: an open-addressing table of instance
// positions, so that a name costs one hash and, on a hit, one comparison.
// A name that several instances share finds the first of them.
class InstanceIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  explicit InstanceIndex(const kivo_hir::Model& model);
  // The position of the first instance named `name`, or kNone.
  uint32_t find(std::string_view name) const;
  // The same, looking first at the few instances from position `near` on
  // (ends are mostly written in instance order) and leaving `near` at the
  // position found.
  uint32_t find_near(std::string_view name, uint32_t& near) const;
  // No two instances share a name.
  bool unique() const { return unique_; }

 private:
  struct Slot {
    uint32_t hash = 0;
    uint32_t pos_plus_one = 0;  // 0: free
  };
  const kivo_hir::Model* model_;
  std::vector<Slot> slots_;  // any number, at most three quarters full
  bool unique_ = true;
};

// The connection nodes of a shell's port pairs. Endpoints are numbered in
// order of first appearance; each keeps its resolved port, borrowed from the
// resolved model set, and the end that got its number: the port of a plain
// instance (instance.port) by the instance's position alone, any other end
// borrowed from the ends given, which outlive the nodes unless `detach`
// copied them. Port variables, types and categories are read through the
// port; paths are formed on demand.
struct ConnNodes {
  static constexpr uint32_t kOther = 0x80000000u;
  std::span<const std::string> prefix;
  const kivo_hir::Hir* hir = nullptr;
  const kivo_hir::Model* model = nullptr;  // the shell
  // By endpoint: the position of the plain instance whose port it is, or
  // kOther | its place in other_end.
  std::vector<uint32_t> end_of;
  std::vector<const Endpoint*> other_end;
  std::deque<Endpoint> owned_end;  // other_end's ends once detached
  // The ports the endpoints resolved to, each once, with the place of the
  // port's first variable among its instance's port variables (kNoSlot
  // until it is met as a plain instance's port); and by endpoint, its
  // port's place in that list (kNoPort: no port resolved). A network has
  // few kinds of port, so a number per endpoint stands for its pointer.
  static constexpr uint32_t kNoPort = UINT32_MAX;
  static constexpr uint32_t kNoSlot = UINT32_MAX;
  struct PortMet {
    const kivo_hir::Port* port;
    uint32_t slot;
  };
  std::vector<PortMet> ports_met;
  std::vector<uint32_t> port_of;
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  // The port-variable symbols of the shell's instances, when known: a plain
  // instance's port has its variables' symbols from its instance's start
  // plus its port's slot.
  const PortSyms* port_syms = nullptr;
  std::vector<uint32_t> roots;  // ascending
  // Endpoints of node k (ascending): member_list[member_start[k] .. member_start[k + 1]).
  std::vector<uint32_t> member_start;
  std::vector<uint32_t> member_list;
  std::vector<uint32_t> group;  // by node: the node that stands for its bundle group
  std::vector<uint8_t> bundled;  // by group node: the group joins a bundle
  // Some bundle joins two nodes; otherwise every group is its own node and
  // the group lists are the node lists.
  bool grouped = false;
  // By group node, ascending: endpoints in group_endpoint_list and pair
  // positions in group_pair_list (both only when `grouped`); by node,
  // ascending: pair positions in node_pair_list. Each list is cut by its
  // *_start (one entry per node, plus one).
  std::vector<uint32_t> group_endpoint_start, group_endpoint_list;
  std::vector<uint32_t> group_pair_start, group_pair_list;
  std::vector<uint32_t> node_pair_start, node_pair_list;

  size_t size() const { return port_of.size(); }
  // The port of endpoint e (null: no port resolved).
  const kivo_hir::Port* port(uint32_t e) const {
    return port_of[e] == kNoPort ? nullptr : ports_met[port_of[e]].port;
  }
  // Where endpoint e's port's variable symbols start in port_syms
  // (PortSyms::kNone: none known, they are interned by path).
  uint32_t port_sym_start(uint32_t e) const {
    if (port_syms == nullptr || end_of[e] & kOther || port_of[e] == kNoPort) return PortSyms::kNone;
    const uint32_t at = end_of[e];
    if (at >= port_syms->start.size() || port_syms->start[at] == PortSyms::kNone) return PortSyms::kNone;
    return port_syms->start[at] + ports_met[port_of[e]].slot;
  }
  // Copies the ends the nodes borrow, so that the ends given may go.
  void detach();
  // The end's instance component and path as written (the instance is a
  // port of the shell when the path is empty).
  std::string_view end_instance(uint32_t e) const {
    return end_of[e] & kOther ? std::string_view(other_end[end_of[e] & ~kOther]->instance)
                              : std::string_view(model->instances[end_of[e]].name);
  }
  std::span<const std::string> end_path(uint32_t e) const {
    return end_of[e] & kOther ? std::span<const std::string>(other_end[end_of[e] & ~kOther]->path)
                              : std::span<const std::string>(&port(e)->name, 1);
  }
  // The variables of endpoint e's port (empty: no port resolved).
  std::span<const kivo_hir::PortVar> port_vars(uint32_t e) const {
    const kivo_hir::Port* p = port(e);
    return p == nullptr ? std::span<const kivo_hir::PortVar>() : std::span<const kivo_hir::PortVar>(p->vars);
  }
  // Its port type (null: no port resolved).
  const kivo_syntax::ast::PortTypeDef* port_type(uint32_t e) const {
    const kivo_hir::Port* p = port(e);
    return p == nullptr ? nullptr : &hir->port_types.at(p->port_type.index());
  }
  // 0 bi, 1 inlet, 2 outlet.
  uint8_t category(uint32_t e) const {
    const kivo_hir::Port* p = port(e);
    return p == nullptr ? 0 : static_cast<uint8_t>(p->category);
  }
  // Its port type conserves by balance.
  bool balance(uint32_t e) const {
    const auto* pt = port_type(e);
    return pt != nullptr && pt->conservation == kivo_syntax::ast::Conservation::Balance;
  }
  std::optional<kivo_core::PortSetId> port_set(uint32_t e) const {
    const kivo_hir::Port* p = port(e);
    return p == nullptr ? std::nullopt : p->port_set;
  }
  // The instance an endpoint names (empty for a port of the shell itself),
  // its port's name, and its port type's name (empty: no port resolved).
  std::string_view instance_name(uint32_t e) const {
    return end_path(e).empty() ? std::string_view() : end_instance(e);
  }
  std::string_view port_name(uint32_t e) const {
    const auto path = end_path(e);
    return path.empty() ? end_instance(e) : std::string_view(path[0]);
  }
  std::string_view port_type_name(uint32_t e) const {
    const auto* pt = port_type(e);
    return pt == nullptr ? std::string_view() : std::string_view(pt->name);
  }
  // The endpoints of node k, ascending.
  std::span<const uint32_t> members(uint32_t k) const { return cut(member_list, member_start, k); }
  std::span<const uint32_t> group_endpoints(uint32_t g) const {
    return grouped ? cut(group_endpoint_list, group_endpoint_start, g) : members(g);
  }
  std::span<const uint32_t> group_pairs(uint32_t g) const {
    return grouped ? cut(group_pair_list, group_pair_start, g) : node_pairs(g);
  }
  std::span<const uint32_t> node_pairs(uint32_t k) const { return cut(node_pair_list, node_pair_start, k); }
  // The symbol path of endpoint e (prefix, instance, path) into `out`; the
  // texts are borrowed.
  void path_of(uint32_t e, std::vector<std::string_view>& out) const;
  // That path joined with ".".
  std::string dotted_path(uint32_t e) const;
  // "instance.port" of an endpoint.
  std::string label(uint32_t e) const;

 private:
  static std::span<const uint32_t> cut(const std::vector<uint32_t>& list, const std::vector<uint32_t>& start,
                                       uint32_t k) {
    return std::span<const uint32_t>(list).subspan(start[k], start[k + 1] - start[k]);
  }
};

// Numbers the endpoints of the port pairs, resolves their ports, and forms
// the nodes and groups.
ConnNodes build_conn_nodes(const kivo_hir::Hir& hir, const kivo_hir::Model& model,
                           std::span<const std::string> prefix, std::span<const EndpointPair> pairs);
// The same with the pairs given by their ends (which outlive the call) and
// the instance each end names already looked up: ends[2k] and ends[2k + 1]
// for pair k, as instance_of_end gives them.
using EndRefs = std::pair<const Endpoint*, const Endpoint*>;
// `ports`, when given, holds the port-variable symbols of the shell's
// instances. An end may be given as null when it is the own port of a plain
// instance: ends[j] is that instance and plain_ports[j] the port's place in
// its model type, so that the connection list it came from may already be
// gone.
ConnNodes build_conn_nodes(const kivo_hir::Hir& hir, const kivo_hir::Model& model,
                           std::span<const std::string> prefix, std::span<const EndRefs> pairs,
                           std::span<const kivo_hir::Instance* const> ends, const PortSyms* ports = nullptr,
                           std::span<const uint32_t> plain_ports = {});
// The instance an endpoint's instance name gives: the first so named, else
// the array whose element the name is (base_k); null otherwise.
const kivo_hir::Instance* instance_of_end(const InstanceMap& instances, std::string_view name);
// The port-compatibility checks of every pair.
Status check_bundle_compat(const ConnNodes& nodes);
// Settles the connection parameters of one group.
Status emit_node_params(const ConnNodes& nodes, std::span<const std::string> prefix, uint32_t group,
                        const settings::SetsMap& sets, Flat& flat);
// The one-way propagation of set values along directed edges: an error
// text, undecided (monostate), or the value of every decided key.
using DirectionalAnswer = std::variant<std::monostate, std::string, std::map<std::string, double>>;
DirectionalAnswer directional_group_values(std::span<const std::string> keys,
                                           std::span<const std::pair<std::string, std::string>> edges,
                                           const std::map<std::string, double>& set_values);
// Room in the flat model's row lists (and its connected pairs) for the rows
// the nodes' scalar port variables give, counted from each node's first
// end: a large network then fills its rows without a last doubling of the
// lists. A lower bound: array and signal variables grow the lists as before.
void reserve_node_rows(const ConnNodes& nodes, Flat& flat);
// The rows of node k.
Status emit_node_pvars(const ConnNodes& nodes, uint32_t node, Flat& flat);
// The same with lists kept from node to node.
struct NodeScratch {
  std::vector<const kivo_hir::PortVar*> groups;
  std::vector<std::string> elems;
  std::vector<kivo_core::SymId> syms;
  // By symbol number, the position + 1 of the first row made before the
  // nodes' rows that holds a symbol node of it below its root (0: none). A
  // node's rows take that row's first such node for its port variables,
  // which the components' own rows already name, rather than one node of
  // their own per mention. A row number is half a handle's size, and a
  // row is a few nodes to look through again.
  std::vector<uint32_t> leaves;
  std::vector<const kivo_core::rexpr::RExpr*> stack;  // the walk through a row
};
// Fills scratch.leaves from the rows of `flat` when the nodes' rows are
// many beside them (a network), so that the walk over the rows costs no
// more than the rows it shares for; else leaves it empty.
void index_row_leaves(const ConnNodes& nodes, const Flat& flat, NodeScratch& scratch);
Status emit_node_pvars(const ConnNodes& nodes, uint32_t node, Flat& flat, NodeScratch& scratch);

// Leave, while it lives on this thread, to free the connection list of
// `model` as soon as the connection stages have read it: connect_eqs then
// keeps what the dangling-port rows need of the list (which ports it
// touches, and a copy of the few ends whose instance index is evaluated
// then), gives the connection nodes copies of the ends that do not name a
// plain instance's port, and frees the list before the rows are made. A
// shell whose instances share a name keeps its list.
//
// Until then the list is held packed, from the moment the leave is given
// (before the instances are expanded): a connection between two plain
// instances' own ports as four numbers (each instance's position and its
// port's place in the instance's model type), every other connection as it
// stands. The model's own list is empty meanwhile; the connection stages
// read the packed one, and connection_count gives its length.
class ConnectionRelease {
 public:
  struct State;
  ConnectionRelease(const kivo_hir::Hir& hir, kivo_hir::Model* model);
  ~ConnectionRelease();
  ConnectionRelease(const ConnectionRelease&) = delete;
  ConnectionRelease& operator=(const ConnectionRelease&) = delete;

 private:
  std::unique_ptr<State> state_;
  State* previous_ = nullptr;
};

// The number of connections of `model`, counting a list held packed.
size_t connection_count(const kivo_hir::Model& model);

// One zero-flow row per flow variable of every unconnected physical port of
// the shell's (non-array) instances.
Status dangling_port_eqs(const kivo_hir::Hir& hir, const kivo_hir::Model& model, std::span<const std::string> prefix,
                         Flat& flat);

}  // namespace kivo_flat::flat::connect
