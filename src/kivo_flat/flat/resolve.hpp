// Resolution of surface expressions into resolved expressions over the flat
// model's symbols: references, ordered-set labels, array and port-array
// elements, fields, and the calls settled at flattening time (derivatives,
// normal draws, set operators, reductions, inlined document functions).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kivo_core/rexpr.hpp"
#include "kivo_core/surface_expr.hpp"
#include "kivo_flat/flat/dof.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_hir/hir.hpp"

namespace kivo_flat::flat::resolve {

using kivo_core::rexpr::RExpr;
using kivo_core::surface_expr::Expr;
using types::Flat;

// The constant evaluators, also reachable from here.
using dof::const_eval;
using dof::eval_cond;
using dof::Truth;

// The resolved form of `expr` written in `model`, seen from the instance at
// `scope`. Never fails: a name that nothing declares is interned under the
// path it resolves to. Sub-expressions are resolved depth first, left to
// right, so new symbols are numbered in that order.
RExpr resolve(const kivo_hir::Hir& hir, Flat& flat, const Expr& expr,
              std::span<const std::string> scope, const kivo_hir::Model& model);

// resolve when it changes nothing in `flat`: none when it would add a
// symbol, list a constant's length, take a normal draw, or take a step that
// reads more of the flat model than its symbols, ordered sets and arrays
// (field access, activeState, inlined document functions, the derivative
// of an expression other than a symbol or derivative). Several threads may call it at once while nobody changes
// `flat`; each reads the name index on top of its own stack or lent to it.
std::optional<RExpr> resolve_existing(const kivo_hir::Hir& hir, const Flat& flat, const Expr& expr,
                                      std::span<const std::string> scope, const kivo_hir::Model& model);

// The resolved form of the call name(args) (the call forms settled here, or
// an ordinary Call over the resolved arguments).
RExpr resolve_call(const kivo_hir::Hir& hir, Flat& flat, std::string_view name,
                   std::span<const Expr> args, std::span<const std::string> scope,
                   const kivo_hir::Model& model);

// The structural debug text of a surface expression.
std::string render(const Expr& expr);

// The value of the n-th standard normal draw (n counted from 1): SplitMix64
// output mixing of n and of n times the golden-ratio constant, then Box-Muller.
double randn_draw(uint64_t n);

}  // namespace kivo_flat::flat::resolve
