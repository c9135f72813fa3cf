// Evaluation tapes: a resolved expression compiled once into compact
// instructions for a small stack machine, bit-identical to the tree walk.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kivo_core/rexpr.hpp"
#include "kivo_eval/builtins.hpp"
#include "kivo_eval/eval.hpp"

namespace kivo_eval::tape {

enum class OpCode : uint8_t {
  Const,             // operand: index into consts
  Var,               // operand: symbol identifier
  Deriv,             // operand: symbol identifier
  Neg,
  Add,
  Sub,
  Mul,
  Div,
  Pow,
  Builtin1,          // operand: Builtin1Op
  Builtin2,          // operand: Builtin2Op
  Builtin3,          // operand: Builtin3Op
  Call,              // operand: name index (low 16 bits), argument count (high 16 bits)
  OpaqueDerivative,  // operand: name index
  PreArity,          // "pre" with a wrong argument count
  JumpIfZero,        // operand: instruction index
  Jump,              // operand: instruction index
};

struct TapeOp {
  OpCode code = OpCode::Const;
  uint32_t operand = 0;

  static TapeOp call(uint16_t name, uint16_t argc) {
    return {OpCode::Call, static_cast<uint32_t>(name) | (static_cast<uint32_t>(argc) << 16)};
  }
  uint16_t name_index() const { return static_cast<uint16_t>(operand & 0xffffu); }
  uint16_t arg_count() const { return static_cast<uint16_t>(operand >> 16); }
  friend bool operator==(const TapeOp&, const TapeOp&) = default;
};

class EvalTape {
 public:
  std::vector<TapeOp> ops;
  // Distinct by bit pattern (+0.0 and -0.0 are two entries), in order of
  // first appearance.
  std::vector<double> consts;
  std::vector<std::string> names;
  uint32_t max_depth = 1;

  // Iterative compilation (no recursion over expression depth). The table
  // limits throw std::logic_error with their "EvalTape: ..." text.
  static EvalTape compile(const RExpr& e);

  // Runs on `stack`, which must hold at least max_depth slots; its prior
  // contents do not matter.
  EvalResult<double> run_slice(const Env& env, std::span<double> stack) const;
  // Runs on 32 zeroed slots on the call stack when max_depth <= 32, else on a
  // heap array of max_depth slots.
  EvalResult<double> eval(const Env& env) const;
};

// A reusable per-thread stack for evaluating many tapes.
struct TapeScratch {
  std::vector<double> stack;

  // The stack extended with zeros to the tape's max_depth.
  std::span<double> for_tape(const EvalTape& tape) {
    if (stack.size() < tape.max_depth) stack.resize(tape.max_depth, 0.0);
    return stack;
  }
  EvalResult<double> run(const EvalTape& tape, const Env& env) { return tape.run_slice(env, for_tape(tape)); }
};

}  // namespace kivo_eval::tape
