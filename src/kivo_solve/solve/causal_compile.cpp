// Compilation of explicit solutions into stack-machine programs, and their run.
#include "kivo_solve/solve/causal_compile.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace kivo_solve::solve::causal_compile {

using namespace kivo_core::rexpr;

namespace {

// Jump targets are 32-bit instruction positions, so a program too long to address throws here
// instead of having its length cut by the cast.
uint32_t checked_len(const Program& p) {
  if (p.ops.size() > std::numeric_limits<uint32_t>::max())
    throw std::logic_error("causal_compile: program length overflow");
  return static_cast<uint32_t>(p.ops.size());
}

[[noreturn]] void underflow() { throw std::logic_error("causal_compile: program stack underflow"); }

}  // namespace

// Operands are emitted before their operator, so running the finished program leaves one value on
// the stack. The explicit work stack keeps deeply nested solutions from exhausting the call stack.
kivo_core::Result<Program, CompileError> causal_compile(const RExpr& e) {
  // Post-order emission on an explicit stack. A conditional's frame goes
  // through four phases: condition, then-branch, else-branch, done.
  struct Frame {
    const RExpr* node;
    // For a conditional this is the next of the four phases; for operators and calls it is the
    // index of the next child to visit.
    uint32_t phase;
    uint32_t j;  // index of the JumpIfFalse
    uint32_t k;  // index of the Jump
  };
  Program p;
  std::vector<Frame> work{{&e, 0, 0, 0}};
  while (!work.empty()) {
    // This reference points into `work`, and a push may reallocate it. Each case therefore updates
    // the frame before pushing a child and doesn't touch `f` afterwards.
    Frame& f = work.back();
    const RExpr& n = *f.node;
    switch (n.kind()) {
      case Kind::Const:
        p.ops.push_back({OpCode::Const, 0, 0, n.get_if<Const>()->value});
        work.pop_back();
        continue;
      case Kind::Bool:
        p.ops.push_back({OpCode::BoolConst, 0, 0, n.get_if<Bool>()->value ? 1.0 : 0.0});
        work.pop_back();
        continue;
      case Kind::Sym:
        p.ops.push_back({OpCode::Var, n.get_if<Sym>()->sym.index(), 0, 0.0});
        work.pop_back();
        continue;
      case Kind::Der:
        p.ops.push_back({OpCode::Der, n.get_if<Der>()->sym.index(), 0, 0.0});
        work.pop_back();
        continue;
      case Kind::OpaqueDerivative:
        // One such node abandons the whole program. Causal::of then stores an empty program, which
        // Causal::env reports as an error when it reaches that assignment.
        return kivo_core::err(CompileError{CompileError::Kind::OpaqueDerivative, n.get_if<OpaqueDerivative>()->name});
      case Kind::IfElse: {
        const auto* c = n.get_if<IfElse>();
        switch (f.phase++) {
          case 0:
            work.push_back({&c->cond, 0, 0, 0});
            break;
          case 1:
            // Both jumps are emitted with target 0 and patched once the target is known. With
            // one-instruction parts, the condition is at 0, JumpIfFalse at 1, the then-value at 2,
            // Jump at 3 and the else-value at 4; the targets become 4 and 5.
            f.j = checked_len(p);
            p.ops.push_back({OpCode::JumpIfFalse, 0, 0, 0.0});
            work.push_back({&c->then_value, 0, 0, 0});
            break;
          case 2: {
            f.k = checked_len(p);
            p.ops.push_back({OpCode::Jump, 0, 0, 0.0});
            p.ops[f.j].index = checked_len(p);
            work.push_back({&c->else_value, 0, 0, 0});
            break;
          }
          default:
            p.ops[f.k].index = checked_len(p);
            work.pop_back();
            break;
        }
        continue;
      }
      default:
        break;
    }
    const size_t arity = n.arity();
    // For a - b, phases 0 and 1 push a and b, and the visit at phase 2 emits Sub. A call without
    // arguments is emitted at its first visit.
    if (f.phase < arity) {
      const RExpr* child = &child_at(n, f.phase++);
      work.push_back({child, 0, 0, 0});
      continue;
    }
    switch (n.kind()) {
      case Kind::Neg: p.ops.push_back({OpCode::Neg}); break;
      case Kind::Add: p.ops.push_back({OpCode::Add}); break;
      case Kind::Sub: p.ops.push_back({OpCode::Sub}); break;
      case Kind::Mul: p.ops.push_back({OpCode::Mul}); break;
      case Kind::Div: p.ops.push_back({OpCode::Div}); break;
      case Kind::Pow: p.ops.push_back({OpCode::Pow}); break;
      case Kind::Call: {
        const auto* c = n.get_if<Call>();
        // Each call appends its own name, repeated or not, so the last position is the index this
        // instruction needs.
        p.names.push_back(c->name);
        p.ops.push_back({OpCode::Call, static_cast<uint32_t>(p.names.size() - 1), static_cast<uint32_t>(c->args.size()), 0.0});
        break;
      }
      default:
        throw std::logic_error("causal_compile: unexpected node");
    }
    work.pop_back();
  }
  return p;
}

kivo_eval::EvalResult<double> run(const Program& p, const kivo_eval::Env& env, std::vector<double>& stack) {
  stack.clear();
  if (p.ops.empty()) underflow();
  const size_t len = p.ops.size();
  size_t pc = 0;
  auto pop = [&]() {
    if (stack.empty()) underflow();
    const double v = stack.back();
    stack.pop_back();
    return v;
  };
  while (pc < len) {
    // The counter moves on before the instruction executes, so a jump simply overwrites it. A
    // target equal to `len` ends the loop.
    const Op& op = p.ops[pc++];
    switch (op.code) {
      case OpCode::Const:
      case OpCode::BoolConst:
        stack.push_back(op.value);
        break;
      case OpCode::Var:
        if (op.index >= env.vars.size())
          return kivo_core::err(EvalError{EvalError::Kind::PfoBodyExpr,
                                          fmt::format("causal_compile: missing var SymId({}) in env", op.index)});
        stack.push_back(env.vars[op.index]);
        break;
      case OpCode::Der:
        if (op.index >= env.derivs.size())
          return kivo_core::err(EvalError{EvalError::Kind::PfoBodyExpr,
                                          fmt::format("causal_compile: missing deriv SymId({}) in env", op.index)});
        stack.push_back(env.derivs[op.index]);
        break;
      case OpCode::Neg:
        if (stack.empty()) underflow();
        stack.back() = -stack.back();
        break;
      case OpCode::Add:
      case OpCode::Sub:
      case OpCode::Mul:
      case OpCode::Div:
      case OpCode::Pow: {
        // The right operand was pushed last and comes off first: with 5 and 2 on the stack, Sub
        // gives 5 - 2 = 3.
        const double b = pop();
        const double a = pop();
        double r = 0.0;
        switch (op.code) {
          case OpCode::Add: r = a + b; break;
          case OpCode::Sub: r = a - b; break;
          case OpCode::Mul: r = a * b; break;
          case OpCode::Div: r = a / b; break;
          default: r = std::pow(a, b); break;
        }
        stack.push_back(r);
        break;
      }
      case OpCode::Call: {
        // Checked before the subtraction, which is unsigned and would wrap.
        if (op.argc > stack.size()) underflow();
        const size_t base = stack.size() - op.argc;
        auto r = kivo_eval::call_with_ctx(p.names[op.index], std::span<const double>(stack.data() + base, op.argc),
                                          env.ctx);
        if (!r.ok()) return r;
        // The result replaces the arguments: with [7, 2, 3] and two arguments, `base` is 1 and the
        // stack becomes [7, r].
        stack.resize(base);
        stack.push_back(*r);
        break;
      }
      case OpCode::JumpIfFalse: {
        const double c = pop();
        // Only zero, of either sign, selects the else-branch; a NaN condition falls through to the
        // then-branch.
        if (c == 0.0) pc = op.index;
        break;
      }
      case OpCode::Jump:
        pc = op.index;
        break;
    }
  }
  return pop();
}

}  // namespace kivo_solve::solve::causal_compile
