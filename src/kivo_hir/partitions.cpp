// Partition declarations, crosslink stamping and the partition checks of
// one model under resolution.
#include "kivo_hir/partitions.hpp"

#include <iostream>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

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
  return err(HirError(HirError::Unsupported{
      fmt::format("an instance whose model type (model #{}) is not resolved yet", id.index())}));
}

// Member texts of one model type ("v", "port", "port.v"), with every
// proper prefix at a dot kept apart, so that a path naming a port passes
// when the port has members.
struct Members {
  std::unordered_set<std::string> exact;
  std::unordered_set<std::string> prefixes;

  void add(std::string text) {
    for (size_t dot = text.find('.'); dot != std::string::npos; dot = text.find('.', dot + 1))
      prefixes.insert(text.substr(0, dot));
    exact.insert(std::move(text));
  }
  // `rest` is the part of a path after "inst."; `whole` says the path is
  // the instance name itself, which passes when the type has any member.
  bool passes(std::string_view rest, bool whole) const {
    if (whole) return !exact.empty();
    const std::string key(rest);
    return exact.count(key) != 0 || prefixes.count(key) != 0;
  }
};

Members members_of(const Model& m, const Hir& hir) {
  Members u;
  for (const Var& v : m.params) u.add(v.name);
  for (const Var& v : m.vars) u.add(v.name);
  for (const Port& q : m.ports) {
    u.add(q.name);
    for (const auto& pv : hir.port_types.at(q.port_type.index()).vars)
      u.add(fmt::format("{}.{}", q.name, pv.name));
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
                                             std::ostream& notes, const ModelSource& source) {
  // Later instances of one name win, as in the written order.
  std::unordered_map<std::string_view, uint32_t> partition_of;
  for (const Instance& i : acc.instances) partition_of[i.name] = i.partition;
  auto lookup = [&](const std::string& head) -> uint32_t {
    const auto it = partition_of.find(head);
    return it == partition_of.end() ? 0 : it->second;
  };
  for (Connection& c : acc.connections) {
    if (!c.is_crosslink) continue;
    c.from_partition = lookup(c.from.instance);
    c.to_partition = lookup(c.to.instance);
  }
  if (acc.partitions.empty()) return {};
  return check_partition_links(acc.instances, acc.connections, acc.partitions, hir, notes,
                               source);
}

Result<void, HirError> stamp_partition_links(DeclAccumulators& acc, const Hir& hir) {
  return stamp_partition_links(acc, hir, std::cerr);
}

Result<void, HirError> check_partition_links(std::span<const Instance> instances,
                                             std::span<const Connection> connections,
                                             std::span<const Partition> partitions,
                                             const Hir& hir, std::ostream& notes,
                                             const ModelSource& source) {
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
      notes << fmt::format("kivo: note [KIVO-P110] \xE2\x80\x94 partition {} (`{}`) has no instances\n",
                           p.id, p.name);
  if (instances.empty()) return {};

  auto model_of = [&](ModelId id) -> Result<const Model*, HirError> {
    return source ? source(id) : from_set(hir, id);
  };
  // The first instance of each name decides whether a crosslink head is an
  // instance of a non-system type.
  std::unordered_map<std::string_view, const Instance*> by_name;
  for (const Instance& i : instances) by_name.emplace(i.name, &i);

  // The unknowns of the system are "inst.member" for every instance of a
  // non-system type. Rather than listing them all, a path is split at each
  // dot into an instance name and a member, and the member is looked up in
  // the type's member set, built once per type and only when a crosslink
  // needs it.
  std::unordered_map<std::string_view, std::vector<ModelId>> types_by_name;
  bool types_read = false;
  std::unordered_map<uint32_t, std::optional<Members>> members;  // none: a system
  auto read_types = [&]() -> Result<void, HirError> {
    for (const Instance& i : instances) {
      auto it = members.find(i.model.index());
      if (it == members.end()) {
        auto m = model_of(i.model);
        if (!m.ok()) return err(std::move(m).error());
        std::optional<Members> mm;
        if ((*m)->kind != ModelKind::System) mm = members_of(**m, hir);
        it = members.emplace(i.model.index(), std::move(mm)).first;
      }
      if (it->second) types_by_name[i.name].push_back(i.model);
    }
    types_read = true;
    return {};
  };
  auto is_unknown = [&](const std::string& path) {
    const auto passes = [&](std::string_view inst, std::string_view rest, bool whole) {
      const auto it = types_by_name.find(inst);
      if (it == types_by_name.end()) return false;
      for (ModelId t : it->second)
        if (members.at(t.index())->passes(rest, whole)) return true;
      return false;
    };
    if (passes(path, "", true)) return true;
    for (size_t dot = path.find('.'); dot != std::string::npos; dot = path.find('.', dot + 1))
      if (passes(std::string_view(path).substr(0, dot), std::string_view(path).substr(dot + 1),
                 false))
        return true;
    return false;
  };
  auto non_system_instance = [&](const std::string& head) -> Result<bool, HirError> {
    const auto it = by_name.find(head);
    if (it == by_name.end()) return false;
    auto m = model_of(it->second->model);
    if (!m.ok()) return err(std::move(m).error());
    return (*m)->kind != ModelKind::System;
  };

  for (const Connection& c : connections) {
    if (!c.is_crosslink) continue;
    if (c.from_partition != 0 && c.from_partition == c.to_partition)
      return err(HirError(
          HirError::LinkSamePartition{c.from.instance, c.to.instance, c.from_partition}));
    auto from_inst = non_system_instance(c.from.instance);
    if (!from_inst.ok()) return err(std::move(from_inst).error());
    bool check = *from_inst;
    if (!check) {
      auto to_inst = non_system_instance(c.to.instance);
      if (!to_inst.ok()) return err(std::move(to_inst).error());
      check = *to_inst;
    }
    if (!check) continue;
    if (!types_read) KIVO_TRY(read_types());
    for (const Endpoint* e : {&c.from, &c.to}) {
      const std::string path = endpoint_path(*e);
      if (!is_unknown(path))
        return err(HirError(
            HirError::LinkEndpointNotAnUnknown{c.from.instance, c.to.instance, path}));
    }
  }
  return {};
}

}  // namespace kivo_hir
