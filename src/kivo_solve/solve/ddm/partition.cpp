/*
 * Turns an assignment of instances to numbered parts into explicit partitions and crosslinks, so
 * that a system without declared zones can be solved through solve_ddm_model. auto_model checks
 * the model and the assignment first, then edits a copy and leaves the model inside `hir` as it
 * was. In the copy each instance carries its part id, and a connection whose ends lie in different
 * parts becomes a crosslink if both ends are scalar variables of their instance types. The first
 * failed check ends the work with its message, and solve_ddm_auto hands that error on without
 * starting a solve.
 */
#include "kivo_solve/solve/ddm/partition.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kivo_solve::solve::ddm {

using kivo_core::Result;
using kivo_hir::Model;

namespace {

kivo_core::Err<DdmError> not_an_instance(const std::string& name) {
  return fail(fmt::format("automatic partitioning: connection endpoint `{}` is not an instance", name));
}

}  // namespace

Result<Model, DdmError> auto_model(const kivo_hir::Hir& hir, size_t model_index,
                                   std::span<const PartAssignment> assignment) {
  const Model& model = hir.models[model_index];
  if (!model.partitions.empty())
    return fail(fmt::format("model `{}` already declares <partitions>; automatic partitioning would ignore them "
                            "\xE2\x80\x94 use the declared zones (plain `--ddm`) or drop them",
                            model.name));
  if (std::any_of(model.connections.begin(), model.connections.end(), [](const auto& c) { return c.is_crosslink; }))
    return fail(fmt::format("model `{}` has <crosslink> rows but no <partitions>; automatic partitioning refuses to "
                            "reinterpret them",
                            model.name));
  if (assignment.empty()) return fail("automatic partitioning: empty assignment");

  // Names that match no instance are accepted here, and their part ids still enter `parts`.
  std::unordered_map<std::string, uint32_t> part_of;
  // The ordered set makes the partitions come out by ascending id whatever the order of the
  // assignment: parts 5, 2, 2 give auto2 and then auto5.
  std::set<uint32_t> parts;
  for (const auto& [name, part] : assignment) {
    if (part == 0) return fail("automatic partitioning: part ids are 1-based (0 is reserved)");
    if (!part_of.emplace(name, part).second)
      return fail(fmt::format("automatic partitioning: instance `{}` appears twice in the assignment", name));
    parts.insert(part);
  }
  // The pointers refer to the instances inside `hir`, not to the copy made below, so edits to the
  // copy cannot invalidate them.
  std::unordered_map<std::string, const kivo_hir::Instance*> instance_of;
  for (const auto& inst : model.instances) {
    if (!part_of.count(inst.name))
      return fail(fmt::format("automatic partitioning: instance `{}` has no part in the assignment", inst.name));
    instance_of.emplace(inst.name, &inst);
  }
  if (parts.size() < 2)
    return fail("automatic partitioning: the partitioner produced a single part; run without `--ddm` (monolithic) "
                "instead");

  Model out = model;
  out.partitions.clear();
  for (uint32_t id : parts) {
    kivo_hir::Partition p;
    p.id = id;
    p.name = fmt::format("auto{}", id);
    out.partitions.push_back(std::move(p));
  }
  out.partition_links.clear();
  out.links.clear();
  for (auto& inst : out.instances) inst.partition = part_of.at(inst.name);

  for (auto& c : out.connections) {
    const auto from = part_of.find(c.from.instance);
    if (from == part_of.end()) return not_an_instance(c.from.instance);
    const auto to = part_of.find(c.to.instance);
    if (to == part_of.end()) return not_an_instance(c.to.instance);
    c.from_partition = from->second;
    c.to_partition = to->second;
    // A connection inside one part stays plain and skips the scalar checks below, so port bundles
    // may still be joined there.
    if (from->second == to->second) continue;
    const std::string from_members = fmt::format("{}", fmt::join(c.from.path, "."));
    const std::string to_members = fmt::format("{}", fmt::join(c.to.path, "."));
    for (const kivo_core::Endpoint* end : {&c.from, &c.to}) {
      const auto inst = instance_of.find(end->instance);
      // An assigned name without an instance passes the lookup in part_of and is caught only here,
      // where the type of the endpoint is needed.
      if (inst == instance_of.end()) return not_an_instance(end->instance);
      if (end->path.size() != 1)
        return fail(fmt::format("automatic partitioning would cut `{}.{}` \xE2\x86\x92 `{}.{}`: a port-bundle "
                                "connection carries flow/potential semantics a scalar cut cannot keep. Declare "
                                "`<partitions>` + `<crosslink>` explicitly for this model",
                                c.from.instance, from_members, c.to.instance, to_members));
      // The member is looked up in the model that types the instance, first among its ports and
      // then among its variables, so a port gets the more specific message.
      const Model& type = hir.models[inst->second->model.index()];
      const std::string& member = end->path.front();
      if (std::any_of(type.ports.begin(), type.ports.end(), [&](const auto& p) { return p.name == member; }))
        return fail(fmt::format("automatic partitioning would cut `{}.{}` \xE2\x86\x92 `{}.{}`: `{}` is a port "
                                "bundle. Declare `<partitions>` + `<crosslink>` explicitly",
                                c.from.instance, from_members, c.to.instance, to_members, member));
      if (!type.var(member))
        return fail(fmt::format("automatic partitioning: `{}.{}` is not a scalar variable of `{}`; declare "
                                "`<partitions>` + `<crosslink>` explicitly",
                                end->instance, member, type.name));
    }
    // Reached only when both ends passed, since each failed check above returns from the function.
    c.is_crosslink = true;
  }
  return out;
}

Result<DdmSolution, DdmError> solve_ddm_auto(const kivo_hir::Hir& hir, size_t model_index,
                                             std::span<const PartAssignment> assignment, DdmOptions options) {
  KIVO_TRY_ASSIGN(Model model, auto_model(hir, model_index, assignment));
  return solve_ddm_model(hir, model, options);
}

}  // namespace kivo_solve::solve::ddm
