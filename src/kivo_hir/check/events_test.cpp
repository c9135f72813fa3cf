// Tests of the checks of events and state machines: the role of an event target, the
// event-action and discrete-default findings, the state-machine findings and
// the names a state machine adds to a scope.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kivo_hir/check/check.hpp"
#include "kivo_hir/check/test_support.hpp"
#include "kivo_hir/resolve.hpp"
#include "kivo_syntax/parser/document.hpp"

namespace kivo_hir::check {
namespace {

using namespace test_support;

namespace ast = kivo_syntax::ast;

// Finds the first model of that name by a linear search. The pointer refers into hir.models, so
// the caller's Hir must outlive it and its model list must not change meanwhile.
const Model* model_named(const Hir& hir, std::string_view name) {
  for (const Model& m : hir.models)
    if (m.name == name) return &m;
  // ADD_FAILURE marks the test as failed but does not leave the function, so a null return is
  // still needed; callers assert on it before they dereference.
  ADD_FAILURE() << "no model " << name;
  return nullptr;
}

// Checks all models into one Findings, so findings with the same code and location merge across
// models. A separate list for each model would hide that.
Lines event_lines(const Hir& hir) {
  Findings f(kPass);
  for (const Model& m : hir.models) check_model_events(hir.models, m, f);
  return lines(f);
}

// A plant whose targets reach two instance levels down: Plant.pump is a
// Pump, Pump.motor a Motor.
constexpr std::string_view kPlant = R"(
  <portTypes><portType name="Fluid"><variables><portVariable name="pr" portRole="potential"/></variables></portType></portTypes>
  <modelType name="Motor">
    <discrete><variable name="gear" default="1"/></discrete>
  </modelType>
  <modelType name="Pump">
    <variables><variable name="q" role="state"/><variable name="w"/></variables>
    <discrete><variable name="mode" default="0"/></discrete>
    <instances><instance name="motor" type="Motor"/></instances>
  </modelType>
  <modelType name="Plant">
    <parameters><parameter name="k" default="1"/><parameter name="both" default="1"/></parameters>
    <variables><variable name="x" role="state"/><variable name="y"/><variable name="both"/></variables>
    <ports><port name="p" portType="Fluid" category="inlet"/></ports>
    <selectors><selector name="sel"><values><value>a</value><value>b</value></values></selector></selectors>
    <instances><instance name="pump" type="Pump"/></instances>
  </modelType>)";

// Asks for roles directly, without events around them. A dotted target is walked one instance at a
// time: pump.motor.gear goes from Plant to Pump, then to Motor, and only the last part, gear, is
// looked up as a name with a role.
TEST(CheckEventTargetRole, PlainNamesAndInstancePaths) {
  const Hir hir = resolved(kPlant);
  const Model* plant = model_named(hir, "Plant");
  ASSERT_NE(plant, nullptr);
  struct Case {
    std::string_view target;
    // Holds nullopt when the target must name nothing, which differs from naming something of the
    // wrong role.
    std::optional<Role> want;
  };
  // The malformed paths take the ordinary lookups and need no special case. With "pump." the walk
  // enters Pump and finds no name after the dot; with ".x" no instance matches the part before it.
  // "pump.motor.gear.more" stops because gear is a variable of Motor and not an instance, and "K"
  // differs from k by case alone. "both" is a parameter and a variable; the table keeps the first
  // entry inserted for a name.
  const std::vector<Case> cases = {
      {"k", Role::Parameter},
      {"x", Role::State},
      {"y", Role::Algebraic},
      // Parameters are searched before variables.
      {"both", Role::Parameter},
      {"p", Role::Algebraic},
      {"sel", Role::Discrete},
      {"pump.mode", Role::Discrete},
      {"pump.q", Role::State},
      {"pump.w", Role::Algebraic},
      {"pump.motor.gear", Role::Discrete},
      // A name of another model is reached only through an instance path.
      {"mode", std::nullopt},
      {"gear", std::nullopt},
      {"pump.gear", std::nullopt},
      {"pump.nothing", std::nullopt},
      {"nopump.mode", std::nullopt},
      // Instances themselves carry no role, at any level.
      {"pump", std::nullopt},
      {"pump.motor", std::nullopt},
      {"pump.motor.gear.more", std::nullopt},
      {"", std::nullopt},
      {"pump.", std::nullopt},
      {".x", std::nullopt},
      {"K", std::nullopt},
  };
  for (const Case& c : cases) {
    // Adds the target to the message of a failure in this round; the EXPECT then lets the
    // remaining targets run.
    SCOPED_TRACE(c.target);
    EXPECT_EQ(event_target_role(hir.models, *plant, c.target), c.want);
  }
}

// The first <when> opens with four correct actions, two plain and two through pump, so its
// findings start at index 4. All four actions of the second are wrong. Expected are the action
// findings in document order and then the missing defaults, because check_model_events runs the
// defaults last.
TEST(CheckModelEvents, TargetsRolesAndDiscreteDefaults) {
  // Ctl is added after the plant so that its instance pump can use the type Pump and its port the
  // type Fluid.
  const Hir hir = resolved(std::string(kPlant) + R"(
  <modelType name="Ctl">
    <parameters><parameter name="k" default="1"/></parameters>
    <variables><variable name="x" role="state"/></variables>
    <discrete><variable name="d"/><variable name="d2" initial="2"/><variable name="d3"/></discrete>
    <ports><port name="p" portType="Fluid" category="inlet"/></ports>
    <selectors><selector name="sel"/></selectors>
    <instances><instance name="pump" type="Pump"/></instances>
    <events>
      <when condition="time &gt; 1">
        <assign path="sel" value="1"/>
        <reinit path="x" value="0"/>
        <assign path="pump.mode" value="2"/>
        <reinit path="pump.q" value="0"/>
        <assign path="k" value="2"/>
        <reinit path="p" value="0"/>
      </when>
      <when condition="time &gt; 2">
        <reinit path="d" value="0"/>
        <assign path="x" value="1"/>
        <assign path="nopump.mode" value="1"/>
        <reinit path="ghost" value="1"/>
      </when>
    </events>
  </modelType>)");
  const Model* ctl = model_named(hir, "Ctl");
  ASSERT_NE(ctl, nullptr);
  Findings f(kPass);
  // The whole model set is passed because pump.mode has to be followed into Pump, yet only Ctl is
  // checked, so the other models add no line.
  check_model_events(hir.models, *ctl, f);
  // Advice texts are kept apart from the rows because several rows end in the same one; a change
  // of wording in the check is made here once.
  const std::string undeclared_advice =
      "declare the target — a local <variable>/<parameter>/<selector>, or an instance member "
      "path like `inst.member` — or fix the spelling";
  const std::string ie1_advice =
      "use <reinit> for state-role targets, or change the variable's role to discrete";
  const std::string ie2_advice =
      "use <assign> for discrete-role targets, or change the variable's role to state";
  // A row reads severity and code, location, message, advice, then the merge count. Each count is
  // 1: the role findings differ in their action index, the undeclared targets in the path their
  // location quotes, and the defaults in the variable name.
  const Lines want = {
      // Actions are counted over both kinds: the assignment to k is action 4.
      "error IE1 | <events>.<when>[0].assign[4] | DiscreteRoleMismatch: target 'k' is "
      "Parameter, not Discrete | " + ie1_advice + " | x1",
      "error IE2 | <events>.<when>[0].reinit[5] | StateRoleMismatch: target 'p' is Algebraic, "
      "not State | " + ie2_advice + " | x1",
      "error IE2 | <events>.<when>[1].reinit[0] | StateRoleMismatch: target 'd' is Discrete, "
      "not State | " + ie2_advice + " | x1",
      "error IE1 | <events>.<when>[1].assign[1] | DiscreteRoleMismatch: target 'x' is State, "
      "not Discrete | " + ie1_advice + " | x1",
      "error I7 | model `Ctl` event target `nopump.mode` | event action target `nopump.mode` is "
      "an undeclared symbol | " + undeclared_advice + " | x1",
      "error I7 | model `Ctl` event target `ghost` | event action target `ghost` is an "
      "undeclared symbol | " + undeclared_advice + " | x1",
      // After the events: discrete declarations without a start value; one
      // given only as initial= is complete.
      "error IE3 | <Ctl> 'd' | DiscreteDefaultMissing: <discrete><variable name=\"d\"> requires "
      "default= | every <discrete><variable> requires a `default=` attribute (initial value at "
      "t0) | x1",
      "error IE3 | <Ctl> 'd3' | DiscreteDefaultMissing: <discrete><variable name=\"d3\"> "
      "requires default= | every <discrete><variable> requires a `default=` attribute (initial "
      "value at t0) | x1",
  };
  // Compares the lists as a whole, so order counts too; the joined text shows the actual lines
  // when they differ.
  EXPECT_EQ(lines(f), want) << joined(lines(f));
}

// Builds the model by hand, which allows a parameter with the Discrete role. Of the four
// declarations only pd and vd are reported: given has a default and plain is not discrete.
TEST(CheckModelEvents, DiscreteDefaultsCoverParametersThenVariables) {
  auto var = [](std::string name, Role role, bool with_default) {
    Var v;
    v.name = std::move(name);
    v.role = role;
    // Touches the extras only when a default is wanted; otherwise default_() stays unset, the
    // condition IE3 reports for a discrete quantity.
    if (with_default) v.extras().default_ = ast::Value{ast::Value::Num{1.0}};
    return v;
  };
  Model m;
  m.name = "H";
  m.vars = {var("vd", Role::Discrete, false), var("given", Role::Discrete, true),
            var("plain", Role::Algebraic, false)};
  // Assigned after the variables, but reported first: the order of findings comes from the check,
  // which walks parameters before variables.
  m.params = {var("pd", Role::Discrete, false)};
  Findings f(kPass);
  // An empty model set is enough here, since the model has no events and so no target to resolve.
  check_model_events({}, m, f);
  // Has to be an ASSERT, as the lines below index both items.
  ASSERT_EQ(f.items().size(), 2u) << joined(lines(f));
  EXPECT_EQ(f.items()[0].location, "<H> 'pd'");
  EXPECT_EQ(f.items()[1].location, "<H> 'vd'");
}

// The location of a role mismatch gives the indices of the <when> and the action but not the
// model. Action 0 of A and action 0 of B therefore share one finding, which keeps the message
// about ka and raises its count; kb is not mentioned.
TEST(CheckModelEvents, SameLocationInTwoModelsIsOneFindingWithTheFirstTarget) {
  const Hir hir = resolved(R"(
    <modelType name="A"><parameters><parameter name="ka" default="1"/></parameters>
      <events><when condition="time &gt; 1"><assign path="ka" value="1"/></when></events></modelType>
    <modelType name="B"><parameters><parameter name="kb" default="1"/></parameters>
      <events><when condition="time &gt; 1"><assign path="kb" value="1"/></when></events></modelType>)");
  const Lines got = event_lines(hir);
  // Ends the test unless there is exactly one line, which makes got[0] valid below.
  ASSERT_EQ(got.size(), 1u) << joined(got);
  // Matches only the start of the line and leaves out the advice, which the test of targets and
  // roles already compares in full.
  EXPECT_TRUE(got[0].starts_with("error IE1 | <events>.<when>[0].assign[0] | "
                                 "DiscreteRoleMismatch: target 'ka' is Parameter, not Discrete"))
      << got[0];
  EXPECT_TRUE(got[0].ends_with(" | x2")) << got[0];
}

// The findings of every state machine of model M, written inside it.
Lines machine_lines(std::string_view machines) {
  // Braces inside the machine text are harmless, as fmt reads placeholders only in the format
  // string and inserts arguments as they are.
  const Hir hir = resolved(fmt::format(R"(<modelType name="M">{}</modelType>)", machines));
  // One list for all machines of the model, so two machines of the same name would merge their
  // findings; the cases give their machines different names to keep the lines apart.
  Findings f(kPass);
  for (const Model& m : hir.models)
    for (const StateMachine& sm : m.state_machines) check_sm_recursive(sm, f);
  return lines(f);
}

// Message and advice are already joined by the separator that lines() uses, so a case only has to
// add severity, code and location in front and the count behind.
constexpr std::string_view kNoInitial =
    "NoInitialState: no <state initialState=\"true\"> is declared | mark exactly one state with "
    "initialState=\"true\" (the state active at t0)";
constexpr std::string_view kSyncAdvice =
    "add at least one state without outgoing transitions in the nested <stateMachine>, or remove "
    "synchronize=\"true\"";
constexpr std::string_view kEndpointAdvice =
    "a transition endpoint must name a <state> declared in this state-machine";

// A machine `outer` with states Run (initial, hosting `nested`) and Stop, and
// a synchronised transition Run -> Stop.
std::string synchronised(std::string_view nested) {
  // The outer machine is correct in itself: one initial state and declared transition ends. Apart
  // from the synchronisation finding, whatever a case reports must therefore come from the nested
  // machine.
  return fmt::format(
      R"(<stateMachine name="outer"><state name="Run" initialState="true">{}</state>)"
      R"(<state name="Stop"/><transition from="Run" to="Stop" synchronize="true" condition="time &gt; 1"/>)"
      R"(</stateMachine>)",
      nested);
}

// Each case writes its machines as text and compares the complete list of lines, so an extra
// finding fails a case just as a missing one does.
TEST(CheckStateMachines, Findings) {
  struct Case {
    const char* label;
    std::string machines;
    Lines want;
  };
  // Shared by the cases whose nested machine cannot finish. It fits only machines built with
  // synchronised(), whose names and states it quotes.
  const std::string ie8 = fmt::format(
      "error IE8 | <stateMachine 'outer'> | SynchronizeNoFinalState: transition 'Run' -> 'Stop' "
      "uses synchronize=\"true\", but nested <stateMachine 'inner'> in state 'Run' has no final "
      "state | {} | x1",
      kSyncAdvice);
  // A state is final when no transition leaves it. With A to B and B to A, both are left and the
  // nested machine can never finish; adding an untouched C makes it pass. Without states there is
  // nothing to finish in, so IE8 comes from outer and then IE9 from inner. Ends X, Y and Z share
  // code and location and give one line with x3; with P to Q the from side is reported first,
  // giving x2.
  const std::vector<Case> cases = {
      {"a well-formed machine", R"(<stateMachine name="m"><state name="A" initialState="true"/>
         <state name="B"/><transition from="A" to="B"/></stateMachine>)",
       {}},
      {"no states", R"(<stateMachine name="m"/>)",
       {fmt::format("error IE9 | <stateMachine 'm'> | {} | x1", kNoInitial)}},
      {"no initial state", R"(<stateMachine name="m"><state name="A"/></stateMachine>)",
       {fmt::format("error IE9 | <stateMachine 'm'> | {} | x1", kNoInitial)}},
      {"initial states are named in declaration order",
       R"(<stateMachine name="m"><state name="C" initialState="true"/><state name="B"/>
          <state name="A" initialState="true"/></stateMachine>)",
       {"error IE9 | <stateMachine 'm'> | MultipleInitialStates: 2 states declare "
        "initialState=\"true\" (C, A) | exactly one state may be initial (the state active at "
        "t0) | x1"}},
      {"undeclared endpoints merge into the first",
       R"(<stateMachine name="m"><state name="A" initialState="true"/>
          <transition from="A" to="X"/><transition from="A" to="Y"/><transition from="A" to="Z"/></stateMachine>)",
       {fmt::format("error IE10 | <stateMachine 'm'> | UndefinedState: transition to=\"X\" is not "
                    "a declared state of state-machine 'm' | {} | x3",
                    kEndpointAdvice)}},
      {"the from side is checked first",
       R"(<stateMachine name="m"><state name="A" initialState="true"/>
          <transition from="P" to="Q"/></stateMachine>)",
       {fmt::format("error IE10 | <stateMachine 'm'> | UndefinedState: transition from=\"P\" is "
                    "not a declared state of state-machine 'm' | {} | x2",
                    kEndpointAdvice)}},
      {"a nested machine that cycles has no final state",
       synchronised(R"(<stateMachine name="inner"><state name="A" initialState="true"/><state name="B"/>
          <transition from="A" to="B"/><transition from="B" to="A"/></stateMachine>)"),
       {ie8}},
      {"a state without outgoing transitions is final",
       synchronised(R"(<stateMachine name="inner"><state name="A" initialState="true"/><state name="B"/>
          <state name="C"/><transition from="A" to="B"/><transition from="B" to="A"/></stateMachine>)"),
       {}},
      {"a nested machine without transitions has a final state",
       synchronised(R"(<stateMachine name="inner"><state name="A" initialState="true"/></stateMachine>)"),
       {}},
      {"a nested machine without states has none",
       synchronised(R"(<stateMachine name="inner"/>)"),
       {ie8, fmt::format("error IE9 | <stateMachine 'inner'> | {} | x1", kNoInitial)}},
      {"only machines hosted by the state left are waited for",
       R"(<stateMachine name="outer"><state name="Run" initialState="true"/>
          <state name="Stop"><stateMachine name="inner"><state name="A" initialState="true"/>
          <transition from="A" to="A"/></stateMachine></state>
          <transition from="Run" to="Stop" synchronize="true"/></stateMachine>)",
       {}},
      {"an unsynchronised transition does not wait",
       R"(<stateMachine name="outer"><state name="Run" initialState="true"><stateMachine name="inner">
          <state name="A" initialState="true"/><transition from="A" to="A"/></stateMachine></state>
          <state name="Stop"/><transition from="Run" to="Stop"/></stateMachine>)",
       {}},
      {"nested endpoints see only their own machine's states",
       R"(<stateMachine name="outer"><state name="Run" initialState="true"><stateMachine name="inner">
          <state name="A" initialState="true"/><transition from="A" to="Run"/></stateMachine></state>
          </stateMachine>)",
       {fmt::format("error IE10 | <stateMachine 'inner'> | UndefinedState: transition to=\"Run\" "
                    "is not a declared state of state-machine 'inner' | {} | x1",
                    kEndpointAdvice)}},
      {"each machine's own findings come before those of its nested machines, depth first",
       R"(<stateMachine name="a"><state name="S"><stateMachine name="b"><state name="T">
            <stateMachine name="c"/></state></stateMachine></state>
          <state name="U"><stateMachine name="d"/></state></stateMachine>
          <stateMachine name="e"/>)",
       {fmt::format("error IE9 | <stateMachine 'a'> | {} | x1", kNoInitial),
        fmt::format("error IE9 | <stateMachine 'b'> | {} | x1", kNoInitial),
        fmt::format("error IE9 | <stateMachine 'c'> | {} | x1", kNoInitial),
        fmt::format("error IE9 | <stateMachine 'd'> | {} | x1", kNoInitial),
        fmt::format("error IE9 | <stateMachine 'e'> | {} | x1", kNoInitial)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Lines got = machine_lines(c.machines);
    // An EXPECT, so one wrong case does not keep the others from running; the label in the trace
    // tells which it was.
    EXPECT_EQ(got, c.want) << joined(got);
  }
}

ast::StateDecl state(std::string name, bool initial = false) {
  ast::StateDecl st;
  st.name = std::move(name);
  st.initial = initial;
  return st;
}

// Sets the two ends only. The check takes synchronised transitions from the machine's separate
// list of pairs, so a test that needs them must fill that list as well.
ast::TransitionDecl transition(std::string from, std::string to) {
  ast::TransitionDecl tr;
  tr.from = std::move(from);
  tr.to = std::move(to);
  return tr;
}

TEST(CheckStateMachines, EverySynchronisedTransitionAndNestedMachineCounts) {
  // Two synchronised transitions leave Run, which hosts two machines that
  // cannot finish and one that can: four occurrences of one finding, which
  // keeps the first pair and the first nested machine.
  ast::StateMachine cycling;
  cycling.name = "loop1";
  cycling.states = {state("A", true)};
  // A transition from A to itself counts as leaving A, so the only state is not final and this
  // machine cannot finish.
  cycling.transitions = {transition("A", "A")};
  // A copy that differs only in its name, so it cannot finish either, and the name in the message
  // tells which machine was met first.
  ast::StateMachine cycling2 = cycling;
  cycling2.name = "loop2";
  ast::StateMachine finishing;
  finishing.name = "done";
  // Without transitions the machine counts as able to finish, so it must add nothing to the count.
  finishing.states = {state("A", true)};

  ast::StateMachine outer;
  outer.name = "outer";
  outer.states = {state("Run", true), state("Stop"), state("Halt")};
  // The order of these three entries matters: the check goes through them for each pair, so loop1
  // gives the message that is kept.
  outer.sub_machines.emplace_back("Run", cycling);
  outer.sub_machines.emplace_back("Run", finishing);
  outer.sub_machines.emplace_back("Run", cycling2);
  // Both ends are declared states and each machine has one initial state, so no IE9 or IE10 joins
  // the single finding expected below.
  outer.transitions = {transition("Run", "Stop"), transition("Run", "Halt")};
  // Two pairs times the two machines that cannot finish gives the count of 4. Whether a machine
  // can finish is worked out once and remembered, but the finding is added again for each pair.
  outer.synchronized = {{"Run", "Stop"}, {"Run", std::nullopt}};
  Findings f(kPass);
  check_sm_recursive(outer, f);
  ASSERT_EQ(f.items().size(), 1u) << joined(lines(f));
  EXPECT_EQ(f.items()[0].message,
            "SynchronizeNoFinalState: transition 'Run' -> 'Stop' uses synchronize=\"true\", but "
            "nested <stateMachine 'loop1'> in state 'Run' has no final state");
  EXPECT_EQ(f.items()[0].count, 4u);

  // A pair without a target prints it empty.
  outer.synchronized = {{"Run", std::nullopt}};
  // Needs a new list: f already holds a finding with this code and location and would keep its old
  // message, so the empty target would not show.
  Findings g(kPass);
  check_sm_recursive(outer, g);
  // Checks only that something was found, because items()[0] is read next; the count was covered
  // above.
  ASSERT_FALSE(g.items().empty());
  EXPECT_EQ(g.items()[0].message,
            "SynchronizeNoFinalState: transition 'Run' -> '' uses synchronize=\"true\", but "
            "nested <stateMachine 'loop1'> in state 'Run' has no final state");
}

// `depth` machines, each nested in state "S" of the one before; every
// machine is named "m" and has the single state "S", never initial.
ast::StateMachine chain(size_t depth, std::string_view inner_state) {
  ast::StateMachine sm;
  sm.name = "m";
  // Only the innermost machine gets the given state name, so a walk that stops early leaves that
  // name out of the scope.
  sm.states = {state(std::string(inner_state))};
  // Works from the inside outwards. Counting starts at 1 because the innermost machine already
  // exists: a depth of 3 wraps twice, and a depth of 1 returns it unwrapped.
  for (size_t i = 1; i < depth; ++i) {
    ast::StateMachine outer;
    outer.name = "m";
    outer.states = {state("S")};
    // Moved and not copied, since a copy would duplicate the whole chain built so far in each
    // round and make the work grow with the square of the depth.
    outer.sub_machines.emplace_back("S", std::move(sm));
    sm = std::move(outer);
  }
  return sm;
}

// Both walks keep their pending machines in a vector on the heap; one function call for each level
// could exhaust the call stack at this depth.
TEST(CheckStateMachines, DeepNestingIsWalkedWithoutRecursion) {
  constexpr size_t kDepth = 200000;
  const ast::StateMachine sm = chain(kDepth, "deepest");
  Findings f(kPass);
  check_sm_recursive(sm, f);
  // All machines are named m and have no initial state, so their IE9 findings share one location
  // and merge into a single item. Its count then proves that each level was visited once.
  ASSERT_EQ(f.items().size(), 1u);
  EXPECT_EQ(f.items()[0].code, "IE9");
  EXPECT_EQ(f.items()[0].count, kDepth);

  Scope scope;
  insert_sm_scope(sm, scope);
  // The scope is a set, so the repeated m and S are stored once, and 200000 machines leave three
  // names. Finding "deepest" among them shows that the walk reached the end.
  EXPECT_EQ(scope, (Scope{"m", "S", "deepest"}));
}

TEST(CheckStateMachines, ScopeHoldsMachineAndStateNamesAtEveryDepth) {
  const Hir hir = resolved(R"(<modelType name="M">
    <stateMachine name="top"><state name="A" initialState="true"><stateMachine name="mid">
      <state name="B"><stateMachine name="low"><state name="C"/></stateMachine></state>
      </stateMachine></state><state name="D"><stateMachine name="side"><state name="E"/></stateMachine></state>
      <transition from="A" to="D" condition="notAName"/></stateMachine></modelType>)");
  // Both sizes are asserted before the indexing below. The three nested machines belong to their
  // host states, so the model itself lists only top.
  ASSERT_EQ(hir.models.size(), 1u);
  ASSERT_EQ(hir.models[0].state_machines.size(), 1u);
  // Starts with a name already in it, to show that insert_sm_scope adds to the caller's scope and
  // does not replace it.
  Scope scope{"kept"};
  insert_sm_scope(hir.models[0].state_machines[0], scope);
  // Only names: transition conditions and host states add nothing else.
  EXPECT_EQ(scope, (Scope{"kept", "top", "A", "D", "mid", "B", "low", "C", "side", "E"}));
}

}  // namespace
}  // namespace kivo_hir::check
