/*
 * Builds the name scopes that references are checked against and walks a model's expressions in
 * one fixed order. A document-wide scope is made once from the resolved records, and a model's
 * scope then adds its own names on top of it, comprehension variables included. The public walks
 * share one private routine and differ only in the flags they pass, so their relative order cannot
 * drift apart. Scopes hold views into the records and expressions, which must therefore outlive
 * them.
 */
#include "kivo_hir/check/expr_walk.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace kivo_hir::check {

// Keeps `own_` disjoint from the global scope, because size() simply adds the two counts. With 10
// global names and 1000 own ones of which one is shared, 999 are kept and size() gives 1009.
ModelScope::ModelScope(const Scope& global, Scope own) : global_(&global) {
  // Usually no own name is a document-wide one: then the set is kept as built.
  // The document-wide names are few and a model's may be a million, so the
  // smaller set is the one walked.
  const bool shared = global.size() <= own.size()
                          ? std::any_of(global.begin(), global.end(), [&](std::string_view n) { return own.contains(n); })
                          : std::any_of(own.begin(), own.end(), [&](std::string_view n) { return global.contains(n); });
  if (!shared) {
    own_ = std::move(own);
    return;
  }
  own_.reserve(own.size());
  for (std::string_view n : own)
    if (!global.contains(n)) own_.insert(n);
}

}  // namespace kivo_hir::check

namespace kivo_hir::check::expr_walk {

using kivo_core::surface_expr::Comprehension;

Scope global_scope(const Hir& hir) {
  Scope scope;
  // Lookups are case-sensitive, so each accepted spelling needs its own entry. A later record with
  // one of these names adds nothing.
  for (std::string_view name : {"t", "time", "e", "pi", "true", "false", "end", "Inf", "inf", "NaN"})
    scope.emplace(name);
  for (const auto& set : hir.ordered_sets) {
    scope.insert(set.name);
    for (const auto& member : set.members) scope.insert(member);
  }
  for (const auto& ty : hir.types)
    if (ty.is_enum)
      for (const auto& value : ty.values) scope.insert(value);
  for (const auto& domain : hir.domains) scope.insert(domain.name);
  for (const auto& clock : hir.clocks) scope.insert(clock.name);
  return scope;
}

void collect_binders(const Expr& e, Scope& scope) {
  e.for_each_node([&scope](const Expr& node) {
    if (const auto* c = node.get_if<Comprehension>()) scope.insert(c->var);
  });
}

void visit_sm_transitions(const StateMachine& sm, NodeVisitor visit) {
  // Machines still to visit, last on top; children are pushed in reverse so
  // that they come out in declaration order, depth first.
  std::vector<const StateMachine*> stack{&sm};
  // For a machine with children A and B, where A holds A1, the stack goes [B, A], then [B, A1],
  // then [B]: the visits run root, A, A1, B.
  while (!stack.empty()) {
    const StateMachine* m = stack.back();
    stack.pop_back();
    for (const auto& tr : m->transitions) visit(tr.condition);
    for (auto it = m->sub_machines.rbegin(); it != m->sub_machines.rend(); ++it)
      stack.push_back(&it->second);
  }
}

namespace {

void walk(const Model& m, NodeVisitor visit, bool with_initial_and_fixed, bool with_equations = true) {
  if (with_equations)
    for (const auto& eq : m.equations) {
      visit(eq.lhs);
      visit(eq.rhs);
    }
  for (const auto& loop : m.equation_loops)
    for (const auto& eq : loop.body) {
      visit(eq.lhs);
      visit(eq.rhs);
    }
  for (const auto& c : m.cases)
    for (const auto& branch : c.branches)
      for (const auto& eq : branch.equations) {
        visit(eq.lhs);
        visit(eq.rhs);
      }
  for (const auto& ev : m.events) {
    visit(ev.condition);
    for (const auto& action : ev.actions) visit(action.value);
  }
  if (with_initial_and_fixed)
    for (const auto& ia : m.initial) {
      visit(ia.lhs);
      visit(ia.rhs);
    }
  // Set rows come between the initial assignments and the fixed rows, which is why the flag is
  // tested twice.
  for (const auto& set : m.sets) visit(set.value);
  if (with_initial_and_fixed)
    for (const auto& fixed : m.fixed) visit(std::get<2>(fixed));
  for (const auto& fc : m.for_connections) {
    visit(fc.lo);
    visit(fc.hi);
  }
  for (const auto& sm : m.state_machines) visit_sm_transitions(sm, visit);
}

}  // namespace

void for_each_model_expr(const Model& m, NodeVisitor visit) { walk(m, visit, true); }

bool may_have_model_expr_top(const Model& m) {
  // Must name every list that the walk without initial and fixed rows reads: check_model_refs
  // returns early on false, so a list missing here would lose its warnings. A loop with an empty
  // body still gives true, which costs only a needless walk.
  return !m.equations.empty() || !m.equation_loops.empty() || !m.cases.empty() || !m.events.empty() ||
         !m.sets.empty() || !m.for_connections.empty() || !m.state_machines.empty();
}

void for_each_model_expr_top(const Model& m, NodeVisitor visit) { walk(m, visit, false); }

void for_each_model_expr_top_after_equations(const Model& m, NodeVisitor visit) { walk(m, visit, false, false); }

}  // namespace kivo_hir::check::expr_walk
