// Tests of events and schedule steps: trigger classification with exact
// trees, previous-value bindings, and the schedule's checks.
#include <gtest/gtest.h>

#include "kivo_core/sink.hpp"
#include "kivo_flat/flat/inits_start.hpp"
#include "kivo_flat/flat/inits_test_support.hpp"

namespace kivo_flat::flat::inits {
namespace {

using namespace test_support;
using kivo_syntax::ast::Event;
using kivo_syntax::ast::EventAction;
using types::CmpOp;
using types::EventTrigger;

// Each name is declared in the plant and also interned as a flat unknown or parameter, so that a
// condition resolves to symbols the flat model holds. The unknown h serves as a sample interval
// that is not constant.
struct EventFixture : PlantFixture {
  EventFixture() {
    plant().vars = {decl("x"), decl("y"), decl("alarm"), decl("z"), decl("h")};
    plant().params = {decl("p")};
    for (const char* n : {"x", "y", "alarm", "z", "h"}) {
      flat.vars.push_back(types::VarInfo{flat.symbols.intern({n})});
    }
    flat.params.insert({flat.symbols.intern({"p"}), 2.0});
  }
  // The trigger as text: kind, then its parts.
  std::string trigger(const types::FlatEvent& ev) const {
    const auto& t = ev.trigger;
    if (const auto* c = t.get_if<EventTrigger::Compare>()) {
      // Both sides are rendered from the resolved tree, so a test sees the operand order and
      // operator that were stored.
      return fmt::format("Compare({} {} {})", c->lhs.render(flat.symbols), c->op.symbol(), c->rhs.render(flat.symbols));
    }
    if (const auto* c = t.get_if<EventTrigger::Condition>()) return "Condition(" + c->expr.render(flat.symbols) + ")";
    if (const auto* c = t.get_if<EventTrigger::ClockTick>()) return fmt::format("ClockTick({}, {})", c->start, c->interval);
    const auto* c = t.get_if<EventTrigger::Time>();
    // A Time trigger without an operator prints a dash, which tells a schedule step from a model
    // condition: Time(5, -) against Time(10, >=).
    return fmt::format("Time({}, {})", c->at, c->op ? c->op->symbol() : "-");
  }
};

// Builds an event from source text, one action per pair of target and value. The action's kind
// keeps its default; a test that needs Reinit sets it afterwards.
Event event(std::string_view cond, std::vector<std::pair<std::string, std::string>> assigns = {}) {
  Event e;
  e.condition = expr_of(cond);
  for (auto& [target, value] : assigns) {
    EventAction a;
    a.path = target;
    a.value = expr_of(value);
    e.actions.push_back(a);
  }
  return e;
}

// Checks that each form of condition ends in the right kind of trigger, and that previous values
// are counted once however often they are read.
TEST(ResolveEvent, TriggerClassification) {
  struct Case {
    std::string cond;
    std::vector<std::pair<std::string, std::string>> actions;
    std::string trigger;
    // The expected size of pre_values, from the condition and the actions together.
    size_t bindings;
  };
  // The same x > 2 appears with and without pre() in its actions, since that alone moves it from
  // Compare to Condition. The row time > p shows that a parameter is no constant bound, even
  // though its value is known.
  const std::vector<Case> cases = {
      {"x > 2", {}, "Compare(x > 2)", 0},
      {"time >= 10", {}, "Time(10, >=)", 0},
      {"10 < t", {}, "Time(10, <)", 0},
      {"time > p", {}, "Compare(t > p)", 0},
      {"alarm", {}, "Compare(alarm > 0.5)", 0},
      {"x > 1 and y < 2", {}, "Condition(and(>(x, 1), <(y, 2)))", 0},
      {"x > pre(x)", {}, "Condition(>(x, __pre__x))", 1},
      {"x > 2", {{"y", "pre(y) + 1"}}, "Condition(>(x, 2))", 1},
      {"noEvent(x > 2)", {}, "Condition(noEvent(>(x, 2)))", 0},
      {"sample(0, 0.1)", {}, "ClockTick(0, 0.1)", 0},
      {"x > 2", {{"y", "pre(z)"}, {"x", "pre(z) * 2"}}, "Condition(>(x, 2))", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cond);
    // A new fixture for each case, because resolving interns symbols into the flat model and they
    // would carry over to the next case.
    EventFixture fx;
    auto ev = resolve_event(fx.hir, fx.flat, {}, fx.plant(), event(c.cond, c.actions));
    ASSERT_TRUE(ev.ok()) << to_text(ev.error());
    EXPECT_EQ(fx.trigger(ev.value()), c.trigger);
    EXPECT_EQ(ev.value().pre_values.size(), c.bindings);
    EXPECT_FALSE(ev.value().scheduled);
  }
  EventFixture fx;
  // The interval h is an unknown, so no clock results and the operator's name leads to the error.
  auto bad = resolve_event(fx.hir, fx.flat, {}, fx.plant(), event("sample(0, h)"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(to_text(bad.error()),
            "event condition `Call(\"sample\", [Num(0.0), Ref([\"h\"])])` is not a comparison");
}

// Covers what the table above leaves out: names resolved inside an instance, the action kind, the
// chain number and the handling of a failing system event.
TEST(ResolveEvent, ActionsInTheInstanceAndSystemEvents) {
  EventFixture fx;
  Event e = event("x > 2", {{"s", "p + 1"}, {"nothere", "0"}});
  e.actions[0].kind = EventAction::Kind::Reinit;
  e.chain = 4;
  // With the prefix a, the pipe's own names s and p become a.s and a.p, while nothere, which the
  // pipe does not declare, gets no prefix.
  auto ev = resolve_event(fx.hir, fx.flat, std::vector<std::string>{"a"}, fx.pipe(), e);
  ASSERT_TRUE(ev.ok());
  ASSERT_EQ(ev.value().actions.size(), 2u);
  EXPECT_EQ(ev.value().actions[0].target, fx.as);
  EXPECT_EQ(ev.value().actions[0].value.render(fx.flat.symbols), "(a.p + 1)");
  EXPECT_EQ(ev.value().actions[0].kind, types::ActionKind::Reinit);
  EXPECT_EQ(fx.flat.symbols.dotted(ev.value().actions[1].target), "nothere");  // interned as written
  EXPECT_EQ(ev.value().chain_id, std::optional<uint32_t>(4));

  // The second event fails, so the first shows what is left in the list after an error.
  fx.plant().events = {event("x > 2"), event("sample(0, h)")};
  auto r = apply_system_events(fx.hir, fx.plant(), fx.flat);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(fx.flat.events.size(), 1u);  // the event before the error stays
}

// Walks one schedule through its outcomes: a step that makes no event, two that do and two that
// are skipped.
TEST(ScheduleEvents, StepsTargetsAndValues) {
  namespace is = kivo_core::init_schedule;
  EventFixture fx;
  const auto level = fx.flat.symbols.intern({"tank", "level"});
  fx.flat.vars.push_back(types::VarInfo{level});
  std::vector<kivo_core::ScheduleStep> steps = {
      is::ContinueFor{1.0, std::nullopt, std::nullopt},
      is::Reset{5.0, kivo_core::Expr::num(2), is::Endpoint{"tank", {"level"}}},
      is::Reassign{6.0, kivo_core::Expr::ref({"a", "p"}), is::Endpoint{"tank", {"level"}}},
      is::Reassign{7.0, kivo_core::Expr::num(1), is::Endpoint{"p", {}}},
      is::Reset{8.0, expr_of("2*x"), is::Endpoint{"q", {"r"}}},  // skipped before the value is read
  };
  // The capture has to exist before the call, as the skipped steps are seen only through the lines
  // they log.
  kivo_core::sink::Capture cap;
  ASSERT_TRUE(apply_schedule_events(fx.flat, steps).ok());
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{"[schedule] SKIP reassign target [\"p\"]: not in flat.vars",
                                                   "[schedule] SKIP reset target [\"q\", \"r\"]: not in flat.vars"}));
  ASSERT_EQ(fx.flat.events.size(), 2u);
  const auto& e0 = fx.flat.events[0];
  EXPECT_EQ(fx.trigger(e0), "Time(5, -)");
  EXPECT_TRUE(e0.scheduled);
  EXPECT_EQ(e0.actions[0].target, level);
  EXPECT_EQ(e0.actions[0].value, kivo_core::RExpr::constant(2));
  EXPECT_EQ(e0.actions[0].kind, types::ActionKind::Reinit);
  // The reference a.p yields the fixture's own symbol, which shows that the segments are interned
  // as given.
  EXPECT_EQ(fx.flat.events[1].actions[0].value, kivo_core::RExpr::sym(fx.ap));
  EXPECT_EQ(fx.flat.events[1].actions[0].kind, types::ActionKind::Assign);

  // The value 2*x, passed over above with its unknown target, is an error once the target is an
  // unknown of the model.
  std::vector<kivo_core::ScheduleStep> bad = {is::Reset{1.0, expr_of("2*x"), is::Endpoint{"tank", {"level"}}}};
  auto r = apply_schedule_events(fx.flat, bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(to_text(r.error()),
            "<schedule>: RESET/REASSIGN value `Mul(Num(2.0), Ref([\"x\"]))` is not a literal or a bare "
            "reference — only those are supported (it used to be silently applied as 0)");
}

}  // namespace
}  // namespace kivo_flat::flat::inits
