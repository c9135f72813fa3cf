// Residual rows over tapes, the predictor, the coloured iteration matrix and
// the weighted norm shared by every BDF path.
#include "kivo_solve/solve/integrator/bdf.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kivo_eval/eval.hpp"
#include "kivo_solve/solve/integrator/bdf_lanes.hpp"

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

void BdfDifferences::reset(double t, std::span<const double> y) {
  t_.assign(1, t);
  d_.resize(1);
  d_[0].assign(y.begin(), y.end());
}

namespace {

using bdf_lanes::both;
using bdf_lanes::Lanes;

// One pass over the components for a new point: component i of the new
// point is N_0 (copied into `first`); each kept difference becomes N_j = (D_(j-1) − N_(j-1)) /
// den[j-1], written over D_(j-1). The differences of one component depend
// only on that component, so the pass gives the values of a pass per
// difference bit for bit.
template <std::size_t Count>
void push_kernel(std::size_t n, const double* y, double* first, double* const* d, const double* den) {
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    Lanes carry = bdf_lanes::load(y + i);
    bdf_lanes::store(first + i, carry);
    for (std::size_t j = 0; j + 1 < Count; ++j) {
      const Lanes v = (bdf_lanes::load(d[j] + i) - carry) / both(den[j]);
      bdf_lanes::store(d[j] + i, v);
      carry = v;
    }
  }
  for (; i < n; ++i) {
    double carry = y[i];
    first[i] = carry;
    for (std::size_t j = 0; j + 1 < Count; ++j) {
      const double v = (d[j][i] - carry) / den[j];
      d[j][i] = v;
      carry = v;
    }
  }
}

// The Newton form and its derivative at the new time over the differences
// d[0..K], with the running products of psi in prod and dprod, component by
// component (the terms of each added in increasing order, as a pass per
// difference adds them); with Top also copies the highest difference.
template <std::size_t K, bool Copies, bool Top>
void predict_kernel(std::size_t n, const double* const* d, const double* prod, const double* dprod,
                    double* const* out) {
  double* y = out[0];
  double* yp = out[1];
  double* top = out[2];
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    Lanes v = bdf_lanes::load(d[0] + i);
    Lanes dv = both(0.0);
    for (std::size_t l = 1; l <= K; ++l) {
      const Lanes dl = bdf_lanes::load(d[l] + i);
      v += dl * both(prod[l]);
      dv += dl * both(dprod[l]);
    }
    bdf_lanes::store(y + i, v);
    bdf_lanes::store(yp + i, dv);
    if constexpr (Top) bdf_lanes::store(top + i, bdf_lanes::load(d[K] + i));
    if constexpr (Copies) {
      bdf_lanes::store(out[3] + i, v);
      bdf_lanes::store(out[4] + i, dv);
    }
  }
  for (; i < n; ++i) {
    double v = d[0][i];
    double dv = 0.0;
    for (std::size_t l = 1; l <= K; ++l) {
      v += d[l][i] * prod[l];
      dv += d[l][i] * dprod[l];
    }
    y[i] = v;
    yp[i] = dv;
    if constexpr (Top) top[i] = d[K][i];
    if constexpr (Copies) {
      out[3][i] = v;
      out[4][i] = dv;
    }
  }
}

template <bool Copies, bool Top>
void predict_order(std::size_t k, std::size_t n, const double* const* d, const double* prod, const double* dprod,
                   double* const* out) {
  switch (k) {
    case 0: predict_kernel<0, Copies, Top>(n, d, prod, dprod, out); break;
    case 1: predict_kernel<1, Copies, Top>(n, d, prod, dprod, out); break;
    case 2: predict_kernel<2, Copies, Top>(n, d, prod, dprod, out); break;
    case 3: predict_kernel<3, Copies, Top>(n, d, prod, dprod, out); break;
    case 4: predict_kernel<4, Copies, Top>(n, d, prod, dprod, out); break;
    default: predict_kernel<5, Copies, Top>(n, d, prod, dprod, out); break;
  }
}

}  // namespace

void BdfDifferences::push(double t, std::span<const double> y) {
  const std::size_t n = y.size();
  const std::size_t count = std::min(kKept, t_.size() + 1);
  // The new point's copy is written by the pass below.
  std::vector<double> first = std::move(spare_);
  first.resize(n);
  std::array<double*, kKept> d{};
  std::array<double, kKept> den{};
  for (std::size_t j = 1; j < count; ++j) {
    d[j - 1] = d_[j - 1].data();
    den[j - 1] = t_[j - 1] - t;
  }
  switch (count) {
    case 1: push_kernel<1>(n, y.data(), first.data(), d.data(), den.data()); break;
    case 2: push_kernel<2>(n, y.data(), first.data(), d.data(), den.data()); break;
    case 3: push_kernel<3>(n, y.data(), first.data(), d.data(), den.data()); break;
    case 4: push_kernel<4>(n, y.data(), first.data(), d.data(), den.data()); break;
    case 5: push_kernel<5>(n, y.data(), first.data(), d.data(), den.data()); break;
    default: push_kernel<kKept>(n, y.data(), first.data(), d.data(), den.data()); break;
  }
  if (d_.size() >= count) {
    spare_ = std::move(d_.back());
    d_.pop_back();
  } else {
    spare_.clear();
  }
  d_.insert(d_.begin(), std::move(first));
  t_.insert(t_.begin(), t);
  if (t_.size() > kKept) t_.pop_back();
}

void BdfDifferences::predict(std::size_t order, double t_new, BdfPredictor& p, std::vector<double>* y_copy,
                             std::vector<double>* yp_copy) const {
  predict_into(order, t_new, p, true, y_copy, yp_copy);
}

void BdfDifferences::predict_path(std::size_t order, double t_new, BdfPredictor& p) const {
  predict_into(order, t_new, p, false, nullptr, nullptr);
}

void BdfDifferences::predict_into(std::size_t order, double t_new, BdfPredictor& p, bool with_top,
                                  std::vector<double>* y_copy, std::vector<double>* yp_copy) const {
  const std::size_t k = std::min(order, t_.size() - 1);
  const std::size_t n = d_[0].size();
  p.psi.resize(k + 1);
  for (std::size_t j = 0; j <= k; ++j) p.psi[j] = t_new - t_[j];
  double alpha = 0.0;
  for (std::size_t j = 0; j < k; ++j) alpha += 1.0 / p.psi[j];
  p.alpha = alpha;
  std::array<double, kKept> prod{};
  std::array<double, kKept> dprod{};
  std::array<const double*, kKept> d{};
  double running = 1.0;
  double drunning = 0.0;
  d[0] = d_[0].data();
  for (std::size_t l = 1; l <= k; ++l) {
    drunning = drunning * p.psi[l - 1] + running;
    running = running * p.psi[l - 1];
    prod[l] = running;
    dprod[l] = drunning;
    d[l] = d_[l].data();
  }
  p.y_pred.resize(n);
  p.yp_pred.resize(n);
  std::array<double*, 5> out = {p.y_pred.data(), p.yp_pred.data(), nullptr, nullptr, nullptr};
  if (!with_top) {
    predict_order<false, false>(k, n, d.data(), prod.data(), dprod.data(), out.data());
    return;
  }
  p.top_difference.resize(n);
  out[2] = p.top_difference.data();
  if (y_copy != nullptr && yp_copy != nullptr) {
    y_copy->resize(n);
    yp_copy->resize(n);
    out[3] = y_copy->data();
    out[4] = yp_copy->data();
    predict_order<true, true>(k, n, d.data(), prod.data(), dprod.data(), out.data());
  } else {
    predict_order<false, true>(k, n, d.data(), prod.data(), dprod.data(), out.data());
  }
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

namespace {

// The difference quotients of every colour, then the fixed entries, into
// `out`, from value tables that hold (y, y') at the slots: each colour moves
// only its own columns' slots, runs the rows its entries name (row_value(r,
// value) -> false on an error, whose text error_text() gives) and puts the
// slots back, so a Jacobian costs O(nnz) and not one full residual per
// colour.
template <typename RowValue, typename ErrorText>
kivo_core::Result<void, std::string> colour_quotients(
    std::span<const double> f0, std::span<const double> y, std::span<const double> yp, double alpha,
    std::span<const std::size_t> slots, std::span<const bool> is_diff, std::span<double> values,
    std::span<double> derivs, std::span<const std::vector<std::size_t>> color_groups,
    std::span<const std::vector<Position>> color_entries, std::span<const FixedEntry> fixed, std::vector<double>& f1,
    std::vector<Triplet>& out, RowValue row_value, ErrorText error_text) {
  // Each perturbed row's value is written before it is read; only colours
  // with entries perturb rows.
  auto restore = [&](std::size_t g) {
    for (std::size_t j : color_groups[g]) {
      values[slots[j]] = y[j];
      if (is_diff[j]) derivs[slots[j]] = yp[j];
    }
  };
  // The entries go over the list's storage from its start, as far as it
  // reaches (a list as long as the last one is rewritten in place, without
  // growing or clearing it), and the list is then cut to those written.
  std::size_t written = 0;
  auto put = [&](std::size_t r, std::size_t c, double value) {
    if (written < out.size()) {
      out[written] = Triplet{r, c, value};
    } else {
      out.push_back(Triplet{r, c, value});
    }
    ++written;
  };
  for (std::size_t g = 0; g < color_groups.size(); ++g) {
    // A colour without entries moves nothing that is read.
    if (color_entries[g].empty()) continue;
    f1.resize(f0.size());
    for (std::size_t j : color_groups[g]) {
      const double delta = fd_delta(y[j], yp[j], alpha);
      values[slots[j]] = y[j] + delta;
      if (is_diff[j]) derivs[slots[j]] = yp[j] + alpha * delta;
    }
    std::size_t last_row = std::numeric_limits<std::size_t>::max();
    for (const auto& [r, j] : color_entries[g]) {
      if (r == last_row) continue;
      last_row = r;
      if (!row_value(r, f1[r])) {
        restore(g);
        out.resize(written);
        return kivo_core::err(error_text());
      }
    }
    for (const auto& [r, j] : color_entries[g]) {
      const double value = (f1[r] - f0[r]) / fd_delta(y[j], yp[j], alpha);
      if (value != 0.0) put(r, j, value);
    }
    restore(g);
  }
  for (const FixedEntry& e : fixed) {
    const double value = e.dy + alpha * e.dyp;
    if (value != 0.0) put(e.row, e.col, value);
  }
  out.resize(written);
  return kivo_core::Ok{};
}

}  // namespace

kivo_core::Result<std::vector<Triplet>, std::string> assemble_bdf_colored_jacobian(
    std::span<const ForeignObject> foreign, double t, std::span<const double> y, std::span<const double> yp,
    double alpha, std::span<const double> base, std::span<const std::size_t> slots,
    std::span<const bool> is_diff, std::optional<std::size_t> time_slot, std::span<const EvalTape> tapes,
    std::span<const std::vector<std::size_t>> color_groups, std::span<const std::vector<Position>> color_entries,
    std::size_t capacity, std::span<double> values, std::span<double> derivs, std::span<double> y_work,
    std::span<double> yp_work, std::span<const FixedEntry> fixed) {
  // The unperturbed rows leave (y, y') in the value tables, which the
  // colours then move slot by slot.
  auto f0 = eval_bdf_tapes(foreign, t, y, yp, base, slots, is_diff, time_slot, tapes, values, derivs);
  if (!f0) return kivo_core::err(std::move(f0).error());
  const kivo_eval::Env env{values, derivs, kivo_eval::RuntimeContext::capture(foreign)};
  std::vector<double> f1;
  std::vector<Triplet> out;
  out.reserve(capacity);
  kivo_eval::EvalError error;
  auto row_value = [&](std::size_t r, double& value) {
    auto v = tapes[r].eval(env);
    if (!v) {
      error = std::move(v).error();
      return false;
    }
    value = *v;
    return true;
  };
  auto done = colour_quotients(*f0, y, yp, alpha, slots, is_diff, values, derivs, color_groups, color_entries,
                               fixed, f1, out, row_value, [&] { return kivo_eval::render(error); });
  if (!done) return kivo_core::err(std::move(done).error());
  // y_work and yp_work stay untouched: the perturbed values go straight into
  // the value tables.
  return out;
}

kivo_core::Result<void, std::string> assemble_bdf_colored_jacobian_into(
    const kivo_eval::Env& env, const kivo_eval::tape::RowProgram& program, kivo_eval::tape::TapeScratch& scratch,
    std::span<const double> y, std::span<const double> yp, double alpha, std::span<const std::size_t> slots,
    std::span<const bool> is_diff, std::span<double> values, std::span<double> derivs,
    std::span<const std::vector<std::size_t>> color_groups, std::span<const std::vector<Position>> color_entries,
    std::span<const FixedEntry> fixed, std::vector<double>& f0, std::vector<double>& f1, std::vector<Triplet>& out) {
  std::size_t failed = 0;
  // The unperturbed rows serve the difference quotients alone: without any,
  // a run that cannot fail is spared, and f0 is not even sized.
  bool quotients = false;
  for (std::size_t g = 0; g < color_groups.size(); ++g) quotients = quotients || !color_entries[g].empty();
  if (quotients || !program.cannot_fail(env)) {
    f0.resize(program.rows());
    if (!program.run(env, scratch, f0, failed)) {
      out.clear();
      return kivo_core::err(kivo_eval::render(scratch.error));
    }
  }
  auto row_value = [&](std::size_t r, double& value) { return program.run_row(env, scratch, r, value); };
  return colour_quotients(f0, y, yp, alpha, slots, is_diff, values, derivs, color_groups, color_entries, fixed, f1,
                          out, row_value, [&] { return kivo_eval::render(scratch.error); });
}

double wrms_norm(std::span<const double> v, std::span<const double> a, std::span<const double> b, double abstol,
                 double reltol) {
  double sum = 0.0;
  for (std::size_t i = 0; i < v.size(); ++i) sum += wrms_term(v[i], a[i], b[i], abstol, reltol);
  return rms_of(sum, v.size());
}

double max_magnitude(std::span<const double> v) {
  double m = 0.0;
  // m is never NaN, so `a > m ? a : m` is fmax(m, a) and compiles to one
  // max instruction.
  for (double x : v) {
    const double a = std::fabs(x);
    m = a > m ? a : m;
  }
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
