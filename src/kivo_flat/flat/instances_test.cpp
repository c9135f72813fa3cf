// Tests of instance expansion and connections through the whole driver:
// arrays, state machines, closed links, dangling ports, signal pairing and
// connection parameters, each on a small document.
#include "kivo_flat/flat/instances.hpp"

#include <gtest/gtest.h>

#include "kivo_flat/flat/connect.hpp"
#include "kivo_flat/flat/driver.hpp"
#include "kivo_flat/flat/equations.hpp"
#include "kivo_flat/flat/flat_test_support.hpp"
#include "kivo_flat/flat/row_runs.hpp"
#include "kivo_numeric/par.hpp"

namespace kivo_flat::flat::instances {
namespace {

using namespace test_support;

// On failure `flat` stays default-constructed, with no symbols, unknowns or events. A test that
// indexes into it therefore has to check `text` or assert on a size first.
struct Run {
  std::string text;  // the rows, or "error: " and the message
  Flat flat;
};

// Builds a whole document around the fragments and flattens its system through the driver, so the
// expected rows include those added by the connection and dangling-port stages. The parsed
// document is local to this function: the returned Flat is read after it is gone and must not
// point into it.
Run run(std::string_view models, std::string_view system, std::string_view port_types = "",
        const driver::Overrides& overrides = {}) {
  // The fragments are pasted in verbatim, so each has to be well-formed XML for its place: port
  // types, model types, or the children of the system "S".
  const std::string doc = fmt::format(
      R"(<kivo name="d"><portTypes>{}</portTypes><modelTypes>{}</modelTypes><system name="S">{}</system></kivo>)",
      port_types, models, system);
  const auto hir = hir_of(doc);
  const kivo_hir::Model* sys = nullptr;
  // Systems sit in the same list as model types and are told apart by `kind`. The loop does not
  // stop at a match, so a second system would replace the first; the document built above holds
  // exactly one.
  for (const auto& m : hir.models)
    if (m.kind == kivo_hir::ModelKind::System) sys = &m;
  // This text lacks the "error: " prefix, so a document that lost its system cannot pass for an
  // expected refusal.
  if (sys == nullptr) return {"no system", {}};
  kivo_core::sink::Capture quiet;
  auto r = driver::flatten_quiet(hir, *sys, overrides);
  if (!r.ok()) return {"error: " + types::to_text(r.error()), {}};
  // The order of the fields matters: a braced list is evaluated left to right, so the rows are
  // rendered from `*r` before the move takes the system out of it. With the fields of Run swapped,
  // the text would come from a moved-from value.
  Run out{rows_text(*r), std::move(r).value()};
  return out;
}

// The rows (or the error) and every symbol in order of the run `make`
// gives with `threads` threads configured.
template <class Make>
std::string with_threads(size_t threads, Make&& make) {
  // The thread count is global state shared with the other tests of the process, so it is set just
  // around the run and put back to 0 before the result is rendered.
  kivo_numeric::par::set_global_threads(threads);
  const Run r = make();
  kivo_numeric::par::set_global_threads(0);
  std::string syms;
  // Symbols are listed by ascending id, so the string also fixes the order in which they were
  // interned. Threads that interned names in another order would leave the rows equal but change
  // this part. A failed run has an empty table and adds nothing here.
  for (size_t i = 0; i < r.flat.symbols.size(); ++i)
    syms += " " + r.flat.symbols.dotted(kivo_core::SymId(static_cast<uint32_t>(i)));
  return r.text + "\n" + syms;
}

// Each case flattened with four threads as with one, where the text
// begins as the case wants.
template <class Cases, class Flattened>
void expect_as_on_one_thread(const Cases& cases, Flattened&& flattened) {
  // The one-thread run is the reference. Its beginning is checked first, because two runs that
  // fail with the same unexpected error would still compare equal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string alone = flattened(1, c);
    // `rfind(x, 0)` can match only at position 0, which makes it a prefix test that does not
    // search the long text. The printed part is cut to 300 characters because some cases produce
    // thousands of rows.
    EXPECT_EQ(alone.rfind(c.want_start, 0), 0u) << alone.substr(0, 300);
    EXPECT_EQ(flattened(4, c), alone);
  }
}

// The pin shared by most tests here: potential `v` and flow `i`. An unconnected pin adds a row
// consisting of its flow alone, such as `l.a.i`, which is why expected texts can end in bare flow
// names.
constexpr std::string_view kPin =
    R"(<portType name="Pin"><variables><portVariable name="v" portRole="potential"/><portVariable name="i" portRole="flow"/></variables></portType>)";

// A port variable's start value comes from its port type's `initial` or
// from a model variable that re-declares it, whatever its role, and is held
// in SI like any other.
TEST(Instances, PortVariablesTakeTheirStartValues) {
  // One way of giving `p.v` a start value, with the start and the role the flattened unknown must
  // end up with.
  struct Case {
    const char* name;
    std::string port_var;  // the port type's variable v
    std::string redeclared;  // model variables
    double start;
    types::VarRole role;
  };
  // The kPa case shows the conversion: unit kPa has scale 1000, so `initial="2"` is held as 2 *
  // 1000 = 2000. The last two cases differ only in `role="state"`: both take the start -3, but
  // just the second changes the role of the port variable.
  const std::vector<Case> cases = {
      {"no initial", R"(<portVariable name="v" portRole="potential"/>)", "", 0.0, types::VarRole::Algebraic},
      {"port type's initial", R"(<portVariable name="v" portRole="potential" initial="-3"/>)", "", -3.0,
       types::VarRole::Algebraic},
      {"port type's initial in kPa", R"(<portVariable name="v" type="P" portRole="potential" initial="2"/>)", "",
       2000.0, types::VarRole::Algebraic},
      {"algebraic re-declaration", R"(<portVariable name="v" portRole="potential"/>)",
       R"(<variable name="p.v" initial="-3"/>)", -3.0, types::VarRole::Algebraic},
      {"state re-declaration", R"(<portVariable name="v" portRole="potential"/>)",
       R"(<variable name="p.v" role="state" initial="-3"/>)", -3.0, types::VarRole::State},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written out here because `run` has no place for units and variable types. The type P ties
    // the port variable to the unit kPa; cases that do not name P are unaffected by it.
    const std::string doc = fmt::format(
        R"(<kivo name="d"><units><unit name="kPa" base="kg/m/s2" scale="1000"/></units>)"
        R"(<variableTypes><type name="P" unit="kPa"/></variableTypes>)"
        R"(<portTypes><portType name="Pin"><variables>{}<portVariable name="i" portRole="flow"/></variables>)"
        R"(</portType></portTypes><modelTypes><modelType name="M"><ports><port name="p" portType="Pin"/></ports>)"
        R"(<variables>{}</variables><equations><equation>p.v * p.v = 4</equation></equations></modelType>)"
        R"(</modelTypes><system name="S"><instances><instance name="m" type="M"/></instances></system></kivo>)",
        c.port_var, c.redeclared);
    const auto hir = hir_of(doc);
    kivo_core::sink::Capture quiet;
    auto r = driver::flatten_quiet(hir, model_named(hir, "S"), {});
    ASSERT_TRUE(r.ok()) << types::to_text(r.error());
    const auto v = r->symbols.probe("m.p.v");
    ASSERT_TRUE(v.has_value());
    // The unknown is searched by symbol, since a symbol's id is not its position in `vars`: the
    // symbol table also holds names that are not unknowns, such as parameters.
    const auto it = std::find_if(r->vars.begin(), r->vars.end(), [&](const auto& u) { return u.sym == *v; });
    ASSERT_NE(it, r->vars.end());
    EXPECT_EQ(it->start, c.start);
    EXPECT_EQ(it->role, c.role);
    // A nonzero start doubles as the sign that the case declares one. This holds because the one
    // case without an `initial` expects 0; a case declaring `initial="0"` would need a flag of its
    // own.
    EXPECT_EQ(r->declared_init.contains(*v), c.start != 0.0);
  }
}

// Extents 2,3,4 give 2 * 3 * 4 = 24 scalar parameters named by their 1-based indices. `A[1,2,3]`
// must become the symbol `A_1_2_3`, and the presence of `A_2_3_4`, the last element, shows that
// the three extents were run to their ends.
TEST(Instances, ThreeDimensionalArrayEndToEnd) {
  auto r = run(R"(<modelType name="M"><parameters><parameter name="A" array="2,3,4"/></parameters>
      <variables><variable name="y"/></variables><equations><equation>y = A[1,2,3]</equation></equations></modelType>)",
               R"(<instances><instance name="m" type="M"/></instances>)");
  EXPECT_EQ(r.text, "(m.y - m.A_1_2_3)");
  ASSERT_TRUE(r.flat.symbols.probe("m.A_2_3_4").has_value());
  // Arrays are looked up by their path as separate segments, not by the dotted text used for
  // symbols.
  EXPECT_EQ(r.flat.arrays.get(std::vector<std::string>{"m", "A"})->size(), 24u);
}

// Both states define `x`, yet one row must come out, or the system would have two equations for
// one unknown. Each right side is weighted by its state's flag: with S1 active the sum is 0 + 1 *
// 1 + 0 * 2 = 1, and after the first transition it is 0 + 0 * 1 + 1 * 2 = 2.
TEST(Instances, StateMachineRowsAndEvents) {
  auto r = run(R"(<modelType name="M"><variables><variable name="x"/></variables>
      <stateMachine><state name="S1" initialState="true"><equation>x = 1</equation></state>
        <state name="S2"><equation>x = 2</equation></state>
        <transition from="S1" to="S2" condition="time > 5"/><transition from="S2" to="S1" condition="x > 1"/>
      </stateMachine></modelType>)",
               R"(<instances><instance name="m" type="M"/></instances>)");
  EXPECT_EQ(r.text, "(m.x - ((0 + (m.S1.active * 1)) + (m.S2.active * 2)))");
  ASSERT_EQ(r.flat.events.size(), 2u);
  // `time > 5` compares time with a constant, so it becomes a trigger at a known instant, and the
  // test reads that instant back as 5.
  const auto* at = r.flat.events[0].trigger.get_if<types::EventTrigger::Time>();
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(at->at, 5.0);
  // With two states, a transition has two flags to write: one state is switched on and the other
  // off.
  ASSERT_EQ(r.flat.events[1].actions.size(), 2u);
  EXPECT_EQ(r.flat.symbols.dotted(r.flat.events[1].actions[0].target), "m.S1.active");
  std::string starts;
  // Starts are collected in the order of `vars`, so the comparison fixes the order of the unknowns
  // too: the model's own variable first, then the flags in the order of the states. The state
  // marked `initialState` starts at 1.
  for (const auto& v : r.flat.vars) starts += fmt::format("{}={} ", r.flat.symbols.dotted(v.sym), v.start);
  EXPECT_EQ(starts, "m.x=0 m.S1.active=1 m.S2.active=0 ");
}

TEST(Instances, ClosedLinksAndDanglingPorts) {
  // A resistor-like link with two pins. Its two equations both mention flows, so it is easy to see
  // in the expected text whether they were added or replaced by zero rows.
  const std::string link =
      R"(<modelType name="L"><parameters><parameter name="R" default="1"/></parameters><ports><port name="a" portType="Pin"/><port name="b" portType="Pin"/></ports>
      <equations><equation>a.i = (a.v - b.v) / R</equation><equation>b.i = 0 - a.i</equation></equations></modelType>)";
  driver::Overrides closed;
  // The key is the instance and the name of the setting. The model type declares no parameter
  // called `closed`, so the setting reaches the expansion through the overrides alone.
  closed.insert_or_assign(settings::SetKey{"l", "closed"}, 1.0);
  auto shut = run(link, R"(<instances><instance name="l" type="L"/></instances>)", kPin, closed);
  // Closed: one zero row per flow unknown and none of the link's own rows; the
  // ports are still unconnected, so the dangling stage pins them as well.
  EXPECT_EQ(shut.text, "l.a.i\nl.b.i\nl.a.i\nl.b.i");
  // Open and unconnected: each port's flow is pinned to zero after the link's own rows.
  auto open = run(link, R"(<instances><instance name="l" type="L"/></instances>)", kPin);
  EXPECT_EQ(open.text, "(l.a.i - ((l.a.v - l.b.v) / l.R))\n(l.b.i - (0 - l.a.i))\nl.a.i\nl.b.i");
}

// Signal causality first, then port parameters through a full expansion, and last the propagation
// rule on its own, called directly with keys, directed edges and values.
TEST(Instances, SignalAndParameterRefusals) {
  const std::string sig =
      R"(<portType name="Sig"><variables><portVariable name="y" causality="output"/></variables></portType>)";
  // `o` declares its variable as an output and the model drives it. Joining two such ports leaves
  // nobody to receive the signal.
  const std::string src =
      R"(<modelType name="Src"><ports><port name="o" portType="Sig"/></ports><equations><equation>o.y = 1</equation></equations></modelType>)";
  auto two = run(src, R"(<instances><instance name="a" type="Src"/><instance name="b" type="Src"/></instances>
      <connections><connection from="a.o" to="b.o"/></connections>)", sig);
  // Two outputs joined directly: no driver-to-driven pairing exists.
  EXPECT_TRUE(two.text.starts_with("error: signal connection a.o ↔ b.o violates causality at flatten time")) << two.text;

  // A port type with a parameter: `T` exists once per port instance, here as `a.o.T` and `b.i.T`,
  // with the default 1.
  const std::string fluid =
      R"(<portType name="F"><variables><portVariable name="p" portRole="potential"/><portVariable name="m" portRole="flow"/></variables><parameters><parameter name="T" default="1"/></parameters></portType>)";
  // The categories `outlet` and `inlet` give the connection its direction. A value of `T` travels
  // from `a.o` to `b.i`, and a different value set at the inlet is refused.
  const std::string pipe =
      R"(<modelType name="Src"><ports><port name="o" portType="F" category="outlet"/></ports><equations><equation>o.p = 1</equation></equations></modelType>
      <modelType name="Snk"><ports><port name="i" portType="F" category="inlet"/></ports><equations><equation>i.m = 1</equation></equations></modelType>)";
  const std::string sys = R"(<instances><instance name="a" type="Src"/><instance name="b" type="Snk"/></instances>
      <connections><connection from="a.o" to="b.i"/></connections>)";
  // Port parameters are set through the settings map of the expansion.
  auto expand = [&](const settings::SetsMap& sets) -> std::pair<std::string, Flat> {
    // This path calls `flatten_model` directly instead of the driver, so it has to prepare what
    // the expansion needs itself: the unit registry and the time symbol.
    const auto hir = hir_of(fmt::format(
        R"(<kivo name="d"><portTypes>{}</portTypes><modelTypes>{}</modelTypes><system name="S">{}</system></kivo>)",
        fluid, pipe, sys));
    const auto units = kivo_core::units::registry::Units::create({}).value();
    Flat flat;
    // Interned before the expansion, so that `flat.time` already names a symbol when equations are
    // resolved; time appears as `t` in rendered rows.
    flat.time = flat.symbols.intern(std::string_view("t"));
    const kivo_hir::Model* top = nullptr;
    for (const auto& m : hir.models)
      if (m.kind == kivo_hir::ModelKind::System) top = &m;
    auto r = flatten_model(hir, units, *top, {}, sets, flat);
    return {r.ok() ? "ok" : types::to_text(r.error()), std::move(flat)};
  };
  settings::SetsMap sets;
  // Only the upstream end is set. `b.i.T` must then read 5, the propagated value, and not its
  // default of 1.
  sets.insert_or_assign(settings::SetKey{"a", "o.T"}, 5.0);
  auto [ok, flat] = expand(sets);
  ASSERT_EQ(ok, "ok");
  EXPECT_EQ(*flat.params.get(*flat.symbols.probe("b.i.T")), 5.0);
  // `sets` still holds the 5 for `a.o.T`, so now both ends are set. The inlet's own 6 disagrees
  // with the 5 arriving from upstream, and the expansion must fail instead of choosing one.
  sets.insert_or_assign(settings::SetKey{"b", "i.T"}, 6.0);
  EXPECT_EQ(expand(sets).first,
            "connection parameter conflict (strict one-way): b|i|T set to 6, upstream propagated [5.0]");
  // Undirected ends: both set to different values is a plain conflict.
  EXPECT_EQ(connect::directional_group_values(std::vector<std::string>{"a", "b"}, {}, {}).index(), 0u);
  // Two upstream ends feed one downstream end: x to z and y to z. The result is a variant: index 1
  // carries an error text and index 2 the values by key, while the call above, with no edges and
  // no values, gives index 0.
  const std::vector<std::string> keys{"x", "y", "z"};
  const std::vector<std::pair<std::string, std::string>> edges{{"x", "z"}, {"y", "z"}};
  auto differ = connect::directional_group_values(keys, edges, {{"x", 1.0}, {"y", 2.0}});
  ASSERT_EQ(differ.index(), 1u);
  EXPECT_EQ(std::get<std::string>(differ),
            "connection parameter conflict (strict one-way): z received differing upstream values [1.0, 2.0]");
  // Values count as equal within a tolerance: 1.0 and 1.0 + 1e-13 are different doubles but no
  // conflict. The exact comparison with 1.0 below shows that z takes the value of x, the first
  // edge, and not that of y.
  auto agree = connect::directional_group_values(keys, edges, {{"x", 1.0}, {"y", 1.0 + 1e-13}});
  ASSERT_EQ(agree.index(), 2u);
  EXPECT_EQ(std::get<2>(agree).at("z"), 1.0);
}

// A model of very many members has its name index built on another thread
// while each instance declares its members: the rows, symbols and errors
// come out as on one thread, for instances at two levels, with a member
// name that is also a port's, references the model does not declare, and
// a declaration that fails while the index is being built.
TEST(Instances, ManyMembersFlattenAsOnOneThread) {
  constexpr int kMembers = 6000;  // more names than the threshold for building ahead
  auto models = [&](const std::string& bad_start) {
    // `u0` is the first member declared, so a start value that does not resolve fails at the very
    // beginning of the declarations, while most of the names are still to come.
    std::string vars = fmt::format(R"(<variable name="u0" initial="{}"/>)", bad_start.empty() ? "1" : bad_start);
    std::string eqs = "<equation>u0 = p.v + ghost</equation><equation>p.i = u1</equation>";
    for (int i = 1; i < kMembers; ++i) {
      vars += fmt::format(R"(<variable name="u{}"/>)", i);
      // Each equation refers to its two neighbours, so lookups are spread over the whole index.
      // The last one wraps around: for i = 5999 the right neighbour is (5999 + 1) % 6000 = 0, that
      // is `u0`.
      eqs += fmt::format("<equation>u{0} = (u{1} - 2 * u{0} + u{2}) * k + exp(u{0})</equation>", i, i - 1,
                         (i + 1) % kMembers);
    }
    // Shares its name with the port. `p.v` in the first equation must still reach the port's
    // variable and not stop at this scalar.
    vars += R"(<variable name="p"/>)";
    return fmt::format(
        R"(<modelType name="Big"><parameters><parameter name="k" default="2"/></parameters><variables>{}</variables>
        <ports><port name="p" portType="Pin"/></ports><equations>{}</equations></modelType>
        <modelType name="W"><instances><instance name="in" type="Big"/></instances></modelType>)",
        vars, eqs);
  };
  struct Case {
    const char* name;
    std::string bad_start;    // a start value that does not resolve, if any
    std::string system_vars;  // the system's own variables
    const char* want_start;   // how the flattening's text begins
  };
  // `ghost` is referenced by the model but not declared in it. The first case finds it among the
  // system's variables; the second leaves it undeclared, which is an error; the third fails before
  // equations matter.
  const std::vector<Case> cases = {
      {"names the system declares", "", R"(<variables><variable name="ghost"/></variables>)", "(a.u0 - "},
      {"names nobody declares", "", "", "error: undeclared symbol(s) referenced during flatten: ghost"},
      {"a start value that does not resolve", "nowhere", "", "error: "},
  };
  auto flattened = [&](size_t threads, const Case& c) {
    return with_threads(threads, [&] {
      return run(models(c.bad_start), c.system_vars + R"(<instances><instance name="a" type="Big"/>
                 <instance name="w" type="W"/></instances>)",
                 kPin);
    });
  };
  expect_as_on_one_thread(cases, flattened);
  const std::string declared = flattened(1, cases[0]);
  // `ghost` has no instance prefix because it is the system's variable, whereas `p.v` is prefixed
  // as the instance's own.
  EXPECT_NE(declared.find("(a.u0 - (a.p.v + ghost))"), std::string::npos) << declared.substr(0, 300);
  EXPECT_NE(declared.find("(w.in.u7 - ((((w.in.u6 - (2 * w.in.u7)) + w.in.u8) * w.in.k) + exp(w.in.u7)))"),
            std::string::npos);
}
// An instance of more members than a pass over rows splits into runs has
// its members' symbols noted, and its hand-written integral states found,
// on several threads: the rows and symbols come out as on one thread, for
// instances at two levels, and the states (one declared, two not, early
// and late among the equations) are states in the order their equations
// come.
TEST(Instances, VeryManyMembersNoteSymbolsAndStatesAsOnOneThread) {
  // Derived from the threshold itself, so the test keeps crossing it when the constant changes.
  const size_t n = row_runs::kParallelRows + 500;
  std::string vars = R"(<variable name="integral_a"/>)",
              eqs = "<equation>Der(integral_a) = u1</equation><equation>Der(integral_b) = u3</equation>";
  for (size_t i = 1; i < n; ++i) {
    // The variables run from u1 to u(n-1) and there is no `u0`. The neighbours in the equations
    // therefore wrap within that range: u1 looks back to u(n-1), and u(n-1) looks ahead to u1.
    vars += fmt::format(R"(<variable name="u{}"/>)", i);
    eqs += fmt::format("<equation>u{0} = (u{1} - 2 * u{0} + u{2}) * k + exp(u{0})</equation>", i, i == 1 ? n - 1 : i - 1,
                       i + 1 == n ? 1 : i + 1);
    // Places the third derivative near the end of the equations, far from the two at the start, so
    // that a pass split into runs meets the states in different runs and still has to list them in
    // order.
    if (i == n - 10) eqs += "<equation>Der(integral_c) = u2</equation>";
  }
  const std::string models = fmt::format(
      R"(<modelType name="Big"><parameters><parameter name="k" default="2"/></parameters><variables>{}</variables>
      <equations>{}</equations></modelType>
      <modelType name="W"><instances><instance name="in" type="Big"/></instances></modelType>)",
      vars, eqs);
  const std::string system = R"(<instances><instance name="a" type="Big"/><instance name="w" type="W"/></instances>)";
  struct Case {
    const char* name;
    const char* want_start;
  };
  const std::vector<Case> cases = {{"two levels", "(Der(a.integral_a) - a.u1)"}};
  expect_as_on_one_thread(cases, [&](size_t threads, const Case&) {
    return with_threads(threads, [&] { return run(models, system); });
  });
  // `with_threads` returns only text, and the roles of the unknowns are needed here, so the run is
  // repeated by hand. The thread count is reset before the ASSERT below, whose early return would
  // otherwise leave four threads set for later tests.
  kivo_numeric::par::set_global_threads(4);
  const auto r = run(models, system);
  kivo_numeric::par::set_global_threads(0);
  ASSERT_EQ(r.text.rfind("(Der(a.integral_a) - a.u1)", 0), 0u) << r.text.substr(0, 300);
  EXPECT_NE(r.text.find("(w.in.u7 - ((((w.in.u6 - (2 * w.in.u7)) + w.in.u8) * w.in.k) + exp(w.in.u7)))"),
            std::string::npos);
  std::vector<std::string> states;
  for (const auto& v : r.flat.vars)
    if (v.role == types::VarRole::State) states.push_back(r.flat.symbols.dotted(v.sym));
  EXPECT_EQ(states, (std::vector<std::string>{"a.integral_a", "a.integral_b", "a.integral_c", "w.in.integral_a",
                                               "w.in.integral_b", "w.in.integral_c"}));
}
}  // namespace
}  // namespace kivo_flat::flat::instances

namespace kivo_flat::flat::instances {
namespace {

// Documents that must be refused, each for one reason: a selector default outside its values, a
// branch value that is no number, branches of unequal length, an array default of two elements for
// extent 3, a default using the unknown name `q`, and an instance condition on an unknown `n`.
TEST(Instances, Refusals) {
  // `want` has two forms: the exact text of the run, or a label beginning with `FlatError::` that
  // names the kind of error for the reader.
  struct Case {
    std::string models, system, want;
  };
  const std::string sys = R"(<instances><instance name="m" type="M"/></instances>)";
  const std::vector<Case> cases = {
      {R"(<modelType name="M"><selectors><selector name="mode"><values><value>off</value><value>on</value></values><default>auto</default></selector></selectors></modelType>)",
       sys,
       "error: <selector name=\"mode\">: default `auto` is not in values [\"off\", \"on\"] — refusing to silently "
       "start in mode 0"},
      {R"(<modelType name="M"><variables><variable name="c"/></variables><selectors><selector name="mode"><values><value>0</value><value>1</value></values><default>0</default></selector></selectors>
         <equations><case on="mode"><branch value="x"><equation>c = 1</equation></branch><branch value="1"><equation>c = 2</equation></branch></case></equations></modelType>)",
       sys, "error: <case on=\"mode\">: branch selector value `x` is not a number"},
      {R"(<modelType name="M"><variables><variable name="c"/><variable name="d"/></variables><selectors><selector name="mode"><values><value>0</value><value>1</value></values><default>0</default></selector></selectors>
         <equations><case on="mode"><branch value="0"><equation>c = 1</equation><equation>d = 1</equation></branch><branch value="1"><equation>c = 2</equation></branch></case></equations></modelType>)",
       sys,
       "error: <case on=\"mode\">: branch `0` holds 2 equations; a branch takes exactly one — refusing to drop or "
       "invent the rest silently"},
      {R"(<modelType name="M"><parameters><parameter name="A" array="3" default="[1, 2]"/></parameters></modelType>)", sys,
       "FlatError::ArrayDefault"},
      {R"(<modelType name="M"><parameters><parameter name="k" default="2 * q"/></parameters><variables><variable name="x"/></variables><equations><equation>x = k</equation></equations></modelType>)",
       sys, "FlatError::BadDefault"},
      {R"(<modelType name="M"><variables><variable name="x"/></variables><equations><equation>x = 1</equation></equations></modelType>)",
       R"(<instances><instance name="m" type="M" condition="n > 2"/></instances>)", "FlatError::UndecidableCondition"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const auto got = run(c.models, c.system).text;
    // For a label the test asks just for some error, since the label is not part of the message.
    // Changing the wording of these messages does not break the test, while the other cases pin
    // theirs to the letter.
    if (c.want.starts_with("FlatError::")) {
      EXPECT_TRUE(got.starts_with("error: ")) << got;
      continue;
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(Instances, ConnectionLoopsAndVariableEndpoints) {
  // One variable and one port, so that the same model can serve as a variable endpoint (`a.x`) and
  // as a port endpoint (`b.p`).
  const std::string node =
      R"(<modelType name="N"><variables><variable name="x"/></variables><ports><port name="p" portType="Pin"/></ports><equations><equation>x = p.v</equation><equation>p.i = 0</equation></equations></modelType>)";
  // `count="3"` expands to n_1, n_2 and n_3, which `n[i]` selects in the connection loops; `a` and
  // `b` stay plain names.
  const std::string inst = R"(<instances><instance name="n" type="N" count="3"/><instance name="a" type="N"/><instance name="b" type="N"/></instances>)";
  struct Case {
    std::string conns, want;  // want: the last row, or the error
  };
  // In the loop over 1..2 the connections are n_1 to n_2 and n_2 to n_3. They share n_2, so they
  // form one node and give a single flow sum over three pins. The range 3..1 is empty: its body is
  // not evaluated, and the index `k`, an error in the case before, goes unnoticed.
  const std::vector<Case> cases = {
      {R"(<connection from="a.x" to="b.x"/>)", "(a.x - b.x)"},
      {R"(<connection from="a.x" to="b.p"/>)",
       "error: connection mixes a variable endpoint and a port endpoint: `a.x` <-> `b.p`; both ends must be "
       "variables or both must be ports"},
      {R"(<connection from="a.q" to="b.p"/>)",
       "error: connection endpoint `a.q`: `q` is neither a port nor a variable of model type `N`"},
      {R"(<for var="i" in="1..2"><connection from="n[i].p" to="n[i+1].p"/></for>)", "(n_1.p.i + n_2.p.i) + n_3.p.i"},
      {R"(<for var="i" in="1..2"><connection from="n[k].p" to="n[i+1].p"/></for>)",
       "error: <for var=\"i\">: connection endpoint instance index `n[k]` does not evaluate to a number (it used to "
       "silently become `n_1`)"},
      {R"(<for var="i" in="3..1"><connection from="n[k].p" to="b.p"/></for>)", "no rows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conns);
    auto r = run(node, inst + "<connections>" + c.conns + "</connections>", kPin);
    // A case that expects rows but ends in an error fails here as well, because the message cannot
    // equal the expected row.
    if (r.text.starts_with("error")) {
      EXPECT_EQ(r.text, c.want);
      continue;
    }
    // "no rows" refers to the connection alone. The instances' own equations are still in the
    // text, so the check is that no row equating the potential of `n_1.p` with another one was
    // added.
    if (c.want == "no rows") {
      EXPECT_EQ(r.text.find("n_1.p.v - "), std::string::npos) << r.text;
      continue;
    }
    // Searched for within the text, since the rows of the five instances stand around the
    // connection's row.
    EXPECT_NE(r.text.find(c.want), std::string::npos) << r.text;
  }
}

}  // namespace
}  // namespace kivo_flat::flat::instances

namespace kivo_flat::flat::instances {
namespace {

// A machine nested in a state adds its terms to the same row as the outer one. At the start S1 and
// N1 are both active, so x = 1 * 1 + 1 * 3 + 0 * 2 = 4: the nested equation adds to that of its
// enclosing state and does not replace it. N2 has no equation and so no term.
TEST(Instances, NestedStateMachines) {
  auto r = run(R"(<modelType name="M"><variables><variable name="x"/></variables>
      <stateMachine><state name="S1" initialState="true"><equation>x = 1</equation>
          <stateMachine><state name="N1" initialState="true"><equation>x = 3</equation></state><state name="N2"/>
            <transition from="N1" to="N2" condition="x > 2"/></stateMachine></state>
        <state name="S2"><equation>x = 2</equation></state>
        <transition from="S2" to="S1" condition="x > 1"/>
      </stateMachine></modelType>)",
               R"(<instances><instance name="m" type="M"/></instances>)");
  std::string starts;
  // The nested flags live under the segment `fsm` of their state. N1 starts at 1 because it is the
  // initial state of a machine whose enclosing state is itself active at the start.
  for (const auto& v : r.flat.vars) starts += fmt::format("{}={} ", r.flat.symbols.dotted(v.sym), v.start);
  EXPECT_EQ(starts, "m.x=0 m.S1.active=1 m.S1.fsm.N1.active=1 m.S1.fsm.N2.active=0 m.S2.active=0 ") << r.text;
  // Equations in the order of the states, nested machines right after their state.
  EXPECT_EQ(r.text,
            "(m.x - (((0 + (m.S1.active * 1)) + (m.S1.fsm.N1.active * 3)) + (m.S2.active * 2)))");
  // One event per transition. The outer one, S2 to S1, comes first although the nested transition
  // is written earlier in the document.
  ASSERT_EQ(r.flat.events.size(), 2u);
  std::string actions;
  // Entering S1 also restarts the machine inside it: N1 is set to 1 and N2 to 0, whatever they
  // were when S1 was last left, and S2 is switched off. Without the nested actions the inner
  // machine would resume in its old state.
  for (const auto& a : r.flat.events[0].actions)
    actions += fmt::format("{}={} ", r.flat.symbols.dotted(a.target), a.value.render(r.flat.symbols));
  EXPECT_EQ(actions, "m.S1.active=1 m.S1.fsm.N1.active=1 m.S1.fsm.N2.active=0 m.S2.active=0 ");
}

}  // namespace
}  // namespace kivo_flat::flat::instances

namespace kivo_flat::flat::instances {
namespace {

// The box joins its own port `s` to the outputs of two inner instances. At this level `c.s.y`
// counts as an input, although its port type says output, so two outputs compete to drive it and
// the pairing is refused.
TEST(Instances, SignalNodeWithTwoOutputs) {
  const std::string sig =
      R"(<portType name="Sig"><variables><portVariable name="y" causality="output"/></variables></portType>)";
  const std::string models =
      R"(<modelType name="Src"><ports><port name="o" portType="Sig"/></ports><equations><equation>o.y = 1</equation></equations></modelType>
         <modelType name="Box"><ports><port name="s" portType="Sig"/></ports><instances><instance name="a" type="Src"/><instance name="b" type="Src"/></instances>
           <connections><connection from="s" to="a.o"/><connection from="s" to="b.o"/></connections></modelType>)";
  // The expected text is rendered from the error value, so this test pins the kind of error and
  // its endpoints but not the sentence around them.
  EXPECT_EQ(run(models, R"(<instances><instance name="c" type="Box"/></instances>)", sig).text,
            "error: " + types::to_text(FlatError(FlatError::SignalPairing{
                            "c.s.y", "y", "more than one `output` endpoint: c.s.y (input), c.a.o.y (output), c.b.o.y (output)"})));
}

// Repeated instances of one model each get rows over their own symbols,
// whether the rows are resolved afresh or re-used from an earlier instance
// (from the third instance on):
// own members, ports, derivatives, names the model does not declare, time,
// calls and arrays, with instances counted and named.
TEST(Instances, RepeatedInstancesGetRowsOverTheirOwnSymbols) {
  struct Case {
    std::string name;
    std::string models;
    std::string system;
    std::string rows;
  };
  // Covers the kinds of names a reused row has to move to another instance: a parameter, a state,
  // its derivative and both variables of a port.
  const std::string cap =
      R"(<modelType name="M"><parameters><parameter name="C" default="2"/></parameters>
      <variables><variable name="v" role="state"/></variables><ports><port name="p" portType="Pin"/></ports>
      <equations><equation>v = p.v</equation><equation>C * Der(v) = p.i - v / 2</equation></equations></modelType>)";
  // In the case with the written-out path, `m_2.x` must stay as it is in the rows of m_1, m_3 and
  // m_4, while in m_2 it coincides with the instance's own `x`. In the case with `g` and time,
  // both symbols are shared, so the three rows differ in `x` alone. A whole-array equation of
  // extent n = 2 gives two rows per instance.
  const std::vector<Case> cases = {
      {"counted", cap, R"(<instances><instance name="c" type="M" count="3"/></instances>)",
       "(c_1.v - c_1.p.v)\n((c_1.C * Der(c_1.v)) - (c_1.p.i - (c_1.v / 2)))\n"
       "(c_2.v - c_2.p.v)\n((c_2.C * Der(c_2.v)) - (c_2.p.i - (c_2.v / 2)))\n"
       "(c_3.v - c_3.p.v)\n((c_3.C * Der(c_3.v)) - (c_3.p.i - (c_3.v / 2)))"},
      {"named", cap,
       R"(<instances><instance name="a" type="M"/><instance name="bb" type="M"/><instance name="a2" type="M"/></instances>)",
       "(a.v - a.p.v)\n((a.C * Der(a.v)) - (a.p.i - (a.v / 2)))\n"
       "(bb.v - bb.p.v)\n((bb.C * Der(bb.v)) - (bb.p.i - (bb.v / 2)))\n"
       "(a2.v - a2.p.v)\n((a2.C * Der(a2.v)) - (a2.p.i - (a2.v / 2)))\n"
       "a.p.i\nbb.p.i\na2.p.i"},
      {"undeclared name and time stay shared",
       R"(<modelType name="M"><variables><variable name="x"/></variables>
         <equations><equation>x = g + time</equation></equations></modelType>)",
       R"(<parameters><parameter name="g" default="1"/></parameters>
         <instances><instance name="m" type="M" count="3"/></instances>)",
       "(m_1.x - (g + t))\n(m_2.x - (g + t))\n(m_3.x - (g + t))"},
      {"a path written out names one instance for every instance",
       R"(<modelType name="M"><variables><variable name="x"/><variable name="y"/></variables>
         <equations><equation>y = m_2.x</equation><equation>x = 1</equation></equations></modelType>)",
       R"(<instances><instance name="m" type="M" count="4"/></instances>)",
       "(m_1.y - m_2.x)\n(m_1.x - 1)\n(m_2.y - m_2.x)\n(m_2.x - 1)\n(m_3.y - m_2.x)\n(m_3.x - 1)\n"
       "(m_4.y - m_2.x)\n(m_4.x - 1)"},
      {"calls",
       R"(<modelType name="M"><variables><variable name="x"/></variables>
         <equations><equation>x = exp(x) - 1</equation></equations></modelType>)",
       R"(<instances><instance name="m" type="M" count="2"/></instances>)",
       "(m_1.x - (exp(m_1.x) - 1))\n(m_2.x - (exp(m_2.x) - 1))"},
      {"arrays",
       R"(<modelType name="M"><variables><variable name="x" array="2"/><variable name="y"/></variables>
         <equations><equation>y = x[1] + x[2]</equation><equation>x[1] = y</equation><equation>x[2] = 1</equation></equations></modelType>)",
       R"(<instances><instance name="m" type="M" count="2"/></instances>)",
       "(m_1.y - (m_1.x_1 + m_1.x_2))\n(m_1.x_1 - m_1.y)\n(m_1.x_2 - 1)\n"
       "(m_2.y - (m_2.x_1 + m_2.x_2))\n(m_2.x_1 - m_2.y)\n(m_2.x_2 - 1)"},
      {"whole-array equations",
       R"(<modelType name="M"><parameters><parameter name="n" default="2"/></parameters>
         <variables><variable name="x" array="n"/><variable name="y" array="n"/></variables>
         <equations><equation>x = y</equation></equations></modelType>)",
       R"(<instances><instance name="a" type="M"/><instance name="b" type="M"/><instance name="c" type="M"/></instances>)",
       "(a.x_1 - a.y_1)\n(a.x_2 - a.y_2)\n(b.x_1 - b.y_1)\n(b.x_2 - b.y_2)\n(c.x_1 - c.y_1)\n(c.x_2 - c.y_2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pin type is passed to every case, though only the models with a port use it.
    EXPECT_EQ(run(c.models, c.system, kPin).text, c.rows);
  }
}

// A model with many members (looked up through its name index, which
// remembers the members' symbols per instance) still gives each instance,
// nested ones included, rows over its own symbols, and the system's own
// rows over the system's members.
TEST(Instances, ManyMembersResolvePerInstance) {
  // Two linked equations for x0 and x1, then `x{i} = i` for 2 to 39: 40 equations for 40
  // variables. The simple ones make a row easy to find by position, as row 39 of an instance must
  // be x39 - 39.
  std::string vars, eqs = "<equation>x0 = exp(x1) + k</equation><equation>x1 = x0 - k * x2</equation>";
  for (int i = 0; i < 40; ++i) vars += fmt::format(R"(<variable name="x{}"/>)", i);
  for (int i = 2; i < 40; ++i) eqs += fmt::format("<equation>x{} = {}</equation>", i, i);
  const std::string models = fmt::format(
      R"(<modelType name="M"><parameters><parameter name="k" default="2"/></parameters><variables>{}</variables>
      <equations>{}</equations></modelType>
      <modelType name="W"><instances><instance name="in" type="M"/></instances></modelType>)",
      vars, eqs);
  // The system declares `k` and `x0` too, the same names as members of M. Inside an instance the
  // model's own must win (`a.k`, not `k`), while the system's equation must get the bare ones even
  // after three instances have been looked up.
  const auto rows = run(models, R"(<parameters><parameter name="k" default="3"/></parameters>
      <variables><variable name="x0"/></variables>
      <instances><instance name="a" type="M"/><instance name="b" type="M"/><instance name="w" type="W"/></instances>
      <equations><equation>x0 = k * b.x1</equation></equations>)").text;
  std::vector<std::string> lines;
  for (size_t at = 0; at < rows.size();) {
    // The last line has no newline after it: `find` then returns npos, and the minimum turns that
    // into the end of the text, so the line is kept and the loop ends.
    const size_t nl = std::min(rows.find('\n', at), rows.size());
    lines.push_back(rows.substr(at, nl - at));
    at = nl + 1;
  }
  // Three instances of 40 rows and one row of the system make 121. It is an ASSERT because the
  // fixed positions used below would otherwise read past the end.
  ASSERT_EQ(lines.size(), 3u * 40u + 1u);
  for (const std::string p : {"a", "b", "w.in"}) {
    // Rows come instance by instance in declaration order, the nested one at its parent's place: a
    // from 0, b from 40, w.in from 80, and the system's own equation last at 120.
    const size_t at = p == "a" ? 0 : p == "b" ? 40 : 80;
    EXPECT_EQ(lines[at], fmt::format("({0}.x0 - (exp({0}.x1) + {0}.k))", p));
    EXPECT_EQ(lines[at + 1], fmt::format("({0}.x1 - ({0}.x0 - ({0}.k * {0}.x2)))", p));
    EXPECT_EQ(lines[at + 39], fmt::format("({0}.x39 - 39)", p));
  }
  EXPECT_EQ(lines[120], "(x0 - (k * b.x1))");
}

// An instance of many equations has them resolved on several threads: the system, its symbols and the first error come out
// as on one thread, for the model's first instance, a second one (whose
// rows are shared) and one a level down; with names the model does not
// declare early and late (declared by the system, or by nobody, which
// fails the flattening) and with an error in a late equation.
TEST(Instances, ManyEquationsFlattenAsOnOneThread) {
  // Enough equations for two workers.
  const size_t n = std::max(equations::kParallelEquations, 2 * equations::kEquationsPerWorker) + 100;
  auto models = [&](const std::string& late) {
    std::string vars, eqs;
    for (int i = 1; i <= 50; ++i) vars += fmt::format(R"(<variable name="u{}"/>)", i);
    for (size_t i = 0; i < n; ++i) {
      // Both indices cycle through 1 to 50. For i = 40, a = 40 % 50 + 1 = 41 and b = 280 % 50 + 1
      // = 31, which is where the rows with `u41` and `u31` at the end of the test come from.
      const size_t a = i % 50 + 1, b = (i * 7) % 50 + 1;
      std::string eq = fmt::format("u{0} = (u{1} - 2 * u{0}) * k + exp(u{0})", a, b);
      if (i == 40) eq = fmt::format("u{} = ghost + u{}", a, b);
      // Uses `ghost` again together with a name first met here, so undeclared names turn up both
      // early and late. The message must list them in one order and name `ghost` once, however the
      // equations were divided among threads.
      if (i == n - 30) eq = fmt::format("u{} = ghost * late_ghost", a);
      if (i == n - 20 && !late.empty()) eq = late;
      eqs += "<equation>" + eq + "</equation>";
    }
    return fmt::format(
        R"(<modelType name="Big"><parameters><parameter name="k" default="2"/></parameters><variables>{}</variables>
        <equations>{}</equations></modelType>
        <modelType name="W"><instances><instance name="in" type="Big"/></instances></modelType>)",
        vars, eqs);
  };
  struct Case {
    const char* name;
    std::string late;         // the equation near the end, if any
    std::string system_vars;  // the system's own variables
    const char* want_start;   // how the flattening's text begins
  };
  // The last case leaves both ghosts undeclared as well, yet the text must begin with the linspace
  // error: it is raised while equations are resolved and takes precedence over the list of
  // undeclared symbols.
  const std::vector<Case> cases = {
      {"names the system declares", "",
       R"(<variables><variable name="ghost"/><variable name="late_ghost"/></variables>)", "(a.u1 - "},
      {"names nobody declares", "", "", "error: undeclared symbol(s) referenced during flatten: ghost, late_ghost"},
      {"an error in a late equation", "u4 = linspace(0, 1, u5)", "", "error: linspace"},
  };
  auto flattened = [&](size_t threads, const Case& c) {
    return with_threads(threads, [&] {
      // `a` is the first instance of the model, `b` a second one at the same level and `w.in` one
      // a level down, so the thread counts are compared for the three situations in one system.
      return run(models(c.late), c.system_vars + R"(<instances><instance name="a" type="Big"/>
                 <instance name="b" type="Big"/><instance name="w" type="W"/></instances>)");
    });
  };
  expect_as_on_one_thread(cases, flattened);
  const std::string declared = flattened(1, cases[0]);
  // Checks the row of equation 40 in the one-thread text: `ghost` keeps the system's bare name,
  // while the members take the prefix of their instance, `a` here and `w.in` in the next check.
  EXPECT_NE(declared.find("(a.u41 - (ghost + a.u31))"), std::string::npos);
  EXPECT_NE(declared.find("(w.in.u41 - (ghost + w.in.u31))"), std::string::npos);
}
}  // namespace
}  // namespace kivo_flat::flat::instances
