// Events and state machines of a model: `when`/`elsewhen` events with their
// actions, and state machines with states, transitions and nested machines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kivo_core/span.hpp"
#include "kivo_core/surface_expr.hpp"
#include "kivo_syntax/ast/equation.hpp"

namespace kivo_syntax::ast {

using kivo_core::Span;
using kivo_core::surface_expr::Expr;

// One action of an event; both kinds carry the same fields.
struct EventAction {
  enum class Kind : uint8_t { Assign, Reinit };
  Kind kind = Kind::Assign;
  std::string path;  // the target as written
  Expr value;
};

// One `when` or `elsewhen` element. Events with the same chain number are
// alternatives of one chain, the `when` first; a `when` without alternatives
// has no number.
struct Event {
  Expr condition;
  std::vector<EventAction> actions;
  std::optional<uint32_t> chain;
  Span span;
};

// One `state` element.
struct StateDecl {
  std::string name;
  bool initial = false;
  std::vector<Equation> equations;
};

// One `transition` element.
struct TransitionDecl {
  std::string from;
  std::string to;
  Expr condition = Expr::boolean(false);
  double priority = 0.0;  // always finite
  bool immediate = false;
};

// One `stateMachine` element. Machines nest through `sub_machines`; copying
// and dropping walk the nesting on an explicit stack, so a document may nest
// machines arbitrarily deep.
struct StateMachine {
  std::string name;
  std::vector<StateDecl> states;
  // (name of the enclosing state, nested machine), in document order.
  std::vector<std::pair<std::string, StateMachine>> sub_machines;
  std::vector<TransitionDecl> transitions;
  // (from, to) of each transition with `synchronize` true; `to` always set.
  std::vector<std::pair<std::string, std::optional<std::string>>> synchronized;
  // (from, to) of each transition with `reset` true; `to` always set.
  std::vector<std::pair<std::string, std::optional<std::string>>> resets;
  Span span;

  StateMachine() = default;
  StateMachine(const StateMachine& other);
  StateMachine(StateMachine&& other) noexcept = default;
  StateMachine& operator=(const StateMachine& other);
  StateMachine& operator=(StateMachine&& other) noexcept;
  ~StateMachine();

 private:
  // Copies every field but `sub_machines`.
  void copy_own_fields(const StateMachine& other);
};

inline void StateMachine::copy_own_fields(const StateMachine& other) {
  name = other.name;
  states = other.states;
  transitions = other.transitions;
  synchronized = other.synchronized;
  resets = other.resets;
  span = other.span;
}

inline StateMachine::StateMachine(const StateMachine& other) {
  copy_own_fields(other);
  // Each pending pair is a source machine and its copy whose nested machines
  // are still to be copied. The copy's list is reserved before its entries
  // are made, so the pointers to them stay valid.
  std::vector<std::pair<const StateMachine*, StateMachine*>> pending;
  pending.emplace_back(&other, this);
  while (!pending.empty()) {
    const auto [src, dst] = pending.back();
    pending.pop_back();
    dst->sub_machines.reserve(src->sub_machines.size());
    for (const auto& [host, sub] : src->sub_machines) {
      auto& entry = dst->sub_machines.emplace_back(host, StateMachine());
      entry.second.copy_own_fields(sub);
    }
    for (size_t i = 0; i < src->sub_machines.size(); ++i)
      pending.emplace_back(&src->sub_machines[i].second, &dst->sub_machines[i].second);
  }
}

inline StateMachine& StateMachine::operator=(const StateMachine& other) {
  if (this != &other) *this = StateMachine(other);
  return *this;
}

inline StateMachine& StateMachine::operator=(StateMachine&& other) noexcept {
  if (this != &other) {
    StateMachine old(std::move(*this));  // dropped on an explicit stack
    name = std::move(other.name);
    states = std::move(other.states);
    sub_machines = std::move(other.sub_machines);
    transitions = std::move(other.transitions);
    synchronized = std::move(other.synchronized);
    resets = std::move(other.resets);
    span = other.span;
  }
  return *this;
}

inline StateMachine::~StateMachine() {
  if (sub_machines.empty()) return;
  // Nested machines are moved out before they die, so each one is destroyed
  // with an empty `sub_machines` and no destructor call nests.
  std::vector<StateMachine> pending;
  for (auto& entry : sub_machines) pending.push_back(std::move(entry.second));
  sub_machines.clear();
  while (!pending.empty()) {
    StateMachine m = std::move(pending.back());
    pending.pop_back();
    for (auto& entry : m.sub_machines) pending.push_back(std::move(entry.second));
    m.sub_machines.clear();
  }
}

}  // namespace kivo_syntax::ast
