// Outer derivatives of calls: the rule table of the built-in functions and
// the derivatives of declared external functions.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/rexpr.hpp"
#include "kivo_core/surface_expr.hpp"
#include "kivo_eval/registry.hpp"

namespace kivo_flat::diff::external {

using kivo_core::RExpr;
using kivo_core::SymId;
using kivo_eval::registry::ExternDeriv;

// The partial of the built-in function `name` with respect to its argument k,
// as a tree over the arguments (the outer factor of the chain rule). Absent
// when no rule applies: an unknown name (names are case-sensitive), an
// argument count the rule does not accept, or an index it does not list.
std::optional<RExpr> builtin_partial(std::string_view name, std::span<const RExpr> args, size_t k);

// The partial of the declared external function `name` with respect to its
// argument k, from its derivative declaration `info`. Absent when the
// declaration gives none (also for k at or beyond the declared inputs or the
// call's arguments).
std::optional<RExpr> extern_outer(const ExternDeriv& info, std::string_view name,
                                  std::span<const RExpr> args, size_t k);

// Hands over the already computed partial of call argument i (present or
// absent); asked at most once per index.
using ArgPartial = std::function<std::optional<RExpr>(size_t)>;

// The partial of the external call name(args) with respect to wrt, chain rule
// included. `mentioned`, when not empty, holds for each argument whether it
// mentions wrt (the caller often knows it already); when empty it is computed.
std::optional<RExpr> extern_partial(std::string_view name, std::span<const RExpr> args, SymId wrt,
                                    const ArgPartial& arg_partial,
                                    std::span<const bool> mentioned = {});

// A declared partial-derivative expression, written over the function's input
// names as one-segment references, turned into a tree over the call's actual
// arguments. Absent when it uses anything else (other names, dotted paths,
// texts, indexing, fields, arrays, comprehensions).
std::optional<RExpr> convert_partial(const kivo_core::Expr& expr,
                                     std::span<const std::string> inputs,
                                     std::span<const RExpr> args);

// The worker of convert_partial. (A class and a function may share a name:
// `convert_partial(...)` calls the function, `convert_partial::rec` names this
// member.) It walks on an explicit stack, so a deep declaration cannot
// exhaust the call stack.
struct convert_partial {
  static std::optional<RExpr> rec(const kivo_core::Expr& expr, std::span<const std::string> inputs,
                                  std::span<const RExpr> args);
};

}  // namespace kivo_flat::diff::external

namespace kivo_flat::extern_ffi {

// The names of all declared external functions, as the evaluator lists them
// (empty when no declarations are installed).
std::vector<std::string> declared_names();

// Whether every declared external function is deterministic (true when none
// are installed).
bool all_deterministic();

}  // namespace kivo_flat::extern_ffi
