// BDF simulation of a continuous model of structural index above 1 without
// the lowering stage: the model is analysed, reduced by dummy derivatives,
// started consistently with its hidden constraints and integrated in
// segments. After each accepted step the conditioning of the current dummy
// selection is measured; when it degrades the segment ends, the selection
// is made anew at that point and the reduced model rebuilt.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_numeric/trajectory.hpp"
#include "kivo_solve/solve/integrator/bdf_sim.hpp"
#include "kivo_solve/solve/integrator/esdirk_dae.hpp"
#include "kivo_solve/solve/integrator/radau_dae.hpp"
#include "kivo_solve/solve/pantelides.hpp"

namespace kivo_solve::solve::pantelides {

using integrator::bdf::BdfOptions;
using integrator::bdf::BdfStats;
using integrator::bdf::Trajectory;

struct HighIndexReport {
  std::vector<uint64_t> eq_diff_count;
  std::vector<uint64_t> var_max_order;
  uint64_t structural_index = 0;
  uint64_t hidden_constraints = 0;  // constraint rows appended to the model
  uint64_t dummy_derivatives = 0;   // size of the last selection
  uint64_t pivot_changes = 0;       // re-selections during the integration
  double init_residual = 0.0;       // of the consistent start
};

struct HighIndexRun {
  Trajectory trajectory;  // rows over the given model's vars
  BdfStats stats;         // merged over the segments
  HighIndexReport report;
};

// Re-selections one run may make; one more request fails the run.
inline constexpr uint64_t kMaxReselections = 2000;

// "[KIVO-DAE-PANTELIDES-008] exceeded {limit} dynamic dummy-derivative pivots at t={t}".
std::string reselection_limit_text(uint64_t limit, double t);

// `start` is used when it has one value per entry of flat.vars. A model of
// index at most 1 goes to simulate_bdf_with_stats unchanged. No partial
// trajectory comes back with an error. `max_reselections` is the limit of
// re-selections (tests lower it).
kivo_core::Result<HighIndexRun, SolveError> simulate_high_index_dae_bdf(
    const Flat& flat, double t0, double t1, const BdfOptions& options, std::optional<std::span<const double>> start,
    uint64_t max_reselections = kMaxReselections);

// The same re-selecting run with the Radau IIA or the ESDIRK integrator on
// every segment, for their entries. Nothing when the model has events, no
// algebraic unknown, or an analysis that fails or reports an index of at
// most 1: the entry then goes on through lowering. Rows over the given
// model's vars; `steps` counts the accepted steps.
std::optional<kivo_core::Result<std::pair<Trajectory, integrator::radau_dae::RadauRunStats>, SolveError>>
high_index_radau(const Flat& flat, double t0, double t1, const integrator::radau_dae::RadauOptions& options,
                 std::optional<std::span<const double>> start);
std::optional<kivo_core::Result<std::pair<Trajectory, integrator::esdirk_dae::EsdirkStats>, SolveError>>
high_index_esdirk(const Flat& flat, double t0, double t1, const integrator::esdirk_dae::EsdirkOptions& options,
                  std::optional<std::span<const double>> start);

// The same re-selecting run on the default loop, for its entry: every
// segment runs the loop on the reduced model (lowered and causalised anew)
// from where the last one stopped, on the output grid t0 + k (t1 - t0) / n
// of the whole run, so rows come only at grid times (thinned as `budget`
// says). Nothing when the model has events, no algebraic unknown, or an
// analysis that fails or reports an index of at most 1, or when the span or
// n is not one the loop takes: the entry then goes on through lowering.
// Rows over the given model's vars; `steps` is n. With a sink the rows go
// to it after the run.
std::optional<kivo_core::Result<Trajectory, SolveError>> high_index_default(
    const Flat& flat, double t0, double t1, uint64_t n, const kivo_numeric::trajectory::SimBudget& budget,
    kivo_numeric::trajectory::PointSink* sink);

// The hand-over of the BDF entry: the run of simulate_high_index_dae_bdf
// (report dropped) for a model whose analysis succeeds with an index above
// 1; nothing otherwise, so the entry goes on through lowering.
std::optional<integrator::bdf_sim::BdfRun> high_index_hand_over(const Flat& flat, double t0, double t1,
                                                                const BdfOptions& options,
                                                                std::optional<std::span<const double>> start,
                                                                integrator::bdf_sim::IndexScreen& screen);

// Installs high_index_hand_over as the BDF entry's hand-over. Done once when
// this library part is linked in; callers that start the BDF entry may call
// it again to be sure (it is idempotent).
void install_high_index_bdf();

}  // namespace kivo_solve::solve::pantelides
