// Partition declarations, crosslink stamping and the partition checks of
// one model under resolution.
#include "kivo_hir/partitions.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "kivo_core/sink.hpp"
#include "kivo_hir/name_map.hpp"

namespace kivo_hir {

namespace ast = kivo_syntax::ast;
using kivo_core::err;

namespace {

Result<PathId, HirError> path_of(const Hir& hir, const std::string& text) {
  if (auto id = hir.path_id(text)) return *id;
  return err(HirError(HirError::UnknownPath{text}));
}

Result<Partition, HirError> resolve_partition(const Hir& hir, const ast::PartitionDecl& d) {
  Partition p;
  if (d.binding) {
    PartitionBinding b;
    for (const auto& [name, weight] : d.binding->values) {
      auto id = path_of(hir, name);
      if (!id.ok()) return err(std::move(id).error());
      b.weighted_paths.emplace_back(*id, weight);
    }
    if (const ModelId* m = hir.model_by_name.find(d.binding->model)) b.zone_model = *m;
    for (const std::string& name : d.binding->members) {
      auto id = path_of(hir, name);
      if (!id.ok()) return err(std::move(id).error());
      b.paths.push_back(*id);
    }
    p.binding = std::move(b);
  }
  p.name = d.name;
  p.discipline = d.discipline;
  for (const std::string& name : d.members) {
    auto id = path_of(hir, name);
    if (!id.ok()) return err(std::move(id).error());
    p.members.push_back(*id);
  }
  p.time_layer = d.time_layer;
  p.id = d.id;
  return p;
}

Result<const Model*, HirError> from_set(const Hir& hir, ModelId id) {
  if (id.index() < hir.models.size()) return &hir.models[id.index()];
  return err(HirError(HirError::Internal{fmt::format(
      "an instance of model #{} is checked before that model type is resolved", id.index())}));
}

// Member texts of one model type ("v", "port", "port.v"), with every
// proper prefix at a dot kept apart, so that a path naming a port passes
// when the port has members. The sets view the model's own names and the
// "port.v" texts held here; the model outlives the check.
struct Members {
  std::vector<std::string> joined;  // "port.v", reserved once so views stay put
  std::unordered_set<std::string_view> exact;
  std::unordered_set<std::string_view> prefixes;

  void add(std::string_view text) {
    for (size_t dot = text.find('.'); dot != std::string_view::npos; dot = text.find('.', dot + 1))
      prefixes.insert(text.substr(0, dot));
    exact.insert(text);
  }
  // `rest` is the part of a path after "inst."; `whole` says the path is
  // the instance name itself, which passes when the type has any member.
  bool passes(std::string_view rest, bool whole) const {
    if (whole) return !exact.empty();
    return exact.count(rest) != 0 || prefixes.count(rest) != 0;
  }
};

Members members_of(const Model& m, const Hir& hir) {
  Members u;
  size_t port_vars = 0;
  for (const Port& q : m.ports) port_vars += hir.port_types.at(q.port_type.index()).vars.size();
  u.joined.reserve(port_vars);
  u.exact.reserve(m.params.size() + m.vars.size() + m.ports.size() + port_vars);
  for (const Var& v : m.params) u.add(v.name);
  for (const Var& v : m.vars) u.add(v.name);
  for (const Port& q : m.ports) {
    u.add(q.name);
    for (const auto& pv : hir.port_types.at(q.port_type.index()).vars) {
      u.joined.push_back(fmt::format("{}.{}", q.name, pv.name));
      u.add(u.joined.back());
    }
  }
  return u;
}

std::string endpoint_path(const Endpoint& e) {
  std::string path = e.instance;
  for (const std::string& t : e.path) {
    if (path.empty()) {
      path = t;
    } else {
      path += '.';
      path += t;
    }
  }
  return path;
}

constexpr uint32_t kNone = UINT32_MAX;

// The instance names of one system, each entered once and numbered in order
// of first appearance, with what the stamping and the checks need of each
// name in flat arrays. Built once per system; keys view the instances'
// names, which outlive it.
struct InstanceNames {
  std::span<const Instance> instances;
  PositionTable id_of;                   // name ids
  std::vector<uint32_t> first;           // per name: its first instance
  std::vector<uint32_t> last_partition;  // per name: the partition of its last instance
  std::vector<uint32_t> name_of;         // per instance: its name
  bool dotted = false;                   // some instance name holds a '.'

  auto name_at() const {
    return [this](uint32_t id) { return std::string_view(instances[first[id]].name); };
  }

  explicit InstanceNames(std::span<const Instance> list) : instances(list) {
    id_of.reserve(instances.size());
    name_of.reserve(instances.size());
    for (size_t i = 0; i < instances.size(); ++i) {
      const std::string& name = instances[i].name;
      const auto [id, added] = id_of.insert(name, uint32_t(first.size()), name_at());
      if (added) {
        first.push_back(uint32_t(i));
        last_partition.push_back(instances[i].partition);
        dotted = dotted || name.find('.') != std::string::npos;
      } else {
        last_partition[id] = instances[i].partition;
      }
      name_of.push_back(id);
    }
  }
  uint32_t find(std::string_view name) const {
    const uint32_t id = id_of.find(name, name_at());
    return id == PositionTable::kAbsent ? kNone : id;
  }
};

// The name ids of both ends of every connection (kNone for an end whose
// head names no instance, and for connections that are no crosslinks).
struct EndIds {
  std::vector<uint32_t> from;
  std::vector<uint32_t> to;
};

EndIds end_ids(const InstanceNames& names, std::span<const Connection> connections) {
  EndIds ids;
  ids.from.assign(connections.size(), kNone);
  ids.to.assign(connections.size(), kNone);
  for (size_t k = 0; k < connections.size(); ++k) {
    if (!connections[k].is_crosslink) continue;
    ids.from[k] = names.find(connections[k].from.instance);
    ids.to[k] = names.find(connections[k].to.instance);
  }
  return ids;
}

void note(std::string* notes, std::string text) {
  if (!notes) {
    kivo_core::sink::line(text);
    return;
  }
  *notes += text;
  *notes += '\n';
}

Result<void, HirError> check_links(std::span<const Instance> instances,
                                   std::span<const Connection> connections,
                                   std::span<const Partition> partitions, const Hir& hir,
                                   const ModelSource& source, std::string* notes,
                                   const InstanceNames& names, const EndIds& ends) {
  std::unordered_set<uint32_t> declared;
  for (const Partition& p : partitions) declared.insert(p.id);
  if (declared.count(0)) return err(HirError(HirError::PartitionReservedZero{}));
  std::unordered_set<uint32_t> used;
  for (const Instance& i : instances) {
    if (i.partition == 0) continue;
    if (!declared.count(i.partition))
      return err(HirError(HirError::PartitionUndeclared{i.name, i.partition}));
    used.insert(i.partition);
  }
  for (const Partition& p : partitions)
    if (!used.count(p.id))
      note(notes, fmt::format("kivo: note [KIVO-P110] \xE2\x80\x94 partition {} (`{}`) has no instances",
                              p.id, p.name));
  if (instances.empty()) return {};

  // Model types are read through the source once each, in a flat table over
  // their ids; a failed read ends the check, so only successes are kept.
  uint32_t model_count = 0;
  for (const Instance& i : instances) model_count = std::max(model_count, i.model.index() + 1);
  std::vector<const Model*> model_at(model_count, nullptr);
  auto model_of = [&](ModelId id) -> Result<const Model*, HirError> {
    const Model*& m = model_at[id.index()];
    if (m) return m;
    auto r = source ? source(id) : from_set(hir, id);
    if (!r.ok()) return err(std::move(r).error());
    m = *r;
    return m;
  };
  // Whether the first instance of a crosslink head is an instance of a
  // non-system type.
  auto non_system_instance = [&](uint32_t name) -> Result<bool, HirError> {
    if (name == kNone) return false;
    auto m = model_of(instances[names.first[name]].model);
    if (!m.ok()) return err(std::move(m).error());
    return (*m)->kind != ModelKind::System;
  };

  // The unknowns of the system are "inst.member" for every instance of a
  // non-system type. Rather than listing them all, a path is split at each
  // dot into an instance name and a member, and the member is looked up in
  // the type's member set, built once per type and only when a crosslink
  // needs it. The instances of non-system types of each name are chained in
  // order: `head` per name, `next` per instance.
  std::vector<uint32_t> head;
  std::vector<uint32_t> next;
  std::vector<std::optional<Members>> members;  // per model id, once read: none for a system
  bool types_read = false;
  auto read_types = [&]() -> Result<void, HirError> {
    members.resize(model_count);
    std::vector<bool> seen(model_count, false);
    head.assign(names.first.size(), kNone);
    next.assign(instances.size(), kNone);
    std::vector<uint32_t> tail(names.first.size(), kNone);
    for (size_t k = 0; k < instances.size(); ++k) {
      const Instance& i = instances[k];
      const uint32_t t = i.model.index();
      if (!seen[t]) {
        auto m = model_of(i.model);
        if (!m.ok()) return err(std::move(m).error());
        if ((*m)->kind != ModelKind::System) members[t] = members_of(**m, hir);
        seen[t] = true;
      }
      if (!members[t]) continue;
      const uint32_t name = names.name_of[k];
      (tail[name] == kNone ? head[name] : next[tail[name]]) = uint32_t(k);
      tail[name] = uint32_t(k);
    }
    types_read = true;
    return {};
  };
  // `head` is the name id of the endpoint's instance, which is the text
  // before the path's first dot when that instance name has no dot itself.
  auto is_unknown = [&](const Endpoint& e, const std::string& path, uint32_t head_id) {
    const auto passes_id = [&](uint32_t name, std::string_view rest, bool whole) {
      if (name == kNone) return false;
      for (uint32_t k = head[name]; k != kNone; k = next[k])
        if (members[instances[k].model.index()]->passes(rest, whole)) return true;
      return false;
    };
    const auto passes = [&](std::string_view inst, std::string_view rest, bool whole) {
      if (inst == e.instance)
        return passes_id(head_id, rest, whole);
      return passes_id(names.find(inst), rest, whole);
    };
    const size_t first_dot = path.find('.');
    // Without a dotted instance name, only the text before the first dot
    // (or a path without dots) can name an instance.
    if (!names.dotted) {
      if (first_dot == std::string::npos) return passes(path, "", true);
      return passes(std::string_view(path).substr(0, first_dot),
                    std::string_view(path).substr(first_dot + 1), false);
    }
    if (passes(path, "", true)) return true;
    for (size_t dot = first_dot; dot != std::string::npos; dot = path.find('.', dot + 1))
      if (passes(std::string_view(path).substr(0, dot), std::string_view(path).substr(dot + 1),
                 false))
        return true;
    return false;
  };

  for (size_t k = 0; k < connections.size(); ++k) {
    const Connection& c = connections[k];
    if (!c.is_crosslink) continue;
    if (c.from_partition != 0 && c.from_partition == c.to_partition)
      return err(HirError(
          HirError::LinkSamePartition{c.from.instance, c.to.instance, c.from_partition}));
    auto from_inst = non_system_instance(ends.from[k]);
    if (!from_inst.ok()) return err(std::move(from_inst).error());
    bool check = *from_inst;
    if (!check) {
      auto to_inst = non_system_instance(ends.to[k]);
      if (!to_inst.ok()) return err(std::move(to_inst).error());
      check = *to_inst;
    }
    if (!check) continue;
    if (!types_read) KIVO_TRY(read_types());
    for (const auto& [e, id] : {std::pair{&c.from, ends.from[k]}, std::pair{&c.to, ends.to[k]}}) {
      const std::string path = endpoint_path(*e);
      if (!is_unknown(*e, path, id))
        return err(HirError(
            HirError::LinkEndpointNotAnUnknown{c.from.instance, c.to.instance, path}));
    }
  }
  return {};
}

}  // namespace

Result<void, HirError> apply_own_partitions(const Hir& hir,
                                            std::span<const ast::PartitionDecl> decls,
                                            DeclAccumulators& acc) {
  for (const ast::PartitionDecl& d : decls) {
    auto p = resolve_partition(hir, d);
    if (!p.ok()) return err(std::move(p).error());
    bool replaced = false;
    for (Partition& old : acc.partitions)
      if (old.id == p->id) {
        old = std::move(p).value();
        replaced = true;
        break;
      }
    if (!replaced) acc.partitions.push_back(std::move(p).value());
  }
  return {};
}

Result<void, HirError> stamp_partition_links(DeclAccumulators& acc, const Hir& hir,
                                             const ModelSource& source, std::string* notes) {
  // Nothing to stamp or check without crosslinks and partitions: the
  // instance-name table is not built for plain models.
  if (acc.partitions.empty() &&
      std::none_of(acc.connections.begin(), acc.connections.end(),
                   [](const Connection& c) { return c.is_crosslink; }))
    return {};
  // Later instances of one name win, as in the written order.
  const InstanceNames names(acc.instances);
  const EndIds ends = end_ids(names, acc.connections);
  for (size_t k = 0; k < acc.connections.size(); ++k) {
    Connection& c = acc.connections[k];
    if (!c.is_crosslink) continue;
    c.from_partition = ends.from[k] == kNone ? 0 : names.last_partition[ends.from[k]];
    c.to_partition = ends.to[k] == kNone ? 0 : names.last_partition[ends.to[k]];
  }
  if (acc.partitions.empty()) return {};
  return check_links(acc.instances, acc.connections, acc.partitions, hir, source, notes, names,
                     ends);
}

Result<void, HirError> check_partition_links(std::span<const Instance> instances,
                                             std::span<const Connection> connections,
                                             std::span<const Partition> partitions,
                                             const Hir& hir, const ModelSource& source,
                                             std::string* notes) {
  const InstanceNames names(instances);
  return check_links(instances, connections, partitions, hir, source, notes, names,
                     end_ids(names, connections));
}

}  // namespace kivo_hir
