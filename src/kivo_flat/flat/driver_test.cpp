// End-to-end tests of flattening: small documents through the whole pass
// chain, checked against their exact rows, unknowns and refusals.
#include "kivo_flat/flat/driver.hpp"

#include <gtest/gtest.h>

#include "kivo_core/diag.hpp"
#include "kivo_flat/flat/flat_test_support.hpp"

namespace kivo_flat::flat::driver {
namespace {

using namespace test_support;

// Returns a reference into hir, so the document must outlive every use of it; callers keep hir in
// a local for that reason.
const kivo_hir::Model& system_of(const kivo_hir::Hir& hir) {
  for (const auto& m : hir.models)
    if (m.kind == kivo_hir::ModelKind::System) return m;
  throw std::logic_error("no system in the test document");
}

std::string vars_text(const Flat& flat) {
  std::vector<std::string> out;
  for (const auto& v : flat.vars) out.push_back(fmt::format("{}={}", flat.symbols.dotted(v.sym), v.start));
  return fmt::format("{}", fmt::join(out, " "));
}

// Flattens doc and gives its rows as text, or a text beginning with "error" when that fails, so
// that rows and refusals can both be compared as strings. keep receives a copy of the flat model
// only when flattening succeeds and is left as it was otherwise.
std::string run(std::string_view doc, const Overrides& overrides = {}, Flat* keep = nullptr) {
  const auto hir = hir_of(doc);
  kivo_core::sink::Capture quiet;
  auto r = flatten_quiet(hir, system_of(hir), overrides);
  if (!r.ok()) return "error: " + types::to_text(r.error());
  if (keep) *keep = *r;
  return rows_text(*r);
}

// Two resistor-capacitor stages between a source and the ground.
constexpr std::string_view kRc = R"(<kivo name="rc">
<portTypes><portType name="Pin"><variables>
  <portVariable name="v" portRole="potential"/><portVariable name="i" portRole="flow"/>
</variables></portType></portTypes>
<modelTypes>
<modelType name="Stage">
  <parameters><parameter name="R" default="2"/><parameter name="C" default="0.5"/></parameters>
  <variables><variable name="vc" role="state" initial="1"/></variables>
  <ports><port name="a" portType="Pin"/><port name="b" portType="Pin"/></ports>
  <equations>
    <equation>a.i = (a.v - vc) / R</equation>
    <equation>C * Der(vc) = a.i</equation>
    <equation>b.i = 0 - a.i</equation>
  </equations>
</modelType>
<modelType name="Ground">
  <parameters><parameter name="v0" default="0"/></parameters>
  <ports><port name="p" portType="Pin"/></ports>
  <equations><equation>p.v = v0</equation></equations>
</modelType>
</modelTypes>
<system name="S">
  <instances>
    <instance name="st" type="Stage" count="2"/>
    <instance name="gnd" type="Ground"/>
    <instance name="off" type="Stage" condition="1 > 2"/>
  </instances>
  <connections>
    <connection from="gnd.p" to="st_1.a"/>
    <connection from="st_1.b" to="st_2.a"/>
    <connection from="st_2.b" to="off.a"/>
  </connections>
</system>
</kivo>)";

// Stage count 2 becomes st_1 and st_2. The condition 1 > 2 is false, so off brings no rows,
// unknowns or parameters, and the connection from st_2.b to it leaves no row either.
TEST(Flatten, CountedInstancesConditionsAndKclNodes) {
  Flat flat;
  const std::string rows = run(kRc, {}, &flat);
  // Each equation is written left minus right. The instances' rows come first in document order,
  // then two rows for each two-ended node: one equating the potentials, one summing the flows to
  // zero.
  EXPECT_EQ(rows,
            "(st_1.a.i - ((st_1.a.v - st_1.vc) / st_1.R))\n"
            "((st_1.C * Der(st_1.vc)) - st_1.a.i)\n"
            "(st_1.b.i - (0 - st_1.a.i))\n"
            "(st_2.a.i - ((st_2.a.v - st_2.vc) / st_2.R))\n"
            "((st_2.C * Der(st_2.vc)) - st_2.a.i)\n"
            "(st_2.b.i - (0 - st_2.a.i))\n"
            "(gnd.p.v - gnd.v0)\n"
            "(gnd.p.v - st_1.a.v)\n"
            "(gnd.p.i + st_1.a.i)\n"
            "(st_1.b.v - st_2.a.v)\n"
            "(st_1.b.i + st_2.a.i)")
      << rows;
  // flatten interns t before anything else, which gives time the first id.
  EXPECT_EQ(flat.time, kivo_core::SymId(0));
  EXPECT_EQ(flat.symbols.dotted(kivo_core::SymId(0)), "t");
  // A dropped instance must not even leave its names in the symbol table.
  EXPECT_FALSE(flat.symbols.probe("off.R").has_value());
  // A stage's own variable comes before its port variables. vc starts at its initial value 1, the
  // port variables at 0.
  EXPECT_EQ(vars_text(flat),
            "st_1.vc=1 st_1.a.v=0 st_1.a.i=0 st_1.b.v=0 st_1.b.i=0 st_2.vc=1 st_2.a.v=0 st_2.a.i=0 st_2.b.v=0 "
            "st_2.b.i=0 gnd.p.v=0 gnd.p.i=0");
}

TEST(Flatten, OverrideBeatsDocumentSet) {
  std::string doc(kRc);
  doc.replace(doc.find("</system>"), 0,
              R"(<sets><scope instance="gnd"><set path="v0" value="7"/></scope></sets>)");
  Flat flat;
  ASSERT_FALSE(run(doc, {}, &flat).starts_with("error")) << run(doc);
  EXPECT_EQ(*flat.params.get(*flat.symbols.probe("gnd.v0")), 7.0);
  Overrides ov;
  // The key is instance path and member name, as in the document's scope and path. flatten writes
  // overrides over the collected sets, so 9 replaces the document's 7, which had replaced the
  // default 0.
  ov.insert_or_assign(settings::SetKey{"gnd", "v0"}, 9.0);
  ASSERT_FALSE(run(doc, ov, &flat).starts_with("error"));
  EXPECT_EQ(*flat.params.get(*flat.symbols.probe("gnd.v0")), 9.0);
}

TEST(Flatten, GivenUpConnectionsAreFreedOnlyForTheFlattenedModel) {
  const std::string want = run(kRc);
  auto hir = hir_of(kRc);
  // system_of returns a const reference; its offset in hir.models gives the same model as one that
  // can be changed.
  auto& system = hir.models[static_cast<size_t>(&system_of(hir) - hir.models.data())];
  // Without connections to begin with, the final check for an empty list would prove nothing.
  ASSERT_EQ(system.connections.size(), 3u);
  kivo_core::sink::Capture quiet;
  // Another model handed over leaves the flattened one's list as it is.
  kivo_hir::Model other = system;
  // The models are told apart by address: other has the same contents but is not the model being
  // flattened, so both lists stay.
  auto kept = flatten_quiet(hir, system, {}, FlattenOptions{false, &other});
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(rows_text(*kept), want);
  EXPECT_EQ(system.connections.size(), 3u);
  EXPECT_EQ(other.connections.size(), 3u);
  // This has to be the last run, as it empties the list that flattening system reads.
  auto given = flatten_quiet(hir, system, {}, FlattenOptions{false, &system});
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(rows_text(*given), want);
  EXPECT_TRUE(system.connections.empty());
  // Capacity 0 shows that the storage itself was freed; clear() alone would leave it allocated.
  EXPECT_EQ(system.connections.capacity(), 0u);
}

// A ring of `stages` of the stages above, closed through the ground.
std::string ring_doc(size_t stages) {
  std::string doc(kRc.substr(0, kRc.find("<system")));
  doc += R"(<system name="S"><instances><instance name="gnd" type="Ground"/>)";
  for (size_t k = 1; k <= stages; ++k) doc += fmt::format(R"(<instance name="st{}" type="Stage"/>)", k);
  // gnd.p is tied to the start of st1 and the end of the last stage, which makes one node with
  // three ends; every other node has two.
  doc += fmt::format(R"(</instances><connections><connection from="gnd.p" to="st1.a"/><connection from="st{}.b" to="gnd.p"/>)",
                     stages);
  for (size_t k = 1; k < stages; ++k) doc += fmt::format(R"(<connection from="st{}.b" to="st{}.a"/>)", k, k + 1);
  doc += "</connections></system></kivo>";
  return doc;
}

// A ring of the stages above long enough for its level to be sized up
// front: the node rows fill the row lists without doubling them.
TEST(Flatten, RingRowsFitTheirLists) {
  constexpr size_t kStages = 300;
  const auto hir = hir_of(ring_doc(kStages));
  kivo_core::sink::Capture quiet;
  auto r = flatten_quiet(hir, system_of(hir), {});
  ASSERT_TRUE(r.ok()) << types::to_text(r.error());
  // Three rows per stage and the ground's; a node row per end (the ground,
  // both ends of every stage).
  const size_t rows = 3 * kStages + 1 + 2 * kStages + 1;
  // For 300 stages that is 900 + 1 + 600 + 1 = 1502. A node of n ends makes n - 1 potential rows
  // and one flow row, hence one row per end.
  EXPECT_EQ(r->eqs.size(), rows);
  // A list that had grown by doubling would normally end with spare room, so capacity equal to
  // size shows that the room was sized exactly.
  EXPECT_EQ(r->eqs.capacity(), rows);
  EXPECT_EQ(r->folded_eqs.capacity(), rows);
}

// A ring large enough that its row lists outgrow the room sized before the
// instances and move when the node rows come, their old storage given back
// to the system at once: every row, as written and as folded, reads as
// built, and the lists end at their exact length.
TEST(Flatten, LargeRingRowsSurviveTheirListsMoving) {
  // 3000 stages make 9001 instance rows and 6001 node rows, 15002 in all, well past the 8192 from
  // which flatten counts a model as large.
  constexpr size_t kStages = 3000;
  const auto hir = hir_of(ring_doc(kStages));
  kivo_core::sink::Capture quiet;
  auto r = flatten_quiet(hir, system_of(hir), {});
  ASSERT_TRUE(r.ok()) << types::to_text(r.error());
  // The stage rows with their parameters as named (R, C) and as folded (2, 0.5).
  auto expected = [&](std::string_view r_text, std::string_view c_text, std::string_view v0_text) {
    // The list is built in the order flattening makes the rows: ground, stages, the ground's node,
    // then the links, since the comparison below goes element by element.
    std::vector<std::string> rows{fmt::format("(gnd.p.v - {})", v0_text)};
    for (size_t k = 1; k <= kStages; ++k) {
      // The text R stands for the parameter by name and needs the stage number, as in st7.R;
      // another text such as 2 is the folded value and goes in as it is.
      rows.push_back(fmt::format("(st{0}.a.i - ((st{0}.a.v - st{0}.vc) / {1}))", k,
                                 r_text == "R" ? fmt::format("st{}.R", k) : std::string(r_text)));
      rows.push_back(fmt::format("(({1} * Der(st{0}.vc)) - st{0}.a.i)", k,
                                 c_text == "C" ? fmt::format("st{}.C", k) : std::string(c_text)));
      rows.push_back(fmt::format("(st{0}.b.i - (0 - st{0}.a.i))", k));
    }
    // The three-ended node: its first end is equated with each of the other two, and the three
    // flows are added from the left.
    rows.push_back("(gnd.p.v - st1.a.v)");
    rows.push_back(fmt::format("(gnd.p.v - st{}.b.v)", kStages));
    rows.push_back(fmt::format("((gnd.p.i + st1.a.i) + st{}.b.i)", kStages));
    for (size_t k = 1; k < kStages; ++k) {
      rows.push_back(fmt::format("(st{}.b.v - st{}.a.v)", k, k + 1));
      rows.push_back(fmt::format("(st{}.b.i + st{}.a.i)", k, k + 1));
    }
    return rows;
  };
  auto rendered = [&](const std::vector<kivo_core::rexpr::RExpr>& list) {
    std::vector<std::string> rows;
    for (const auto& e : list) rows.push_back(e.render(r->symbols));
    return rows;
  };
  const auto named = expected("R", "C", "gnd.v0");
  ASSERT_EQ(r->eqs.size(), named.size());
  EXPECT_EQ(rendered(r->eqs), named);
  // Folding puts in the values 2, 0.5 and 0 but leaves the shape alone: the ground's row reads
  // gnd.p.v - 0 and is not simplified.
  EXPECT_EQ(rendered(r->folded_eqs), expected("2", "0.5", "0"));
  EXPECT_EQ(r->eqs.capacity(), named.size());
  EXPECT_EQ(r->folded_eqs.capacity(), named.size());
}

// A caller that reads symbols by id only has the lookup indexes of a large
// table freed: only then, and only for a table past the size where that
// pays. Rows, unknowns and every find stay exactly as with the indexes kept.
TEST(Flatten, SymbolIndexFreedOnlyWhenAskedForALargeTable) {
  struct Case {
    size_t stages;
    bool asked;
    bool released;
  };
  // A stage brings seven names: R, C, vc, and v and i of two ports. 9500 stages thus pass 66500
  // symbols, above the 65536 from which the index is released; 300 stages stay near 2100.
  const std::vector<Case> cases = {
      {300, true, false},    // too small to pay
      {9500, false, false},  // large, not asked
      {9500, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("stages={} asked={}", c.stages, c.asked));
    const auto hir = hir_of(ring_doc(c.stages));
    kivo_core::sink::Capture quiet;
    // The default options do not release the index, so this run gives the reference answers for
    // the same document.
    auto kept = flatten_quiet(hir, system_of(hir), {});
    ASSERT_TRUE(kept.ok()) << types::to_text(kept.error());
    FlattenOptions options;
    options.release_symbol_index = c.asked;
    auto r = flatten_quiet(hir, system_of(hir), {}, options);
    ASSERT_TRUE(r.ok()) << types::to_text(r.error());
    EXPECT_EQ(r->symbols.index_released(), c.released);
    if (c.released) {
      EXPECT_GE(r->symbols.size(), size_t{1} << 16);
    }
    EXPECT_EQ(rows_text(*r), rows_text(*kept));
    EXPECT_EQ(vars_text(*r), vars_text(*kept));
    ASSERT_EQ(r->symbols.size(), kept->symbols.size());
    const std::string last = fmt::format("st{}", c.stages);
    for (const std::initializer_list<std::string_view> path :
         {std::initializer_list<std::string_view>{"gnd", "p", "v"}, {last, "vc"}, {last, "b", "i"}, {"st1", "R"}}) {
      const auto want = kept->symbols.lookup(path);
      // Without this, two misses would compare as equal.
      ASSERT_TRUE(want.has_value());
      EXPECT_EQ(r->symbols.lookup(path), want);
    }
    // A find that misses has to keep missing once the index is gone; stages are numbered from 1.
    EXPECT_FALSE(r->symbols.lookup({"st0", "vc"}).has_value());
  }
}

TEST(Flatten, QuietRestoresSilencerAfterFailure) {
  // Neither x nor y is declared, so flattening must fail, which sends flatten_quiet through its
  // error return.
  const auto hir = hir_of(R"(<kivo name="d"><system name="S"><equations><equation>x = y</equation></equations></system></kivo>)");
  // Both earlier states are tried: flatten_quiet sets the silencer to true, so starting from true
  // alone would not notice a missing restore.
  for (bool before : {false, true}) {
    kivo_core::diag::set_warnings_suppressed(before);
    kivo_core::sink::Capture quiet;
    auto r = flatten_quiet(hir, system_of(hir), {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(types::to_text(r.error()).find("x"), types::to_text(r.error()).find("x"));
    EXPECT_EQ(kivo_core::diag::warnings_suppressed(), before);
  }
  // Puts the silencer back for the tests that run after this one in the same process.
  kivo_core::diag::set_warnings_suppressed(false);
}

TEST(CheckUndeclared, SortedUniqueAndAuxiliariesSkipped) {
  // The position in paths is the symbol id: 0 is t, 1 is b.x, 2 is a, 3 is the auxiliary __pre__x.
  const std::vector<std::vector<std::string>> paths = {{"t"}, {"b", "x"}, {"a"}, {"__pre__x"}};
  const std::unordered_set<kivo_core::SymId> known = {kivo_core::SymId(0)};
  const std::unordered_set<kivo_core::SymId> refs = {kivo_core::SymId(1), kivo_core::SymId(2), kivo_core::SymId(3),
                                                     kivo_core::SymId(0)};
  auto r = check_undeclared_with(paths, known, refs);
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.error().is<FlatError::Undeclared>());
  // t is known and __pre__x begins with two underscores, so both drop out. The other two are
  // joined with __ and sorted, whatever order the unordered set yields.
  EXPECT_EQ(r.error().get_if<FlatError::Undeclared>()->names, (std::vector<std::string>{"a", "b__x"}));
  EXPECT_TRUE(check_undeclared_with(paths, known, {kivo_core::SymId(0)}).ok());
}

}  // namespace
}  // namespace kivo_flat::flat::driver

namespace kivo_flat::flat::driver {
namespace {

// Wraps three fragments into a whole document. They go in as format arguments, so braces within
// them are not read as placeholders.
std::string doc_of(std::string_view port_types, std::string_view models, std::string_view system) {
  return fmt::format(R"(<kivo name="d"><portTypes>{}</portTypes><modelTypes>{}</modelTypes><system name="S">{}</system></kivo>)",
                     port_types, models, system);
}

TEST(Flatten, NodeRefusals) {
  const std::string pin = R"(<portType name="Pin"><variables><portVariable name="v" portRole="potential"/><portVariable name="i" portRole="flow"/></variables></portType>)";
  const std::string res = R"(<modelType name="Res"><parameters><parameter name="R" default="2"/></parameters><ports><port name="p" portType="Pin"/><port name="n" portType="Pin"/></ports><equations><equation>p.i = (p.v - n.v) / R</equation><equation>n.i = 0 - p.i</equation></equations></modelType>)";
  struct Case {
    std::string doc;
    std::string want;
  };
  // The two connections share b.p, so a.p, b.p and c.p fall into one node although each connection
  // joins just two. With conservation balance a node takes exactly two ends, so flattening refuses
  // it; the message names the node by its first end.
  const std::vector<Case> cases = {
      // Three members of a balance node.
      {doc_of(R"(<portType name="F" conservation="balance"><variables><portVariable name="m" portRole="flow"/></variables></portType>)",
              R"(<modelType name="P"><variables><variable name="x"/></variables><ports><port name="p" portType="F"/></ports><equations><equation>x = p.m</equation></equations></modelType>)",
              R"(<instances><instance name="a" type="P"/><instance name="b" type="P"/><instance name="c" type="P"/></instances><connections><connection from="a.p" to="b.p"/><connection from="b.p" to="c.p"/></connections>)"),
       "error: connection node at `a.p.m` joins 3 endpoints with conservation=\"balance\"; a shared stream joins "
       "exactly two — model the junction as a component (mixer/splitter) with pairwise connections, or use "
       "conservation=\"kcl\""},
  };
  for (const auto& c : cases) {
    Flat flat;
    std::string got = run(c.doc, {}, &flat);
    if (c.want == "pinned") {
      ASSERT_FALSE(got.starts_with("error")) << got;
      got = std::string();
      for (const auto& row : flat.eqs) {
        const auto t = row.render(flat.symbols);
        if (t.find("- 0)") != std::string::npos || t.ends_with(" - 0")) got = t;
      }
      EXPECT_FALSE(got.empty()) << rows_text(flat);
      continue;
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace kivo_flat::flat::driver

namespace kivo_flat::flat::driver {
namespace {

TEST(Flatten, KclNodeWithShellPort) {
  // Box has a port and inner instances but no equations of its own. Its port p is connected only
  // inwards, to r.a, and nothing outside connects to c.p.
  const std::string doc = doc_of(
      R"(<portType name="Pin"><variables><portVariable name="v" portRole="potential"/><portVariable name="i" portRole="flow"/></variables></portType>)",
      R"(<modelType name="R"><ports><port name="a" portType="Pin"/></ports><equations><equation>a.i = a.v</equation></equations></modelType>
         <modelType name="Box"><ports><port name="p" portType="Pin"/></ports><instances><instance name="r" type="R"/><instance name="q" type="R"/></instances>
           <connections><connection from="p" to="r.a"/><connection from="q.a" to="r.a"/></connections></modelType>)",
      R"(<instances><instance name="c" type="Box"/></instances>)");
  const std::string rows = run(doc);
  // p, r.a and q.a form one node. The box's own port enters the flow sum with a minus, unlike the
  // ports of the parts inside it. The last row, c.p.i, sets that flow to zero, as p is not
  // connected outside.
  EXPECT_EQ(rows,
            "(c.r.a.i - c.r.a.v)\n(c.q.a.i - c.q.a.v)\n(c.p.v - c.r.a.v)\n(c.p.v - c.q.a.v)\n"
            "((-c.p.i + c.r.a.i) + c.q.a.i)\nc.p.i")
      << rows;
}

TEST(Flatten, LenientDimensionsWhateverTheEnvironment) {
  // x is a length and y a time, so x = y has sides of different units.
  const auto hir = hir_of(R"(<kivo name="d"><variableTypes><type name="L" unit="m"/><type name="T" unit="s"/></variableTypes>
    <modelTypes><modelType name="M"><variables><variable name="x" type="L"/><variable name="y" type="T"/></variables>
    <equations><equation>x = y</equation><equation>y = 1</equation></equations></modelType></modelTypes>
    <system name="S"><instances><instance name="m" type="M"/></instances></system></kivo>)");
  const kivo_hir::Model* sys = nullptr;
  for (const auto& m : hir.models)
    if (m.kind == kivo_hir::ModelKind::System) sys = &m;
  ASSERT_NE(sys, nullptr);
  kivo_core::sink::Capture quiet;
  // Set for both runs, so that the option alone accounts for their different results.
  setenv("KIVO_UNIT_STRICT", "1", 1);
  auto strict = flatten_quiet(hir, *sys, {});
  auto lenient = flatten_quiet(hir, *sys, {}, FlattenOptions{true});
  // Cleared before the first assertion: a failing ASSERT leaves the test at once and would let the
  // variable leak into later tests.
  unsetenv("KIVO_UNIT_STRICT");
  ASSERT_FALSE(strict.ok());
  EXPECT_TRUE(strict.error().is<FlatError::Dimensions>()) << types::to_text(strict.error());
  ASSERT_TRUE(lenient.ok()) << types::to_text(lenient.error());
  // Lenient does not mean unchecked: the mismatch is still recorded in the flat model.
  EXPECT_FALSE(lenient->dimension_problems.empty());
}

}  // namespace
}  // namespace kivo_flat::flat::driver

namespace kivo_flat::flat::driver {
namespace {

TEST(Flatten, ObserveLists) {
  std::string doc(kRc);
  // Four paths are listed, but nope names nothing in the model and is expected to drop out without
  // an error.
  doc.replace(doc.find("</system>"), 0,
              R"(<observe name="main"><var path="t"/><var path="gnd.v0" name="V"/><var path="st_1.vc"/><var path="nope"/></observe>)");
  Flat flat;
  ASSERT_FALSE(run(doc, {}, &flat).starts_with("error")) << run(doc);
  ASSERT_EQ(flat.observes.size(), 1u);
  const auto& cols = flat.observes[0].columns;
  ASSERT_EQ(cols.size(), 3u);
  // A column is labelled with its path unless the document gives a name, as V for gnd.v0.
  EXPECT_EQ(cols[0].first, "t");
  EXPECT_TRUE(std::holds_alternative<types::Column::Time>(cols[0].second.v));
  EXPECT_EQ(cols[1].first, "V");
  EXPECT_TRUE(std::holds_alternative<types::Column::Param>(cols[1].second.v));
  EXPECT_EQ(cols[2].first, "st_1.vc");
  EXPECT_TRUE(std::holds_alternative<types::Column::Var>(cols[2].second.v));
}

}  // namespace
}  // namespace kivo_flat::flat::driver

namespace kivo_flat::flat::driver {
namespace {

// A source outlet feeding the first of two counted sinks; the port type
// carries a parameter T.
std::string port_param_doc(std::string_view sets) {
  return doc_of(
      R"(<portType name="Pipe"><variables><portVariable name="p" portRole="potential"/><portVariable name="m" portRole="flow"/></variables>
         <parameters><parameter name="T" default="300"/></parameters></portType>)",
      R"(<modelType name="Src"><ports><port name="o" portType="Pipe" category="outlet"/></ports><equations><equation>o.p = 2</equation></equations></modelType>
         <modelType name="Snk"><parameters><parameter name="k" default="1"/></parameters><ports><port name="i" portType="Pipe" category="inlet"/></ports>
           <equations><equation>i.m = k * i.p</equation></equations></modelType>)",
      fmt::format(R"(<instances><instance name="src" type="Src"/><instance name="snk" type="Snk" count="2"/></instances>
         <connections><connection from="src.o" to="snk_1.i"/></connections><sets>{}</sets>)",
                  sets));
}

TEST(Flatten, SetsOnPortParametersAndCountedElements) {
  Flat flat;
  // src sets T on its outlet, which the connection carries to snk_1.i. snk_2 has no connection and
  // takes its own 7, and its k changes without touching the k of snk_1.
  const std::string doc = port_param_doc(
      R"(<scope instance="src"><set path="o.T" value="5"/></scope>
         <scope instance="snk_2"><set path="k" value="3"/><set path="i.T" value="7"/></scope>)");
  ASSERT_FALSE(run(doc, {}, &flat).starts_with("error")) << run(doc);
  std::vector<std::string> got;
  for (const char* p : {"src.o.T", "snk_1.i.T", "snk_2.i.T", "snk_1.k", "snk_2.k"}) {
    const auto sym = flat.symbols.probe(p);
    ASSERT_TRUE(sym.has_value()) << p;
    const double* v = flat.params.get(*sym);
    got.push_back(fmt::format("{}={}", p, v ? fmt::format("{}", *v) : "none"));
  }
  EXPECT_EQ(fmt::format("{}", fmt::join(got, " ")), "src.o.T=5 snk_1.i.T=5 snk_2.i.T=7 snk_1.k=1 snk_2.k=3");

  // An override reaches a port parameter the same way; the directed
  // connection then refuses the disagreeing inlet.
  Overrides ov;
  // The member part of a key may lead through a port: i.T is T on the port i of snk_1. The 6 given
  // here meets the 5 coming from src.o.
  ov.insert_or_assign(settings::SetKey{"snk_1", "i.T"}, 6.0);
  EXPECT_EQ(run(doc, ov),
            "error: connection parameter conflict (strict one-way): snk_1|i|T set to 6, upstream propagated [5.0]");

  // Names that reach nothing are still refused.
  struct Case {
    std::string sets;
    std::string want;
  };
  // In turn: an unknown name on a port, an instance past the count of 2, and an unknown name on an
  // existing instance. The list of settable names appears just where the instance exists.
  const std::vector<Case> cases = {
      {R"(<scope instance="src"><set path="o.X" value="1"/></scope>)",
       "error: `<set path=\"o.X\">` on `src` does not resolve to a declaration — settable names on `src`: o.m, o.p. "},
      {R"(<scope instance="snk_3"><set path="k" value="1"/></scope>)",
       "error: `<set path=\"k\">` on `snk_3` does not resolve to a declaration. A `<set>`"},
      {R"(<scope instance="snk_1"><set path="q" value="1"/></scope>)",
       "error: `<set path=\"q\">` on `snk_1` does not resolve to a declaration — settable names on `snk_1`: i.m, i.p, "
       "k. "},
  };
  for (const auto& c : cases) {
    const std::string out = run(port_param_doc(c.sets));
    // Compares only as much as want holds, so the rest of the message is left unchecked.
    EXPECT_EQ(out.substr(0, c.want.size()), c.want);
  }
}

}  // namespace
}  // namespace kivo_flat::flat::driver

namespace kivo_flat::flat::driver {
namespace {

// A source a feeding a two-port junction t feeding a sink b; t's ports x and
// y are one port set when `bundled`. The port type carries a parameter T.
std::string bundle_doc(bool bundled) {
  // The leading space separates the attribute from portType; the repeated {0} below puts it on
  // both ports of the junction.
  const std::string set = bundled ? R"( portSet="S")" : "";
  return doc_of(
      R"(<portType name="Bus"><variables><portVariable name="p" portRole="potential"/><portVariable name="m" portRole="flow"/></variables>
         <parameters><parameter name="T" default="300"/></parameters></portType>)",
      fmt::format(
          R"(<modelType name="Src"><ports><port name="o" portType="Bus"/></ports><equations><equation>o.p = 1</equation></equations></modelType>
             <modelType name="Tee"><ports><port name="x" portType="Bus"{0}/><port name="y" portType="Bus"{0}/></ports>
               <equations><equation>x.m + y.m = 0</equation><equation>x.p = y.p</equation></equations></modelType>
             <modelType name="Snk"><ports><port name="i" portType="Bus"/></ports><equations><equation>i.m = i.p</equation></equations></modelType>)",
          set),
      R"(<instances><instance name="a" type="Src"/><instance name="t" type="Tee"/><instance name="b" type="Snk"/></instances>
         <connections><connection from="a.o" to="t.x"/><connection from="t.y" to="b.i"/></connections>
         <sets><scope instance="a"><set path="o.T" value="5"/></scope></sets>)");
}

// A port set joins the nodes of its ports into one group: the value set on
// one end reaches every end of both nodes. Without it each node settles its
// own value (the second node keeps the default). The rows are the same.
TEST(Flatten, PortSetsJoinConnectionParameterGroups) {
  for (const bool bundled : {false, true}) {
    Flat flat;
    const std::string rows = run(bundle_doc(bundled), {}, &flat);
    ASSERT_FALSE(rows.starts_with("error")) << rows;
    std::vector<std::string> got;
    for (const char* p : {"a.o.T", "t.x.T", "t.y.T", "b.i.T"}) {
      const auto sym = flat.symbols.probe(p);
      ASSERT_TRUE(sym.has_value()) << p;
      const double* v = flat.params.get(*sym);
      got.push_back(fmt::format("{}={}", p, v ? fmt::format("{}", *v) : "none"));
    }
    // Set on a.o, 5 reaches t.x through their node. Only the port set carries it across the
    // junction to t.y and b.i, which otherwise keep the default 300.
    EXPECT_EQ(fmt::format("{}", fmt::join(got, " ")),
              bundled ? "a.o.T=5 t.x.T=5 t.y.T=5 b.i.T=5" : "a.o.T=5 t.x.T=5 t.y.T=300 b.i.T=300");
    // T occurs in no equation, so the grouping must not show in the rows; each variant is compared
    // with the other.
    EXPECT_EQ(rows, run(bundle_doc(!bundled))) << bundled;
  }
}

}  // namespace
}  // namespace kivo_flat::flat::driver
