// Symbol and derivative presence tests, each one walk on an explicit stack
// that stops at the first hit (rows may be millions of nodes deep).
#include "kivo_flat/diff/presence.hpp"

#include <vector>

namespace kivo_flat::diff {

using namespace kivo_core::rexpr;

namespace {

// Pushes every child of e: operands, condition and branches, call arguments
// and the arguments of opaque derivatives.
void push_children(const RExpr& e, std::vector<const RExpr*>& stack) {
  const size_t n = e.arity();
  for (size_t i = 0; i < n; ++i) stack.push_back(&child_at(e, i));
}

// The walks' stack: the calling thread's, kept between walks so that a walk
// over many small rows allocates nothing (a walk calls nothing that walks).
// A stack grown past kKept entries by a deep row is given back when its walk
// ends rather than held for the thread's life.
class WalkStack {
 public:
  explicit WalkStack(const RExpr& root) : stack_(held()) {
    stack_.clear();
    stack_.push_back(&root);
  }
  ~WalkStack() {
    if (stack_.capacity() > kKept) std::vector<const RExpr*>().swap(stack_);
  }
  WalkStack(const WalkStack&) = delete;
  WalkStack& operator=(const WalkStack&) = delete;
  std::vector<const RExpr*>& get() { return stack_; }

 private:
  static constexpr size_t kKept = 4096;
  static std::vector<const RExpr*>& held() {
    thread_local std::vector<const RExpr*> stack;
    return stack;
  }
  std::vector<const RExpr*>& stack_;
};

}  // namespace

bool mentions(const RExpr& expr, SymId sym) {
  WalkStack walk(expr);
  std::vector<const RExpr*>& stack = walk.get();
  while (!stack.empty()) {
    const RExpr& e = *stack.back();
    stack.pop_back();
    switch (e.kind()) {
      case Kind::Const:
      case Kind::Bool:
        break;
      case Kind::Sym:
        if (e.get_if<Sym>()->sym == sym) return true;
        break;
      case Kind::Der:
        if (e.get_if<Der>()->sym == sym) return true;
        break;
      case Kind::OpaqueDerivative:
        if (e.get_if<OpaqueDerivative>()->sym == sym) return true;
        push_children(e, stack);
        break;
      default:
        push_children(e, stack);
        break;
    }
  }
  return false;
}

void has_deriv::walk(const RExpr& expr, bool& flag) {
  if (flag) return;
  WalkStack walk(expr);
  std::vector<const RExpr*>& stack = walk.get();
  while (!stack.empty()) {
    const RExpr& e = *stack.back();
    stack.pop_back();
    switch (e.kind()) {
      case Kind::Const:
      case Kind::Bool:
      case Kind::Sym:
        break;
      case Kind::Der:
      case Kind::OpaqueDerivative:
        // The flag only ever goes from false to true, so the rest of the
        // tree cannot change the answer.
        flag = true;
        return;
      default:
        push_children(e, stack);
        break;
    }
  }
}

bool has_deriv(const RExpr& expr) {
  bool flag = false;
  has_deriv::walk(expr, flag);
  return flag;
}

}  // namespace kivo_flat::diff
