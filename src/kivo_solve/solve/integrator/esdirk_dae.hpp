// The ESDIRK simulation driver: lowers a flat model, finds a consistent
// start, integrates the state equations of its explicit right-hand side with
// the ESDIRK core and returns rows of every unknown. With events it
// alternates integration segments with event instants: segments end at
// scheduled clamp times, crossings found inside an accepted step are located
// by re-integrating on halved brackets, and every instant's events are
// applied before the next segment starts.
#pragma once

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_core/sym.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_numeric/esdirk.hpp"
#include "kivo_numeric/trajectory.hpp"
#include "kivo_solve/solve/event_runtime.hpp"
#include "kivo_solve/solve/integrator/row_watch.hpp"
#include "kivo_solve/solve/rhs.hpp"
#include "kivo_solve/solve/types.hpp"

namespace kivo_solve::solve::integrator::esdirk_dae {

using kivo_core::SymId;
using kivo_flat::flat::types::Flat;
using kivo_numeric::esdirk::EsdirkOptions;
using kivo_numeric::esdirk::EsdirkStats;
using kivo_numeric::trajectory::PointSink;
using kivo_numeric::trajectory::Trajectory;
using kivo_solve::solve::event_runtime::EventRuntime;
using kivo_solve::solve::event_runtime::FiredTimes;
using kivo_solve::solve::event_runtime::StepCrossing;
using kivo_solve::solve::rhs::ExplicitRhs;

// A run: rows of every unknown of the lowered model (its `vars` order) and
// the counters of all segments and refinements.
using EsdirkRunResult = std::pair<Trajectory, EsdirkStats>;

kivo_core::Result<Trajectory, SolveError> simulate_esdirk(const Flat& flat, double t0, double t1,
                                                         const EsdirkOptions& opts,
                                                         std::optional<std::span<const double>> y0);

kivo_core::Result<EsdirkRunResult, SolveError> simulate_esdirk_with_stats(
    const Flat& flat, double t0, double t1, const EsdirkOptions& opts, std::optional<std::span<const double>> y0);
// The same run handing every output row to `sink` as it is made; the
// returned trajectory then holds no points, only their count and the steps.
// `handover` may let the run lower `flat` itself in place of a copy.
kivo_core::Result<EsdirkRunResult, SolveError> simulate_esdirk_with_stats_into(
    const Flat& flat, double t0, double t1, const EsdirkOptions& opts, std::optional<std::span<const double>> y0,
    PointSink& sink, const row_watch::ModelHandover& handover = {});

// One core integration of the states from x0 over [t0, t1]; rows of n state
// values, the first x0. The value table and the right-hand side are used by
// the callbacks only while the segment runs. Sparse stage system from 12
// states when the right-hand side has a symbolic state-Jacobian pattern,
// dense analytic below that, dense finite differences without a pattern.
kivo_core::Result<kivo_numeric::esdirk::EsdirkRun, SolveError> integrate_esdirk_segment(
    const Flat& model, ExplicitRhs& rhs, std::vector<double>& values, std::span<const SymId> state_syms,
    std::span<const double> x0, double t0, double t1, const EsdirkOptions& opts);

// A run of a model of index 1 without events from its consistent row
// `start` (vars order) at t0 towards t1, ended after the first accepted step
// at which `stop` answers true; no lowering and no consistent start of its
// own. The rows hold every unknown of `model`.
kivo_core::Result<std::pair<row_watch::RowRun, EsdirkStats>, SolveError> simulate_esdirk_until(
    const Flat& model, double t0, double t1, const EsdirkOptions& opts, std::span<const double> start,
    const row_watch::RowStop& stop);

// Narrows a crossing that the scan of the accepted step [t_a, t_b] reported
// by bisection, re-integrating from the bracket's lower end to each trial
// midpoint. Adds the counters of its integrations to `stats`.
kivo_core::Result<StepCrossing, SolveError> refine_esdirk_event_root(
    const Flat& model, ExplicitRhs& rhs, std::vector<double>& values, std::span<const SymId> state_syms,
    EventRuntime& runtime, const FiredTimes& snapshot, const EsdirkOptions& opts, EsdirkStats& stats,
    double t_a, std::span<const double> x_a, double t_b, std::span<const double> x_b, StepCrossing candidate);

}  // namespace kivo_solve::solve::integrator::esdirk_dae
