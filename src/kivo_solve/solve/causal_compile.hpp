// Compiled causal programs: explicit solutions compiled once into a small
// stack-machine program and run at every evaluation of a causal form.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_core/rexpr.hpp"
#include "kivo_eval/eval.hpp"

namespace kivo_solve::solve::causal_compile {

using kivo_core::RExpr;
using kivo_eval::EvalError;

enum class OpCode : uint8_t { Const, Var, Der, Neg, Add, Sub, Mul, Div, Pow, Call, JumpIfFalse, Jump, BoolConst };

// One instruction. `value` is the real of Const and BoolConst; `index` is
// the symbol of Var and Der, the name index of Call and the target of a jump;
// `argc` is the argument count of Call (32 bits, so no call wraps).
struct Op {
  OpCode code = OpCode::Const;
  uint32_t index = 0;
  uint32_t argc = 0;
  double value = 0.0;
  friend bool operator==(const Op&, const Op&) = default;
};

struct Program {
  std::vector<Op> ops;
  std::vector<std::string> names;  // call names, by Op::index
  bool empty() const { return ops.empty(); }
};

struct CompileError {
  enum class Kind : uint8_t { OpaqueDerivative };
  Kind kind = Kind::OpaqueDerivative;
  std::string text;  // the function name
};

kivo_core::Result<Program, CompileError> causal_compile(const RExpr& e);

// Runs on `stack` (cleared first, grows only).
kivo_eval::EvalResult<double> run(const Program& p, const kivo_eval::Env& env, std::vector<double>& stack);

}  // namespace kivo_solve::solve::causal_compile
