// Tests of the connection stage: the set of kept instance names, and the
// dangling-port rows: which ports count as connected when ends are written
// plainly, with an evaluated instance index, in a connection loop, or as
// the only pins of an instance.
#include "kivo_flat/flat/connect.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "kivo_flat/flat/driver.hpp"
#include "kivo_flat/flat/flat_test_support.hpp"

namespace kivo_flat::flat::connect {
namespace {

using namespace test_support;

// The flat model of a document's system, or the flattening error ("no
// system" when the document has none).
// With `give_up`, the system's connection list is handed to flattening,
// which must leave it empty once it succeeds.
kivo_core::Result<Flat, std::string> system_flat(const std::string& doc, bool give_up = false) {
  auto hir = hir_of(doc);
  kivo_hir::Model* sys = nullptr;
  for (auto& m : hir.models)
    if (m.kind == kivo_hir::ModelKind::System) sys = &m;
  if (sys == nullptr) return kivo_core::err(std::string("no system"));
  kivo_core::sink::Capture quiet;
  auto r = driver::flatten_quiet(hir, *sys, {}, driver::FlattenOptions{false, give_up ? sys : nullptr});
  if (!r.ok()) return kivo_core::err(types::to_text(r.error()));
  if (give_up) {
    EXPECT_TRUE(sys->connections.empty());
  }
  return std::move(r).value();
}

// The Pin port type and the two-pin model type L that the documents share.
constexpr const char* kPinAndL =
    R"(<portTypes><portType name="Pin"><variables><portVariable name="v" portRole="potential"/><portVariable name="i" portRole="flow"/></variables></portType></portTypes>
      <modelTypes><modelType name="L"><ports><port name="a" portType="Pin"/><port name="b" portType="Pin"/></ports>
      <equations><equation>a.i + b.i = 0</equation><equation>a.v - b.v = a.i</equation></equations></modelType></modelTypes>)";

// A system of three L instances l_1, l_2, l_3 with the given connections.
std::string three_pins_doc(std::string_view connections) {
  return fmt::format(
      R"(<kivo name="d">{}
      <system name="S"><instances><instance name="l_1" type="L"/><instance name="l_2" type="L"/><instance name="l_3" type="L"/></instances>
      <connections>{}</connections></system></kivo>)",
      kPinAndL, connections);
}

// The zero-flow rows of the flat model (rows that are one flow symbol), in
// order, or "error: " and the message.
std::string dangling_rows(std::string_view connections) {
  auto r = system_flat(three_pins_doc(connections));
  if (!r.ok()) return r.error() == "no system" ? r.error() : "error: " + r.error();
  std::istringstream rows(rows_text(*r));
  std::string out, line;
  while (std::getline(rows, line))
    if (line.find(' ') == std::string::npos && line.ends_with(".i")) out += (out.empty() ? "" : " ") + line;
  return out;
}

// A set given every instance name of a model at once fills its table only
// when asked; it must answer exactly as the set filled name by name
// (repeated names once), and take further names after the model's.
TEST(InstanceNames, EveryNameOfAModelAnswersAsNamesInsertedOneByOne) {
  kivo_hir::Model model;
  for (const char* name : {"a", "b", "a", "c"}) {
    kivo_hir::Instance inst;
    inst.name = name;
    model.instances.push_back(std::move(inst));
  }
  InstanceNames all;
  all.keep_all(model);
  InstanceNames each;
  for (const auto& inst : model.instances) each.insert(inst.name);
  EXPECT_TRUE(all.holds_all_of(model));
  EXPECT_FALSE(each.holds_all_of(model));
  for (const char* name : {"a", "b", "c", "d", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(all.contains(name), each.contains(name));
  }
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(all.size(), each.size());
  EXPECT_FALSE(all.empty());

  // Names inserted before any question come after the model's.
  InstanceNames more;
  more.keep_all(model);
  EXPECT_FALSE(more.insert("b"));
  EXPECT_TRUE(more.insert("d"));
  EXPECT_EQ(more.size(), 4u);
  EXPECT_TRUE(more.contains("d"));
  EXPECT_TRUE(more.contains("a"));

  kivo_hir::Model none;
  InstanceNames empty;
  empty.keep_all(none);
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(empty.contains("a"));
}

TEST(DanglingPorts, ConnectedEndsAreLeftAlone) {
  struct Case {
    const char* name;
    const char* connections;
    const char* rows;
  };
  const Case cases[] = {
      {"nothing connected", "", "l_1.a.i l_1.b.i l_2.a.i l_2.b.i l_3.a.i l_3.b.i"},
      {"plain ends", R"(<connection from="l_1.b" to="l_2.a"/>)", "l_1.a.i l_2.b.i l_3.a.i l_3.b.i"},
      {"evaluated instance index", R"(<connection from="l[1].b" to="l[1+1].a"/>)",
       "l_1.a.i l_2.b.i l_3.a.i l_3.b.i"},
      {"connection loop", R"(<for var="k" in="1..2"><connection from="l[k].b" to="l[k+1].a"/></for>)",
       "l_1.a.i l_3.b.i"},
      {"plain and looped together",
       R"(<connection from="l_3.b" to="l_1.a"/><for var="k" in="1..2"><connection from="l[k].b" to="l[k+1].a"/></for>)",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dangling_rows(c.connections), c.rows);
  }
}

// The node rows of a shell whose instances have several ports of different
// port types: each member's variables must be the ones of the port named at
// its end (not of a port before or after it), for plain instances, array
// elements and a shell port alike, and connecting adds no symbol.
TEST(NodeRows, EachEndReadsItsOwnPortsVariables) {
  const std::string doc =
      R"(<kivo name="d"><portTypes>
      <portType name="Pin"><variables><portVariable name="v" portRole="potential"/><portVariable name="i" portRole="flow"/></variables></portType>
      <portType name="Heat"><variables><portVariable name="T" portRole="potential"/><portVariable name="w" portRole="potential"/><portVariable name="Q" portRole="flow"/></variables></portType></portTypes>
      <modelTypes><modelType name="M"><ports><port name="a" portType="Pin"/><port name="h" portType="Heat"/><port name="b" portType="Pin"/></ports>
      <equations><equation>a.i + b.i = 0</equation><equation>a.v - b.v = a.i</equation><equation>h.Q = a.i</equation><equation>h.w = h.T</equation></equations></modelType>
      <modelType name="G"><ports><port name="g" portType="Heat"/></ports><instances><instance name="in" type="M"/></instances>
      <connections><connection from="in.h" to="g"/></connections></modelType></modelTypes>
      <system name="S"><instances><instance name="m" type="M"/><instance name="k" type="M" count="2"/><instance name="s" type="G"/></instances>
      <connections><connection from="m.b" to="k_1.a"/><connection from="k_2.h" to="m.h"/><connection from="s.g" to="k_1.h"/></connections></system></kivo>)";
  auto r = system_flat(doc);
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string rows = rows_text(*r);
  for (const char* row : {"(s.in.h.T - s.g.T)", "(s.in.h.w - s.g.w)", "(s.in.h.Q + -s.g.Q)", "(m.b.v - k_1.a.v)",
                          "(m.b.i + k_1.a.i)", "(k_2.h.T - m.h.T)", "(k_2.h.w - m.h.w)", "(k_2.h.Q + m.h.Q)",
                          "(s.g.T - k_1.h.T)", "(s.g.w - k_1.h.w)", "(s.g.Q + k_1.h.Q)"})
    EXPECT_NE(rows.find(row), std::string::npos) << row << "\n" << rows;
  // Every symbol a row names is a declared variable or parameter.
  std::set<uint32_t> known;
  for (const auto& v : r->vars) known.insert(v.sym.index());
  for (const auto& [sym, value] : r->params) known.insert(sym.index());
  for (const auto& row : r->eqs)
    row.for_each_sym([&](kivo_core::SymId s) { EXPECT_TRUE(known.contains(s.index())) << r->symbols.dotted(s); });
}

// Ends that name one port (written plainly, with an evaluated index, from
// either side of a connection) are one endpoint of one node: the node's rows
// join every member once, with the first member's potential on the left.
TEST(NodeRows, EndsNamingOnePortJoinOneNode) {
  struct Case {
    const char* name;
    const char* connections;
    std::vector<const char*> rows;
  };
  const Case cases[] = {
      {"one end in two connections",
       R"(<connection from="l_1.b" to="l_2.a"/><connection from="l_1.b" to="l_3.a"/>)",
       {"(l_1.b.v - l_2.a.v)", "(l_1.b.v - l_3.a.v)", "((l_1.b.i + l_2.a.i) + l_3.a.i)"}},
      {"the same end written with an index",
       R"(<connection from="l_1.b" to="l_2.a"/><connection from="l[1].b" to="l_3.a"/>)",
       {"(l_1.b.v - l_2.a.v)", "(l_1.b.v - l_3.a.v)", "((l_1.b.i + l_2.a.i) + l_3.a.i)"}},
      {"the shared end on the right",
       R"(<connection from="l_2.a" to="l_1.b"/><connection from="l_3.a" to="l_1.b"/>)",
       {"(l_2.a.v - l_1.b.v)", "(l_2.a.v - l_3.a.v)", "((l_2.a.i + l_1.b.i) + l_3.a.i)"}},
      {"two nodes",
       R"(<connection from="l_1.b" to="l_2.a"/><connection from="l_2.b" to="l_3.a"/>)",
       {"(l_1.b.v - l_2.a.v)", "(l_1.b.i + l_2.a.i)", "(l_2.b.v - l_3.a.v)", "(l_2.b.i + l_3.a.i)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = system_flat(three_pins_doc(c.connections));
    ASSERT_TRUE(r.ok()) << r.error();
    // The connection rows follow the instances' own six rows, in order.
    std::istringstream text(rows_text(*r));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 6 + c.rows.size()) << rows_text(*r);
    for (size_t k = 0; k < c.rows.size(); ++k) EXPECT_EQ(lines[6 + k], c.rows[k]) << rows_text(*r);
  }
}

// The index of a shell's instance names finds the first instance of each
// name and none for a name not there, over tables of every size (the slots
// are any number, so the probe runs wrap at different places), with
// repeated names and with lookups starting near the instance or far from it.
TEST(InstanceIndex, FindsTheFirstInstanceOfEachName) {
  for (const size_t count : {size_t{0}, size_t{1}, size_t{12}, size_t{13}, size_t{100}, size_t{3000}}) {
    for (const bool repeats : {false, true}) {
      SCOPED_TRACE(fmt::format("{} instances, repeats {}", count, repeats));
      kivo_hir::Model model;
      for (size_t i = 0; i < count; ++i) {
        kivo_hir::Instance inst;
        // With repeats every third instance takes the name of the one before.
        inst.name = fmt::format("x{}", repeats && i % 3 == 2 ? i - 1 : i);
        model.instances.push_back(std::move(inst));
      }
      const InstanceIndex index(model);
      EXPECT_EQ(index.unique(), !(repeats && count > 2));
      for (size_t i = 0; i < count; ++i) {
        const std::string& name = model.instances[i].name;
        const uint32_t first = repeats && i % 3 == 2 ? static_cast<uint32_t>(i - 1) : static_cast<uint32_t>(i);
        EXPECT_EQ(index.find(name), first) << name;
        uint32_t near = 0;
        EXPECT_EQ(index.find_near(name, near), first) << name;
        EXPECT_EQ(near, first);
      }
      for (const char* absent : {"x", "y0", "x-1"}) EXPECT_EQ(index.find(absent), InstanceIndex::kNone) << absent;
      EXPECT_EQ(index.find(fmt::format("x{}", count)), InstanceIndex::kNone);
    }
  }
}

// The node rows of a network take the symbol nodes the components' own rows
// hold rather than nodes of their own: every symbol a node row names, which
// a component row names too, is one of that row's nodes. Written on a chain
// and on a node of three ends (whose first potential joins two rows).
TEST(NodeRows, NodeRowsShareTheComponentRowsSymbolNodes) {
  const char* chains[] = {
      R"(<connection from="l_1.b" to="l_2.a"/><connection from="l_2.b" to="l_3.a"/>)",
      R"(<connection from="l_1.b" to="l_2.a"/><connection from="l_1.b" to="l_3.a"/>)",
  };
  for (const char* connections : chains) {
    SCOPED_TRACE(connections);
    auto r = system_flat(three_pins_doc(connections));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_GT(r->eqs.size(), 6u);
    // The symbol nodes of the instances' own six rows, by symbol.
    std::map<uint32_t, std::set<const void*>> own;
    std::vector<const kivo_core::rexpr::RExpr*> stack;
    const auto each_leaf = [&](const kivo_core::rexpr::RExpr& row, auto&& f) {
      stack.assign(1, &row);
      while (!stack.empty()) {
        const auto* e = stack.back();
        stack.pop_back();
        if (const auto* s = e->get_if<kivo_core::rexpr::Sym>()) f(s->sym, e->identity());
        for (size_t i = 0; i < kivo_core::rexpr::arity_inline(*e); ++i)
          stack.push_back(&kivo_core::rexpr::child_inline(*e, i));
      }
    };
    for (size_t k = 0; k < 6; ++k)
      each_leaf(r->eqs[k], [&](kivo_core::SymId s, const void* id) { own[s.index()].insert(id); });
    size_t checked = 0;
    // The node rows follow them; the dangling ports' rows (one symbol each)
    // come last.
    for (size_t k = 6; k < r->eqs.size() && !r->eqs[k].is_leaf(); ++k)
      each_leaf(r->eqs[k], [&](kivo_core::SymId s, const void* id) {
        const auto it = own.find(s.index());
        if (it == own.end()) return;
        ++checked;
        EXPECT_TRUE(it->second.contains(id)) << r->symbols.dotted(s) << " in " << r->eqs[k].render(r->symbols);
      });
    EXPECT_GE(checked, 6u) << rows_text(*r);
  }
}

// A connection list given up is freed before the node rows are made: the
// nodes keep copies of the ends that name no plain instance's port, and the
// dangling-port rows the ports the list touched and its indexed ends. Every
// row and every error is the one the kept list gives.
TEST(NodeRows, GivenUpListGivesTheSameRows) {
  const std::string shell_and_arrays =
      fmt::format(R"(<kivo name="d">{}
      <modelTypes><modelType name="G"><ports><port name="g" portType="Pin"/></ports><instances><instance name="in" type="L"/></instances>
      <connections><connection from="in.a" to="g"/><connection from="in.b" to="g"/></connections></modelType></modelTypes>
      <system name="S"><instances><instance name="k" type="L" count="3"/><instance name="s" type="G"/><instance name="m" type="L"/></instances>
      <connections><connection from="s.g" to="k_1.a"/><connection from="k[2].b" to="m.a"/><connection from="m.b" to="s.g"/>
      <for var="j" in="1..2"><connection from="k[j].b" to="k[j+1].a"/></for></connections></system></kivo>)",
                  kPinAndL);
  const std::string docs[] = {
      three_pins_doc(""),
      three_pins_doc(R"(<connection from="l_1.b" to="l_2.a"/><connection from="l[1].b" to="l_3.a"/>)"),
      three_pins_doc(R"(<connection from="l_3.b" to="l_1.a"/><for var="k" in="1..2"><connection from="l[k].b" to="l[k+1].a"/></for>)"),
      three_pins_doc(R"(<connection from="l[n].b" to="l_2.a"/>)"),
      three_pins_doc(R"(<connection from="l_1.b" to="l_2.nope"/>)"),
      shell_and_arrays,
      // Ends held packed and ends kept as written, interleaved: the rows
      // keep the list's order.
      three_pins_doc(R"(<connection from="l_3.b" to="l_2.a"/><connection from="l[1].b" to="l_2.a"/>
        <connection from="l_1.a" to="l_3.a"/><connection from="l_9.b" to="l_1.a"/><connection from="l_2.b" to="l_3.b"/>)"),
      // A failure met in a kept connection after packed ones, and in a
      // packed one after a kept one.
      three_pins_doc(R"(<connection from="l_1.b" to="l_2.a"/><connection from="l_2.b" to="l_3.a.v"/>)"),
      three_pins_doc(R"(<connection from="l[n].b" to="l_2.a"/><connection from="l_1.b" to="l_3.a"/>)"),
      // Packed connections to an instance its condition leaves out go,
      // those around it stay, and its ports stay untouched.
      fmt::format(R"(<kivo name="d">{}
      <system name="S"><instances><instance name="l_1" type="L"/><instance name="l_2" type="L" condition="1 &gt; 2"/>
      <instance name="l_3" type="L"/></instances>
      <connections><connection from="l_1.b" to="l_2.a"/><connection from="l_1.b" to="l_3.a"/>
      <connection from="l_2.b" to="l_3.b"/><connection from="l_3.b" to="l_1.a"/></connections></system></kivo>)",
                  kPinAndL),
  };
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc);
    const auto kept = system_flat(doc);
    const auto given = system_flat(doc, true);
    ASSERT_EQ(kept.ok(), given.ok());
    if (kept.ok()) {
      EXPECT_EQ(rows_text(*given), rows_text(*kept));
    } else {
      EXPECT_EQ(given.error(), kept.error());
    }
  }
}

// While the leave to free a list is held, the list waits packed and the
// model's own list is empty; the connection count still counts every
// connection. A shell whose instances share a name keeps its list.
TEST(NodeRows, ListGivenUpWaitsPackedFromTheLeaveOn) {
  for (const bool repeated_name : {false, true}) {
    SCOPED_TRACE(repeated_name ? "an instance name repeated" : "unique names");
    auto hir = hir_of(three_pins_doc(R"(<connection from="l_1.b" to="l_2.a"/><connection from="l[2].b" to="l_3.a"/>)"));
    kivo_hir::Model* sys = nullptr;
    for (auto& m : hir.models)
      if (m.kind == kivo_hir::ModelKind::System) sys = &m;
    ASSERT_NE(sys, nullptr);
    // A model set built otherwise than from a document may repeat a name.
    if (repeated_name) sys->instances[2].name = "l_1";
    const auto written = sys->connections;
    {
      const ConnectionRelease release(hir, sys);
      EXPECT_EQ(sys->connections.empty(), !repeated_name);
      EXPECT_EQ(connection_count(*sys), 2u);
    }
    EXPECT_EQ(connection_count(*sys), sys->connections.size());
    if (repeated_name) {
      EXPECT_EQ(sys->connections, written);
    }
  }
}

// Nodes detached from their ends read the copies: the ends may go.
TEST(NodeRows, DetachedNodesOutliveTheirEnds) {
  auto hir = hir_of(three_pins_doc(""));
  const kivo_hir::Model* sys = nullptr;
  for (const auto& m : hir.models)
    if (m.kind == kivo_hir::ModelKind::System) sys = &m;
  ASSERT_NE(sys, nullptr);
  auto pairs = std::make_unique<std::vector<EndpointPair>>();
  pairs->emplace_back(Endpoint{"l_1", {"b"}}, Endpoint{"l_2", {"a"}});
  pairs->emplace_back(Endpoint{"l_2", {"a"}}, Endpoint{"l_9", {"b", "2"}});
  ConnNodes nodes = build_conn_nodes(hir, *sys, {}, *pairs);
  nodes.detach();
  pairs.reset();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes.dotted_path(0), "l_1.b");
  EXPECT_EQ(nodes.label(1), "l_2.a");
  EXPECT_EQ(nodes.dotted_path(2), "l_9.b.2");
  EXPECT_EQ(nodes.label(2), "l_9.b");
  EXPECT_EQ(nodes.roots.size(), 1u);
}

}  // namespace
}  // namespace kivo_flat::flat::connect
