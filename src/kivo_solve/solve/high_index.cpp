#include "kivo_solve/solve/high_index.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "kivo_core/num_format.hpp"
#include "kivo_solve/solve/dummy_deriv.hpp"
#include "kivo_solve/solve/init_hidden.hpp"

namespace kivo_solve::solve::pantelides {

namespace bdf = integrator::bdf;
namespace bdf_sim = integrator::bdf_sim;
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
  run.sparse = run.sparse || seg.sparse;
}

// The stop test of one segment: is the current dummy selection still well
// conditioned at the accepted point? Keeps the derivatives of the last
// point it saw, which carry the state derivatives into the next segment.
struct SelectionMonitor {
  const Flat& flat;
  const FirstOrderExpanded& fo;
  const std::vector<std::size_t>& selection;
  const std::vector<std::size_t>& unknown_at;  // per position its integration position
  const std::vector<std::size_t>& dummy_at;    // per selected entry its dummy's integration position
  std::vector<double> derivs;
  bool reselect = false;
  std::vector<double> u, du;

  bool flag() {
    reselect = true;
    return true;
  }

  bool operator()(double t, std::span<const double> y, std::span<const double> yp) {
    derivs.assign(yp.begin(), yp.end());
    const std::size_t n = unknown_at.size();
    u.resize(n);
    du.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      u[i] = y[unknown_at[i]];
      du[i] = yp[unknown_at[i]];
    }
    for (std::size_t j = 0; j < selection.size(); ++j) du[selection[j]] = y[dummy_at[j]];
    DummyJacobian m = eval_dummy_jacobian(flat, fo, t, u, du);
    if (m.empty()) return false;

    const std::size_t k = selection.size();
    std::vector<std::size_t> cols(k);
    for (std::size_t j = 0; j < k; ++j) {
      auto it = std::lower_bound(fo.diff_cols.begin(), fo.diff_cols.end(), selection[j]);
      if (it == fo.diff_cols.end() || *it != selection[j]) return flag();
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
    double q = 1.0;
    for (std::size_t g = 0; g < k && g < a.size(); ++g) {
      std::size_t p = g;
      double best = 0.0;
      for (std::size_t r = g; r < a.size(); ++r) {
        if (std::fabs(a[r][g]) > best) {
          best = std::fabs(a[r][g]);
          p = r;
        }
      }
      if (best <= 1e-14) return flag();
      std::swap(a[g], a[p]);
      std::swap(scale[g], scale[p]);
      q = std::min(q, std::min(std::fabs(a[g][g]) / std::max(scale[g], 1e-14), 1.0));
      for (std::size_t l = g + 1; l < a.size(); ++l) {
        const double f = a[l][g] / a[g][g];
        a[l][g] = 0.0;
        for (std::size_t c = g + 1; c < k; ++c) a[l][c] -= a[g][c] * f;
      }
    }
    if (q < 0.35) return flag();
    return false;
  }
};

kivo_core::Result<std::vector<std::size_t>, SolveError> select_at(const Flat& flat, const FirstOrderExpanded& fo,
                                                                 double t, std::span<const double> u,
                                                                 std::span<const double> du) {
  auto s = select_dummy_columns(eval_dummy_jacobian(flat, fo, t, u, du), fo.diff_cols);
  if (!s.ok()) return kivo_core::err(s.error().to_solve_error());
  return std::move(*s);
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
  HighIndexReport& report = run.report;
  report.eq_diff_count = analysis.eq_diff_count;
  report.var_max_order = analysis.var_max_order;
  report.structural_index = analysis.structural_index;
  if (analysis.structural_index <= 1) {
    auto plain = bdf_sim::simulate_bdf_with_stats(flat, t0, t1, options, start);
    if (!plain.ok()) return kivo_core::err(std::move(plain).error());
    run.trajectory = std::move(plain->first);
    run.stats = plain->second;
    return run;
  }

  auto expanded = build_first_order_expanded(flat, analysis);
  if (!expanded.ok()) return kivo_core::err(expanded.error().to_solve_error());
  const FirstOrderExpanded& fo = *expanded;
  report.hidden_constraints = fo.eqs.size() - fo.base_eq_count;

  std::vector<double> y0(flat.vars.size());
  if (start && start->size() == flat.vars.size()) {
    y0.assign(start->begin(), start->end());
  } else {
    for (std::size_t j = 0; j < flat.vars.size(); ++j) y0[j] = flat.vars[j].start;
  }
  const std::size_t n = fo.unknowns.size();
  std::vector<double> u(n), du(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) u[i] = y0[fo.unknowns[i]];

  auto selected = select_at(flat, fo, t0, u, du);
  if (!selected.ok()) return kivo_core::err(std::move(selected).error());
  std::vector<std::size_t> sel = std::move(*selected);
  DummyReducedFlat reduced = materialize_dummy_flat(flat, fo, sel);

  {
    std::vector<double> guess(reduced.flat.vars.size(), 0.0);
    std::copy(y0.begin(), y0.end(), guess.begin());
    auto init = init::init_consistent_with_hidden_constraints(reduced.flat, guess, t0);
    if (!init.ok()) return kivo_core::err(std::move(init).error());
    report.init_residual = init->residual;
    for (std::size_t i = 0; i < n; ++i) {
      u[i] = init->values[fo.unknowns[i]];
      du[i] = init->derivatives[fo.unknowns[i]];
    }
    for (std::size_t j = 0; j < sel.size(); ++j) du[sel[j]] = init->values[reduced.dummy_vars[j]];
  }

  Trajectory& out = run.trajectory;
  auto push_row = [&](double t, auto&& value_at) {
    std::vector<double> row = y0;
    for (std::size_t i = 0; i < n; ++i) row[fo.unknowns[i]] = value_at(i);
    out.push(t, std::move(row));
  };
  push_row(t0, [&](std::size_t i) { return u[i]; });

  const double end = t1 - 1e-13 * std::max(t1 - t0, 1.0);
  BdfOptions opts = options;
  double t = t0;
  while (t < end) {
    const Flat& r = reduced.flat;
    const bdf_sim::BdfPrepared prep = bdf_sim::prepare_bdf(r);
    const std::size_t m = prep.continuous.size();

    // Discrete unknowns keep their start values for the whole run.
    std::vector<double> held(r.vars.size());
    for (std::size_t j = 0; j < r.vars.size(); ++j) held[j] = j < y0.size() ? y0[j] : r.vars[j].start;
    bdf_sim::BdfTapeFunctions fns(r, prep, bdf_sim::bdf_base_table(r, held));

    std::vector<std::optional<std::size_t>> position_of(r.vars.size());
    for (std::size_t k = 0; k < m; ++k) position_of[prep.continuous[k]] = k;
    std::vector<std::size_t> unknown_at(n), dummy_at(sel.size());
    for (std::size_t i = 0; i < n; ++i) unknown_at[i] = *position_of[fo.unknowns[i]];
    for (std::size_t j = 0; j < sel.size(); ++j) dummy_at[j] = *position_of[reduced.dummy_vars[j]];

    std::vector<double> y(m, 0.0), yp(m, 0.0);
    const std::span<const bool> is_diff = prep.is_diff();
    for (std::size_t i = 0; i < n; ++i) {
      y[unknown_at[i]] = u[i];
      if (is_diff[unknown_at[i]]) yp[unknown_at[i]] = du[i];
    }
    for (std::size_t j = 0; j < sel.size(); ++j) y[dummy_at[j]] = du[sel[j]];

    SelectionMonitor monitor{flat, fo, sel, unknown_at, dummy_at, yp, false, {}, {}};
    const bdf::StopFn stop = [&monitor](double ts, std::span<const double> ys, std::span<const double> yps) {
      return monitor(ts, ys, yps);
    };
    auto seg = bdf::integrate_bdf_dae_sparse_with_stop_inner(fns.residual, fns.jacobian, y,
                                                             std::span<const double>(yp), is_diff, t, t1,
                                                             prep.pattern, opts, &stop, &fns.into);
    if (!seg.ok()) return kivo_core::err(std::move(seg).error());
    const Trajectory& part = seg->first;

    for (std::size_t p = 1; p < part.size(); ++p) {
      const std::vector<double>& row = part.y[p];
      push_row(part.t[p], [&](std::size_t i) { return row[unknown_at[i]]; });
    }
    const std::vector<double>& last = part.y.back();
    t = part.t.back();
    for (std::size_t i = 0; i < n; ++i) {
      u[i] = last[unknown_at[i]];
      du[i] = monitor.derivs[unknown_at[i]];
    }
    for (std::size_t j = 0; j < sel.size(); ++j) du[sel[j]] = last[dummy_at[j]];
    merge_stats(run.stats, seg->second);

    if (!monitor.reselect || t >= end) break;
    if (report.pivot_changes == max_reselections)
      return kivo_core::err(structure(reselection_limit_text(max_reselections, t)));
    auto again = select_at(flat, fo, t, u, du);
    if (!again.ok()) return kivo_core::err(std::move(again).error());
    sel = std::move(*again);
    reduced = materialize_dummy_flat(flat, fo, sel);
    if (part.size() >= 2) {
      // Where the lower bound passes the upper one just before t1, the
      // upper bound (a quarter of what is left) wins.
      const double upper = 0.25 * (t1 - t);
      const double lower = std::max(10.0 * options.hmin, 0.5 * (part.t.back() - part.t[part.size() - 2]));
      opts.h0 = std::min(upper, lower);
    }
    ++report.pivot_changes;
  }
  report.dummy_derivatives = sel.size();
  out.steps = out.size() - 1;
  return run;
}

std::optional<bdf_sim::BdfRun> high_index_hand_over(const Flat& flat, double t0, double t1,
                                                    const BdfOptions& options,
                                                    std::optional<std::span<const double>> start) {
  auto analysed = pantelides_analyze(flat, kDiffLimit);
  if (!analysed.ok() || analysed->structural_index <= 1) return std::nullopt;
  auto run = simulate_high_index_dae_bdf(flat, t0, t1, options, start);
  if (!run.ok()) return bdf_sim::BdfRun(kivo_core::err(std::move(run).error()));
  return bdf_sim::BdfRun(std::pair<Trajectory, BdfStats>(std::move(run->trajectory), run->stats));
}

void install_high_index_bdf() { bdf_sim::set_high_index_bdf(&high_index_hand_over); }

namespace {
// Installs the hand-over whenever this part of the library is linked in.
[[maybe_unused]] const bool installed = (install_high_index_bdf(), true);
}  // namespace

}  // namespace kivo_solve::solve::pantelides
