// Constant evaluation of surface expressions: numbers, truth values, indexes
// and element counts read from an expression alone, before anything is
// resolved into the flat model. Every evaluator either answers or declines;
// none reports an error, interns a symbol or changes the flat model.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kivo_core/surface_expr.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_hir/records.hpp"

namespace kivo_flat::flat::dof {

using kivo_core::surface_expr::Expr;
using types::Flat;
using types::OrderedMap;

using SetTable = OrderedMap<std::string, std::vector<std::string>>;

// Three-valued truth of a condition.
enum class Truth : uint8_t { False = 0, True = 1, Undecidable = 2 };

// Literals and arithmetic only (true is 1, false 0; IEEE division and pow).
std::optional<double> const_eval(const Expr& expr);

// Literals, arithmetic, ordered-set labels (their 1-based position),
// parameters known in `flat.params` and built-in calls of evaluated
// arguments. A name the symbol table does not hold declines; nothing is
// interned.
std::optional<double> eval_shell(const kivo_hir::Model& model, std::span<const std::string> scope,
                                 const Expr& expr, const Flat& flat);

// A literal truth value, a two-argument comparison of shell values, or a
// shell value taken as true when it is not 0.
Truth eval_cond(const kivo_hir::Model& model, std::span<const std::string> scope, const Expr& expr,
                const Flat& flat);

// A number literal truncated to an unsigned index (saturating; negative and
// NaN give 0) or the 1-based position of an ordered-set label.
std::optional<uint64_t> const_index(const Expr& expr, const SetTable& sets);

// The element count of one declared dimension: the size of the ordered set
// of that name, else the shell value of the text rounded to the nearest
// integer; 1 when the text does not parse or its value is negative, not
// finite or unknown.
uint64_t dim_count(std::string_view text, const kivo_hir::Model& model,
                   std::span<const std::string> scope, const Flat& flat);

// The same count, or none where dim_count falls back to 1: a text that does
// not parse or whose value is negative, not finite or unknown.
std::optional<uint64_t> known_count(std::string_view text, const kivo_hir::Model& model,
                                    std::span<const std::string> scope, const Flat& flat);

// 1 for a declaration without dimensions, else the product of the counts of
// its dimensions (saturating).
uint64_t member_count(const kivo_hir::Model& model, std::span<const std::string> scope,
                      const kivo_hir::Var& decl, const Flat& flat);

}  // namespace kivo_flat::flat::dof
