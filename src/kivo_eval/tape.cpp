// Compilation of resolved expressions into evaluation tapes (explicit task
// stack) and the stack machine that runs them.
#include "kivo_eval/tape.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <variant>

#include "kivo_eval/registry.hpp"

namespace kivo_eval::tape {

namespace rx = kivo_core::rexpr;

namespace {

struct Compiler {
  EvalTape tape;
  std::unordered_map<uint64_t, uint32_t> const_index;
  std::unordered_map<std::string, uint16_t> name_index;
  int64_t depth = 0;

  // Jumps of the if-else being compiled: begin-then pushes, begin-else fills
  // in `jump`, end-if pops. Branches nest, so a stack suffices.
  struct IfState {
    size_t jump_if_zero;
    size_t jump;
    int64_t depth;
  };
  std::vector<IfState> ifs;

  void grow(int64_t delta) {
    depth += delta;
    if (depth > static_cast<int64_t>(tape.max_depth)) tape.max_depth = static_cast<uint32_t>(depth);
  }

  uint32_t constant(double v) {
    const uint64_t bits = std::bit_cast<uint64_t>(v);
    auto it = const_index.find(bits);
    if (it != const_index.end()) return it->second;
    if (tape.consts.size() > std::numeric_limits<uint32_t>::max())
      throw std::logic_error("EvalTape: constant table overflow");
    const auto idx = static_cast<uint32_t>(tape.consts.size());
    tape.consts.push_back(v);
    const_index.emplace(bits, idx);
    return idx;
  }

  uint16_t name(const std::string& n) {
    auto it = name_index.find(n);
    if (it != name_index.end()) return it->second;
    if (tape.names.size() >= 65536) throw std::logic_error("EvalTape: call name table overflow");
    const auto idx = static_cast<uint16_t>(tape.names.size());
    tape.names.push_back(n);
    name_index.emplace(n, idx);
    return idx;
  }

  void push_op(TapeOp op) { tape.ops.push_back(op); }

  void patch(size_t at) {
    const size_t target = tape.ops.size();
    if (target > std::numeric_limits<uint32_t>::max()) throw std::logic_error("EvalTape: bytecode length overflow");
    tape.ops[at].operand = static_cast<uint32_t>(target);
  }
};

struct Task {
  enum class Kind : uint8_t { Visit, Emit, BeginThen, BeginElse, EndIf } kind;
  const RExpr* node = nullptr;
  TapeOp op{};
  uint32_t args = 0;
};

}  // namespace

EvalTape EvalTape::compile(const RExpr& root) {
  Compiler c;
  std::vector<Task> tasks;
  tasks.push_back({Task::Kind::Visit, &root});
  while (!tasks.empty()) {
    const Task task = tasks.back();
    tasks.pop_back();
    switch (task.kind) {
      case Task::Kind::Emit:
        c.push_op(task.op);
        c.grow(1 - static_cast<int64_t>(task.args));
        continue;
      case Task::Kind::BeginThen:
        c.push_op({OpCode::JumpIfZero, 0});
        c.grow(-1);
        c.ifs.push_back({c.tape.ops.size() - 1, 0, c.depth});
        continue;
      case Task::Kind::BeginElse: {
        c.push_op({OpCode::Jump, 0});
        auto& s = c.ifs.back();
        s.jump = c.tape.ops.size() - 1;
        c.patch(s.jump_if_zero);
        c.depth = s.depth;
        continue;
      }
      case Task::Kind::EndIf:
        c.patch(c.ifs.back().jump);
        c.ifs.pop_back();
        continue;
      case Task::Kind::Visit:
        break;
    }
    const RExpr& e = *task.node;
    const rx::Variant& v = e.node().v;
    auto emit = [&](TapeOp op, uint32_t n) { tasks.push_back({Task::Kind::Emit, nullptr, op, n}); };
    auto visit = [&](const RExpr& child) { tasks.push_back({Task::Kind::Visit, &child}); };
    switch (e.kind()) {
      case rx::Kind::Const:
        c.push_op({OpCode::Const, c.constant(std::get<rx::Const>(v).value)});
        c.grow(1);
        break;
      case rx::Kind::Bool:
        c.push_op({OpCode::Const, c.constant(std::get<rx::Bool>(v).value ? 1.0 : 0.0)});
        c.grow(1);
        break;
      case rx::Kind::Sym:
        c.push_op({OpCode::Var, std::get<rx::Sym>(v).sym.value});
        c.grow(1);
        break;
      case rx::Kind::Der:
        c.push_op({OpCode::Deriv, std::get<rx::Der>(v).sym.value});
        c.grow(1);
        break;
      case rx::Kind::OpaqueDerivative:
        c.push_op({OpCode::OpaqueDerivative, c.name(std::get<rx::OpaqueDerivative>(v).name)});
        c.grow(1);
        break;
      case rx::Kind::Neg:
        emit({OpCode::Neg, 0}, 1);
        visit(std::get<rx::Neg>(v).operand);
        break;
      case rx::Kind::Add:
      case rx::Kind::Sub:
      case rx::Kind::Mul:
      case rx::Kind::Div:
      case rx::Kind::Pow: {
        static constexpr OpCode codes[] = {OpCode::Add, OpCode::Sub, OpCode::Mul, OpCode::Div, OpCode::Pow};
        emit({codes[static_cast<size_t>(e.kind()) - static_cast<size_t>(rx::Kind::Add)], 0}, 2);
        visit(rx::child_at(e, 1));
        visit(rx::child_at(e, 0));
        break;
      }
      case rx::Kind::Call: {
        const auto& call = std::get<rx::Call>(v);
        const size_t n = call.args.size();
        if (std::string_view(call.name) == "pre") {
          if (n == 1) {
            visit(call.args[0]);
          } else {
            c.push_op({OpCode::PreArity, 0});
            c.grow(1);
          }
          break;
        }
        std::optional<TapeOp> inline_op;
        if (n == 1) {
          if (auto op = builtin1_from_name(call.name)) inline_op = TapeOp{OpCode::Builtin1, static_cast<uint32_t>(*op)};
        } else if (n == 2) {
          if (auto op = builtin2_from_name(call.name)) inline_op = TapeOp{OpCode::Builtin2, static_cast<uint32_t>(*op)};
        } else if (n == 3) {
          if (auto op = builtin3_from_name(call.name)) inline_op = TapeOp{OpCode::Builtin3, static_cast<uint32_t>(*op)};
        }
        if (!inline_op) {
          if (n > 65535) throw std::logic_error("EvalTape: call arg count overflow");
          inline_op = TapeOp::call(c.name(call.name), static_cast<uint16_t>(n));
        }
        emit(*inline_op, static_cast<uint32_t>(n));
        for (size_t i = n; i-- > 0;) visit(call.args[i]);
        break;
      }
      case rx::Kind::IfElse: {
        const auto& ie = std::get<rx::IfElse>(v);
        tasks.push_back({Task::Kind::EndIf});
        visit(ie.else_value);
        tasks.push_back({Task::Kind::BeginElse});
        visit(ie.then_value);
        tasks.push_back({Task::Kind::BeginThen});
        visit(ie.cond);
        break;
      }
    }
  }
  return std::move(c.tape);
}

EvalResult<double> EvalTape::run_slice(const Env& env, std::span<double> stack) const {
  // Registered run-time built-ins under an inline name take over the inline
  // instructions, also in tapes compiled before the registration.
  const bool shadow = env.ctx.builtin_shadow || registry::HAS_BUILTIN_SHADOW.load(std::memory_order_relaxed);
  double* s = stack.data();
  size_t sp = 0;  // number of values on the stack
  const size_t n_ops = ops.size();
  const size_t n_vars = env.vars.size();
  const size_t n_derivs = env.derivs.size();
  size_t pc = 0;
  while (pc < n_ops) {
    const TapeOp op = ops[pc++];
    switch (op.code) {
      case OpCode::Const:
        s[sp++] = consts[op.operand];
        break;
      case OpCode::Var:
        if (op.operand >= n_vars)
          return kivo_core::err(EvalError{EvalError::Kind::PfoBodyExpr, missing_var_text(op.operand)});
        s[sp++] = env.vars[op.operand];
        break;
      case OpCode::Deriv:
        if (op.operand >= n_derivs)
          return kivo_core::err(EvalError{EvalError::Kind::PfoBodyExpr, missing_deriv_text(op.operand)});
        s[sp++] = env.derivs[op.operand];
        break;
      case OpCode::Neg:
        s[sp - 1] = -s[sp - 1];
        break;
      case OpCode::Add:
        --sp;
        s[sp - 1] = s[sp - 1] + s[sp];
        break;
      case OpCode::Sub:
        --sp;
        s[sp - 1] = s[sp - 1] - s[sp];
        break;
      case OpCode::Mul:
        --sp;
        s[sp - 1] = s[sp - 1] * s[sp];
        break;
      case OpCode::Div:
        --sp;
        s[sp - 1] = s[sp - 1] / s[sp];
        break;
      case OpCode::Pow:
        --sp;
        s[sp - 1] = std::pow(s[sp - 1], s[sp]);
        break;
      case OpCode::Builtin1: {
        const auto b = static_cast<Builtin1Op>(op.operand);
        if (shadow) {
          auto r = call_with_ctx(name_of(b), std::span<const double>(s + sp - 1, 1), env.ctx);
          if (!r.ok()) return kivo_core::err(std::move(r).error());
          s[sp - 1] = *r;
        } else {
          s[sp - 1] = apply1(b, s[sp - 1]);
        }
        break;
      }
      case OpCode::Builtin2: {
        const auto b = static_cast<Builtin2Op>(op.operand);
        sp -= 2;
        if (shadow) {
          auto r = call_with_ctx(name_of(b), std::span<const double>(s + sp, 2), env.ctx);
          if (!r.ok()) return kivo_core::err(std::move(r).error());
          s[sp] = *r;
        } else {
          s[sp] = apply2(b, s[sp], s[sp + 1]);
        }
        ++sp;
        break;
      }
      case OpCode::Builtin3: {
        const auto b = static_cast<Builtin3Op>(op.operand);
        sp -= 3;
        EvalResult<double> r = shadow ? call_with_ctx(name_of(b), std::span<const double>(s + sp, 3), env.ctx)
                                      : apply3(b, s[sp], s[sp + 1], s[sp + 2]);
        if (!r.ok()) return kivo_core::err(std::move(r).error());
        s[sp++] = *r;
        break;
      }
      case OpCode::Call: {
        const size_t n = op.arg_count();
        sp -= n;
        auto r = call_with_ctx(names[op.name_index()], std::span<const double>(s + sp, n), env.ctx);
        if (!r.ok()) return kivo_core::err(std::move(r).error());
        s[sp++] = *r;
        break;
      }
      case OpCode::OpaqueDerivative:
        return kivo_core::err(EvalError{EvalError::Kind::OpaqueDerivative, names[op.operand]});
      case OpCode::PreArity:
        return kivo_core::err(EvalError{EvalError::Kind::BuiltinDomain, "pre expects exactly one argument"});
      case OpCode::JumpIfZero:
        // Exactly zero of either sign selects the else-branch; NaN is true.
        if (s[--sp] == 0.0) pc = op.operand;
        break;
      case OpCode::Jump:
        pc = op.operand;
        break;
    }
  }
  return s[0];
}

EvalResult<double> EvalTape::eval(const Env& env) const {
  if (max_depth <= 32) {
    std::array<double, 32> stack{};
    return run_slice(env, stack);
  }
  std::vector<double> stack(max_depth, 0.0);
  return run_slice(env, stack);
}

}  // namespace kivo_eval::tape
