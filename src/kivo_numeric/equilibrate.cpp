// Ruiz equilibration sweeps, power-of-two rounding of the factors, scaling
// of triplets and vectors, and the triplet residual.
#include "kivo_numeric/equilibrate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kivo_numeric::equilibrate {

namespace {

// 2^round(log2 x) for positive finite x (halves away from zero); any other
// value becomes 1 so that a broken factor never scales anything.
// With x = m·2^e, m in [1, 2), the answer is 2^e below m = √2 and 2^(e+1)
// above; only near √2, where the rounded log2 decides, is log2 taken.
double round_to_pow2(double x) {
  if (!(x > 0.0) || !std::isfinite(x)) return 1.0;
  constexpr double kSqrt2 = 1.4142135623730951;
  uint64_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  const uint64_t biased = bits >> 52;  // x > 0: no sign bit
  if (biased > 0) {
    // A normal x is m·2^(biased − 1023) with m = 1.fraction, read from the
    // bits; the answer is a power of two built from them (2^1024 gives the
    // infinity that ldexp gives).
    const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
    double m = 0.0;
    const uint64_t m_bits = (uint64_t{1023} << 52) | fraction;
    std::memcpy(&m, &m_bits, sizeof m);
    if (std::fabs(m - kSqrt2) < 1e-9) return std::exp2(std::round(std::log2(x)));
    const uint64_t out_bits = (m < kSqrt2 ? biased : biased + 1) << 52;
    double out = 0.0;
    std::memcpy(&out, &out_bits, sizeof out);
    return out;
  }
  int e = 0;
  const double m = 2.0 * std::frexp(x, &e);  // x = m·2^(e−1)
  if (std::fabs(m - kSqrt2) < 1e-9) return std::exp2(std::round(std::log2(x)));
  return std::ldexp(1.0, m < kSqrt2 ? e - 1 : e);
}

// f[i] /= sqrt(m[i]) wherever m[i] is positive and finite, two entries at a
// time where the instructions allow (square root and division are correctly
// rounded in every lane, so the factors are those of the scalar form).
void divide_by_roots(std::span<const double> m, std::vector<double>& f) {
  const std::size_t n = f.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128d zero = _mm_setzero_pd();
  const __m128d inf = _mm_set1_pd(std::numeric_limits<double>::infinity());
  for (; i + 2 <= n; i += 2) {
    const __m128d mi = _mm_loadu_pd(m.data() + i);
    // Positive and finite: 0 < m < inf (false for NaN).
    const __m128d take = _mm_and_pd(_mm_cmpgt_pd(mi, zero), _mm_cmplt_pd(mi, inf));
    if (_mm_movemask_pd(take) == 0) continue;
    // The lanes not taken divide by 1 and keep their factor.
    const __m128d root = _mm_sqrt_pd(_mm_or_pd(_mm_and_pd(take, mi), _mm_andnot_pd(take, _mm_set1_pd(1.0))));
    const __m128d fi = _mm_loadu_pd(f.data() + i);
    const __m128d q = _mm_div_pd(fi, root);
    _mm_storeu_pd(f.data() + i, _mm_or_pd(_mm_and_pd(take, q), _mm_andnot_pd(take, fi)));
  }
#endif
  for (; i < n; ++i) {
    const double mi = m[i];
    if (mi > 0.0 && std::isfinite(mi)) f[i] /= std::sqrt(mi);
  }
}

// The end of one sweep over the maxima of R·A·C: true when every positive
// maximum lies within `tolerance` of 1; otherwise rows and columns are
// divided by the square roots of this sweep's maxima (both at once).
bool sweep_converged(std::span<const double> row_max, std::span<const double> col_max, double tolerance,
                     std::vector<double>& r, std::vector<double>& c) {
  double d = 0.0;
  for (double m : row_max)
    if (m > 0.0) d = std::max(d, std::fabs(1.0 - m));
  for (double m : col_max)
    if (m > 0.0) d = std::max(d, std::fabs(1.0 - m));
  if (d <= tolerance) return true;  // a NaN tolerance never converges
  divide_by_roots(row_max, r);
  divide_by_roots(col_max, c);
  return false;
}

// Runs sweeps until convergence or `max_sweeps`; `maxima` fills the row and
// column maxima of R·A·C for the current factors.
template <typename Maxima>
void run_sweeps(RuizEquilibration& e, std::size_t max_sweeps, double tolerance, bool round_pow2,
                std::span<double> row_max, std::span<double> col_max, Maxima maxima) {
  e.sweeps = 0;
  e.converged = false;
  if (max_sweeps > 0) {
    for (;;) {
      std::fill(row_max.begin(), row_max.end(), 0.0);
      std::fill(col_max.begin(), col_max.end(), 0.0);
      maxima();
      ++e.sweeps;
      if (sweep_converged(row_max, col_max, tolerance, e.row_scale, e.col_scale)) {
        e.converged = true;
        break;
      }
      if (e.sweeps == max_sweeps) break;
    }
  }
  if (round_pow2) {
    for (double& x : e.row_scale) x = round_to_pow2(x);
    for (double& x : e.col_scale) x = round_to_pow2(x);
  }
}

}  // namespace

RuizEquilibration RuizEquilibration::compute(std::size_t n, std::span<const Triplet> triplets,
                                             std::size_t max_sweeps, double tolerance,
                                             bool round_pow2) {
  RuizEquilibration e;
  e.row_scale.assign(n, 1.0);
  e.col_scale.assign(n, 1.0);
  std::vector<double> row_max(n, 0.0);
  std::vector<double> col_max(n, 0.0);
  const std::vector<double>& r = e.row_scale;
  const std::vector<double>& c = e.col_scale;
  run_sweeps(e, max_sweeps, tolerance, round_pow2, row_max, col_max, [&] {
    for (const Triplet& t : triplets) {
      if (t.row >= n || t.col >= n) continue;
      const double s = std::fabs((t.value * r[t.row]) * c[t.col]);
      // A NaN fails both comparisons and is never recorded.
      if (s > row_max[t.row]) row_max[t.row] = s;
      if (s > col_max[t.col]) col_max[t.col] = s;
    }
  });
  return e;
}

namespace {

template <typename Index>
void rows_equilibration(std::size_t n, std::span<const Index> row_start, std::span<const Index> cols,
                        std::span<const double> values, std::size_t max_sweeps, double tolerance, bool round_pow2,
                        RuizEquilibration& out, std::vector<double>& work) {
  out.row_scale.assign(n, 1.0);
  out.col_scale.assign(n, 1.0);
  work.resize(2 * n);
  const std::span<double> row_max(work.data(), n);
  const std::span<double> col_max(work.data() + n, n);
  const double* r = out.row_scale.data();
  const double* c = out.col_scale.data();
  run_sweeps(out, max_sweeps, tolerance, round_pow2, row_max, col_max, [&] {
    double* cm = col_max.data();
    for (std::size_t i = 0; i < n; ++i) {
      const double ri = r[i];
      double rm = 0.0;
      for (std::size_t k = row_start[i]; k < row_start[i + 1]; ++k) {
        const std::size_t j = cols[k];
        const double s = std::fabs((values[k] * ri) * c[j]);
        // A NaN fails both comparisons and is never recorded; written as
        // selections, the maxima take no branch.
        rm = s > rm ? s : rm;
        cm[j] = s > cm[j] ? s : cm[j];
      }
      row_max[i] = rm;
    }
  });
}

}  // namespace

void RuizEquilibration::compute_rows(std::size_t n, std::span<const std::size_t> row_start,
                                     std::span<const std::size_t> cols, std::span<const double> values,
                                     std::size_t max_sweeps, double tolerance, bool round_pow2,
                                     RuizEquilibration& out, std::vector<double>& work) {
  rows_equilibration(n, row_start, cols, values, max_sweeps, tolerance, round_pow2, out, work);
}

void RuizEquilibration::compute_rows(std::size_t n, std::span<const uint32_t> row_start,
                                     std::span<const uint32_t> cols, std::span<const double> values,
                                     std::size_t max_sweeps, double tolerance, bool round_pow2,
                                     RuizEquilibration& out, std::vector<double>& work) {
  rows_equilibration(n, row_start, cols, values, max_sweeps, tolerance, round_pow2, out, work);
}

std::vector<Triplet> RuizEquilibration::scale_triplets(std::span<const Triplet> triplets) const {
  const std::size_t n = row_scale.size();
  std::vector<Triplet> out(triplets.begin(), triplets.end());
  for (Triplet& t : out)
    if (t.row < n && t.col < n) t.value = (t.value * row_scale[t.row]) * col_scale[t.col];
  return out;
}

std::vector<double> RuizEquilibration::scale_rhs(std::span<const double> b) const {
  const std::size_t m = std::min(b.size(), row_scale.size());
  std::vector<double> out(m);
  for (std::size_t i = 0; i < m; ++i) out[i] = b[i] * row_scale[i];
  return out;
}

std::vector<double> RuizEquilibration::unscale_solution(std::span<const double> y) const {
  const std::size_t m = std::min(y.size(), col_scale.size());
  std::vector<double> out(m);
  for (std::size_t j = 0; j < m; ++j) out[j] = y[j] * col_scale[j];
  return out;
}

std::vector<double> sparse_residual(std::size_t n, std::span<const Triplet> triplets,
                                    std::span<const double> x, std::span<const double> b) {
  if (x.size() < n || b.size() < n)
    throw std::invalid_argument("sparse_residual: x and b must hold at least n entries");
  std::vector<double> r(b.begin(), b.end());
  for (const Triplet& t : triplets)
    if (t.row < n && t.col < n) r[t.row] -= t.value * x[t.col];
  return r;
}

}  // namespace kivo_numeric::equilibrate
