/*
 * Finds eigenvalues by reducing a matrix to Hessenberg form with Householder reflections and then
 * driving its subdiagonal to zero with shifted QR sweeps. eigenvalues checks the input, answers
 * orders up to 2 directly and passes larger ones through hessenberg and francis_qr. The sweeps
 * work from the bottom of the matrix upward, splitting off one or two eigenvalues at a time. The
 * reflections are kept in the reduction result, so vectors can be carried between the original and
 * the reduced basis.
 */
#include "kivo_engine/modal/eig.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <fmt/core.h>

namespace kivo_engine::modal::eig {

namespace {

// The spacing of doubles at 1.0, 2^-52; subdiagonal entries are judged negligible relative to it.
constexpr double kEps = 2.220446049250313e-16;
// The count restarts whenever eigenvalues split off. The error text below spells out 60 itself, so
// the two must change together.
constexpr int kMaxSweeps = 60;

// Row-major square matrix.
struct Square {
  std::size_t n;
  std::vector<double> a;
  double& operator()(std::size_t i, std::size_t j) { return a[i * n + j]; }
};

// Francis double-shift QR on the Hessenberg matrix; fills wr and wi.
kivo_core::Result<void, std::string> francis_qr(Square& H, std::vector<double>& wr, std::vector<double>& wi) {
  // Signed, because hi ends at -1 and a loop bound uses i - 1.
  const long n = static_cast<long>(H.n);
  auto h = [&H](long i, long j) -> double& { return H(static_cast<std::size_t>(i), static_cast<std::size_t>(j)); };

  double norm = 0.0;
  for (long i = 0; i < n; ++i) {
    for (long j = std::max(i - 1, 0L); j < n; ++j) norm += std::abs(h(i, j));
  }
  // With a zero scale the test below would compare 0 >= 0 and a zero matrix would not split.
  if (norm == 0.0) norm = 1.0;

  double exshift = 0.0;
  long hi = n - 1;
  int iter = 0;
  double p = 0.0, q = 0.0, r = 0.0, s = 0.0, z = 0.0, x = 0.0, y = 0.0, w = 0.0;
  while (hi >= 0) {
    // Walks up from hi until a subdiagonal entry is negligible beside its diagonal neighbours;
    // rows l to hi then form the active block.
    long l = hi;
    while (l > 0) {
      s = std::abs(h(l - 1, l - 1)) + std::abs(h(l, l));
      if (s == 0.0) s = norm;
      if (std::abs(h(l, l - 1)) >= kEps * s) {
        --l;
      } else {
        break;
      }
    }

    // A block of one row is a real eigenvalue.
    if (l == hi) {
      h(hi, hi) += exshift;
      wr[hi] = h(hi, hi);
      wi[hi] = 0.0;
      hi -= 1;
      iter = 0;
      continue;
    }

    // A block of two rows is solved as a quadratic: p is half the diagonal difference, w the
    // off-diagonal product and q the discriminant, whose sign separates real from complex pairs.
    if (l == hi - 1) {
      const long k = hi - 1;
      w = h(hi, k) * h(k, hi);
      p = (h(k, k) - h(hi, hi)) * 0.5;
      q = p * p + w;
      z = std::sqrt(std::abs(q));
      h(hi, hi) += exshift;
      h(k, k) += exshift;
      x = h(hi, hi);
      if (q >= 0.0) {
        // Adding the root with the sign of p avoids cancellation. The second value comes from the
        // product of the roots: the block {2, 1; 1, 2} has w = 1, p = 0 and z = 1, giving 3 and 2
        // - 1/1 = 1.
        z = p >= 0.0 ? p + z : p - z;
        wr[k] = x + z;
        wr[hi] = z != 0.0 ? x - w / z : x + z;
        wi[k] = 0.0;
        wi[hi] = 0.0;
        x = h(hi, k);
        s = std::abs(x) + std::abs(z);
        // Both eigenvalues are already stored; this rotation makes the block upper triangular.
        // Dividing by s first keeps the squares in range.
        if (s != 0.0) {
          p = x / s;
          q = z / s;
          r = std::sqrt(p * p + q * q);
          p /= r;
          q /= r;
          for (long j = k; j < n; ++j) {
            z = h(k, j);
            h(k, j) = q * z + p * h(hi, j);
            h(hi, j) = q * h(hi, j) - p * z;
          }
          for (long i = 0; i <= hi; ++i) {
            z = h(i, k);
            h(i, k) = q * z + p * h(i, hi);
            h(i, hi) = q * h(i, hi) - p * z;
          }
        }
      } else {
        // Negative q: the pair shares its real part, and the upper position takes the positive
        // imaginary part.
        wr[k] = x + p;
        wr[hi] = x + p;
        wi[k] = z;
        wi[hi] = -z;
      }
      hi -= 2;
      iter = 0;
      continue;
    }

    // A QR sweep over rows l .. hi.
    x = h(hi, hi);
    y = h(hi - 1, hi - 1);
    w = h(hi, hi - 1) * h(hi - 1, hi);
    if (iter == 10) {
      exshift += x;
      for (long i = l; i <= hi; ++i) h(i, i) -= x;
      s = std::abs(h(hi, hi - 1)) + std::abs(h(hi - 1, hi - 2));
      x = y = 0.75 * s;
      w = -0.4375 * s * s;
      iter = 11;
    } else if (iter == 30) {
      s = (y - x) * 0.5;
      double t = s * s + w;
      if (t > 0.0) {
        t = std::sqrt(t);
        if (y < x) t = -t;
        s = x - w / (s + t);
        for (long i = l; i <= hi; ++i) h(i, i) -= s;
        exshift += s;
        x = y = w = 0.964;
      }
      iter = 31;
    } else if (iter >= kMaxSweeps) {
      return kivo_core::err(fmt::format(
          "Francis QR did not converge after 60 iterations for the active block of size {} (deflation stalled); "
          "the matrix may be defective or badly scaled",
          hi - l + 1));
    } else {
      iter += 1;
    }

    // Two consecutive small subdiagonal elements.
    long m = hi - 2;
    // Looks upward for the lowest row where the sweep can start. p, q and r are the scaled first
    // column of the double-shifted product, which stays real even for a complex pair of shifts.
    while (true) {
      z = h(m, m);
      r = x - z;
      s = y - z;
      p = (r * s - w) / h(m + 1, m) + h(m, m + 1);
      q = h(m + 1, m + 1) - z - r - s;
      r = h(m + 2, m + 1);
      s = std::abs(p) + std::abs(q) + std::abs(r);
      if (s == 0.0) break;
      p /= s;
      q /= s;
      r /= s;
      if (m == l) break;
      const double lhs = std::abs(h(m, m - 1)) * (std::abs(q) + std::abs(r));
      const double rhs = kEps * std::abs(p) * (std::abs(h(m - 1, m - 1)) + std::abs(z) + std::abs(h(m + 1, m + 1)));
      // Written as a negation so that a NaN also ends the search.
      if (!(lhs >= rhs)) break;
      --m;
    }

    // Clears what earlier sweeps left below the subdiagonal, so the new bulge starts from true
    // Hessenberg form.
    for (long i = m + 2; i <= hi; ++i) {
      h(i, i - 2) = 0.0;
      if (i > m + 2) h(i, i - 3) = 0.0;
    }

    // The double-shift QR step.
    for (long k = m; k <= hi - 1; ++k) {
      // The last step of a sweep has two rows left instead of three, so its reflection has no
      // third component.
      const bool notlast = k != hi - 1;
      // After the first step, the column to reduce is the bulge left in column k - 1 by the step
      // before.
      if (k != m) {
        p = h(k, k - 1);
        q = h(k + 1, k - 1);
        r = notlast ? h(k + 2, k - 1) : 0.0;
        x = std::abs(p) + std::abs(q) + std::abs(r);
        if (x == 0.0) continue;
        p /= x;
        q /= x;
        r /= x;
      }
      s = std::sqrt(p * p + q * q + r * r);
      // Giving s the sign of p keeps p + s from cancelling.
      if (p < 0.0) s = -s;
      if (s == 0.0) continue;
      if (k != m) {
        h(k, k - 1) = -s * x;
      } else if (l != m) {
        // When the sweep starts inside the block, the entry to the left of its first row just
        // changes sign.
        h(k, k - 1) = -h(k, k - 1);
      }
      p = p + s;
      x = p / s;
      y = q / s;
      z = r / s;
      q = q / p;
      r = r / p;
      for (long j = k; j < n; ++j) {
        p = h(k, j) + q * h(k + 1, j);
        if (notlast) {
          p = p + r * h(k + 2, j);
          h(k + 2, j) -= p * z;
        }
        h(k, j) -= p * x;
        h(k + 1, j) -= p * y;
      }
      // Rows below k + 3 are still zero in these columns, so the column update can stop there.
      const long last = std::min(hi, k + 3);
      for (long i = 0; i <= last; ++i) {
        p = x * h(i, k) + y * h(i, k + 1);
        if (notlast) {
          p = p + z * h(i, k + 2);
          h(i, k + 2) -= p * r;
        }
        h(i, k) -= p;
        h(i, k + 1) -= p * q;
      }
    }
  }
  return kivo_core::Ok{};
}

}  // namespace

Hessenberg hessenberg(std::span<const std::vector<double>> a) {
  const std::size_t n = a.size();
  Hessenberg out;
  out.n = n;
  out.h.assign(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    std::copy(a[i].begin(), a[i].end(), out.h.begin() + static_cast<long>(i * n));
  auto h = [&out, n](std::size_t i, std::size_t j) -> double& { return out.h[i * n + j]; };
  std::vector<double> u, sums;
  for (std::size_t l = 0; l + 2 < n; ++l) {
    const std::size_t len = n - l - 1;
    u.assign(len, 0.0);
    // Negative zero is the neutral start of a floating-point sum, and it still equals 0.0 in the
    // test below.
    double sigma2 = -0.0;
    for (std::size_t i = 0; i < len; ++i) {
      u[i] = h(l + 1 + i, l);
      sigma2 += u[i] * u[i];
    }
    // The column is already zero below the diagonal, so no reflection is made or recorded; the
    // list can be shorter than n - 2.
    if (sigma2 == 0.0) continue;
    // Moving u[0] away from zero avoids cancellation. A column part (0, -6) gives root 6, u = (6,
    // -6) and f = 2/72, and the reflection turns it into (-6, 0).
    const double root = std::sqrt(sigma2);
    if (u[0] < 0.0) {
      u[0] -= root;
    } else {
      u[0] += root;
    }
    double w = -0.0;
    for (double ui : u) w += ui * ui;
    if (w == 0.0) continue;
    const double f = 2.0 / w;
    // From the left, row by row (each column sum keeps its order of terms).
    sums.assign(n, -0.0);
    for (std::size_t i = 0; i < len; ++i) {
      const double* row = &out.h[(l + 1 + i) * n];
      for (std::size_t j = 0; j < n; ++j) sums[j] += u[i] * row[j];
    }
    for (std::size_t i = 0; i < len; ++i) {
      double* row = &out.h[(l + 1 + i) * n];
      for (std::size_t j = 0; j < n; ++j) row[j] -= u[i] * sums[j] * f;
    }
    // The same reflection from the right completes the similarity transform, which preserves the
    // eigenvalues.
    for (std::size_t r = 0; r < n; ++r) {
      double s = -0.0;
      for (std::size_t i = 0; i < len; ++i) s += h(r, l + 1 + i) * u[i];
      for (std::size_t i = 0; i < len; ++i) h(r, l + 1 + i) -= u[i] * s * f;
    }
    // Rounding may leave small residues here, so the zeros are set exactly.
    for (std::size_t i = l + 2; i < n; ++i) h(i, l) = 0.0;
    out.reflectors.push_back({l + 1, u, f});
  }
  return out;
}

namespace {

// x ← (I − f·u·uᵀ)·x on the entries first .. first + len(u) − 1.
void reflect(const Hessenberg::Reflector& r, std::span<Complex> x) {
  // u is real, so the real and imaginary parts are reflected independently.
  double sr = 0.0, si = 0.0;
  for (std::size_t i = 0; i < r.u.size(); ++i) {
    sr += r.u[i] * x[r.first + i].re;
    si += r.u[i] * x[r.first + i].im;
  }
  for (std::size_t i = 0; i < r.u.size(); ++i) {
    x[r.first + i].re -= r.u[i] * sr * r.f;
    x[r.first + i].im -= r.u[i] * si * r.f;
  }
}

}  // namespace

// H = P_k···P_1·A·P_1···P_k, so Q = P_1···P_k and Qᵀ = P_k···P_1.
void Hessenberg::apply_qt(std::span<Complex> x) const {
  for (const Reflector& r : reflectors) reflect(r, x);
}

void Hessenberg::apply_q(std::span<Complex> x) const {
  // Runs the reflections backwards; testing before the decrement lets the unsigned index reach 0
  // without wrapping.
  for (std::size_t k = reflectors.size(); k-- > 0;) reflect(reflectors[k], x);
}

kivo_core::Result<std::vector<Complex>, std::string> eigenvalues(std::span<const std::vector<double>> a) {
  const std::size_t n = a.size();
  // Checked for the whole matrix before the entries are, so a ragged matrix holding a NaN is
  // reported as non-square.
  for (const auto& row : a) {
    if (row.size() != n) return kivo_core::err(std::string("non-square matrix"));
  }
  for (const auto& row : a) {
    for (double v : row) {
      if (!std::isfinite(v)) return kivo_core::err(std::string("matrix has a non-finite entry"));
    }
  }
  std::vector<Complex> out;
  if (n == 0) return out;
  if (n == 1) {
    out.push_back({a[0][0], 0.0});
    return out;
  }
  if (n == 2) {
    const double av = a[0][0], b = a[0][1], c = a[1][0], d = a[1][1];
    const double t = av + d;
    // A quarter of the squared trace minus the determinant. Diagonal entries 2 and 5 give 12.25 -
    // 10 = 2.25, root 1.5, hence 5 and then 2.
    const double disc = t * t * 0.25 + (b * c - av * d);
    if (disc >= 0.0) {
      const double root = std::sqrt(disc);
      out.push_back({t * 0.5 + root, 0.0});
      out.push_back({t * 0.5 - root, 0.0});
    } else {
      const double root = std::sqrt(-disc);
      out.push_back({t * 0.5, root});
      out.push_back({t * 0.5, -root});
    }
    return out;
  }

  Hessenberg reduced = hessenberg(a);
  Square h{n, std::move(reduced.h)};
  std::vector<double> wr(n, 0.0), wi(n, 0.0);
  KIVO_TRY(francis_qr(h, wr, wi));
  out.reserve(n);
  for (std::size_t j = 0; j < n; ++j) {
    // Finite input can still overflow during the iteration, so the results are checked too.
    if (!std::isfinite(wr[j]) || !std::isfinite(wi[j])) {
      return kivo_core::err(fmt::format("Hessenberg–QR produced a non-finite eigenvalue (index {})", j));
    }
    out.push_back({wr[j], wi[j]});
  }
  return out;
}

}  // namespace kivo_engine::modal::eig
