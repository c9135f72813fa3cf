/*
 * Damped Newton runs on a coupling vector, seeing the residuals only through callbacks. Input
 * checks come first; then each iteration evaluates the residuals, probes one coordinate at a time
 * for the Jacobian, solves the dense system and halves the step until the norm drops enough. The
 * best point is kept alongside the current one, and numerical breakdowns return it as a normal
 * result, whereas a callback without a value ends the whole solve with an error text.
 */
#include "kivo_solve/solve/ddm/coordination.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "kivo_core/num_text.hpp"
#include "kivo_solve/solve/env.hpp"
#include "kivo_solve/solve/linear.hpp"

namespace kivo_solve::solve::ddm {

namespace {

constexpr std::string_view kPrefix = "ddm_schur_solve_level2_schwarz: ";
// At most this many line-search trials (α from 1 down to 2^-39).
constexpr int kMaxTrials = 40;

// Where an evaluation happens, for the message of a failing function.
struct Context {
  enum Kind { Start, Current, Probe, Trial } kind = Start;
  uint32_t iter = 0;
  size_t col = 0;
  double alpha = 1.0;

  std::string text() const {
    switch (kind) {
      case Start: return "initial residual eval";
      case Current: return fmt::format("residual eval, iter {}", iter);
      case Probe: return fmt::format("FD+ probe, iter {}, col {}", iter, col);
      case Trial: return fmt::format("Armijo candidate, iter {}, alpha={}", iter, kivo_core::number_text(alpha));
    }
    return {};
  }
};

// Fills `out` with every residual at `y`, functions in index order.
kivo_core::Result<void, std::string> collect(std::span<const LinkResidual> fns, std::span<const double> y,
                                             std::vector<double>& out, const Context& ctx) {
  out.resize(fns.size());
  for (size_t i = 0; i < fns.size(); ++i) {
    // The first failing function ends the loop, leaving `out` only partly updated, so callers must
    // not use it after an error.
    const std::optional<double> v = fns[i](y);
    if (!v) return kivo_core::err(fmt::format("{}zone {} failed ({})", kPrefix, i, ctx.text()));
    out[i] = *v;
  }
  return kivo_core::Ok{};
}

}  // namespace

kivo_core::Result<CoordinationResult, std::string> ddm_schur_solve_level2_schwarz(
    std::span<const LinkResidual> residuals, std::span<const double> y0, double tol, uint32_t max_iter) {
  using env::all_finite;
  if (residuals.empty()) return kivo_core::err(fmt::format("{}k=0 (no subdomains)", kPrefix));
  if (y0.empty()) return kivo_core::err(fmt::format("{}coord_dim=0 (empty coord)", kPrefix));
  for (size_t i = 0; i < y0.size(); ++i)
    if (!std::isfinite(y0[i]))
      return kivo_core::err(fmt::format("{}non-finite y0[{}] = {}", kPrefix, i, kivo_core::number_text(y0[i])));
  if (!(std::isfinite(tol) && tol > 0.0))
    return kivo_core::err(fmt::format("{}tol={} must be positive finite", kPrefix, kivo_core::number_text(tol)));

  const size_t n = y0.size();
  const size_t k = residuals.size();
  std::vector<double> y(y0.begin(), y0.end());
  std::vector<double> r;
  KIVO_TRY(collect(residuals, y, r, Context{}));
  CoordinationResult best{y, norm2(r), 0, false};
  // Moves `best` out, so it may be called only once, directly in a return. Convergence is judged
  // on the best norm, not the latest one.
  const auto stop = [&best, tol](uint32_t iterations) {
    best.iterations = iterations;
    best.converged = best.residual < tol;
    return std::move(best);
  };
  // A non-finite residual at the start is not an error: the caller gets y0 back with zero
  // iterations.
  if (!std::isfinite(best.residual) || !all_finite(r)) return stop(0);
  if (best.residual < tol || max_iter == 0) return stop(0);

  std::vector<double> probe(n);
  std::vector<double> r_probe;
  std::vector<double> cand(n);
  std::vector<double> r_cand;
  std::vector<std::vector<double>> jac(k, std::vector<double>(n));
  for (uint32_t m = 1; m <= max_iter; ++m) {
    KIVO_TRY(collect(residuals, y, r, Context{Context::Current, m}));
    const double rho = norm2(r);
    // Iteration m has not completed here, so m - 1 is reported, as in the other early exits of
    // this loop.
    if (!std::isfinite(rho) || !all_finite(r)) return stop(m - 1);

    for (size_t j = 0; j < n; ++j) {
      // The floor of 1 keeps the step usable near zero: y = 0.5 gives 1e-7, y = -200 gives 2e-5.
      const double h = COORD_FD_STEP * std::max(std::fabs(y[j]), 1.0);
      std::copy(y.begin(), y.end(), probe.begin());
      probe[j] += h;
      KIVO_TRY(collect(residuals, probe, r_probe, Context{Context::Probe, m, j}));
      for (size_t i = 0; i < k; ++i) {
        const double d = (r_probe[i] - r[i]) / h;
        if (!std::isfinite(d)) return stop(m - 1);
        jac[i][j] = d;
      }
    }
    // Solves J·delta = r, which is why the candidate below subtracts delta.
    auto step = linear::solve_dense(jac, r);
    if (!step.ok() || step->size() != n || !all_finite(*step)) return stop(m - 1);
    const std::vector<double>& delta = *step;

    double alpha = 1.0;
    bool accepted = false;
    double cand_norm = 0.0;
    for (int trial = 0; trial < kMaxTrials; ++trial) {
      for (size_t j = 0; j < n; ++j) cand[j] = y[j] - alpha * delta[j];
      // A candidate that overflowed is never passed to the callbacks; the step is just halved.
      if (all_finite(cand)) {
        KIVO_TRY(collect(residuals, cand, r_cand, Context{Context::Trial, m, 0, alpha}));
        cand_norm = norm2(r_cand);
        // With rho = 10 and alpha = 1 the new norm must be below 9.999; smaller steps need
        // proportionally less decrease.
        if (std::isfinite(cand_norm) && all_finite(r_cand) && cand_norm < (1.0 - COORD_ARMIJO * alpha) * rho) {
          accepted = true;
          break;
        }
      }
      alpha *= 0.5;
      // Both limits agree: trial 40 uses 2^-39, about 1.8e-12, and the next halving gives 9.1e-13,
      // below the floor.
      if (!(alpha > COORD_ALPHA_MIN)) break;
    }
    if (!accepted) return stop(m - 1);

    // `cand` receives the old y as scratch space; each trial overwrites all of it before use.
    y.swap(cand);
    // An accepted norm is below rho, so this holds whenever the callbacks repeat their values for
    // the same input.
    if (cand_norm < best.residual || m == 1) {
      best.y = y;
      best.residual = cand_norm;
    }
    if (cand_norm < tol) return stop(m);
  }
  return stop(max_iter);
}

}  // namespace kivo_solve::solve::ddm
