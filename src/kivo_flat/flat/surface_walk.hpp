// Rewrites of surface expressions on an explicit work stack: the children of
// every variant in one fixed order and the rebuild of a node over rewritten
// children that shares every unchanged subtree.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "kivo_core/surface_expr.hpp"

namespace kivo_flat::flat::surface_walk {

using kivo_core::surface_expr::Expr;

// Appends the children of `e` in their order: Neg operand; two-operand
// nodes left then right; Call arguments; Index base then indices; Field
// base; Array elements row by row; IfElse condition, then, else;
// Comprehension body, lower, upper. Leaves have none.
void children_of(const Expr& e, std::vector<const Expr*>& out);

// `node` over new children in the order of children_of; the node itself
// when every child is the same handle.
Expr rebuild(const Expr& node, std::span<Expr> kids);

// Num, Bool, Str, Ref and Comprehension: the nodes that the substitutions
// and folds copy without entering.
bool is_leaf_or_comprehension(const Expr& e);

// A copy of `e` equal to it node for node that shares no node with it: a
// thread that copies and drops handles into its own copy writes no count
// that another thread writes too.
Expr unshared_copy(const Expr& e);

// What a rewrite does at a node before its children.
struct Enter {
  enum Kind : uint8_t { Descend, Keep, Replace } kind = Descend;
  std::optional<Expr> replacement;  // for Replace
  static Enter descend() { return {}; }
  static Enter keep() { return {Keep, std::nullopt}; }
  static Enter replace(Expr e) { return {Replace, std::move(e)}; }
};

// Bottom-up rewrite: enter(node) decides whether to descend, keep the node
// as it is, or replace it without descending; after the children of a
// descended node, leave(node, rebuilt) gives the node's result, `rebuilt`
// being the node over its rewritten children.
template <class EnterFn, class LeaveFn>
Expr map_surface(const Expr& root, EnterFn&& enter, LeaveFn&& leave) {
  struct Frame {
    const Expr* e;
    size_t first_kid;  // index into `pending`
    size_t n_kids;
    size_t next;
  };
  // A root that is kept or replaced needs no stacks.
  Enter first = enter(root);
  if (first.kind == Enter::Keep) return root;
  if (first.kind == Enter::Replace) return std::move(*first.replacement);
  std::vector<Frame> work;
  std::vector<const Expr*> pending;
  std::vector<Expr> results;
  work.reserve(8);
  pending.reserve(16);
  results.reserve(16);
  auto descend = [&](const Expr* e) {
    const size_t at = pending.size();
    children_of(*e, pending);
    work.push_back({e, at, pending.size() - at, 0});
  };
  auto open = [&](const Expr* e) {
    Enter step = enter(*e);
    if (step.kind == Enter::Keep) {
      results.push_back(*e);
      return;
    }
    if (step.kind == Enter::Replace) {
      results.push_back(std::move(*step.replacement));
      return;
    }
    descend(e);
  };
  descend(&root);
  while (!work.empty()) {
    Frame& top = work.back();
    if (top.next < top.n_kids) {
      const Expr* child = pending[top.first_kid + top.next++];
      open(child);
      continue;
    }
    const Frame f = top;
    work.pop_back();
    const size_t base = results.size() - f.n_kids;
    Expr rebuilt = rebuild(*f.e, std::span<Expr>(results.data() + base, f.n_kids));
    results.resize(base);
    pending.resize(f.first_kid);
    results.push_back(leave(*f.e, std::move(rebuilt)));
  }
  return std::move(results.back());
}

}  // namespace kivo_flat::flat::surface_walk
