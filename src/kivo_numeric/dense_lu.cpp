// Dense LU with partial pivoting: input checks, factorisation in row-major
// storage, substitution with a factor, and one-shot elimination over row vectors.
#include "kivo_numeric/dense_lu.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

namespace kivo_numeric::dense_lu {

using kivo_core::err;
using kivo_core::Result;

namespace {

// True for NaN and both infinities: the magnitude's bits exceed those of the
// largest finite double.
bool non_finite(double v) {
  return (std::bit_cast<std::uint64_t>(v) & 0x7fffffffffffffffULL) > 0x7fefffffffffffffULL;
}

// The pivot rule shared by every entry point: a pivot is usable when its
// magnitude is finite and at least the absolute threshold (NaN fails).
bool pivot_usable(double magnitude) {
  return !non_finite(magnitude) && magnitude >= kPivotThreshold;
}

// Row-length check: the first row's length is reported as the unknown count,
// whichever row is wrong.
bool rows_square(std::span<const std::vector<double>> rows) {
  const std::size_t n = rows.size();
  for (const auto& r : rows)
    if (r.size() != n) return false;
  return true;
}

// Column of the first non-finite entry of the first row that has one.
std::optional<std::size_t> first_non_finite_column(std::span<const std::vector<double>> rows) {
  for (const auto& r : rows)
    for (std::size_t j = 0; j < r.size(); ++j)
      if (non_finite(r[j])) return j;
  return std::nullopt;
}

std::optional<std::size_t> first_non_finite(std::span<const double> v) {
  for (std::size_t i = 0; i < v.size(); ++i)
    if (non_finite(v[i])) return i;
  return std::nullopt;
}

// In-place factorisation of checked row-major values.
Result<DenseLuFactor, DenseLuError> factor_checked(std::size_t n, std::vector<double> a) {
  std::vector<std::size_t> perm(n);
  for (std::size_t i = 0; i < n; ++i) perm[i] = i;
  for (std::size_t j = 0; j < n; ++j) {
    std::size_t p = j;
    double best = std::fabs(a[j * n + j]);
    for (std::size_t k = j + 1; k < n; ++k) {
      const double m = std::fabs(a[k * n + j]);
      if (m > best) {  // strict: ties keep the upper row, NaN never wins
        best = m;
        p = k;
      }
    }
    if (!pivot_usable(best)) return err(DenseLuError{Singular{}});
    if (p != j) {
      std::swap(perm[j], perm[p]);
      // Whole rows, so the multipliers left of column j move with their rows.
      for (std::size_t l = 0; l < n; ++l) std::swap(a[j * n + l], a[p * n + l]);
    }
    const double* pivot_row = &a[j * n];
    const double pivot = pivot_row[j];
    for (std::size_t k = j + 1; k < n; ++k) {
      double* row = &a[k * n];
      const double m = row[j] / pivot;
      row[j] = m;
      for (std::size_t l = j + 1; l < n; ++l) row[l] -= pivot_row[l] * m;
    }
  }
  DenseLuFactor f;
  f.lu = std::move(a);
  f.perm = std::move(perm);
  f.n = n;
  return f;
}

// Elimination over row vectors with any number of right-hand sides carried
// along; a[k] rows are swapped as whole vectors. Back substitution follows.
Result<std::vector<std::vector<double>>, DenseLuError> eliminate(
    std::vector<std::vector<double>>& a, std::vector<std::vector<double>>& rhs) {
  const std::size_t n = a.size();
  for (std::size_t j = 0; j < n; ++j) {
    std::size_t p = j;
    double best = std::fabs(a[j][j]);
    for (std::size_t k = j + 1; k < n; ++k) {
      const double m = std::fabs(a[k][j]);
      if (m > best) {
        best = m;
        p = k;
      }
    }
    if (!pivot_usable(best)) return err(DenseLuError{Singular{}});
    if (p != j) {
      std::swap(a[j], a[p]);
      for (auto& b : rhs) std::swap(b[j], b[p]);
    }
    // Row j is never written while rows below it are updated, so it serves
    // as the pivot row directly.
    const std::vector<double>& pivot = a[j];
    for (std::size_t k = j + 1; k < n; ++k) {
      std::vector<double>& row = a[k];
      const double f = row[j] / pivot[j];
      for (std::size_t l = j; l < n; ++l) row[l] -= pivot[l] * f;
      for (auto& b : rhs) b[k] -= f * b[j];
    }
  }
  std::vector<std::vector<double>> out;
  out.reserve(rhs.size());
  for (const auto& b : rhs) {
    std::vector<double> x(n, 0.0);
    for (std::size_t i = n; i-- > 0;) {
      double s = 0.0;
      for (std::size_t l = i + 1; l < n; ++l) s += a[i][l] * x[l];
      x[i] = (b[i] - s) / a[i][i];
    }
    out.push_back(std::move(x));
  }
  return out;
}

}  // namespace

std::string to_string(const DenseLuError& e) {
  struct Render {
    std::string operator()(const NotSquare& v) const {
      return fmt::format("matrix not square: {} equations, {} unknowns", v.equations, v.unknowns);
    }
    std::string operator()(const Singular&) const { return "singular matrix"; }
    std::string operator()(const NonFinite& v) const {
      return fmt::format("non-finite value at input position {}: a NaN or Inf entered the matrix or rhs",
                         v.position);
    }
  };
  return std::visit(Render{}, e);
}

Result<DenseLuFactor, DenseLuError> DenseLuFactor::factor(std::span<const std::vector<double>> rows) {
  const std::size_t n = rows.size();
  if (!rows_square(rows)) return err(DenseLuError{NotSquare{n, rows.front().size()}});
  if (auto c = first_non_finite_column(rows)) return err(DenseLuError{NonFinite{*c}});
  std::vector<double> flat;
  flat.reserve(n * n);
  for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
  return factor_flat(n, std::move(flat));
}

Result<DenseLuFactor, DenseLuError> DenseLuFactor::factor_flat(std::size_t n, std::vector<double> values) {
  const std::size_t count = values.size();
  // count / n == n with no remainder is n·n == count without overflowing n·n.
  if (n == 0 ? count != 0 : (count % n != 0 || count / n != n))
    return err(DenseLuError{NotSquare{n, n == 0 ? count : count / n}});
  if (auto i = first_non_finite(values)) return err(DenseLuError{NonFinite{*i % n}});
  return factor_checked(n, std::move(values));
}

Result<std::vector<double>, DenseLuError> DenseLuFactor::solve(std::span<const double> b) const {
  if (b.size() != n) return err(DenseLuError{NotSquare{n, b.size()}});
  if (auto i = first_non_finite(b)) return err(DenseLuError{NonFinite{*i}});
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) y[i] = b[perm[i]];
  for (std::size_t i = 1; i < n; ++i) {
    const double* row = &lu[i * n];
    double s = 0.0;
    for (std::size_t l = 0; l < i; ++l) s += row[l] * y[l];
    y[i] -= s;
  }
  for (std::size_t i = n; i-- > 0;) {
    const double* row = &lu[i * n];
    double s = 0.0;
    for (std::size_t l = i + 1; l < n; ++l) s += row[l] * y[l];
    y[i] = (y[i] - s) / row[i];
  }
  return y;
}

Result<std::vector<double>, DenseLuError> solve_dense(std::vector<std::vector<double>> a,
                                                      std::vector<double> b) {
  const std::size_t n = a.size();
  if (!rows_square(a)) return err(DenseLuError{NotSquare{n, a.front().size()}});
  if (b.size() != n) return err(DenseLuError{NotSquare{n, b.size()}});
  if (auto c = first_non_finite_column(a)) return err(DenseLuError{NonFinite{*c}});
  if (auto i = first_non_finite(b)) return err(DenseLuError{NonFinite{*i}});
  std::vector<std::vector<double>> rhs;
  rhs.push_back(std::move(b));
  KIVO_TRY_ASSIGN(auto xs, eliminate(a, rhs));
  return std::move(xs.front());
}

Result<std::vector<std::vector<double>>, DenseLuError> solve_multi(
    std::span<const std::vector<double>> a, std::span<const std::vector<double>> rhs) {
  const std::size_t n = a.size();
  if (!rows_square(a)) return err(DenseLuError{NotSquare{n, a.front().size()}});
  std::size_t longest = 0;
  bool lengths_ok = true;
  for (const auto& b : rhs) {
    if (b.size() != n) lengths_ok = false;
    longest = std::max(longest, b.size());
  }
  if (!lengths_ok) return err(DenseLuError{NotSquare{n, longest}});
  if (auto c = first_non_finite_column(a)) return err(DenseLuError{NonFinite{*c}});
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < rhs.size(); ++k)
      if (non_finite(rhs[k][i])) return err(DenseLuError{NonFinite{k}});
  std::vector<std::vector<double>> rows(a.begin(), a.end());
  std::vector<std::vector<double>> bs(rhs.begin(), rhs.end());
  return eliminate(rows, bs);
}

}  // namespace kivo_numeric::dense_lu
