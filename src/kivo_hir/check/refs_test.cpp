// Tests of the reference checks: the order the expression walks visit a
// model in, the scope of a model, the unresolved-reference warnings with
// their one "did you mean" hint, the name suggestions and the edit distance.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kivo_hir/check/check.hpp"
#include "kivo_hir/check/test_support.hpp"
#include "kivo_hir/check/expr_walk.hpp"
#include "kivo_hir/resolve.hpp"
#include "kivo_syntax/expr.hpp"
#include "kivo_syntax/parser/document.hpp"

namespace kivo_hir::check {
namespace {

using namespace test_support;

namespace ast = kivo_syntax::ast;
using Names = std::vector<std::string>;

Expr ref(std::string name) { return Expr::ref({std::move(name)}); }

ast::Equation equation(std::string lhs, std::string rhs) {
  ast::Equation eq;
  eq.lhs = ref(std::move(lhs));
  eq.rhs = ref(std::move(rhs));
  return eq;
}

// The built-in names with `extra` added.
Scope builtins_plus(std::initializer_list<std::string_view> extra) {
  Scope s = expr_walk::global_scope(Hir{});
  for (std::string_view n : extra) s.emplace(n);
  return s;
}

// A model holding one single-reference expression in every slot the walks
// know, each named after its slot, plus slots they must skip.
Model every_slot() {
  Model m;
  m.name = "W";
  m.equations = {equation("eq_l", "eq_r")};
  ast::EqFor loop;
  loop.var = "i";
  loop.body = {equation("loop_l", "loop_r")};
  m.equation_loops = {loop};
  ast::Case c;
  ast::CaseBranch branch;
  branch.equations = {equation("case_l", "case_r")};
  c.branches = {branch};
  m.cases = {c};
  ast::Event ev;
  ev.condition = ref("ev_cond");
  ev.actions = {{.kind = ast::EventAction::Kind::Assign, .path = "t1", .value = ref("act0")},
                {.kind = ast::EventAction::Kind::Reinit, .path = "t2", .value = ref("act1")}};
  m.events = {ev};
  m.initial = {{.instance = "", .lhs = ref("init_l"), .rhs = ref("init_r")}};
  m.sets = {{.instance = "", .path = "p", .unit = std::nullopt, .value = ref("set_v")}};
  m.fixed.emplace_back(InstId(0), PathId(0), ref("fixed_v"));
  ast::ForConn fc;
  fc.var = "j";
  fc.lo = ref("conn_lo");
  fc.hi = ref("conn_hi");
  m.for_connections = {fc};
  m.if_blocks = {{.cond = ref("skipped_if"), .then_eqs = {equation("skipped_then", "x")}, .else_eqs = {}}};

  auto machine = [](std::string name, std::string guard) {
    ast::StateMachine sm;
    sm.name = std::move(name);
    ast::StateDecl st;
    st.name = "S";
    st.equations = {equation("skipped_state_l", "skipped_state_r")};
    sm.states = {st};
    ast::TransitionDecl tr;
    tr.condition = ref(std::move(guard));
    sm.transitions = {tr};
    return sm;
  };
  ast::StateMachine top = machine("top", "tr_top");
  ast::StateMachine first = machine("first", "tr_first");
  first.sub_machines.emplace_back("S", machine("first_inner", "tr_first_inner"));
  top.sub_machines.emplace_back("S", first);
  top.sub_machines.emplace_back("S", machine("second", "tr_second"));
  m.state_machines = {top, machine("other", "tr_other")};
  return m;
}

Names visited(void (*walk)(const Model&, NodeVisitor), const Model& m) {
  Names out;
  walk(m, [&out](const Expr& e) {
    const auto* r = e.get_if<kivo_core::surface_expr::Ref>();
    out.push_back(r ? r->segments.front() : "<not a ref>");
  });
  return out;
}

TEST(CheckExprWalk, VisitsEverySlotOnceInOrder) {
  const Model m = every_slot();
  const Names transitions = {"tr_top", "tr_first", "tr_first_inner", "tr_second", "tr_other"};
  Names all = {"eq_l",   "eq_r",   "loop_l", "loop_r", "case_l",  "case_r",  "ev_cond",
               "act0",   "act1",   "init_l", "init_r", "set_v",   "fixed_v", "conn_lo",
               "conn_hi"};
  all.insert(all.end(), transitions.begin(), transitions.end());
  EXPECT_EQ(visited(expr_walk::for_each_model_expr, m), all);

  Names top = {"eq_l",    "eq_r",    "loop_l",  "loop_r", "case_l", "case_r",
               "ev_cond", "act0",    "act1",    "set_v",  "conn_lo", "conn_hi"};
  top.insert(top.end(), transitions.begin(), transitions.end());
  EXPECT_EQ(visited(expr_walk::for_each_model_expr_top, m), top);

  top.erase(top.begin(), top.begin() + 2);
  EXPECT_EQ(visited(expr_walk::for_each_model_expr_top_after_equations, m), top);
}

TEST(CheckExprWalk, BindersAtAnyDepthAndBuiltInNames) {
  auto parsed = kivo_syntax::expr::parse("a + f({ {i * j for j in 1:n} for i in 1:m }, k)");
  ASSERT_TRUE(parsed.ok());
  Scope scope;
  expr_walk::collect_binders(parsed.value(), scope);
  EXPECT_EQ(scope, (Scope{"i", "j"}));

  EXPECT_EQ(expr_walk::global_scope(Hir{}),
            (Scope{"t", "time", "e", "pi", "true", "false", "end", "Inf", "inf", "NaN"}));
}

constexpr std::string_view kFluid =
    R"(<portTypes><portType name="Fluid"><variables><portVariable name="pr" portRole="potential"/></variables></portType></portTypes>)";

TEST(CheckBuildModelScope, AddsEveryOwnNameToTheGlobalScope) {
  const Hir hir = resolved(std::string(kFluid) + R"(
    <modelType name="Sub"><variables><variable name="inner"/></variables></modelType>
    <modelType name="M">
      <parameters><parameter name="k" default="1"/></parameters>
      <variables><variable name="x"/></variables>
      <discrete><variable name="d" default="0"/></discrete>
      <ports><port name="p" portType="Fluid" category="inlet"/></ports>
      <instances><instance name="on" type="Sub"/><instance name="off" type="Sub" condition="1 &gt; 2"/></instances>
      <clocks><clock name="ck" interval="0.5"/></clocks>
      <selectors><selector name="sel"/></selectors>
      <equations>
        <equation>x = sum({ a for a in 1:3 })</equation>
        <for var="i" in="1..3"><equation>x = i</equation></for>
      </equations>
      <connections><for var="c" in="1..2"><connection from="on.p" to="p"/></for></connections>
      <initial><scope><equation>x = sum({ b * q for b in 1:2 })</equation></scope></initial>
      <events><when condition="sum({ e2 for e2 in 1:2 }) &gt; 1"><assign path="d" value="1"/></when></events>
      <stateMachine name="sm"><state name="Run" initialState="true"><stateMachine name="nested">
        <state name="Deep"/></stateMachine></state>
        <transition from="Run" to="Run" condition="sum({ g for g in 1:2 }) &gt; 0"/></stateMachine>
    </modelType>)");
  const Model* m = nullptr;
  for (const Model& candidate : hir.models)
    if (candidate.name == "M") m = &candidate;
  ASSERT_NE(m, nullptr);
  const Scope global = expr_walk::global_scope(hir);
  const ModelScope scope = build_model_scope(*m, global);
  // Instance members (inner), references (q) and functions (sum) are not
  // names of the model.
  EXPECT_EQ(scope.own(), (Scope{"k", "x", "d", "p", "on", "off", "ck", "sel", "sm", "Run", "nested", "Deep",
                        "i", "c", "a", "b", "e2", "g"}));
  for (const std::string_view n : global) EXPECT_TRUE(scope.contains(n)) << n;
}

// The warnings of every model of the document, each checked in its own
// scope as the pass does.
Lines ref_lines(std::string_view body) {
  const Hir hir = resolved(body);
  const Scope global = expr_walk::global_scope(hir);
  Findings f(kPass);
  Findings one_walk(kPass);
  for (const Model& m : hir.models) {
    const ModelScope scope = build_model_scope(m, global);
    bool suggest = false;
    check_hir_refs(m, scope, suggest, f);
    check_model_refs(m, global, one_walk);
  }
  // The pass's single walk finds what the scope built first finds.
  EXPECT_EQ(lines(one_walk), lines(f));
  return lines(f);
}

constexpr std::string_view kPlain = "declare it, or fix the spelling";

std::string warning(std::string_view model, std::string_view path, std::string_view advice,
                    int count = 1) {
  return fmt::format("warning I7 | model `{}` ref `{}` | unresolved reference `{}` | {} | x{}",
                     model, path, path, advice, count);
}

TEST(CheckHirRefs, Documents) {
  struct Case {
    const char* label;
    std::string body;
    Lines want;
  };
  const std::vector<Case> cases = {
      {"an instance path resolves on the instance name alone",
       R"(<modelType name="Sub"/><modelType name="M"><variables><variable name="y"/></variables>
          <instances><instance name="pump" type="Sub"/></instances>
          <equations><equation>y = pump.flow</equation></equations></modelType>)",
       {}},
      {"a comprehension variable resolves in every expression of the model",
       R"(<modelType name="M"><variables><variable name="a"/><variable name="b"/></variables>
          <equations><equation>b = idx</equation><equation>a = sum({ idx for idx in 1:3 })</equation></equations></modelType>)",
       {}},
      {"initial assignments and fixed rows are not checked but add their binders",
       R"(<modelType name="Sub"><variables><variable name="x"/></variables></modelType>
          <modelType name="M"><variables><variable name="y"/></variables>
          <instances><instance name="s" type="Sub"/></instances>
          <initial><scope><equation>ghost = sum({ j for j in 1:2 })</equation></scope></initial>
          <fixed><scope instance="s"><set path="x" value="ghost2"/></scope></fixed>
          <equations><equation>y = j</equation></equations></modelType>)",
       {}},
      {"state equations are not checked; transition conditions are",
       R"(<modelType name="M"><variables><variable name="y"/></variables>
          <equations><equation>y = ctl + Run + Inner + Deep</equation></equations>
          <stateMachine name="ctl"><state name="Run" initialState="true"><equation>y = hidden</equation>
            <stateMachine name="Inner"><state name="Deep" initialState="true"/>
              <transition from="Deep" to="Deep" condition="nestedGuard &gt; 1"/></stateMachine></state>
            <transition from="Run" to="Run" condition="guard &gt; 1"/></stateMachine></modelType>)",
       {warning("M", "guard", kPlain), warning("M", "nestedGuard", kPlain)}},
      // temp 1, time 2, then t, a prefix of temq at distance 3.
      {"only the first unresolved reference of a model is given suggestions",
       R"(<modelType name="M"><variables><variable name="y"/><variable name="temp"/></variables>
          <equations><equation>y = temq + tempp + temq</equation></equations></modelType>)",
       {warning("M", "temq", "did you mean temp, time, t?", 2), warning("M", "tempp", kPlain)}},
      {"each model has its own findings and its own first suggestion",
       R"(<modelType name="A"><variables><variable name="y"/><variable name="flow"/></variables>
            <equations><equation>y = flwo</equation></equations></modelType>
          <modelType name="B"><variables><variable name="y"/><variable name="flow"/></variables>
            <equations><equation>y = flwo + sensor.value.raw</equation></equations></modelType>)",
       {warning("A", "flwo", "did you mean flow?"), warning("B", "flwo", "did you mean flow?"),
        warning("B", "sensor.value.raw", kPlain)}},
      {"references past the look-ahead, some covered by a later binder",
       R"(<modelType name="M"><variables><variable name="y"/><variable name="v"/></variables>
          <equations><equation>y = v + v + v + k + v + v + v + v + v + v + v + v + v + v + v + v + v + v + vv + w</equation>
          <equation>v = sum({ k for k in 1:2 }) + sum({ w for w in 1:2 }) + vv</equation></equations></modelType>)",
       {warning("M", "vv", "did you mean v, e, k?", 2)}},
      {"function names are not references",
       R"(<modelType name="M"><variables><variable name="y"/></variables>
          <equations><equation>y = myfunc(1)</equation></equations></modelType>)",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Lines got = ref_lines(c.body);
    EXPECT_EQ(got, c.want) << joined(got);
  }
}

// One equation with an unresolved reference in every child slot of every
// node alternative, and a binder that covers a reference met before it: the
// pass's walk reports in the order of the generic node walk.
TEST(CheckHirRefs, EveryNodeAlternativeInWalkOrder) {
  Model m;
  m.name = "M";
  m.vars.push_back(Var{});
  m.vars.back().name = "y";
  std::vector<std::vector<Expr>> rows;
  rows.push_back({ref("r1"), ref("r2")});
  rows.push_back({ref("r3")});
  const Expr rhs = Expr::add(
      Expr::sub(Expr::neg(ref("n1")), Expr::mul(ref("m1"), Expr::div(ref("d1"), Expr::pow(ref("p1"), ref("p2"))))),
      Expr::call("f", {Expr::index(ref("b1"), {ref("i1"), ref("i2")}), Expr::field(ref("s1"), "g"),
                       Expr::array(std::move(rows)),
                       Expr::if_else(ref("c1"), ref("t1"), ref("e1")),
                       Expr::comprehension(Expr::add(ref("k"), ref("w1")), "k", ref("lo1"), ref("hi1")),
                       Expr::str("s"), Expr::boolean(true), Expr::num(1.0)}));
  ast::Equation eq;
  eq.lhs = ref("k");
  eq.rhs = rhs;
  m.equations.push_back(std::move(eq));

  Names want;
  rhs.for_each_ref([&](std::span<const std::string> segments) {
    if (segments.front() != "k") want.push_back(segments.front());
  });
  ASSERT_EQ(want.size(), 18u);

  const Scope global = builtins_plus({});
  Findings f(kPass);
  check_model_refs(m, global, f);
  Names got;
  for (const auto& item : f.items()) {
    const std::string_view at = item.location;
    const size_t open = at.find("ref `") + 5;
    got.emplace_back(at.substr(open, at.size() - open - 1));
  }
  EXPECT_EQ(got, want);
}

// Two unresolved names of 150,000 characters beside a declared name of the
// same length, through resolution and the checks: a full distance table
// would need 2 * 10^10 cells; the first reference is still given its hint.
TEST(CheckHirRefs, LongUnresolvedNames) {
  std::string declared;
  for (int i = 0; i < 150000; ++i) declared += char('a' + i % 26);
  std::string near = declared;
  near[75000] = 'Z';
  std::string other = declared;
  other[0] = 'Y';
  other[149999] = 'X';
  other[70000] = 'W';
  const std::string body = fmt::format(
      R"(<modelType name="M"><variables><variable name="y"/><variable name="{}"/></variables>
          <equations><equation>y = {} + {}</equation></equations></modelType>)",
      declared, near, other);
  EXPECT_EQ(ref_lines(body), (Lines{warning("M", near, fmt::format("did you mean {}?", declared)),
                                   warning("M", other, kPlain)}));
}

TEST(CheckReportUnresolvedRef, SuggestionFlagAndScopeSize) {
  const std::vector<std::string> temq = {"temq"};
  const std::vector<std::string> dotted = {"temp", "nope"};
  const std::vector<std::string> none;
  {
    SCOPED_TRACE("resolved and empty references leave the flag alone");
    const Scope names = builtins_plus({"temp"});
    const ModelScope scope(names, {});
    Findings f(kPass);
    bool suggest = true;
    report_unresolved_ref(scope, none, "M", suggest, f);
    report_unresolved_ref(scope, dotted, "M", suggest, f);
    EXPECT_TRUE(f.items().empty());
    EXPECT_TRUE(suggest);
  }
  {
    SCOPED_TRACE("the flag is cleared even when nothing is close");
    const Scope names = builtins_plus({"temp"});
    const ModelScope scope(names, {});
    Findings f(kPass);
    bool suggest = true;
    report_unresolved_ref(scope, std::vector<std::string>{"zzzzzzzz"}, "M", suggest, f);
    EXPECT_FALSE(suggest);
    report_unresolved_ref(scope, temq, "M", suggest, f);
    EXPECT_EQ(lines(f), (Lines{warning("M", "zzzzzzzz", kPlain), warning("M", "temq", kPlain)}));
  }
  {
    SCOPED_TRACE("a cleared flag gives the plain advice");
    Findings f(kPass);
    bool suggest = false;
    const Scope names = builtins_plus({"temp"});
    report_unresolved_ref(ModelScope(names, {}), temq, "M", suggest, f);
    EXPECT_EQ(lines(f), Lines{warning("M", "temq", kPlain)});
  }
  // Scopes of exactly the limit and one name past it.
  for (const size_t size : {size_t{4096}, size_t{4097}}) {
    SCOPED_TRACE(size);
    // Half the names are the document's, half the model's own, so the limit
    // counts both.
    // A scope borrows its names, so they are kept here.
    std::vector<std::string> texts;
    texts.reserve(size);
    for (size_t i = 0; i < size; ++i) texts.push_back(fmt::format("name{}", i));
    Scope global{"temp"};
    Scope own;
    for (size_t i = 0; global.size() + own.size() < size; ++i) (i % 2 == 0 ? global : own).insert(texts[i]);
    own.insert("temp");  // a name in both counts once
    const ModelScope scope(global, own);
    ASSERT_EQ(scope.size(), size);
    Findings f(kPass);
    bool suggest = true;
    report_unresolved_ref(scope, temq, "M", suggest, f);
    const bool small = size <= 4096;
    EXPECT_EQ(lines(f), Lines{warning("M", "temq", small ? "did you mean temp?" : kPlain)});
    // A large scope never scores, so the flag stays for nothing to use.
    EXPECT_EQ(suggest, !small);
  }
}

// A model large enough for the walk to be split into runs, with a miss in
// every 97th equation (so near every run's edges), a name missed in several
// runs and references covered by a binder of another run: every worker
// count reports what one walk does.
TEST(CheckHirRefs, SplitWalkReportsAsOneWalk) {
  const size_t n = kParallelRefEquations + 3000;
  Model m;
  m.name = "M";
  m.vars.push_back(Var{});
  m.vars.back().name = "y";
  m.equations.assign(n, equation("y", "y"));
  const auto sum_over = [](std::string var) {
    return Expr::call("sum", {Expr::comprehension(ref(var), var, Expr::num(1), Expr::num(2))});
  };
  Lines want = {warning("M", "ghost", kPlain, 3)};
  m.equations[5].rhs = Expr::add(ref("late"), ref("ghost"));  // `late` is bound in the last run
  m.equations[n - 3].rhs = sum_over("late");
  m.equations[7].rhs = sum_over("early");
  m.equations[n - 2].rhs = ref("early");  // bound in the first run
  m.equations[n / 2].rhs = ref("ghost");
  m.equations[n - 1].rhs = ref("ghost");
  for (size_t at = 96; at < n; at += 97) {
    const std::string name = fmt::format("e{}", at);
    m.equations[at].lhs = ref(name);
    want.push_back(warning("M", name, kPlain));
  }
  const Scope global = builtins_plus({"temp"});
  const auto found = [&](size_t workers) {
    Findings f(kPass);
    check_model_refs(m, global, f, workers);
    return lines(f);
  };
  const Lines one = found(1);
  EXPECT_EQ(one, want) << joined(one);
  for (size_t workers : {2u, 3u, 4u, 7u}) EXPECT_EQ(found(workers), one) << workers;
}

// The expressions after the equations (loops, cases, events, sets,
// connection loops, transitions) are checked after every equation, however
// many threads split the equations.
TEST(CheckHirRefs, SplitWalkGoesOnAfterTheEquations) {
  Model m = every_slot();
  m.vars.push_back(Var{});
  m.vars.back().name = "y";
  m.equations.assign(kParallelRefEquations + 5, equation("y", "y"));
  m.equations[3].rhs = ref("early");
  m.equations[m.equations.size() - 2].rhs = ref("late");
  const Scope global = builtins_plus({});
  Findings want(kPass);
  bool suggest = false;
  check_hir_refs(m, build_model_scope(m, global), suggest, want);
  Lines after = {"early", "late"};
  for (const std::string& name : visited(expr_walk::for_each_model_expr_top_after_equations, m))
    after.push_back(name);
  ASSERT_EQ(want.items().size(), after.size());
  for (size_t workers : {1u, 2u, 4u}) {
    Findings f(kPass);
    check_model_refs(m, global, f, workers);
    EXPECT_EQ(lines(f), lines(want)) << workers << " workers";
  }
}

// A model holding only one of the slots of every_slot() is checked as
// the full walk visits it: each of its references is reported, and a model
// whose slots the walk skips (initial rows, fixed rows, conditional blocks)
// reports nothing.
TEST(CheckHirRefs, EveryWalkedSlotAloneIsChecked) {
  const Model full = every_slot();
  struct Case {
    const char* label;
    void (*keep)(const Model& from, Model& to);
  };
  const Case cases[] = {
      {"equations", [](const Model& f, Model& t) { t.equations = f.equations; }},
      {"equation loops", [](const Model& f, Model& t) { t.equation_loops = f.equation_loops; }},
      {"cases", [](const Model& f, Model& t) { t.cases = f.cases; }},
      {"events", [](const Model& f, Model& t) { t.events = f.events; }},
      {"sets", [](const Model& f, Model& t) { t.sets = f.sets; }},
      {"connection loops", [](const Model& f, Model& t) { t.for_connections = f.for_connections; }},
      {"state machines", [](const Model& f, Model& t) { t.state_machines = f.state_machines; }},
      {"initial", [](const Model& f, Model& t) { t.initial = f.initial; }},
      {"fixed", [](const Model& f, Model& t) { t.fixed = f.fixed; }},
      {"conditional blocks", [](const Model& f, Model& t) { t.if_blocks = f.if_blocks; }},
  };
  const Scope global = builtins_plus({});
  for (const Case& c : cases) {
    Model m;
    m.name = full.name;
    c.keep(full, m);
    // The scope built before the walk gives the expected lines; one per
    // reference the walk visits.
    Findings want(kPass);
    bool suggest = false;
    check_hir_refs(m, build_model_scope(m, global), suggest, want);
    EXPECT_EQ(want.items().size(), visited(expr_walk::for_each_model_expr_top, m).size()) << c.label;
    Findings f(kPass);
    check_model_refs(m, global, f);
    EXPECT_EQ(lines(f), lines(want)) << c.label;
  }
}

// Whatever order the references come in (declaration order, reversed,
// around a neighbour, random, runs of it from random places, random and
// then in order), with unresolved and document-wide names among them, the
// warnings are those of a plain set lookup, on one thread or several.
TEST(CheckHirRefs, ReferenceOrderDoesNotChangeTheFindings) {
  const size_t declared = 5000;  // too many names to score suggestions
  const size_t refs = 2 * (kParallelRefEquations + 1000);
  Model base;
  base.name = "M";
  for (size_t i = 0; i < declared; ++i) {
    base.vars.push_back(Var{});
    base.vars.back().name = fmt::format("v{}", i);
  }
  std::mt19937 rng(7);
  const auto any = [&] { return std::uniform_int_distribution<size_t>(0, declared - 1)(rng); };
  struct Order {
    const char* label;
    std::function<size_t(size_t)> at;  // the declaration the k-th reference names
  };
  size_t run_from = 0;
  const Order orders[] = {
      {"in order", [&](size_t k) { return k % declared; }},
      {"reversed", [&](size_t k) { return declared - 1 - k % declared; }},
      {"around a neighbour", [&](size_t k) {
         const size_t i = k / 4 % (declared - 2) + 1;
         const size_t step[] = {i - 1, i, i + 1, i};
         return step[k % 4];
       }},
      {"random", [&](size_t) { return any(); }},
      {"runs from random places", [&](size_t k) {
         if (k % 50 == 0) run_from = any();
         return (run_from + k % 50) % declared;
       }},
      {"random, then in order", [&](size_t k) { return k < refs / 2 ? any() : k % declared; }},
  };
  const Scope global = builtins_plus({});
  for (const Order& order : orders) {
    Model m = base;
    std::vector<std::string> names;
    for (size_t k = 0; k < refs; ++k) {
      if (k % 13 == 5)
        names.push_back(fmt::format("u{}", k % 7));  // unresolved, each several times
      else if (k % 17 == 3)
        names.push_back(k % 2 ? "pi" : "t");
      else if (k % 29 == 11)
        names.push_back(fmt::format("v{}", declared + k % 5));  // just past the last
      else
        names.push_back(fmt::format("v{}", order.at(k)));
    }
    Lines want;
    std::vector<std::pair<std::string, int>> missing;  // in order of first occurrence
    for (const std::string& name : names) {
      if (name == "pi" || name == "t") continue;
      if (name[0] != 'u' && std::stoul(name.substr(1)) < declared) continue;
      auto it = std::find_if(missing.begin(), missing.end(), [&](const auto& e) { return e.first == name; });
      if (it == missing.end())
        missing.emplace_back(name, 1);
      else
        ++it->second;
    }
    for (const auto& [name, count] : missing) want.push_back(warning("M", name, kPlain, count));
    for (size_t k = 0; k + 1 < refs; k += 2) m.equations.push_back(equation(names[k], names[k + 1]));
    for (size_t workers : {1u, 4u}) {
      Findings f(kPass);
      check_model_refs(m, global, f, workers);
      EXPECT_EQ(lines(f), want) << order.label << ", " << workers << " workers";
    }
  }
}

TEST(CheckHirRefs, SetsTheSuggestionFlagItself) {
  Model m;
  m.name = "M";
  m.equations = {equation("tmep", "tmep")};
  const Scope names = builtins_plus({"temp"});
  Findings f(kPass);
  bool suggest = false;
  check_hir_refs(m, ModelScope(names, {}), suggest, f);
  EXPECT_FALSE(suggest);
  EXPECT_EQ(lines(f), Lines{warning("M", "tmep", "did you mean temp, time, t?", 2)});
}

TEST(CheckSuggestions, ClosestNamesByDistanceThenName) {
  struct Case {
    std::string_view name;
    Scope scope;
    Names want;
  };
  const std::vector<Case> cases = {
      // temp 1, t 2, time 2; tmp_in qualifies as an extension but is fourth.
      {"tmp", builtins_plus({"temp", "tmp_in", "x"}), {"temp", "t", "time"}},
      {"flwo", builtins_plus({"flow", "p_in", "m_dot"}), {"flow"}},
      {"Time", builtins_plus({}), {"time"}},
      {"q", builtins_plus({"temp", "tmp_in", "x"}), {"e", "t", "x"}},
      // Prefixes in either direction qualify at any distance.
      {"temp", Scope{"temperature_sensor", "zzzz"}, {"temperature_sensor"}},
      {"x_very_long_name", Scope{"x", "y"}, {"x"}},
      // The prefix test is exact and case-sensitive.
      {"TEMP", Scope{"temperature_sensor"}, {}},
      {"abcdef", Scope{"uvwxyz"}, {}},
      {"", Scope{"ab", "abc"}, {"ab", "abc"}},
      // Characters, not bytes: two accented letters are two edits.
      {"über", Scope{"uber", "öber", "ubxr"}, {"uber", "öber", "ubxr"}},
      {"ärger", Scope{"arger", "ärgör"}, {"arger", "ärgör"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(suggest::suggestions(c.name, c.scope), c.want);
  }
}

TEST(CheckSuggestions, IndependentOfTheSetsOrder) {
  // Every two-letter name but "ab" is one or two edits from "ab"; only the
  // order of names decides among the 49 at distance one.
  Names all;
  for (char a = 'a'; a <= 'z'; ++a)
    for (char b = 'a'; b <= 'z'; ++b)
      if (!(a == 'a' && b == 'b')) all.push_back(std::string{a, b});
  // A scope hands out its names in the order they were entered.
  Scope forward;
  for (const std::string& n : all) forward.insert(n);
  Scope backward;
  for (auto it = all.rbegin(); it != all.rend(); ++it) backward.insert(*it);
  const Names want = {"aa", "ac", "ad"};
  EXPECT_EQ(suggest::suggestions("ab", forward), want);
  EXPECT_EQ(suggest::suggestions("ab", backward), want);
}

// Names far too long for a full distance table (each pair would need 10^10
// cells): only the band within the cut-off is filled, so they score at once.
TEST(CheckSuggestions, LongNamesScoreInTheBand) {
  std::string mid;
  for (int i = 0; i < 100000; ++i) mid += (i % 7 == 0) ? "é" : std::string(1, char('a' + i % 26));
  const std::string name = "x" + mid + "y";
  std::string one_edit = name;
  one_edit[name.find('c', 5000)] = 'Q';
  const std::string ends_differ = "u" + mid + "v";
  const std::string far(name.size(), 'z');
  std::string reversed = mid;
  std::reverse(reversed.begin(), reversed.end());
  const std::string extended = name + "!!!!!";
  const std::string reversed_name = "x" + reversed + "y";
  const Scope scope{one_edit, ends_differ, far, reversed_name, extended};
  // By distance: one edit, two edits, then the extension at five.
  EXPECT_EQ(suggest::suggestions(name, scope), (Names{one_edit, ends_differ, extended}));
}

// The banded and stopped distance gives what the full table gives: random
// names over letters, multi-byte characters and stray bytes, checked
// against a plain reading of the rule on the full distance.
TEST(CheckSuggestions, SameAsTheFullDistance) {
  const std::vector<std::string> pieces = {"a", "b", "c", "é", "日", "\xc3", "\xff", "ab"};
  std::mt19937 rng(7);
  const auto random_name = [&] {
    std::string s;
    const size_t n = rng() % 7;
    for (size_t i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    const std::string name = random_name();
    // The scope borrows its names; `name` itself is left out.
    std::vector<std::string> texts;
    for (int k = 0; k < 12; ++k) texts.push_back(random_name());
    Scope scope;
    for (const std::string& t : texts)
      if (t != name) scope.insert(t);
    std::vector<std::pair<size_t, std::string>> close;
    for (const std::string_view c : scope) {
      const size_t d = suggest::levenshtein(name, c);
      if (d <= 2 || c.starts_with(name) || name.starts_with(c)) close.emplace_back(d, c);
    }
    std::sort(close.begin(), close.end());
    Names want;
    for (size_t k = 0; k < close.size() && want.size() < 3; ++k) want.push_back(close[k].second);
    SCOPED_TRACE(name);
    EXPECT_EQ(suggest::suggestions(name, scope), want);
  }
}

TEST(CheckLevenshtein, EditDistanceOverCharacters) {
  struct Case {
    std::string_view a, b;
    size_t want;
  };
  const std::vector<Case> cases = {
      {"", "", 0},
      {"", "abc", 3},
      {"héllo", "", 5},
      {"kitten", "sitting", 3},
      {"flaw", "lawn", 2},
      {"flow", "flwo", 2},
      {"a", "A", 1},
      {"naïve", "naive", 1},
      {"日本", "日本語", 1},
      {"日本語", "本語", 1},
      {"😀x", "x😀", 2},
      {"abc", "abc", 0},
      // A stray byte is one character, equal only to the same stray byte.
      {"\xff", "\xfe", 1},
      {"a\xffz", "a\xffz", 0},
      {"\x80", "\xc2\x80", 1},
      {"\xc3", "é", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {}", c.a, c.b));
    EXPECT_EQ(suggest::levenshtein(c.a, c.b), c.want);
    EXPECT_EQ(suggest::levenshtein(c.b, c.a), c.want);
  }
}

}  // namespace
}  // namespace kivo_hir::check
