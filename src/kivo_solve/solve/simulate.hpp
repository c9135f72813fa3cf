// The entries of transient simulation on the causal path: lower, check,
// causalise and run the time-stepping loop; answer a Newton failure with the
// explicit path unless that would silently drop events; print the failure
// report on the reporting entries. `DaeCache` keeps a lowered model with
// unfolded parameters and its causal form for repeated runs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_numeric/trajectory.hpp"
#include "kivo_solve/solve/causal.hpp"
#include "kivo_solve/solve/types.hpp"

namespace kivo_solve::solve::simulate {

using kivo_core::SymId;
using kivo_flat::flat::types::Flat;
using kivo_numeric::trajectory::SimBudget;
using kivo_numeric::trajectory::SimProgress;
using kivo_numeric::trajectory::Trajectory;

using StartVector = std::optional<std::span<const double>>;
using SimResult = kivo_core::Result<Trajectory, SolveError>;

// With the default budget; reports failures.
SimResult simulate_dae(const Flat& flat, double t0, double t1, uint64_t n);
// Lowers under "sim/lower", runs the loop from a consistent start, answers
// NoConvergence with the explicit recovery, and prints the failure report
// for every failure except a lowering failure.
SimResult simulate_dae_opts(const Flat& flat, double t0, double t1, uint64_t n, const SimBudget& budget);
// The same run handing every stored point to `sink` as it is made (the
// points of a run given up for the explicit recovery are discarded there);
// the returned trajectory then holds no points, only their count and steps.
SimResult simulate_dae_opts_into(const Flat& flat, double t0, double t1, uint64_t n, const SimBudget& budget,
                                 kivo_numeric::trajectory::PointSink& sink);
// As simulate_dae_opts, with the explicit fallback on the given model and
// no report.
SimResult simulate_dae_core(const Flat& flat, double t0, double t1, uint64_t n);
SimResult simulate_dae_core_opts(const Flat& flat, double t0, double t1, uint64_t n, const SimBudget& budget);
// The loop from the start vector (one value per unknown of the lowered
// model, or one per flat unknown; none: a consistent start) with the default
// budget; no recovery, no report.
SimResult simulate_from(const Flat& flat, double t0, double t1, uint64_t n, StartVector start);
SimResult simulate_from_impl(const Flat& flat, double t0, double t1, uint64_t n, StartVector start,
                             const SimBudget& budget, SimProgress& progress);
SimResult simulate_from_impl_with_lowered(const Flat& lowered, double t0, double t1, uint64_t n, StartVector start,
                                          const SimBudget& budget, SimProgress& progress,
                                          kivo_numeric::trajectory::PointSink* sink = nullptr);

// The causal form of a lowered model, under "sim/causalize".
kivo_core::Result<Causal, SolveError> build_causal_plan(const Flat& lowered);

// The explicit path on the lowered model in answer to a Newton failure, or
// NoConvergenceSkipsEvents when the explicit path would pass over events it
// cannot locate.
SimResult explicit_recovery(const Flat& lowered, double t0, double t1, uint64_t n, SolveError error,
                            const SimBudget& budget, const SimProgress& progress,
                            kivo_numeric::trajectory::PointSink* sink = nullptr);

// The events the explicit fallback is refused for: those triggered by a
// comparison or a condition. Labels of the first four, in event order.
struct SkippedEvents {
  std::vector<std::string> labels;
  uint64_t total = 0;
  uint64_t skipped = 0;
};
std::optional<SkippedEvents> skipped_by_explicit(const Flat& model);

// "<target path> (<kind>)", or "ev#<index> (<kind>)" for an event without
// actions or with an unnamed target; kinds continuous, discrete, periodic
// and time.
std::string event_label(const Flat& model, uint32_t index);

// A lowered model whose rows keep their parameters as symbols, so that
// parameter values are read from `model.params` at every evaluation, with
// its causal form. Runs only read it; set_param needs exclusive access.
struct DaeCache {
  Flat model;
  Causal causal;

  // Lowers under "sim/lower", then from_lowered.
  static kivo_core::Result<DaeCache, SolveError> create(const Flat& flat);
  static kivo_core::Result<DaeCache, SolveError> from_lowered(Flat lowered);

  // The symbol has a parameter value and is no unknown.
  bool can_set_param(SymId sym) const;
  // Overwrites a parameter value; false (and nothing changes) for a value
  // that is not finite or a symbol that can_set_param refuses.
  bool set_param(SymId sym, double value);

  SimResult simulate_dae(double t0, double t1, uint64_t n) const;
  // Consistent start, explicit recovery, failure report.
  SimResult simulate_dae_opts(double t0, double t1, uint64_t n, const SimBudget& budget) const;
  // Default budget; no recovery, no report.
  SimResult simulate_from(double t0, double t1, uint64_t n, StartVector start) const;
  // The same with a budget.
  SimResult simulate_from(double t0, double t1, uint64_t n, StartVector start, const SimBudget& budget) const;
};

}  // namespace kivo_solve::solve::simulate

// The entries under the module name their callers use.
namespace kivo_solve::solve::time_integration {
using simulate::build_causal_plan;
using simulate::DaeCache;
using simulate::explicit_recovery;
using simulate::simulate_dae;
using simulate::simulate_dae_core;
using simulate::simulate_dae_core_opts;
using simulate::simulate_dae_opts;
using simulate::simulate_dae_opts_into;
using simulate::simulate_from;
using simulate::simulate_from_impl;
using simulate::simulate_from_impl_with_lowered;
}  // namespace kivo_solve::solve::time_integration

namespace kivo_solve::solve::events {
using simulate::event_label;
using simulate::skipped_by_explicit;
using simulate::SkippedEvents;
}  // namespace kivo_solve::solve::events
