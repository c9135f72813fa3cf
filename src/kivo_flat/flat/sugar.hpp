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
#include "kivo_hir/hir.hpp"
#include "kivo_hir/records.hpp"
#include "kivo_syntax/ast/equation.hpp"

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

// The element symbols when `expr` is a reference to an array variable: a
// view into the flat model's array table (valid while `flat` is unchanged),
// never a copy, since every `u[i]` of a loop body asks for it.
const std::vector<SymId>* array_elems(const Expr& expr, const kivo_hir::Model& model,
                                     std::span<const std::string> scope, const Flat& flat);

// The value of literal arithmetic (numbers, negation, the five operators);
// none as soon as anything else occurs.
std::optional<double> const_arith(const Expr& expr);

// The value of one arithmetic node (negation or one of the five operators)
// whose operands are numbers; none for anything else.
std::optional<double> number_op(const Expr& expr);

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

// Array and vector equations. Both answer whether they handled the
// equation; when they did, its rows are stored (through equations::push_eq).

// The left side is a reference to an array variable: pairwise rows against an
// array of the same count, constant rows for ones(n)/zeros(n) with a
// constant n, else one row per element of the right side taken elementwise.
kivo_core::Result<bool, FlatError> expand_array_equation(const kivo_hir::Hir& hir,
                                                        const kivo_hir::Model& model,
                                                        std::span<const std::string> scope,
                                                        const kivo_syntax::ast::Equation& eq,
                                                        Flat& flat);

// The left side has a vector length n: rows at(left, k) - at(right, k) for
// k = 1..n (none for n = 0).
kivo_core::Result<bool, FlatError> expand_vector_equation(const kivo_hir::Hir& hir,
                                                         const kivo_hir::Model& model,
                                                         std::span<const std::string> scope,
                                                         const kivo_syntax::ast::Equation& eq,
                                                         Flat& flat);

// The k-th (from 1) scalar element of a vector expression; what is not a
// vector is broadcast. Products with a matrix operand become sums over the
// inner dimension. A one-row literal shorter than k is a Structure error.
kivo_core::Result<Expr, FlatError> at(const Expr& expr, uint64_t k, std::span<const std::string> scope,
                                      const kivo_hir::Model& model, const Flat& flat);

// The element count of a vector expression; none when it is not one.
std::optional<uint64_t> vector_len(const Expr& expr, std::span<const std::string> scope,
                                   const kivo_hir::Model& model, const Flat& flat);

// (rows, columns) of a reference to a two-dimensional array variable.
std::optional<std::pair<uint64_t, uint64_t>> mat_dims(const Expr& expr, std::span<const std::string> scope,
                                                      const kivo_hir::Model& model, const Flat& flat);

// 0 for no terms, the term itself for one, else the left-nested sum.
Expr sum_terms(std::vector<Expr> terms);

// Clocked operators (sample, previous, interval, firstTick, delaybuf, and
// the hold/noClock markers) replaced by clock-state helpers whose updates are
// Reinit actions of the clock's tick event. A delay line longer than the
// generation limit is a Structure error.
kivo_core::Result<kivo_core::rexpr::RExpr, FlatError> expand_clocked(
    Flat& flat, std::span<const kivo_hir::Clock> clocks, std::span<const std::string> prefix,
    const kivo_core::rexpr::RExpr& expr);

// The expression itself when the model declares no clock and no symbol is
// clocked; else expand_clocked of it.
kivo_core::Result<kivo_core::rexpr::RExpr, FlatError> expand_clocked_owned(
    Flat& flat, std::span<const kivo_hir::Clock> clocks, std::span<const std::string> prefix,
    kivo_core::rexpr::RExpr expr);

}  // namespace kivo_flat::flat::sugar
