// The discrete parts of a model: event-action targets and their roles, the
// start values of discrete quantities, the shape of state machines, and the
// names a state machine adds to its model's reference scope.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kivo_hir/check/check.hpp"

namespace kivo_hir::check {

namespace {

using kivo_syntax::ast::EventAction;
using kivo_syntax::ast::role_name;

// The names an event target can resolve to inside one model: the role of
// each plain name (parameters, then variables, then ports, then selectors;
// the first declaration of a name wins) and the model type of each instance.
struct TargetNames {
  std::unordered_map<std::string_view, Role> roles;
  std::unordered_map<std::string_view, size_t> instances;  // position in the model set

  explicit TargetNames(const Model& m) {
    roles.reserve(m.params.size() + m.vars.size() + m.ports.size() + m.selectors.size());
    for (const Var& p : m.params) roles.emplace(p.name, p.role);
    for (const Var& v : m.vars) roles.emplace(v.name, v.role);
    for (const Port& p : m.ports) roles.emplace(p.name, Role::Algebraic);
    for (const Selector& s : m.selectors) roles.emplace(s.name, Role::Discrete);
    instances.reserve(m.instances.size());
    for (const Instance& i : m.instances) instances.emplace(i.name, i.model.index());
  }
};

// Resolves targets against the models of one set, indexing each model the
// first time a target reaches it, so many actions cost one pass over each
// model's declarations rather than one per action.
class TargetResolver {
 public:
  explicit TargetResolver(std::span<const Model> models) : models_(models) {}

  std::optional<Role> role(const Model& m, std::string_view target) {
    const Model* at = &m;
    std::string_view rest = target;
    // Each instance segment moves one level down; the walk ends after the
    // last dot, so it takes at most as many steps as the path has dots.
    for (size_t dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.')) {
      const TargetNames& names = names_of(*at);
      const auto inst = names.instances.find(rest.substr(0, dot));
      if (inst == names.instances.end() || inst->second >= models_.size()) return std::nullopt;
      at = &models_[inst->second];
      rest.remove_prefix(dot + 1);
    }
    const TargetNames& names = names_of(*at);
    const auto found = names.roles.find(rest);
    if (found == names.roles.end()) return std::nullopt;
    return found->second;
  }

 private:
  const TargetNames& names_of(const Model& m) {
    auto it = cache_.find(&m);
    if (it == cache_.end()) it = cache_.emplace(&m, TargetNames(m)).first;
    return it->second;
  }

  std::span<const Model> models_;
  std::unordered_map<const Model*, TargetNames> cache_;
};

void check_discrete_defaults(const Model& m, Findings& findings) {
  auto check = [&](const Var& v) {
    if (v.role != Role::Discrete || v.default_()) return;
    findings.add(Severity::Error, "IE3", fmt::format("<{}> '{}'", m.name, v.name),
                 fmt::format("DiscreteDefaultMissing: <discrete><variable name=\"{}\"> requires "
                             "default=",
                             v.name),
                 "every <discrete><variable> requires a `default=` attribute (initial value at t0)");
  };
  for (const Var& p : m.params) check(p);
  for (const Var& v : m.vars) check(v);
}

// A machine has a final state when it has states and at least one of them
// leaves through no transition (trivially so when it has no transitions).
bool has_final_state(const StateMachine& sm) {
  if (sm.states.empty()) return false;
  if (sm.transitions.empty()) return true;
  std::unordered_set<std::string_view> left;
  left.reserve(sm.transitions.size());
  for (const auto& tr : sm.transitions) left.insert(tr.from);
  for (const auto& st : sm.states)
    if (!left.contains(st.name)) return true;
  return false;
}

// The findings of one machine alone, without those of its nested machines.
void check_one_machine(const StateMachine& sm, Findings& findings) {
  const std::string location = fmt::format("<stateMachine '{}'>", sm.name);

  // A synchronised transition waits for the nested machines of the state it
  // leaves to finish, which needs a state they can finish in. Each nested
  // machine is judged once, however many synchronised transitions leave its
  // host state.
  if (!sm.synchronized.empty()) {
    std::vector<std::optional<bool>> final_known(sm.sub_machines.size());
    for (const auto& [from, to] : sm.synchronized) {
      for (size_t i = 0; i < sm.sub_machines.size(); ++i) {
        const auto& [host, nested] = sm.sub_machines[i];
        if (host != from) continue;
        if (!final_known[i]) final_known[i] = has_final_state(nested);
        if (*final_known[i]) continue;
        findings.add(
            Severity::Error, "IE8", location,
            fmt::format("SynchronizeNoFinalState: transition '{0}' -> '{1}' uses "
                        "synchronize=\"true\", but nested <stateMachine '{2}'> in state '{0}' "
                        "has no final state",
                        from, to.value_or(""), nested.name),
            "add at least one state without outgoing transitions in the nested <stateMachine>, "
            "or remove synchronize=\"true\"");
      }
    }
  }

  std::vector<std::string_view> initial;
  for (const auto& st : sm.states)
    if (st.initial) initial.push_back(st.name);
  if (initial.empty()) {
    findings.add(Severity::Error, "IE9", location,
                 "NoInitialState: no <state initialState=\"true\"> is declared",
                 "mark exactly one state with initialState=\"true\" (the state active at t0)");
  } else if (initial.size() > 1) {
    findings.add(Severity::Error, "IE9", location,
                 fmt::format("MultipleInitialStates: {} states declare initialState=\"true\" ({})",
                             initial.size(), fmt::join(initial, ", ")),
                 "exactly one state may be initial (the state active at t0)");
  }

  if (sm.transitions.empty()) return;
  std::unordered_set<std::string_view> states;
  states.reserve(sm.states.size());
  for (const auto& st : sm.states) states.insert(st.name);
  auto endpoint = [&](std::string_view side, const std::string& name) {
    if (states.contains(name)) return;
    findings.add(Severity::Error, "IE10", location,
                 fmt::format("UndefinedState: transition {}=\"{}\" is not a declared state of "
                             "state-machine '{}'",
                             side, name, sm.name),
                 "a transition endpoint must name a <state> declared in this state-machine");
  };
  for (const auto& tr : sm.transitions) {
    endpoint("from", tr.from);
    endpoint("to", tr.to);
  }
}

}  // namespace

std::optional<Role> event_target_role(std::span<const Model> models, const Model& m,
                                      std::string_view target) {
  return TargetResolver(models).role(m, target);
}

void check_model_events(std::span<const Model> models, const Model& m, Findings& findings) {
  TargetResolver resolver(models);
  for (size_t e = 0; e < m.events.size(); ++e) {
    const auto& actions = m.events[e].actions;
    for (size_t a = 0; a < actions.size(); ++a) {
      const EventAction& action = actions[a];
      const std::optional<Role> role = resolver.role(m, action.path);
      if (!role) {
        findings.add(Severity::Error, "I7",
                     fmt::format("model `{}` event target `{}`", m.name, action.path),
                     fmt::format("event action target `{}` is an undeclared symbol", action.path),
                     "declare the target — a local <variable>/<parameter>/<selector>, or an "
                     "instance member path like `inst.member` — or fix the spelling");
        continue;
      }
      if (action.kind == EventAction::Kind::Reinit) {
        if (*role == Role::State) continue;
        findings.add(Severity::Error, "IE2", fmt::format("<events>.<when>[{}].reinit[{}]", e, a),
                     fmt::format("StateRoleMismatch: target '{}' is {}, not State", action.path,
                                 role_name(*role)),
                     "use <assign> for discrete-role targets, or change the variable's role to "
                     "state");
      } else {
        if (*role == Role::Discrete) continue;
        findings.add(Severity::Error, "IE1", fmt::format("<events>.<when>[{}].assign[{}]", e, a),
                     fmt::format("DiscreteRoleMismatch: target '{}' is {}, not Discrete",
                                 action.path, role_name(*role)),
                     "use <reinit> for state-role targets, or change the variable's role to "
                     "discrete");
      }
    }
  }
  check_discrete_defaults(m, findings);
}

void check_sm_recursive(const StateMachine& sm, Findings& findings) {
  // Machines still to check, the next on top. Nested machines are pushed in
  // reverse so they come off in declaration order: a machine comes before
  // its nested machines, and all of those before its next sibling.
  std::vector<const StateMachine*> stack{&sm};
  while (!stack.empty()) {
    const StateMachine* m = stack.back();
    stack.pop_back();
    check_one_machine(*m, findings);
    for (auto it = m->sub_machines.rbegin(); it != m->sub_machines.rend(); ++it)
      stack.push_back(&it->second);
  }
}

void insert_sm_scope(const StateMachine& sm, Scope& scope) {
  std::vector<const StateMachine*> stack{&sm};
  while (!stack.empty()) {
    const StateMachine* m = stack.back();
    stack.pop_back();
    scope.insert(m->name);
    for (const auto& st : m->states) scope.insert(st.name);
    for (auto it = m->sub_machines.rbegin(); it != m->sub_machines.rend(); ++it)
      stack.push_back(&it->second);
  }
}

}  // namespace kivo_hir::check
