// Connection nodes: endpoint numbering and port resolution, bundle groups,
// the port checks, connection parameters and the rows of every node.
#include <algorithm>
#include <cmath>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unordered_map>

#include <fmt/format.h>

#include "kivo_core/num_text.hpp"
#include "kivo_flat/flat/connect.hpp"
#include "kivo_flat/flat/ordered.hpp"
#include "kivo_flat/flat/paths.hpp"
#include "kivo_flat/flat/pre_links.hpp"

namespace kivo_flat::flat::connect {

using kivo_core::SymId;
using kivo_core::rexpr::RExpr;
using kivo_hir::Role;

namespace {

std::string dotted(std::span<const std::string> p) {
  std::string out;
  for (size_t i = 0; i < p.size(); ++i) {
    if (i) out += '.';
    out += p[i];
  }
  return out;
}

bool is_signal(Role r) { return r == Role::Input || r == Role::Output; }

const char* role_text(Role r) { return kivo_syntax::ast::role_name(r); }

}  // namespace

namespace {
// The slot a 32-bit hash starts at among `slots` (any number of them), and
// the slot after `at`, wrapping at the end.
size_t home_of(uint32_t h, size_t slots) { return static_cast<size_t>((uint64_t{h} * slots) >> 32); }
size_t after(size_t at, size_t slots) { return at + 1 == slots ? 0 : at + 1; }
}  // namespace

// Names go in by ascending position and a name already present is not stored again, so a lookup
// finds the first instance of that name; the repeat only clears unique_. The index keeps a pointer
// to the model and compares against its names, so the model must outlive it and its instance list
// must not change.
InstanceIndex::InstanceIndex(const kivo_hir::Model& model) : model_(&model) {
  const size_t count = model.instances.size();
  // At most three quarters full: the index of a large shell lives beside
  // its whole connection list.
  const size_t capacity = std::max<size_t>(16, count + count / 3 + 1);
  // The table is sized once and never grows. It has more slots than instances, so a probe meets a
  // free slot and ends: 11 instances get 16 slots, 12 get 12 + 4 + 1 = 17.
  slots_.resize(capacity);
  auto hash_at = [&](size_t pos) {
    return static_cast<uint32_t>(std::hash<std::string_view>{}(model.instances[pos].name));
  };
  // The slots of a large shell are read at random: each name's hash is
  // taken a few names ahead and its first slot fetched early, in a ring.
  constexpr size_t kAhead = 8;
  uint32_t ahead[kAhead];
  for (size_t pos = 0; pos < std::min(count, kAhead); ++pos) {
    ahead[pos] = hash_at(pos);
    __builtin_prefetch(&slots_[home_of(ahead[pos], capacity)]);
  }
  for (uint32_t pos = 0; pos < count; ++pos) {
    // The hash is copied out before its ring place is refilled with that of the name eight further
    // on. With 10 instances, position 1 reads ahead[1] and then puts the hash of name 9 there,
    // which position 9 reads in its turn.
    const uint32_t h = ahead[pos % kAhead];
    if (const size_t next = size_t{pos} + kAhead; next < count) {
      ahead[pos % kAhead] = hash_at(next);
      __builtin_prefetch(&slots_[home_of(ahead[pos % kAhead], capacity)]);
    }
    const std::string& name = model.instances[pos].name;
    for (size_t at = home_of(h, capacity);; at = after(at, capacity)) {
      Slot& slot = slots_[at];
      if (slot.pos_plus_one == 0) {
        slot = Slot{h, pos + 1};
        break;
      }
      // The stored hash is compared first, so the name, which lies in the instance list, is read
      // only when the hashes agree.
      if (slot.hash == h && model.instances[slot.pos_plus_one - 1].name == name) {
        unique_ = false;
        break;
      }
    }
  }
}

// The hash must be cut to 32 bits just as in the constructor, or the probe would start at another
// slot. A free slot ends the search, because an inserted name takes the first free slot on its
// path and nothing is removed.
uint32_t InstanceIndex::find(std::string_view name) const {
  const uint32_t h = static_cast<uint32_t>(std::hash<std::string_view>{}(name));
  const size_t slots = slots_.size();
  for (size_t at = home_of(h, slots);; at = after(at, slots)) {
    const Slot& slot = slots_[at];
    if (slot.pos_plus_one == 0) return kNone;
    if (slot.hash == h && model_->instances[slot.pos_plus_one - 1].name == name) return slot.pos_plus_one - 1;
  }
}

// The window covers four instances and stops at the end of the list: with near = 5 and 7
// instances, positions 5 and 6 are compared. A miss there costs a normal lookup, which may move
// near forward or back; a name that is not found leaves near where it was, so the next search
// still starts from the last hit.
uint32_t InstanceIndex::find_near(std::string_view name, uint32_t& near) const {
  // Only with unique names is the instance found nearby the first of its name.
  if (unique_) {
    const auto& instances = model_->instances;
    for (size_t at = near, end = std::min(instances.size(), size_t{near} + 4); at < end; ++at) {
      if (instances[at].name == name) {
        near = static_cast<uint32_t>(at);
        return near;
      }
    }
  }
  const uint32_t at = find(name);
  if (at != kNone) near = at;
  return at;
}

// The previous content of out is replaced. A port of the shell itself has an empty path and its
// name in the instance component, so its path is the prefix followed by the port's name.
void ConnNodes::path_of(uint32_t e, std::vector<std::string_view>& out) const {
  out.assign(prefix.begin(), prefix.end());
  out.push_back(end_instance(e));
  const auto path = end_path(e);
  out.insert(out.end(), path.begin(), path.end());
}

// A second call returns at once, since the pointers already lead into owned_end. That list is a
// deque because appending to it leaves the addresses of the earlier copies unchanged, and
// other_end points at them.
void ConnNodes::detach() {
  if (!owned_end.empty()) return;
  for (const Endpoint*& ep : other_end) ep = &owned_end.emplace_back(*ep);
}

std::string ConnNodes::label(uint32_t e) const { return fmt::format("{}.{}", instance_name(e), port_name(e)); }

std::string ConnNodes::dotted_path(uint32_t e) const {
  std::vector<std::string_view> parts;
  path_of(e, parts);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '.';
    out += parts[i];
  }
  return out;
}

// An exact name wins over an array element. For pipe_3 an instance of that very name is looked for
// first, then pipe, which counts only when it is declared with a count. Only the last underscore
// is tried, so a_b_3 leads to a_b and not to a.
const kivo_hir::Instance* instance_of_end(const InstanceMap& instances, std::string_view name) {
  auto named = [&](std::string_view key) -> const kivo_hir::Instance* {
    const auto it = instances.find(key);
    return it == instances.end() ? nullptr : it->second;
  };
  if (const kivo_hir::Instance* inst = named(name)) return inst;
  const size_t at = name.rfind('_');
  if (at == std::string_view::npos) return nullptr;
  const kivo_hir::Instance* base = named(name.substr(0, at));
  return base != nullptr && base->count ? base : nullptr;
}

ConnNodes build_conn_nodes(const kivo_hir::Hir& hir, const kivo_hir::Model& model,
                           std::span<const std::string> prefix, std::span<const EndpointPair> pairs) {
  InstanceMap instances;
  instances.reserve(model.instances.size());
  // emplace keeps the first instance when a name repeats, as instance_of_end promises.
  for (const auto& i : model.instances) instances.emplace(i.name, &i);
  std::vector<const kivo_hir::Instance*> ends;
  std::vector<EndRefs> refs;
  ends.reserve(2 * pairs.size());
  refs.reserve(pairs.size());
  for (const auto& [a, b] : pairs) {
    ends.push_back(instance_of_end(instances, a.instance));
    ends.push_back(instance_of_end(instances, b.instance));
    // The references point into the caller's pairs, and the nodes go on borrowing them after this
    // call returns.
    refs.emplace_back(&a, &b);
  }
  return build_conn_nodes(hir, model, prefix, refs, ends);
}

namespace {

// Cuts the items 0..count-1 into lists by key (key_of(i) < lists), each list
// in ascending item order.
template <class KeyOf>
void cut_lists(size_t lists, size_t count, KeyOf&& key_of, std::vector<uint32_t>& start, std::vector<uint32_t>& list) {
  // A counting sort: start first counts the items of each list one place to the right, then
  // becomes running sums, and a copy of it serves as write positions. Keys 1, 0, 1 for two lists
  // give start = 0, 1, 3 and list = 1, 0, 2. key_of is called twice per item and must answer the
  // same both times.
  start.assign(lists + 1, 0);
  for (uint32_t i = 0; i < count; ++i) ++start[key_of(i) + 1];
  for (size_t k = 0; k < lists; ++k) start[k + 1] += start[k];
  list.resize(count);
  std::vector<uint32_t> fill(start.begin(), start.end() - 1);
  for (uint32_t i = 0; i < count; ++i) list[fill[key_of(i)]++] = i;
}

}  // namespace

// Works in stages that depend on each other. Each pair's ends are turned into endpoint numbers and
// united, so that the connected sets become nodes. The nodes are then numbered by ascending root
// and their endpoints listed. Last, nodes that share a bundle are joined into groups, and the pair
// lists are cut by node and, if some bundle joined two nodes, by group. The numbering follows the
// order of the pairs, and the order of members, rows and messages follows the numbering.
ConnNodes build_conn_nodes(const kivo_hir::Hir& hir, const kivo_hir::Model& model,
                           std::span<const std::string> prefix, std::span<const EndRefs> pairs,
                           std::span<const kivo_hir::Instance* const> ends, const PortSyms* ports,
                           std::span<const uint32_t> plain_ports) {
  ConnNodes n;
  n.prefix = prefix;
  n.hir = &hir;
  n.model = &model;
  n.port_syms = ports;
  // Endpoints are numbered by their components below the shell; equal
  // components are one endpoint. The port of a plain instance (instance.port)
  // is found by its instance's position and the port's place in its model
  // type; any other end by an open-addressing table of (hash, number) that
  // compares components only on equal hashes.
  std::vector<uint32_t> port_base(model.instances.size() + 1, 0);
  // Running sums give the ports of all instances one common numbering: instances with 2 and 3
  // ports give 0, 2, 5, so port 1 of the second instance has place 2 + 1 = 3 in number_of_port.
  for (size_t i = 0; i < model.instances.size(); ++i)
    port_base[i + 1] = port_base[i] + static_cast<uint32_t>(hir.models.at(model.instances[i].model.index()).ports.size());
  constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> number_of_port(port_base.back(), kNone);
  auto hash_of = [](const Endpoint& e) {
    uint64_t h = std::hash<std::string_view>{}(e.instance);
    // The multiplication after each component makes the hash depend on the order of the path's
    // components.
    for (const auto& c : e.path) h = (h ^ std::hash<std::string_view>{}(c)) * 0x100000001b3ULL;
    return h;
  };
  size_t capacity = 16;
  struct Slot {
    uint64_t hash = 0;
    uint32_t number = kNone;  // kNone: empty
  };
  std::vector<Slot> table;
  size_t table_used = 0;
  pre_links::UnionFind uf;
  // A plain instance's own end: its port is found by position.
  auto plain_end = [&](const Endpoint& ep, const kivo_hir::Instance* inst) {
    // The test on count keeps out arrays, which instance_of_end also returns for the name of an
    // element. The end must be exactly instance.port: an end with a longer path goes through the
    // hash table instead.
    return inst != nullptr && !inst->count && ep.path.size() == 1 && inst->name == ep.instance;
  };
  // At most one endpoint per port of a plain instance, and one per other end.
  {
    size_t others = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
      // A null end stands for a plain instance's port, so it doesn't count among the others.
      others += pairs[i].first != nullptr && !plain_end(*pairs[i].first, ends[2 * i]);
      others += pairs[i].second != nullptr && !plain_end(*pairs[i].second, ends[2 * i + 1]);
    }
    // Two limits hold at once: no more endpoints than pair ends, and no more than the ports of all
    // instances plus the other ends. The smaller is reserved, which spares the lists from growing
    // while the pairs are read.
    const size_t bound = std::min(2 * pairs.size(), size_t{port_base.back()} + others);
    n.end_of.reserve(bound);
    n.other_end.reserve(std::min(bound, others));
    n.port_of.reserve(bound);
    uf.parent.reserve(bound);
  }
  // A new endpoint with its port: a plain instance's own port (found by
  // position) with where that port's variable symbols start (`slot` is the
  // port's first variable among the instance's port variables), or any other
  // end, borrowed.
  // The place of `port` in n.ports_met, added when new; the last one
  // found is asked first (ends mostly alternate among a few ports).
  std::unordered_map<const kivo_hir::Port*, uint32_t> met_at;
  uint32_t last_met = ConnNodes::kNoPort;
  auto port_place = [&](const kivo_hir::Port* port) {
    if (port == nullptr) return ConnNodes::kNoPort;
    if (last_met != ConnNodes::kNoPort && n.ports_met[last_met].port == port) return last_met;
    const auto [it, added] = met_at.try_emplace(port, static_cast<uint32_t>(n.ports_met.size()));
    if (added) n.ports_met.push_back(ConnNodes::PortMet{port, ConnNodes::kNoSlot});
    last_met = it->second;
    return last_met;
  };
  auto add_plain = [&](const kivo_hir::Instance* inst, const kivo_hir::Port* port, uint32_t slot) {
    // The number from uf.make is also the endpoint's index in port_of and end_of, so each make
    // must go with exactly one push to both lists, here as in add_other.
    const uint32_t number = uf.make();
    const uint32_t place = port_place(port);
    n.port_of.push_back(place);
    // The slot is the port's own: the same wherever the port is met.
    if (place != ConnNodes::kNoPort) n.ports_met[place].slot = slot;
    // The position comes from pointer arithmetic, so inst must point into the instance list of
    // this very model.
    const size_t at = static_cast<size_t>(inst - model.instances.data());
    n.end_of.push_back(static_cast<uint32_t>(at));
    return number;
  };
  auto add_other = [&](const Endpoint& ep, const kivo_hir::Port* port) {
    const uint32_t number = uf.make();
    n.port_of.push_back(port_place(port));
    n.end_of.push_back(ConnNodes::kOther | static_cast<uint32_t>(n.other_end.size()));
    n.other_end.push_back(&ep);
    return number;
  };
  // The endpoint of port k of the plain instance `inst`.
  auto plain_number = [&](const kivo_hir::Instance* inst, uint32_t k) {
    const auto& model_ports = hir.models.at(inst->model.index()).ports;
    const size_t pos = static_cast<size_t>(inst - model.instances.data());
    // This is a reference into number_of_port, so the number assigned below is remembered and the
    // next mention of the same port returns it. The list has its full length already, which keeps
    // the reference valid across add_plain.
    uint32_t& number = number_of_port[port_base[pos] + k];
    if (number == kNone) {
      // The slot counts the variables of the ports declared before this one: after ports with 2
      // and 3 variables, port 2 starts at slot 5. PortSyms lays out its symbols in the same order.
      uint32_t slot = 0;
      for (uint32_t j = 0; j < k; ++j) slot += static_cast<uint32_t>(model_ports[j].vars.size());
      number = add_plain(inst, &model_ports[k], slot);
    }
    return number;
  };
  // Two written ends must give one number exactly when their components are equal. If a plain end
  // names no port of its model type, it goes on to the table below and becomes an endpoint without
  // a port.
  auto endpoint = [&](const Endpoint& ep, const kivo_hir::Instance* inst) {
    if (plain_end(ep, inst)) {
      const auto& model_ports = hir.models.at(inst->model.index()).ports;
      for (uint32_t k = 0; k < model_ports.size(); ++k)
        if (model_ports[k].name == ep.path[0]) return plain_number(inst, k);
    }
    // The table gets its storage only here, so a shell that connects nothing but plain ports never
    // allocates it.
    if (table.empty()) table.resize(capacity);
    // The table stays at most half full: once 8 ends are in 16 slots, the next call doubles it to
    // 32. This must come before the start slot is worked out, because that depends on the
    // capacity.
    if (2 * (table_used + 1) > capacity) {
      capacity *= 2;
      std::vector<Slot> grown(capacity);
      for (const Slot& s : table) {
        if (s.number == kNone) continue;
        size_t at = static_cast<size_t>(s.hash) & (capacity - 1);
        while (grown[at].number != kNone) at = (at + 1) & (capacity - 1);
        grown[at] = s;
      }
      table = std::move(grown);
    }
    const uint64_t h = hash_of(ep);
    size_t at = static_cast<size_t>(h) & (capacity - 1);
    while (table[at].number != kNone) {
      if (table[at].hash == h) {
        const uint32_t other = table[at].number;
        const auto other_path = n.end_path(other);
        // Equal hashes are not proof of equal ends, so instance and path are both compared before
        // the number is reused.
        if (n.end_instance(other) == ep.instance &&
            std::equal(other_path.begin(), other_path.end(), ep.path.begin(), ep.path.end()))
          return table[at].number;
      }
      at = (at + 1) & (capacity - 1);
    }
    // The port of an instance's end with a path, found as for the plain ports.
    const kivo_hir::Port* port = nullptr;
    // An end with an empty path names a port of the shell itself, and that name stands in its
    // instance component.
    if (ep.path.empty()) {
      for (const auto& q : model.ports)
        if (q.name == ep.instance) port = &q;
    } else if (inst != nullptr) {
      for (const auto& q : hir.models.at(inst->model.index()).ports) {
        if (q.name == ep.path[0]) {
          port = &q;
          break;
        }
      }
    }
    // The probe above stopped at a free slot, and nothing has moved the table since, so at is
    // still the place for this end.
    const uint32_t number = add_other(ep, port);
    table[at] = Slot{h, number};
    ++table_used;
    return number;
  };
  n.pairs.reserve(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    // The first end is numbered before the second; that gives the order of first appearance. A
    // null end carries no names, so its instance and its port's place come from ends and
    // plain_ports at the same index, and both must be filled there.
    const uint32_t x = pairs[i].first != nullptr ? endpoint(*pairs[i].first, ends[2 * i])
                                                 : plain_number(ends[2 * i], plain_ports[2 * i]);
    const uint32_t y = pairs[i].second != nullptr ? endpoint(*pairs[i].second, ends[2 * i + 1])
                                                  : plain_number(ends[2 * i + 1], plain_ports[2 * i + 1]);
    n.pairs.emplace_back(x, y);
    uf.unite(x, y);
  }
  // Swapping with an empty vector gives the storage back at once, where clear would keep it. These
  // tables are not read again, and the lists built next need room of their own.
  std::vector<Slot>().swap(table);
  std::vector<uint32_t>().swap(number_of_port);
  std::vector<uint32_t>().swap(port_base);
  const size_t count = n.size();
  // Nodes are numbered by ascending root; each lists its endpoints ascending.
  // node_of_endpoint holds each endpoint's root until it is renumbered, and
  // `node_of_root` each root's size until it holds the root's node. Only
  // the lists cut by node below read it, so it goes with the call.
  std::vector<uint32_t> node_of_endpoint(count);
  std::vector<uint32_t> node_of_root(count, 0);
  // One pass notes each endpoint's root and counts the endpoints per root. Endpoints with the
  // roots 0, 0, 2 leave the sizes 2, 0, 1.
  for (uint32_t e = 0; e < count; ++e) ++node_of_root[node_of_endpoint[e] = uf.find(e)];
  std::vector<uint32_t>().swap(uf.parent);
  n.member_start.push_back(0);
  for (uint32_t r = 0; r < count; ++r) {
    // The size is read before its place is overwritten with the node number. The sizes 2, 0, 1
    // become nodes 0, none, 1, with roots = 0, 2 and member_start = 0, 2, 3.
    const uint32_t size = node_of_root[r];
    if (size == 0) {
      node_of_root[r] = kNone;
      continue;
    }
    node_of_root[r] = static_cast<uint32_t>(n.roots.size());
    n.roots.push_back(r);
    n.member_start.push_back(n.member_start.back() + size);
  }
  n.member_list.resize(count);
  {
    std::vector<uint32_t> fill(n.member_start.begin(), n.member_start.end() - 1);
    // Going through the endpoints in ascending order is what makes each node's member list
    // ascending; emit_node_pvars takes the first member as the node's reference end.
    for (uint32_t e = 0; e < count; ++e) {
      const uint32_t k = node_of_root[node_of_endpoint[e]];
      node_of_endpoint[e] = k;
      n.member_list[fill[k]++] = e;
    }
  }
  std::vector<uint32_t>().swap(node_of_root);
  const size_t nodes = n.roots.size();
  // Bundle groups: the nodes of the ports of one port set of one instance.
  std::vector<uint32_t> parent(nodes);
  // A second union-find, this time over nodes: each node starts as its own group.
  for (uint32_t i = 0; i < nodes; ++i) parent[i] = i;
  auto group_of = [&](uint32_t node) {
    while (parent[node] != node) {
      // Each step links a node to its grandparent, which shortens the path for later searches.
      parent[node] = parent[parent[node]];
      node = parent[node];
    }
    return node;
  };
  // The key is the instance name with the port set, so equal port sets of two instances stay
  // separate bundles. Endpoints without a port set take no part.
  std::map<std::pair<std::string_view, uint32_t>, std::vector<uint32_t>> bundles;
  for (uint32_t e = 0; e < count; ++e)
    if (const auto set = n.port_set(e)) bundles[{n.instance_name(e), set->index()}].push_back(e);
  std::vector<uint32_t> bundled_nodes;
  for (const auto& [key, eps] : bundles) {
    // A port set with only one connected port has nothing to join and doesn't mark its node as
    // bundled.
    if (eps.size() < 2) continue;
    const uint32_t first = node_of_endpoint[eps[0]];
    for (size_t i = 1; i < eps.size(); ++i) {
      const uint32_t other = node_of_endpoint[eps[i]];
      const uint32_t ra = group_of(first), rb = group_of(other);
      if (ra != rb) {
        // grouped is set only when two different nodes are joined. A bundle whose ports all lie on
        // one node leaves it false, yet its node is still marked as bundled below.
        parent[ra] = rb;
        n.grouped = true;
      }
    }
    bundled_nodes.push_back(first);
  }
  n.group.resize(nodes);
  for (uint32_t k = 0; k < nodes; ++k) n.group[k] = group_of(k);
  n.bundled.assign(nodes, 0);
  // The marks are set after all the joins, because a later bundle can give a group another
  // representative, and the mark belongs to the final one.
  for (uint32_t node : bundled_nodes) n.bundled[n.group[node]] = 1;
  if (n.grouped) {
    cut_lists(nodes, count, [&](uint32_t e) { return n.group[node_of_endpoint[e]]; }, n.group_endpoint_start,
              n.group_endpoint_list);
    // A pair is filed under its first end; the second would give the same list, since uniting the
    // two put them in one node.
    cut_lists(nodes, n.pairs.size(), [&](uint32_t i) { return n.group[node_of_endpoint[n.pairs[i].first]]; },
              n.group_pair_start, n.group_pair_list);
  }
  cut_lists(nodes, n.pairs.size(), [&](uint32_t i) { return node_of_endpoint[n.pairs[i].first]; },
            n.node_pair_start, n.node_pair_list);
  return n;
}

// Stops at the first pair that doesn't fit, in the order of the pairs. A pair with an end that has
// no port variables is skipped. For the rest the count comes first, then names and roles, then the
// port type. If either port has a signal variable, names and roles are not compared here, because
// signals are paired by position and their roles are checked when the rows are made.
Status check_bundle_compat(const ConnNodes& n) {
  for (const auto& [a, b] : n.pairs) {
    const auto& pa = n.port_vars(a);
    const auto& pb = n.port_vars(b);
    if (pa.empty() || pb.empty()) continue;
    // Ports of one port type (the common case) pass every check but the last
    // without sorting: the same names in the same order with the same roles.
    const bool same_vars =
        pa.size() == pb.size() && std::equal(pa.begin(), pa.end(), pb.begin(), [](const auto& u, const auto& v) {
          return u.name == v.name && u.role == v.role;
        });
    if (pa.size() != pb.size())
      return kivo_core::err(FlatError(FlatError::PortBundleMismatch{n.label(a), n.label(b), pa.size(), pb.size()}));
    const auto any_signal = [](const auto& vs) {
      return std::any_of(vs.begin(), vs.end(), [](const kivo_hir::PortVar& v) { return is_signal(v.role); });
    };
    if (!same_vars && !any_signal(pa) && !any_signal(pb)) {
      // The names are sorted copies, so ports that declare the same variables in another order
      // pass.
      std::vector<std::string> na, nb;
      for (const auto& v : pa) na.push_back(v.name);
      for (const auto& v : pb) nb.push_back(v.name);
      std::sort(na.begin(), na.end());
      std::sort(nb.begin(), nb.end());
      if (na != nb) return kivo_core::err(FlatError(FlatError::PortVarNameMismatch{n.label(a), n.label(b), na, nb}));
      // The name sets are equal at this point, so each variable finds its partner on the other
      // side, and only the roles can still differ.
      for (const auto& v : pa) {
        for (const auto& u : pb) {
          if (u.name != v.name) continue;
          if (u.role != v.role)
            return kivo_core::err(FlatError(FlatError::MixedPvarRoles{n.label(a), n.label(b), v.name, role_text(v.role),
                                                       role_text(u.role)}));
          break;
        }
      }
    }
    // The port types are compared by name only when both ports consist of these four roles alone.
    // One flow, stream or signal variable on either side lifts the requirement, as does an end
    // without a type name.
    const auto untyped = [](const auto& vs) {
      return std::all_of(vs.begin(), vs.end(), [](const kivo_hir::PortVar& v) {
        return v.role == Role::Algebraic || v.role == Role::State || v.role == Role::Parameter ||
               v.role == Role::Discrete;
      });
    };
    if (untyped(pa) && untyped(pb) && !n.port_type_name(a).empty() && !n.port_type_name(b).empty() &&
        n.port_type_name(a) != n.port_type_name(b))
      return kivo_core::err(FlatError(FlatError::PortTypeMismatch{n.label(a), n.label(b), std::string(n.port_type_name(a)), std::string(n.port_type_name(b))}));
  }
  return {};
}

namespace {

// Shortest decimal, keeping ".0" on whole numbers.
std::string with_point(double v) {
  std::string t = kivo_core::number_text(v);
  // A text of digits alone such as 3 becomes 3.0; one that has a point or an exponent stays as it
  // is, and so do infinities and NaN.
  if (std::isfinite(v) && t.find_first_of(".eE") == std::string::npos) t += ".0";
  return t;
}

std::string value_list(std::span<const double> vs) {
  std::string out = "[";
  for (size_t i = 0; i < vs.size(); ++i) {
    if (i) out += ", ";
    out += with_point(vs[i]);
  }
  return out + "]";
}

// The tolerance is relative for large values and absolute below 1: near 2000 a difference of 2e-9
// passes, near 0.001 one of 1e-12.
bool close(double u, double k) { return std::fabs(u - k) <= std::max({1.0, std::fabs(u), std::fabs(k)}) * 1e-12; }

}  // namespace

// Values travel along the edges in topological order. A key with a set value keeps it, but any
// upstream value that reaches it must agree; a key without one takes the upstream value, provided
// all of them agree. With A -> B -> C and A set to 5, all three get 5, and setting C to 6 as well
// is a conflict. Keys that nothing reaches are left out of the answer.
DirectionalAnswer directional_group_values(std::span<const std::string> keys,
                                           std::span<const std::pair<std::string, std::string>> edges,
                                           const std::map<std::string, double>& set_values) {
  std::map<std::string_view, size_t> index;
  for (size_t i = 0; i < keys.size(); ++i) index.emplace(keys[i], i);
  std::vector<std::pair<size_t, size_t>> kept;
  for (const auto& [a, b] : edges) {
    auto ia = index.find(a), ib = index.find(b);
    // Edges that name an unknown key are dropped; if none is left, the answer is undecided and not
    // an empty set of values.
    if (ia != index.end() && ib != index.end()) kept.emplace_back(ia->second, ib->second);
  }
  if (kept.empty()) return std::monostate{};
  std::vector<std::vector<size_t>> succ(keys.size()), incoming(keys.size());
  std::vector<size_t> indeg(keys.size(), 0);
  for (const auto& [a, b] : kept) {
    succ[a].push_back(b);
    incoming[b].push_back(a);
    // A repeated edge is counted twice here and taken off twice below, since succ holds it twice
    // too.
    ++indeg[b];
  }
  std::vector<size_t> stack, order;
  for (size_t i = 0; i < keys.size(); ++i)
    if (indeg[i] == 0) stack.push_back(i);
  while (!stack.empty()) {
    const size_t k = stack.back();
    stack.pop_back();
    order.push_back(k);
    for (size_t s : succ[k])
      if (--indeg[s] == 0) stack.push_back(s);
  }
  // Keys on a cycle, or behind one, never reach a count of zero, so a shorter order means there is
  // no one-way direction to follow.
  if (order.size() != keys.size()) return std::monostate{};
  std::vector<std::optional<double>> assigned(keys.size());
  std::map<std::string, double> out;
  for (size_t k : order) {
    std::vector<double> up;
    // The order guarantees that every source of k has been handled, so an empty source here has no
    // value at all and not merely one still to come.
    for (size_t src : incoming[k])
      if (assigned[src]) up.push_back(*assigned[src]);
    auto set = set_values.find(keys[k]);
    if (set != set_values.end()) {
      for (double u : up)
        if (!close(u, set->second))
          return fmt::format("connection parameter conflict (strict one-way): {} set to {}, upstream propagated {}",
                             keys[k], kivo_core::number_text(set->second), value_list(up));
      assigned[k] = set->second;
    } else if (!up.empty()) {
      for (double u : up)
        if (!close(u, up[0]))
          return fmt::format("connection parameter conflict (strict one-way): {} received differing upstream values {}",
                             keys[k], value_list(up));
      assigned[k] = up[0];
    }
    if (assigned[k]) out[keys[k]] = *assigned[k];
  }
  return out;
}

// Each parameter name of the group's port types is settled by itself. If a pair links different
// port categories and the group joins no bundle, directional_group_values is tried first; when it
// can't decide, or was not asked, all ends share one value. Conflicts and missing values stop the
// whole call, and parameters settled before that stay written in flat.params.
Status emit_node_params(const ConnNodes& n, std::span<const std::string> prefix, uint32_t group,
                        const settings::SetsMap& sets, Flat& flat) {
  const auto eps = n.group_endpoints(group);
  std::vector<std::string> names;
  for (uint32_t e : eps) {
    if (n.port_type(e) == nullptr) continue;
    for (const auto& param : n.port_type(e)->params)
      if (std::find(names.begin(), names.end(), param.name) == names.end()) names.push_back(param.name);
  }
  if (names.empty()) return {};
  std::vector<std::string_view> path;
  for (const auto& q : names) {
    struct Entry {
      uint32_t e;
      SymId sym;
      std::optional<double> set;
    };
    // An end's name in the one-way propagation and in messages; formed only
    // where one is needed.
    const auto key_of = [&](uint32_t e) { return fmt::format("{}|{}|{}", n.instance_name(e), n.port_name(e), q); };
    std::vector<Entry> entries;
    for (uint32_t e : eps) {
      n.path_of(e, path);
      path.push_back(q);
      // The symbol is only looked up, never created: an end without a symbol for this parameter
      // gets no entry and no value.
      auto sym = flat.symbols.lookup(std::span<const std::string_view>(path));
      if (!sym) continue;
      std::optional<double> set;
      if (!sets.empty()) {
        const std::string_view tail[] = {n.instance_name(e)};
        const std::string inst_path = dotted(paths::path_of(prefix, tail));
        // The three spellings are tried in this order and the first one found wins: for port a and
        // parameter x, a.x, then a__x, then a_x.
        for (const char* sep : {".", "__", "_"}) {
          if (const double* v = sets.get(settings::SetKey{inst_path, fmt::format("{}{}{}", n.port_name(e), sep, q)})) {
            set = *v;
            break;
          }
        }
      }
      entries.push_back({e, *sym, set});
    }
    // A pair of different categories directs the group's values one way,
    // unless the group joins a bundle.
    bool directed = false;
    for (uint32_t pair : n.group_pairs(group))
      directed = directed || n.category(n.pairs[pair].first) != n.category(n.pairs[pair].second);
    if (directed && n.bundled[group] == 0) {
      std::vector<std::string> keys;
      keys.reserve(eps.size());
      // The keys cover all ends of the group, also those without a symbol, so that a value can
      // pass through such an end to the ones behind it.
      for (uint32_t e : eps) keys.push_back(key_of(e));
      std::vector<std::pair<std::string, std::string>> edges;
      for (uint32_t pair : n.group_pairs(group)) {
        const auto [a, b] = n.pairs[pair];
        const uint8_t ca = n.category(a), cb = n.category(b);
        if (ca == cb) continue;
        // Values run from outlet to anything else and from a bidirectional port to an inlet. The
        // remaining mixed pairs are these cases written the other way round, so their edge is
        // turned: inlet to outlet gives an edge from b to a.
        const bool forward = (ca == 0 && cb == 1) || (ca == 2);
        if (forward) edges.emplace_back(key_of(a), key_of(b));
        else edges.emplace_back(key_of(b), key_of(a));
      }
      std::map<std::string, double> set_values;
      for (const auto& en : entries)
        if (en.set) set_values[key_of(en.e)] = *en.set;
      auto answer = directional_group_values(keys, edges, set_values);
      if (const auto* err = std::get_if<std::string>(&answer)) return kivo_core::err(FlatError(FlatError::ConnectionParamStrict{*err}));
      if (const auto* values = std::get_if<std::map<std::string, double>>(&answer)) {
        for (const auto& en : entries)
          if (auto it = values->find(key_of(en.e)); it != values->end()) flat.params.insert_or_assign(en.sym, it->second);
        // A decided answer ends this parameter even if it holds values for only some ends; the
        // others keep what flat.params had. An undecided answer goes on to the shared value below.
        continue;
      }
    }
    // A set value beats the ends' own values wherever it stands in the list. With a first end
    // holding 2 and a second one set to 5, current goes from 2 to 5 and both ends get 5. Without a
    // set value, the first end's own value is used and later ends are not asked for theirs.
    enum class State { Empty, Set, Default } state = State::Empty;
    double current = 0.0;
    std::optional<uint32_t> missing;  // the end whose value is missing
    for (const auto& en : entries) {
      if (en.set) {
        // A second set value must agree with the one before it to within 1e-12; here the tolerance
        // is absolute and does not grow with the value.
        if (state == State::Set && std::fabs(*en.set - current) > 1e-12)
          return kivo_core::err(FlatError(FlatError::ConnectionParamConflict{q, current, *en.set}));
        current = *en.set;
        state = State::Set;
      } else if (state == State::Empty) {
        if (const double* v = flat.params.get(en.sym)) {
          current = *v;
        } else {
          current = 0.0;
          missing = en.e;
        }
        state = State::Default;
      }
    }
    if (entries.empty()) continue;
    // A missing value matters only if no end was set: a set value moves the state to Set, and the
    // 0.0 held meanwhile is never written.
    if (state == State::Default && missing)
      return kivo_core::err(FlatError(FlatError::ConnectionParamStrict{fmt::format(
          "connected parameter `{}`: `{}` has no value and no end of the connection sets it — refusing to silently "
          "pin the group to 0.0 (declare a default or `<set>` on some end)",
          q, key_of(*missing))}));
    for (const auto& en : entries) flat.params.insert_or_assign(en.sym, current);
  }
  return {};
}

namespace {

// Reads the symbol that instance expansion already made, if there is one. Otherwise it interns the
// full path: for ends other than a plain instance's port, for variables whose slot is kNone, and
// for element names such as v_1, which match no declared variable. That can add a symbol, so the
// symbol table may grow while rows are made.
SymId member_sym(const ConnNodes& n, uint32_t e, std::string_view var, Flat& flat) {
  if (const uint32_t start = n.port_sym_start(e); start != PortSyms::kNone) {
    const auto& vars = n.port_vars(e);
    for (size_t k = 0; k < vars.size(); ++k) {
      if (vars[k].name != var) continue;
      const uint32_t sym = n.port_syms->syms[start + k];
      if (sym != PortSyms::kNone) return SymId(sym);
      break;
    }
  }
  std::vector<std::string_view> path;
  n.path_of(e, path);
  path.push_back(var);
  return flat.symbols.intern_refs(path);
}

const kivo_hir::PortVar* port_var(const ConnNodes& n, uint32_t e, std::string_view name) {
  for (const auto& v : n.port_vars(e))
    if (v.name == name) return &v;
  return nullptr;
}

// Every pair of the node gives its own rows, one per variable position, with the input on the
// left: in - out. The roles of the two first variables decide which end drives, so both ports must
// have at least one variable; emit_node_pvars calls this only when that holds.
Status signal_node(const ConnNodes& n, uint32_t node, Flat& flat) {
  for (uint32_t pair : n.node_pairs(node)) {
    const auto [a, b] = n.pairs[pair];
    const Role ra = n.port_vars(a)[0].role, rb = n.port_vars(b)[0].role;
    uint32_t drv, drn;
    if (ra == Role::Output && rb == Role::Input) {
      drv = a;
      drn = b;
    } else if (ra == Role::Input && rb == Role::Output) {
      drv = b;
      drn = a;
    } else {
      return kivo_core::err(FlatError(FlatError::SignalCausality{n.label(a), n.label(b)}));
    }
    const size_t k_max = std::min(n.port_vars(drv).size(), n.port_vars(drn).size());
    for (size_t k = 0; k < k_max; ++k) {
      const auto& vo = n.port_vars(drv)[k];
      const auto& vi = n.port_vars(drn)[k];
      // The direction was taken from the first variables alone, so each further position is
      // checked for itself, and a port that mixes inputs and outputs is refused here.
      if (vo.role != Role::Output || vi.role != Role::Input)
        return kivo_core::err(FlatError(FlatError::SignalCausality{n.dotted_path(drv) + "." + vo.name,
                                                    n.dotted_path(drn) + "." + vi.name}));
      const SymId so = member_sym(n, drv, vo.name, flat);
      const SymId si = member_sym(n, drn, vi.name, flat);
      flat.push_eq(RExpr::sub(RExpr::sym(si), RExpr::sym(so)));
    }
  }
  return {};
}

}  // namespace

namespace {
// From this many rows on moved row lists are worth giving back.
constexpr size_t kLargeMovedRows = 8192;
}  // namespace

void reserve_node_rows(const ConnNodes& n, Flat& flat) {
  size_t rows = 0, pairs = 0;
  for (uint32_t node = 0; node < n.roots.size(); ++node) {
    const std::span<const uint32_t> members = n.members(node);
    if (members.empty()) continue;
    // A node of 4 ends with one flow and one algebraic variable counts 1 + 3 = 4 rows and 3
    // connected pairs.
    const size_t joins = members.size() - 1;
    for (const auto& v : n.port_vars(members[0])) {
      if (!v.dims.empty() || is_signal(v.role) || v.role == Role::Stream) continue;
      // A flow gives its sum (or, balanced, one pair); any other variable
      // is equal across the node.
      rows += v.role == Role::Flow ? 1 : joins;
      pairs += v.role == Role::Flow ? 0 : joins;
    }
  }
  if (flat.eqs.size() + rows > flat.eqs.capacity()) {
    flat.eqs.reserve(flat.eqs.size() + rows);
  }
  // While the folded rows are deferred, room for them is not reserved.
  if (!flat.folded_rows_deferred() && flat.folded_eqs.size() + rows > flat.folded_eqs.capacity()) {
    flat.folded_eqs.reserve(flat.folded_eqs.size() + rows);
  }
  if (flat.connected_pairs.size() + pairs > flat.connected_pairs.capacity())
    flat.connected_pairs.reserve(flat.connected_pairs.size() + pairs);
  // The connection list, given up by now, and row lists that moved leave
  // their storage freed among the model's tables, its written pages
  // resident while the node rows take fresh ones (a large network's
  // instance rows, twice over): those pages go back to the system at once.
#if defined(__GLIBC__)
  if (flat.eqs.size() >= kLargeMovedRows) malloc_trim(0);
#endif
}

namespace {

// Visits the symbol nodes below the root of `row`, in one fixed order, until
// `visit` returns true; returns that node (null: none).
template <class Visit>
const RExpr* find_row_leaf(const RExpr& row, std::vector<const RExpr*>& stack, Visit&& visit) {
  // The caller's stack is refilled and not replaced, so its storage serves row after row.
  stack.assign(1, &row);
  while (!stack.empty()) {
    // The reference is to the tree node, not to the stack's entry, so it stays valid after the pop
    // and the pushes below.
    const RExpr& e = *stack.back();
    stack.pop_back();
    const size_t k = kivo_core::rexpr::arity_inline(e);
    for (size_t i = 0; i < k; ++i) {
      const RExpr& c = kivo_core::rexpr::child_inline(e, i);
      if (const auto* s = c.get_if<kivo_core::rexpr::Sym>()) {
        if (visit(s->sym)) return &c;
      } else if (!c.is_leaf()) {
        stack.push_back(&c);
      }
    }
  }
  return nullptr;
}

}  // namespace

// The rows must be in place before this runs, and their order must not change afterwards, since a
// leaf is noted by row number. With 1000 ends the walk is done for up to 8000 rows; with 8001 the
// list stays empty and emit_node_pvars makes new nodes.
void index_row_leaves(const ConnNodes& n, const Flat& flat, NodeScratch& scratch) {
  std::vector<uint32_t>& leaves = scratch.leaves;
  leaves.clear();
  // Each end names its port's variables once or twice: below about one end
  // per eight rows the shared nodes would not repay the walk.
  if (8 * n.size() < flat.eqs.size()) return;
  // Row numbers are stored plus one in 32 bits, with 0 for none, so a longer list can't be
  // numbered.
  if (flat.eqs.size() >= UINT32_MAX) return;
  leaves.assign(flat.symbols.size(), 0);
  std::vector<const RExpr*> stack;
  for (size_t r = 0; r < flat.eqs.size(); ++r) {
    const RExpr& row = flat.eqs[r];
    // A bare leaf row has no node below its root.
    if (row.is_leaf()) continue;
    const auto row_number = static_cast<uint32_t>(r + 1);
    (void)find_row_leaf(row, stack, [&](SymId s) {
      // Only the first row that holds a symbol is noted.
      if (s.value < leaves.size() && leaves[s.value] == 0) leaves[s.value] = row_number;
      // Returning false keeps the walk going, so all the symbols below the root are seen.
      return false;
    });
  }
}

// The fresh scratch has no leaf index, so no node of an earlier row is shared; the equations are
// the same.
Status emit_node_pvars(const ConnNodes& n, uint32_t node, Flat& flat) {
  NodeScratch scratch;
  return emit_node_pvars(n, node, flat, scratch);
}

// Turns one node into equations by the role of each variable name. Flows give a sum, or an
// equality under balance; stream variables give entries in stream_in and stream_flow and no row;
// signals tie each input to the single output; any other variable is made equal to the first
// end's. A node made up only of signal ports of instances goes to signal_node, which pairs by
// position. An error leaves the rows pushed so far in flat.
Status emit_node_pvars(const ConnNodes& n, uint32_t node, Flat& flat, NodeScratch& scratch) {
  const std::span<const uint32_t> members = n.members(node);
  const bool signal_only = std::all_of(members.begin(), members.end(), [&](uint32_t e) {
    return !n.instance_name(e).empty() && !n.port_vars(e).empty() &&
           std::all_of(n.port_vars(e).begin(), n.port_vars(e).end(),
                       [](const kivo_hir::PortVar& v) { return is_signal(v.role); });
  });
  if (signal_only) return signal_node(n, node, flat);

  // The port variables by name, first appearance; borrowed from the ports.
  std::vector<const kivo_hir::PortVar*>& groups = scratch.groups;
  groups.clear();
  for (uint32_t e : members)
    for (const auto& v : n.port_vars(e))
      if (std::none_of(groups.begin(), groups.end(), [&](const kivo_hir::PortVar* g) { return g->name == v.name; }))
        groups.push_back(&v);
  const uint32_t first = members[0];
  // The node of symbol s: the one the earlier rows hold, else a new one.
  std::vector<const RExpr*>& stack = scratch.stack;
  const auto leaf = [&leaves = scratch.leaves, &stack, &flat](SymId s) {
    // Symbols interned after the index was built have numbers beyond its end and count as not
    // held.
    const uint32_t row = s.value < leaves.size() ? leaves[s.value] : 0;
    const RExpr* held =
        row == 0 ? nullptr : find_row_leaf(flat.eqs[row - 1], stack, [s](SymId t) { return t == s; });
    return held != nullptr ? *held : RExpr::sym(s);
  };
  std::vector<std::string>& elems = scratch.elems;
  std::vector<SymId>& syms = scratch.syms;
  for (const kivo_hir::PortVar* group : groups) {
    const kivo_hir::PortVar& g = *group;
    elems.clear();
    if (g.dims.empty()) {
      elems.push_back(g.name);
    } else {
      std::vector<std::string_view> parts;
      n.path_of(first, parts);
      parts.push_back(g.name);
      const std::vector<std::string> path(parts.begin(), parts.end());
      size_t count = 0;
      // The first end's array decides how many elements the node has, from its element list or
      // else from its first dimension. An array v of 3 becomes v_1, v_2, v_3, and each element is
      // treated like a scalar variable below.
      if (const auto* a = flat.arrays.get(path)) {
        count = a->size();
      } else if (const auto* d = flat.array_dims.get(path); d && !d->empty()) {
        count = (*d)[0];
      } else {
        return kivo_core::err(FlatError(FlatError::Structure{fmt::format(
            "connect: port variable `{}` is declared with dimension `{}` but its element list is not registered "
            "(internal inconsistency)",
            g.name, g.dims[0])}));
      }
      for (size_t i = 1; i <= count; ++i) elems.push_back(fmt::format("{}_{}", g.name, i));
    }
    for (const auto& el : elems) {
      syms.clear();
      // syms[i] belongs to members[i]; the branches below rely on this shared index.
      for (uint32_t e : members) syms.push_back(member_sym(n, e, el, flat));
      // The node's name, formed only for a message.
      const auto label = [&] { return flat.symbols.dotted(syms[0]); };
      if (g.role == Role::Flow) {
        // Both kinds are looked for before any row is made, so a mixed node is refused whatever
        // the order of its ends.
        bool bal = false, kcl = false;
        std::string_view bal_t, kcl_t;
        for (uint32_t e : members) {
          if (n.balance(e)) {
            bal = true;
            bal_t = n.port_type_name(e);
          } else {
            kcl = true;
            kcl_t = n.port_type_name(e);
          }
        }
        if (bal && kcl)
          return kivo_core::err(FlatError(FlatError::Structure{fmt::format(
              "connection node at `{}` mixes conservation=\"balance\" (port type `{}`) with \"kcl\" (port type `{}`); "
              "use one ownership per node",
              label(), bal_t, kcl_t)}));
        if (bal) {
          if (members.size() != 2)
            return kivo_core::err(FlatError(FlatError::Structure{fmt::format(
                "connection node at `{}` joins {} endpoints with conservation=\"balance\"; a shared stream joins "
                "exactly two — model the junction as a component (mixer/splitter) with pairwise connections, or use "
                "conservation=\"kcl\"",
                label(), members.size())}));
          // Under balance the two ends carry the same quantity, so the row is a plain equality,
          // without the sign change that the sum below gives a port of the shell.
          flat.connected_pairs.emplace_back(syms[0], syms[1]);
          flat.push_eq(RExpr::sub(leaf(syms[0]), leaf(syms[1])));
          continue;
        }
        std::optional<RExpr> row;
        for (size_t i = 0; i < members.size(); ++i) {
          RExpr t = leaf(syms[i]);
          // A port of the shell itself is seen from inside and enters with the opposite sign:
          // shell port p with instance ports a and b gives -p + a + b.
          if (n.instance_name(members[i]).empty()) t = RExpr::neg(std::move(t));
          row = row ? RExpr::add(std::move(*row), std::move(t)) : std::move(t);
        }
        flat.push_eq(std::move(*row));
      } else if (g.role == Role::Stream) {
        std::vector<std::pair<SymId, SymId>> entries;  // (stream, flow)
        for (size_t i = 0; i < members.size(); ++i) {
          const uint32_t e = members[i];
          const auto& pv = n.port_vars(e);
          const kivo_hir::PortVar* partner = nullptr;
          // A stream variable is weighted by the flow that its carrier index names; without a
          // usable one, the first flow variable of the port serves. An end with neither is left
          // out of the mixing.
          if (const auto* own = port_var(n, e, el); own && own->carrier && *own->carrier < pv.size())
            partner = &pv[*own->carrier];
          if (partner == nullptr)
            for (const auto& v : pv)
              if (v.role == Role::Flow) {
                partner = &v;
                break;
              }
          if (partner == nullptr) continue;
          entries.emplace_back(syms[i], member_sym(n, e, partner->name, flat));
        }
        // Each end gets the stream value that the other ends deliver. With two ends this is simply
        // the other end's stream symbol; from three on it is an average weighted by flow.
        for (size_t i = 0; i < entries.size(); ++i) {
          std::vector<size_t> others;
          for (size_t j = 0; j < entries.size(); ++j)
            if (entries[j].first != entries[i].first) others.push_back(j);
          if (others.empty()) continue;
          RExpr mix = RExpr::sym(entries[others[0]].first);
          if (others.size() >= 2) {
            RExpr num = RExpr::constant(0.0), den = RExpr::constant(0.0);
            for (size_t j : others) {
              // Only flow leaving an end into the node counts, which is negative by sign. If the
              // other ends have flows -2 and 1 and streams 10 and 20, the weights are 2 and 0 and
              // the mix is 20 / (2 + 1e-9), about 10.
              RExpr wj = RExpr::call("max", {RExpr::neg(RExpr::sym(entries[j].second)), RExpr::constant(0.0)});
              num = RExpr::add(std::move(num), RExpr::mul(wj, RExpr::sym(entries[j].first)));
              den = RExpr::add(std::move(den), wj);
            }
            // When the weights sum to 1e-9 or less, nothing flows in, and the end's own stream
            // value stands in for an average without weights. The small term in the divisor keeps
            // it above zero even where both branches are evaluated.
            mix = RExpr::if_else(RExpr::call(">", {den, RExpr::constant(1e-9)}),
                                 RExpr::div(num, RExpr::add(den, RExpr::constant(1e-9))),
                                 RExpr::sym(entries[i].first));
          }
          flat.stream_in.insert_or_assign(entries[i].first, std::move(mix));
          flat.stream_flow.insert_or_assign(entries[i].first, entries[i].second);
        }
      } else if (is_signal(g.role)) {
        std::vector<std::string> desc;
        std::vector<SymId> inputs;
        std::optional<SymId> driver;
        for (size_t i = 0; i < members.size(); ++i) {
          const uint32_t e = members[i];
          const auto* v = port_var(n, e, g.name);
          if (v == nullptr) continue;
          Role r = v->role;
          // Seen from inside, the shell's own input delivers a value and its output receives one,
          // so the roles are swapped for the shell's ports before they are counted.
          if (n.instance_name(e).empty()) r = r == Role::Input ? Role::Output : r == Role::Output ? Role::Input : r;
          if (r == Role::Input) {
            desc.push_back(flat.symbols.dotted(syms[i]) + " (input)");
            inputs.push_back(syms[i]);
          } else if (r == Role::Output) {
            desc.push_back(flat.symbols.dotted(syms[i]) + " (output)");
            // A second output is refused as soon as it is met, so the message lists the ends up to
            // that one.
            if (driver) {
              std::string all;
              for (size_t k = 0; k < desc.size(); ++k) all += (k ? ", " : "") + desc[k];
              return kivo_core::err(FlatError(FlatError::SignalPairing{label(), g.name, "more than one `output` endpoint: " + all}));
            }
            driver = syms[i];
          }
        }
        std::string all;
        for (size_t k = 0; k < desc.size(); ++k) all += (k ? ", " : "") + desc[k];
        if (!driver) return kivo_core::err(FlatError(FlatError::SignalPairing{label(), g.name, "no `output` endpoint among [" + all + "]"}));
        if (inputs.empty())
          return kivo_core::err(FlatError(FlatError::SignalPairing{label(), g.name, "no `input` endpoint among [" + all + "]"}));
        // One output with two inputs gives two rows, in1 - out and in2 - out; the inputs are never
        // tied to each other directly.
        for (SymId in : inputs) flat.push_eq(RExpr::sub(RExpr::sym(in), RExpr::sym(*driver)));
      } else {
        // All rows share this one node for the first end. Joining each other end to the first is
        // enough for equality: 4 ends give 3 rows and the same 3 entries in connected_pairs, and a
        // single end gives none.
        const RExpr common = leaf(syms[0]);
        for (size_t k = 1; k < syms.size(); ++k) {
          flat.connected_pairs.emplace_back(syms[0], syms[k]);
          flat.push_eq(RExpr::sub(common, leaf(syms[k])));
        }
      }
    }
  }
  return {};
}

}  // namespace kivo_flat::flat::connect
