// Pseudo-transient continuation on the causal form, and its entry on a flat
// model (lowering, structure gate, causal plan).
#include "kivo_solve/solve/ptc.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "kivo_core/num_text.hpp"
#include "kivo_core/profile.hpp"
#include "kivo_solve/solve/homotopy.hpp"
#include "kivo_solve/solve/init.hpp"
#include "kivo_solve/solve/newton.hpp"
#include "kivo_solve/solve/symbolic/symjac.hpp"
#include "kivo_structure/causal.hpp"
#include "kivo_structure/lowering.hpp"

namespace kivo_solve::solve::ptc {

using kivo_core::err;
using kivo_core::Result;
using homotopy::detail::all_finite;
using homotopy::detail::gather;
using homotopy::detail::jacobian_answer;
using homotopy::detail::residual_norm;
using VecResult = Result<std::vector<double>, SolveError>;

namespace {

constexpr double kDtFloor = 1e-4;       // smallest first step
constexpr double kCapHigh = 10.0;       // step cap while the residual is large
constexpr double kLargeResidual = 1e4;  // above this the cap is kCapHigh
constexpr double kShrink = 0.25;        // step factor after a rejected step
constexpr double kDtCollapse = 1e-6;    // below this the stepping gives up
constexpr double kPolishDt = 1e4;       // a step this large tries the polish
constexpr double kConvergedRel = 1e-10;
constexpr double kPolishRel = 0.01;
constexpr uint64_t kStepIters = 20;
constexpr uint64_t kPlainIters = 100;

// (max |x_i| + 1)·rel (rel for an empty x), or nothing when x holds a
// non-finite value: such a vector is never taken as converged.
std::optional<double> tolerance(std::span<const double> x, double rel) {
  double m = 0.0;
  for (double v : x) {
    if (!std::isfinite(v)) return std::nullopt;
    m = std::max(m, std::abs(v));
  }
  return (m + 1.0) * rel;
}

bool within(double r, std::span<const double> x, double rel) {
  const auto tol = tolerance(x, rel);
  return tol && r <= *tol;
}

}  // namespace

double ptc_growth(double r, double r_new) {
  if (r_new == 0.0) return 4.0;
  const double q = r / r_new;
  if (r > r_new) return std::min(4.0, std::max(1.25, q));
  return std::min(1.0, std::max(0.5, q));
}

double ptc_next_dt(double dt, double g, double r_new, double cap_high, double dt_max) {
  const double cap = r_new > kLargeResidual ? cap_high : dt_max;
  return std::fmin(dt * g, cap);
}

VecResult solve_steady_causal_ptc(const Flat& flat, const Causal& causal, std::span<const double> x0,
                                  const PtcOptions& opts) {
  const std::size_t n = causal.torn.size();
  // Row i of the pseudo-transient residual pairs with torn unknown i.
  if (causal.residual_rows.size() != n)
    return err(SolveError(SolveError::NotSquare{causal.residual_rows.size(), n}));
  const DerivApprox none{};
  auto eval = [&](std::span<const double> t) { return causal.eval(flat, t, x0, none, 0.0); };

  std::vector<double> z = gather(x0, causal.torn);
  if (n == 0) {
    // Every unknown is assigned: one evaluation is the answer, unless it
    // computed a non-finite value, which is no steady state.
    auto r = eval(z);
    if (!r) return err(std::move(r).error());
    if (!all_finite(r->first)) return err(SolveError(SolveError::NonFiniteResidual{0, {}, {}}));
    return std::move(r->first);
  }
  const auto pattern = homotopy::detail::causal_pattern(flat, causal);
  const auto jac = symbolic::SymJac::build(flat, causal, x0, none, 0.0);
  auto start = eval(z);
  if (!start) return err(std::move(start).error());
  // The current point is the start evaluation's full vector, so that an
  // already solved start comes back with its assigned unknowns computed.
  std::vector<double> x = std::move(start->first);
  std::vector<double> f = std::move(start->second);
  double r = residual_norm(f);
  if (!std::isfinite(r)) return err(SolveError(SolveError::NonFiniteResidual{0, {}, {}}));

  newton::NewtonResidualFn plain_residual = eval;
  newton::NewtonJacobianFn plain_jacobian = [&](std::span<const double> y) {
    return jacobian_answer(jac.triplets(y, 1.0, 0.0));
  };
  auto plain_solve = [&](std::span<const double> from) -> VecResult {
    auto s = newton::newton_with_iters(std::vector<double>(from.begin(), from.end()), plain_residual,
                                       newton::PatternRows(pattern), true, plain_jacobian, false, kPlainIters);
    if (!s) return err(std::move(s).error());
    return std::move(s->first);
  };

  if (opts.max_steps > 0) {
    double dt = std::fmax(opts.dt0, kDtFloor);
    const double cap_high = std::fmin(opts.dt_max, kCapHigh);
    std::vector<double> s(n), w(n), z_prev;
    std::vector<double> var_scale(n);
    for (std::size_t k = 0; k < opts.max_steps; ++k) {
      // A small residual alone does not tell a root from a residual that
      // merely decays (exp(z) = 0): the plain Newton solve's scale-aware
      // test decides, from the current point.
      if (within(r, x, kConvergedRel)) return plain_solve(z);

      // Row scales from the residual and the Jacobian, column weights from
      // the row-scaled Jacobian.
      auto t_answer = jac.triplets(z, 1.0, 0.0);
      const std::vector<symbolic::Triplet>* t =
          t_answer && t_answer->ok() ? &t_answer->value() : nullptr;
      for (std::size_t i = 0; i < n; ++i) {
        s[i] = 1.0;
        if (i < f.size() && std::isfinite(f[i])) s[i] = std::max(s[i], std::abs(f[i]));
        var_scale[i] = std::isfinite(z[i]) ? std::max(1.0, std::abs(z[i])) : 1.0;
      }
      if (t)
        for (const auto& [row, col, a] : *t)
          if (row < n && col < n && std::isfinite(a)) s[row] = std::max(s[row], std::abs(a) * var_scale[col]);
      for (double& si : s) si = std::min(std::max(si, 1.0), 1e150);
      // Row i carries the pseudo-time term of torn unknown i; where that
      // unknown enters its row with a negative slope the row is turned
      // over, so that every pseudo-time step moves toward the root rather
      // than away from it.
      if (t)
        for (const auto& [row, col, a] : *t)
          if (row < n && row == col && std::isfinite(a) && a < 0.0) s[row] = -std::abs(s[row]);
      std::fill(w.begin(), w.end(), 1e-8);
      if (t)
        for (const auto& [row, col, a] : *t)
          if (row < n && col < n && std::isfinite(a)) w[col] = std::max(w[col], std::abs(a / s[row]));
      const double inv_dt = 1.0 / dt;
      z_prev = z;

      newton::NewtonResidualFn step_residual =
          [&](std::span<const double> y) -> Result<newton::StateResidual, SolveError> {
        auto e = eval(y);
        if (!e) return err(std::move(e).error());
        std::vector<double>& fy = e->second;
        if (fy.size() != n) return err(SolveError(SolveError::NotSquare{fy.size(), n}));
        for (std::size_t i = 0; i < n; ++i) fy[i] = (y[i] - z_prev[i]) * (w[i] * inv_dt) + fy[i] / s[i];
        return std::move(e).value();
      };
      newton::NewtonJacobianFn step_jacobian =
          [&](std::span<const double> y) -> Result<std::optional<std::vector<newton::Triplet>>, SolveError> {
        auto answer = jac.triplets(y, 1.0, 0.0);
        if (!answer) return std::optional<std::vector<newton::Triplet>>();
        if (!answer->ok()) return err(std::move(*answer).error());
        std::vector<newton::Triplet> out;
        out.reserve(answer->value().size() + n);
        std::vector<bool> has_diag(n, false);
        for (const auto& [row, col, a] : answer->value()) {
          if (row >= n) continue;
          double v = a / s[row];
          if (row == col) {
            v += inv_dt * w[row];
            has_diag[row] = true;
          }
          out.push_back({row, col, v});
        }
        for (std::size_t i = 0; i < n; ++i)
          if (!has_diag[i]) out.push_back({i, i, inv_dt * w[i]});
        return std::optional<std::vector<newton::Triplet>>(std::move(out));
      };
      auto stepped = newton::newton_with_iters(z, step_residual, newton::PatternRows(pattern), true, step_jacobian,
                                               true, kStepIters);
      if (!stepped || !all_finite(stepped->first)) {
        dt *= kShrink;
        if (dt < kDtCollapse) break;
        continue;
      }
      std::vector<double> h = std::move(stepped->first);
      std::vector<double> z_new = gather(h, causal.torn);
      auto next = eval(z_new);
      if (!next) return err(std::move(next).error());
      const double r_new = residual_norm(next->second);
      if (std::isnan(r_new) || r_new == std::numeric_limits<double>::infinity()) {
        dt *= kShrink;
        continue;
      }
      const double g = ptc_growth(r, r_new);
      x = std::move(h);
      z = std::move(z_new);
      f = std::move(next->second);
      dt = ptc_next_dt(dt, g, r_new, cap_high, opts.dt_max);
      if (within(r_new, x, kPolishRel) || dt >= kPolishDt) {
        auto polished = plain_solve(z);
        if (polished) return polished;
      }
      r = r_new;
    }
  }
  return plain_solve(z);
}

namespace {

// The start vector of a lowered model: each unknown takes the value given
// for its symbol in the input model, else its own start value.
std::vector<double> start_for(const Flat& input, std::span<const double> x0, const Flat& lowered) {
  const bool same = input.vars.size() == lowered.vars.size() &&
                    std::equal(input.vars.begin(), input.vars.end(), lowered.vars.begin(),
                               [](const auto& a, const auto& b) { return a.sym == b.sym; });
  if (same) return std::vector<double>(x0.begin(), x0.end());
  std::vector<std::optional<double>> by_sym(lowered.symbols.size());
  for (std::size_t i = 0; i < input.vars.size(); ++i) {
    const uint32_t s = input.vars[i].sym.index();
    if (s < by_sym.size()) by_sym[s] = x0[i];
  }
  std::vector<double> out;
  out.reserve(lowered.vars.size());
  for (const auto& v : lowered.vars) {
    const uint32_t s = v.sym.index();
    out.push_back(s < by_sym.size() && by_sym[s] ? *by_sym[s] : v.start);
  }
  return out;
}

SolveError structure(std::string text) { return SolveError(SolveError::Structure{std::move(text)}); }

}  // namespace

VecResult solve_steady_ptc(const Flat& flat, std::span<const double> x0, const PtcOptions& opts) {
  if (x0.size() != flat.vars.size())
    return err(structure(fmt::format("steady ptc: u0.len()={} != vars.len()={}", x0.size(), flat.vars.size())));
  for (std::size_t i = 0; i < x0.size(); ++i)
    if (!std::isfinite(x0[i]))
      return err(structure(fmt::format("steady ptc: non-finite u0[{}] = {}", i, kivo_core::number_text(x0[i]))));
  auto lowered = kivo_structure::lowering::lower_impl(flat);
  if (!lowered) return err(structure(kivo_structure::lowering::to_text(lowered.error())));
  const Flat& model = lowered->flat;
  auto checked = kivo_core::profile::timed("verify/solve", [&] { return init::check_structure(model); });
  if (!checked) return err(std::move(checked).error());
  auto plan = kivo_structure::causal::causalize_unchecked(model);
  if (!plan) return err(structure(std::move(plan).error()));
  const Causal causal = Causal::of(model, *plan);
  const std::vector<double> start = start_for(flat, x0, model);
  return solve_steady_causal_ptc(model, causal, start, opts);
}

Result<std::pair<std::vector<double>, stats::SolveStats>, SolveError> solve_steady_ptc_with_stats(
    const Flat& flat, const PtcOptions& opts) {
  stats::reset_solve_stats();
  std::vector<double> x0;
  x0.reserve(flat.vars.size());
  for (const auto& v : flat.vars) x0.push_back(v.start);
  auto first = solve_steady_ptc(flat, x0, opts);
  if (!first) {
    std::vector<double> moved = x0;
    bool differs = false;
    for (std::size_t i = 0; i < moved.size(); ++i) {
      if (moved[i] == 0.0) moved[i] = 0.001;
      // NaN never equals itself, so a NaN start counts as moved.
      if (!(moved[i] == x0[i])) differs = true;
    }
    if (!differs) return err(std::move(first).error());
    auto second = solve_steady_ptc(flat, moved, opts);
    if (!second) return err(std::move(first).error());
    first = std::move(second);
  }
  return std::pair{std::move(first).value(), stats::last_solve_stats()};
}

}  // namespace kivo_solve::solve::ptc
