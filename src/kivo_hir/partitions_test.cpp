// Tests of partition declarations, crosslink stamping and the partition
// checks: the order of failures, the notes and the endpoint rule.
#include "kivo_hir/partitions.hpp"

#include <gtest/gtest.h>

#include "kivo_core/sink.hpp"

#include <string>
#include <vector>

namespace kivo_hir {
namespace {

namespace ast = kivo_syntax::ast;

// Builds accumulators and a two-model set by hand, runs stamp_partition_links or
// apply_own_partitions on them, and compares the outcome with exact error text, captured notes or
// stamped numbers. The small builders set just the fields a test needs and leave the rest at their
// defaults. Model numbers passed to the instance builder are positions in the set that pump_set
// returns, so the order in which that set is filled matters to the tests using it.
Endpoint ep(std::string head, std::vector<std::string> rest = {}) {
  return Endpoint{std::move(head), std::move(rest)};
}

// The flag is what makes stamping look at the connection: StampedNumbers shows that one without it
// keeps partition 0 at its ends. Both partition numbers start at 0 here, so a nonzero one was
// written by the call under test.
Connection crosslink(Endpoint from, Endpoint to) {
  Connection c;
  c.from = std::move(from);
  c.to = std::move(to);
  c.is_crosslink = true;
  return c;
}

// `model` is not checked against any set, which lets a test name a model that does not exist yet,
// such as 9. Partition 0 means the instance is bound to none.
Instance inst(std::string name, uint32_t model, uint32_t partition) {
  Instance i;
  i.name = std::move(name);
  i.model = ModelId(model);
  i.partition = partition;
  return i;
}

Partition part(uint32_t id, std::string name) {
  Partition p;
  p.id = id;
  p.name = std::move(name);
  return p;
}

// Model 0 "Pump" (leaf) has variable m_dot and port outlet of port type
// "fluid" with p and m; model 1 "Sub" is a system.
Hir pump_set() {
  Hir hir;
  ast::PortTypeDef pt;
  pt.name = "fluid";
  pt.vars.resize(2);
  pt.vars[0].name = "p";
  pt.vars[1].name = "m";
  // `k` goes into the port type's params and not its vars, so that the table can tell a parameter
  // `outlet.k` from the unknowns `outlet.p` and `outlet.m`.
  ast::VarDecl k;
  k.name = "k";
  pt.params.push_back(k);
  hir.port_types.push_back(pt);
  Model pump;
  pump.name = "Pump";
  Var v;
  v.name = "m_dot";
  pump.vars.push_back(v);
  Port q;
  q.name = "outlet";
  // Position 0 is the "fluid" type pushed above. The port's own `vars` list stays empty, so a
  // check that accepts `outlet.p` must have found `p` through the port type.
  q.port_type = PortTypeId(0);
  pump.ports.push_back(q);
  hir.models.push_back(pump);
  Model sub;
  sub.name = "Sub";
  // The kind is what the last table row depends on: `q` and `r` name nothing in Sub, yet the link
  // passes because the instances are systems.
  sub.kind = ModelKind::System;
  hir.models.push_back(sub);
  return hir;
}

TEST(PartitionsTest, StampAndCheck) {
  struct Case {
    const char* label;
    std::vector<Instance> instances;
    std::vector<Connection> connections;
    std::vector<Partition> partitions;
    std::string want_error;  // debug text; empty: success
    // Compared with the whole captured text, so an empty string also asserts that no note was
    // written.
    std::string want_notes;
  };
  const auto link = [](const char* a, std::vector<std::string> ra, const char* b,
                       std::vector<std::string> rb) {
    return crosslink(ep(a, std::move(ra)), ep(b, std::move(rb)));
  };
  // Several rows pin down an order as well. With partitions 1 and 2 declared and instances in 1
  // and 3, partition 2 is empty, yet no note is expected: the undeclared partition 3 fails first.
  // The first row uses an undeclared partition and unknown endpoints and still passes, because an
  // empty partition list turns the checks off. Two ends in partition 0 do not count as sharing a
  // partition.
  const std::vector<Case> cases = {
      {"no declarations: nothing checked", {inst("a", 0, 5), inst("b", 0, 5)},
       {link("a", {"x"}, "b", {"y"})}, {}, "", ""},
      {"id 0 declared", {}, {}, {part(1, "one"), part(0, "zero")}, "PartitionReservedZero", ""},
      {"undeclared partition", {inst("a", 0, 1), inst("b", 0, 3)}, {}, {part(1, "x"), part(2, "y")},
       R"(PartitionUndeclared { instance: "b", partition: 3 })", ""},
      {"empty partition gives a note", {inst("a", 0, 1), inst("z", 0, 0)}, {},
       {part(1, "x"), part(2, "y")}, "", "kivo: note [KIVO-P110] \xE2\x80\x94 partition 2 (`y`) has no instances\n"},
      {"same partition", {inst("a", 0, 2), inst("b", 0, 2)}, {link("a", {"m_dot"}, "b", {"m_dot"})},
       {part(2, "two")}, R"(LinkSamePartition { from: "a", to: "b", partition: 2 })", ""},
      {"two unpartitioned ends", {inst("a", 0, 0), inst("b", 0, 0), inst("c", 0, 1)},
       {link("a", {"m_dot"}, "b", {"m_dot"})}, {part(1, "one")}, "", ""},
      {"endpoints that pass",
       {inst("pump", 0, 1), inst("other", 0, 2)},
       {link("pump", {"m_dot"}, "other", {"outlet"}), link("pump", {"outlet", "p"}, "other", {}),
        link("pump", {"outlet", "m"}, "other", {"m_dot"})},
       {part(1, "a"), part(2, "b")}, "", ""},
      {"unknown port variable", {inst("pump", 0, 1), inst("other", 0, 2)},
       {link("pump", {"outlet", "T"}, "other", {"m_dot"})}, {part(1, "a"), part(2, "b")},
       R"(LinkEndpointNotAnUnknown { from: "pump", to: "other", endpoint: "pump.outlet.T" })", ""},
      {"a partial member name fails", {inst("pump", 0, 1), inst("other", 0, 2)},
       {link("other", {"m_dot"}, "pump", {"out"})}, {part(1, "a"), part(2, "b")},
       R"(LinkEndpointNotAnUnknown { from: "other", to: "pump", endpoint: "pump.out" })", ""},
      {"port-type parameters are not unknowns", {inst("pump", 0, 1), inst("other", 0, 2)},
       {link("pump", {"outlet", "k"}, "other", {"m_dot"})}, {part(1, "a"), part(2, "b")},
       R"(LinkEndpointNotAnUnknown { from: "pump", to: "other", endpoint: "pump.outlet.k" })", ""},
      {"a variable of the system itself", {inst("pump", 0, 1)},
       {link("pump", {"m_dot"}, "", {"y"})}, {part(1, "a")},
       R"(LinkEndpointNotAnUnknown { from: "pump", to: "", endpoint: "y" })", ""},
      {"system instances are not checked", {inst("s1", 1, 1), inst("s2", 1, 2)},
       {link("s1", {"q"}, "s2", {"r"})}, {part(1, "a"), part(2, "b")}, "", ""},
  };
  const Hir hir = pump_set();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Stamping writes into the connections, so each case works on fresh copies and the table stays
    // unchanged.
    DeclAccumulators acc;
    acc.instances = c.instances;
    acc.connections = c.connections;
    acc.partitions = c.partitions;
    // Must exist before the call, or the notes would not land in it.
    kivo_core::sink::Capture cap;
    auto r = stamp_partition_links(acc, hir);
    // Success is mapped to the empty string, so a single comparison covers both an unexpected
    // failure and a missing one.
    EXPECT_EQ(r.ok() ? "" : debug_text(r.error()), c.want_error);
    EXPECT_EQ(cap.text(), c.want_notes);
  }
}

TEST(PartitionsTest, StampedNumbers) {
  const Hir hir = pump_set();
  DeclAccumulators acc;
  // No partitions are declared here, so the numbers 5, 1 and 7 and the endpoints `x` and `y` go
  // unchecked while stamping still takes place.
  acc.instances = {inst("a", 0, 5), inst("b", 0, 1), inst("b", 0, 7)};
  Connection plain;
  plain.from = ep("a");
  plain.to = ep("b");
  acc.connections = {crosslink(ep("a", {"x"}), ep("b", {"y"})), plain,
                     crosslink(ep("nobody"), ep("a"))};
  ASSERT_TRUE(stamp_partition_links(acc, hir).ok());
  EXPECT_EQ(acc.connections[0].from_partition, 5u);
  EXPECT_EQ(acc.connections[0].to_partition, 7u);  // the later of two b wins
  EXPECT_EQ(acc.connections[1].from_partition, 0u);  // plain connections untouched
  // An end whose head names no instance is stamped 0 and is not an error by itself.
  EXPECT_EQ(acc.connections[2].from_partition, 0u);
  EXPECT_EQ(acc.connections[2].to_partition, 5u);
}

TEST(PartitionsTest, OwnDeclarationsMergeById) {
  Hir hir;
  // Binding paths are looked up, not added: `T` has to be known beforehand, as the failing `never`
  // below shows.
  hir.intern_path("T");
  hir.model_by_name.insert_or_assign("Zone", ModelId(0));
  DeclAccumulators acc;
  acc.partitions = {part(1, "inh1"), part(2, "inh2")};
  ast::PartitionDecl two;
  two.id = 2;
  two.name = "own2";
  ast::PartitionDecl three;
  three.id = 3;
  three.name = "own3";
  // An unknown zone model is accepted and leaves `zone_model` absent, unlike an unknown path,
  // which fails.
  three.binding = ast::PartitionBinding{"NoSuchModel", {"T"}, {{"T", 0.5}}};
  // Given as 3 then 2 on purpose. The inherited entry 2 is replaced where it stands and 3 comes
  // after it, so the result is 1, 2, 3 whatever the written order.
  std::vector<ast::PartitionDecl> decls = {three, two};
  ASSERT_TRUE(apply_own_partitions(hir, decls, acc).ok());
  ASSERT_EQ(acc.partitions.size(), 3u);
  EXPECT_EQ(acc.partitions[0].name, "inh1");
  EXPECT_EQ(acc.partitions[1].name, "own2");
  EXPECT_EQ(acc.partitions[2].name, "own3");
  ASSERT_TRUE(acc.partitions[2].binding.has_value());
  EXPECT_FALSE(acc.partitions[2].binding->zone_model.has_value());
  EXPECT_EQ(acc.partitions[2].binding->weighted_paths.at(0).second, 0.5);

  ast::PartitionDecl bad;
  bad.id = 4;
  // "Zone" is a registered name, which leaves the path as the one thing that can fail.
  bad.binding = ast::PartitionBinding{"Zone", {"never"}, {}};
  decls = {bad};
  auto r = apply_own_partitions(hir, decls, acc);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(debug_text(r.error()), R"(UnknownPath("never"))");
}

TEST(PartitionsTest, MessageTexts) {
  // Checks the text meant for users through to_text; the table above compares the debug form.
  EXPECT_EQ(to_text(HirError::PartitionUndeclared{"b", 3}),
            "[KIVO-P110] instance `b` references undeclared partition 3; declare "
            "`<partition id=\"3\" .../>` or assign a declared partition id");
}

TEST(PartitionsTest, UnresolvedModelTypeFailsCleanly) {
  // An instance of a type not in the set yet (declared later) is never read
  // out of range; without a source the check fails with a message.
  const Hir hir = pump_set();
  DeclAccumulators acc;
  acc.instances = {inst("a", 9, 1), inst("b", 0, 2)};
  // The `b` end is a valid variable of Pump, so the failure can come only from the end whose model
  // 9 lies outside the two-model set.
  acc.connections = {crosslink(ep("b", {"m_dot"}), ep("a", {"x"}))};
  acc.partitions = {part(1, "a"), part(2, "b")};
  auto r = stamp_partition_links(acc, hir);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(to_text(r.error()),
            "internal error during HIR resolve: an instance of model #9 is checked before that "
            "model type is resolved \xE2\x80\x94 this is a fault of the resolver, not of the "
            "document; report it with the document that triggered it");
  // With a source that knows the later type, the check reads it.
  Model later;
  later.name = "Later";
  Var x;
  x.name = "x";
  later.vars.push_back(x);
  // The source must answer for model 0 too, since `b` is still a Pump. It hands out pointers into
  // `later` and `hir`, which both outlive the call.
  const ModelSource source = [&](ModelId id) -> Result<const Model*, HirError> {
    if (id == ModelId(9)) return &later;
    return &hir.models.at(id.index());
  };
  // Runs on the accumulators already stamped by the failed call; stamping again from the same
  // instances is harmless to the result.
  EXPECT_TRUE(stamp_partition_links(acc, hir, source).ok());
}

}  // namespace
}  // namespace kivo_hir
