// Folding of foreign-object method calls: for generated code, which has no
// evaluator for foreign objects, every call object.method(...) of a model is
// replaced by the constant value of the method.
#pragma once

#include <string>
#include <variant>

#include <fmt/format.h>

#include "kivo_core/result.hpp"
#include "kivo_core/rexpr.hpp"
#include "kivo_flat/flat/types.hpp"

namespace kivo_flat::pfo_fold {

using kivo_core::RExpr;
using kivo_flat::flat::types::Flat;
using kivo_syntax::ast::ForeignObject;

// A call that does not fold: its function name as written (or "<internal>"
// for a broken traversal) and why.
struct PfoFoldError {
  std::string call;
  std::string reason;
  friend bool operator==(const PfoFoldError&, const PfoFoldError&) = default;
};

// "PFO call `{call}` does not fold to a constant: {reason}".
std::string to_text(const PfoFoldError& e);

// The folded model: the input itself when it declares no foreign objects,
// else a new model that owns all its fields.
class FoldedFlat {
 public:
  static FoldedFlat input(const Flat& same) { return FoldedFlat(&same); }
  static FoldedFlat owned(Flat model) { return FoldedFlat(std::move(model)); }
  const Flat& model() const {
    return v_.index() == 0 ? *std::get<0>(v_) : std::get<1>(v_);
  }
  bool is_input() const { return v_.index() == 0; }

 private:
  explicit FoldedFlat(const Flat* same) : v_(same) {}
  explicit FoldedFlat(Flat&& owned) : v_(std::move(owned)) {}
  std::variant<const Flat*, Flat> v_;
};

// A copy of the model with every foreign-object call folded in eqs,
// folded_eqs, the values of stream_in and the expressions of every event
// (trigger, action values, previous-value bindings), in that order; the
// first call that does not fold is the error. The input is never changed.
kivo_core::Result<FoldedFlat, PfoFoldError> fold_flat_pfo_calls(const Flat& flat);

// One expression with every call whose method value is constant replaced by
// that constant (its arguments dropped). Other calls stay with their
// arguments rewritten. With no foreign objects the expression is returned
// as it is. At every node the first failing child wins; a failing call
// reports itself rather than a failure in its arguments.
kivo_core::Result<RExpr, PfoFoldError> fold_pfo_calls(const RExpr& expr,
                                                      std::span<const ForeignObject> objects);

}  // namespace kivo_flat::pfo_fold

template <>
struct fmt::formatter<kivo_flat::pfo_fold::PfoFoldError> : fmt::formatter<std::string_view> {
  auto format(const kivo_flat::pfo_fold::PfoFoldError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kivo_flat::pfo_fold::to_text(e), ctx);
  }
};
