// Reference scopes of the resolution checks and the walks that visit the
// expressions of a resolved model in a fixed order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <initializer_list>
#include <vector>

#include "kivo_core/surface_expr.hpp"
#include "kivo_hir/hir.hpp"
#include "kivo_hir/name_map.hpp"
#include "kivo_hir/records.hpp"

namespace kivo_hir::check {

struct ScopeHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// A flat set of visible names, compared exactly and case-sensitively. It
// borrows its names: each must outlive the set (they are the resolved model
// set's records, its expression nodes or literals), so filling a scope of a
// million declarations copies no text and allocates no node per name.
// Iteration follows insertion order.
class Scope {
 public:
  Scope() = default;
  Scope(std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) insert(n);
  }

  void reserve(size_t n) {
    names_.reserve(n);
    index_.reserve(n);
  }
  // Enters `name` unless present; true when entered.
  bool insert(std::string_view name) {
    const auto [at, fresh] = index_.insert(name, static_cast<uint32_t>(names_.size()), name_at());
    (void)at;
    if (fresh) names_.push_back(name);
    return fresh;
  }
  void emplace(std::string_view name) { insert(name); }
  bool contains(std::string_view name) const { return position(name) != PositionTable::kAbsent; }
  // Where `name` was entered (its place in the iteration order), or
  // PositionTable::kAbsent.
  uint32_t position(std::string_view name) const { return index_.find(name, name_at()); }
  // The name entered at place `i` (below size()).
  std::string_view at(size_t i) const { return names_[i]; }
  // A hint that `name` is looked up or entered soon (see PositionTable).
  void prefetch(std::string_view name) const { index_.prefetch(name); }
  size_t size() const { return names_.size(); }
  bool empty() const { return names_.empty(); }
  auto begin() const { return names_.begin(); }
  auto end() const { return names_.end(); }

  // Equal as sets: the same names, whatever their order.
  friend bool operator==(const Scope& a, const Scope& b) {
    if (a.size() != b.size()) return false;
    for (std::string_view n : a.names_)
      if (!b.contains(n)) return false;
    return true;
  }

 private:
  struct NameAt {
    const std::vector<std::string_view>* names;
    std::string_view operator()(uint32_t i) const { return (*names)[i]; }
  };
  NameAt name_at() const { return NameAt{&names_}; }

  std::vector<std::string_view> names_;
  PositionTable index_;
};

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
  // A hint that `name` is looked up soon; the model's own names are the
  // large set.
  void prefetch(std::string_view name) const { own_.prefetch(name); }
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

// What for_each_model_expr_top visits after the equations: a walk over
// the equations in order and then this one visits what it does.
void for_each_model_expr_top_after_equations(const Model& m, NodeVisitor visit);

// False only when for_each_model_expr_top(m) visits nothing; reads no
// expression, so a model of many instances and no expression costs nothing.
bool may_have_model_expr_top(const Model& m);

// The condition of each transition of `sm` in order, then those of each
// nested machine, depth first. Never recurses, so nesting depth is free.
void visit_sm_transitions(const StateMachine& sm, NodeVisitor visit);

}  // namespace expr_walk
}  // namespace kivo_hir::check
