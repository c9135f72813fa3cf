// Fixed-step and adaptive homotopy continuation on the whole system and on
// the causal form.
#include "kivo_solve/solve/homotopy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kivo_solve/solve/symbolic/symjac.hpp"

namespace kivo_solve::solve::homotopy {

using kivo_core::err;
using kivo_core::Result;
using VecResult = Result<std::vector<double>, SolveError>;
using JacAnswer = Result<std::optional<std::vector<newton::Triplet>>, SolveError>;
using SolverTriplet = std::tuple<uint32_t, uint32_t, double>;

namespace detail {

// The result feeds the finiteness test at the start of adaptive_path, so a bad row must show in
// it. An infinite entry needs no special case, because it comes out as the maximum.
double residual_norm(std::span<const double> v) {
  double m = 0.0;
  for (double x : v) {
    // std::max(m, NaN) compares false and would keep m, so without this test a NaN row would
    // vanish from the norm.
    if (std::isnan(x)) return std::numeric_limits<double>::quiet_NaN();
    m = std::max(m, std::abs(x));
  }
  return m;
}

// True for an empty vector, so a state without entries counts as finite.
bool all_finite(std::span<const double> v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// The result follows the order of `positions`, not that of `full`. Positions are not
// range-checked, so each must be below full.size().
std::vector<double> gather(std::span<const double> full, std::span<const uint32_t> positions) {
  std::vector<double> out;
  out.reserve(positions.size());
  for (uint32_t p : positions) out.push_back(full[p]);
  return out;
}

kivo_numeric::RowLists pattern_rows(std::span<const std::vector<uint32_t>> inc) {
  return kivo_numeric::RowLists::of(inc);
}

kivo_numeric::RowLists causal_pattern(const Flat& flat, const Causal& causal) {
  const causal::IncidenceCow cow = causal.incidence_cow(flat);
  return pattern_rows(causal::incidence_of(cow));
}

std::vector<newton::Triplet> to_newton(std::span<const SolverTriplet> triplets) {
  std::vector<newton::Triplet> out;
  out.reserve(triplets.size());
  for (const auto& [r, c, v] : triplets) out.push_back({r, c, v});
  return out;
}

// Three outcomes must stay apart for Newton: no Jacobian offered, a Jacobian evaluation that
// failed, and a list of entries, which may be empty.
JacAnswer jacobian_answer(std::optional<Result<std::vector<SolverTriplet>, SolveError>> answer) {
  if (!answer) return std::optional<std::vector<newton::Triplet>>();
  if (!answer->ok()) return err(std::move(*answer).error());
  // The first dereference opens the optional and the second the Result; the two tests above have
  // ruled out the empty and the failed case.
  return std::optional<std::vector<newton::Triplet>>(to_newton(**answer));
}

}  // namespace detail

using detail::all_finite;
using detail::gather;
using detail::jacobian_answer;
using detail::residual_norm;

namespace {

namespace tuning = kivo_core::tuning;

// The step control's constants live in the tuning registry.
constexpr double kH0 = 1.0 / tuning::ADAPTIVE_H_INIT_DIV;
// Compared with f0·λ, the largest remaining offset in residual units, and not with λ alone. With
// f0 = 4 the path jumps to 0 once λ is at most 2.5e-7.
constexpr double kZeroTarget = 1e-6;
constexpr double kHalve = tuning::ADAPTIVE_SHRINK;
constexpr double kHFloor = tuning::ADAPTIVE_HMIN_REL;
constexpr double kGrow = tuning::ADAPTIVE_GROW;
// Must stay below 1: at the cap a step still leaves 15 % of λ, so (1 − h)·λ never reaches 0 by
// itself and only the kZeroTarget cut does.
constexpr double kHCap = 0.85;
// The comparison is strict: 5 iterations let h grow, 6 leave it as it is.
constexpr uint32_t kFastCorrector = 6;
constexpr double kEarlyFinish = 0.001;
// Counts rejected attempts as well as accepted ones.
constexpr uint64_t kBudget = tuning::ADAPTIVE_BUDGET;
constexpr uint64_t kCorrectorIters = 30;
constexpr uint64_t kPlainIters = 100;

// Both ways of giving up, step too small and budget spent, share this error. It carries the budget
// and an infinite residual even when the step floor ends the path after fewer attempts.
SolveError no_convergence(uint64_t m, double f0) {
  return SolveError(SolveError::NoConvergence{kBudget, std::numeric_limits<double>::infinity(), m, f0});
}

// The (state, residual) pair with a copy of x as the state.
newton::StateResidual with_point(std::span<const double> x, std::vector<double> residual) {
  return {std::vector<double>(x.begin(), x.end()), std::move(residual)};
}

// G = (F − target·F0)/scale in place, cut to the common length.
void homotopy_rows(std::vector<double>& g, double target, std::span<const double> f0_rows,
                   std::span<const double> scale) {
  // The shortest length bounds the loop, so no row is read past the end of any of the three.
  const std::size_t n = std::min({g.size(), f0_rows.size(), scale.size()});
  g.resize(n);
  // With F = 9, F0 = 8, target = 0.75 and scale = 6 the row becomes (9 − 6)/6 = 0.5.
  for (std::size_t i = 0; i < n; ++i) g[i] = (g[i] - target * f0_rows[i]) / scale[i];
}

// The Jacobian of homotopy_rows: every entry divided by its row's scale.
JacAnswer scaled_rows(JacAnswer answer, std::span<const double> scale) {
  // target·F0 does not depend on x, so its derivative is zero and the division by the scale is all
  // that separates this Jacobian from that of F. Absent answers and errors pass through untouched.
  if (answer && answer->has_value())
    for (newton::Triplet& e : **answer)
      if (e.row < scale.size()) e.value /= scale[e.row];
  return answer;
}

}  // namespace

VecResult fixed_path(std::vector<double> point, const FixedStep& step) {
  // Counting starts at 1 because at λ = 0 the convex homotopy reads x = x0, which the start
  // already satisfies.
  for (uint32_t k = 1; k <= HOMOTOPY_STEPS; ++k) {
    // Each λ is its own quotient, so the last is exactly 1.
    const double lambda = static_cast<double>(k) / static_cast<double>(HOMOTOPY_STEPS);
    // The point is moved into the step and refilled from its result below; a failure returns
    // first, so the moved-from vector is not used again.
    auto r = step(lambda, std::move(point));
    if (!r) return r;
    point = std::move(r).value();
  }
  return point;
}

VecResult adaptive_path(std::vector<double> point, std::span<const double> f0_rows, uint64_t m,
                        const AdaptiveCorrector& corrector, const PlainSolve& plain) {
  // F0 is measured once and stays fixed along the path; it serves the zero-target cut and the
  // error value.
  const double f0 = residual_norm(f0_rows);
  if (!std::isfinite(f0)) return err(SolveError(SolveError::NonFiniteResidual{0, {}, {}}));
  // At λ = 1 the equation F(x) − F0 = 0 holds at the start point itself, so the path begins on a
  // solution without a solve.
  double lambda = 1.0;
  double h = kH0;
  std::vector<double> scale(f0_rows.size());
  for (uint64_t attempt = 0; attempt < kBudget && lambda > 0.0; ++attempt) {
    // From λ = 1 and h = 0.25 the target is 0.75; h is a fraction of the current λ, so the steps
    // shrink along with it.
    const double target = f0 * lambda <= kZeroTarget ? 0.0 : (1.0 - h) * lambda;
    // Large offsets are scaled to about 1, while the floor of 1 prevents a division by zero for
    // zero rows and for target 0. At target 0 every scale is 1, and the corrector solves F itself.
    for (std::size_t i = 0; i < f0_rows.size(); ++i) scale[i] = std::max(std::abs(target * f0_rows[i]), 1.0);
    // The corrector only reads the point, so a retry after a rejection starts again from the last
    // accepted one.
    auto step = corrector(point, target, scale);
    if (!step || !all_finite(step->first)) {
      // λ and the point stay put and only h shrinks. From h = 0.25 eleven halvings give about
      // 1.2e-4 and the twelfth about 6.1e-5, which is below the floor.
      h *= kHalve;
      if (h < kHFloor) return err(no_convergence(m, f0));
      continue;
    }
    point = std::move(step->first);
    lambda = target;
    // Growth is clipped: 0.64·1.6 = 1.024 becomes 0.85. Reading the iteration count is still valid
    // here, since only the other member of the pair was moved out.
    const double h_next = step->second < kFastCorrector ? std::min(kGrow * h, kHCap) : h;
    // λ = 0 is excluded because the solve after the loop handles it; otherwise the plain solve
    // would run twice.
    if (lambda > 0.0 && lambda < kEarlyFinish) {
      // The point goes in as a copy, so a failed early finish costs one solve and the path goes on
      // from the same place.
      auto done = plain(point);
      if (done && all_finite(*done)) return done;
    }
    h = h_next;
  }
  // The loop also ends when the budget runs out; a target of 0 accepted on the very last attempt
  // still reaches the final solve.
  if (lambda > 0.0) return err(no_convergence(m, f0));
  return plain(std::move(point));
}

VecResult solve_steady_full_homotopy(const Flat& flat, const FullProblem& problem, std::span<const double> x0) {
  // Kept outside the callbacks so that all steps reuse the storage; residual and Jacobian
  // evaluations each have their own buffer.
  std::vector<double> values, jac_values;
  values.reserve(flat.symbols.size());
  jac_values.reserve(flat.symbols.size());
  const newton::PatternRows pattern = problem.incidence;
  return fixed_path(std::vector<double>(x0.begin(), x0.end()), [&](double lambda, std::vector<double> x) {
    newton::NewtonResidualFn residual =
        [&](std::span<const double> y) -> Result<newton::StateResidual, SolveError> {
      auto f = problem.eval_residual(flat, y, values);
      if (!f) return err(std::move(f).error());
      std::vector<double>& fv = *f;
      const std::size_t n = std::min({y.size(), x0.size(), fv.size()});
      fv.resize(n);
      // With λ = 0.05, F = −8 and y − x0 = 2 the row is −0.4 + 1.9 = 1.5. The anchor is the
      // original x0 at every step, not the previous step's point.
      for (std::size_t i = 0; i < n; ++i) fv[i] = lambda * fv[i] + (1.0 - lambda) * (y[i] - x0[i]);
      return with_point(y, std::move(fv));
    };
    newton::NewtonJacobianFn jacobian;
    // Without symbolic derivatives the function stays empty, and Newton is called without an
    // analytic Jacobian.
    if (problem.sym_ok)
      jacobian = [&](std::span<const double> y) {
        // The weights follow from differentiating the row: λ times the Jacobian of F plus (1 − λ)
        // on the diagonal.
        return jacobian_answer(problem.eval_triplets(flat, y, lambda, 1.0 - lambda, jac_values));
      };
    return newton::newton_with(std::move(x), residual, newton::PatternRows(pattern), false, jacobian, true);
  });
}

VecResult solve_steady_causal_homotopy(const Flat& flat, const Causal& causal, std::span<const double> x0) {
  // The full start vector is handed to every evaluation unchanged; between steps only the torn
  // values move.
  const std::vector<double> base(x0.begin(), x0.end());
  const auto pattern = detail::causal_pattern(flat, causal);
  const std::vector<double> t0 = gather(base, causal.torn);
  // Built once for the whole path; λ enters later through the weights given to triplets.
  const auto jac = symbolic::SymJac::build(flat, causal, base, DerivApprox{}, 0.0);
  return fixed_path(base, [&](double lambda, std::vector<double> full) {
    newton::NewtonResidualFn residual =
        [&](std::span<const double> t) -> Result<newton::StateResidual, SolveError> {
      auto r = causal.eval(flat, t, base, DerivApprox{}, 0.0);
      if (!r) return err(std::move(r).error());
      auto& [v, rows] = *r;
      const std::size_t n = std::min({t.size(), t0.size(), rows.size()});
      std::vector<double> hres(n);
      for (std::size_t i = 0; i < n; ++i) hres[i] = lambda * rows[i] + (1.0 - lambda) * (t[i] - t0[i]);
      // The state is the full variable vector while the residual has torn rows only. The path's
      // point is therefore a full vector, and each step gathers the torn entries from it again.
      return newton::StateResidual{std::move(v), std::move(hres)};
    };
    newton::NewtonJacobianFn jacobian = [&](std::span<const double> t) {
      return jacobian_answer(jac.triplets(t, lambda, 1.0 - lambda));
    };
    return newton::newton_with(gather(full, causal.torn), residual, newton::PatternRows(pattern), false, jacobian,
                               true);
  });
}

VecResult solve_steady_full_adaptive_homotopy(const Flat& flat, const FullProblem& problem,
                                              std::span<const double> x0) {
  std::vector<double> values, jac_values;
  values.reserve(flat.symbols.size());
  jac_values.reserve(flat.symbols.size());
  // This evaluation fixes F0 for the whole path; its error is returned before any Newton solve.
  auto f0 = problem.eval_residual(flat, x0, values);
  if (!f0) return err(std::move(f0).error());
  const std::vector<double> f0_rows = std::move(f0).value();
  const newton::PatternRows pattern = problem.incidence;

  newton::NewtonResidualFn plain_residual =
      [&](std::span<const double> y) -> Result<newton::StateResidual, SolveError> {
    auto f = problem.eval_residual(flat, y, values);
    if (!f) return err(std::move(f).error());
    return with_point(y, std::move(f).value());
  };
  newton::NewtonJacobianFn plain_jacobian;
  if (problem.sym_ok)
    plain_jacobian = [&](std::span<const double> y) {
      return jacobian_answer(problem.eval_triplets(flat, y, 1.0, 0.0, jac_values));
    };

  const AdaptiveCorrector corrector = [&](std::span<const double> point, double target,
                                          std::span<const double> scale) {
    newton::NewtonResidualFn residual =
        [&](std::span<const double> y) -> Result<newton::StateResidual, SolveError> {
      auto f = problem.eval_residual(flat, y, values);
      if (!f) return err(std::move(f).error());
      homotopy_rows(*f, target, f0_rows, scale);
      return with_point(y, std::move(f).value());
    };
    newton::NewtonJacobianFn jacobian;
    if (problem.sym_ok)
      jacobian = [&](std::span<const double> y) {
        // Weights 1 and 0 ask for the Jacobian of F alone, as this homotopy has no x − x0 term;
        // the rows then get the same scales as the residual.
        return scaled_rows(jacobian_answer(problem.eval_triplets(flat, y, 1.0, 0.0, jac_values)), scale);
      };
    return newton::newton_with_iters(std::vector<double>(point.begin(), point.end()), residual,
                                     newton::PatternRows(pattern), true, jacobian, false, kCorrectorIters);
  };
  // Drops the iteration count, which only the step control needs.
  const PlainSolve plain = [&](std::vector<double> point) -> VecResult {
    auto r = newton::newton_with_iters(std::move(point), plain_residual, newton::PatternRows(pattern), true,
                                       plain_jacobian, false, kPlainIters);
    if (!r) return err(std::move(r).error());
    return std::move(r->first);
  };
  return adaptive_path(std::vector<double>(x0.begin(), x0.end()), f0_rows, x0.size(), corrector, plain);
}

VecResult solve_steady_causal_adaptive_homotopy(const Flat& flat, const Causal& causal,
                                                std::span<const double> x0) {
  const std::vector<double> base(x0.begin(), x0.end());
  const std::vector<double> t0 = gather(base, causal.torn);
  // With nothing torn there is nothing to iterate on, so one evaluation gives every variable. Its
  // state is returned without a finiteness check.
  if (t0.empty()) {
    auto r = causal.eval(flat, t0, base, DerivApprox{}, 0.0);
    if (!r) return err(std::move(r).error());
    return std::move(r->first);
  }
  const auto pattern = detail::causal_pattern(flat, causal);
  const auto jac = symbolic::SymJac::build(flat, causal, base, DerivApprox{}, 0.0);
  auto start = causal.eval(flat, t0, base, DerivApprox{}, 0.0);
  if (!start) return err(std::move(start).error());
  // Only the residual rows are kept; the path itself starts from the caller's vector, not from the
  // state this evaluation computed.
  const std::vector<double> f0_rows = std::move(start->second);

  newton::NewtonResidualFn plain_residual = [&](std::span<const double> t) {
    return causal.eval(flat, t, base, DerivApprox{}, 0.0);
  };
  newton::NewtonJacobianFn plain_jacobian = [&](std::span<const double> t) {
    return jacobian_answer(jac.triplets(t, 1.0, 0.0));
  };

  const AdaptiveCorrector corrector = [&](std::span<const double> point, double target,
                                          std::span<const double> scale) {
    newton::NewtonResidualFn residual =
        [&](std::span<const double> t) -> Result<newton::StateResidual, SolveError> {
      auto r = causal.eval(flat, t, base, DerivApprox{}, 0.0);
      if (!r) return err(std::move(r).error());
      // Only the residual part is rewritten; the full state beside it goes to Newton as evaluated.
      homotopy_rows(r->second, target, f0_rows, scale);
      return std::move(r).value();
    };
    newton::NewtonJacobianFn jacobian = [&](std::span<const double> t) {
      return scaled_rows(jacobian_answer(jac.triplets(t, 1.0, 0.0)), scale);
    };
    return newton::newton_with_iters(gather(point, causal.torn), residual, newton::PatternRows(pattern), true,
                                     jacobian, false, kCorrectorIters);
  };
  const PlainSolve plain = [&](std::vector<double> point) -> VecResult {
    auto r = newton::newton_with_iters(gather(point, causal.torn), plain_residual, newton::PatternRows(pattern),
                                       true, plain_jacobian, false, kPlainIters);
    if (!r) return err(std::move(r).error());
    return std::move(r->first);
  };
  // The point is the full vector, but the unknown count reported on failure is that of the torn
  // unknowns.
  return adaptive_path(base, f0_rows, t0.size(), corrector, plain);
}

}  // namespace kivo_solve::solve::homotopy
