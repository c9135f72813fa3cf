// Expansion helpers for equations that stand for many rows: reductions over
// array elements, integer index templates of domain placeholders, pinning
// one symbol to a number, element-wise rewriting of array expressions, loop
// tokens and loop-variable substitution.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_core/rexpr.hpp"
#include "kivo_core/surface_expr.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_hir/hir.hpp"
#include "kivo_syntax/ast/equation.hpp"

namespace kivo_flat::flat::expand {

using kivo_core::Result;
using kivo_core::SymId;
using kivo_core::rexpr::RExpr;
using kivo_core::surface_expr::Expr;
using types::Flat;
using types::FlatError;

// The reduction `name` over the element symbols: "min"/"max" one call over
// all of them, "product" a left-nested product (1 for none), "size" the
// count, "mean" the sum over max(count, 1), any other name a left-nested sum
// (0 for none).
RExpr reduction(std::string_view name, std::span<const SymId> elements);

// The value of an index template for node i: a number (truncated,
// saturating, NaN 0), the name "i", or sums and differences of those
// (wrapping); none for anything else.
std::optional<int64_t> template_index(const Expr& tmpl, int64_t i);

// A node of the same shape as `node` over new children (taken out of
// `kids`); the node itself when no child changed.
RExpr rebuild_with(const RExpr& node, std::span<RExpr> kids);

// Every Sym of `sym` becomes Const(value) and every Der of it Const(0).
void substitute_sym(RExpr& expr, SymId sym, double value);

// Element k (from 1) of an array expression: references to array variables
// (keys of `arrays`) become references to their element k, scalars are
// broadcast, a product with a matrix operand takes the matrix rule of
// sugar::at, a rectangular literal gives its k-th element (0 beyond it).
Result<Expr, FlatError> elementwise(const Expr& expr, uint64_t k,
                                    const types::PathMap<std::vector<SymId>>& arrays,
                                    std::span<const std::string> scope, const kivo_hir::Model& model,
                                    const Flat& flat);

// The tokens of a loop range: the numbers lo..hi of "lo..hi" (integer
// literals, lo <= hi) or the members of the ordered set of that name, as
// one-segment references; BadForRange otherwise, Structure for a range
// above the generation limit.
Result<std::vector<Expr>, FlatError> for_tokens(std::string_view range,
                                                const types::OrderedMap<std::string, std::vector<std::string>>& sets);

// Every one-segment reference `name` replaced by `replacement`;
// comprehensions are not entered.
Expr substitute_ref(const Expr& expr, std::string_view name, const Expr& replacement);

// substitute_ref for one value of an equation loop, with every index that
// becomes one operator over numbers (u[i-1] at i = 5) folded to its number,
// as sugar expansion would fold it; an index of numbers only is then left
// alone by sugar expansion, so a loop body like u[i-1] - 2*u[i] + u[i+1]
// is rebuilt once per value instead of twice.
Expr substitute_loop_value(const Expr& expr, std::string_view name, const Expr& value);

// When the equation carries a cell placeholder and the model a variable
// distributed over a domain, pushes the rows of every cell of the domain's
// first axis (through array expansion or push_eq) and answers true;
// otherwise false and nothing is pushed.
Result<bool, FlatError> mol_expand(const kivo_hir::Hir& hir, const kivo_hir::Model& model,
                                   std::span<const std::string> prefix,
                                   const kivo_syntax::ast::Equation& eq, Flat& flat);

}  // namespace kivo_flat::flat::expand
