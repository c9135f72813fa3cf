/*
 * Builds small system models by hand, turns them into zone graphs and partition plans, and
 * compares the resulting names, orders and messages exactly. The helpers ahead of the tests make
 * single instances, connections, partitions and links, and one of them joins these into a
 * two-model Hir whose model ids and path ids the tests rely on by position. The zone graph tests
 * call the builder on a lone model, while the plan tests go through graph_partition_from_hir with
 * the system at id 0. Accepted plans are read zone by zone and cut by cut, refused ones only
 * through their error text.
 */
#include "kivo_graph/from_hir.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace kivo_graph::from_hir {
namespace {

using kivo_core::ModelId;
using kivo_core::PathId;

kivo_hir::Instance instance(const char* name, uint32_t model) {
  kivo_hir::Instance i;
  i.name = name;
  i.model = ModelId(model);
  return i;
}

kivo_hir::Connection connection(kivo_core::Endpoint from, kivo_core::Endpoint to) {
  kivo_hir::Connection c;
  c.from = std::move(from);
  c.to = std::move(to);
  return c;
}

// The nested optional tells three cases apart. An empty outer value leaves the partition without a
// binding, an outer value holding an empty inner one gives a binding that lacks its zone model,
// and a number gives a full binding. So std::nullopt means unbound, while
// std::optional<uint32_t>() means bound to nothing.
kivo_hir::Partition partition(const char* name, uint32_t id, std::optional<std::optional<uint32_t>> zone) {
  kivo_hir::Partition p;
  p.name = name;
  p.id = id;
  if (zone) {
    p.binding.emplace();
    if (*zone) p.binding->zone_model = ModelId(**zone);
  }
  return p;
}

// models[0] the system "Plant", models[1] the zone model "Area".
kivo_hir::Hir plant(std::vector<kivo_hir::Partition> partitions, std::vector<kivo_hir::PartitionLink> links) {
  kivo_hir::Hir hir;
  kivo_hir::Model sys;
  sys.name = "Plant";
  sys.kind = kivo_hir::ModelKind::System;
  sys.partitions = std::move(partitions);
  sys.partition_links = std::move(links);
  kivo_hir::Model area;
  area.name = "Area";
  // The ids 7 and 3 have no entry in the two-model list below. That does no harm, because a zone
  // graph records an instance's model id only as text such as "Model#7".
  area.instances = {instance("g", 7), instance("l", 3)};
  area.connections = {connection({"g", {"p"}}, {"l", {"p"}})};
  // Position is identity here: the tests pass ModelId(0) for the system and bind zones to 1, so
  // swapping the two entries would break them.
  hir.models = {sys, area};
  // The interning order matters, because link() refers to these paths by number: "P" has to become
  // path 0 and "Q" path 1.
  hir.intern_path("P");
  hir.intern_path("Q");
  return hir;
}

// Every link runs from path "P" to path "Q" and sets no interface value, so only the partition
// numbers differ between cases.
kivo_hir::PartitionLink link(uint32_t from, uint32_t to) {
  return kivo_hir::PartitionLink{from, to, PathId(0), PathId(1)};
}

// Covers instances, connections and edge values in one model, including a repeated instance name,
// a connection from a node to itself and an endpoint that no instance declares.
TEST(ZoneGraph, NodesPerInstanceAndDifferenceEdgesPerConnection) {
  kivo_hir::Model m;
  m.name = "Area";
  // The second "A" has another model id, which shows that the first instance of a name wins: one
  // node "A" remains and it keeps "Model#7", not "Model#9".
  m.instances = {instance("A", 7), instance("B", 3), instance("A", 9)};
  m.connections = {connection({"A", {"x"}}, {"B", {"y", "z"}}), connection({"A", {"p"}}, {"A", {"q"}}),
                   connection({"port", {}}, {"B", {"w"}})};
  auto g = graph_model_from_zone_hir(m);
  EXPECT_EQ(g.name, "zone_Area");
  EXPECT_EQ(g.node_order, (std::vector<std::string>{"A", "B", "port"}));
  const auto& a = g.node_table.at("A");
  EXPECT_EQ(a.kind.text, "instance");
  EXPECT_EQ(std::get<std::string>(a.meta.at("instance_of").v), "Model#7");
  // No instance is called "port", so its node comes in as a member of the third edge and has the
  // default kind instead of "instance".
  EXPECT_EQ(g.node_table.at("port").kind.text, "device");
  EXPECT_EQ(g.edge_order, (std::vector<std::string>{"conn_0", "conn_1", "conn_2"}));
  // A connection within one instance still needs two members, so the same name fills both places.
  const auto& same = g.edge_table.at("conn_1");
  EXPECT_EQ(same.members[0].name, "A");
  EXPECT_EQ(same.members[1].name, "A");
  EXPECT_EQ(same.kind.text, "coupling");

  const auto& conn0 = g.edge_table.at("conn_0");
  // The value stays not-a-number until both variables exist. Neither is there at first, then only
  // A.x = 5, and once B.y.z = 2 is added the edge gives 5 - 2 = 3. The variables are set on the
  // graph's nodes after building, under the full endpoint path as key.
  EXPECT_TRUE(std::isnan(model::link_value_edge_in_graph(g, conn0)));
  g.node_table.at("A").vars["A.x"] = 5.0;
  EXPECT_TRUE(std::isnan(model::link_value_edge_in_graph(g, conn0)));
  g.node_table.at("B").vars["B.y.z"] = 2.0;
  EXPECT_EQ(model::link_value_edge_in_graph(g, conn0), 3.0);

  // A model without instances or connections is no error; it gives a named graph with nothing in
  // it.
  kivo_hir::Model empty;
  empty.name = "E";
  const auto e = graph_model_from_zone_hir(empty);
  EXPECT_EQ(e.name, "zone_E");
  EXPECT_TRUE(e.node_order.empty() && e.edge_order.empty());
}

// With no further segments there is no trailing dot.
TEST(ZoneGraph, EndpointPaths) {
  EXPECT_EQ(format_endpoint_path("a", {"b", "c"}), "a.b.c");
  EXPECT_EQ(format_endpoint_path("a", {}), "a");
}

// Two partitions share one zone model and an unbound one stands between them, so the test shows
// that zones keep partition order and that the unbound partition is skipped without ending the
// walk.
TEST(PartitionPlan, ZonesPerBoundPartitionAndCutsPerLink) {
  const auto hir = plant({partition("north", 1, std::optional<uint32_t>(1)), partition("loose", 3, std::nullopt),
                          partition("south", 2, std::optional<uint32_t>(1))},
                         {link(1, 2)});
  const auto plan = graph_partition_from_hir(hir, ModelId(0));
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  ASSERT_EQ(plan->zones.size(), 2u);
  for (size_t z = 0; z < 2; ++z) {
    const auto& zone = plan->zones[z];
    // The zone takes the name of its model, not of its partition, so both zones are called "Area"
    // and only partition_id tells them apart.
    EXPECT_EQ(zone.name, "Area");
    // The bound partitions have ids 1 and 2 in list order, which is why the index plus one
    // matches.
    EXPECT_EQ(zone.partition_id, z + 1);
    EXPECT_EQ(zone.graph.name, "zone_Area");
    EXPECT_EQ(zone.graph.node_order, (std::vector<std::string>{"g", "l"}));
    ASSERT_EQ(zone.hooks.size(), 1u);
    const auto* opt = std::get_if<HookKind::Optimize>(&zone.hooks[0].v);
    // Has to stop the test on null, since get_if gives null for any other kind of task and the
    // next line reads through the pointer.
    ASSERT_NE(opt, nullptr);
    EXPECT_EQ(opt->max_iter, 200u);
  }
  ASSERT_EQ(plan->cuts.size(), 1u);
  const auto& cut = plan->cuts[0];
  EXPECT_EQ(cut.name, "cut_p1_P_to_p2_Q");
  EXPECT_EQ(cut.from_partition, 1u);
  EXPECT_EQ(cut.from_path, "P");
  EXPECT_EQ(cut.to_partition, 2u);
  EXPECT_EQ(cut.to_path, "Q");
  EXPECT_FALSE(cut.interface.has_value());
  EXPECT_TRUE(plan->layers.empty() && plan->layers_extra.empty());
  // Counts are stored as text, and "n_zones" counts zones, not partitions: three partitions give
  // "2" here.
  EXPECT_EQ(plan->meta,
            (std::map<std::string, std::string>{{"n_cuts", "1"}, {"n_zones", "2"}, {"source_model", "Plant"}}));
}

// Having partitions that are all unbound differs from having none: the first gives a valid plan
// with zero counts, the second is refused.
TEST(PartitionPlan, UnboundPartitionsOnlyGiveNoZones) {
  const auto plan = graph_partition_from_hir(plant({partition("a", 1, std::nullopt)}, {}), ModelId(0));
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->zones.empty() && plan->cuts.empty());
  EXPECT_EQ(plan->meta.at("n_zones"), "0");
  EXPECT_EQ(plan->meta.at("n_cuts"), "0");
}

// Each case breaks one rule and compares the whole message, so any change of wording in the error
// texts has to be repeated here.
TEST(PartitionPlan, Refusals) {
  const std::string no_partitions =
      "model `Plant` has no partitions; graph layer is opt-in only — at graph_partition_from_hir(): the system model "
      "carries no `<partition>` children, so the HIR → GraphPlan adapter cannot build a `GraphPlan`. Common causes: "
      "(a) the `<model kind=\"system\">` forgot to declare `<partition>` children; (b) the user only set up "
      "`<instance>`s and expected the graph layer to auto-discover zones from the instance graph (it does not). Fix: "
      "add at least one `<partition id=\"…\" name=\"…\" binding=…>` under the system model, or fall back to the "
      "non-graph solve path (`decompose` / direct flat-solve)";
  const std::string no_zone_model =
      "partition `north` (id=4) has no resolved zone_model — at graph_partition_from_hir(): the `<partition "
      "binding.zone_model>` reference did not resolve to a `ModelId` during HIR resolve. Common causes: (a) the "
      "`zone_model` points at a name that was not declared in the same document; (b) the binding was declared before "
      "its `zone_model` and forward-reference is not permitted. Fix: ensure a `<modelType name=\"…\">` exists for "
      "the target and that it is declared earlier in the document, or `<use lib=\"…\">` the library that declares it";
  const std::string not_in_hir =
      "partition `north` zone_model id=99 not in Hir — at graph_partition_from_hir(): the resolved `zone_model` "
      "`ModelId` is not present in the Hir registry. Common causes: (a) the Hir was constructed from a document that "
      "did not include the model's source file (`<include>` / `-L` missing); (b) an old ModelId is being re-used "
      "after the document was edited. Fix: re-resolve the document with all `<include>` files present, or remove the "
      "stale binding";
  // Only the partition id varies in this message, so the cases can show by number which end of the
  // link was reported.
  const auto undeclared = [](uint32_t id) {
    return "[KIVO-P110] partition_link from_partition=" + std::to_string(id) +
           " not declared — at graph_partition_from_hir(): a `<crosslink>` (or `<partition_link>`) endpoint names a "
           "partition id that no `<partition>` declares. Common causes: (a) typo in the `from_partition` / "
           "`to_partition` number; (b) the `<partition id=\"…\">` was removed but a `<crosslink>` still references "
           "it; (c) ids were renumbered after the model was written. Fix: align the link's partition id with a "
           "declared `<partition id>`, or add a `<partition>` that declares the missing id (partition ids are "
           "1-based; 0 is reserved for unpartitioned systems)";
  };
  const auto bound = [](const char* name, uint32_t id) { return partition(name, id, std::optional<uint32_t>(1)); };
  // The cases also fix what is reported when several things could be. A link from 5 to 6 with
  // neither declared names 5, so the from side is checked first. A link that starts at the unbound
  // partition 2 is refused although that partition is listed, since only bound ones count as
  // declared. One bad binding refuses the whole plan even when another partition is fine.
  const struct {
    const char* what;
    kivo_hir::Hir hir;
    std::string text;
  } cases[] = {
      {"no partitions", plant({}, {}), no_partitions},
      {"binding without zone model", plant({bound("a", 1), partition("north", 4, std::optional<uint32_t>())}, {}),
       no_zone_model},
      {"zone model beyond the list", plant({partition("north", 4, std::optional<uint32_t>(99))}, {}), not_in_hir},
      {"to side undeclared", plant({bound("a", 1)}, {link(1, 6)}), undeclared(6)},
      {"both sides undeclared: from first", plant({bound("a", 1)}, {link(5, 6)}), undeclared(5)},
      {"unbound partition is not declared", plant({bound("a", 1), partition("b", 2, std::nullopt)}, {link(2, 1)}),
       undeclared(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto plan = graph_partition_from_hir(c.hir, ModelId(0));
    // Stops here if a plan came back, because there would be no error to read on the next line.
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().text(), c.text);
  }
}

// Partition ids need not be unique: both partitions with id 1 give a zone, and a link whose two
// ends carry the same id still becomes a cut.
TEST(PartitionPlan, RepeatedPartitionIdsBothGiveZonesAndLinksPass) {
  const auto hir = plant({partition("a", 1, std::optional<uint32_t>(1)), partition("b", 1, std::optional<uint32_t>(1))},
                         {link(1, 1)});
  const auto plan = graph_partition_from_hir(hir, ModelId(0));
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->zones.size(), 2u);
  EXPECT_EQ(plan->cuts[0].name, "cut_p1_P_to_p1_Q");
}

}  // namespace
}  // namespace kivo_graph::from_hir
