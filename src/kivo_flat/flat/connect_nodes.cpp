// Connection nodes: endpoint numbering and port resolution, bundle groups,
// the port checks, connection parameters and the rows of every node.
#include <algorithm>
#include <cmath>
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

uint32_t ConnNodes::group_of(uint32_t node) {
  while (bundle_parent[node] != node) {
    bundle_parent[node] = bundle_parent[bundle_parent[node]];
    node = bundle_parent[node];
  }
  return node;
}

std::string ConnNodes::label(uint32_t e) const { return fmt::format("{}.{}", instance_name[e], port_name[e]); }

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
  for (const auto& i : model.instances) instances.emplace(i.name, &i);
  std::vector<const kivo_hir::Instance*> ends;
  std::vector<EndRefs> refs;
  ends.reserve(2 * pairs.size());
  refs.reserve(pairs.size());
  for (const auto& [a, b] : pairs) {
    ends.push_back(instance_of_end(instances, a.instance));
    ends.push_back(instance_of_end(instances, b.instance));
    refs.emplace_back(&a, &b);
  }
  return build_conn_nodes(hir, model, prefix, refs, ends);
}

ConnNodes build_conn_nodes(const kivo_hir::Hir& hir, const kivo_hir::Model& model,
                           std::span<const std::string> prefix, std::span<const EndRefs> pairs,
                           std::span<const kivo_hir::Instance* const> ends, const PortSyms* ports) {
  ConnNodes n;
  n.port_syms = ports;
  // Endpoints are numbered by their components below the shell; equal
  // components are one endpoint. An open-addressing table of (hash, number)
  // finds an endpoint's number, comparing components only on equal hashes.
  auto hash_of = [](const Endpoint& e) {
    uint64_t h = std::hash<std::string_view>{}(e.instance);
    for (const auto& c : e.path) h = (h ^ std::hash<std::string_view>{}(c)) * 0x100000001b3ULL;
    return h;
  };
  size_t capacity = 16;
  while (capacity < 4 * pairs.size()) capacity *= 2;
  struct Slot {
    uint64_t hash = 0;
    uint32_t number = UINT32_MAX;  // UINT32_MAX: empty
  };
  std::vector<Slot> table(capacity);
  std::vector<const Endpoint*> first_of;  // by number: the endpoint that got it
  first_of.reserve(2 * pairs.size());
  pre_links::UnionFind uf;
  std::vector<const kivo_hir::Instance*> instance_of;  // by endpoint
  instance_of.reserve(2 * pairs.size());
  auto endpoint = [&](const Endpoint& ep, const kivo_hir::Instance* inst) {
    const uint64_t h = hash_of(ep);
    size_t at = static_cast<size_t>(h) & (capacity - 1);
    while (table[at].number != UINT32_MAX) {
      if (table[at].hash == h) {
        const Endpoint& other = *first_of[table[at].number];
        if (other.instance == ep.instance && other.path == ep.path) return table[at].number;
      }
      at = (at + 1) & (capacity - 1);
    }
    const uint32_t number = uf.make();
    table[at] = Slot{h, number};
    first_of.push_back(&ep);
    instance_of.push_back(inst);
    types::Path path(prefix.begin(), prefix.end());
    path.push_back(ep.instance);
    path.insert(path.end(), ep.path.begin(), ep.path.end());
    n.endpoint_paths.push_back(std::move(path));
    return number;
  };
  n.pairs.reserve(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    const uint32_t x = endpoint(*pairs[i].first, ends[2 * i]);
    const uint32_t y = endpoint(*pairs[i].second, ends[2 * i + 1]);
    n.pairs.emplace_back(x, y);
    uf.unite(x, y);
  }
  const size_t w = prefix.size();
  const size_t count = n.endpoint_paths.size();
  n.port_vars.resize(count);
  n.port_type.assign(count, nullptr);
  n.category.assign(count, 0);
  n.instance_name.resize(count);
  n.port_name.resize(count);
  n.port_type_name.resize(count);
  n.balance.assign(count, false);
  n.port_set.resize(count);
  n.port_sym_start.assign(count, PortSyms::kNone);
  for (uint32_t e = 0; e < count; ++e) {
    const auto& p = n.endpoint_paths[e];
    const kivo_hir::Port* port = nullptr;
    if (p.size() == w + 1) {
      n.port_name[e] = p.back();
      for (const auto& q : model.ports)
        if (q.name == p.back()) port = &q;
    } else if (p.size() > w + 1) {
      n.instance_name[e] = p[w];
      n.port_name[e] = p[w + 1];
      if (const kivo_hir::Instance* inst = instance_of[e]) {
        uint32_t slot = 0;
        for (const auto& q : hir.models.at(inst->model.index()).ports) {
          if (q.name == p[w + 1]) {
            port = &q;
            break;
          }
          slot += static_cast<uint32_t>(q.vars.size());
        }
        // The instance's own port (not one further down, not an array's
        // element): its variables' symbols are the ones expansion made.
        if (ports != nullptr && port != nullptr && p.size() == w + 2 && !inst->count && inst->name == p[w]) {
          const size_t at = static_cast<size_t>(inst - model.instances.data());
          if (at < ports->start.size() && ports->start[at] != PortSyms::kNone)
            n.port_sym_start[e] = ports->start[at] + slot;
        }
      }
    }
    if (port == nullptr) continue;
    const auto& pt = hir.port_types.at(port->port_type.index());
    n.port_vars[e] = port->vars;
    n.port_type[e] = &pt;
    n.port_type_name[e] = pt.name;
    n.balance[e] = pt.conservation == kivo_syntax::ast::Conservation::Balance;
    n.category[e] = static_cast<uint8_t>(port->category);
    n.port_set[e] = port->port_set;
  }
  // Nodes are numbered by ascending root; each lists its endpoints ascending.
  constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> root_of(count);
  std::vector<uint32_t> size_of_root(count, 0);
  for (uint32_t e = 0; e < count; ++e) ++size_of_root[root_of[e] = uf.find(e)];
  std::vector<uint32_t> node_of_root(count, kNone);
  n.member_start.push_back(0);
  for (uint32_t r = 0; r < count; ++r) {
    if (size_of_root[r] == 0) continue;
    node_of_root[r] = static_cast<uint32_t>(n.roots.size());
    n.roots.push_back(r);
    n.member_start.push_back(n.member_start.back() + size_of_root[r]);
  }
  n.member_list.resize(count);
  n.node_of_endpoint.resize(count);
  std::vector<uint32_t> fill(n.member_start.begin(), n.member_start.end() - 1);
  for (uint32_t e = 0; e < count; ++e) {
    const uint32_t k = node_of_root[root_of[e]];
    n.node_of_endpoint[e] = k;
    n.member_list[fill[k]++] = e;
  }
  n.bundle_parent.resize(n.roots.size());
  for (uint32_t i = 0; i < n.bundle_parent.size(); ++i) n.bundle_parent[i] = i;
  std::map<std::pair<std::string_view, uint32_t>, std::vector<uint32_t>> bundles;
  for (uint32_t e = 0; e < count; ++e)
    if (n.port_set[e]) bundles[{n.instance_name[e], n.port_set[e]->index()}].push_back(e);
  std::vector<uint32_t> bundled_nodes;
  for (const auto& [key, eps] : bundles) {
    if (eps.size() < 2) continue;
    const uint32_t first = n.node_of_endpoint[eps[0]];
    for (size_t i = 1; i < eps.size(); ++i) {
      const uint32_t other = n.node_of_endpoint[eps[i]];
      const uint32_t ra = n.group_of(first), rb = n.group_of(other);
      if (ra != rb) n.bundle_parent[ra] = rb;
    }
    bundled_nodes.push_back(first);
  }
  for (uint32_t node : bundled_nodes) n.bundled_groups.insert(n.group_of(node));
  n.group_endpoints.resize(n.roots.size());
  for (uint32_t e = 0; e < count; ++e) n.group_endpoints[n.group_of(n.node_of_endpoint[e])].push_back(e);
  n.group_pairs.resize(n.roots.size());
  n.node_pairs.resize(n.roots.size());
  for (uint32_t i = 0; i < n.pairs.size(); ++i) {
    const uint32_t k = n.node_of_endpoint[n.pairs[i].first];
    n.node_pairs[k].push_back(i);
    n.group_pairs[n.group_of(k)].push_back(i);
  }
  return n;
}

Status check_bundle_compat(const ConnNodes& n) {
  for (const auto& [a, b] : n.pairs) {
    const auto& pa = n.port_vars[a];
    const auto& pb = n.port_vars[b];
    if (pa.empty() || pb.empty()) continue;
    if (pa.size() != pb.size())
      return kivo_core::err(FlatError(FlatError::PortBundleMismatch{n.label(a), n.label(b), pa.size(), pb.size()}));
    const auto any_signal = [](const auto& vs) {
      return std::any_of(vs.begin(), vs.end(), [](const kivo_hir::PortVar& v) { return is_signal(v.role); });
    };
    if (!any_signal(pa) && !any_signal(pb)) {
      std::vector<std::string> na, nb;
      for (const auto& v : pa) na.push_back(v.name);
      for (const auto& v : pb) nb.push_back(v.name);
      std::sort(na.begin(), na.end());
      std::sort(nb.begin(), nb.end());
      if (na != nb) return kivo_core::err(FlatError(FlatError::PortVarNameMismatch{n.label(a), n.label(b), na, nb}));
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
    const auto untyped = [](const auto& vs) {
      return std::all_of(vs.begin(), vs.end(), [](const kivo_hir::PortVar& v) {
        return v.role == Role::Algebraic || v.role == Role::State || v.role == Role::Parameter ||
               v.role == Role::Discrete;
      });
    };
    if (untyped(pa) && untyped(pb) && !n.port_type_name[a].empty() && !n.port_type_name[b].empty() &&
        n.port_type_name[a] != n.port_type_name[b])
      return kivo_core::err(FlatError(FlatError::PortTypeMismatch{n.label(a), n.label(b), std::string(n.port_type_name[a]), std::string(n.port_type_name[b])}));
  }
  return {};
}

namespace {

// Shortest decimal, keeping ".0" on whole numbers.
std::string with_point(double v) {
  std::string t = kivo_core::number_text(v);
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

bool close(double u, double k) { return std::fabs(u - k) <= std::max({1.0, std::fabs(u), std::fabs(k)}) * 1e-12; }

}  // namespace

DirectionalAnswer directional_group_values(std::span<const std::string> keys,
                                           std::span<const std::pair<std::string, std::string>> edges,
                                           const std::map<std::string, double>& set_values) {
  std::map<std::string_view, size_t> index;
  for (size_t i = 0; i < keys.size(); ++i) index.emplace(keys[i], i);
  std::vector<std::pair<size_t, size_t>> kept;
  for (const auto& [a, b] : edges) {
    auto ia = index.find(a), ib = index.find(b);
    if (ia != index.end() && ib != index.end()) kept.emplace_back(ia->second, ib->second);
  }
  if (kept.empty()) return std::monostate{};
  std::vector<std::vector<size_t>> succ(keys.size()), incoming(keys.size());
  std::vector<size_t> indeg(keys.size(), 0);
  for (const auto& [a, b] : kept) {
    succ[a].push_back(b);
    incoming[b].push_back(a);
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
  if (order.size() != keys.size()) return std::monostate{};
  std::vector<std::optional<double>> assigned(keys.size());
  std::map<std::string, double> out;
  for (size_t k : order) {
    std::vector<double> up;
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

Status emit_node_params(const ConnNodes& n, std::span<const std::string> prefix, uint32_t group,
                        const settings::SetsMap& sets, Flat& flat) {
  const auto& eps = n.group_endpoints.at(group);
  std::vector<std::string> names;
  for (uint32_t e : eps) {
    if (n.port_type[e] == nullptr) continue;
    for (const auto& param : n.port_type[e]->params)
      if (std::find(names.begin(), names.end(), param.name) == names.end()) names.push_back(param.name);
  }
  if (names.empty()) return {};
  std::vector<std::string> all_keys;
  for (const auto& q : names) {
    struct Entry {
      uint32_t e;
      SymId sym;
      std::optional<double> set;
      std::string key;
    };
    std::vector<Entry> entries;
    std::vector<std::string> keys;
    for (uint32_t e : eps) {
      std::string key = fmt::format("{}|{}|{}", n.instance_name[e], n.port_name[e], q);
      keys.push_back(key);
      std::vector<std::string> path = n.endpoint_paths[e];
      path.push_back(q);
      auto sym = flat.symbols.lookup(std::span<const std::string>(path));
      if (!sym) continue;
      const std::string_view tail[] = {n.instance_name[e]};
      const std::string inst_path = dotted(paths::path_of(prefix, tail));
      std::optional<double> set;
      for (const auto& member : {fmt::format("{}.{}", n.port_name[e], q), fmt::format("{}__{}", n.port_name[e], q),
                                 fmt::format("{}_{}", n.port_name[e], q)}) {
        if (const double* v = sets.get(settings::SetKey{inst_path, member})) {
          set = *v;
          break;
        }
      }
      entries.push_back({e, *sym, set, std::move(key)});
    }
    std::vector<std::pair<std::string, std::string>> edges;
    for (uint32_t pair : n.group_pairs[group]) {
      const auto [a, b] = n.pairs[pair];
      const uint8_t ca = n.category[a], cb = n.category[b];
      if (ca == cb) continue;
      const std::string ka = fmt::format("{}|{}|{}", n.instance_name[a], n.port_name[a], q);
      const std::string kb = fmt::format("{}|{}|{}", n.instance_name[b], n.port_name[b], q);
      const bool forward = (ca == 0 && cb == 1) || (ca == 2);
      if (forward) edges.emplace_back(ka, kb);
      else edges.emplace_back(kb, ka);
    }
    if (!edges.empty() && !n.bundled_groups.contains(group)) {
      std::map<std::string, double> set_values;
      for (const auto& en : entries)
        if (en.set) set_values[en.key] = *en.set;
      auto answer = directional_group_values(keys, edges, set_values);
      if (const auto* err = std::get_if<std::string>(&answer)) return kivo_core::err(FlatError(FlatError::ConnectionParamStrict{*err}));
      if (const auto* values = std::get_if<std::map<std::string, double>>(&answer)) {
        for (const auto& en : entries)
          if (auto it = values->find(en.key); it != values->end()) flat.params.insert_or_assign(en.sym, it->second);
        continue;
      }
    }
    enum class State { Empty, Set, Default } state = State::Empty;
    double current = 0.0;
    std::optional<std::string> missing;
    for (const auto& en : entries) {
      if (en.set) {
        if (state == State::Set && std::fabs(*en.set - current) > 1e-12)
          return kivo_core::err(FlatError(FlatError::ConnectionParamConflict{q, current, *en.set}));
        current = *en.set;
        state = State::Set;
      } else if (state == State::Empty) {
        if (const double* v = flat.params.get(en.sym)) {
          current = *v;
        } else {
          current = 0.0;
          missing = en.key;
        }
        state = State::Default;
      }
    }
    if (entries.empty()) continue;
    if (state == State::Default && missing)
      return kivo_core::err(FlatError(FlatError::ConnectionParamStrict{fmt::format(
          "connected parameter `{}`: `{}` has no value and no end of the connection sets it — refusing to silently "
          "pin the group to 0.0 (declare a default or `<set>` on some end)",
          q, *missing)}));
    for (const auto& en : entries) flat.params.insert_or_assign(en.sym, current);
  }
  return {};
}

namespace {

SymId member_sym(const ConnNodes& n, uint32_t e, std::string_view var, Flat& flat) {
  if (const uint32_t start = n.port_sym_start.empty() ? PortSyms::kNone : n.port_sym_start[e];
      start != PortSyms::kNone) {
    const auto& vars = n.port_vars[e];
    for (size_t k = 0; k < vars.size(); ++k) {
      if (vars[k].name != var) continue;
      const uint32_t sym = n.port_syms->syms[start + k];
      if (sym != PortSyms::kNone) return SymId(sym);
      break;
    }
  }
  const std::string_view more[] = {var};
  return flat.symbols.intern_strs(n.endpoint_paths[e], std::span<const std::string_view>(more));
}

const kivo_hir::PortVar* port_var(const ConnNodes& n, uint32_t e, std::string_view name) {
  for (const auto& v : n.port_vars[e])
    if (v.name == name) return &v;
  return nullptr;
}

Status signal_node(const ConnNodes& n, uint32_t node, Flat& flat) {
  for (uint32_t pair : n.node_pairs[node]) {
    const auto [a, b] = n.pairs[pair];
    const Role ra = n.port_vars[a][0].role, rb = n.port_vars[b][0].role;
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
    const size_t k_max = std::min(n.port_vars[drv].size(), n.port_vars[drn].size());
    for (size_t k = 0; k < k_max; ++k) {
      const auto& vo = n.port_vars[drv][k];
      const auto& vi = n.port_vars[drn][k];
      if (vo.role != Role::Output || vi.role != Role::Input)
        return kivo_core::err(FlatError(FlatError::SignalCausality{dotted(n.endpoint_paths[drv]) + "." + vo.name,
                                                    dotted(n.endpoint_paths[drn]) + "." + vi.name}));
      const SymId so = member_sym(n, drv, vo.name, flat);
      const SymId si = member_sym(n, drn, vi.name, flat);
      flat.push_eq(RExpr::sub(RExpr::sym(si), RExpr::sym(so)));
    }
  }
  return {};
}

}  // namespace

Status emit_node_pvars(const ConnNodes& n, uint32_t node, Flat& flat) {
  const std::span<const uint32_t> members = n.members(node);
  const bool signal_only = std::all_of(members.begin(), members.end(), [&](uint32_t e) {
    return !n.instance_name[e].empty() && !n.port_vars[e].empty() &&
           std::all_of(n.port_vars[e].begin(), n.port_vars[e].end(),
                       [](const kivo_hir::PortVar& v) { return is_signal(v.role); });
  });
  if (signal_only) return signal_node(n, node, flat);

  // The port variables by name, first appearance; borrowed from the ports.
  struct Group {
    const std::string& name;
    Role role;
    const std::vector<std::string>& dims;
  };
  std::vector<Group> groups;
  for (uint32_t e : members)
    for (const auto& v : n.port_vars[e])
      if (std::none_of(groups.begin(), groups.end(), [&](const Group& g) { return g.name == v.name; }))
        groups.push_back({v.name, v.role, v.dims});
  const uint32_t first = members[0];
  std::vector<std::string> elems;
  std::vector<SymId> syms;
  syms.reserve(members.size());
  for (const auto& g : groups) {
    elems.clear();
    if (g.dims.empty()) {
      elems.push_back(g.name);
    } else {
      std::vector<std::string> path = n.endpoint_paths[first];
      path.push_back(g.name);
      size_t count = 0;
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
      for (uint32_t e : members) syms.push_back(member_sym(n, e, el, flat));
      // The node's name, formed only for a message.
      const auto label = [&] { return flat.symbols.dotted(syms[0]); };
      if (g.role == Role::Flow) {
        bool bal = false, kcl = false;
        std::string_view bal_t, kcl_t;
        for (uint32_t e : members) {
          if (n.balance[e]) {
            bal = true;
            bal_t = n.port_type_name[e];
          } else {
            kcl = true;
            kcl_t = n.port_type_name[e];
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
          flat.connected_pairs.emplace_back(syms[0], syms[1]);
          flat.push_eq(RExpr::sub(RExpr::sym(syms[0]), RExpr::sym(syms[1])));
          continue;
        }
        std::optional<RExpr> row;
        for (size_t i = 0; i < members.size(); ++i) {
          RExpr t = RExpr::sym(syms[i]);
          if (n.instance_name[members[i]].empty()) t = RExpr::neg(std::move(t));
          row = row ? RExpr::add(std::move(*row), std::move(t)) : std::move(t);
        }
        flat.push_eq(std::move(*row));
      } else if (g.role == Role::Stream) {
        std::vector<std::pair<SymId, SymId>> entries;  // (stream, flow)
        for (size_t i = 0; i < members.size(); ++i) {
          const uint32_t e = members[i];
          const auto& pv = n.port_vars[e];
          const kivo_hir::PortVar* partner = nullptr;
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
        for (size_t i = 0; i < entries.size(); ++i) {
          std::vector<size_t> others;
          for (size_t j = 0; j < entries.size(); ++j)
            if (entries[j].first != entries[i].first) others.push_back(j);
          if (others.empty()) continue;
          RExpr mix = RExpr::sym(entries[others[0]].first);
          if (others.size() >= 2) {
            RExpr num = RExpr::constant(0.0), den = RExpr::constant(0.0);
            for (size_t j : others) {
              RExpr wj = RExpr::call("max", {RExpr::neg(RExpr::sym(entries[j].second)), RExpr::constant(0.0)});
              num = RExpr::add(std::move(num), RExpr::mul(wj, RExpr::sym(entries[j].first)));
              den = RExpr::add(std::move(den), wj);
            }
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
          if (n.instance_name[e].empty()) r = r == Role::Input ? Role::Output : r == Role::Output ? Role::Input : r;
          if (r == Role::Input) {
            desc.push_back(flat.symbols.dotted(syms[i]) + " (input)");
            inputs.push_back(syms[i]);
          } else if (r == Role::Output) {
            desc.push_back(flat.symbols.dotted(syms[i]) + " (output)");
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
        for (SymId in : inputs) flat.push_eq(RExpr::sub(RExpr::sym(in), RExpr::sym(*driver)));
      } else {
        for (size_t k = 1; k < syms.size(); ++k) {
          flat.connected_pairs.emplace_back(syms[0], syms[k]);
          flat.push_eq(RExpr::sub(RExpr::sym(syms[0]), RExpr::sym(syms[k])));
        }
      }
    }
  }
  return {};
}

}  // namespace kivo_flat::flat::connect
