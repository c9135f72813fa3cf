// The linear solver of the BDF iteration matrix: dense LU with optional
// row and column scaling, or sparse LU over a fixed pattern with Ruiz
// equilibration; both refine against the unscaled matrix.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kivo_solve/solve/integrator/bdf.hpp"

namespace kivo_solve::solve::integrator::bdf {

namespace {

using kivo_numeric::dense_lu::DenseLuFactor;
using kivo_numeric::equilibrate::RuizEquilibration;
using kivo_numeric::sparse_lu::SparseLu;

// rhs − A·x for the row-major n × n matrix A.
void dense_residual(std::span<const double> a, std::size_t n, std::span<const double> x,
                    std::span<const double> rhs, std::vector<double>& out) {
  out.assign(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    double s = rhs[i];
    const double* row = a.data() + i * n;
    for (std::size_t j = 0; j < n; ++j) s -= row[j] * x[j];
    out[i] = s;
  }
}

bool all_finite(std::span<const double> v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

}  // namespace

kivo_core::Result<BdfLinearSolver, SolveError> BdfLinearSolver::create(
    std::size_t n, std::optional<std::span<const Position>> pattern, std::size_t dense_max) {
  if (n <= dense_max) {
    Dense d;
    d.row_scale.assign(n, 1.0);
    d.col_scale.assign(n, 1.0);
    return BdfLinearSolver(n, std::variant<Dense, Sparse>(std::in_place_type<Dense>, std::move(d)));
  }
  if (!pattern || pattern->empty()) {
    return kivo_core::err(SolveError(SolveError::Structure{
        fmt::format("bdf: sparse path required for n={} > {}, but sparsity pattern is empty", n, dense_max)}));
  }
  auto lu = SparseLu::new_with_ordering(n, *pattern, false);
  if (!lu) return kivo_core::err(SolveError(SolveError::Structure{std::move(lu).error()}));
  Sparse s{std::move(lu).value(), {}, std::nullopt, false, 0.0};
  return BdfLinearSolver(n, std::variant<Dense, Sparse>(std::in_place_type<Sparse>, std::move(s)));
}

std::span<const double> BdfLinearSolver::row_scale() const {
  if (const auto* d = std::get_if<Dense>(&form_)) return d->row_scale;
  return {};
}

std::span<const double> BdfLinearSolver::col_scale() const {
  if (const auto* d = std::get_if<Dense>(&form_)) return d->col_scale;
  return {};
}

kivo_core::Result<void, SolveError> BdfLinearSolver::factor_triplets(std::vector<Triplet> triplets,
                                                                     BdfStats& stats) {
  ++stats.factorizations;
  if (auto* d = std::get_if<Dense>(&form_)) return factor_dense(*d, triplets);
  return factor_sparse(std::get<Sparse>(form_), std::move(triplets));
}

kivo_core::Result<void, SolveError> BdfLinearSolver::factor_dense(Dense& d, std::span<const Triplet> triplets) {
  const std::size_t n = n_;
  // A failure below leaves no factors: a solve before the next good
  // factorisation must not use factors of another matrix under new scales.
  d.factors.reset();
  d.matrix.clear();
  std::vector<double> a(n * n, 0.0);
  for (const Triplet& t : triplets)
    if (t.row < n && t.col < n) a[t.row * n + t.col] += t.value;

  std::vector<double> rmax_row(n, 0.0);
  double rmax = 0.0;
  double rmin = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    rmax_row[i] = max_magnitude(std::span<const double>(a.data() + i * n, n));
    rmax = std::fmax(rmax, rmax_row[i]);
    if (rmax_row[i] > 0.0) rmin = std::fmin(rmin, rmax_row[i]);
  }
  d.row_scale.assign(n, 1.0);
  d.col_scale.assign(n, 1.0);

  std::vector<double> work = a;
  if (rmax > 0.0 && std::isfinite(rmin) && rmax / rmin > 1e4) {
    for (std::size_t i = 0; i < n; ++i) {
      d.row_scale[i] = rmax_row[i] > 0.0 ? 1.0 / rmax_row[i] : 1.0;
      for (std::size_t j = 0; j < n; ++j) work[i * n + j] *= d.row_scale[i];
    }
    for (std::size_t j = 0; j < n; ++j) {
      double c = 0.0;
      for (std::size_t i = 0; i < n; ++i) c = std::fmax(c, std::fabs(work[i * n + j]));
      d.col_scale[j] = c > 0.0 ? 1.0 / c : 1.0;
      for (std::size_t i = 0; i < n; ++i) work[i * n + j] *= d.col_scale[j];
    }
  }
  auto f = DenseLuFactor::factor_flat(n, std::move(work));
  if (!f) return kivo_core::err(SolveError(SolveError::Singular{}));
  d.factors = std::move(f).value();
  d.matrix = std::move(a);
  return kivo_core::Ok{};
}

kivo_core::Result<void, SolveError> BdfLinearSolver::factor_sparse(Sparse& s, std::vector<Triplet> triplets) {
  // The sparse factors are overwritten by the load: whatever happens, the
  // old ones are gone.
  s.factored = false;
  s.equilibration.reset();
  s.triplets.clear();
  RuizEquilibration eq = RuizEquilibration::compute(n_, triplets, 10, 1e-4, true);
  const std::vector<Triplet> scaled = eq.scale_triplets(triplets);
  if (!s.lu.load_and_factor(scaled)) return kivo_core::err(SolveError(SolveError::Singular{}));
  s.equilibration = std::move(eq);
  s.triplets = std::move(triplets);
  s.amax = 0.0;
  for (const Triplet& t : s.triplets) s.amax = max_of(s.amax, std::fabs(t.value));
  s.factored = true;
  return kivo_core::Ok{};
}

kivo_core::Result<std::vector<double>, SolveError> BdfLinearSolver::solve(std::span<const double> rhs,
                                                                          BdfStats& stats) const {
  ++stats.linear_solves;
  if (const auto* d = std::get_if<Dense>(&form_)) return solve_dense(*d, rhs);
  return solve_sparse(std::get<Sparse>(form_), rhs);
}

kivo_core::Result<std::vector<double>, SolveError> BdfLinearSolver::solve_dense(const Dense& d,
                                                                               std::span<const double> rhs) const {
  if (!d.factors) return kivo_core::err(SolveError(SolveError::Singular{}));
  const std::size_t n = n_;
  if (rhs.size() != n) return kivo_core::err(SolveError(SolveError::Singular{}));
  std::vector<double> bs(n);
  for (std::size_t i = 0; i < n; ++i) bs[i] = d.row_scale[i] * rhs[i];
  auto z = d.factors->solve(bs);
  if (!z) return kivo_core::err(SolveError(SolveError::Singular{}));
  std::vector<double> x = std::move(z).value();
  for (std::size_t i = 0; i < n; ++i) x[i] *= d.col_scale[i];
  if (d.matrix.empty()) return x;

  const double tol = 1e-13 * std::fmax(1.0, max_magnitude(rhs));
  std::vector<double> r;
  dense_residual(d.matrix, n, x, rhs, r);
  const double rn = max_magnitude(r);
  if (rn > tol && std::isfinite(rn)) {
    for (std::size_t i = 0; i < n; ++i) r[i] *= d.row_scale[i];
    auto dz = d.factors->solve(r);
    if (!dz) return x;
    std::vector<double> x2 = x;
    for (std::size_t i = 0; i < n; ++i) x2[i] += d.col_scale[i] * (*dz)[i];
    std::vector<double> r2;
    dense_residual(d.matrix, n, x2, rhs, r2);
    if (rn > max_magnitude(r2)) x = std::move(x2);
  }
  return x;
}

kivo_core::Result<std::vector<double>, SolveError> BdfLinearSolver::solve_sparse(const Sparse& s,
                                                                                std::span<const double> rhs) const {
  if (!s.factored || !s.equilibration) return kivo_core::err(SolveError(SolveError::Singular{}));
  const RuizEquilibration& eq = *s.equilibration;
  auto z = s.lu.solve_factored(eq.scale_rhs(rhs));
  if (!z) return kivo_core::err(SolveError(SolveError::Singular{}));
  std::vector<double> x = eq.unscale_solution(*z);
  if (x.size() < n_ || !all_finite(x)) return x;

  const double bmax = max_magnitude(rhs);
  const double amax = s.amax;
  std::vector<double> r = kivo_numeric::equilibrate::sparse_residual(n_, s.triplets, x, rhs);
  double rn = max_magnitude(r);
  for (int pass = 0; pass < 3; ++pass) {
    if (!std::isfinite(rn) || rn <= 1e-13 * std::fmax(1.0, max_magnitude(x) * amax + bmax)) break;
    auto dz = s.lu.solve_factored(eq.scale_rhs(r));
    if (!dz) break;
    const std::vector<double> dx = eq.unscale_solution(*dz);
    std::vector<double> x2 = x;
    const std::size_t common = std::min(x2.size(), dx.size());
    for (std::size_t i = 0; i < common; ++i) x2[i] += dx[i];
    std::vector<double> r2 = kivo_numeric::equilibrate::sparse_residual(n_, s.triplets, x2, rhs);
    const double rn2 = max_magnitude(r2);
    if (!(rn > rn2)) break;
    x = std::move(x2);
    r = std::move(r2);
    rn = rn2;
  }
  return x;
}

}  // namespace kivo_solve::solve::integrator::bdf
