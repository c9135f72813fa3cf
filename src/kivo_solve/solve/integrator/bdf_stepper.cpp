// Step attempt, order choice and restart rules of the variable-order BDF
// loops.
#include "kivo_solve/solve/integrator/bdf_stepper.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kivo_core/num_text.hpp"
#include "kivo_solve/solve/integrator/bdf_lanes.hpp"

namespace kivo_solve::solve::integrator::bdf_stepper {

using bdf::wrms_norm;
namespace lanes = bdf_lanes;
using lanes::Lanes;
using lanes::Mask;

namespace {

// The corrector stops only once the correction it still expects is at most
// this share of the step's error estimate, or below the floor (in units of
// the weighted tolerance).
constexpr double kCorrectorShare = 0.3;
constexpr double kCorrectorFloor = 1e-5;

}  // namespace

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
                       const BdfOptions& opts, BdfLinearSolver& solver, BdfStats& stats,
                       const bdf::BdfFunctionsInto* into)
    : residual_(residual),
      jacobian_(jacobian),
      into_(into),
      is_diff_(is_diff),
      opts_(opts),
      solver_(solver),
      stats_(stats),
      eff_(effective(opts)) {}

void BdfStepper::begin(double t) {
  hist_t.assign(1, t);
  if (rows_kept_ > 0) {
    hist_y.assign(1, y);
  } else {
    hist_y.clear();
  }
  diffs_.reset(t, y);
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

bool BdfStepper::residual_into(double t, std::span<const double> y_at, std::span<const double> yp_at) {
  if (into_ != nullptr) return into_->residual(t, y_at, yp_at, f_).ok();
  auto f = residual_(t, y_at, yp_at);
  if (!f) return false;
  f_ = std::move(f).value();
  return true;
}

kivo_core::Result<void, std::string> BdfStepper::jacobian_into(double t, std::span<const double> y_at,
                                                               std::span<const double> yp_at, double alpha) {
  if (into_ != nullptr) return into_->jacobian(t, y_at, yp_at, alpha, jac_);
  auto j = jacobian_(t, y_at, yp_at, alpha);
  if (!j) return kivo_core::err(std::move(j).error());
  jac_ = std::move(j).value();
  return kivo_core::Ok{};
}

kivo_core::Result<bool, SolveError> BdfStepper::rebuild(double t_new, double alpha) {
  if (auto j = jacobian_into(t_new, pred.y_pred, pred.yp_pred, alpha); !j)
    return kivo_core::err(SolveError(SolveError::Structure{std::move(j).error()}));
  ++stats_.jacobian_evals;
  if (!solver_.factor_entries(jac_, stats_)) return false;
  have_factor = true;
  alpha_j = alpha;
  since_jac = 0;
  return true;
}

bool BdfStepper::corrector(double t_new, double alpha, double c_err, bool fresh) {
  const double c = 2.0 / (1.0 + alpha / alpha_j);
  const std::size_t limit = fresh ? 8 : 5;
  const std::size_t n = y.size();
  const double abstol = eff_.abstol;
  const double reltol = eff_.reltol;
  double dn_prev = 0.0;
  double rate = 0.0;
  y_it.resize(n);
  yp_it.resize(n);
  for (std::size_t m = 0; m < limit; ++m) {
    ++stats_.newton_iterations;
    // The first iterate is the prediction itself.
    if (m == 0 ? !residual_into(t_new, pred.y_pred, pred.yp_pred) : !residual_into(t_new, y_it, yp_it)) return false;
    // The correction solves for −F; a non-finite F fails the iteration
    // before it counts as a residual.
    const BdfLinearSolver::Solve solved = solver_.solve_negated_into(f_, d_, stats_);
    if (solved == BdfLinearSolver::Solve::NonFinite) return false;
    ++stats_.residual_evals;
    if (solved != BdfLinearSolver::Solve::Solved) return false;
    // The update and the norm of the correction in one pass. A non-finite
    // correction fails the corrector; the iterate it left is then dropped.
    const double* y_pred = pred.y_pred.data();
    const double* yp_pred = pred.yp_pred.data();
    const double* d = d_.data();
    double* yi = y_it.data();
    double* ypi = yp_it.data();
    const double* from = m == 0 ? y_pred : yi;
    double sum = 0.0;
    double esum = 0.0;
    Mask lanes_finite = {-1, -1};
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
      const Lanes di = lanes::load(d + i);
      lanes::track_finite(lanes_finite, di);
      const Lanes v = lanes::load(from + i) + lanes::both(c) * di;
      lanes::store(yi + i, v);
      lanes::store(ypi + i, lanes::both(alpha) * (v - lanes::load(y_pred + i)) + lanes::load(yp_pred + i));
      sum = lanes::add_in_order(sum, lanes::wrms_terms(di, lanes::load(y.data() + i), v, abstol, reltol));
      esum = lanes::add_in_order(
          esum, lanes::wrms_terms(v - lanes::load(y_pred + i), lanes::load(y.data() + i), v, abstol, reltol));
    }
    bool finite = lanes::all_set(lanes_finite);
    for (; i < n; ++i) {
      const double di = d[i];
      finite &= std::isfinite(di);
      yi[i] = from[i] + c * di;
      ypi[i] = alpha * (yi[i] - y_pred[i]) + yp_pred[i];
      sum += bdf::wrms_term(di, y[i], yi[i], abstol, reltol);
      esum += bdf::wrms_term(yi[i] - y_pred[i], y[i], yi[i], abstol, reltol);
    }
    if (!finite) return false;
    const double dn = bdf::rms_of(sum, d_.size());
    // The error test judges the step by the corrector's total change, so an
    // iterate whose remaining correction is still a sizeable part of that
    // estimate is not accepted: components far below abstol (a trace species
    // of a stiff kinetics) would otherwise stay unresolved under the weighted
    // tests and drive the rest of the solution off, even negative. A remainder
    // below kCorrectorFloor of the tolerance is immaterial whatever the estimate.
    const double allowed = std::max(kCorrectorFloor, kCorrectorShare * c_err * bdf::rms_of(esum, n));
    esum_ = esum;
    if (m == 0) {
      if (dn <= 0.033 && dn <= allowed) return true;
    } else {
      const double ratio = dn_prev > 0.0 ? dn / dn_prev : 0.0;
      rate = m == 1 ? ratio : std::max(ratio, 0.2 * rate);
      if (rate >= 0.95) return false;
      const double rest = rate / (1.0 - rate) * dn;
      if (rest <= 0.33 && rest <= allowed) return true;
    }
    dn_prev = dn;
  }
  return false;
}

kivo_core::Result<BdfStepper::Attempt, SolveError> BdfStepper::attempt(double t, double t_new, double h_eff) {
  if (hist_t.size() == 1) {
    // One accepted point: the start path extrapolates from it alone.
    const std::span<const std::vector<double>> point =
        hist_y.empty() ? std::span<const std::vector<double>>(&y, 1) : std::span(hist_y).last(1);
    pred = bdf::build_predictor(std::span(hist_t).last(1), point, yp, is_diff_, k, t_new);
    top_ = pred.top_difference.data();
  } else if (k == 0 || diffs_.points() < 2) {
    // A history written from outside, without its differences.
    pred = bdf::build_predictor(hist_t, hist_y, yp, is_diff_, k, t_new);
    top_ = pred.top_difference.data();
  } else {
    diffs_.predict_path(k, t_new, pred);
    top_ = diffs_.top(k).data();
    // The highest difference is read in place from here on: the copy an
    // earlier prediction made goes.
    if (!pred.top_difference.empty()) std::vector<double>().swap(pred.top_difference);
  }
  const double alpha = pred.alpha;
  const std::vector<double>& psi = pred.psi;
  const double c_err = hist_t.size() > k && psi.size() > k ? 1.0 / (alpha * psi[k]) : 0.5;
  const bool rebuild_now = !have_factor || since_jac > 19 || alpha_j == 0.0 || alpha / alpha_j < 0.7 ||
                           alpha / alpha_j > 1.3;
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
  while (!corrector(t_new, alpha, c_err, fresh)) {
    if (!fresh) {
      // A matrix kept from an earlier step: retry once with a fresh one.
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

  // The error estimate y_it − y_pred: its weighted norm is the corrector's
  // last error sum, formed over the same terms in the same order.
  err = c_err * bdf::rms_of(esum_, y.size());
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
  const std::size_t n = y_it.size();
  const auto kd = static_cast<double>(k);
  double p_k = 1.0;
  for (std::size_t j = 0; j < std::min(k, psi.size()); ++j) p_k *= psi[j];
  const double s = psi.size() > k ? p_k * psi[k] : p_k * (kd + 1.0) * h_eff;
  Choice ch;
  // The scaled difference goes into the buffer the last one left free.
  ch.d_cur = std::move(spare_diff_);
  ch.d_cur.resize(n);

  const double r_k = err == 0.0 ? (k == 1 ? 5.0 : 2.0) : 0.8 * std::pow(err, -1.0 / (kd + 1.0));
  ch.order = k;
  ch.ratio = r_k;
  // Which of the lower and the higher order are weighed, and their norms'
  // sums, formed in the pass that writes the scaled difference.
  const double a = k >= 2 && p_k > 0.0 ? pred.alpha - 1.0 / psi[k - 1] : 0.0;
  const bool down = k >= 2 && p_k > 0.0 && a > 0.0;
  ++steps_at_order;
  const bool up = k < eff_.k_max && steps_at_order > k && hist_t.size() > k && d_prev;
  const double q = psi.size() > k ? h_eff + psi[k] : (kd + 2.0) * h_eff;
  const ChoiceSums sums = choice_sums(s, p_k, q, down, up, ch.d_cur);
  if (down) {
    double p_low = 1.0;
    for (std::size_t j = 0; j + 1 < k; ++j) p_low *= psi[j];
    const double big_e = p_low / a * bdf::rms_of(sums.down, n);
    const double r_down = big_e == 0.0 ? 2.0 : 0.8 * std::pow(big_e, -1.0 / kd);
    if (r_down > 1.1 * r_k) {
      ch.order = k - 1;
      ch.ratio = r_down;
    }
  }
  if (up) {
    const double denom = pred.alpha + 1.0 / psi[std::min(psi.size() - 1, k)];
    const double big_e = s / denom * bdf::rms_of(sums.up, n);
    const double r_up = big_e == 0.0 ? 2.0 : 0.8 * std::pow(big_e, -1.0 / (kd + 2.0));
    if (r_up > 1.15 * ch.ratio) {
      ch.order = k + 1;
      ch.ratio = r_up;
    }
  }
  return ch;
}

// One pass over the error estimate e = y_it − y_pred: the scaled difference
// e/s (zeros when s is not positive) into `cur`, and with Down the sum of
// the terms of e/p_k + top, with Up those of (cur − d_prev)/q, each added
// in index order.
template <bool Down, bool Up>
BdfStepper::ChoiceSums BdfStepper::choice_pass(double s, double p_k, double q, std::vector<double>& cur) const {
  const std::size_t n = y_it.size();
  const double abstol = eff_.abstol;
  const double reltol = eff_.reltol;
  const double* yi = y_it.data();
  const double* y_pred = pred.y_pred.data();
  const double* y0 = y.data();
  const double* top = top_;
  const double* prev = Up ? d_prev->data() : nullptr;
  double* c = cur.data();
  const bool scaled = s > 0.0;
  ChoiceSums sums;
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const Lanes v = lanes::load(yi + i);
    const Lanes ei = v - lanes::load(y_pred + i);
    const Lanes ci = scaled ? ei / lanes::both(s) : lanes::both(0.0);
    lanes::store(c + i, ci);
    const Lanes w = lanes::load(y0 + i);
    if constexpr (Down)
      sums.down = lanes::add_in_order(
          sums.down, lanes::wrms_terms(ei / lanes::both(p_k) + lanes::load(top + i), w, v, abstol, reltol));
    if constexpr (Up)
      sums.up = lanes::add_in_order(
          sums.up, lanes::wrms_terms((ci - lanes::load(prev + i)) / lanes::both(q), w, v, abstol, reltol));
  }
  for (; i < n; ++i) {
    const double ei = yi[i] - y_pred[i];
    c[i] = scaled ? ei / s : 0.0;
    if constexpr (Down) sums.down += bdf::wrms_term(ei / p_k + top[i], y0[i], yi[i], abstol, reltol);
    if constexpr (Up) sums.up += bdf::wrms_term((c[i] - prev[i]) / q, y0[i], yi[i], abstol, reltol);
  }
  return sums;
}

BdfStepper::ChoiceSums BdfStepper::choice_sums(double s, double p_k, double q, bool down, bool up,
                                               std::vector<double>& cur) const {
  if (down && up) return choice_pass<true, true>(s, p_k, q, cur);
  if (down) return choice_pass<true, false>(s, p_k, q, cur);
  if (up) return choice_pass<false, true>(s, p_k, q, cur);
  return choice_pass<false, false>(s, p_k, q, cur);
}

void BdfStepper::commit(double t_new) {
  y.swap(y_it);
  yp.swap(yp_it);
  if (hist_t.size() >= kHistoryLimit) hist_t.erase(hist_t.begin());
  hist_t.push_back(t_new);
  if (rows_kept_ > 0 && hist_y.size() >= rows_kept_) {
    // Reuse the oldest row's storage for the new point.
    std::vector<double> oldest = std::move(hist_y.front());
    hist_y.erase(hist_y.begin());
    oldest.assign(y.begin(), y.end());
    hist_y.push_back(std::move(oldest));
  } else if (rows_kept_ > 0) {
    hist_y.push_back(y);
  }
  diffs_.push(t_new, y);
}

double BdfStepper::growth(Choice choice) {
  const bool changed = choice.order != k;
  // The buffer given up is the next step's scaled difference.
  if (changed) {
    spare_diff_ = std::move(choice.d_cur);
    d_prev.reset();
    steps_at_order = 0;
  } else {
    if (d_prev) spare_diff_ = std::move(*d_prev);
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
