// Transients of a flat model with the three-stage Radau IIA core: the model
// is lowered, started consistently and turned into y' = f(t, y) over its
// states by ExplicitRhs; each segment between event instants chooses the
// dense or sparse core and a symbolic, finite-difference or column-coloured
// finite-difference Jacobian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kivo_core/ids.hpp"
#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_numeric/radau.hpp"
#include "kivo_numeric/trajectory.hpp"
#include "kivo_solve/solve/integrator/state_jac.hpp"
#include "kivo_solve/solve/integrator/row_watch.hpp"
#include "kivo_solve/solve/rhs.hpp"
#include "kivo_solve/solve/types.hpp"

namespace kivo_solve::solve::integrator::radau_dae {

using kivo_core::SymId;
using kivo_flat::flat::types::Flat;
using kivo_numeric::radau::RadauOptions;
using kivo_numeric::radau::RadauStats;
using kivo_numeric::trajectory::PointSink;
using kivo_numeric::trajectory::Trajectory;
using rhs::ExplicitRhs;

enum class RadauJacobianMode : uint8_t { Auto = 0, DenseFiniteDifference = 1, Sparse = 2 };

// Below this many states `Auto` always runs the dense core.
inline constexpr std::size_t RADAU_SPARSE_MIN_STATES = 12;
// Iterations of the event loop of one run.
inline constexpr uint64_t RADAU_EVENT_LOOP_MAX = 10'000;

struct RadauRunStats {
  uint64_t accepted = 0;
  uint64_t rejected = 0;
  uint64_t rhs_evals = 0;
  uint64_t jac_evals = 0;
  uint64_t factorizations = 0;
  uint64_t linear_solves = 0;
  uint64_t fd_rhs_evals = 0;  // right-hand-side calls inside finite-difference Jacobians
  uint64_t jac_nnz = 0;       // entries of the Jacobian pattern in use (0 for dense differences)
  uint64_t jac_colors = 0;    // colours of the coloured path, else 0
  bool sparse = false;        // the sparse core ran
  friend bool operator==(const RadauRunStats&, const RadauRunStats&) = default;
};

// The structural pattern of d(x')/dx inferred from the residual rows, with a
// column colouring for finite differences.
using state_jac::StateJacColoring;

// Joins the sets of a and b (union-find with path halving, no ranks).
void uf_union(std::span<std::size_t> parent, std::size_t a, std::size_t b);

// Each state's row holds every state referred to by the residual rows that
// reach its derivative through shared algebraic unknowns; a state whose
// derivative occurs in no row depends on every state. The diagonal is
// always present.
StateJacColoring infer_state_jac_coloring(const Flat& model, std::span<const std::size_t> states, std::size_t n);

// Integrates the states (positions `states` in model.vars, symbols
// `state_syms`) from x0 over [t0, t1]. `values` is the value table shared
// with the right-hand side; the callbacks write the states into it.
kivo_core::Result<std::pair<Trajectory, RadauRunStats>, SolveError> integrate_radau_segment(
    const Flat& model, ExplicitRhs& rhs, std::vector<double>& values, std::span<const std::size_t> states,
    std::span<const SymId> state_syms, std::span<const double> x0, double t0, double t1, const RadauOptions& opts,
    RadauJacobianMode mode);

// Adds a segment's counters to a run's; the Jacobian sizes keep the largest.
void add_segment_stats(RadauRunStats& total, const RadauRunStats& seg);

// A run of a model of index 1 without events from its consistent row
// `start` (vars order) at t0 towards t1, ended after the first accepted step
// at which `stop` answers true; no lowering and no consistent start of its
// own. The rows hold every unknown of `model`.
kivo_core::Result<std::pair<row_watch::RowRun, RadauRunStats>, SolveError> simulate_radau_until(
    const Flat& model, double t0, double t1, const RadauOptions& opts, std::span<const double> start,
    const row_watch::RowStop& stop);

// The transient of `flat` over [t0, t1]; every row holds all unknowns of the
// lowered model in its `vars` order. A start vector of the right length
// replaces the consistent start.
kivo_core::Result<Trajectory, SolveError> simulate_radau(const Flat& flat, double t0, double t1,
                                                         const RadauOptions& opts,
                                                         std::optional<std::span<const double>> y0);
kivo_core::Result<std::pair<Trajectory, RadauRunStats>, SolveError> simulate_radau_with_mode(
    const Flat& flat, double t0, double t1, const RadauOptions& opts, std::optional<std::span<const double>> y0,
    RadauJacobianMode mode);
// The same run handing every output row to `sink` as it is made; the
// returned trajectory then holds no points, only their count and the steps.
// `handover` may let the run lower `flat` itself in place of a copy. With
// `sink_apart` the sink touches nothing the run reads or writes, and a run
// without events may hand it the rows on a helper thread.
kivo_core::Result<std::pair<Trajectory, RadauRunStats>, SolveError> simulate_radau_with_mode_into(
    const Flat& flat, double t0, double t1, const RadauOptions& opts, std::optional<std::span<const double>> y0,
    RadauJacobianMode mode, kivo_numeric::trajectory::PointSink& sink, const row_watch::ModelHandover& handover = {},
    bool sink_apart = false);

}  // namespace kivo_solve::solve::integrator::radau_dae
