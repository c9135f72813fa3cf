// The structural gate before numeric work, the steady form of a residual row,
// and consistent initialisation: the "D = 0" start of a transient and the
// re-solve of the algebraic unknowns at a time point or after an event.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_core/rexpr.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_solve/solve/types.hpp"

namespace kivo_solve::solve::init {

using kivo_core::RExpr;
using kivo_flat::flat::types::Flat;

// Nothing when a maximum matching pairs every non-discrete unknown with a
// row; otherwise StructurallySingular naming what is left over.
kivo_core::Result<void, SolveError> check_structure(const Flat& flat);

// The row with every time derivative replaced by 0.
RExpr zero_derivatives(const RExpr& e);

// Consistent start at time t0: states with a declared initial derivative and
// the algebraic unknowns are solved with those derivatives held.
kivo_core::Result<std::vector<double>, SolveError> init_consistent(const Flat& flat, std::span<const double> x0,
                                                                   double t0);
// The same from a start vector the caller hands over: it is worked on in
// place rather than copied (a large network's start is MBs).
kivo_core::Result<std::vector<double>, SolveError> init_consistent(const Flat& flat, std::vector<double>&& x0,
                                                                   double t0);

// Solves `eqs` for the variables `unknowns` (indexes into flat.vars) from the
// full vector x, holding every other value and the optional derivatives.
kivo_core::Result<std::vector<double>, SolveError> solve_init_subsystem(
    const Flat& flat, std::span<const RExpr> eqs, std::span<const uint32_t> unknowns, std::span<const double> x,
    std::optional<std::span<const double>> derivatives, double t);

// The algebraic unknowns and the derivative-free rows of a model, found once
// so that repeated re-solves (one per event instant) skip the scan of every
// row; a model with neither has nothing to re-solve.
// The tapes of its rows free of pre() are compiled at the first re-solve
// and reused by every later one (copies of a part share them).
struct AlgebraicPart {
  struct Compiled;
  std::vector<uint32_t> unknowns;  // indexes into flat.vars, in order
  std::vector<uint32_t> rows;      // indexes into flat.eqs, in order
  std::shared_ptr<Compiled> compiled;

  static AlgebraicPart of(const Flat& flat);
  bool empty() const { return unknowns.empty() && rows.empty(); }
  // How many rows have been compiled for the part so far.
  std::size_t compiled_rows() const;
};

// Re-solves the algebraic unknowns on the derivative-free rows at time t.
kivo_core::Result<std::vector<double>, SolveError> consistent_algebraic_at(const Flat& flat,
                                                                           std::span<const double> x, double t,
                                                                           std::span<const double> pre);
// The same with the algebraic part of `flat` found beforehand.
kivo_core::Result<std::vector<double>, SolveError> consistent_algebraic_at(const Flat& flat,
                                                                           const AlgebraicPart& part,
                                                                           std::span<const double> x, double t,
                                                                           std::span<const double> pre);
kivo_core::Result<std::vector<double>, SolveError> consistent_algebraic_init(const Flat& flat,
                                                                             std::span<const double> x);
// The re-solve after an event: when only discrete values changed, the root
// nearer the guess wins.
kivo_core::Result<std::vector<double>, SolveError> consistent_algebraic_event_at(
    const Flat& flat, std::span<const double> before, std::span<const double> after, std::span<const double> guess,
    double t, std::span<const double> pre);
// The re-solve after an event on `after` in place, with the algebraic part
// of `flat` found beforehand. Nothing is allocated and `after` is left as it
// is when the part is empty.
kivo_core::Result<void, SolveError> consistent_algebraic_event_into(const Flat& flat, const AlgebraicPart& part,
                                                                    std::span<const double> before,
                                                                    std::vector<double>& after,
                                                                    std::span<const double> guess, double t,
                                                                    std::span<const double> pre);

}  // namespace kivo_solve::solve::init
