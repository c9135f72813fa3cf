/*
 * Checks the counts, layer texts and component-plan reports by running them on small hand-built
 * structures and comparing the result with exact strings. The first half feeds one five-variable
 * Flat to count, dump_flat, layer_file and layer_text. The second half fills a plan, its
 * attribution, graph and assembly directly, so no solver or parser decides what the reports see.
 * List sizes there are picked to overrun the report limits, which makes the "more" lines part of
 * the expected output.
 */
#include "kivo_cli/cmd_inspect.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kivo::cmd_inspect {
namespace {

using kivo_core::rexpr::RExpr;
using kivo_flat::flat::types::VarInfo;
using kivo_flat::flat::types::VarRole;

// A closing newline ends the last line and adds no empty one: "a\nb\n" gives two entries, while
// "a\n\nb" gives three. Line counts in the tests below rest on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    // Text without a final newline still yields its last piece.
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// x (state), y, d1, d2 (discrete), z; rows mention discrete unknowns and
// repeat x.
Flat fixture() {
  Flat f;
  const auto x = f.symbols.intern({"m", "x"});
  const auto y = f.symbols.intern({"m", "y"});
  const auto d1 = f.symbols.intern({"m", "d1"});
  const auto d2 = f.symbols.intern({"m", "d2"});
  const auto z = f.symbols.intern({"z"});
  // The initial value 1e-7 makes the dump show how small numbers are written, and the discrete
  // variables sit between continuous ones so that their position matters too.
  f.vars = {VarInfo{x, VarRole::State, 1.0}, VarInfo{y, VarRole::Algebraic, 0.5}, VarInfo{d1, VarRole::Discrete, 0},
            VarInfo{d2, VarRole::Discrete, 0}, VarInfo{z, VarRole::Algebraic, 1e-7}};
  // Inserted as b, a.c, a, which is out of name order, so a dump that merely followed insertion
  // would not match the expected text.
  f.params[f.symbols.intern({"b"})] = 2;
  f.params[f.symbols.intern({"a", "c"})] = 1;
  f.params[f.symbols.intern({"a"})] = 3;
  // x occurs once under der and twice as a plain symbol, yet must count as a single entry of the
  // row.
  f.eqs.push_back(RExpr::sub(RExpr::der(x), RExpr::mul(RExpr::sym(x), RExpr::sym(x))));
  f.eqs.push_back(RExpr::sub(RExpr::sym(y), RExpr::add(RExpr::sym(d1), RExpr::sym(d2))));
  f.eqs.push_back(RExpr::sub(RExpr::sym(z), RExpr::sym(y)));
  return f;
}

// 5 variables less 2 discrete ones leave 3 unknowns, and the nonzeros add up as 1 + 1 + 2 = 4.
TEST(InspectCounts, DiscreteUnknownsAndRepeatedMentions) {
  const Counts c = count(fixture());
  EXPECT_EQ(c.vars, 5u);
  EXPECT_EQ(c.discrete, 2u);
  EXPECT_EQ(c.unknowns, 3u);
  EXPECT_EQ(c.equations, 3u);
  // Row 0 mentions x three times (1), row 1 only y among the continuous (1),
  // row 2 z and y (2).
  EXPECT_EQ(c.nnz, 4u);
}

// Variables keep the order of f.vars (m.d1 follows m.y), whereas parameters come sorted by dotted
// name, with a before a.c. The value 1e-7 must appear in plain decimals, not with an exponent.
TEST(FlatDump, UnknownsSortedParametersRows) {
  const Flat f = fixture();
  const std::string text = dump_flat(f);
  const std::string head =
      "  var m.x role=State init=1\n"
      "  var m.y role=Algebraic init=0.5\n"
      "  var m.d1 role=Discrete init=0\n"
      "  var m.d2 role=Discrete init=0\n"
      "  var z role=Algebraic init=0.0000001\n"
      "  param a = 3\n"
      "  param a.c = 1\n"
      "  param b = 2\n";
  // Must be an ASSERT: substr below throws when the text is shorter than head, so the test has to
  // stop here on a mismatch.
  ASSERT_TRUE(text.starts_with(head)) << text;
  // The expected rows are built with render itself, so this checks the numbering, indentation and
  // line ends, not how an expression is printed.
  EXPECT_EQ(text.substr(head.size()), "  eq[0] " + f.eqs[0].render(f.symbols) + "\n  eq[1] " +
                                          f.eqs[1].render(f.symbols) + "\n  eq[2] " + f.eqs[2].render(f.symbols) + "\n");
}

TEST(LayerFiles, NamesAndHeads) {
  const Flat f = fixture();
  kivo_syntax::ast::Document doc;
  doc.name = "d";
  kivo_hir::Hir hir;
  const std::pair<uint8_t, const char*> names[] = {
      {0, "L0-src.kivo"}, {1, "L1-hir.txt"}, {2, "L2-core.txt"}, {3, "L3-struct.txt"}, {4, "L4-flat.txt"}};
  for (const auto& [layer, name] : names) EXPECT_EQ(layer_file(layer), name);
  // Layer 0 returns the source byte for byte; the "\r\n" would reveal any newline conversion.
  EXPECT_EQ(layer_text(0, "<kivo/>\r\n", doc, hir, f, "S"), "<kivo/>\r\n");
  EXPECT_EQ(layer_text(1, "", doc, hir, f, "S"), "; L1 Lhir — document d\n");
  EXPECT_TRUE(layer_text(2, "", doc, hir, f, "S").starts_with("; L2 Lcore — residual equations\n  [0] "));
  // Layer 4 is one header line followed by exactly the dump_flat text, so a change to that format
  // reaches both.
  EXPECT_EQ(layer_text(4, "", doc, hir, f, "S"), "; L4 Lflat — system S\n" + dump_flat(f));
  // Three unknowns to match, three rows: the discrete ones count in the
  // header but not in the matching.
  const std::string l3 = layer_text(3, "", doc, hir, f, "S");
  EXPECT_TRUE(l3.starts_with("; L3 Lstruct — diagnosis\n  unknowns=5 equations=3 well_posed=true\n")) << l3;
}

}  // namespace
}  // namespace kivo::cmd_inspect

namespace kivo::cmd_inspect {
namespace {

namespace cp = kivo_structure::component_plan;

// 25 component blocks b00..b24 with one unknown each; one causal block of 8
// unknowns shared by the first 12 components.
struct PlanFixture {
  Flat flat;
  cp::ComponentPlan plan;
  kivo_structure::causal::CausalPlan causal;
  cp::Attribution attribution;
  kivo_structure::block_graph::BlockGraph graph;
  kivo_structure::assembly::Assembly assembly;

  PlanFixture() {
    // Two-digit names keep sorted and numeric order the same. flat.eqs stays empty, so the
    // equation index i given to each block has no row behind it.
    for (int i = 0; i < 25; ++i) {
      const std::string name = fmt::format("b{:02}", i);
      const auto s = flat.symbols.intern({name, "u"});
      flat.vars.push_back(VarInfo{s, VarRole::Algebraic, 0});
      plan.blocks.push_back(cp::ComponentBlock{name, {static_cast<size_t>(i)}, {s}, {}});
      // b03 is left out on purpose: it covers a block with no attribution entry, which the report
      // has to show with zeros instead of failing.
      if (i != 3) attribution.components[name] = cp::BlockAttribution{1, 0, i < 12 ? 1u : 0u};
    }
    kivo_structure::causal::CausalBlock shared;
    // The unknowns are b00.u to b07.u, so the block holds fewer variables than the 12 instances
    // that share it.
    for (int i = 0; i < 8; ++i) shared.torn_vars.push_back(flat.vars[i].sym);
    causal.blocks.push_back(shared);
    // The 8 has to agree with the size of torn_vars above, since the report prints the count
    // beside the listed names.
    cp::SharedBlock sb{0, {}, 8};
    for (int i = 0; i < 12; ++i) sb.instances.push_back(plan.blocks[i].instance);
    attribution.shared.push_back(sb);
  }
  // PlanParts holds references only, so the fixture must outlive whatever is returned here.
  PlanParts parts() const { return PlanParts{flat, plan, causal, attribution, graph, assembly}; }
};

TEST(ComponentPlanReport, BoundedTextAndFullJson) {
  PlanFixture f;
  const auto text = lines_of(plan_text("S", f.parts()));
  // One headline, 20 blocks, one line for the 5 omitted, two for the shared block, one for the
  // graph and one for the assembly: 26 in all. ASSERT guards the indexing up to text[25].
  ASSERT_EQ(text.size(), 1u + 20 + 1 + 2 + 1 + 1) << plan_text("S", f.parts());
  EXPECT_EQ(text[0], "system `S`: 25 block(s) · 0 coupling row(s) · 0 orphan(s) · 1 shared simultaneous block(s)");
  EXPECT_EQ(text[1], "  `b00`: eqs=1 unknowns=1 interface=0 · explicit=1 local_blocks=0 shared_blocks=1");
  EXPECT_EQ(text[4], "  `b03`: eqs=1 unknowns=1 interface=0 · explicit=0 local_blocks=0 shared_blocks=0");
  EXPECT_EQ(text[20], "  `b19`: eqs=1 unknowns=1 interface=0 · explicit=1 local_blocks=0 shared_blocks=0");
  EXPECT_EQ(text[21], "  … (5 more blocks; use --json for the full list)");
  // The two lists have different limits: 10 of 12 instances and 6 of 8 variables are named, so
  // both end in "+2 more".
  EXPECT_EQ(text[22],
            "  shared block #0 (8 unknowns): b00 ↔ b01 ↔ b02 ↔ b03 ↔ b04 ↔ b05 ↔ b06 ↔ b07 ↔ b08 ↔ b09 … (+2 more)");
  EXPECT_EQ(text[23], "    vars: b00.u, b01.u, b02.u, b03.u, b04.u, b05.u … (+2 more)");
  // The graph has no components at all here, and the largest size is still reported as 1, while
  // the empty assembly reports 0.
  EXPECT_EQ(text[24], "  block graph: 0 explicit edge(s) · 0 coupling(s) · 0 SCC>1 cluster(s) · largest 1 block(s)");
  EXPECT_EQ(text[25], "  assembly: 0 atom(s) · 0 coupling atom(s) · largest 0 block(s)");

  const auto j = nlohmann::json::parse(plan_json("S", f.parts()));
  // The JSON form is not cut: all 25 blocks and all 8 variables must be there.
  EXPECT_EQ(j["blocks"].size(), 25u);
  EXPECT_EQ(j["blocks"][3]["explicit_steps"], 0);
  EXPECT_EQ(j["shared_blocks"][0]["variables"].size(), 8u);
  EXPECT_EQ(j["shared_blocks"][0]["vars"], 8);
  // nlohmann::json keeps object keys sorted, so this list is alphabetical and pins the exact set
  // of top-level keys.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"assembly", "block_graph", "blocks", "coupling_rows", "orphans",
                                            "shared_blocks", "system"}));
}

TEST(ComponentPlanReport, ClustersAtomsAndOrphans) {
  PlanFixture f;
  // Gives seven pairs, {0, 1} to {12, 13}; the first is then replaced by a 12-block cluster. Five
  // clusters are printed, ending with b08 and b09, and the other two are only counted.
  for (size_t c = 0; c < 7; ++c) f.graph.sccs.push_back({2 * c, 2 * c + 1});
  f.graph.sccs[0] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // Of the two atoms only the one with three blocks counts as coupling; the single-block atom adds
  // to the total alone.
  f.assembly.atoms.push_back(kivo_structure::assembly::AssemblyAtom{{0, 1, 2}, {}, {}, {}, {}, 0});
  f.assembly.atoms.push_back(kivo_structure::assembly::AssemblyAtom{{5}, {}, {}, {}, {}, 0});
  f.plan.orphans = {24, 25};
  const std::string text = plan_text("S", f.parts());
  EXPECT_NE(text.find("  block graph: 0 explicit edge(s) · 0 coupling(s) · 7 SCC>1 cluster(s) · largest 12 block(s)\n"
                      "    cluster (12 blocks): b00 ↔ b01 ↔ b02 ↔ b03 ↔ b04 ↔ b05 ↔ b06 ↔ b07 ↔ b08 ↔ b09 … (+2 more)\n"
                      "    cluster (2 blocks): b02 ↔ b03\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("    cluster (2 blocks): b08 ↔ b09\n    … (2 more clusters; use --json for the full list)\n"
                      "  assembly: 2 atom(s) · 1 coupling atom(s) · largest 3 block(s)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" · 2 orphan(s) · "), std::string::npos);
  const auto verdict = orphans_verdict("S", f.plan);
  // Stops the test before error() is read from a successful result.
  ASSERT_FALSE(verdict.ok());
  EXPECT_EQ(verdict.error().render(), "system `S` has 2 unattributable equation(s) — see `plan.orphans`");
  f.plan.orphans.clear();
  EXPECT_TRUE(orphans_verdict("S", f.plan).ok());
}

}  // namespace
}  // namespace kivo::cmd_inspect
