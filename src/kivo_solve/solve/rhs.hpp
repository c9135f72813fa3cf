// ExplicitRhs: a lowered index-1 model as an ordinary differential equation
// of its states. The explicit form evaluates one compiled tape per state
// derivative; the general form solves all residual rows for the algebraic
// values and the state derivatives by damped Newton on every call. Built once
// per run, used by one thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_eval/tape.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_numeric/equilibrate.hpp"
#include "kivo_solve/solve/rhs_jac.hpp"
#include "kivo_solve/solve/types.hpp"
#include "kivo_structure/causal.hpp"

namespace kivo_solve::solve::rhs {

using kivo_eval::tape::EvalTape;
using kivo_flat::flat::types::Flat;
using kivo_numeric::Triplet;
using rhs_jac::JacPosition;
using rhs_jac::JacTape;

class ExplicitRhs {
 public:
  // Fails only with NotSquare {equations, states + algebraic unknowns};
  // discrete unknowns are not counted.
  static kivo_core::Result<ExplicitRhs, SolveError> create(const Flat& flat);

  // The derivative of every state (in `states` order) at time t and states x.
  // `full` is a value table (one value per symbol): it supplies the discrete
  // values and, in the general form, the guesses of the algebraic unknowns.
  kivo_core::Result<std::vector<double>, SolveError> deriv(const Flat& flat, double t, std::span<const double> x,
                                                           std::span<const double> full);
  // deriv, then a copy of the value table, which then holds every quantity
  // of the model at (t, x).
  kivo_core::Result<std::vector<double>, SolveError> full(const Flat& flat, double t, std::span<const double> x,
                                                          std::span<const double> full);
  // d(x')/dx at (t, x) as one triplet per state-Jacobian tape, rows and
  // columns indexing `states`; Structure "symbolic state Jacobian requested
  // when unavailable" without such tapes.
  kivo_core::Result<std::vector<Triplet>, SolveError> eval_state_jac_triplets(const Flat& flat, double t,
                                                                              std::span<const double> x,
                                                                              std::span<const double> full);

  bool is_explicit() const { return explicit_tapes.has_value(); }

  // The causal order of the residual rows over the implicit unknowns: the
  // strongly connected blocks and matching of `incidence`, made on first
  // use and kept for later callers; nothing when they cannot be formed.
  const kivo_structure::causal::BltResult* causal_blocks();

  std::optional<std::size_t> time_slot;
  std::vector<std::size_t> states;      // positions in vars, role State
  std::vector<std::size_t> algebraics;  // positions in vars, role Algebraic
  std::vector<std::size_t> state_slots;
  std::vector<std::size_t> algebraic_slots;
  std::vector<std::size_t> discrete_slots;
  std::vector<std::pair<std::size_t, double>> fixed_values;  // (slot, value) of every parameter
  std::vector<EvalTape> residual_tapes;
  // Per equation the sorted columns of the implicit unknown vector (the
  // algebraic values, then the state derivatives) that it mentions.
  std::vector<std::vector<std::size_t>> incidence;
  // The value and derivative tables of the last evaluation, one slot per
  // symbol; made by the first evaluation (a caller that never evaluates
  // through this object does not hold them).
  std::vector<double> values;
  std::vector<double> derivs;
  std::vector<double> stack;
  std::optional<std::vector<EvalTape>> explicit_tapes;
  std::optional<std::vector<JacTape>> implicit_jac_tapes;
  std::optional<std::vector<JacTape>> state_jac_tapes;
  std::optional<std::vector<JacPosition>> state_jac_pattern;
  std::size_t symbol_count = 0;

 private:
  // Whether causal_blocks has run, and its result.
  bool blocks_made_ = false;
  std::optional<kivo_structure::causal::BltResult> blocks_;

  // Sizes `values` and `derivs` to the symbol table, as zeros.
  void ensure_tables();
  void load_values(double t, std::span<const double> x, std::span<const double> full);
  kivo_core::Result<std::vector<double>, SolveError> solve_general(const Flat& flat, double t,
                                                                   std::span<const double> x,
                                                                   std::span<const double> full);
};

}  // namespace kivo_solve::solve::rhs

namespace kivo_solve::solve {
using rhs::ExplicitRhs;
}
