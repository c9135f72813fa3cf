/*
 * Integrates models of structural index above 1 by running a reduced first-order model in
 * segments, with a new choice of dummy derivatives between them. The loop in drive is shared: it
 * builds the expanded system, selects columns, finds a consistent start and then calls a SegmentFn
 * repeatedly, carrying u, du and t from one segment to the next. The entries differ in the
 * SegmentFn they pass and in how they turn rows, step counts and statistics back into their own
 * result. Several answer nullopt when the model does not qualify, which leaves the caller to its
 * own path.
 */
#include "kivo_solve/solve/high_index.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "kivo_core/num_format.hpp"
#include "kivo_solve/solve/dummy_deriv.hpp"
#include "kivo_solve/solve/init.hpp"
#include "kivo_solve/solve/init_hidden.hpp"
#include "kivo_solve/solve/integrator/row_watch.hpp"
#include "kivo_solve/solve/simulate.hpp"
#include "kivo_solve/solve/time_integration.hpp"

namespace kivo_solve::solve::pantelides {

namespace bdf = integrator::bdf;
namespace bdf_sim = integrator::bdf_sim;
namespace row_watch = integrator::row_watch;
using kivo_flat::flat::types::VarRole;

std::string reselection_limit_text(uint64_t limit, double t) {
  return fmt::format("[KIVO-DAE-PANTELIDES-008] exceeded {} dynamic dummy-derivative pivots at t={}", limit,
                     kivo_core::Sci{t, 6});
}

namespace {

SolveError structure(std::string text) { return SolveError(SolveError::Structure{std::move(text)}); }

// Adds a segment's statistics to the run's: counters add up, the highest
// order is the largest seen, the last order is the segment's; the event
// counters stay zero (the high-index path has no events).
void merge_stats(BdfStats& run, const BdfStats& seg) {
  run.steps += seg.steps;
  run.rejected_steps += seg.rejected_steps;
  run.newton_iterations += seg.newton_iterations;
  run.newton_failures += seg.newton_failures;
  run.residual_evals += seg.residual_evals;
  run.jacobian_evals += seg.jacobian_evals;
  run.factorizations += seg.factorizations;
  run.linear_solves += seg.linear_solves;
  run.max_order_used = std::max(run.max_order_used, seg.max_order_used);
  run.last_order = seg.last_order;
  for (std::size_t k = 0; k < run.order_counts.size(); ++k) run.order_counts[k] += seg.order_counts[k];
  // Stays true once one segment has run sparse, whatever later segments report.
  run.sparse = run.sparse || seg.sparse;
}

// The stop test of one segment: is the current dummy selection still well
// conditioned at the accepted point (values u, derivative values du, one per
// position)?
struct SelectionMonitor {
  const Flat& flat;
  const FirstOrderExpanded& fo;
  const std::vector<std::size_t>& selection;

  // True asks the integrator to end the segment. Each pivot is compared with the largest entry of
  // its row over all differentiable columns, not just the selected ones, so a selection fails when
  // an unselected column has come to dominate.
  bool operator()(double t, std::span<const double> u, std::span<const double> du) const {
    DummyJacobian m = eval_dummy_jacobian(flat, fo, t, u, du);
    // With no constraint rows there is nothing to judge, so the selection stands.
    if (m.empty()) return false;

    const std::size_t k = selection.size();
    std::vector<std::size_t> cols(k);
    for (std::size_t j = 0; j < k; ++j) {
      // Selections hold positions in fo.unknowns, while the Jacobian's columns follow
      // fo.diff_cols. The binary search needs diff_cols in ascending order: with diff_cols {0, 1,
      // 4} and selection {1, 4}, cols becomes {1, 2}. A selected position missing from diff_cols
      // forces a new selection.
      auto it = std::lower_bound(fo.diff_cols.begin(), fo.diff_cols.end(), selection[j]);
      if (it == fo.diff_cols.end() || *it != selection[j]) return true;
      cols[j] = std::size_t(it - fo.diff_cols.begin());
    }
    std::vector<double> scale(m.size(), 0.0);
    for (std::size_t r = 0; r < m.size(); ++r)
      for (double v : m[r])
        if (!std::isnan(v)) scale[r] = std::max(scale[r], std::fabs(v));

    // Elimination with row pivoting on the selected columns; q is the
    // smallest pivot relative to its row's scale.
    std::vector<std::vector<double>> a(m.size(), std::vector<double>(k));
    for (std::size_t r = 0; r < m.size(); ++r)
      for (std::size_t j = 0; j < k; ++j) a[r][j] = m[r][cols[j]];
    // Starts at the best possible value, so an empty selection gives q = 1 and does not stop the
    // segment.
    double q = 1.0;
    for (std::size_t g = 0; g < k && g < a.size(); ++g) {
      std::size_t p = g;
      double best = 0.0;
      for (std::size_t r = g; r < a.size(); ++r) {
        // The comparison is false for NaN, so a NaN entry is not taken as pivot. A column holding
        // just zeros and NaNs leaves best at 0 and ends in the singular case below.
        if (std::fabs(a[r][g]) > best) {
          best = std::fabs(a[r][g]);
          p = r;
        }
      }
      // The selected columns are numerically dependent here. Returning now also keeps the division
      // by the pivot further down away from zero.
      if (best <= 1e-14) return true;
      std::swap(a[g], a[p]);
      // The scale was measured before elimination and belongs to its row, so it has to move with
      // the row; otherwise the ratio below would mix two rows.
      std::swap(scale[g], scale[p]);
      // Elimination can make a pivot larger than its row's original scale, hence the cap at 1. The
      // floor of 1e-14 avoids dividing by a zero scale.
      q = std::min(q, std::min(std::fabs(a[g][g]) / std::max(scale[g], 1e-14), 1.0));
      for (std::size_t l = g + 1; l < a.size(); ++l) {
        const double f = a[l][g] / a[g][g];
        a[l][g] = 0.0;
        for (std::size_t c = g + 1; c < k; ++c) a[l][c] -= a[g][c] * f;
      }
    }
    // For one dummy with column 0 selected, the row (0.3, 1.0) has scale 1.0 and q = 0.3, so the
    // segment stops. The row (0.6, 0.8) gives q = 0.75 and the selection is kept.
    return q < 0.35;
  }
};

// Selects from the same Jacobian that SelectionMonitor measures, evaluated at the given point. The
// columns returned are positions in fo.unknowns and can index u and du directly.
kivo_core::Result<std::vector<std::size_t>, SolveError> select_at(const Flat& flat, const FirstOrderExpanded& fo,
                                                                 double t, std::span<const double> u,
                                                                 std::span<const double> du) {
  auto s = select_dummy_columns(eval_dummy_jacobian(flat, fo, t, u, du), fo.diff_cols);
  if (!s.ok()) return kivo_core::err(s.error().to_solve_error());
  return std::move(*s);
}

// One segment on the reduced model: from the row `start` and the derivative
// row `deriv` (both over the reduced model's vars) at t towards t1, with
// first step h0 (0: the integrator's own choice), ended after the first
// accepted step at which `stop` answers true. Its statistics are the
// integrator's own business.
using SegmentFn = std::function<kivo_core::Result<row_watch::RowRun, SolveError>(
    const Flat& reduced, double t, double t1, std::span<const double> start, std::span<const double> deriv,
    double h0, const row_watch::RowStop& stop)>;

struct Driven {
  Trajectory trajectory;
  HighIndexReport report;
};

// The re-selecting run of a model whose analysis reports an index above 1:
// consistent start with the hidden constraints, then segments of the given
// integrator, each ended where the dummy selection degrades and followed by
// a new selection at that point. `hmin` bounds the first step after a
// re-selection from below.
kivo_core::Result<Driven, SolveError> drive(const Flat& flat, const PantelidesResult& analysis, double t0, double t1,
                                           std::optional<std::span<const double>> start, double hmin,
                                           uint64_t max_reselections, const SegmentFn& segment) {
  Driven run;
  HighIndexReport& report = run.report;
  report.eq_diff_count = analysis.eq_diff_count;
  report.var_max_order = analysis.var_max_order;
  report.structural_index = analysis.structural_index;

  auto expanded = build_first_order_expanded(flat, analysis);
  if (!expanded.ok()) return kivo_core::err(expanded.error().to_solve_error());
  const FirstOrderExpanded& fo = *expanded;
  report.hidden_constraints = fo.eqs.size() - fo.base_eq_count;

  // Besides giving the first guess, y0 is the template for every output row: vars outside
  // fo.unknowns keep these values throughout the run.
  std::vector<double> y0(flat.vars.size());
  if (start && start->size() == flat.vars.size()) {
    y0.assign(start->begin(), start->end());
  } else {
    for (std::size_t j = 0; j < flat.vars.size(); ++j) y0[j] = flat.vars[j].start;
  }
  const std::size_t n = fo.unknowns.size();
  // Both are indexed by position in fo.unknowns, not by var. With unknowns {0, 2, 3}, u[1] is the
  // value of vars[2].
  std::vector<double> u(n), du(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) u[i] = y0[fo.unknowns[i]];

  // This first selection works from the unadjusted guess with zero derivatives, because the
  // consistent start needs a reduced model and that in turn needs a selection.
  auto selected = select_at(flat, fo, t0, u, du);
  if (!selected.ok()) return kivo_core::err(std::move(selected).error());
  std::vector<std::size_t> sel = std::move(*selected);
  DummyReducedFlat reduced = materialize_dummy_flat(flat, fo, sel);

  {
    // The given vars must come first and in the same order in the reduced model, with the dummies
    // after them. The copy and the later lookups through fo.unknowns depend on it; dummies begin
    // at zero.
    std::vector<double> guess(reduced.flat.vars.size(), 0.0);
    std::copy(y0.begin(), y0.end(), guess.begin());
    auto init = init::init_consistent_with_hidden_constraints(reduced.flat, guess, t0);
    if (!init.ok()) return kivo_core::err(std::move(init).error());
    report.init_residual = init->residual;
    for (std::size_t i = 0; i < n; ++i) {
      u[i] = init->values[fo.unknowns[i]];
      du[i] = init->derivatives[fo.unknowns[i]];
    }
    // In the reduced model a selected derivative is an unknown of its own, so its value is found
    // among the values. This must follow the loop above, which has just written the integrator's
    // derivative entry for the same position.
    for (std::size_t j = 0; j < sel.size(); ++j) du[sel[j]] = init->values[reduced.dummy_vars[j]];
  }

  Trajectory& out = run.trajectory;
  // Produces a row over the given model's vars, so the dummies of the current reduction do not
  // reach the output and rows keep one width across re-selections.
  auto push_row = [&](double t, auto&& value_at) {
    std::vector<double> row = y0;
    for (std::size_t i = 0; i < n; ++i) row[fo.unknowns[i]] = value_at(i);
    out.push(t, std::move(row));
  };
  // The first output row is the consistent start, which may differ from the values passed in.
  push_row(t0, [&](std::size_t i) { return u[i]; });

  // Treats a time this close to t1 as arrived, so rounding cannot open one more minute segment.
  // For t0 = 0 and t1 = 10 the margin is 1e-12; for spans below 1 it is 1e-13.
  const double end = t1 - 1e-13 * std::max(t1 - t0, 1.0);
  double h0 = 0.0;
  double t = t0;
  std::vector<double> su(n), sdu(n);
  while (t < end) {
    // The reference r and the monitor below point into reduced and sel, which are replaced at the
    // bottom of the loop. Both are therefore formed anew on each pass and must not be kept beyond
    // it.
    const Flat& r = reduced.flat;
    // The segment's start row: discrete unknowns keep their start values
    // for the whole run; a dummy holds its unknown's derivative.
    std::vector<double> row(r.vars.size()), deriv(r.vars.size(), 0.0);
    for (std::size_t j = 0; j < r.vars.size(); ++j) row[j] = j < y0.size() ? y0[j] : r.vars[j].start;
    for (std::size_t i = 0; i < n; ++i) {
      row[fo.unknowns[i]] = u[i];
      // Positions that are not states in the reduced model keep a zero derivative here; for the
      // selected ones the value goes into the dummy's entry instead.
      if (r.vars[fo.unknowns[i]].role == VarRole::State) deriv[fo.unknowns[i]] = du[i];
    }
    for (std::size_t j = 0; j < sel.size(); ++j) row[reduced.dummy_vars[j]] = du[sel[j]];

    const SelectionMonitor monitor{flat, fo, sel};
    // Written by the stop callback and read after the segment, this tells an end requested by the
    // monitor from an ordinary arrival at t1.
    bool reselect = false;
    const row_watch::RowStop stop = [&](double ts, std::span<const double> ys, std::span<const double> yps) {
      for (std::size_t i = 0; i < n; ++i) {
        su[i] = ys[fo.unknowns[i]];
        sdu[i] = yps[fo.unknowns[i]];
      }
      // Has to come after the loop above: for a selected position the derivative is the dummy's
      // value, not the entry in yps.
      for (std::size_t j = 0; j < sel.size(); ++j) sdu[sel[j]] = ys[reduced.dummy_vars[j]];
      reselect = monitor(ts, su, sdu);
      return reselect;
    };
    auto seg = segment(r, t, t1, row, deriv, h0, stop);
    if (!seg.ok()) return kivo_core::err(std::move(seg).error());
    const Trajectory& part = seg->rows;

    // Row 0 repeats the point the segment started from and is skipped. When the last row is merely
    // the stopping point and not an output, it is skipped too: 5 rows with last_is_output false
    // push rows 1 to 3. A segment must return at least one row.
    const std::size_t shown = seg->last_is_output ? part.size() : part.size() - 1;
    for (std::size_t p = 1; p < shown; ++p) {
      const std::vector<double>& at = part.y[p];
      push_row(part.t[p], [&](std::size_t i) { return at[fo.unknowns[i]]; });
    }
    // The last row is taken as the resume point even if it was not pushed as output.
    const std::vector<double>& last = part.y.back();
    t = part.t.back();
    for (std::size_t i = 0; i < n; ++i) {
      u[i] = last[fo.unknowns[i]];
      du[i] = seg->last_deriv[fo.unknowns[i]];
    }
    for (std::size_t j = 0; j < sel.size(); ++j) du[sel[j]] = last[reduced.dummy_vars[j]];

    if (!reselect || t >= end) break;
    // Tested before counting, so a limit of 2 permits two re-selections and fails on the third
    // request; a limit of 0 fails on the first.
    if (report.pivot_changes == max_reselections)
      return kivo_core::err(structure(reselection_limit_text(max_reselections, t)));
    auto again = select_at(flat, fo, t, u, du);
    if (!again.ok()) return kivo_core::err(std::move(again).error());
    sel = std::move(*again);
    reduced = materialize_dummy_flat(flat, fo, sel);
    // The last step size is taken from the last two rows. With a single row, h0 keeps the value it
    // had.
    if (part.size() >= 2) {
      // Where the lower bound passes the upper one just before t1, the
      // upper bound (a quarter of what is left) wins.
      const double upper = 0.25 * (t1 - t);
      const double lower = std::max(10.0 * hmin, 0.5 * (part.t.back() - part.t[part.size() - 2]));
      // With 2.0 left, a last row distance of 0.1 and hmin 1e-6, upper is 0.5 and lower is 0.05,
      // so h0 = 0.05. With just 0.1 left, upper is 0.025 and h0 becomes that.
      h0 = std::min(upper, lower);
    }
    ++report.pivot_changes;
  }
  report.dummy_derivatives = sel.size();
  // Counts rows after the start. The one-step and default-loop entries replace this number with
  // their own.
  out.steps = out.size() - 1;
  return run;
}

// The analysis of a model the one-step methods hand over: present when the
// model has no events, an algebraic unknown and an index above 1.
std::optional<PantelidesResult> handed_analysis(const Flat& flat) {
  const bool any_algebraic =
      std::any_of(flat.vars.begin(), flat.vars.end(), [](const auto& v) { return v.role == VarRole::Algebraic; });
  // The matching test precedes the analysis, so a model that matches as it stands is not analysed
  // at all.
  if (!flat.events.empty() || !any_algebraic || matches_without_differentiation(flat)) return std::nullopt;
  auto analysed = pantelides_analyze(flat, kDiffLimit);
  if (!analysed.ok() || analysed->structural_index <= 1) return std::nullopt;
  return std::move(analysed).value();
}

// The one-step runs: a segment is a watched run of the reduced model from
// its consistent row.
template <class Options, class Stats, class Until, class Add>
std::optional<kivo_core::Result<std::pair<Trajectory, Stats>, SolveError>> one_step_run(
    const Flat& flat, double t0, double t1, const Options& options, std::optional<std::span<const double>> start,
    Until&& until, Add&& add) {
  using Out = kivo_core::Result<std::pair<Trajectory, Stats>, SolveError>;
  // The negated comparison also rejects NaN. A bad span yields nullopt and not an error, which
  // leaves the answer to the entry.
  if (!(t0 < t1) || !std::isfinite(t0) || !std::isfinite(t1)) return std::nullopt;
  std::optional<PantelidesResult> analysis = handed_analysis(flat);
  if (!analysis) return std::nullopt;
  Stats stats{};
  // A reduced model that leaves no state to step on is not theirs to run:
  // the entry's own path then says so.
  bool stateless = false;
  const SegmentFn segment = [&](const Flat& r, double t, double t_end, std::span<const double> row,
                                std::span<const double>, double h0,
                                const row_watch::RowStop& stop) -> kivo_core::Result<row_watch::RowRun, SolveError> {
    if (std::none_of(r.vars.begin(), r.vars.end(), [](const auto& v) { return v.role == VarRole::State; })) {
      // The error returned next merely gets control out of drive. The flag is what one_step_run
      // looks at, and it must be tested before run.ok(), or the placeholder error would reach the
      // caller. It drops the whole run even if set in a later segment.
      stateless = true;
      return kivo_core::err(structure("no state to integrate"));
    }
    // A copy per segment, so a first step chosen after a re-selection does not carry over. While
    // h0 is 0, the caller's own h0 applies.
    Options o = options;
    if (h0 > 0.0) o.h0 = h0;
    auto seg = until(r, t, t_end, o, row, stop);
    if (!seg.ok()) return kivo_core::err(std::move(seg).error());
    add(stats, seg->second);
    return std::move(seg->first);
  };
  auto run = drive(flat, *analysis, t0, t1, start, options.hmin, kMaxReselections, segment);
  if (stateless) return std::nullopt;
  if (!run.ok()) return Out(kivo_core::err(std::move(run).error()));
  run->trajectory.steps = stats.accepted;
  return Out(std::pair<Trajectory, Stats>(std::move(run->trajectory), stats));
}

}  // namespace

kivo_core::Result<HighIndexRun, SolveError> simulate_high_index_dae_bdf(
    const Flat& flat, double t0, double t1, const BdfOptions& options, std::optional<std::span<const double>> start,
    uint64_t max_reselections) {
  if (!(t0 < t1) || !std::isfinite(t0) || !std::isfinite(t1))
    return kivo_core::err(structure("[KIVO-DAE-PANTELIDES-007] tspan end must exceed start"));
  auto analysed = pantelides_analyze(flat, kDiffLimit);
  if (!analysed.ok()) return kivo_core::err(analysed.error().to_solve_error());
  const PantelidesResult& analysis = *analysed;

  HighIndexRun run;
  // No segments are run here, so of the report just the three analysis fields are filled and the
  // rest stay at zero.
  if (analysis.structural_index <= 1) {
    run.report.eq_diff_count = analysis.eq_diff_count;
    run.report.var_max_order = analysis.var_max_order;
    run.report.structural_index = analysis.structural_index;
    auto plain = bdf_sim::simulate_bdf_with_stats(flat, t0, t1, options, start);
    if (!plain.ok()) return kivo_core::err(std::move(plain).error());
    run.trajectory = std::move(plain->first);
    run.stats = plain->second;
    return run;
  }

  // A BDF segment: the integration positions are the reduced model's
  // unknowns that are not discrete; the core's points are widened back to
  // rows over the reduced model's vars.
  const SegmentFn segment = [&](const Flat& r, double t, double t_end, std::span<const double> start_row,
                                std::span<const double> deriv, double h0,
                                const row_watch::RowStop& stop) -> kivo_core::Result<row_watch::RowRun, SolveError> {
    // Prepared anew for each segment, because a re-selection changes which unknowns the reduced
    // model has as states.
    const bdf_sim::BdfPrepared prep = bdf_sim::prepare_bdf(r);
    const std::size_t m = prep.continuous.size();
    const std::vector<double> held(start_row.begin(), start_row.end());
    bdf_sim::BdfTapeFunctions fns(r, prep, bdf_sim::bdf_base_table(r, held));
    const std::span<const bool> is_diff = prep.is_diff();
    std::vector<double> y(m), yp(m, 0.0);
    for (std::size_t k = 0; k < m; ++k) {
      y[k] = start_row[prep.continuous[k]];
      if (is_diff[k]) yp[k] = deriv[prep.continuous[k]];
    }
    row_watch::RowRun seg_out;
    // Seeded with the starting derivatives, so the field is meaningful even before the stop
    // callback has run; each call then overwrites it with the accepted point's derivatives.
    seg_out.last_deriv.assign(r.vars.size(), 0.0);
    for (std::size_t k = 0; k < m; ++k) seg_out.last_deriv[prep.continuous[k]] = yp[k];
    // Full-width working rows. The callback writes just the continuous positions, so discrete
    // entries keep their held values when stop sees them.
    std::vector<double> row = held, drow = seg_out.last_deriv;
    const bdf::StopFn core_stop = [&](double ts, std::span<const double> ys, std::span<const double> yps) {
      for (std::size_t k = 0; k < m; ++k) {
        row[prep.continuous[k]] = ys[k];
        drow[prep.continuous[k]] = yps[k];
      }
      seg_out.last_deriv = drow;
      return stop(ts, row, drow);
    };
    BdfOptions opts = options;
    if (h0 > 0.0) opts.h0 = h0;
    auto seg = bdf::integrate_bdf_dae_sparse_with_stop_inner(fns.residual, fns.jacobian, y,
                                                             std::span<const double>(yp), is_diff, t, t_end,
                                                             prep.pattern, opts, &core_stop, &fns.into);
    if (!seg.ok()) return kivo_core::err(std::move(seg).error());
    const Trajectory& part = seg->first;
    for (std::size_t p = 0; p < part.size(); ++p) {
      // Overwrites all continuous positions, so whatever the stop callback last left in row does
      // not show in the result.
      for (std::size_t k = 0; k < m; ++k) row[prep.continuous[k]] = part.y[p][k];
      seg_out.rows.push(part.t[p], row);
    }
    merge_stats(run.stats, seg->second);
    return seg_out;
  };
  auto driven = drive(flat, analysis, t0, t1, start, options.hmin, max_reselections, segment);
  if (!driven.ok()) return kivo_core::err(std::move(driven).error());
  run.trajectory = std::move(driven->trajectory);
  run.report = std::move(driven->report);
  return run;
}

std::optional<kivo_core::Result<std::pair<Trajectory, integrator::radau_dae::RadauRunStats>, SolveError>>
high_index_radau(const Flat& flat, double t0, double t1, const integrator::radau_dae::RadauOptions& options,
                 std::optional<std::span<const double>> start) {
  using integrator::radau_dae::RadauRunStats;
  // Stats occurs only in the return type of one_step_run and cannot be deduced, so the template
  // arguments are spelled out.
  return one_step_run<integrator::radau_dae::RadauOptions, RadauRunStats>(
      flat, t0, t1, options, start, integrator::radau_dae::simulate_radau_until,
      integrator::radau_dae::add_segment_stats);
}

std::optional<kivo_core::Result<std::pair<Trajectory, integrator::esdirk_dae::EsdirkStats>, SolveError>>
high_index_esdirk(const Flat& flat, double t0, double t1, const integrator::esdirk_dae::EsdirkOptions& options,
                  std::optional<std::span<const double>> start) {
  using integrator::esdirk_dae::EsdirkStats;
  return one_step_run<integrator::esdirk_dae::EsdirkOptions, EsdirkStats>(
      flat, t0, t1, options, start, integrator::esdirk_dae::simulate_esdirk_until,
      [](EsdirkStats& total, const EsdirkStats& seg) { total += seg; });
}

std::optional<kivo_core::Result<Trajectory, SolveError>> high_index_default(
    const Flat& flat, double t0, double t1, uint64_t n, const kivo_numeric::trajectory::SimBudget& budget,
    kivo_numeric::trajectory::PointSink* sink) {
  namespace ti = time_integration;
  using Out = kivo_core::Result<Trajectory, SolveError>;
  if (n == 0 || !ti::span_ok(t0, t1)) return std::nullopt;
  std::optional<PantelidesResult> analysis = handed_analysis(flat);
  if (!analysis) return std::nullopt;
  // Where the next segment picks up: the output intervals completed and the
  // step attempts left are the whole run's.
  uint64_t done = 0;
  // Lives outside the segment callback together with done, so re-selecting does not refill the
  // allowance of step attempts.
  uint64_t attempts = ti::attempt_budget(n);
  const SegmentFn segment = [&](const Flat& r, double t, double, std::span<const double> row,
                                std::span<const double>, double h0,
                                const row_watch::RowStop& stop) -> kivo_core::Result<row_watch::RowRun, SolveError> {
    Flat lowered;
    KIVO_TRY_ASSIGN(lowered, ti::lower_for_simulation(r));
    KIVO_TRY(init::check_structure(lowered));
    Causal causal;
    KIVO_TRY_ASSIGN(causal, simulate::build_causal_plan(lowered));
    // Lowering keeps the reduced model's unknowns first and in order: the
    // watch and the rows handed back see those.
    const std::size_t m = r.vars.size();
    // Guards the cuts to m entries below, which would otherwise read past the end of the lowered
    // rows.
    if (lowered.vars.size() < m) return kivo_core::err(structure("lowering dropped unknowns of the reduced model"));
    const ti::StepWatch watch = [&](double ts, std::span<const double> ys, std::span<const double> ds) {
      return stop(ts, ys.first(m), ds.first(m));
    };
    kivo_numeric::trajectory::SimProgress progress;
    // Receives the span and n of the whole run, not of the segment, so the output grid stays
    // fixed. For t0 = 0, t1 = 1, n = 10, a segment stopped at t = 0.34 has done = 3, and the next
    // one continues towards the output at 0.4.
    auto seg = ti::resume_with_plan(lowered, causal, t0, t1, n, row, ti::Resume{t, done, attempts, h0}, watch,
                                    budget, progress);
    if (!seg.ok()) return kivo_core::err(std::move(seg).error());
    row_watch::RowRun out;
    const Trajectory& part = seg->rows;
    for (std::size_t p = 0; p < part.size(); ++p)
      out.rows.push(part.t[p], std::vector<double>(part.y[p].begin(), part.y[p].begin() + std::ptrdiff_t(m)));
    out.last_deriv.assign(seg->last_deriv.begin(), seg->last_deriv.begin() + std::ptrdiff_t(m));
    out.last_is_output = seg->last_is_output;
    // Taken over for the next segment after a successful one; a failed segment ends the whole run.
    done = seg->next.done;
    attempts = seg->next.attempts;
    return out;
  };
  auto run = drive(flat, *analysis, t0, t1, std::nullopt, budget.step_floor, kMaxReselections, segment);
  if (!run.ok()) return Out(kivo_core::err(std::move(run).error()));
  Trajectory out = std::move(run->trajectory);
  out.steps = n;
  // Reached after a successful run, so a failing run hands no rows to the sink.
  if (sink != nullptr) kivo_numeric::trajectory::hand_over_held(out, *sink);
  return Out(std::move(out));
}

std::optional<bdf_sim::BdfRun> high_index_hand_over(const Flat& flat, double t0, double t1,
                                                    const BdfOptions& options,
                                                    std::optional<std::span<const double>> start,
                                                    bdf_sim::IndexScreen& screen) {
  // A model whose rows match its unknowns as they stand has index 1 at most.
  const AsIsMatching as_is = match_as_is(flat);
  // The screen is filled in on this branch alone; a model that does not match leaves it untouched.
  if (as_is.matched) {
    screen.matched_as_is = true;
    screen.regular_as_is = as_is.every_row_mentions && !as_is.opaque_derivatives;
    screen.first_state_derivatives = as_is.first_state_derivatives;
    return std::nullopt;
  }
  auto analysed = pantelides_analyze(flat, kDiffLimit);
  // A failed analysis also yields nullopt, whereas a failure of the run itself is returned as the
  // entry's result below.
  if (!analysed.ok() || analysed->structural_index <= 1) return std::nullopt;
  auto run = simulate_high_index_dae_bdf(flat, t0, t1, options, start);
  if (!run.ok()) return bdf_sim::BdfRun(kivo_core::err(std::move(run).error()));
  return bdf_sim::BdfRun(std::pair<Trajectory, BdfStats>(std::move(run->trajectory), run->stats));
}

// Called from the initialiser of the constant below, so it must not rely on objects in other
// source files that need dynamic initialisation themselves.
void install_high_index_bdf() { bdf_sim::set_high_index_bdf(&high_index_hand_over); }

namespace {
// Installs the hand-over whenever this part of the library is linked in.
[[maybe_unused]] const bool installed = (install_high_index_bdf(), true);
}  // namespace

}  // namespace kivo_solve::solve::pantelides
