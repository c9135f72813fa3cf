// Symbol substitution and node counting on explicit stacks.
#include "kivo_solve/solve/symbolic/subst.hpp"

#include <stdexcept>
#include <vector>

namespace kivo_solve::solve::symbolic::subst {

using namespace kivo_core::rexpr;

namespace {

// Post-order rewrite with two stacks: frames holds the path to the current node, values the
// finished results. For a sum of x and y, values grows to [x', y'] and then shrinks to the single
// rebuilt sum.
RExpr substitute(const RExpr& e, const SubstMap& map, bool cancel_negations) {
  struct Frame {
    const RExpr* node;
    Children kids;
  };
  std::vector<Frame> frames;
  std::vector<RExpr> values;
  frames.push_back({&e, Children(e)});
  while (!frames.empty()) {
    // top refers into frames, so it must not be used after a push, which may reallocate; the loop
    // restarts right after each one.
    Frame& top = frames.back();
    const RExpr& node = *top.node;
    if (const auto* s = node.get_if<Sym>()) {
      auto it = map.empty() ? map.end() : map.find(s->sym.index());
      // The replacement goes straight to values and is never walked, which keeps the substitution
      // to one level.
      values.push_back(it != map.end() ? it->second : node);
      frames.pop_back();
      continue;
    }
    if (const RExpr* child = top.kids.next()) {
      frames.push_back({child, Children(*child)});
      continue;
    }
    const size_t arity = node.arity();
    if (values.size() < arity) throw std::logic_error("internal error: substitute_syms: missing rewritten child");
    // The last arity values are this node's children in order; anything below them belongs to
    // nodes still open further up.
    const size_t base = values.size() - arity;
    if (cancel_negations && node.is<Neg>()) {
      if (const auto* inner = values[base].get_if<Neg>()) {
        // inner points into values[base], so the operand is copied out before that slot is
        // overwritten. For -(-(-x)) the middle negation yields x, and the outer one then finds no
        // negation and is kept.
        RExpr operand = inner->operand;
        values[base] = std::move(operand);
        frames.pop_back();
        continue;
      }
    }
    RExpr rebuilt = arity == 0 ? node : with_children(node, std::span<RExpr>(values.data() + base, arity));
    values.resize(base);
    values.push_back(std::move(rebuilt));
    frames.pop_back();
  }
  if (values.size() != 1) throw std::logic_error("internal error: substitute_syms: result stack not single");
  return std::move(values.back());
}

}  // namespace

RExpr substitute_syms(const RExpr& e, const SubstMap& map) { return substitute(e, map, false); }

RExpr substitute_syms_cancelling(const RExpr& e, const SubstMap& map) { return substitute(e, map, true); }

size_t count_nodes(const RExpr& e) {
  std::vector<const RExpr*> stack{&e};
  size_t count = 0;
  while (!stack.empty()) {
    const RExpr* n = stack.back();
    stack.pop_back();
    ++count;
    const size_t a = n->arity();
    for (size_t i = 0; i < a; ++i) stack.push_back(&child_at(*n, i));
  }
  return count;
}

}  // namespace kivo_solve::solve::symbolic::subst
