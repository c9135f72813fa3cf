// Residual rows over tapes, the predictor, the coloured iteration matrix and
// the weighted norm shared by every BDF path.
#include "kivo_solve/solve/integrator/bdf.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kivo_eval/eval.hpp"

namespace kivo_solve::solve::integrator::bdf {

kivo_core::Result<std::vector<double>, std::string> eval_bdf_tapes(
    std::span<const ForeignObject> foreign, double t, std::span<const double> y, std::span<const double> yp,
    std::span<const double> base, std::span<const std::size_t> slots, std::span<const bool> is_diff,
    std::optional<std::size_t> time_slot, std::span<const EvalTape> tapes, std::span<double> values,
    std::span<double> derivs) {
  std::copy(base.begin(), base.end(), values.begin());
  std::fill(derivs.begin(), derivs.end(), 0.0);
  if (time_slot) values[*time_slot] = t;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    values[slots[i]] = y[i];
    if (is_diff[i]) derivs[slots[i]] = yp[i];
  }
  const kivo_eval::Env env{values, derivs, kivo_eval::RuntimeContext::capture(foreign)};
  std::vector<double> out;
  out.reserve(tapes.size());
  for (const EvalTape& tape : tapes) {
    auto v = tape.eval(env);
    if (!v) return kivo_core::err(kivo_eval::render(v.error()));
    out.push_back(*v);
  }
  return out;
}

BdfPredictor build_predictor(std::span<const double> t_hist, std::span<const std::vector<double>> y_hist,
                             std::span<const double> yp, std::span<const bool> is_diff, std::size_t order,
                             double t_new) {
  const std::size_t m = t_hist.size();
  const double t_n = t_hist[m - 1];
  const double h = t_new - t_n;
  const std::size_t n = y_hist[0].size();
  BdfPredictor p;
  if (m == 1 || order == 0) {
    const std::vector<double>& y0 = y_hist[0];
    p.y_pred.resize(n);
    p.yp_pred.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (is_diff[i]) {
        p.y_pred[i] = y0[i] + h * yp[i];
        p.yp_pred[i] = yp[i];
      } else {
        p.y_pred[i] = y0[i];
        p.yp_pred[i] = 0.0;
      }
    }
    p.top_difference.assign(n, 0.0);
    p.psi = {h, 2.0 * h};
    p.alpha = 1.0 / h;
    return p;
  }
  const std::size_t k = std::min(order, m - 1);
  std::vector<double> s(k + 1);
  std::vector<std::vector<double>> d(k + 1);
  for (std::size_t j = 0; j <= k; ++j) {
    s[j] = t_hist[m - 1 - j];
    d[j] = y_hist[m - 1 - j];
  }
  for (std::size_t q = 1; q <= k; ++q) {
    for (std::size_t j = k; j >= q; --j) {
      const double den = s[j] - s[j - q];
      std::vector<double>& dj = d[j];
      const std::vector<double>& dl = d[j - 1];
      for (std::size_t i = 0; i < n; ++i) dj[i] = (dj[i] - dl[i]) / den;
    }
  }
  p.psi.resize(k + 1);
  for (std::size_t j = 0; j <= k; ++j) p.psi[j] = t_new - s[j];
  double alpha = 0.0;
  for (std::size_t j = 0; j < k; ++j) alpha += 1.0 / p.psi[j];
  p.alpha = alpha;
  p.y_pred = d[0];
  p.yp_pred.assign(n, 0.0);
  double prod = 1.0;
  double dprod = 0.0;
  for (std::size_t l = 1; l <= k; ++l) {
    dprod = dprod * p.psi[l - 1] + prod;
    prod = prod * p.psi[l - 1];
    const std::vector<double>& dl = d[l];
    for (std::size_t i = 0; i < n; ++i) {
      p.y_pred[i] += dl[i] * prod;
      p.yp_pred[i] += dl[i] * dprod;
    }
  }
  p.top_difference = std::move(d[k]);
  return p;
}

std::vector<std::vector<Position>> build_color_entries(std::span<const std::vector<std::size_t>> rows,
                                                       std::span<const uint32_t> colors, std::size_t ncolors) {
  std::vector<std::vector<Position>> out(ncolors);
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t c : rows[r]) out[colors[c]].emplace_back(r, c);
  return out;
}

namespace {
// The forward-difference increment of column j: relative to the unknown's
// own size or to its change over a step (|y'|/alpha), with a floor of 1e-3
// for unknowns near zero. An increment of 1e-7 on an unknown of 1e-9 (y2 of
// Robertson's problem) makes the quotient of a quadratic term wrong by far
// more than the iteration matrix's slow pivot, and the corrector then
// contracts only linearly.
double fd_delta(double yj, double ypj, double alpha) {
  const double moved = alpha > 0.0 ? std::fabs(ypj) / alpha : 0.0;
  const double scale = std::fmax(std::fmax(std::fabs(yj), std::isfinite(moved) ? moved : 0.0), 1e-3);
  return scale * 1e-7;
}
}  // namespace

kivo_core::Result<std::vector<Triplet>, std::string> assemble_bdf_colored_jacobian(
    std::span<const ForeignObject> foreign, double t, std::span<const double> y, std::span<const double> yp,
    double alpha, std::span<const double> base, std::span<const std::size_t> slots,
    std::span<const bool> is_diff, std::optional<std::size_t> time_slot, std::span<const EvalTape> tapes,
    std::span<const std::vector<std::size_t>> color_groups, std::span<const std::vector<Position>> color_entries,
    std::size_t capacity, std::span<double> values, std::span<double> derivs, std::span<double> y_work,
    std::span<double> yp_work) {
  auto f0 = eval_bdf_tapes(foreign, t, y, yp, base, slots, is_diff, time_slot, tapes, values, derivs);
  if (!f0) return kivo_core::err(std::move(f0).error());
  std::vector<Triplet> out;
  out.reserve(capacity);
  for (std::size_t g = 0; g < color_groups.size(); ++g) {
    std::copy(y.begin(), y.end(), y_work.begin());
    std::copy(yp.begin(), yp.end(), yp_work.begin());
    for (std::size_t j : color_groups[g]) {
      const double delta = fd_delta(y[j], yp[j], alpha);
      y_work[j] += delta;
      if (is_diff[j]) yp_work[j] += alpha * delta;
    }
    auto f1 = eval_bdf_tapes(foreign, t, y_work, yp_work, base, slots, is_diff, time_slot, tapes, values, derivs);
    if (!f1) return kivo_core::err(std::move(f1).error());
    for (const auto& [r, j] : color_entries[g]) {
      const double value = ((*f1)[r] - (*f0)[r]) / fd_delta(y[j], yp[j], alpha);
      if (value != 0.0) out.push_back(Triplet{r, j, value});
    }
  }
  return out;
}

double wrms_norm(std::span<const double> v, std::span<const double> a, std::span<const double> b, double abstol,
                 double reltol) {
  if (v.empty()) return 0.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double w = abstol + reltol * std::fmax(std::fabs(a[i]), std::fabs(b[i]));
    const double q = v[i] / w;
    sum += q * q;
  }
  return std::sqrt(sum / static_cast<double>(v.size()));
}

double max_magnitude(std::span<const double> v) {
  double m = 0.0;
  for (double x : v) m = std::fmax(m, std::fabs(x));
  return m;
}

double residual_measure(std::span<const double> v) {
  double m = 0.0;
  for (double x : v) {
    if (std::isnan(x)) return std::numeric_limits<double>::infinity();
    m = std::fmax(m, std::fabs(x));
  }
  return m;
}

}  // namespace kivo_solve::solve::integrator::bdf
