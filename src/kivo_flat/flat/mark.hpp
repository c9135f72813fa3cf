// Complementarity marking: rows min(x, y) = r, max(x, y) = r, abs(x) = r,
// pos(x) = r and neg(x) = r become two slack definitions and the product of
// the slacks, with the condition recorded for the solver's complementarity
// method.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kivo_core/rexpr.hpp"
#include "kivo_flat/flat/types.hpp"

namespace kivo_flat::flat::mark {

using kivo_core::RExpr;
using kivo_core::SymId;
using kivo_core::sym::Symbols;
using types::Flat;
using types::OrderedMap;
using types::VarInfo;

// Pair kinds recorded in ComplementarityPair::kind.
inline constexpr uint8_t kMinMax = 0;
inline constexpr uint8_t kAbs = 1;
inline constexpr uint8_t kPosNeg = 3;

// Rewrites the rows of `flat` in place (see the header comment); never fails.
// Non-symbol operands of complementarity calls anywhere in a row are first
// replaced by new unknowns "__mncp_arg_{n}" with their defining rows placed
// before all other rows; each marked row adds the slacks "__mncp_sa_{n}" and
// "__mncp_sb_{n+1}". With sa, sb >= 0 and sa * sb = 0 the slack rows say:
//   min  sa = x - r, sb = y - r      max  sa = r - x, sb = r - y
//   abs  sa = r - x, sb = r + x      pos  sa = r - x, sb = r
//   neg  sa = r + x, sb = r
void mark_complementarity(Flat& flat);

// Start-value lookups of the marking pass: the first unknown of each symbol.
class StartValues {
 public:
  StartValues(const std::vector<VarInfo>& vars, const OrderedMap<SymId, double>& params);
  // Registers vars[index] when its symbol has no unknown yet.
  void note(size_t index);
  // The start value of the first unknown of the symbol.
  std::optional<double> start_of(SymId s) const;
  std::optional<double> param_of(SymId s) const;

 private:
  const std::vector<VarInfo>& vars_;
  const OrderedMap<SymId, double>& params_;
  std::vector<uint32_t> first_;  // SymId -> index into vars + 1, 0 for none
};

// Replaces, anywhere in `row`, each operand of min, max, mid (first two) and
// abs, pos, neg (first) that is not a symbol by a new argument unknown; the
// else-branch of a conditional is not searched. Appends the unknowns to
// `vars` (noting them in `starts`) and their rows arg - operand to `arg_rows`.
void substitute_non_sym_args(RExpr& row, Symbols& symbols, std::vector<VarInfo>& vars,
                             StartValues& starts, std::vector<RExpr>& arg_rows,
                             uint64_t& arg_counter);

// The value of an expression at the start values; none when a step is not
// possible or any intermediate value is not finite.
std::optional<double> eval_init_expr(const RExpr& e, const StartValues& starts);

}  // namespace kivo_flat::flat::mark
