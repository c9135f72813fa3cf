// A symbol walk over every row of a large model on a stack the caller keeps,
// reading children in place.
#pragma once

#include <cstddef>
#include <vector>

#include "kivo_core/rexpr.hpp"

namespace kivo_core::rexpr {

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
