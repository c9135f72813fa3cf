// In-place reads of a node's children for the walks over every row of a
// large model: the operators rows are mostly made of are read without a call.
#pragma once

#include <cstddef>
#include <vector>

#include "kivo_core/rexpr.hpp"

namespace kivo_core::rexpr {

// The number of children, as RExpr::arity().
[[gnu::always_inline]] inline std::size_t arity_inline(const RExpr& x) {
  const Kind k = x.kind();
  if (k <= Kind::Der) return 0;
  if (k == Kind::Neg) return 1;
  if (k >= Kind::Add && k <= Kind::Pow) return 2;
  return x.arity();
}

// Child i of a node that has one, as child_at(x, i).
[[gnu::always_inline]] inline const RExpr& child_inline(const RExpr& x, std::size_t i) {
  switch (x.kind()) {
    case Kind::Neg:
      return x.get<Neg>().operand;
    case Kind::Add:
      return i == 0 ? x.get<Add>().left : x.get<Add>().right;
    case Kind::Sub:
      return i == 0 ? x.get<Sub>().left : x.get<Sub>().right;
    case Kind::Mul:
      return i == 0 ? x.get<Mul>().left : x.get<Mul>().right;
    case Kind::Div:
      return i == 0 ? x.get<Div>().left : x.get<Div>().right;
    case Kind::Pow:
      return i == 0 ? x.get<Pow>().left : x.get<Pow>().right;
    default:
      return child_at(x, i);
  }
}

// Calls f(SymId) for every Sym and Der node in the order for_each_sym meets
// them, on a stack the caller keeps from row to row.
template <class F>
void for_each_sym_inline(const RExpr& root, std::vector<const RExpr*>& stack, F&& f) {
  stack.assign(1, &root);
  while (!stack.empty()) {
    const RExpr& e = *stack.back();
    stack.pop_back();
    if (const auto* v = e.get_if<Sym>()) {
      f(v->sym);
    } else if (const auto* d = e.get_if<Der>()) {
      f(d->sym);
    } else {
      const std::size_t k = arity_inline(e);
      for (std::size_t i = 0; i < k; ++i) stack.push_back(&child_inline(e, i));
    }
  }
}

}  // namespace kivo_core::rexpr
