// Consistent start of the BDF paths: damped Newton on F(t, y, y') = 0 for
// the derivatives of the differential unknowns and the values of the
// algebraic ones.
#include <algorithm>
#include <cmath>

#include "kivo_solve/solve/integrator/bdf.hpp"

namespace kivo_solve::solve::integrator::bdf {

namespace {

constexpr std::size_t kMaxIterations = 25;
constexpr int kMaxTrials = 10;

// dF/dy' in the columns of differential unknowns, dF/dy in the others, from
// J0 = dF/dy and J1 = dF/dy + dF/dy'. Repeated positions are summed.
std::vector<Triplet> newton_matrix(std::span<const Triplet> j0, std::span<const Triplet> j1,
                                   std::span<const bool> is_diff) {
  const std::size_t n = is_diff.size();
  auto from_j0 = [&](const Triplet& e) { return e.col < n; };
  auto from_j1 = [&](const Triplet& e) { return e.col < n && is_diff[e.col]; };
  // The entries taken are those of J0 in list order, then those of J1.
  std::size_t rows = 0;
  for (const Triplet& e : j0)
    if (from_j0(e)) rows = std::max(rows, e.row + 1);
  for (const Triplet& e : j1)
    if (from_j1(e)) rows = std::max(rows, e.row + 1);
  // Grouped by rows in one counting pass, then each row by columns; both
  // keep the list order of entries at one position.
  std::vector<std::size_t> start(rows + 1, 0);
  for (const Triplet& e : j0)
    if (from_j0(e)) ++start[e.row + 1];
  for (const Triplet& e : j1)
    if (from_j1(e)) ++start[e.row + 1];
  for (std::size_t r = 0; r < rows; ++r) start[r + 1] += start[r];
  std::vector<Triplet> sorted(start[rows]);
  {
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (const Triplet& e : j0)
      if (from_j0(e)) sorted[next[e.row]++] = Triplet{e.row, e.col, is_diff[e.col] ? -e.value : e.value};
    for (const Triplet& e : j1)
      if (from_j1(e)) sorted[next[e.row]++] = e;
  }
  auto by_column = [](const Triplet& a, const Triplet& b) { return a.col < b.col; };
  for (std::size_t r = 0; r < rows; ++r) {
    Triplet* const first = sorted.data() + start[r];
    Triplet* const last = sorted.data() + start[r + 1];
    // Rows of a few entries (nearly all) by insertion, which is as stable
    // as stable_sort and allocates nothing.
    if (last - first > 32) {
      std::stable_sort(first, last, by_column);
      continue;
    }
    for (Triplet* p = first + 1; p < last; ++p) {
      const Triplet e = *p;
      Triplet* q = p;
      for (; q > first && by_column(e, q[-1]); --q) *q = q[-1];
      *q = e;
    }
  }
  // Entries at one position are summed in place: the list is compacted
  // over its own storage instead of copied into a second one.
  std::size_t kept = 0;
  for (std::size_t k = 0; k < sorted.size(); ++k) {
    const Triplet e = sorted[k];
    if (kept > 0 && sorted[kept - 1].row == e.row && sorted[kept - 1].col == e.col) {
      sorted[kept - 1].value += e.value;
    } else {
      sorted[kept++] = e;
    }
  }
  sorted.resize(kept);
  return sorted;
}

// The non-finite rows of a residual, for the error that ends the iteration.
SolveError non_finite_residual(std::span<const double> f) {
  SolveError::NonFiniteResidual e;
  e.iter = static_cast<uint32_t>(kMaxIterations);
  for (std::size_t i = 0; i < f.size(); ++i)
    if (!std::isfinite(f[i])) e.rows.emplace_back(i, f[i]);
  return SolveError(std::move(e));
}

}  // namespace

kivo_core::Result<void, SolveError> compute_consistent_ic(const ResidualFn& residual, const JacobianFn& jacobian,
                                                          BdfLinearSolver& solver, double t, std::span<double> y,
                                                          std::span<double> yp, std::span<const bool> is_diff,
                                                          double abstol, double reltol, BdfStats& stats) {
  auto f = residual(t, y, yp);
  if (!f) return kivo_core::err(SolveError(SolveError::Structure{std::move(f).error()}));
  ++stats.residual_evals;
  return consistent_ic_from(residual, jacobian, solver, t, y, yp, is_diff, abstol, reltol, stats,
                            std::move(f).value());
}

kivo_core::Result<void, SolveError> consistent_ic_from(const ResidualFn& residual, const JacobianFn& jacobian,
                                                       BdfLinearSolver& solver, double t, std::span<double> y,
                                                       std::span<double> yp, std::span<const bool> is_diff,
                                                       double abstol, double reltol, BdfStats& stats,
                                                       std::vector<double> f) {
  if (residual_measure(f) <= std::fmin(abstol, 1e-10)) return kivo_core::Ok{};
  const std::size_t n = y.size();
  std::vector<double> y_old(n);
  std::vector<double> yp_old(n);
  for (std::size_t iter = 0; iter < kMaxIterations; ++iter) {
    auto j0 = jacobian(t, y, yp, 0.0);
    if (!j0) return kivo_core::err(SolveError(SolveError::Structure{std::move(j0).error()}));
    auto j1 = jacobian(t, y, yp, 1.0);
    if (!j1) return kivo_core::err(SolveError(SolveError::Structure{std::move(j1).error()}));
    stats.jacobian_evals += 2;
    std::vector<Triplet> matrix = newton_matrix(*j0, *j1, is_diff);
    // The two lists go before the factorisation takes its own memory.
    std::vector<Triplet>().swap(*j0);
    std::vector<Triplet>().swap(*j1);
    if (auto r = solver.factor_triplets(std::move(matrix), stats); !r) return r;
    std::vector<double> rhs(f.size());
    for (std::size_t i = 0; i < f.size(); ++i) rhs[i] = -f[i];
    auto d = solver.solve(rhs, stats);
    if (!d) return kivo_core::err(std::move(d).error());

    const double r0 = residual_measure(f);
    std::copy(y.begin(), y.end(), y_old.begin());
    std::copy(yp.begin(), yp.end(), yp_old.begin());
    auto put = [&](double lambda) {
      for (std::size_t i = 0; i < n; ++i) {
        if (is_diff[i]) {
          yp[i] = yp_old[i] + lambda * (*d)[i];
        } else {
          y[i] = y_old[i] + lambda * (*d)[i];
        }
      }
    };
    bool accepted = false;
    double lambda = 1.0;
    for (int trial = 0; trial < kMaxTrials && !accepted; ++trial, lambda *= 0.5) {
      put(lambda);
      auto fn = residual(t, y, yp);
      if (!fn) continue;
      ++stats.residual_evals;
      const double u = residual_measure(*fn);
      if (std::isfinite(u) && (u < r0 || u <= 10.0 * abstol)) {
        f = std::move(fn).value();
        accepted = true;
      }
    }
    if (!accepted) {
      put(1.0);
      auto fn = residual(t, y, yp);
      if (!fn) return kivo_core::err(SolveError(SolveError::Structure{std::move(fn).error()}));
      ++stats.residual_evals;
      f = std::move(fn).value();
    }
    const double scale = std::fmax(max_magnitude(y), max_magnitude(yp));
    if (residual_measure(f) <= std::fmax(reltol * scale + abstol, 1e-12)) return kivo_core::Ok{};
  }
  if (!std::all_of(f.begin(), f.end(), [](double v) { return std::isfinite(v); }))
    return kivo_core::err(non_finite_residual(f));
  return kivo_core::Ok{};
}

}  // namespace kivo_solve::solve::integrator::bdf
