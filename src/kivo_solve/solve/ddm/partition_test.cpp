// Tests of automatic partitioning: the partitioned copy of a system built
// from an assignment, its refusals in check order, and a solve along an
// assignment against the whole system solved at once.
#include "kivo_solve/solve/ddm/partition.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "kivo_flat/flat/driver.hpp"
#include "kivo_flat/flat/flat_test_support.hpp"
#include "kivo_solve/solve/ddm/ddm_test_support.hpp"
#include "kivo_solve/solve/steady.hpp"

namespace kivo_solve::solve::ddm {
namespace {

using kivo_flat::flat::test_support::hir_of;
using test_support::system_index;
using test_support::types;

// a feeds b inside one part and c across parts, through scalar members.
const std::string kPlant = fmt::format(R"(<kivo name="d">{}
<system name="plant">
  <instances><instance name="a" type="Src"/><instance name="b" type="Sink"/><instance name="c" type="Sink"/></instances>
  <connections><connection from="a.out" to="b.in"/><connection from="a.x" to="c.in"/></connections>
  <equations><equation>b.w = 0.25</equation><equation>c.w = 1</equation></equations>
</system>
</kivo>)",
                                       types("w"));

// Throws rather than returning a sentinel, so a misspelt name stops the test instead of indexing
// past the models.
size_t model_index(const kivo_hir::Hir& hir, std::string_view name) {
  for (size_t i = 0; i < hir.models.size(); ++i)
    if (hir.models[i].name == name) return i;
  throw std::logic_error("no such model in the test document");
}

using Assignment = std::vector<PartAssignment>;

// Checks the partitioned copy and then feeds it to build_zones, so the two steps are shown to
// agree on ids, order and crosslinks. The first case uses parts 2 and 5 to show that ids need not
// be consecutive and that zone names carry the id, not the zone index.
TEST(DdmAuto, PartitionsFromTheAssignmentInAnyOrder) {
  const auto hir = hir_of(kPlant);
  const size_t sys = system_index(hir);
  struct Case {
    Assignment assignment;
    std::vector<std::string> partitions;
    std::vector<std::string> zones;
    std::vector<uint32_t> bound;  // a, b, c
  };
  const Case cases[] = {
      // Unsorted, with an entry that names no instance.
      {{{"c", 5}, {"ghost", 5}, {"a", 2}, {"b", 2}},
       {"2 auto2", "5 auto5"},
       {"plant__ddm_zone2", "plant__ddm_zone5"},
       {2, 2, 5}},
      {{{"b", 1}, {"a", 1}, {"c", 2}}, {"1 auto1", "2 auto2"}, {"plant__ddm_zone1", "plant__ddm_zone2"}, {1, 1, 2}},
  };
  // In the first case c is listed first, yet the expected bindings follow the instance order of
  // the document: a and b in part 2, c in part 5.
  for (const Case& c : cases) {
    auto m = auto_model(hir, sys, c.assignment);
    ASSERT_TRUE(m.ok()) << m.error().text();
    std::vector<std::string> parts;
    for (const auto& p : m->partitions) parts.push_back(fmt::format("{} {}", p.id, p.name));
    EXPECT_EQ(parts, c.partitions);
    std::vector<uint32_t> bound;
    for (const auto& i : m->instances) bound.push_back(i.partition);
    EXPECT_EQ(bound, c.bound);
    ASSERT_EQ(m->connections.size(), 2u);
    EXPECT_FALSE(m->connections[0].is_crosslink);  // a and b share a part
    EXPECT_TRUE(m->connections[1].is_crosslink);
    // The second connection runs from a.x to c.in, so its ends must carry the parts of a and c,
    // which are entries 0 and 2 of `bound`.
    EXPECT_EQ(m->connections[1].from_partition, c.bound[0]);
    EXPECT_EQ(m->connections[1].to_partition, c.bound[2]);
    // build_zones refuses a plain connection that crosses partitions and a crosslink that stays
    // inside one, so success here also confirms the flags set by auto_model.
    auto plan = build_zones(*m);
    ASSERT_TRUE(plan.ok()) << plan.error().text();
    std::vector<std::string> zones;
    for (const auto& z : plan->zones) zones.push_back(z.model.name);
    EXPECT_EQ(zones, c.zones);
    // Zone 0 holds a and b in both cases, because their part has the lower id; the crosslink to c
    // is kept in the plan's links instead.
    ASSERT_EQ(plan->zones[0].model.connections.size(), 1u);  // the plain connection lands in its part's zone
  }
}

// Each case runs on its own copy of the plant and must fail with exactly one message. Several
// cases break more than one rule to pin down the order: the declared partitions come with an empty
// assignment, the repeated entry for b has part 0 both times, and the case that repeats a also
// leaves out c.
TEST(DdmAuto, RefusalsInCheckOrder) {
  const auto base = hir_of(kPlant);
  const size_t sys = system_index(base);
  // Puts the cut between a and c, so connections added between these two reach the endpoint
  // checks.
  const Assignment two_parts = {{"a", 1}, {"b", 1}, {"c", 2}};
  // Builds a connection with its crosslink flag left at the default, as the added rows must look
  // like plain connections for auto_model to examine them.
  const auto conn = [](std::string from, std::vector<std::string> fp, std::string to, std::vector<std::string> tp) {
    kivo_hir::Connection c;
    c.from = kivo_core::Endpoint{std::move(from), std::move(fp)};
    c.to = kivo_core::Endpoint{std::move(to), std::move(tp)};
    return c;
  };
  struct Case {
    const char* what;
    // Edits the system model before the solve; null means that the plant is used unchanged and
    // only the assignment is at fault.
    std::function<void(kivo_hir::Model&)> change;
    Assignment assignment;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"declared partitions",
       [](kivo_hir::Model& m) {
         m.partitions.emplace_back();
         m.partitions.back().id = 1;
       },
       {},
       "model `plant` already declares <partitions>; automatic partitioning would ignore them \xE2\x80\x94 use the "
       "declared zones (plain `--ddm`) or drop them"},
      {"crosslink rows", [](kivo_hir::Model& m) { m.connections[1].is_crosslink = true; }, {},
       "model `plant` has <crosslink> rows but no <partitions>; automatic partitioning refuses to reinterpret them"},
      {"empty assignment", nullptr, {}, "automatic partitioning: empty assignment"},
      {"part 0", nullptr, {{"a", 1}, {"b", 0}, {"b", 0}},
       "automatic partitioning: part ids are 1-based (0 is reserved)"},
      {"duplicate", nullptr, {{"a", 1}, {"b", 2}, {"a", 2}},
       "automatic partitioning: instance `a` appears twice in the assignment"},
      {"instance without a part", nullptr, {{"a", 1}, {"b", 2}},
       "automatic partitioning: instance `c` has no part in the assignment"},
      {"single part", nullptr, {{"a", 1}, {"b", 1}, {"c", 1}, {"ghost", 1}},
       "automatic partitioning: the partitioner produced a single part; run without `--ddm` (monolithic) instead"},
      {"endpoint outside the assignment",
       [&](kivo_hir::Model& m) { m.connections.push_back(conn("a", {"x"}, "zz", {"in"})); }, two_parts,
       "automatic partitioning: connection endpoint `zz` is not an instance"},
      {"assigned name that is no instance",
       [&](kivo_hir::Model& m) { m.connections.push_back(conn("ghost", {"out"}, "c", {"in"})); },
       {{"a", 1}, {"b", 1}, {"c", 2}, {"ghost", 1}},
       "automatic partitioning: connection endpoint `ghost` is not an instance"},
      {"two-segment member",
       [&](kivo_hir::Model& m) { m.connections.push_back(conn("a", {"out"}, "c", {"pin", "v"})); }, two_parts,
       "automatic partitioning would cut `a.out` \xE2\x86\x92 `c.pin.v`: a port-bundle connection carries "
       "flow/potential semantics a scalar cut cannot keep. Declare `<partitions>` + `<crosslink>` explicitly for this "
       "model"},
      {"port member",
       [&](kivo_hir::Model& m) {
         // Starts from a copy of instance c and replaces its name and type, so the remaining
         // fields keep values that came from a parsed document.
         kivo_hir::Instance d = m.instances[2];
         d.name = std::string("d");  // assigning the literal itself trips a false -Wrestrict of g++ 12
         // The index is looked up in `base`, which is valid for the edited copy too, because the
         // cases change a model in place and add none.
         d.model = kivo_core::ModelId(static_cast<uint32_t>(model_index(base, "Ported")));
         m.instances.push_back(std::move(d));
         // The new row comes after the two of the plant, which pass first: a.out to b.in stays in
         // part 1 and a.x to c.in is a scalar cut. The refusal can therefore come only from d.pin,
         // which lies in part 2 while a lies in part 1.
         m.connections.push_back(conn("d", {"pin"}, "a", {"x"}));
       },
       {{"a", 1}, {"b", 1}, {"c", 2}, {"d", 2}},
       "automatic partitioning would cut `d.pin` \xE2\x86\x92 `a.x`: `pin` is a port bundle. Declare `<partitions>` + "
       "`<crosslink>` explicitly"},
      {"member that is no variable on the to end",
       [&](kivo_hir::Model& m) { m.connections.push_back(conn("a", {"p"}, "c", {"nope"})); }, two_parts,
       "automatic partitioning: `c.nope` is not a scalar variable of `Sink`; declare `<partitions>` + `<crosslink>` "
       "explicitly"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one case's edits from reaching the next.
    kivo_hir::Hir hir = base;
    if (c.change) c.change(hir.models[sys]);
    // Going through solve_ddm_auto rather than auto_model also shows that the refusal comes back
    // unchanged, with the "ddm: " prefix added only by text().
    auto r = solve_ddm_auto(hir, sys, c.assignment, DdmOptions{});
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().text(), "ddm: " + c.want) << c.what;
  }
}

// Solves the plant once as a whole and once split into {a, b} and {c}, then compares the values by
// name. The order of the two results need not agree, so nothing is compared by position between
// them.
TEST(DdmAuto, SolveAlongTheAssignmentMatchesTheWholeSystem) {
  const auto hir = hir_of(kPlant);
  const size_t sys = system_index(hir);
  kivo_core::sink::Capture quiet;
  auto flat = kivo_flat::flat::flatten(hir, hir.models[sys], {});
  ASSERT_TRUE(flat.ok()) << kivo_flat::flat::types::to_text(flat.error());
  auto whole = steady::solve_steady(*flat);
  ASSERT_TRUE(whole.ok()) << whole.error().text();

  const Assignment assignment = {{"c", 2}, {"a", 1}, {"b", 1}};
  auto r = solve_ddm_auto(hir, sys, assignment, DdmOptions{});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->zones, 2u);
  // Only a.x to c.in runs between the parts; a.out to b.in stays inside part 1 and is no cut.
  EXPECT_EQ(r->cuts, 1u);
  // Equal sizes together with the lookup of every flat variable below rule out additional entries
  // in the decomposed result, such as a leftover cut parameter.
  ASSERT_EQ(r->values.size(), flat->vars.size());
  for (size_t i = 0; i < flat->vars.size(); ++i) {
    const std::string name = flat->symbols.dotted(flat->vars[i].sym);
    auto it = std::find_if(r->values.begin(), r->values.end(), [&](const auto& p) { return p.first == name; });
    ASSERT_NE(it, r->values.end()) << name;
    // The whole solution is indexed in the order of flat->vars, while the decomposed one is
    // searched by dotted name; the tolerance is absolute.
    EXPECT_NEAR(it->second, (*whole)[i], 1e-8) << name;
  }
}

}  // namespace
}  // namespace kivo_solve::solve::ddm
