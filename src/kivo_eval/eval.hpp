// kivo_eval: the tree-walk expression evaluator (Env, EvalError, eval,
// call_with_ctx, the built-in fold helpers and foreign-object method constants).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "kivo_core/result.hpp"
#include "kivo_core/rexpr.hpp"
#include "kivo_core/surface_expr.hpp"
#include "kivo_eval/registry.hpp"

namespace kivo_eval {

using kivo_core::RExpr;
using registry::ForeignObject;
using registry::RuntimeContext;

// The single error of evaluation; every variant carries one text.
struct EvalError {
  enum class Kind : uint8_t {
    UnknownFunction,
    OpaqueDerivative,
    Extern,
    PfoBodyExpr,
    Property,
    BuiltinDomain,
  };
  Kind kind = Kind::UnknownFunction;
  std::string text;

  friend bool operator==(const EvalError&, const EvalError&) = default;
};

// The display text of an error, e.g. "unknown function 'f'".
std::string render(const EvalError& e);

template <class T>
using EvalResult = kivo_core::Result<T, EvalError>;

// Borrowed views of the variable and derivative values (slot i holds symbol
// i) and the registry snapshot of the batch.
struct Env {
  std::span<const double> vars;
  std::span<const double> derivs;
  RuntimeContext ctx;

  // An Env whose context is captured now, with no foreign objects.
  static Env bare(std::span<const double> vars, std::span<const double> derivs);
};

// The texts of a symbol identifier beyond the environment's arrays; the
// tree walk and the tapes fail with PfoBodyExpr carrying them.
std::string missing_var_text(uint32_t sym);
std::string missing_deriv_text(uint32_t sym);

// Value of a resolved expression. Walks on an explicit stack, so depth is
// bounded only by memory.
EvalResult<double> eval(const RExpr& e, const Env& env);

// The tree walk for trees that are evaluated again and again. Every call
// node keeps its function (an inline built-in, "pre", or the name chain) in
// the node itself from its first evaluation on, so eval already looks no
// name up twice; the evaluator is that same walk, kept for its callers.
class Evaluator {
 public:
  EvalResult<double> eval(const RExpr& e, const Env& env);
};

// Resolves `name` through the fixed chain (pre, run-time built-ins, the
// built-in table, foreign-object methods, the property provider, the
// external-dispatch hook) and applies it.
EvalResult<double> call_with_ctx(std::string_view name, std::span<const double> args,
                                 const RuntimeContext& ctx);
// call_with_ctx with a context captured for the given foreign objects.
EvalResult<double> call(std::string_view name, std::span<const double> args,
                        std::span<const ForeignObject> foreign_objects);

// The live run-time built-ins, then the built-in table; nothing else.
EvalResult<std::optional<double>> builtin_checked(std::string_view name, std::span<const double> args);
// builtin_checked with every error mapped to absent.
std::optional<double> builtin(std::string_view name, std::span<const double> args);

// The UnknownFunction error for `name`.
EvalError not_applicable(std::string_view name);

// Outcome of the constant evaluation of a foreign-object method.
struct NotApplicable {
  friend bool operator==(NotApplicable, NotApplicable) { return true; }
};
using MethodOutcome = std::variant<double, EvalError, NotApplicable>;

// "obj.method": split at the first "."; without a dot or with an empty part
// the outcome is not applicable.
MethodOutcome pfo_const(std::string_view qualified, std::span<const ForeignObject> foreign_objects);
MethodOutcome dispatch_pfo(std::string_view object, std::string_view method,
                           std::span<const ForeignObject> foreign_objects);

// The value of a surface expression that must reduce to a number without an
// environment; absent when it does not.
std::optional<double> eval_ast_expr_as_const(const kivo_core::Expr& e);

// The text of a method statement whose value is not constant.
std::string pfo_body_text(std::string_view target);

}  // namespace kivo_eval

template <>
struct fmt::formatter<kivo_eval::EvalError> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const kivo_eval::EvalError& e, Ctx& ctx) const {
    const std::string text = kivo_eval::render(e);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
