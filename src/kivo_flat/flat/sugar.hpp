// Surface sugar expansion and the surface rewrites it uses: linspace,
// reductions over array literals, index processing (end, folded index
// arithmetic, constant range slices), constant conditionals and
// comprehensions with constant bounds; literal folding, loop-variable and
// method-of-lines placeholder substitution.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_core/surface_expr.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_hir/records.hpp"

namespace kivo_flat::flat::sugar {

using kivo_core::SymId;
using kivo_core::surface_expr::Expr;
using types::Flat;
using types::FlatError;

// The outcome of a surface rewrite: none when the expression is unchanged
// (the caller keeps its own), else the rewritten expression; or the error.
using Rewrite = kivo_core::Result<std::optional<Expr>, FlatError>;

// Rewrites the sugar forms of `expr` written in `model` at instance `scope`.
// The flat model is only read.
Rewrite expand_sugar(const Expr& expr, const kivo_hir::Model& model,
                     std::span<const std::string> scope, const Flat& flat);

// "sum", "product", "mean", "min", "max" and "size".
bool is_reduction(std::string_view name);

// A copy of the element symbols when `expr` is a reference to an array variable.
std::optional<std::vector<SymId>> array_elems(const Expr& expr, const kivo_hir::Model& model,
                                              std::span<const std::string> scope, const Flat& flat);

// The value of literal arithmetic (numbers, negation, the five operators);
// none as soon as anything else occurs.
std::optional<double> const_arith(const Expr& expr);

// Literal arithmetic folded bottom-up into numbers; fields and
// comprehensions are not entered, calls are never evaluated.
Expr fold_arith(const Expr& expr);

// Conditionals whose (folded) condition is decided in the scope replaced by
// the chosen branch; comprehensions are not entered.
Expr fold_ifelse(const Expr& expr, const kivo_hir::Model& model, std::span<const std::string> scope,
                 const Flat& flat);

// Every one-segment reference `var` replaced by the number i; nested
// comprehensions are not entered.
Expr subst_loopvar(const Expr& expr, std::string_view var, int64_t i);

// Every one-argument "@" placeholder replaced by the reference prefix +
// "{base}_{idx}" (1 <= idx <= n, idx the template's value at cell k, or k) or
// prefix + "{base}_in" outside the domain.
Expr subst_placeholder(const Expr& expr, int64_t k, int64_t n, std::string_view base,
                       std::span<const std::string> prefix);

}  // namespace kivo_flat::flat::sugar
