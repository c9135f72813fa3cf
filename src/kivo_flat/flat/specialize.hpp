// Specialised rows and the content hash of a flat model. The content hash
// keys every cache built from a model (generated code, specialised problems);
// specialised rows are the parameter-folded rows and their partials as ready
// evaluators.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivo_core/rexpr.hpp"
#include "kivo_core/surface_expr.hpp"
#include "kivo_eval/eval.hpp"
#include "kivo_flat/diff/feed.hpp"
#include "kivo_flat/flat/types.hpp"

namespace kivo_flat::flat::specialize {

using kivo_core::RExpr;
using kivo_core::SymId;
using kivo_flat::diff::feed::Feed;
using types::Flat;

// The 64-bit content hash of a model: its unknowns, folded rows, parameters
// (sorted by symbol), complementarity pairs (sorted) and foreign objects
// (sorted by name, their methods too). Symbols count by identifier, not by
// name; nothing else of the model takes part.
uint64_t flat_snapshot_hash(const Flat& flat);

// Feeds one resolved expression.
void hash_repr(const RExpr& e, Feed& feed);
// Feeds one surface expression.
void hash_ast_expr(const kivo_core::Expr& e, Feed& feed);

using ForeignObjects = std::shared_ptr<const std::vector<kivo_syntax::ast::ForeignObject>>;

// An evaluator owning one expression. It evaluates with every derivative
// read as 0 and with the foreign objects of the model it was made from.
class SpecializedRow {
 public:
  SpecializedRow(RExpr expr, ForeignObjects objects) : expr_(std::move(expr)), objects_(std::move(objects)) {}
  // values: one per symbol of the model, indexed by SymId.
  kivo_eval::EvalResult<double> evaluate(std::span<const double> values) const;
  const RExpr& expr() const { return expr_; }

 private:
  RExpr expr_;
  ForeignObjects objects_;
};
using SpecializedPartial = SpecializedRow;

struct SpecializedProblem {
  std::optional<uint64_t> snapshot_hash;
  std::vector<SpecializedRow> rows;  // one per folded row
  // Per row: (column, evaluator of the simplified partial), ascending columns.
  std::vector<std::vector<std::pair<size_t, SpecializedPartial>>> partials;
};

// Evaluators for every folded row and for the partial of each row with
// respect to each unknown it mentions (frozen derivatives); a partial that
// cannot be formed is left out. Never fails.
SpecializedProblem specialize(const Flat& flat);

// For each row: the distinct columns of the unknowns it mentions as a symbol
// or inside a derivative, ascending (an opaque derivative's own symbol does
// not count).
std::vector<std::vector<size_t>> incidence_folded(std::span<const RExpr> rows,
                                                  const std::unordered_map<uint32_t, size_t>& columns);

// An evaluator owning `e`, evaluating with the given foreign objects.
SpecializedRow specialize_row(RExpr e, ForeignObjects objects = nullptr);

}  // namespace kivo_flat::flat::specialize

namespace kivo_flat::flat {

// specialize(flat) when KIVO_ADR55_SPECIALIZE is exactly "1", "on" or
// "true" (read on every call); otherwise none.
std::optional<specialize::SpecializedProblem> maybe_specialize(const types::Flat& flat);

}  // namespace kivo_flat::flat
