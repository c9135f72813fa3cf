// Step attempt, order choice and restart rules of the variable-order BDF
// loops.
#include "kivo_solve/solve/integrator/bdf_stepper.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kivo_core/num_text.hpp"

namespace kivo_solve::solve::integrator::bdf_stepper {

using bdf::wrms_norm;

Effective effective(const BdfOptions& opts) {
  Effective e;
  e.abstol = std::fmax(opts.abstol, 1e-15);
  e.reltol = std::fmax(opts.reltol, 1e-15);
  e.hmin = std::fmax(opts.hmin, 1e-16);
  e.k_max = std::clamp<std::size_t>(opts.max_order, 1, 5);
  return e;
}

kivo_core::Result<void, SolveError> check_limits(const BdfOptions& opts,
                                                 std::chrono::steady_clock::time_point clock_start,
                                                 std::size_t steps) {
  if (opts.max_time > 0.0 &&
      std::chrono::duration<double>(std::chrono::steady_clock::now() - clock_start).count() > opts.max_time)
    return kivo_core::err(SolveError(SolveError::Structure{"integrate_bdf: exceeded max_time budget"}));
  if (steps >= opts.max_steps)
    return kivo_core::err(SolveError(SolveError::Structure{"integrate_bdf: step limit exceeded"}));
  return kivo_core::Ok{};
}

SolveError no_advance(double t, double h) {
  return SolveError(SolveError::Structure{fmt::format("integrate_bdf: step no longer advances time at t = {}, h = {}",
                                                      kivo_core::number_text(t), kivo_core::number_text(h))});
}

BdfStepper::BdfStepper(const ResidualFn& residual, const JacobianFn& jacobian, std::span<const bool> is_diff,
                       const BdfOptions& opts, BdfLinearSolver& solver, BdfStats& stats)
    : residual_(residual),
      jacobian_(jacobian),
      is_diff_(is_diff),
      opts_(opts),
      solver_(solver),
      stats_(stats),
      eff_(effective(opts)) {}

void BdfStepper::begin(double t) {
  hist_t.assign(1, t);
  hist_y.assign(1, y);
}

double BdfStepper::start_step(double span, double cap, bool use_h0) const {
  double h;
  if (use_h0 && opts_.h0 > 0.0) {
    h = opts_.h0;
  } else {
    const double w = wrms_norm(yp, y, y, eff_.abstol, eff_.reltol);
    if (w > 1e-10) {
      h = std::clamp(0.5 / w, std::fmin(span, 1.0) * 1e-6, span / 10.0);
    } else {
      h = std::fmax(span / 100.0, 1e-6);
    }
  }
  if (opts_.hmax > 0.0) h = std::fmin(h, opts_.hmax);
  return std::fmax(std::fmin(h, cap), std::fmin(eff_.hmin, cap));
}

void BdfStepper::restart(double t_r) {
  begin(t_r);
  d_prev.reset();
  k = 1;
  alpha_j = 0.0;
  have_factor = false;
  since_jac = 0;
  steps_at_order = 0;
  fail_count = 0;
  failed_flag = false;
}

void BdfStepper::quarter_step(double h_eff) {
  ++stats_.newton_failures;
  ++stats_.rejected_steps;
  h = h_eff / 4.0;
  ++fail_count;
  if (fail_count >= 3 && k > 1) {
    k = 1;
    d_prev.reset();
    steps_at_order = 0;
  }
  have_factor = false;
}

kivo_core::Result<bool, SolveError> BdfStepper::rebuild(double t_new, double alpha) {
  auto j = jacobian_(t_new, pred.y_pred, pred.yp_pred, alpha);
  if (!j) return kivo_core::err(SolveError(SolveError::Structure{std::move(j).error()}));
  ++stats_.jacobian_evals;
  if (!solver_.factor_triplets(std::move(j).value(), stats_)) return false;
  have_factor = true;
  alpha_j = alpha;
  since_jac = 0;
  return true;
}

bool BdfStepper::corrector(double t_new, double alpha, bool fresh) {
  const double c = 2.0 / (1.0 + alpha / alpha_j);
  const std::size_t limit = fresh ? 8 : 5;
  const std::size_t n = y.size();
  double dn_prev = 0.0;
  double rate = 0.0;
  for (std::size_t m = 0; m < limit; ++m) {
    ++stats_.newton_iterations;
    auto f = residual_(t_new, y_it, yp_it);
    if (!f) return false;
    if (!std::all_of(f->begin(), f->end(), [](double v) { return std::isfinite(v); })) return false;
    ++stats_.residual_evals;
    rhs_.resize(f->size());
    for (std::size_t i = 0; i < f->size(); ++i) rhs_[i] = -(*f)[i];
    auto d = solver_.solve(rhs_, stats_);
    if (!d) return false;
    if (!std::all_of(d->begin(), d->end(), [](double v) { return std::isfinite(v); })) return false;
    for (std::size_t i = 0; i < n; ++i) {
      y_it[i] += c * (*d)[i];
      yp_it[i] = alpha * (y_it[i] - pred.y_pred[i]) + pred.yp_pred[i];
    }
    const double dn = wrms_norm(*d, y, y_it, eff_.abstol, eff_.reltol);
    if (m == 0) {
      if (dn <= 0.033) return true;
    } else {
      const double ratio = dn_prev > 0.0 ? dn / dn_prev : 0.0;
      rate = m == 1 ? ratio : std::max(ratio, 0.2 * rate);
      if (rate >= 0.95) return false;
      if (rate / (1.0 - rate) * dn <= 0.33) return true;
    }
    dn_prev = dn;
  }
  return false;
}

kivo_core::Result<BdfStepper::Attempt, SolveError> BdfStepper::attempt(double t, double t_new, double h_eff) {
  pred = bdf::build_predictor(hist_t, hist_y, yp, is_diff_, k, t_new);
  const double alpha = pred.alpha;
  const bool rebuild_now = !have_factor || since_jac > 19 || alpha_j == 0.0 || alpha / alpha_j < 0.7 ||
                           alpha / alpha_j > 1.3;
  y_it = pred.y_pred;
  yp_it = pred.yp_pred;
  bool fresh = false;
  if (rebuild_now) {
    auto ok = rebuild(t_new, alpha);
    if (!ok) return kivo_core::err(std::move(ok).error());
    if (!*ok) {
      quarter_step(h_eff);
      if (h < eff_.hmin) return kivo_core::err(SolveError(SolveError::Singular{}));
      return Attempt::Retry;
    }
    fresh = true;
  }
  while (!corrector(t_new, alpha, fresh)) {
    if (!fresh) {
      // A matrix kept from an earlier step: retry once with a fresh one.
      y_it = pred.y_pred;
      yp_it = pred.yp_pred;
      auto ok = rebuild(t_new, alpha);
      if (!ok) return kivo_core::err(std::move(ok).error());
      if (*ok) {
        fresh = true;
        continue;
      }
    }
    quarter_step(h_eff);
    failed_flag = true;
    if (h < eff_.hmin) {
      const double nan = std::numeric_limits<double>::quiet_NaN();
      return kivo_core::err(SolveError(SolveError::NoConvergence{stats_.newton_iterations, nan, y.size(), nan}));
    }
    return Attempt::Retry;
  }

  const std::size_t n = y.size();
  e.resize(n);
  for (std::size_t i = 0; i < n; ++i) e[i] = y_it[i] - pred.y_pred[i];
  const std::vector<double>& psi = pred.psi;
  const double c_err = hist_t.size() > k && psi.size() > k ? 1.0 / (alpha * psi[k]) : 0.5;
  err = c_err * wrms_norm(e, y, y_it, eff_.abstol, eff_.reltol);
  const bool above_floor = h_eff > 1.0001 * eff_.hmin;
  if (!std::isfinite(err) && !above_floor) {
    return kivo_core::err(SolveError(SolveError::Structure{
        fmt::format("integrate_bdf: non-finite error estimate at t = {}, h = {}", kivo_core::number_text(t),
                    kivo_core::number_text(h_eff))}));
  }
  if ((err > 1.0 || !std::isfinite(err)) && above_floor) {
    ++stats_.rejected_steps;
    ++fail_count;
    d_prev.reset();
    steps_at_order = 0;
    const std::size_t k_a = k;
    if (fail_count >= 3 && k >= 2) --k;
    const double shrink =
        std::isfinite(err) ? std::fmin(0.5, std::fmax(0.2, 0.8 * std::pow(err, -1.0 / static_cast<double>(k_a + 1))))
                           : 0.2;
    h = std::fmax(eff_.hmin, h_eff * shrink);
    failed_flag = true;
    return Attempt::Retry;
  }
  return Attempt::Accepted;
}

BdfStepper::Choice BdfStepper::choose(double h_eff) {
  ++stats_.steps;
  stats_.max_order_used = std::max(stats_.max_order_used, k);
  stats_.last_order = k;
  ++stats_.order_counts[std::min<std::size_t>(k, 5)];

  const std::vector<double>& psi = pred.psi;
  const std::size_t n = e.size();
  const auto kd = static_cast<double>(k);
  double p_k = 1.0;
  for (std::size_t j = 0; j < std::min(k, psi.size()); ++j) p_k *= psi[j];
  const double s = psi.size() > k ? p_k * psi[k] : p_k * (kd + 1.0) * h_eff;
  Choice ch;
  ch.d_cur.assign(n, 0.0);
  if (s > 0.0)
    for (std::size_t i = 0; i < n; ++i) ch.d_cur[i] = e[i] / s;

  const double r_k = err == 0.0 ? (k == 1 ? 5.0 : 2.0) : 0.8 * std::pow(err, -1.0 / (kd + 1.0));
  ch.order = k;
  ch.ratio = r_k;
  std::vector<double> est(n);
  if (k >= 2 && p_k > 0.0) {
    const double a = pred.alpha - 1.0 / psi[k - 1];
    if (a > 0.0) {
      for (std::size_t i = 0; i < n; ++i) est[i] = e[i] / p_k + pred.top_difference[i];
      double p_low = 1.0;
      for (std::size_t j = 0; j + 1 < k; ++j) p_low *= psi[j];
      const double big_e = p_low / a * wrms_norm(est, y, y_it, eff_.abstol, eff_.reltol);
      const double r_down = big_e == 0.0 ? 2.0 : 0.8 * std::pow(big_e, -1.0 / kd);
      if (r_down > 1.1 * r_k) {
        ch.order = k - 1;
        ch.ratio = r_down;
      }
    }
  }
  ++steps_at_order;
  if (k < eff_.k_max && steps_at_order > k && hist_t.size() > k && d_prev) {
    const double q = psi.size() > k ? h_eff + psi[k] : (kd + 2.0) * h_eff;
    for (std::size_t i = 0; i < n; ++i) est[i] = (ch.d_cur[i] - (*d_prev)[i]) / q;
    const double denom = pred.alpha + 1.0 / psi[std::min(psi.size() - 1, k)];
    const double big_e = s / denom * wrms_norm(est, y, y_it, eff_.abstol, eff_.reltol);
    const double r_up = big_e == 0.0 ? 2.0 : 0.8 * std::pow(big_e, -1.0 / (kd + 2.0));
    if (r_up > 1.15 * ch.ratio) {
      ch.order = k + 1;
      ch.ratio = r_up;
    }
  }
  return ch;
}

void BdfStepper::commit(double t_new) {
  y.swap(y_it);
  yp.swap(yp_it);
  if (hist_t.size() >= kHistoryLimit) {
    hist_t.erase(hist_t.begin());
    // Reuse the oldest row's storage for the new point.
    std::vector<double> oldest = std::move(hist_y.front());
    hist_y.erase(hist_y.begin());
    oldest.assign(y.begin(), y.end());
    hist_y.push_back(std::move(oldest));
  } else {
    hist_y.push_back(y);
  }
  hist_t.push_back(t_new);
}

double BdfStepper::growth(Choice choice) {
  const bool changed = choice.order != k;
  if (changed) {
    d_prev.reset();
    steps_at_order = 0;
  } else {
    d_prev = std::move(choice.d_cur);
  }
  k = choice.order;
  const double cap = failed_flag ? 1.0 : (k == 1 ? 5.0 : k == 2 ? 3.0 : 2.0);
  double factor = std::fmin(std::fmax(choice.ratio, 0.2), cap);
  if (!changed && factor >= 1.0 && factor < 1.2) factor = 1.0;
  return factor;
}

double BdfStepper::dense_output(double t_new, double t, std::size_t j) {
  const std::size_t nodes = std::min({k + 1, hist_t.size() + 1, dense_w_.size()});
  auto node_t = [&](std::size_t q) { return q == 0 ? t_new : hist_t[hist_t.size() - q]; };
  if (nodes != dense_nodes_ || t != dense_t_ || t_new != dense_t_new_) {
    for (std::size_t q = 0; q < nodes; ++q) {
      double w = 1.0;
      for (std::size_t r = 0; r < nodes; ++r)
        if (r != q) w *= (t - node_t(r)) / (node_t(q) - node_t(r));
      dense_w_[q] = w;
    }
    dense_nodes_ = nodes;
    dense_t_ = t;
    dense_t_new_ = t_new;
  }
  double v = 0.0;
  for (std::size_t q = 0; q < nodes; ++q) v += dense_w_[q] * (q == 0 ? y_it[j] : hist_y[hist_y.size() - q][j]);
  return v;
}

void BdfStepper::end_step() {
  ++since_jac;
  fail_count = 0;
  failed_flag = false;
}

}  // namespace kivo_solve::solve::integrator::bdf_stepper
