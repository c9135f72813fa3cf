// Tests of the enumeration-literal rewrite: which references are literals,
// every child position of an expression, sharing of untouched subtrees, type
// and declaration defaults, and every expression slot of a model that is
// (or is not) rewritten.
#include "kivo_syntax/parser/enums.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kivo_core/init_schedule.hpp"
#include "kivo_core/surface_expr.hpp"
#include "kivo_syntax/ast/model.hpp"
#include "kivo_syntax/expr.hpp"

namespace kivo_syntax::parser::enums {
namespace {

using kivo_core::surface_expr::to_text;
namespace is = kivo_core::init_schedule;

// An expression that does not parse throws instead of recording a failed expectation, since the
// function has no Expr to hand back. GoogleTest reports the exception as a failure of the calling
// test, with the offending text in the message.
Expr parse(std::string_view text) {
  auto r = expr::parse(text);
  if (!r.ok()) throw std::logic_error("test expression does not parse: " + std::string(text));
  return std::move(r).value();
}

// Leaving out `default_` gives a type without a default, which is what the tests of the table and
// of expressions use.
ast::TypeDef enum_type(std::string name, std::vector<std::string> values,
                       std::optional<ast::Value> default_ = std::nullopt) {
  ast::TypeDef t;
  t.name = std::move(name);
  t.is_enum = true;
  t.values = std::move(values);
  t.default_ = std::move(default_);
  return t;
}

// The values are kept and only the flag is cleared, so a type built here can stay out of the
// literal table only because of `is_enum`, not because its list is empty.
ast::TypeDef basic_type(std::string name, std::vector<std::string> values) {
  ast::TypeDef t = enum_type(std::move(name), std::move(values));
  t.is_enum = false;
  return t;
}

ast::Value text(std::string s) { return ast::Value{ast::Value::Text{std::move(s)}}; }
ast::Value num(double v) { return ast::Value{ast::Value::Num{v}}; }

// The name of the held alternative is part of the result, so that the number 1, "Num(1)", and the
// text "1", "Text(1)", cannot be confused in an expectation. An absent value gives "none".
std::string value_text(const std::optional<ast::Value>& v) {
  if (!v) return "none";
  if (const auto* n = std::get_if<ast::Value::Num>(&v->v)) return fmt::format("Num({})", n->value);
  if (const auto* b = std::get_if<ast::Value::Bool>(&v->v))
    return fmt::format("Bool({})", b->value);
  if (const auto* t = std::get_if<ast::Value::Text>(&v->v))
    return fmt::format("Text({})", t->value);
  // Ref is what remains after the three checks above; std::get would throw if the value held yet
  // another alternative.
  return fmt::format("Ref({})", std::get<ast::Value::Ref>(v->v).value);
}

// Built on the first call and then shared, read-only, by the tests that need it. The positions
// they count on are Closed 0, Open 1, Stuck 2 for Valve, and A 0, B 1, C 3 for Twice, whose second
// A at 2 still takes up a place.
const LiteralTable& valve_table() {
  static const LiteralTable table = build_literal_table({
      enum_type("Valve", {"Closed", "Open", "Stuck"}),
      enum_type("Twice", {"A", "B", "A", "C"}),
      basic_type("Basic", {"X"}),
  });
  return table;
}

// Results are compared in the text form of to_text, which brackets every binary operation. An
// expected string therefore fixes the shape of the tree as well as the numbers put in it.
TEST(EnumRewriteExpr, LiteralsAndChildPositions) {
  struct Case {
    const char* name;
    Expr in;
    std::string want;
  };
  const Expr open = Expr::ref({"Valve", "Open"});
  // Each row puts literals in other child positions or gives a reference that must stay. In the
  // negation row `-Valve.Open * 2` becomes `((-1) * 2)` and the power becomes `(1 ** 2)`. In the
  // comprehension row the bounds turn into 0:2, while the one-segment `Open`, which is the loop
  // variable there, stays although Valve has a literal of that name.
  const std::vector<Case> cases = {
      {"a literal", parse("Valve.Open"), "1"},
      {"call argument, array element and conditional branch",
       parse("f(Valve.Stuck, [Valve.Closed, x; Valve.Stuck]) + (c ? Valve.Open : Valve.Stuck)"),
       "(f(2, {0,x;2}) + ifelse(c, 1, 2))"},
      {"negation, operators, power and conditional condition",
       parse("-Valve.Open * 2 - Valve.Stuck / (Valve.Open ^ Valve.Stuck) + "
             "(Valve.Open == m ? 1 : 0)"),
       "((((-1) * 2) - (2 / (1 ** 2))) + ifelse(==(1, m), 1, 0))"},
      {"index base and indices, field base",
       Expr::field(Expr::index(open, {Expr::ref({"Valve", "Stuck"}), Expr::ref({"i"})}), "Open"),
       "1[2,i].Open"},
      {"comprehension body and bounds; the variable stays",
       Expr::comprehension(Expr::mul(open, Expr::ref({"Open"})), "Open",
                           Expr::ref({"Valve", "Closed"}), Expr::ref({"Valve", "Stuck"})),
       "{ (1 * Open) for Open in 0:2 }"},
      {"unknown literal, other letter case, bare name and three segments stay",
       parse("Valve.Broken + valve.Open + Open + Valve.Open.x + Valve.open"),
       "((((Valve.Broken + valve.Open) + Open) + Valve.Open.x) + Valve.open)"},
      {"call names and texts are no references", parse("Valve.Open(1) + \"Valve.Open\""),
       "(Valve.Open(1) + \"Valve.Open\")"},
      {"a repeated literal takes its first position", parse("Twice.A + Twice.C"), "(0 + 3)"},
      {"basic types are no enumerations", parse("Basic.X"), "Basic.X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_text(rewrite_expr(c.in, valve_table())), c.want);
  }
}

// Sharing is checked by node identity, because a full copy of the tree would print the same text
// and pass a comparison of texts.
TEST(EnumRewriteExpr, SharesWhatItDoesNotChange) {
  // `Valve.Broken` names a type of the table but none of its literals. The lookup gets as far as
  // the type and then fails, and the subtree must still count as unchanged.
  const Expr untouched = parse("f(x, [y, Valve.Broken])");
  const Expr e = Expr::add(untouched, Expr::ref({"Valve", "Stuck"}));
  const Expr out = rewrite_expr(e, valve_table());
  EXPECT_EQ(to_text(out), "(f(x, {y,Valve.Broken}) + 2)");
  // The literal is in the right operand, so the sum has to be a new node, but its left operand
  // must be the very node that went in.
  EXPECT_EQ(out.get_if<kivo_core::surface_expr::Add>()->left.identity(), untouched.identity());
  EXPECT_EQ(to_text(e), "(f(x, {y,Valve.Broken}) + Valve.Stuck)");  // the input is unchanged
  // With nothing to replace anywhere, the root itself comes back, not a new node with the same
  // children.
  EXPECT_EQ(rewrite_expr(untouched, valve_table()).identity(), untouched.identity());
  // `e` does hold `Valve.Stuck`, but an empty table knows no type, so this too returns the same
  // root.
  EXPECT_EQ(rewrite_expr(e, LiteralTable{}).identity(), e.identity());
}

// The tree is far too deep for a walk that spends a stack frame on each node; such a rewrite would
// be likely to crash here instead of failing an expectation.
TEST(EnumRewriteExpr, DeepTreesNeedNoRecursion) {
  constexpr size_t kLevels = 100000;
  Expr deep = Expr::ref({"Valve", "Open"});
  // Each pass wraps the tree so far as `x - (-tree)`, adding two nodes of depth. After 100000
  // passes the single literal lies below 200000 operators.
  for (size_t i = 0; i < kLevels; ++i)
    deep = Expr::sub(Expr::ref({"x"}), Expr::neg(std::move(deep)));
  const Expr out = rewrite_expr(deep, valve_table());
  size_t ones = 0, literals = 0;
  // Counting nodes avoids an expected text of this size. The `x` references have one segment and
  // are not counted, so `literals` counts just the two-segment references that were left over.
  out.for_each_node([&](const Expr& n) {
    if (const auto* v = n.get_if<kivo_core::surface_expr::Num>()) ones += v->value == 1.0;
    if (const auto* r = n.get_if<kivo_core::surface_expr::Ref>())
      literals += r->segments.size() == 2;
  });
  // The one literal at the bottom, Valve.Open, has become the number 1, and nothing else in the
  // tree is a 1.
  EXPECT_EQ(ones, 1u);
  EXPECT_EQ(literals, 0u);
}

// Defaults and initial values are texts, not expressions. They may carry the type's own name as a
// prefix or be the bare literal, and blanks around them are ignored.
TEST(EnumResolve, TypeAndDeclarationDefaults) {
  ast::Document doc;
  // The two Dup types show that a type's default is placed in its own list: "Dup.B" is 1 in {A,
  // B}, and "B" is 0 in {B, A}. Going through the table, which keeps the later Dup, would give 0
  // for both. A foreign prefix, a number and a prefix with no literal after it stay as they are.
  doc.types = {
      enum_type("Valve", {"Closed", "Open"}, text("Valve.Closed")),
      enum_type("Pump", {"Off", "On"}, text("  On\t")),
      enum_type("Fan", {"Off", "On"}, text("Other.On")),
      enum_type("Gate", {"Shut"}, num(7)),
      enum_type("Dup", {"A", "B"}, text("Dup.B")),
      enum_type("Dup", {"B", "A"}, text("B")),
      enum_type("Tap", {"Dry"}, text("Tap.")),
  };
  ast::Model m;
  // The default is written through `extras()` and read back below through `default_()`; the
  // initial value is a plain field of the declaration.
  const auto decl = [](std::optional<std::string> ty, std::optional<ast::Value> def,
                       std::optional<ast::Value> init) {
    ast::VarDecl d;
    d.ty = std::move(ty);
    d.extras().default_ = std::move(def);
    d.init = std::move(init);
    return d;
  };
  // A declaration finds its type by name in the table, so Dup means the later list {B, A}, and
  // both "Dup.A" and "A" become 1; the earlier list would give 0. `valve` in lower case matches no
  // type.
  m.parameters = {
      decl("Valve", text("Valve.Open"), text(" Closed ")),
      decl("Dup", text("Dup.A"), text("A")),
      decl("valve", text("Valve.Open"), std::nullopt),
      decl(std::nullopt, text("Valve.Open"), text("Open")),
  };
  // "Pump.On" is a valid literal of Pump, but the declaration is of type Valve, so the prefix does
  // not fit and the text stays.
  m.variables = {
      decl("Valve", text("Valve.Broken"), text("Pump.On")),
      decl("Pump", ast::Value{ast::Value::Bool{true}}, text("On")),
  };
  doc.models.push_back(std::move(m));
  resolve_enum_literals(doc);

  // One entry for each element of `doc.types`, in the same order; keep the two lists in step when
  // adding a type.
  const std::vector<std::string> want_types = {"Num(0)", "Num(1)", "Text(Other.On)", "Num(7)",
                                               "Num(1)", "Num(0)", "Text(Tap.)"};
  for (size_t i = 0; i < want_types.size(); ++i) {
    SCOPED_TRACE(fmt::format("type {} #{}", doc.types[i].name, i));
    EXPECT_EQ(value_text(doc.types[i].default_), want_types[i]);
  }
  // `d` refers to a declaration inside `doc`, so the document's declaration lists must not grow or
  // shrink while the rows are in use.
  struct Want {
    const char* name;
    const ast::VarDecl& d;
    std::string default_;
    std::string init;
  };
  const ast::Model& out = doc.models[0];
  const std::vector<Want> wants = {
      {"prefixed default and trimmed bare init", out.parameters[0], "Num(1)", "Num(0)"},
      {"the later type of a name decides declarations", out.parameters[1], "Num(1)", "Num(1)"},
      {"type names match exactly", out.parameters[2], "Text(Valve.Open)", "none"},
      {"untyped declarations stay", out.parameters[3], "Text(Valve.Open)", "Text(Open)"},
      {"unknown literal and another type's prefix stay", out.variables[0], "Text(Valve.Broken)",
       "Text(Pump.On)"},
      {"a value that is no text stays; variables are rewritten too", out.variables[1], "Bool(true)",
       "Num(1)"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(value_text(w.d.default_()), w.default_);
    EXPECT_EQ(value_text(w.d.init), w.init);
  }
}

// Both sides hold the same expression, so a slot check may look at either one.
ast::Equation equation(const Expr& e) {
  ast::Equation eq;
  eq.lhs = e;
  eq.rhs = e;
  return eq;
}

ast::TransitionDecl guarded(const Expr& e) {
  ast::TransitionDecl t;
  t.condition = e;
  return t;
}

// A model in which every expression slot holds `e`.
ast::Model model_with_every_slot(const Expr& e) {
  // every_slot() reads this model by fixed indices, so a change in the number or order of elements
  // here needs the same change there.
  ast::Model m;
  m.equations.push_back(equation(e));
  // emplace_back returns the new element, which lets one statement create the loop and fill its
  // body; the lines below build on the same thing.
  m.eq_loops.emplace_back().body.push_back(equation(e));
  m.cases.emplace_back().branches.emplace_back().equations.push_back(equation(e));
  ast::IfBlock& block = m.if_blocks.emplace_back();
  block.cond = e;
  block.then_eqs.push_back(equation(e));
  block.else_eqs.push_back(equation(e));
  m.initial.emplace_back().lhs = e;
  m.initial.back().rhs = e;
  m.sets.emplace_back().value = e;
  m.presets.emplace_back().value = e;
  m.instances.emplace_back().sets = {{"p", e}};
  m.fixed.emplace_back("u", "y", e);
  ast::Event& ev = m.events.emplace_back();
  ev.condition = e;
  ev.actions.emplace_back().value = e;
  ast::Method& method = m.methods.emplace_back();
  // Free carries no expression. It sits between the other two so that the rewrite has to step over
  // it; Set is at index 0 and Fix at index 2.
  method.commands = {ast::MethodCmd{ast::MethodCmd::Set{"p", e}},
                     ast::MethodCmd{ast::MethodCmd::Free{"q"}},
                     ast::MethodCmd{ast::MethodCmd::Fix{"u.y", e}}};
  is::ContinueUntil until;
  until.condition = e;
  // A plain string that looks like a literal; the test expects it to be unchanged although
  // `condition` beside it is rewritten.
  until.condition_text = "Valve.Open";
  is::Reset reset;
  reset.value = e;
  is::Reassign reassign;
  reassign.value = e;
  // The steps with an expression are at 1, 2 and 3, between two that have none.
  m.schedule = {is::ContinueFor(), until, reset, reassign, is::Stop()};
  ast::StateMachine inner;
  inner.transitions.push_back(guarded(e));
  inner.states.emplace_back().equations.push_back(equation(e));
  ast::StateMachine& outer = m.state_machines.emplace_back();
  // Two guards on the outer machine; the slot check reads the second, which a rewrite of just the
  // first transition would miss.
  outer.transitions.push_back(guarded(e));
  outer.transitions.push_back(guarded(e));
  outer.sub_machines.emplace_back("On", std::move(inner));
  // The first function keeps an empty body, so the rewrite has to pass over it and go on to the
  // second.
  m.functions.resize(2);
  m.functions[1].body = e;
  // Bounds of a declaration are expressions too, but they are expected to stay as written.
  ast::VarDecl& p = m.parameters.emplace_back();
  p.extras().lower = e;
  p.extras().upper = e;
  return m;
}

// `rewritten` is the expectation for a document in which Valve is an enumeration; without one, no
// slot may change.
struct Slot {
  const char* name;
  std::function<const Expr&(const ast::Model&)> get;
  bool rewritten;
};

// The accessors spell out `-> const Expr&` because a lambda would otherwise return a copy, and the
// reference handed on by std::function would then dangle.
std::vector<Slot> every_slot() {
  using M = const ast::Model&;
  // Reads the value of a Set or a Fix; any other command makes std::get throw. The rows below
  // capture this local lambda by copy, since they are called after every_slot() has returned.
  const auto set_value = [](M m, size_t k) -> const Expr& {
    const auto& v = m.methods[0].commands[k].v;
    if (const auto* s = std::get_if<ast::MethodCmd::Set>(&v)) return s->value;
    return std::get<ast::MethodCmd::Fix>(v).value;
  };
  return {
      {"equation left", [](M m) -> const Expr& { return m.equations[0].lhs; }, true},
      {"equation right", [](M m) -> const Expr& { return m.equations[0].rhs; }, true},
      {"loop equation", [](M m) -> const Expr& { return m.eq_loops[0].body[0].lhs; }, true},
      {"loop equation right", [](M m) -> const Expr& { return m.eq_loops[0].body[0].rhs; }, true},
      {"case branch", [](M m) -> const Expr& { return m.cases[0].branches[0].equations[0].rhs; },
       true},
      {"case branch left",
       [](M m) -> const Expr& { return m.cases[0].branches[0].equations[0].lhs; }, true},
      {"if condition", [](M m) -> const Expr& { return m.if_blocks[0].cond; }, true},
      {"if then", [](M m) -> const Expr& { return m.if_blocks[0].then_eqs[0].lhs; }, true},
      {"if else", [](M m) -> const Expr& { return m.if_blocks[0].else_eqs[0].rhs; }, true},
      {"initial left", [](M m) -> const Expr& { return m.initial[0].lhs; }, true},
      {"initial right", [](M m) -> const Expr& { return m.initial[0].rhs; }, true},
      {"set", [](M m) -> const Expr& { return m.sets[0].value; }, true},
      {"preset", [](M m) -> const Expr& { return m.presets[0].value; }, true},
      {"instance setting", [](M m) -> const Expr& { return m.instances[0].sets[0].second; }, true},
      {"fixed row", [](M m) -> const Expr& { return std::get<2>(m.fixed[0]); }, true},
      {"event condition", [](M m) -> const Expr& { return m.events[0].condition; }, true},
      {"event action", [](M m) -> const Expr& { return m.events[0].actions[0].value; }, true},
      {"method set", [=](M m) -> const Expr& { return set_value(m, 0); }, true},
      {"method fix", [=](M m) -> const Expr& { return set_value(m, 2); }, true},
      {"continueUntil condition",
       [](M m) -> const Expr& { return std::get<is::ContinueUntil>(m.schedule[1]).condition; },
       true},
      {"reset value", [](M m) -> const Expr& { return std::get<is::Reset>(m.schedule[2]).value; },
       true},
      {"reassign value",
       [](M m) -> const Expr& { return std::get<is::Reassign>(m.schedule[3]).value; }, true},
      {"transition guard",
       [](M m) -> const Expr& { return m.state_machines[0].transitions[1].condition; }, true},
      {"nested transition guard",
       [](M m) -> const Expr& {
         return m.state_machines[0].sub_machines[0].second.transitions[0].condition;
       },
       true},
      {"function body", [](M m) -> const Expr& { return *m.functions[1].body; }, true},
      {"equation inside a state",
       [](M m) -> const Expr& {
         return m.state_machines[0].sub_machines[0].second.states[0].equations[0].rhs;
       },
       false},
      {"declaration lower bound", [](M m) -> const Expr& { return *m.parameters[0].lower(); }, false},
      {"declaration upper bound", [](M m) -> const Expr& { return *m.parameters[0].upper(); }, false},
  };
}

// The same two models are resolved with Valve as an enumeration and as a basic type. The second
// run shows that the spelling `Valve.Open` alone is not enough for a rewrite.
TEST(EnumResolve, EveryExpressionSlotOfAModel) {
  struct Case {
    const char* name;
    bool valve_is_enum;
  };
  for (const Case& c : {Case{"with the enumeration", true}, Case{"without enumerations", false}}) {
    ast::Document doc;
    ast::TypeDef valve = enum_type("Valve", {"Closed", "Open"});
    valve.is_enum = c.valve_is_enum;
    // The bound of the type itself must keep its literal in both runs; of a type, only the default
    // is rewritten.
    valve.lower = Expr::ref({"Valve", "Open"});
    doc.types.push_back(std::move(valve));
    // In the first model the literal is an argument of a call, in the second it is the whole
    // expression, so a slot's root must be replaceable too. Having two models also shows that the
    // rewrite does not end with the first.
    doc.models.push_back(model_with_every_slot(parse("g(Valve.Open)")));
    doc.models.push_back(model_with_every_slot(parse("Valve.Closed")));
    doc.functions.resize(2);
    doc.functions[1].body = parse("Valve.Open");
    resolve_enum_literals(doc);

    for (const Slot& s : every_slot()) {
      SCOPED_TRACE(fmt::format("{}: {}", c.name, s.name));
      // For example, "equation left" becomes `g(1)` and `0` in the first run, while "declaration
      // lower bound" keeps its text in both.
      const bool changed = c.valve_is_enum && s.rewritten;
      EXPECT_EQ(to_text(s.get(doc.models[0])), changed ? "g(1)" : "g(Valve.Open)");
      EXPECT_EQ(to_text(s.get(doc.models[1])), changed ? "0" : "Valve.Closed");
    }
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::get<is::ContinueUntil>(doc.models[0].schedule[1]).condition_text, "Valve.Open");
    EXPECT_EQ(to_text(*doc.types[0].lower), "Valve.Open");
    EXPECT_FALSE(doc.functions[0].body.has_value());
    EXPECT_EQ(to_text(*doc.functions[1].body), c.valve_is_enum ? "1" : "Valve.Open");
  }
}

TEST(EnumResolve, StateMachinesNestedDeeplyNeedNoRecursion) {
  constexpr int kDepth = 100000;
  ast::StateMachine top;
  ast::StateMachine* cur = &top;
  for (int i = 0; i < kDepth; ++i) {
    cur->transitions.push_back(guarded(Expr::ref({"Valve", "Open"})));
    // The pointer moves on to the machine just added. It stays valid because each list gets a
    // single element, so no later insertion moves a machine that is already linked.
    cur = &cur->sub_machines.emplace_back("s", ast::StateMachine()).second;
  }
  // The innermost guard uses another literal, so the final expectation of 2 can be met only by the
  // machine at the very bottom.
  cur->transitions.push_back(guarded(Expr::ref({"Valve", "Stuck"})));
  rewrite_state_machine_enums(top, valve_table());
  const ast::StateMachine* m = &top;
  for (int i = 0; i < kDepth; ++i) {
    // ASSERT ends the test at the first wrong level, where EXPECT could report 100000 failures.
    ASSERT_EQ(to_text(m->transitions[0].condition), "1") << i;
    m = &m->sub_machines[0].second;
  }
  EXPECT_EQ(to_text(m->transitions[0].condition), "2");
}

}  // namespace
}  // namespace kivo_syntax::parser::enums
