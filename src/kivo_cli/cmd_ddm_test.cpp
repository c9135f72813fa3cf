/*
 * Covers the decomposed solve in three layers. Hand-built models test the request checks, the
 * instance graph and the assignment without running a solver; a hand-filled report pins the text
 * and JSON forms character by character; small XML documents go through the whole command, one
 * solved over declared zones and one refused by the engine. The helpers hir_with, make and
 * instances_model build the inputs, and check turns a result into a string for table comparison.
 */
#include "kivo_cli/cmd_ddm.hpp"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kivo_core/sink.hpp"
#include "kivo_core/units/dim.hpp"
#include "kivo_flat/flat/driver.hpp"
#include "kivo_flat/flat/flat_test_support.hpp"

namespace kivo::cmd_solve {
namespace {

using kivo_core::units::dim::Dim;

// A system model with `instances` instances (and declared zones when asked)
// among a model type of the same name and another system.
kivo_hir::Hir hir_with(size_t instances, bool zoned) {
  // The models go in as type `Plant`, system `Other`, system `Plant`, so the wanted system is at
  // index 2, which a later test uses directly.
  kivo_hir::Hir hir;
  kivo_hir::Model type;
  type.name = "Plant";  // a model type bearing the system's name is never picked
  hir.models.push_back(type);
  kivo_hir::Model other;
  other.name = "Other";
  other.kind = kivo_syntax::ast::ModelKind::System;
  hir.models.push_back(other);
  kivo_hir::Model sys;
  sys.name = "Plant";
  sys.kind = kivo_syntax::ast::ModelKind::System;
  for (size_t i = 0; i < instances; ++i) {
    kivo_hir::Instance inst;
    inst.name = "i" + std::to_string(i);
    sys.instances.push_back(inst);
  }
  if (zoned) {
    kivo_hir::Partition p;
    p.name = "zone";
    p.id = 1;
    sys.partitions.push_back(p);
  }
  hir.models.push_back(sys);
  return hir;
}

// The instance count in the text shows which `Plant` was picked: the model type of that name has
// no instances, so "with 3" can only be the system.
std::string check(const kivo_hir::Hir& hir, std::string_view system, size_t parts) {
  auto r = ddm_auto::check_request(hir, system, parts);
  if (!r) return r.error().render();
  return "ok " + (*r)->name + " with " + std::to_string((*r)->instances.size());
}

TEST(DdmAuto, ChecksBeforeAnyGraph) {
  const auto three = hir_with(3, false);
  const auto zoned = hir_with(3, true);
  const std::string mono =
      " (during automatic partitioning) — one part is the monolithic solve; run `kivo solve` without `--ddm` instead";
  struct Case {
    const kivo_hir::Hir* hir;
    std::string system;
    size_t parts;
    std::string want;
  };
  // Several rows break more than one rule at once and so pin the order of the checks: `Missing`
  // with one part must report the failed lookup, and the zoned model with one part must report the
  // count.
  const std::vector<Case> cases = {
      {&three, "Plant", 3, "ok Plant with 3"},
      {&three, "Plant", 2, "ok Plant with 3"},
      {&three, "Plant", 1, "`--ddm=1`" + mono},
      {&three, "Plant", 0, "`--ddm=0`" + mono},
      // The part count is checked before the model's zones and size.
      {&zoned, "Plant", 1, "`--ddm=1`" + mono},
      {&zoned, "Plant", 2,
       "model `Plant` already declares <partitions>; `--ddm=N` is for automatic partitioning — use plain `--ddm` to "
       "honour the declared zones"},
      {&three, "Plant", 5, "automatic partitioning: model `Plant` has 3 instance(s), cannot split into 5 parts"},
      {&three, "Other", 2, "automatic partitioning: model `Other` has 0 instance(s), cannot split into 2 parts"},
      {&three, "Missing", 1,
       "solve --ddm=N (during model lookup) — system `Missing` is not registered in the HIR by name; this is an "
       "internal invariant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(check(*c.hir, c.system, c.parts), c.want);
  }
}

TEST(DdmCommand, MonolithicCountFailsFirst) {
  const auto hir = hir_with(3, false);
  // An empty Flat is enough, because the request is refused before any unit is looked up.
  const kivo_flat::flat::Flat flat;
  // The first value is a part count of 0, which is not the same as no count: it must reach the
  // automatic path and be refused there. JSON is asked for as well, yet the refusal comes back as
  // an error.
  auto r = cmd_solve_ddm(flat, hir, hir.models[2], DdmFlags{0, false, false, true}, "h");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().render().starts_with("`--ddm=0` (during automatic partitioning)")) << r.error().render();
}

struct Fixture {
  kivo_flat::flat::Flat flat;
  DdmReport report;
};

// Builds a report whose four values each exercise a different case: a declared unit, a declared
// dimensionless variable, a name longer than the padding width, and a value that is not finite.
// The last two names are left out of the symbol table, so they have no unit.
Fixture make() {
  Fixture f;
  const auto p = f.flat.symbols.intern({"pipe", "p"});
  const auto q = f.flat.symbols.intern({"pipe", "q"});
  f.flat.declared_units.emplace(p, {1.0, 0.0, *Dim::base("m")});
  f.flat.declared_dimensionless.insert(q);
  f.report.values = {{"pipe.p", 2.5}, {"pipe.q", -1e-3}, {"abcdefghijklmnopqrstuvwxyz", 0.0},
                     {"nowhere.x", std::numeric_limits<double>::infinity()}};
  f.report.zones = 2;
  f.report.cuts = 1;
  f.report.iterations = 7;
  f.report.residual = 3.25e-11;
  // In milliseconds this is 1.2346, which the JSON test expects as 1.235, so it pins the rounding
  // to three decimals.
  f.report.seconds = 0.0012346;
  f.report.threads = 4;
  return f;
}

TEST(DdmOutput, TextForms) {
  Fixture f = make();
  // Names are padded to 24 characters, so the values line up except after the name of 26 letters,
  // which is followed by a single space.
  EXPECT_EQ(ddm_text(f.report, "Net", false, false),
            "system: Net (4 unknowns, DDM declared: 2 zones / 1 cuts, 7 iters, ‖r‖=3.250e-11)\n"
            "  pipe.p                   2.5000000000e0\n"
            "  pipe.q                   -1.0000000000e-3\n"
            "  abcdefghijklmnopqrstuvwxyz 0.0000000000e0\n"
            "  nowhere.x                inf\n");
  // Setting the count changes only the mode in the head line, from `declared` to `auto 3 parts`;
  // the two zones stay as reported. The `full` flag switches to the shortest digits, 2.5e0 in
  // place of 2.5000000000e0.
  f.report.parts = 3;
  EXPECT_EQ(ddm_text(f.report, "Net", true, false),
            "system: Net (4 unknowns, DDM auto 3 parts: 2 zones / 1 cuts, 7 iters, ‖r‖=3.250e-11)\n"
            "  pipe.p                   2.5e0\n"
            "  pipe.q                   -1e-3\n"
            "  abcdefghijklmnopqrstuvwxyz 0e0\n"
            "  nowhere.x                inf\n");
  // A residual that is not a number must still print, and the summary form must stop after the
  // head line.
  f.report.residual = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(ddm_text(f.report, "Net", false, true),
            "system: Net (4 unknowns, DDM auto 3 parts: 2 zones / 1 cuts, 7 iters, ‖r‖=NaN)\n");
}

TEST(DdmOutput, JsonDocument) {
  Fixture f = make();
  // Pins the whole line, sorted keys included. The dimensionless variable has the unit "1" and
  // counts as covered, so known is 2 of 4, and the infinite value becomes null because JSON has no
  // such number. The engine version is part of the text, so changing that constant means changing
  // this string.
  EXPECT_EQ(ddm_json(f.flat, f.report, "Net", "abc"),
            R"({"apiVersion":"kivo.solve/v1","ddm":{"cuts":1,"iterations":7,"mode":"declared","parts":null,)"
            R"("residual":3.25e-11,"zones":2},"meta":{"converged":true,"docHash":"abc","durationMs":1.235,)"
            R"("engineVersion":"1.9.4","iterations":7,"parallel_mode":"serial","residual":3.25e-11,)"
            R"("residualTolerance":null,"threads":4,"unitCoverage":{"complete":false,"known":2,"total":4}},)"
            R"("system":"Net","unknowns":4,"values":[{"path":"pipe.p","unit":"m","value":2.5},)"
            R"({"path":"pipe.q","unit":"1","value":-0.001},)"
            R"({"path":"abcdefghijklmnopqrstuvwxyz","unit":null,"value":0.0},)"
            R"({"path":"nowhere.x","unit":null,"value":null}]})");
  f.report.parts = 5;
  f.report.residual = std::numeric_limits<double>::infinity();
  // Parsed rather than compared as text, since only the fields affected by the part count and the
  // infinite residual matter here; that residual must be null in both places where it is written.
  const auto doc = nlohmann::json::parse(ddm_json(f.flat, f.report, "Net", "abc"));
  EXPECT_EQ(doc["ddm"]["mode"], "auto");
  EXPECT_EQ(doc["ddm"]["parts"], 5);
  EXPECT_TRUE(doc["ddm"]["residual"].is_null());
  EXPECT_TRUE(doc["meta"]["residual"].is_null());
}

// Two zones joined by one crosslink: a.x = p = 3 feeds b.in, b.y = 2 b.in.
const char* kZoned = R"(<kivo name="d"><modelTypes>
<modelType name="Src"><parameters><parameter name="p" default="3"/></parameters>
  <variables><variable name="x" initial="1"/></variables><equations><equation>x = p</equation></equations></modelType>
<modelType name="Sink"><variables><variable name="in" initial="1"/><variable name="y" initial="1"/></variables>
  <equations><equation>y = 2 * in</equation></equations></modelType>
</modelTypes>
<system name="S"><partitions><partition id="1" name="A"/><partition id="2" name="B"/></partitions>
<instances><instance name="a" type="Src" partition="1"/><instance name="b" type="Sink" partition="2"/></instances>
<links><crosslink from="a.x" to="b.in"/></links></system></kivo>)";

TEST(DdmCommand, DeclaredZonesSolvedAndPrinted) {
  const auto hir = kivo_flat::flat::test_support::hir_of(kZoned);
  const auto system_id = hir.system_id("S");
  ASSERT_TRUE(system_id);
  const kivo_hir::Model& system = hir.models[system_id->value];
  kivo_core::sink::Capture quiet;
  auto flat = kivo_flat::flat::flatten(hir, system, {});
  ASSERT_TRUE(flat.ok());

  // The captured text is fetched before the assertion on the result, so a failed run cannot leave
  // standard output captured.
  testing::internal::CaptureStdout();
  auto text = cmd_solve_ddm(*flat, hir, system, DdmFlags{std::nullopt, false, false, false}, "h");
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(text.ok()) << text.error().render();
  // The compared head stops before the iteration count and the residual, which depend on how the
  // solve proceeds. The three unknowns are a.x, b.in and b.y.
  const std::string head = "system: S (3 unknowns, DDM declared: 2 zones / 1 cuts, ";
  EXPECT_EQ(printed.substr(0, head.size()), head) << printed;
  // The crosslink carries a.x = 3 into b.in, and b.y is twice that, so 3, 3 and 6 show that the
  // zones really exchanged their values.
  EXPECT_EQ(printed.substr(printed.find('\n') + 1),
            "  a.x                      3.0000000000e0\n"
            "  b.in                     3.0000000000e0\n"
            "  b.y                      6.0000000000e0\n");

  testing::internal::CaptureStdout();
  auto json = cmd_solve_ddm(*flat, hir, system, DdmFlags{std::nullopt, false, false, true}, "h");
  const std::string line = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(json.ok());
  // Checks the line feed that the command adds after the JSON object.
  ASSERT_TRUE(line.ends_with("}\n"));
  const auto doc = nlohmann::json::parse(line);
  EXPECT_EQ(doc["ddm"]["mode"], "declared");
  EXPECT_TRUE(doc["ddm"]["parts"].is_null());
  EXPECT_EQ(doc["ddm"]["zones"], 2);
  EXPECT_EQ(doc["unknowns"], 3);
  EXPECT_EQ(doc["values"][2]["path"], "b.y");
  // JSON carries the value with its full digits, so it is compared within a tolerance, while the
  // text above is rounded to ten decimals.
  EXPECT_NEAR(doc["values"][2]["value"].get<double>(), 6.0, 1e-9);
}

TEST(DdmCommand, EngineRefusalIsTheCommandsError) {
  // No declared zones: the engine's own text, unchanged.
  const auto hir = kivo_flat::flat::test_support::hir_of(
      R"(<kivo name="d"><modelTypes><modelType name="M"><variables><variable name="x"/></variables>)"
      R"(<equations><equation>x = 1</equation></equations></modelType></modelTypes>)"
      R"(<system name="S"><instances><instance name="m" type="M"/></instances></system></kivo>)");
  const auto id = hir.system_id("S");
  ASSERT_TRUE(id);
  const kivo_flat::flat::Flat flat;
  kivo_core::sink::Capture quiet;
  // Default flags hold no part count, so this takes the path over declared zones, and the model
  // has none. The empty Flat is never read, because the engine's error returns first.
  auto r = cmd_solve_ddm(flat, hir, hir.models[id->value], DdmFlags{}, "h");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().render().starts_with("ddm: ")) << r.error().render();
}

}  // namespace
}  // namespace kivo::cmd_solve

namespace kivo::ddm_auto {
namespace {

// Makes a model from instance names and pairs of linked names. Names are not checked, so a test
// can repeat one or link to an instance that does not exist.
kivo_hir::Model instances_model(std::vector<std::string> names,
                                std::vector<std::pair<std::string, std::string>> links) {
  kivo_hir::Model m;
  m.name = "Grid";
  for (auto& n : names) {
    kivo_hir::Instance inst;
    inst.name = std::move(n);
    m.instances.push_back(inst);
  }
  for (auto& [a, b] : links) {
    kivo_hir::Connection c;
    // The variable paths are fillers: instance_graph joins instances by name and uses the paths
    // only in the text of a failed edge.
    c.from = {a, {"p", "v"}};
    c.to = {b, {"q"}};
    m.connections.push_back(c);
  }
  return m;
}

TEST(DdmAuto, InstanceGraphJoinsDifferentInstancesOnly) {
  // Link 0 stays inside `a` and link 2 starts at `port`, which is no instance, so only links 1 and
  // 3 become edges. Their names keep the original positions, which leaves the gaps that the test
  // looks for.
  const auto m = instances_model({"a", "b", "c"}, {{"a", "a"}, {"a", "b"}, {"port", "c"}, {"b", "c"}});
  const auto g = instance_graph(m);
  ASSERT_TRUE(g.ok()) << g.error().render();
  EXPECT_EQ(g->name, "Grid");
  EXPECT_EQ(g->node_order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(g->edge_order, (std::vector<std::string>{"__conn1", "__conn3"}));
  const auto& e = g->edge_table.at("__conn1");
  EXPECT_EQ(e.members[0].name, "a");
  EXPECT_EQ(e.members[1].name, "b");
  EXPECT_EQ(kivo_graph::model::link_value_edge_in_graph(*g, e), 0.0);

  // A repeated instance name must fail as a node instead of merging two instances into one.
  const auto twice = instance_graph(instances_model({"x", "y", "x"}, {}));
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().render(), "automatic partitioning: add node `x`: node `x` already exists in graph");
}

TEST(DdmAuto, AssignmentSortedByInstanceName) {
  using A = std::vector<kivo_solve::solve::ddm::PartAssignment>;
  // The hub m seeds part 1, the far node a part 2; n then moves to part 2.
  const auto star = instances_model({"m", "y", "z", "n", "a"}, {{"m", "y"}, {"m", "z"}, {"m", "n"}, {"n", "a"}});
  const auto r = assignment(star, 2);
  ASSERT_TRUE(r.ok()) << r.error().render();
  // Only the link between m and n crosses the parts. The result is ordered by name, although the
  // instances were given as m, y, z, n, a.
  EXPECT_EQ(*r, (A{{"a", 2}, {"m", 1}, {"n", 2}, {"y", 1}, {"z", 1}}));

  // The chain is declared in reverse alphabetical order, so an unsorted result would show. The
  // split falls in the middle, cutting only the link from c2 to b3 and leaving two instances on
  // each side.
  const auto chain = instances_model({"d1", "c2", "b3", "a4"}, {{"d1", "c2"}, {"c2", "b3"}, {"b3", "a4"}});
  const auto c = assignment(chain, 2);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, (A{{"a4", 1}, {"b3", 1}, {"c2", 2}, {"d1", 2}}));
}

}  // namespace
}  // namespace kivo::ddm_auto
