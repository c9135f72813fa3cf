/*
 * Turns a resolved system model into a GraphPlan: bound partitions become zones, each with a graph
 * of its model's instances and connections, and partition links become cut edges between zones.
 * Partitions are handled first because the links are checked against the ids gathered there. The
 * first problem found ends the conversion with an error value, whose variant selects the message
 * text. Zone graphs carry their own edge functions, which compare the two ends of a connection
 * when they are evaluated later.
 */
#include "kivo_graph/from_hir.hpp"

#include <limits>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>

namespace kivo_graph::from_hir {

namespace {

// Inherits the call operators of all given lambdas, so that std::visit can choose one by the type
// of the held alternative.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Deduces the base types from the lambdas in the braces, whose types cannot be written out.
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string GraphFromHirError::text() const {
  // Each alternative of v needs a handler here, and all must return the same type; adding an error
  // kind without one stops the build.
  return std::visit(
      Overload{
          [](const NoPartitions& e) {
            return fmt::format(
                "model `{}` has no partitions; graph layer is opt-in only — at graph_partition_from_hir(): the system "
                "model carries no `<partition>` children, so the HIR → GraphPlan adapter cannot build a `GraphPlan`. "
                "Common causes: (a) the `<model kind=\"system\">` forgot to declare `<partition>` children; (b) the "
                "user only set up `<instance>`s and expected the graph layer to auto-discover zones from the instance "
                "graph (it does not). Fix: add at least one `<partition id=\"…\" name=\"…\" binding=…>` under the "
                "system model, or fall back to the non-graph solve path (`decompose` / direct flat-solve)",
                e.model);
          },
          [](const NoZoneModel& e) {
            return fmt::format(
                "partition `{}` (id={}) has no resolved zone_model — at graph_partition_from_hir(): the `<partition "
                "binding.zone_model>` reference did not resolve to a `ModelId` during HIR resolve. Common causes: (a) "
                "the `zone_model` points at a name that was not declared in the same document; (b) the binding was "
                "declared before its `zone_model` and forward-reference is not permitted. Fix: ensure a `<modelType "
                "name=\"…\">` exists for the target and that it is declared earlier in the document, or `<use "
                "lib=\"…\">` the library that declares it",
                e.partition, e.id);
          },
          [](const ZoneModelNotInHir& e) {
            return fmt::format(
                "partition `{}` zone_model id={} not in Hir — at graph_partition_from_hir(): the resolved "
                "`zone_model` `ModelId` is not present in the Hir registry. Common causes: (a) the Hir was constructed "
                "from a document that did not include the model's source file (`<include>` / `-L` missing); (b) an "
                "old ModelId is being re-used after the document was edited. Fix: re-resolve the document with all "
                "`<include>` files present, or remove the stale binding",
                e.partition, e.zone_model);
          },
          [](const UndeclaredPartition& e) {
            return fmt::format(
                "[KIVO-P110] partition_link from_partition={} not declared — at graph_partition_from_hir(): a "
                "`<crosslink>` (or `<partition_link>`) endpoint names a partition id that no `<partition>` declares. "
                "Common causes: (a) typo in the `from_partition` / `to_partition` number; (b) the `<partition "
                "id=\"…\">` was removed but a `<crosslink>` still references it; (c) ids were renumbered after the "
                "model was written. Fix: align the link's partition id with a declared `<partition id>`, or add a "
                "`<partition>` that declares the missing id (partition ids are 1-based; 0 is reserved for "
                "unpartitioned systems)",
                e.id);
          },
      },
      v);
}

// Builds the key used to look up a variable: "pump" with the segments "out" and "p" gives
// "pump.out.p", and no segments give "pump" alone.
std::string format_endpoint_path(const std::string& first, const kivo_core::Segments& further) {
  std::string out = first;
  for (const auto& seg : further) {
    out += '.';
    out += seg;
  }
  return out;
}

model::GraphModel graph_model_from_zone_hir(const kivo_hir::Model& zone) {
  auto graph = model::GraphModel::create("zone_" + zone.name);
  for (const auto& inst : zone.instances) {
    auto node = model::GraphNode::create(inst.name);
    node.kind.text = "instance";
    // Keeps the instance's model as text holding its numeric id, for example "Model#4", not the
    // model's name.
    node.meta["instance_of"] = model::MetaValue{fmt::format("Model#{}", inst.model.value)};
    (void)graph.insert_node(std::move(node));  // a repeated name keeps the first node
  }
  for (size_t k = 0; k < zone.connections.size(); ++k) {
    // The position k goes into the edge name, so two connections between the same instances still
    // get different names.
    const auto& c = zone.connections[k];
    // The paths are built now and captured by value, so the function holds no reference to the
    // zone and can outlive it.
    auto fn = std::make_shared<const model::EdgeFunction>(
        [from = format_endpoint_path(c.from.instance, c.from.path),
         to = format_endpoint_path(c.to.instance, c.to.path)](std::span<const model::VarMap* const> maps) {
          // Expects at least two maps, with the "from" side first, matching the order in which the
          // members are added below.
          const auto a = maps[0]->find(from);
          const auto b = maps[1]->find(to);
          // A variable absent on either side gives NaN, which cannot be mistaken for a met
          // connection. With both present, 3.0 and 2.5 give 0.5, and equal values give 0.
          if (a == maps[0]->end() || b == maps[1]->end()) return std::numeric_limits<double>::quiet_NaN();
          return a->second - b->second;
        });
    std::vector<model::GraphNode> members;
    // Members name only the instances; the rest of each endpoint path lives in the edge function.
    members.push_back(model::GraphNode::create(c.from.instance));
    members.push_back(model::GraphNode::create(c.to.instance));
    (void)graph.insert_edge(model::GraphEdge::create(fmt::format("conn_{}", k), std::move(members), std::move(fn)));
  }
  return graph;
}

kivo_core::Result<GraphPlan, GraphFromHirError> graph_partition_from_hir(const kivo_hir::Hir& hir,
                                                                         kivo_core::ModelId system) {
  using E = GraphFromHirError;
  using kivo_core::err;
  // An unknown system id throws from at() and is not reported through the returned error.
  const kivo_hir::Model& sys = hir.models.at(system.value);
  if (sys.partitions.empty()) return err(E{E::NoPartitions{sys.name}});

  GraphPlan plan;
  plan.zones.reserve(sys.partitions.size());
  std::unordered_set<uint32_t> declared;
  for (const auto& p : sys.partitions) {
    // A partition without a binding makes no zone and its id stays undeclared, so a link that
    // names it is rejected further down. If no partition has a binding and there are no links, the
    // plan succeeds with zero zones.
    if (!p.binding) continue;
    if (!p.binding->zone_model) return err(E{E::NoZoneModel{p.name, p.id}});
    const auto zone_id = p.binding->zone_model->value;
    // Must come before the indexing below, which does not report a bad id: with three models, ids
    // 0 to 2 pass and 3 is refused.
    if (zone_id >= hir.models.size()) return err(E{E::ZoneModelNotInHir{p.name, zone_id}});
    const kivo_hir::Model& zone = hir.models[zone_id];
    ZonePlan z;
    z.name = zone.name;
    z.graph = graph_model_from_zone_hir(zone);
    z.hooks.push_back(HookKind{HookKind::Optimize{200}});
    z.partition_id = p.id;
    plan.zones.push_back(std::move(z));
    // Ids are collected over the whole loop before any link is read, so a link may name partitions
    // in any order.
    declared.insert(p.id);
  }
  plan.cuts.reserve(sys.partition_links.size());
  // A path id outside the table gives an empty text and the link is kept.
  const auto path_text = [&](kivo_core::PathId id) -> std::string {
    return id.value < hir.paths.size() ? hir.paths[id.value] : std::string();
  };
  for (const auto& link : sys.partition_links) {
    // The "from" end is tested first, so its id is the one reported when both ends are undeclared.
    if (!declared.contains(link.from_partition)) return err(E{E::UndeclaredPartition{link.from_partition}});
    if (!declared.contains(link.to_partition)) return err(E{E::UndeclaredPartition{link.to_partition}});
    CutEdge cut;
    cut.from_partition = link.from_partition;
    cut.from_path = path_text(link.from_path);
    cut.to_partition = link.to_partition;
    cut.to_path = path_text(link.to_path);
    // Built after the four fields it reads, for example "cut_p1_a.x_to_p2_b.y". No index enters
    // it, so links with identical ends share a name.
    cut.name = fmt::format("cut_p{}_{}_to_p{}_{}", cut.from_partition, cut.from_path, cut.to_partition, cut.to_path);
    plan.cuts.push_back(std::move(cut));
  }
  plan.meta["source_model"] = sys.name;
  // Counts are stored as text and taken after both loops, so they match the finished lists; zones
  // can be fewer than the model's partitions.
  plan.meta["n_zones"] = std::to_string(plan.zones.size());
  plan.meta["n_cuts"] = std::to_string(plan.cuts.size());
  return plan;
}

}  // namespace kivo_graph::from_hir
