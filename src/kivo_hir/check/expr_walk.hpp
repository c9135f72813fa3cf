// Reference scopes of the resolution checks and the walks that visit the
// expressions of a resolved model in a fixed order.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "kivo_core/surface_expr.hpp"
#include "kivo_hir/hir.hpp"
#include "kivo_hir/records.hpp"

namespace kivo_hir::check {

struct ScopeHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// A flat set of visible names, compared exactly and case-sensitively; looked
// up by view without building a string.
using Scope = std::unordered_set<std::string, ScopeHash, std::equal_to<>>;

// The names one model sees: the document-wide scope, shared instead of
// copied for every model, and the model's own names that it does not hold
// already. Lookups and the size answer for the union of both.
class ModelScope {
 public:
  // `global` must outlive this scope; names of `own` that `global` holds
  // are dropped.
  ModelScope(const Scope& global, Scope own);

  bool contains(std::string_view name) const {
    return own_.contains(name) || global_->contains(name);
  }
  size_t size() const { return global_->size() + own_.size(); }
  const Scope& global() const { return *global_; }
  const Scope& own() const { return own_; }

 private:
  const Scope* global_;
  Scope own_;
};

using kivo_core::surface_expr::NodeVisitor;

namespace expr_walk {

// The names every model sees: the built-in names, ordered sets and their
// members, enumeration values, domains and document-level clocks. Function
// names are never part of a scope.
Scope global_scope(const Hir& hir);

// Adds the variable of every comprehension inside `e`, at any depth.
void collect_binders(const Expr& e, Scope& scope);

// Calls `visit` once for each expression of the model: equations (left,
// right), equation loops, case branches, events (condition, action values),
// initial assignments (both sides), set rows, fixed rows, connection-loop
// bounds, then state-machine transition conditions. Conditional blocks,
// state equations, methods, schedules, presets, observations and selectors
// are not visited.
void for_each_model_expr(const Model& m, NodeVisitor visit);

// The same without the initial assignments and the fixed rows.
void for_each_model_expr_top(const Model& m, NodeVisitor visit);

// The condition of each transition of `sm` in order, then those of each
// nested machine, depth first. Never recurses, so nesting depth is free.
void visit_sm_transitions(const StateMachine& sm, NodeVisitor visit);

}  // namespace expr_walk
}  // namespace kivo_hir::check
