// Compiled Jacobian tapes of the explicit right-hand side: the residual
// Jacobian over the implicit unknowns (algebraic values, then state
// derivatives) for the Newton solve of the general form, and the state
// Jacobian of the explicit form. Either builder gives nothing at all, never a
// partial Jacobian, as soon as one needed entry cannot be formed.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kivo_core/rexpr.hpp"
#include "kivo_eval/tape.hpp"
#include "kivo_flat/flat/types.hpp"

namespace kivo_solve::solve::rhs_jac {

using kivo_core::RExpr;
using kivo_core::SymId;
using kivo_eval::tape::EvalTape;
using kivo_flat::flat::types::Flat;

// One Jacobian entry: its row, its column and the tape of its value.
struct JacTape {
  std::size_t row = 0;
  std::size_t col = 0;
  EvalTape tape;
};

// (row, column) of a Jacobian entry.
using JacPosition = std::pair<std::size_t, std::size_t>;

// The state Jacobian of the explicit form: the tapes and their positions, in
// the same order.
struct StateJacTapes {
  std::vector<JacTape> tapes;
  std::vector<JacPosition> pattern;
};

// Rebuilds e bottom-up on an explicit stack: inner nodes from their rebuilt
// children, each leaf (Const, Bool, Sym, Der) through `leaf`. One leaf that
// gives nothing makes the whole result nothing.
std::optional<RExpr> map_rexpr_leaves(const RExpr& e,
                                      const std::function<std::optional<RExpr>(const RExpr&)>& leaf);

// The Jacobian of every residual row of `flat.eqs` over the implicit unknown
// vector: columns 0..n_a-1 are the algebraic unknowns (`algebraics`,
// positions in `flat.vars`), column n_a + k the derivative of state k
// (`states`). Only the columns of each row's `incidence` list are
// differentiated; entries that simplify to 0 are left out. Row-major.
std::optional<std::vector<JacTape>> build_explicit_jac_tapes(const Flat& flat, std::span<const std::size_t> algebraics,
                                                             std::span<const std::size_t> states,
                                                             std::span<const std::vector<std::size_t>> incidence);

// The Jacobian of each state's derivative expression (`rhs`, one per state,
// in `states` order) with respect to the states: row k, column j.
std::optional<StateJacTapes> build_direct_state_jac_tapes(const Flat& flat, std::span<const std::size_t> states,
                                                          std::span<const RExpr> rhs);

}  // namespace kivo_solve::solve::rhs_jac
