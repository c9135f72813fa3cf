/*
 * Answers receding-horizon control problems by turning simulated responses into a small quadratic
 * program and solving that directly. Roll-outs through the DaeCache give baseline outputs and a
 * sensitivity per decision; these become a Hessian and a gradient, which the active-set solver
 * minimises with the help of dense elimination. The linear and box paths first probe whether the
 * response is affine, while the SQP path linearises again around its current iterate. Unmet entry
 * conditions and failed roll-outs give NoAnswer, whereas failures with a reason, such as a
 * singular matrix, give Declined. The structural smoothness test at the end stands apart and is
 * not called by the solvers here.
 */
#include "kivo_task/optimize/qp_sqp.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "kivo_task/optimize/mpc.hpp"

namespace kivo_task::optimize::qp_sqp {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kEps = 2.220446049250313e-16;

FastPathResult no_answer() { return FastPathResult{FastPathResult::NoAnswer{}}; }
FastPathResult declined(MpcDecline d) { return FastPathResult{FastPathResult::Declined{d}}; }
FastPathResult solved(std::vector<double> u) { return FastPathResult{FastPathResult::Solved{std::move(u)}}; }

// lo <= x <= hi, NaN kept.
double clamp_keep_nan(double v, double a, double b) {
  // Both comparisons are false for NaN, so a NaN value reaches the last return and is not silently
  // replaced by a bound.
  if (v < a) return a;
  if (v > b) return b;
  return v;
}

// The programs posed below limit just the inputs, so the three roll-out paths give no answer when
// a target carries an output limit.
bool has_bounds(std::span<const MpcTarget> targets) {
  return std::any_of(targets.begin(), targets.end(), [](const MpcTarget& t) { return t.lower || t.upper; });
}

// Entry o belongs to targets[o], an order that the cost and sensitivity loops rely on. Each index
// must lie inside the state vector.
std::vector<double> outputs_of(const std::vector<double>& x, std::span<const MpcTarget> targets) {
  std::vector<double> row;
  row.reserve(targets.size());
  for (const MpcTarget& t : targets) row.push_back(x[t.index]);
  return row;
}

// steps·factor, or nothing when it does not fit.
std::optional<uint64_t> scaled_steps(uint64_t steps, uint64_t factor) {
  // Dividing the maximum avoids overflowing in the check itself. The factor must not be zero;
  // callers pass 3 or 5.
  if (steps > std::numeric_limits<uint64_t>::max() / factor) return std::nullopt;
  return steps * factor;
}

// Indexed as step, target, decision. The zeros matter: a decision cannot affect earlier steps, and
// the callers never write those entries.
Sens zero_sens(uint64_t n, size_t targets, uint64_t cols) {
  return Sens(n, std::vector<std::vector<double>>(targets, std::vector<double>(cols, 0.0)));
}

}  // namespace

std::string_view decline_text(MpcDecline d) {
  switch (d) {
    case MpcDecline::SingularK:
      return "K numerically singular (scaled-pivot test)";
    case MpcDecline::ActiveSetCap:
      return "active-set hit the iteration cap without a KKT point (cycling)";
    case MpcDecline::NonFinite:
      return "non-finite value in or out of the QP solve";
    case MpcDecline::SqpStalled:
      return "SQP stalled: no convergence and no improvement over the warm start";
    case MpcDecline::NonSmoothHorizon:
      return "non-smooth horizon map (if/min/max/saturation/PFO) — affine fast path not trusted";
  }
  return "";
}

// Eliminates on a copy with b appended as column n, then substitutes backwards, so the inputs stay
// unchanged. An empty system succeeds with an empty vector.
std::optional<std::vector<double>> gauss_solve(const Matrix& a, std::span<const double> b) {
  const size_t n = a.size();
  if (n == 0) return std::vector<double>{};
  double s = 0.0;
  for (const auto& row : a)
    for (size_t j = 0; j < n; ++j)
      if (!std::isnan(row[j])) s = std::max(s, std::abs(row[j]));
  // An all-zero matrix has no usable scale, and an infinite entry would make the pivot floor
  // infinite.
  if (s == 0.0 || std::isinf(s)) return std::nullopt;
  Matrix m(n, std::vector<double>(n + 1));
  for (size_t i = 0; i < n; ++i) {
    std::copy(a[i].begin(), a[i].begin() + static_cast<std::ptrdiff_t>(n), m[i].begin());
    m[i][n] = b[i];
  }
  // The floor follows the largest entry, so multiplying the whole matrix by a constant hardly
  // changes the verdict. For n = 2 and a largest entry of 4 it is about 1.8e-15.
  const double floor = static_cast<double>(n) * kEps * s;
  for (size_t k = 0; k < n; ++k) {
    size_t p = k;
    for (size_t i = k + 1; i < n; ++i)
      if (std::abs(m[i][k]) > std::abs(m[p][k])) p = i;
    // Written as a negated >= so that a NaN pivot is refused as well.
    if (!(std::abs(m[p][k]) >= floor)) return std::nullopt;
    std::swap(m[k], m[p]);
    for (size_t i = k + 1; i < n; ++i) {
      const double f = m[i][k] / m[k][k];
      for (size_t c = k; c <= n; ++c) m[i][c] -= m[k][c] * f;
    }
  }
  std::vector<double> x(n);
  // The decrement sits in the condition because the index is unsigned; the loop runs from n - 1
  // down to 0 without wrapping.
  for (size_t i = n; i-- > 0;) {
    double sum = 0.0;
    for (size_t j = i + 1; j < n; ++j) sum += m[i][j] * x[j];
    x[i] = (m[i][n] - sum) / m[i][i];
  }
  if (std::any_of(x.begin(), x.end(), [](double v) { return !std::isfinite(v); })) return std::nullopt;
  return x;
}

kivo_core::Result<std::vector<double>, MpcDecline> solve_box_qp_active(const Matrix& h, std::span<const double> g,
                                                                       std::span<const double> lo,
                                                                       std::span<const double> hi) {
  return solve_box_qp_active_max(h, g, lo, hi, 2000);
}

// Starts at the unconstrained minimiser clamped into the box. Each pass either moves the free
// variables towards their own minimum, stopping at the first bound hit, or frees one bound
// variable whose gradient points inwards. With H = 2, g = -4 and box [0, 1], the start 2 is
// clamped to 1; the gradient there is -2, which pushes against the upper bound, so 1 is returned.
kivo_core::Result<std::vector<double>, MpcDecline> solve_box_qp_active_max(const Matrix& h,
                                                                           std::span<const double> g,
                                                                           std::span<const double> lo,
                                                                           std::span<const double> hi,
                                                                           uint64_t max_iter) {
  using kivo_core::err;
  const size_t n = g.size();
  for (size_t i = 0; i < n; ++i) {
    // Infinite bounds are allowed and mean no limit, but NaN bounds are not.
    if (!std::isfinite(g[i]) || std::isnan(lo[i]) || std::isnan(hi[i])) return err(MpcDecline::NonFinite);
    for (size_t j = 0; j < n; ++j)
      if (!std::isfinite(h[i][j])) return err(MpcDecline::NonFinite);
  }
  std::vector<double> neg_g(n);
  for (size_t i = 0; i < n; ++i) neg_g[i] = -g[i];
  // The full matrix must pass the pivot test here, even if bounds later fix most variables.
  auto start = gauss_solve(h, neg_g);
  if (!start) return err(MpcDecline::SingularK);
  std::vector<double> x = std::move(*start);
  double gmax = 1.0;
  for (size_t i = 0; i < n; ++i) {
    x[i] = clamp_keep_nan(x[i], lo[i], hi[i]);
    gmax = std::max(gmax, std::abs(g[i]));
  }
  // The tolerance grows with the gradient but never falls below 1e-8: a largest |g| of 500 gives
  // 5e-6.
  const double tol = 1e-8 * gmax;
  std::vector<int> state(n);
  // -1 means at the lower bound, 1 at the upper and 0 free. The lower bound is tested first, so a
  // variable with equal bounds counts as lower.
  auto classify = [&](size_t i) {
    if (x[i] <= lo[i] + 1e-10) return -1;
    if (x[i] >= hi[i] - 1e-10) return 1;
    return 0;
  };
  for (size_t i = 0; i < n; ++i) state[i] = classify(i);

  std::vector<size_t> free, release;
  std::vector<double> grad(n), rhs;
  Matrix hff;
  for (uint64_t iter = 0; iter < max_iter; ++iter) {
    free.clear();
    for (size_t i = 0; i < n; ++i)
      if (state[i] == 0) free.push_back(i);
    for (size_t i = 0; i < n; ++i) {
      double s = g[i];
      for (size_t j = 0; j < n; ++j) s += h[i][j] * x[j];
      grad[i] = s;
    }
    release.clear();
    // At an upper bound a positive gradient means that lowering x reduces the cost; at a lower
    // bound the signs are reversed.
    for (size_t i = 0; i < n; ++i)
      if ((state[i] == 1 && grad[i] > tol) || (state[i] == -1 && grad[i] < -tol)) release.push_back(i);
    if (!free.empty()) {
      const size_t f = free.size();
      hff.assign(f, std::vector<double>(f));
      rhs.assign(f, 0.0);
      for (size_t p = 0; p < f; ++p) {
        // The reduced system holds just the free variables. The effect of the fixed ones is
        // already contained in the gradient.
        for (size_t q = 0; q < f; ++q) hff[p][q] = h[free[p]][free[q]];
        rhs[p] = -grad[free[p]];
      }
      auto d = gauss_solve(hff, rhs);
      if (!d) return err(MpcDecline::SingularK);
      double dmax = 0.0;
      for (const double v : *d) dmax = std::max(dmax, std::abs(v));
      if (dmax >= tol) {
        // The full step is cut to the first bound in its way: from 0.5 with upper bound 1 and
        // direction 2, the ratio is 0.25. Components within the tolerance set no ratio, and the
        // clamp below catches them.
        double alpha = 1.0;
        for (size_t p = 0; p < f; ++p) {
          const size_t i = free[p];
          const double dp = (*d)[p];
          double ratio = std::numeric_limits<double>::quiet_NaN();
          if (dp > tol) ratio = (hi[i] - x[i]) / dp;
          else if (dp < -tol) ratio = (lo[i] - x[i]) / dp;
          if (!std::isnan(ratio)) alpha = std::min(alpha, ratio);
        }
        for (size_t p = 0; p < f; ++p) x[free[p]] += alpha * (*d)[p];
        // Clamping removes rounding overshoot before the states are set again, so the variable
        // that stopped the step leaves the free set in the next pass.
        for (size_t i = 0; i < n; ++i) {
          x[i] = clamp_keep_nan(x[i], lo[i], hi[i]);
          state[i] = classify(i);
        }
        // The release list was computed at the old x, so it must not be used after a move; the
        // next pass rebuilds it.
        continue;
      }
    }
    // The free variables are stationary and no fixed variable gains by leaving its bound, so x is
    // the solution.
    if (release.empty()) return x;
    // If all candidates sit at upper bounds, the largest gradient wins and ties go to the last.
    // Otherwise the smallest wins and ties go to the first, so a lower-bound gradient of -2 is
    // chosen over an upper-bound gradient of 4.
    const bool all_upper =
        std::all_of(release.begin(), release.end(), [&](size_t i) { return state[i] == 1; });
    size_t pick = release.front();
    for (const size_t i : release) {
      if (all_upper ? grad[i] >= grad[pick] : grad[i] < grad[pick]) pick = i;
    }
    // The state is set directly, because x still lies on the bound and classify would fix it again
    // at once.
    state[pick] = 0;
  }
  return err(MpcDecline::ActiveSetCap);
}

// Builds the weighted squared-error cost in the inputs u, rewrites it in the moves between
// successive inputs, solves for the moves under the rate limit and adds them up again. The factors
// of 2 match the ½xᵀHx form of the solver.
FastPathResult mpc_qp_from_affine(uint64_t n, std::span<const MpcTarget> targets, const Matrix& y0, const Sens& sens,
                                  const std::optional<std::vector<double>>& u_lin, double u_prev, double rate,
                                  double u_min, double u_max, double terminal_factor) {
  Matrix hu(n, std::vector<double>(n, 0.0));
  std::vector<double> gu(n, 0.0);
  for (size_t o = 0; o < targets.size(); ++o) {
    for (uint64_t k = 0; k < n; ++k) {
      const double w = targets[o].weight * (k + 1 == n ? terminal_factor : 1.0);
      const auto& s = sens[k][o];
      const double r = y0[k][o] - targets[o].setpoint;
      for (uint64_t a = 0; a < n; ++a) {
        if (s[a] == 0.0) continue;
        gu[a] += 2 * w * r * s[a];
        for (uint64_t b = 0; b < n; ++b) hu[a][b] += 2 * w * s[a] * s[b];
      }
    }
  }
  // u = u_prev + L·Δ with L lower-triangular ones: (Hu·L)[a][j] = Σ_{b>=j} Hu[a][b].
  Matrix hl(n, std::vector<double>(n, 0.0));
  // A running sum from the right performs the product with L: a row 1, 2, 3 becomes 6, 5, 3.
  for (uint64_t a = 0; a < n; ++a) {
    double acc = 0.0;
    for (uint64_t j = n; j-- > 0;) {
      acc += hu[a][j];
      hl[a][j] = acc;
    }
  }
  Matrix kmat(n, std::vector<double>(n, 0.0));
  for (uint64_t j = 0; j < n; ++j) {
    for (uint64_t c = 0; c < n; ++c) {
      double acc = 0.0;
      for (uint64_t i = j; i < n; ++i) acc += hl[i][c];  // (Lᵀ)[j][i] = 1 for i >= j
      kmat[j][c] = acc;
    }
  }
  // This is the gradient with all moves zero, when every input equals u_prev. Without u_lin the
  // model is taken around zero input.
  std::vector<double> shifted(n);
  for (uint64_t a = 0; a < n; ++a) {
    double c = 0.0;
    for (uint64_t b = 0; b < n; ++b) c += hu[a][b] * (u_prev - (u_lin ? (*u_lin)[b] : 0.0));
    shifted[a] = gu[a] + c;
  }
  std::vector<double> q(n);
  for (uint64_t j = 0; j < n; ++j) {
    double acc = 0.0;
    for (uint64_t i = j; i < n; ++i) acc += shifted[i];
    q[j] = acc;
  }
  std::vector<double> lo(n, -rate), hi(n, rate);
  // The absolute box narrows just the first move; the later ones are held by the rate alone. With
  // u_prev = 4, rate = 2 and u_max = 5, the first move may reach at most 1. A NaN difference
  // leaves the rate limit in place.
  const double lo_box = u_min - u_prev, hi_box = u_max - u_prev;
  if (!std::isnan(lo_box)) lo[0] = std::max(lo[0], lo_box);
  if (!std::isnan(hi_box)) hi[0] = std::min(hi[0], hi_box);
  // The previous input lies too far outside the box to return in one move: u_prev = 10, rate = 1
  // and u_max = 5 give the empty range from -1 to -5.
  if (lo[0] > hi[0]) return no_answer();
  auto delta = solve_box_qp_active(kmat, q, lo, hi);
  if (!delta) return declined(delta.error());
  std::vector<double> u(n);
  // Moves become inputs by accumulation: from 4, the moves 1 and -2 give 5 and 3.
  double acc = u_prev;
  for (uint64_t i = 0; i < n; ++i) {
    acc += (*delta)[i];
    u[i] = acc;
  }
  return solved(std::move(u));
}

namespace {

using mpc::integrate_interval_multi;
using mpc::mpc_rollout_targets;

// Three constant-input trajectories (0, 1, 2) from x0: the start states of
// the zero trajectory, its outputs Y, or nothing when an interval fails or the
// response is not affine by `affine`.
template <class AffineTest>
bool probe(DaeCache& cache, std::span<const kivo_core::SymId> inputs, const std::vector<double>& x0, double t0,
           double dt, uint64_t steps, uint64_t n, std::span<const MpcTarget> targets, const AffineTest& affine,
           std::vector<std::vector<double>>& states, Matrix& y) {
  std::array<std::vector<double>, 3> x{x0, x0, x0};
  std::vector<double> u(inputs.size());
  states.clear();
  y.clear();
  for (uint64_t k = 0; k < n; ++k) {
    // Saved before integrating, so states[k] is where interval k begins; the pulse roll-outs start
    // from it.
    states.push_back(x[0]);
    for (int level = 0; level < 3; ++level) {
      std::fill(u.begin(), u.end(), static_cast<double>(level));
      auto next = integrate_interval_multi(cache, inputs, u, t0, dt, x[level], steps);
      if (!next) return false;
      x[level] = std::move(next).value();
    }
    const auto y0 = outputs_of(x[0], targets), y1 = outputs_of(x[1], targets), y2 = outputs_of(x[2], targets);
    // Every target is checked at each interval, so a non-affine response ends the probe early. The
    // output lists are then only partly filled and must be ignored.
    for (size_t o = 0; o < targets.size(); ++o)
      if (!affine(y0[o], y1[o], y2[o])) return false;
    y.push_back(y0);
  }
  return true;
}

// Plain cost and the cost with the last step weighted by `terminal`.
std::pair<double, double> costs(const Matrix& rows, std::span<const MpcTarget> targets) {
  double j = 0.0, jw = 0.0;
  for (size_t k = 0; k < rows.size(); ++k) {
    // The factor equals the terminal factor that mpc_sqp hands to its QP. The two must change
    // together, or the weighted cost no longer measures what the QP minimises.
    const double f = k + 1 == rows.size() ? 1000.0 : 1.0;
    for (size_t o = 0; o < targets.size(); ++o) {
      const double d = rows[k][o] - targets[o].setpoint;
      j += targets[o].weight * d * d;
      jw += f * targets[o].weight * d * d;
    }
  }
  return {j, jw};
}

}  // namespace

// Finds the response to each input by simulation: the zero-input run is the baseline, and one unit
// pulse per interval gives a sensitivity column. This holds just for an affine response, so the
// probe must come first.
FastPathResult mpc_linear_qp(DaeCache& cache, std::span<const kivo_core::SymId> inputs, const std::vector<double>& x0,
                             double t0, double dt, uint64_t steps_per_interval, uint64_t n, double u_prev, double rate,
                             double u_min, double u_max, std::span<const MpcTarget> targets) {
  if (!(n <= 30 && std::isfinite(rate) && rate > 0)) return no_answer();
  if (has_bounds(targets)) return no_answer();
  const auto s = scaled_steps(steps_per_interval, 5);
  if (!s) return no_answer();
  std::vector<std::vector<double>> states;
  Matrix y;
  // The output at level 2 must continue the line through levels 0 and 1: outputs 3, 5, 7 pass
  // because 2 · 5 - 3 = 7. The floor of 1.0 keeps the tolerance meaningful near zero.
  const auto affine = [](double y0, double y1, double y2) {
    return !(std::abs(y2 - (2 * y1 - y0)) > 1e-9 * std::max({std::abs(y2), std::abs(y1), std::abs(y0), 1.0}));
  };
  if (!probe(cache, inputs, x0, t0, dt, *s, n, targets, affine, states, y)) return no_answer();
  Sens sens = zero_sens(n, targets.size(), n);
  std::vector<double> pulse;
  for (uint64_t j = 0; j < n; ++j) {
    // The pulse covers just the rest of the horizon. For n = 3 and j = 1 it is {1, 0}, and its two
    // rows fill steps 1 and 2 of column 1.
    pulse.assign(n - j, 0.0);
    pulse[0] = 1.0;
    const auto rows = mpc_rollout_targets(cache, inputs, pulse, t0, dt, *s, states[j], targets);
    if (!rows) return no_answer();
    for (uint64_t i = 0; i < n - j; ++i)
      for (size_t o = 0; o < targets.size(); ++o) sens[j + i][o][j] = (*rows)[i][o] - y[j + i][o];
  }
  return mpc_qp_from_affine(n, targets, y, sens, std::nullopt, u_prev, rate, u_min, u_max, 1.0);
}

// Treats each input in each interval as a separate unknown, stored in column c * n + j; with n =
// 3, input 1 at step 2 is column 5. There must be a box for every input.
FastPathResult mpc_box_qp_multi(DaeCache& cache, std::span<const kivo_core::SymId> inputs,
                                const std::vector<double>& x0, double t0, double dt, uint64_t steps_per_interval,
                                uint64_t n, std::span<const Box> boxes, std::span<const MpcTarget> targets) {
  const uint64_t m = inputs.size();
  if (!(m >= 1 && n >= 1 && m * n <= 30)) return no_answer();
  if (has_bounds(targets)) return no_answer();
  const auto s = scaled_steps(steps_per_interval, 5);
  if (!s) return no_answer();
  std::vector<std::vector<double>> states;
  Matrix y;
  // Much looser than the single-input test: outputs 0, 1, 2.003 deviate by 0.003 and pass, since
  // the limit is about 0.004.
  const auto affine = [](double y0, double y1, double y2) {
    return !(std::abs(y2 - 2 * y1 + y0) > 0.001 * (std::abs(y2) + std::abs(y1) + std::abs(y0) + 1));
  };
  if (!probe(cache, inputs, x0, t0, dt, *s, n, targets, affine, states, y)) return no_answer();
  const uint64_t cols = m * n;
  Sens sens = zero_sens(n, targets.size(), cols);
  std::vector<double> u(m);
  for (uint64_t c = 0; c < m; ++c) {
    for (uint64_t j = 0; j < n; ++j) {
      std::vector<double> x = states[j];
      for (uint64_t k = j; k < n; ++k) {
        // The buffer is shared by all runs, so it is cleared at each interval; input c is 1 in
        // interval j alone.
        std::fill(u.begin(), u.end(), 0.0);
        if (k == j) u[c] = 1.0;
        auto next = integrate_interval_multi(cache, inputs, u, t0, dt, x, *s);
        if (!next) return no_answer();
        x = std::move(next).value();
        for (size_t o = 0; o < targets.size(); ++o) sens[k][o][c * n + j] = x[targets[o].index] - y[k][o];
      }
    }
  }
  Matrix h(cols, std::vector<double>(cols, 0.0));
  std::vector<double> g(cols, 0.0);
  for (size_t o = 0; o < targets.size(); ++o) {
    const double w = targets[o].weight;
    for (uint64_t k = 0; k < n; ++k) {
      const auto& sk = sens[k][o];
      const double r = y[k][o] - targets[o].setpoint;
      for (uint64_t a = 0; a < cols; ++a) {
        if (sk[a] == 0.0) continue;
        g[a] += 2 * w * r * sk[a];
        for (uint64_t b = 0; b < cols; ++b) h[a][b] += 2 * w * sk[a] * sk[b];
      }
    }
  }
  double diag = 0.0;
  for (uint64_t i = 0; i < cols; ++i) diag = std::max(diag, std::abs(h[i][i]));
  // A decision without effect on any target would leave a zero row and fail the pivot test. The
  // small diagonal term prevents this, and its floor covers an all-zero matrix. A largest diagonal
  // of 400 adds 4e-6.
  const double ridge = std::max(1e-8 * diag, 1e-10);
  for (uint64_t i = 0; i < cols; ++i) h[i][i] += ridge;
  std::vector<double> lo(cols), hi(cols);
  for (uint64_t c = 0; c < m; ++c) {
    // The negated form refuses a NaN bound as well as a reversed box, while equal bounds remain
    // valid.
    if (!(boxes[c].lo <= boxes[c].hi)) return declined(MpcDecline::NonFinite);
    for (uint64_t k = 0; k < n; ++k) {
      lo[c * n + k] = boxes[c].lo;
      hi[c * n + k] = boxes[c].hi;
    }
  }
  auto x = solve_box_qp_active(h, g, lo, hi);
  if (!x) return declined(x.error());
  return solved(std::move(x).value());
}

// A quarter of the rate, kept between 0.001 and 0.5: a rate of 1 gives 0.25 and a rate of 4 gives
// 0.5.
double sqp_difference_step(double rate) { return std::max(std::min(0.25 * rate, 0.5), 0.001); }

// Each pass rolls out the current inputs, measures sensitivities by forward differences, solves
// the QP around them and simulates its answer. The second pass always returns. The warm start must
// hold n values.
FastPathResult mpc_sqp(DaeCache& cache, std::span<const kivo_core::SymId> inputs, const std::vector<double>& x0,
                       double t0, double dt, uint64_t steps_per_interval, uint64_t n, double u_prev, double rate,
                       double u_min, double u_max, std::span<const MpcTarget> targets,
                       std::span<const double> warm_start) {
  if (!(n <= 30 && std::isfinite(rate) && rate > 0)) return no_answer();
  if (has_bounds(targets)) return no_answer();
  const auto s = scaled_steps(steps_per_interval, 3);
  if (!s) return no_answer();
  std::vector<double> u(warm_start.begin(), warm_start.end());
  std::vector<double> best = u;
  double best_j = kInf, m_min = kInf, jw_before = kInf, jw_prev = kInf;
  const double h = sqp_difference_step(rate);
  bool first = true;
  std::vector<std::vector<double>> states(n);
  Matrix y(n);
  for (;;) {
    // The roll-out of the current iterate: start states and outputs of every interval.
    std::vector<double> x = x0;
    for (uint64_t j = 0; j < n; ++j) {
      states[j] = x;
      auto next = integrate_interval_multi(cache, inputs, std::span<const double>(&u[j], 1), t0, dt, x, *s);
      if (!next) return no_answer();
      x = std::move(next).value();
      y[j] = outputs_of(x, targets);
    }
    jw_before = jw_prev;
    const auto [j_u, jw_u] = costs(y, targets);
    // The best inputs are ranked by the plain cost, not the weighted one. The strict comparison
    // keeps the earlier inputs on a tie.
    if (j_u < best_j) {
      best = u;
      best_j = j_u;
    }
    Sens sens = zero_sens(n, targets.size(), n);
    for (uint64_t j = 0; j < n; ++j) {
      // Only interval j and those after it react to a change at j, so the run starts from the
      // saved state and bumps just the first entry.
      std::vector<double> tail(u.begin() + static_cast<std::ptrdiff_t>(j), u.end());
      tail[0] += h;
      const auto rows = mpc_rollout_targets(cache, inputs, tail, t0, dt, *s, states[j], targets);
      if (!rows) return no_answer();
      for (uint64_t i = 0; i < n - j; ++i)
        for (size_t o = 0; o < targets.size(); ++o) sens[j + i][o][j] = ((*rows)[i][o] - y[j + i][o]) / h;
    }
    // Passing u as the linearisation point is essential, because y and sens were measured around
    // it and not around zero input.
    const FastPathResult qp = mpc_qp_from_affine(n, targets, y, sens, u, u_prev, rate, u_min, u_max, 1000.0);
    if (qp.declined()) return qp;
    const auto* cand = qp.solved();
    if (cand == nullptr) return no_answer();
    // The QP only predicts outputs from the linear model, so the candidate is simulated in full
    // before its cost counts.
    const auto rows = mpc_rollout_targets(cache, inputs, *cand, t0, dt, *s, x0, targets);
    if (!rows) return no_answer();
    const auto [j_c, jw_c] = costs(*rows, targets);
    if (j_c < best_j) {
      best = *cand;
      best_j = j_c;
    }
    double step = 0.0;
    for (uint64_t i = 0; i < n; ++i) step = std::max(step, std::abs((*cand)[i] - u[i]));
    u = *cand;
    // A largest input change of at most 0.001 counts as converged, even in the first pass. The
    // result is the best inputs seen, which may be the warm start itself.
    if (step <= 0.001) return solved(std::move(best));
    m_min = std::min({m_min, jw_u, jw_c});
    jw_prev = jw_u;
    if (first) {
      first = false;
      continue;
    }
    // By now jw_before is the weighted cost of the warm start. If that was 100 and a later run
    // reached 80, the best inputs are returned; if none fell below 100, the path declines.
    if (m_min < jw_before) return solved(std::move(best));
    return declined(MpcDecline::SqpStalled);
  }
}

// Walks the tree and stops at the first suspect construct. It judges by structure alone, so `abs`
// of a constant also counts as non-smooth.
bool horizon_map_nonsmooth(const kivo_core::RExpr& root) {
  using namespace kivo_core::rexpr;
  // A call with an unlisted, undotted name is taken as smooth and just its arguments are searched,
  // so a new non-smooth function must be added here and the array size raised.
  static constexpr std::array<std::string_view, 19> kNonSmooth = {
      "==",  "!=",  "lt",  "le",  "gt",   "ge",   "abs",  "min",   "max",    "mid",
      "mod", "sat", "pre", "sign", "ceil", "floor", "clamp", "integer", "relaxation"};
  // An explicit stack, so deep expressions cannot exhaust the call stack.
  std::vector<const kivo_core::RExpr*> stack{&root};
  const auto push_operands = [&](const auto& binary) {
    stack.push_back(&binary.left);
    stack.push_back(&binary.right);
  };
  while (!stack.empty()) {
    const kivo_core::RExpr& e = *stack.back();
    stack.pop_back();
    switch (e.kind()) {
      case Kind::Const:
      case Kind::Bool:
      case Kind::Sym:
      case Kind::Der:
        break;
      case Kind::OpaqueDerivative:
        for (const auto& a : e.get<OpaqueDerivative>().args) stack.push_back(&a);
        break;
      case Kind::Neg:
        stack.push_back(&e.get<Neg>().operand);
        break;
      case Kind::Add:
        push_operands(e.get<Add>());
        break;
      case Kind::Sub:
        push_operands(e.get<Sub>());
        break;
      case Kind::Mul:
        push_operands(e.get<Mul>());
        break;
      case Kind::Div:
        push_operands(e.get<Div>());
        break;
      case Kind::Pow:
        push_operands(e.get<Pow>());
        break;
      case Kind::IfElse:
        return true;
      case Kind::Call: {
        const Call& c = e.get<Call>();
        // A dotted name is refused outright, without looking at its arguments.
        if (c.name.find('.') != std::string::npos) return true;
        if (std::find(kNonSmooth.begin(), kNonSmooth.end(), c.name) != kNonSmooth.end()) return true;
        for (const auto& a : c.args) stack.push_back(&a);
        break;
      }
    }
  }
  return false;
}

}  // namespace kivo_task::optimize::qp_sqp
