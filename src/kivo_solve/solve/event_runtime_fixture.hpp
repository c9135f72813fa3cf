// A small model with events for the tests of the event runtime: a state x
// with x' = 1, an algebraic a = 2x, discrete unknowns d and s, a parameter p,
// and builders for the kinds of event triggers.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kivo_solve/solve/causal.hpp"
#include "kivo_solve/solve/event_runtime.hpp"
#include "kivo_structure/causal.hpp"
#include "kivo_structure/test_support.hpp"

namespace kivo_solve::solve::event_runtime::fixture {

using namespace kivo_structure::test_support;
using kivo_flat::flat::types::ActionKind;
using kivo_flat::flat::types::EventAction;
using kivo_flat::flat::types::EventTrigger;
using Vec = std::vector<double>;

inline RExpr call2(std::string name, RExpr a, RExpr b) { return RExpr::call(std::move(name), {std::move(a), std::move(b)}); }

struct Model {
  Flat f;
  SymId t, x, a, d, s, p;
  Model() {
    t = f.symbols.intern("t");
    f.time = t;
    x = var(f, "x", VarRole::State, 0.0);
    a = var(f, "a", VarRole::Algebraic, 0.0);
    d = var(f, "d", VarRole::Discrete, 0.0);
    s = var(f, "s", VarRole::Discrete, 1.0);
    p = param(f, "p", 3.0);
    f.push_eq(eq(RExpr::der(x), C(1.0)));
    f.push_eq(eq(S(a), RExpr::mul(C(2.0), S(x))));
  }

  // Unknowns in order x, a, d, s with a = 2x.
  static Vec row(double x, double d = 0.0, double s = 1.0) { return {x, 2.0 * x, d, s}; }

  Causal causal() const {
    kivo_structure::causal::CausalPlan plan;
    plan.steps = {kivo_structure::causal::CausalStep{std::nullopt, C(1.0), x, 0},
                  kivo_structure::causal::CausalStep{std::nullopt, RExpr::mul(C(2.0), S(x)), a, 1}};
    return Causal::of(f, plan);
  }

  // Appends an event and returns its index.
  uint32_t add(EventTrigger trigger, std::vector<EventAction> actions) {
    FlatEvent ev;
    ev.trigger = std::move(trigger);
    ev.actions = std::move(actions);
    f.events.push_back(std::move(ev));
    return static_cast<uint32_t>(f.events.size() - 1);
  }
  FlatEvent& last() { return f.events.back(); }

  static EventTrigger cmp(RExpr lhs, CmpOp op, RExpr rhs) {
    return EventTrigger::Compare{std::move(lhs), op, std::move(rhs)};
  }
  static EventTrigger at(double time) { return EventTrigger::Time{time, std::nullopt}; }
  static EventTrigger clock(double start, double period) { return EventTrigger::ClockTick{start, period}; }
  static EventTrigger cond(RExpr e) { return EventTrigger::Condition{std::move(e)}; }
  static EventAction set(SymId target, RExpr value, ActionKind kind = ActionKind::Assign) {
    return EventAction{target, std::move(value), kind};
  }
};

}  // namespace kivo_solve::solve::event_runtime::fixture
