// The linear solver of the BDF iteration matrix: dense LU with optional
// row and column scaling, or sparse LU over a fixed pattern with Ruiz
// equilibration; both refine against the unscaled matrix.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kivo_solve/solve/integrator/bdf.hpp"
#include "kivo_solve/solve/integrator/bdf_lanes.hpp"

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

// out = in · scale (−in · scale with Negated), entry by entry; whether every
// product is finite. maxabs becomes the largest magnitude of `in` (of `out`
// with MeasureOut), as max_magnitude gives it.
template <bool MeasureOut, bool Negated = false>
bool scale_pass(std::size_t n, const double* in, const double* scale, double* out, double& maxabs) {
  namespace lanes = bdf_lanes;
  lanes::Mask finite = {-1, -1};
  lanes::Lanes m = lanes::both(0.0);
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const lanes::Lanes x = Negated ? -lanes::load(in + i) : lanes::load(in + i);
    const lanes::Lanes v = x * lanes::load(scale + i);
    lanes::store(out + i, v);
    lanes::track_finite(finite, v);
    const lanes::Lanes a = lanes::abs(MeasureOut ? v : x);
    m = a > m ? a : m;
  }
  // The maximum of the lanes' maxima (never NaN) is the maximum of all.
  double mx = m[0] > m[1] ? m[0] : m[1];
  bool all = lanes::all_set(finite);
  for (; i < n; ++i) {
    const double x = Negated ? -in[i] : in[i];
    const double v = x * scale[i];
    out[i] = v;
    all &= std::isfinite(v);
    const double a = std::fabs(MeasureOut ? v : x);
    mx = a > mx ? a : mx;
  }
  maxabs = mx;
  return all;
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
  return BdfLinearSolver(n, std::variant<Dense, Sparse>(std::in_place_type<Sparse>, Sparse(std::move(lu).value())));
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
  return factor_entries(triplets, stats);
}

kivo_core::Result<void, SolveError> BdfLinearSolver::factor_entries(std::span<const Triplet> triplets,
                                                                    BdfStats& stats) {
  ++stats.factorizations;
  if (auto* d = std::get_if<Dense>(&form_)) return factor_dense(*d, triplets);
  return factor_sparse(std::get<Sparse>(form_), triplets);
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

bool BdfLinearSolver::learn_positions(Sparse& s, std::span<const Triplet> triplets) const {
  const std::size_t n = n_;
  const auto none = [&s] {
    // Nothing of this list is kept.
    s.listed = 0;
    s.covers_stored = false;
    return false;
  };
  // Positions, columns and slots must fit the 32-bit tables.
  const std::size_t stored = s.lu.stored_values().size();
  if (n >= UINT32_MAX || triplets.size() >= UINT32_MAX || stored >= UINT32_MAX) return none();
  // The slots in list order first; entries outside the pattern keep
  // nothing of the list.
  s.slots.resize(triplets.size());
  for (std::size_t k = 0; k < triplets.size(); ++k) {
    const auto slot = s.lu.slot_of(triplets[k].row, triplets[k].col);
    if (slot < 0) return none();
    s.slots[k] = static_cast<uint32_t>(slot);
  }
  std::vector<char> named(stored, 0);
  std::size_t distinct = 0;
  for (const uint32_t slot : s.slots) {
    char& seen = named[slot];
    distinct += seen == 0;
    seen = 1;
  }
  s.covers_stored = distinct == named.size();
  // A stable counting sort by row keeps the list order within each row; a
  // list whose rows never decrease is its own grouping.
  s.row_start.assign(n + 1, 0);
  s.in_row_order = true;
  for (std::size_t k = 0; k < triplets.size(); ++k) {
    ++s.row_start[triplets[k].row + 1];
    s.in_row_order = s.in_row_order && (k == 0 || triplets[k - 1].row <= triplets[k].row);
  }
  for (std::size_t i = 0; i < n; ++i) s.row_start[i + 1] += s.row_start[i];
  s.cols.resize(triplets.size());
  if (s.in_row_order) {
    std::vector<uint32_t>().swap(s.order);
    std::vector<std::pair<uint32_t, uint32_t>>().swap(s.listed_positions);
    for (std::size_t k = 0; k < triplets.size(); ++k) s.cols[k] = static_cast<uint32_t>(triplets[k].col);
  } else {
    s.listed_positions.resize(triplets.size());
    for (std::size_t k = 0; k < triplets.size(); ++k)
      s.listed_positions[k] = {static_cast<uint32_t>(triplets[k].row), static_cast<uint32_t>(triplets[k].col)};
    s.order.resize(triplets.size());
    std::vector<uint32_t> grouped(triplets.size());
    std::vector<uint32_t> next(s.row_start.begin(), s.row_start.end() - 1);
    for (std::size_t k = 0; k < triplets.size(); ++k) {
      const std::size_t p = next[triplets[k].row]++;
      s.order[p] = static_cast<uint32_t>(k);
      s.cols[p] = static_cast<uint32_t>(triplets[k].col);
      grouped[p] = s.slots[k];
    }
    s.slots.swap(grouped);
  }
  s.listed = triplets.size();
  return true;
}

bool BdfLinearSolver::same_positions(const Sparse& s, std::span<const Triplet> triplets) {
  if (triplets.size() != s.listed) return false;
  if (!s.in_row_order) {
    for (std::size_t k = 0; k < triplets.size(); ++k)
      if (triplets[k].row != s.listed_positions[k].first || triplets[k].col != s.listed_positions[k].second)
        return false;
    return true;
  }
  const std::size_t rows = s.row_start.empty() ? 0 : s.row_start.size() - 1;
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t p = s.row_start[i]; p < s.row_start[i + 1]; ++p) {
      const Triplet& t = triplets[p];
      if (t.row != i || t.col != s.cols[p]) return false;
    }
  }
  return true;
}

kivo_core::Result<void, SolveError> BdfLinearSolver::factor_sparse(Sparse& s, std::span<const Triplet> triplets) {
  // The factors are overwritten by the load: whatever happens, the old ones
  // are gone.
  s.factored = false;
  const bool same = s.listed == 0 ? triplets.empty() : same_positions(s, triplets);
  // A list in the row order of the last one gives its values in that order
  // in the same pass.
  const bool gather = same && s.in_row_order;
  if (gather) s.values.resize(triplets.size());
  double amax = 0.0;
  for (std::size_t k = 0; k < triplets.size(); ++k) {
    const Triplet& t = triplets[k];
    if (!std::isfinite(t.value)) return kivo_core::err(SolveError(SolveError::Singular{}));
    amax = max_of(amax, std::fabs(t.value));
    if (gather) s.values[k] = t.value;
  }
  if (!same && !learn_positions(s, triplets)) return kivo_core::err(SolveError(SolveError::Singular{}));

  // Ruiz equilibration of the new values, then the scaled values straight
  // into the factorisation's storage (a later entry at a position replaces
  // an earlier one: both sit in one row, in list order).
  if (!gather) {
    s.values.resize(s.cols.size());
    for (std::size_t p = 0; p < s.cols.size(); ++p) s.values[p] = triplets[s.in_row_order ? p : s.order[p]].value;
  }
  RuizEquilibration::compute_rows(n_, s.row_start, s.cols, s.values, 10, 1e-4, true, s.equilibration,
                                  s.ruiz_work);
  const std::span<double> stored = s.lu.stored_values();
  if (!s.covers_stored) std::fill(stored.begin(), stored.end(), 0.0);
  const double* row = s.equilibration.row_scale.data();
  const double* col = s.equilibration.col_scale.data();
  // Every value written is checked here, so the factorisation need not look
  // at them again (the zeros of positions no entry names are finite). The
  // entries of row i are p = row_start[i] …
  bool finite = true;
  const double* v = s.values.data();
  const uint32_t* c = s.cols.data();
  const uint32_t* slot = s.slots.data();
  for (std::size_t i = 0; i < n_; ++i) {
    const double ri = row[i];
    for (std::size_t p = s.row_start[i]; p < s.row_start[i + 1]; ++p) {
      const double scaled = (v[p] * ri) * col[c[p]];
      finite = finite && std::isfinite(scaled);
      stored[slot[p]] = scaled;
    }
  }
  if (!finite || !s.lu.refactor_stored_finite()) return kivo_core::err(SolveError(SolveError::Singular{}));
  s.amax = amax;
  s.factored = true;
  return kivo_core::Ok{};
}

kivo_core::Result<std::vector<double>, SolveError> BdfLinearSolver::solve(std::span<const double> rhs,
                                                                          BdfStats& stats) const {
  std::vector<double> x;
  if (auto r = solve_into(rhs, x, stats); !r) return kivo_core::err(std::move(r).error());
  return x;
}

kivo_core::Result<void, SolveError> BdfLinearSolver::solve_into(std::span<const double> rhs, std::vector<double>& x,
                                                                BdfStats& stats) const {
  ++stats.linear_solves;
  if (const auto* d = std::get_if<Dense>(&form_)) {
    auto z = solve_dense(*d, rhs);
    if (!z) return kivo_core::err(std::move(z).error());
    x = std::move(z).value();
    return kivo_core::Ok{};
  }
  if (solve_sparse<false>(std::get<Sparse>(form_), rhs, x) != Solve::Solved)
    return kivo_core::err(SolveError(SolveError::Singular{}));
  return kivo_core::Ok{};
}

BdfLinearSolver::Solve BdfLinearSolver::solve_negated_into(std::span<const double> f, std::vector<double>& x,
                                                           BdfStats& stats) const {
  if (const auto* d = std::get_if<Dense>(&form_)) {
    if (!all_finite(f)) return Solve::NonFinite;
    d->negated.resize(f.size());
    for (std::size_t i = 0; i < f.size(); ++i) d->negated[i] = -f[i];
    return solve_into(d->negated, x, stats) ? Solve::Solved : Solve::Failed;
  }
  const Solve done = solve_sparse<true>(std::get<Sparse>(form_), f, x);
  if (done != Solve::NonFinite) ++stats.linear_solves;
  return done;
}

bool BdfLinearSolver::all_finite(std::span<const double> v) {
  return std::all_of(v.begin(), v.end(), [](double a) { return std::isfinite(a); });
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

namespace {

// The rows' residuals of BdfLinearSolver::residual, into r when Store; with
// Negated the right-hand side is −rhs.
template <bool Store, bool Negated>
double row_residuals(std::size_t n, const uint32_t* row_start, const uint32_t* c, const double* v,
                     const double* x, const double* rhs, double* r) {
  double m = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double sum = Negated ? -rhs[i] : rhs[i];
    for (std::size_t p = row_start[i]; p < row_start[i + 1]; ++p) sum -= v[p] * x[c[p]];
    if constexpr (Store) r[i] = sum;
    const double a = std::fabs(sum);
    m = a > m ? a : m;
  }
  return m;
}

}  // namespace

template <bool Negated>
double BdfLinearSolver::residual(const Sparse& s, std::span<const double> x, std::span<const double> rhs,
                                 std::vector<double>* r) const {
  // Row by row in list order: the very subtractions of the triplet
  // residual, each row's sum kept in a register.
  if (r == nullptr)
    return row_residuals<false, Negated>(n_, s.row_start.data(), s.cols.data(), s.values.data(), x.data(),
                                         rhs.data(), nullptr);
  r->resize(n_);
  return row_residuals<true, Negated>(n_, s.row_start.data(), s.cols.data(), s.values.data(), x.data(), rhs.data(),
                                      r->data());
}

template <bool Negated>
BdfLinearSolver::Solve BdfLinearSolver::solve_sparse(const Sparse& s, std::span<const double> rhs,
                                                     std::vector<double>& x) const {
  const std::size_t n = n_;
  // A right-hand side that is not finite is told apart only where a solve
  // fails (a finite one fails when its scaled form overflows).
  auto failed = [&] { return Negated && !all_finite(rhs) ? Solve::NonFinite : Solve::Failed; };
  if (!s.factored || rhs.size() != n) return failed();
  const double* row = s.equilibration.row_scale.data();
  const double* col = s.equilibration.col_scale.data();
  // Scaled right-hand side, its finiteness and max |rhs| in one pass.
  s.b.resize(n);
  double bmax = 0.0;
  if (!scale_pass<false, Negated>(n, rhs.data(), row, s.b.data(), bmax)) return failed();
  if (!s.lu.solve_in_place(s.b)) return Solve::Failed;
  x.resize(n);
  double xmax = 0.0;
  if (!scale_pass<true>(n, s.b.data(), col, x.data(), xmax)) return Solve::Solved;

  // Refinement against the unscaled matrix: at most three passes, each
  // taken only when it lowers the largest residual.
  // The first residual is formed for its maximum alone: most solves stop
  // there, and a pass forms it again, with the same values, to refine.
  const double amax = s.amax;
  double rn = residual<Negated>(s, x, rhs, nullptr);
  for (int pass = 0; pass < 3; ++pass) {
    if (!std::isfinite(rn) || rn <= 1e-13 * std::fmax(1.0, xmax * amax + bmax)) break;
    if (pass == 0) residual<Negated>(s, x, rhs, &s.r);
    bool ok = true;
    for (std::size_t i = 0; i < n; ++i) {
      s.b[i] = s.r[i] * row[i];
      ok = ok && std::isfinite(s.b[i]);
    }
    if (!ok || !s.lu.solve_in_place(s.b)) break;
    s.x2.resize(n);
    for (std::size_t i = 0; i < n; ++i) s.x2[i] = x[i] + s.b[i] * col[i];
    const double rn2 = residual<Negated>(s, s.x2, rhs, &s.r2);
    if (!(rn > rn2)) break;
    x.swap(s.x2);
    s.r.swap(s.r2);
    rn = rn2;
    xmax = max_magnitude(x);
  }
  return Solve::Solved;
}

}  // namespace kivo_solve::solve::integrator::bdf
