/*
 * Integrates a flat model over its states with an ESDIRK method, while a right-hand side solves
 * the algebraic unknowns at each point. The model is lowered, given a consistent start row,
 * stripped of trivial rows and then run: as one segment without events, or segment by segment with
 * events, where steps are scanned for a crossing, the crossing is bisected, dispatched, and the
 * next segment starts from the row it leaves. Values travel in three layouts: state vectors, rows
 * with one entry per model variable, and a value table indexed by symbol. The segment's callbacks
 * share that table, so it must hold the current discrete values before a segment starts.
 */
#include "kivo_solve/solve/integrator/esdirk_dae.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "kivo_core/profile.hpp"
#include "kivo_solve/solve/causal.hpp"
#include "kivo_solve/solve/high_index.hpp"
#include "kivo_solve/solve/init.hpp"
#include "kivo_solve/solve/integrator/bdf_reduce.hpp"
#include "kivo_solve/solve/integrator/chord_rhs.hpp"
#include "kivo_solve/solve/integrator/state_jac.hpp"
#include "kivo_structure/causal.hpp"
#include "kivo_solve/solve/time_integration.hpp"
#include "kivo_structure/lowering.hpp"

namespace kivo_solve::solve::integrator::esdirk_dae {

using kivo_core::err;
using kivo_core::Result;
using kivo_flat::flat::types::VarRole;
using kivo_numeric::Triplet;
using kivo_numeric::esdirk::DenseStageSystem;
using kivo_numeric::esdirk::EsdirkRun;
using kivo_numeric::esdirk::RhsFn;
using kivo_numeric::esdirk::TripletFn;
using kivo_solve::solve::event_runtime::DerivRule;
using kivo_solve::solve::event_runtime::ZenoTracker;

namespace {

// From this many states on, a model with a symbolic state-Jacobian pattern
// runs on the sparse stage system.
constexpr std::size_t kSparseFrom = 12;
// Counts segments of the event loop, whether or not an event fired in them: passes 0 to 9999 run,
// and the pass numbered 10000 ends in an EventBudget error.
constexpr std::size_t kEventLoopLimit = 10'000;
// The time tolerance usually stops the bisection first: a step of length 1 ending at t = 1 has the
// tolerance 2e-8 and needs 26 halvings, since 2^-25 is still 3.0e-8 and 2^-26 is 1.5e-8.
constexpr int kMaxBisections = 32;

// Carries only text, so an inner error that passes through here loses its kind and reaches the
// caller as Structure.
SolveError structure(std::string text) { return SolveError(SolveError::Structure{std::move(text)}); }

// `x` is in the order of `syms` and at least as long. The other entries, discrete values among
// them, stay as they are.
void write_states(std::vector<double>& values, std::span<const SymId> syms, std::span<const double> x) {
  for (std::size_t k = 0; k < syms.size(); ++k) values[syms[k].index()] = x[k];
}

// `row` follows the order of model.vars. Symbols that are not model variables keep what the table
// holds.
void write_row(std::vector<double>& values, const Flat& model, std::span<const double> row) {
  for (std::size_t i = 0; i < model.vars.size(); ++i) values[model.vars[i].sym.index()] = row[i];
}

// The inverse of write_states: the result has the order of `syms`, which is the order of the
// integrator's state vector.
std::vector<double> read_states(const std::vector<double>& values, std::span<const SymId> syms) {
  std::vector<double> x(syms.size());
  for (std::size_t k = 0; k < syms.size(); ++k) x[k] = values[syms[k].index()];
  return x;
}

// Every quantity at (t, x) through the right-hand side; the value table
// becomes that full table and the row of all unknowns is returned.
// `Rhs` is the ExplicitRhs itself or a ChordRhs over it.
template <class Rhs>
Result<std::vector<double>, SolveError> full_row(const Flat& model, Rhs& rhs, std::vector<double>& values,
                                                 std::span<const SymId> syms, double t, std::span<const double> x) {
  write_states(values, syms, x);
  auto r = rhs.full(model, t, x, values);
  // On failure the table is not replaced, so it holds the new states beside the algebraic values
  // of the point before.
  if (!r.ok()) return err(structure(r.error().text()));
  values = std::move(r).value();
  std::vector<double> row(model.vars.size());
  for (std::size_t i = 0; i < model.vars.size(); ++i) row[i] = values[model.vars[i].sym.index()];
  return row;
}

// full_row through the chord right-hand side into `row`, the value table
// filled in place.
Result<void, SolveError> fill_row(const Flat& model, chord_rhs::ChordRhs& chord, std::vector<double>& values,
                                  std::span<const SymId> syms, double t, std::span<const double> x,
                                  std::vector<double>& row) {
  write_states(values, syms, x);
  // The table is input and output at once: its discrete values and algebraic guesses are read,
  // then it is overwritten with the quantities at (t, x).
  auto r = chord.full_into(model, t, x, values);
  if (!r.ok()) return err(structure(r.error().text()));
  // A caller may have moved the row into the trajectory since the last call, so its size cannot be
  // relied on. A row that was not moved keeps its storage.
  row.resize(model.vars.size());
  for (std::size_t i = 0; i < model.vars.size(); ++i) row[i] = values[model.vars[i].sym.index()];
  return {};
}

// Decides whether a row needs its algebraic unknowns solved again after the start or an event;
// with none of that role the solve is skipped.
bool has_algebraic(const Flat& model) {
  return std::any_of(model.vars.begin(), model.vars.end(),
                     [](const auto& v) { return v.role == VarRole::Algebraic; });
}

// Re-solves the algebraic unknowns of `row` at t with the states held; a
// NotSquare answer leaves the row as it is.
Result<void, SolveError> resolve_algebraic(const Flat& model, std::vector<double>& row, double t) {
  auto r = init::consistent_algebraic_at(model, row, t, row);
  if (r.ok()) {
    row = std::move(r).value();
    return {};
  }
  if (r.error().is<SolveError::NotSquare>()) return {};
  return err(std::move(r).error());
}

}  // namespace

namespace {

// A segment whose right-hand side calls go through `chord`, which is over
// `rhs` and as a new object would be.
Result<EsdirkRun, SolveError> segment_on(chord_rhs::ChordRhs& chord, const Flat& model, ExplicitRhs& rhs,
                                         std::vector<double>& values, std::span<const SymId> state_syms,
                                         std::span<const double> x0, double t0, double t1,
                                         const EsdirkOptions& opts) {
  const std::size_t n = state_syms.size();
  // The callbacks hold references to the model, the right-hand sides and the table, so they serve
  // only while this call runs.
  RhsFn f = [&model, &chord, &values](double t,
                                                 std::span<const double> y) -> Result<std::vector<double>, std::string> {
    // The states come from y; the table supplies only the discrete values
    // and the algebraic starts, so the states are not written into it.
    auto d = chord.deriv(model, t, y, values);
    if (!d.ok()) return err(d.error().text());
    return std::move(d).value();
  };
  // The Jacobian comes from `rhs`, not from the chord object, and here the states are written into
  // the table. After a segment the table's states may therefore be those of the last Jacobian
  // point, not of the segment's end; callers write a row or states again before they rely on them.
  TripletFn jac = [&model, &rhs, &values, state_syms](
                      double t, std::span<const double> y) -> Result<std::vector<Triplet>, std::string> {
    write_states(values, state_syms, y);
    auto j = rhs.eval_state_jac_triplets(model, t, y, values);
    if (!j.ok()) return err(j.error().text());
    return std::move(j).value();
  };

  // A placeholder, as the value is chosen by branches: each of the four below overwrites it.
  Result<EsdirkRun, std::string> run = err(std::string());
  const auto& pattern = rhs.state_jac_pattern;
  // Without a symbolic Jacobian, the causal dependency pattern of the states
  // makes a sparse stage system filled by coloured differences, where it is
  // sparse enough to pay.
  std::optional<state_jac::StateJacColoring> coloring;
  if (!pattern && n >= kSparseFrom) {
    // Walks the variables in the same order as collect_states, so that column k of the coloring
    // belongs to entry k of the state vector.
    std::vector<std::size_t> states;
    for (std::size_t i = 0; i < model.vars.size(); ++i)
      if (model.vars[i].role == VarRole::State) states.push_back(i);
    coloring = state_jac::causal_state_jac_coloring(model, states, n, &rhs);
    // Dropping the coloring sends the model to the dense system with differences below.
    if (coloring && !state_jac::sparse_pays(*coloring, n)) coloring.reset();
  }
  // The difference schemes get abstol as their floor only when it lies strictly between 0 and 1:
  // 1e-6 stays 1e-6, while 0, 2 or a NaN gives 1.
  const double fd_floor = opts.abstol > 0.0 && opts.abstol < 1.0 ? opts.abstol : 1.0;
  // The choice by example: 30 states with a symbolic pattern run sparse and 5 states with one run
  // dense, both on `jac`. Without a pattern, 30 states run sparse on coloured differences if that
  // pays, otherwise dense on plain differences, as 5 states do.
  if (coloring) {
    uint64_t calls = 0;
    state_jac::ColoredDifferences differences(*coloring, n, fd_floor);
    const TripletFn colored = [&](double t, std::span<const double> y) { return differences(f, t, y, calls); };
    run = kivo_numeric::esdirk::integrate_esdirk_sparse_with_stats(f, colored, coloring->pattern, x0, t0, t1, opts);
  } else if (!pattern) {
    run = kivo_numeric::esdirk::integrate_esdirk_core(f, DenseStageSystem::with_differences(n, f, fd_floor), x0,
                                                     t0, t1, opts);
  } else if (n < kSparseFrom) {
    run = kivo_numeric::esdirk::integrate_esdirk_core(f, DenseStageSystem::with_triplets(n, jac), x0, t0, t1, opts);
  } else {
    run = kivo_numeric::esdirk::integrate_esdirk_sparse_with_stats(f, jac, *pattern, x0, t0, t1, opts);
  }
  if (!run.ok()) return err(structure(std::move(run).error()));
  return std::move(run).value();
}

}  // namespace

// Builds a chord object for this one segment, including its programs and analysis. The event loop
// avoids that cost by keeping one object and restarting it.
Result<EsdirkRun, SolveError> integrate_esdirk_segment(const Flat& model, ExplicitRhs& rhs,
                                                      std::vector<double>& values, std::span<const SymId> state_syms,
                                                      std::span<const double> x0, double t0, double t1,
                                                      const EsdirkOptions& opts) {
  chord_rhs::ChordRhs chord(rhs, model);
  return segment_on(chord, model, rhs, values, state_syms, x0, t0, t1, opts);
}

// Narrows a crossing found in the step from t_a to t_b by integrating again from the lower end to
// the midpoint. x_lo and x_hi stay full rows at t_lo and t_hi, and the half kept is the one in
// which the scan finds a crossing. The table is left at an inner point, so the caller must write
// its row afterwards.
Result<StepCrossing, SolveError> refine_esdirk_event_root(const Flat& model, ExplicitRhs& rhs,
                                                         std::vector<double>& values,
                                                         std::span<const SymId> state_syms, EventRuntime& runtime,
                                                         const FiredTimes& snapshot, const EsdirkOptions& opts,
                                                         EsdirkStats& stats, double t_a, std::span<const double> x_a,
                                                         double t_b, std::span<const double> x_b,
                                                         StepCrossing candidate) {
  // Relative for large times and absolute near zero: 1.1e-7 at t_b = 10, 1e-8 at t_b = 0. A step
  // already this short returns the candidate unchanged.
  const double tol = (std::abs(t_b) + 1.0) * 1e-8;
  if (t_b - t_a <= tol) return candidate;
  double t_lo = t_a;
  double t_hi = t_b;
  std::vector<double> x_lo(x_a.begin(), x_a.end());
  std::vector<double> x_hi(x_b.begin(), x_b.end());
  // Kept apart from the candidate because each later hit replaces it; it names the events if the
  // last scan finds none.
  std::vector<uint32_t> fired = std::move(candidate.events);

  for (int i = 0; i < kMaxBisections; ++i) {
    if (t_hi - t_lo <= tol) break;
    const double mid = (t_lo + t_hi) * 0.5;
    // When no double lies strictly between the ends, the midpoint rounds onto one of them and the
    // sub-integration would have an empty span.
    if (mid <= t_lo || mid >= t_hi) break;
    // The whole row goes in, not just the states, so that the sub-integration sees the discrete
    // values and algebraic guesses of the lower end.
    write_row(values, model, x_lo);
    const std::vector<double> xs = read_states(values, state_syms);
    EsdirkOptions sub_opts = opts;
    // The first step must fit the half span: with 0.03 to go, h0 = 0.1 becomes 0.03, h0 = 0.01
    // stays, and h0 = 0 becomes 0.03.
    sub_opts.h0 = opts.h0 > 0.0 ? std::min(mid - t_lo, opts.h0) : mid - t_lo;
    KIVO_TRY_ASSIGN(EsdirkRun sub, integrate_esdirk_segment(model, rhs, values, state_syms, xs, t_lo, mid, sub_opts));
    // The work of the bisection enters the statistics, but its steps are not added to the
    // trajectory's step count.
    stats += sub.second;
    if (sub.first.y.empty()) break;
    // The scan compares full rows, so the algebraic unknowns at the midpoint are solved as well.
    KIVO_TRY_ASSIGN(std::vector<double> x_mid,
                    full_row(model, rhs, values, state_syms, mid, sub.first.y.back()));
    // Each scan must start from the firing record as it was before the step, whatever an earlier
    // scan entered there.
    runtime.restore_fired(snapshot);
    KIVO_TRY_ASSIGN(auto found, runtime.scan_step(model, t_lo, x_lo, mid, x_mid));
    // Traced for a crossing at 1.13 in [1.0, 1.4]: 1.2 finds it and becomes the upper end, 1.1
    // does not and becomes the lower end, 1.15 finds it, leaving [1.1, 1.15].
    if (!found) {
      t_lo = mid;
      x_lo = std::move(x_mid);
    } else {
      t_hi = mid;
      x_hi = std::move(x_mid);
      fired = std::move(found->events);
    }
  }
  // A last scan over the final bracket settles the instant, the row and the events together. If it
  // finds nothing, the upper end stands with the events last found.
  runtime.restore_fired(snapshot);
  KIVO_TRY_ASSIGN(auto last, runtime.scan_step(model, t_lo, x_lo, t_hi, x_hi));
  if (last) return std::move(*last);
  return StepCrossing{std::move(x_hi), t_hi, std::move(fired)};
}

namespace {

// Entry k of both lists describes the same variable. They are cleared first because the caller
// collects again after the reduction has changed the model.
void collect_states(const Flat& model, std::vector<std::size_t>& states, std::vector<SymId>& state_syms) {
  states.clear();
  state_syms.clear();
  for (std::size_t i = 0; i < model.vars.size(); ++i) {
    if (model.vars[i].role == VarRole::State) {
      states.push_back(i);
      state_syms.push_back(model.vars[i].sym);
    }
  }
}

// The run on the lowered model from its consistent start row `y`.
Result<EsdirkRunResult, SolveError> run_model(const Flat& model, std::span<const SymId> state_syms,
                                              std::vector<double> y, bool algebraic, double t0, double t1,
                                              const EsdirkOptions& opts, PointSink* sink) {
  std::vector<double> values(model.symbols.size(), 0.0);
  write_row(values, model, y);

  Trajectory out;
  out.sink = sink;
  EsdirkStats totals;

  if (model.events.empty()) {
    const std::vector<double> x0 = read_states(values, state_syms);
    // Made inside a called lambda so that the profile stage ends with the creation and does not
    // cover the integration.
    KIVO_TRY_ASSIGN(ExplicitRhs rhs, [&] {
      kivo_core::profile::Stage stage("esdirk/rhs");
      return ExplicitRhs::create(model);
    }());
    // One chord right-hand side serves the integration and, restarted, the
    // output rows.
    std::optional<chord_rhs::ChordRhs> chord;
    auto integrated = [&] {
      kivo_core::profile::Stage stage("esdirk/integrate");
      chord.emplace(rhs, model);
      return segment_on(*chord, model, rhs, values, state_syms, x0, t0, t1, opts);
    }();
    KIVO_TRY_ASSIGN(EsdirkRun seg, std::move(integrated));
    const EsdirkStats& st = seg.second;
    kivo_core::profile::note("esdirk/stats", "accepted={} rejected={} newton_failures={} rhs={} jac={} fact={} solves={}",
                             st.accepted, st.rejected, st.newton_failures, st.rhs_evals, st.jac_evals,
                             st.factorizations, st.linear_solves);
    kivo_core::profile::Stage stage("esdirk/output");
    // Without the restart the rows would start from the integration's last unknowns and Jacobian,
    // and their final bits would depend on them.
    chord->restart();
    // Rows handed to a sink share one buffer; held rows are each their own.
    std::vector<double> row;
    for (std::size_t k = 0; k < seg.first.t.size(); ++k) {
      KIVO_TRY(fill_row(model, *chord, values, state_syms, seg.first.t[k], seg.first.y[k], row));
      if (sink != nullptr)
        out.push(seg.first.t[k], row);
      else
        out.push(seg.first.t[k], std::move(row));
    }
    out.steps = seg.first.steps;
    return EsdirkRunResult{std::move(out), seg.second};
  }

  // With events.
  auto plan = kivo_structure::causal::causalize_unchecked(model);
  if (!plan.ok()) return err(structure(std::move(plan).error()));
  const Causal causal = Causal::of(model, plan.value());
  KIVO_TRY_ASSIGN(EventRuntime runtime, EventRuntime::create(model, y, t0));
  // Initial events may change the start row, so the table is written, the reference row updated
  // and the first point stored only after them.
  KIVO_TRY_ASSIGN(bool changed, runtime.fire_initial_events(model, causal, t0, y));
  if (changed) runtime.update_u0_ref(y);
  write_row(values, model, y);
  KIVO_TRY_ASSIGN(ExplicitRhs rhs, ExplicitRhs::create(model));
  // Every segment and every segment's rows start the chord right-hand side
  // afresh.
  chord_rhs::ChordRhs chord(rhs, model);

  // The start row is stored here, so the loop adds only later points.
  out.push(t0, y);
  ZenoTracker zeno;
  double t = t0;
  // A span of about 1e-12 or less gives the start row alone.
  if (!(t1 - 1e-12 > t0)) return EsdirkRunResult{std::move(out), totals};

  // At the top of each pass y is the full row at t, the table holds the same row, and it is the
  // last point stored. Both ways through the body restore this.
  for (std::size_t iteration = 0;; ++iteration) {
    if (iteration >= kEventLoopLimit) {
      return err(SolveError(SolveError::EventBudget{t, kEventLoopLimit, std::nullopt}));
    }
    // A clamp is a time at which the segment must end: with t1 = 10 and a clamp at 4 the segment
    // stops at 4, events are dispatched there, and the next one goes on.
    const std::optional<double> clamp = runtime.next_clamp(model, t);
    const double t_end = clamp ? std::min(*clamp, t1) : t1;
    const std::vector<double> x = read_states(values, state_syms);
    EsdirkOptions seg_opts = opts;
    if (seg_opts.h0 > 0.0 && seg_opts.h0 > t_end - t) seg_opts.h0 = t_end - t;
    chord.restart();
    KIVO_TRY_ASSIGN(EsdirkRun seg, segment_on(chord, model, rhs, values, state_syms, x, t, t_end, seg_opts));
    totals += seg.second;
    out.steps += seg.first.steps;

    const std::size_t m = seg.first.t.size();
    // The rows are completed before an event is dispatched, so they carry the discrete values with
    // which the segment was integrated.
    std::vector<std::vector<double>> rows;
    rows.reserve(m);
    chord.restart();
    for (std::size_t k = 0; k < m; ++k) {
      rows.emplace_back();
      KIVO_TRY(fill_row(model, chord, values, state_syms, seg.first.t[k], seg.first.y[k], rows.back()));
    }

    bool crossed = false;
    for (std::size_t k = 0; m >= 2 && k + 1 < m; ++k) {
      // Taken before the scan, so that the refinement can replay the step from the same firing
      // record.
      const FiredTimes snapshot = runtime.snapshot_fired();
      // The first step starts from y, the row left by the last instant, rather than from the row
      // computed again from its states. y must stay untouched until the refinement has read it
      // through this reference.
      const std::vector<double>& row_k = k == 0 ? y : rows[k];
      KIVO_TRY_ASSIGN(auto found,
                      runtime.scan_step(model, seg.first.t[k], row_k, seg.first.t[k + 1], rows[k + 1]));
      if (found) {
        KIVO_TRY_ASSIGN(StepCrossing ev,
                        refine_esdirk_event_root(model, rhs, values, state_syms, runtime, snapshot, seg_opts, totals,
                                                 seg.first.t[k], row_k, seg.first.t[k + 1], rows[k + 1],
                                                 std::move(*found)));
        std::vector<double> v = std::move(ev.y);
        // The dispatch changes v in place, and this copy keeps the values from just before the
        // event.
        const std::vector<double> pre = v;
        KIVO_TRY_ASSIGN(auto outcome,
                        runtime.dispatch_instant(model, causal, ev.t, v, pre, DerivRule{}, ev.events, true, true));
        // Fired events may have moved states or discrete values, so the algebraic unknowns are
        // solved again before the row is stored and integrated from.
        if (!outcome.fired.empty() && algebraic) KIVO_TRY(resolve_algebraic(model, v, ev.t));
        out.push(ev.t, v);
        KIVO_TRY(zeno.record_instant(ev.t, ev.events, outcome, runtime));
        write_row(values, model, v);
        y = std::move(v);
        t = ev.t;
        crossed = true;
        // Later steps of the segment ran past the event with the old discrete values and are
        // dropped. With points 0, 1, 2, 3 and a crossing at 1.4, the points stored are 1 and 1.4,
        // and the next segment starts at 1.4.
        break;
      }
      // The segment's last point is left out here because it is stored below, after the dispatch
      // at t_end.
      if (k + 1 < m - 1) out.push(seg.first.t[k + 1], rows[k + 1]);
    }
    if (!crossed) {
      std::vector<double> v = rows.empty() ? y : rows.back();
      const std::vector<double> pre = v;
      // Reached without a crossing, the end of the segment is still an instant at which events may
      // fire, so the dispatch runs with an empty list of crossings.
      KIVO_TRY_ASSIGN(auto outcome, runtime.dispatch_instant(model, causal, t_end, v, pre, DerivRule{}, {}, true, true));
      if (!outcome.fired.empty()) {
        if (algebraic) KIVO_TRY(resolve_algebraic(model, v, t_end));
        KIVO_TRY(zeno.record(t_end, outcome.fired, runtime));
      }
      out.push(t_end, v);
      write_row(values, model, v);
      y = std::move(v);
      t = t_end;
    }
    // The same margin as before the loop: a remainder of about 1e-12 is not integrated.
    if (!(t1 - 1e-12 > t)) break;
  }
  return EsdirkRunResult{std::move(out), totals};
}


// The order matters: the start row is sized for the lowered model, then projected onto the reduced
// one, and the algebraic solve and the run see only the reduced one.
Result<EsdirkRunResult, SolveError> run_esdirk(const Flat& flat, double t0, double t1, const EsdirkOptions& opts,
                                               std::optional<std::span<const double>> y0, PointSink* sink,
                                               const row_watch::ModelHandover& handover) {
  // A model of index above 1 runs through the re-selecting driver, which
  // holds its points: they go to the sink after it. Rows that match the
  // unknowns as they stand have index 1 at most and are not handed over.
  const pantelides::AsIsMatching as_is = pantelides::match_as_is(flat);
  if (!as_is.matched)
    if (auto handed = pantelides::high_index_esdirk(flat, t0, t1, opts, y0)) {
      // The points go to the sink only if that driver succeeded; its error is returned as it is.
      if (sink != nullptr && *handed) kivo_numeric::trajectory::hand_over_held((*handed)->first, *sink);
      return std::move(*handed);
    }
  // Asked before the lowering, which may take `flat` over. It later separates a model that lost
  // its states from one that had none.
  const bool had_states =
      std::any_of(flat.vars.begin(), flat.vars.end(), [](const auto& v) { return v.role == VarRole::State; });
  bool taken = false;
  auto lowered = row_watch::lower_for_one_step(flat, as_is, handover, taken);
  if (!lowered.ok()) return err(structure(kivo_structure::lowering::to_text(lowered.error())));
  // A reference into `lowered`, which must stay alive to the end; the reduction below works on
  // this same model.
  Flat& model = lowered.value().flat;
  // The lowering's matching already shows a regular structure; otherwise
  // the check runs and names what is missing or redundant.
  if (!lowered.value().structurally_regular) KIVO_TRY(init::check_structure(model));

  std::vector<std::size_t> states;
  std::vector<SymId> state_syms;
  collect_states(model, states, state_syms);
  // A span that is empty, reversed or not finite is no square-model issue.
  if (!(std::isfinite(t0) && std::isfinite(t1) && t0 < t1)) {
    return err(structure("esdirk: tspan end must exceed start and be finite"));
  }
  if (states.empty()) {
    // A model taken over is the lowered one now.
    if (had_states)
      return err(time_integration::no_state_left(taken ? model : flat, lowered->structural_index, "esdirk"));
    return err(SolveError(SolveError::NotSquare{model.eqs.size(), model.vars.size()}));
  }

  std::vector<double> y;
  bool resolve = true;
  // The start row counts only if it has one entry per variable of the lowered model; with another
  // length the start is computed instead.
  if (y0 && y0->size() == model.vars.size()) {
    y.assign(y0->begin(), y0->end());
    for (std::size_t i = 0; i < model.vars.size(); ++i) {
      // Discrete values come from the model even when a start row is given.
      if (model.vars[i].role == VarRole::Discrete) y[i] = model.vars[i].start;
    }
  } else {
    std::vector<double> start(model.vars.size());
    for (std::size_t i = 0; i < model.vars.size(); ++i) start[i] = model.vars[i].start;
    KIVO_TRY_ASSIGN(y, init::init_consistent(model, start, t0));
    // If the model carries state_inits, the row from init_consistent is kept without a further
    // algebraic solve.
    resolve = model.state_inits.empty();
  }

  // The integrator runs on the model without its trivial rows, from the
  // kept values of the start, whose algebraic unknowns are solved on that
  // model (the eliminated ones follow from the kept ones); every stored row
  // gets the eliminated unknowns back, before it reaches the caller's sink
  // or after the run.
  const bdf_reduce::BdfReduction reduction = [&] {
    kivo_core::profile::Stage stage("esdirk/reduce");
    return bdf_reduce::reduce_trivial_rows(model);
  }();
  std::optional<bdf_reduce::BdfExpansion> expansion;
  std::optional<bdf_reduce::ExpandedRows> expanded;
  PointSink* out_sink = sink;
  if (!reduction.empty()) {
    expansion.emplace(model, reduction);
    // The reduction changes the list of variables, so the row and the state lists made before it
    // no longer fit and are both renewed.
    y = expansion->project(y);
    collect_states(model, states, state_syms);
    if (sink != nullptr) {
      // The wrapper stays in this function's scope because the run pushes through a pointer to it.
      expanded.emplace(*expansion, reduction.full_vars.size(), *sink);
      out_sink = &*expanded;
    }
  }
  // Asked after the reduction, which may have removed the algebraic unknowns altogether.
  const bool algebraic = has_algebraic(model);
  if (resolve && algebraic) KIVO_TRY(resolve_algebraic(model, y, t0));
  auto run = run_model(model, state_syms, std::move(y), algebraic, t0, t1, opts, out_sink);
  // The trajectory still points to the local wrapper, which ends with this function, so the
  // caller's sink takes its place.
  if (run.ok() && sink != nullptr) run->first.sink = sink;
  // Rows sent to a sink were expanded on the way; only held rows still lack the eliminated
  // unknowns.
  if (run.ok() && expansion && sink == nullptr) expansion->expand(run->first);
  return run;
}

}  // namespace

// Expects a model ready to integrate and a full start row: it neither lowers nor solves the start,
// and dispatches no events. One segment runs until t1 or until the watch stops it.
Result<std::pair<row_watch::RowRun, EsdirkStats>, SolveError> simulate_esdirk_until(
    const Flat& model, double t0, double t1, const EsdirkOptions& opts, std::span<const double> start,
    const row_watch::RowStop& stop) {
  std::vector<std::size_t> states;
  std::vector<SymId> state_syms;
  collect_states(model, states, state_syms);
  std::vector<double> values(model.symbols.size(), 0.0);
  write_row(values, model, start);
  KIVO_TRY_ASSIGN(ExplicitRhs rhs, ExplicitRhs::create(model));
  row_watch::RowWatch watch(model, rhs, t0, start, stop);
  const kivo_numeric::trajectory::StepStop step_stop = watch.step_stop();
  EsdirkOptions o = opts;
  // The options keep only a pointer, so `step_stop` must outlive the integration.
  o.stop = &step_stop;
  const std::vector<double> x0 = read_states(values, state_syms);
  KIVO_TRY_ASSIGN(EsdirkRun seg, integrate_esdirk_segment(model, rhs, values, state_syms, x0, t0, t1, o));
  // The integration can end normally although the watch failed, so this is checked before the rows
  // are used.
  if (watch.failure) return err(std::move(*watch.failure));
  // The rows returned are those the watch gathered; from the segment itself only the step count
  // and statistics are taken.
  watch.run.rows.steps = seg.first.steps;
  return std::pair{std::move(watch.run), seg.second};
}

// With no sink the rows are held in the returned trajectory, and the empty handover offers no
// model to take over.
Result<EsdirkRunResult, SolveError> simulate_esdirk_with_stats(const Flat& flat, double t0, double t1,
                                                               const EsdirkOptions& opts,
                                                               std::optional<std::span<const double>> y0) {
  return run_esdirk(flat, t0, t1, opts, y0, nullptr, {});
}

// Points go to `sink` as they are produced, or after the run for a model of higher index. The
// returned trajectory keeps a pointer to the sink, which must outlive that use.
Result<EsdirkRunResult, SolveError> simulate_esdirk_with_stats_into(const Flat& flat, double t0, double t1,
                                                                    const EsdirkOptions& opts,
                                                                    std::optional<std::span<const double>> y0,
                                                                    PointSink& sink,
                                                                    const row_watch::ModelHandover& handover) {
  return run_esdirk(flat, t0, t1, opts, y0, &sink, handover);
}

Result<Trajectory, SolveError> simulate_esdirk(const Flat& flat, double t0, double t1, const EsdirkOptions& opts,
                                               std::optional<std::span<const double>> y0) {
  KIVO_TRY_ASSIGN(EsdirkRunResult run, simulate_esdirk_with_stats(flat, t0, t1, opts, y0));
  return std::move(run.first);
}

}  // namespace kivo_solve::solve::integrator::esdirk_dae
