/*
 * Turns a real square matrix and its eigenvalues into unit right vectors, matching left vectors
 * and participation factors. modal_modes checks the input, reduces the matrix once to Hessenberg
 * form, then factors that form at each shifted eigenvalue and iterates on the factors, plain for
 * the right vector and transposed for the left. Doubts gather in one note list per mode, first
 * from its own computation and then from comparing modes in pairs, and are joined into text at the
 * end. inverse_iterate takes a dense route with the same shift and start vector, so a change to
 * either helper affects both routes.
 */
#include "kivo_engine/modal/modes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/core.h>

#include "kivo_core/num_format.hpp"
#include "kivo_engine/modal/eig.hpp"

namespace kivo_engine::modal::modes {

namespace {

Complex mul(Complex a, Complex b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }

// Exactly ((a·c + b·d) + (b·c − a·d)i)/(c² + d²), without rescaling.
Complex div(Complex a, Complex b) {
  // den is the same quantity as norm2(b), so a pivot that passes the norm2 tests below cannot give
  // a zero divisor here. A pivot of 1e-170 is nonzero, yet its square underflows to 0 and it
  // counts as singular.
  const double den = b.re * b.re + b.im * b.im;
  return {(a.re * b.re + a.im * b.im) / den, (a.im * b.re - a.re * b.im) / den};
}

Complex sub(Complex a, Complex b) { return {a.re - b.re, a.im - b.im}; }
Complex add(Complex a, Complex b) { return {a.re + b.re, a.im + b.im}; }
double norm2(Complex a) { return a.re * a.re + a.im * a.im; }
double modulus(Complex a) { return std::sqrt(norm2(a)); }

double squared_norm(std::span<const Complex> v) {
  // Adding a term to −0.0 leaves that term unchanged. An empty span returns −0.0, which still
  // equals 0.0 in the callers' zero tests.
  double s = -0.0;
  for (const Complex& c : v) s += norm2(c);
  return s;
}

void divide_all(std::vector<Complex>& v, Complex d) {
  for (Complex& c : v) c = div(c, d);
}

// Exponent form with the sign always written ("+1.000e0", "-2.500e-1").
std::string signed_sci(double v, int digits) {
  std::string s = kivo_core::sci(v, digits);
  if (!s.empty() && s[0] != '-') s.insert(s.begin(), '+');
  return s;
}

// Divides an iterate by its Euclidean norm; false when the norm is zero or
// not finite.
bool normalise_iterate(std::vector<Complex>& y) {
  // The sum decides both failures: zero is caught before the division, and an overflow or a NaN
  // entry shows up as a non-finite root. On false the vector is left as it was.
  double s = 0.0;
  for (const Complex& c : y) s += norm2(c);
  if (s == 0.0) return false;
  const double nu = std::sqrt(s);
  if (!std::isfinite(nu)) return false;
  divide_all(y, {nu, 0.0});
  return true;
}

// The start vector of inverse iteration for a seed.
std::vector<Complex> start_vector(std::size_t n, uint64_t seed) {
  // Entries lie on the unit circle, so the start is nonzero and the same on every run. Seed 0
  // gives k = 1, 2, 3 and the angles 1.01, 1.32, 1.63.
  std::vector<Complex> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const uint64_t k = (seed + 1) * (static_cast<uint64_t>(i) + 1);
    const double theta = 0.31 * static_cast<double>(k) + 0.7;
    x[i] = {std::cos(theta), std::sin(theta)};
  }
  return x;
}

// The shift of inverse iteration: the real part moved off the eigenvalue by
// (|λ| + 1)·1e-12.
Complex shift_of(Eigenvalue lambda) {
  // For λ = −2 the offset is 3·1e-12; the added 1 keeps it nonzero at λ = 0. Without it an exact
  // eigenvalue could leave a zero pivot, and the factorisation would refuse it.
  return {lambda.re + (std::sqrt(lambda.im * lambda.im + lambda.re * lambda.re) + 1.0) * 1e-12, lambda.im};
}

// Row-pivoted LU of H − σI for an upper Hessenberg H: each column has one
// candidate row below the diagonal, so the factorisation and both solves
// cost O(n²).
class HessenbergLu {
 public:
  // False when a pivot is exactly zero.
  bool factor(const eig::Hessenberg& hs, Complex sigma) {
    // One object serves many shifts: u_ is overwritten in full and l_ and swapped_ are reset, so
    // nothing carries over from the previous factorisation. After a false return the factors are
    // incomplete and neither solve may be called.
    n_ = hs.n;
    u_.resize(n_ * n_);
    l_.assign(n_, Complex{});
    swapped_.assign(n_, false);
    for (std::size_t i = 0; i < n_ * n_; ++i) u_[i] = {hs.h[i], 0.0};
    for (std::size_t i = 0; i < n_; ++i) u_[i * n_ + i] = {u_[i * n_ + i].re - sigma.re, -sigma.im};
    for (std::size_t k = 0; k < n_; ++k) {
      Complex* row_k = &u_[k * n_];
      if (k + 1 < n_) {
        Complex* row_b = &u_[(k + 1) * n_];
        if (modulus(row_b[k]) > modulus(row_k[k])) {
          // Neither solve reads columns left of k, so the swap starts at k. Multipliers stay in l_
          // in step order and are not permuted by later swaps, which is why the solves must
          // interleave swaps with eliminations.
          std::swap_ranges(row_k + k, row_k + n_, row_b + k);
          swapped_[k] = true;
        }
      }
      if (norm2(row_k[k]) == 0.0) return false;
      if (k + 1 < n_) {
        Complex* row_b = &u_[(k + 1) * n_];
        const Complex l = div(row_b[k], row_k[k]);
        l_[k] = l;
        row_b[k] = {0.0, 0.0};
        for (std::size_t h = k + 1; h < n_; ++h) row_b[h] = sub(row_b[h], mul(l, row_k[h]));
      }
    }
    return true;
  }

  // z ← (H − σI)⁻¹·z.
  void solve(std::vector<Complex>& z) const {
    // Replays the factorisation in its own order: the swap of step k has to come before its
    // elimination, because l_[k] was computed from the rows after the swap.
    for (std::size_t k = 0; k + 1 < n_; ++k) {
      if (swapped_[k]) std::swap(z[k], z[k + 1]);
      z[k + 1] = sub(z[k + 1], mul(l_[k], z[k]));
    }
    // Back substitution in place: by the time row k is handled, all z[h] with h > k are final. The
    // test-then-decrement form lets an unsigned index run down to 0.
    for (std::size_t k = n_; k-- > 0;) {
      const Complex* row = &u_[k * n_];
      for (std::size_t h = k + 1; h < n_; ++h) z[k] = sub(z[k], mul(row[h], z[h]));
      z[k] = div(z[k], row[k]);
    }
  }

  // z ← (H − σI)⁻ᵀ·z.
  void solve_transposed(std::vector<Complex>& z) const {
    // Row by row: each z_j still takes its terms in increasing i.
    for (std::size_t i = 0; i < n_; ++i) {
      const Complex* row = &u_[i * n_];
      // Forward substitution with the transposed upper triangle: rows before i have already
      // subtracted their terms from z[i], so only the division remains. The transpose is plain,
      // without conjugation.
      z[i] = div(z[i], row[i]);
      for (std::size_t j = i + 1; j < n_; ++j) z[j] = sub(z[j], mul(row[j], z[i]));
    }
    // The transpose reverses the product of steps, so they are undone from last to first, each
    // with its elimination before its swap. With n_ = 3 the pairs are (1, 2) and then (0, 1); with
    // n_ = 1 there are none.
    for (std::size_t k = n_; k-- > 1;) {
      const std::size_t a = k - 1;
      z[a] = sub(z[a], mul(l_[a], z[k]));
      if (swapped_[a]) std::swap(z[a], z[k]);
    }
  }

 private:
  std::size_t n_ = 0;
  std::vector<Complex> u_;
  std::vector<Complex> l_;
  std::vector<bool> swapped_;
};

// Inverse iteration in the Hessenberg basis: the same four normalised solves
// from the same start vector as with A − σI itself, since A − σI =
// Q·(H − σI)·Qᵀ with Q orthogonal.
std::optional<std::vector<Complex>> hessenberg_iterate(const eig::Hessenberg& hs, const HessenbergLu& lu, bool left,
                                                       uint64_t seed) {
  std::vector<Complex> z = start_vector(hs.n, seed);
  // Q and Qᵀ cancel between successive solves, so one change of basis on entry and one on exit are
  // enough. The same Q serves the left vector, since Aᵀ − σI = Q·(H − σI)ᵀ·Qᵀ. lu must already
  // hold a successful factorisation of this hs.
  hs.apply_qt(z);
  for (int round = 0; round < 4; ++round) {
    if (left) {
      lu.solve_transposed(z);
    } else {
      lu.solve(z);
    }
    if (!normalise_iterate(z)) return std::nullopt;
  }
  hs.apply_q(z);
  return z;
}

}  // namespace

std::optional<ComplexLu> ComplexLu::factor(std::vector<Complex> m, std::size_t n) {
  ComplexLu lu;
  lu.n_ = n;
  lu.perm_.resize(n);
  for (std::size_t i = 0; i < n; ++i) lu.perm_[i] = i;
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t pivot = k;
    double best = modulus(m[k * n + k]);
    for (std::size_t r = k + 1; r < n; ++r) {
      const double mod = modulus(m[r * n + k]);
      // The strict comparison keeps the topmost row among equal candidates, so the pivot order is
      // deterministic.
      if (mod > best) {
        best = mod;
        pivot = r;
      }
    }
    if (norm2(m[pivot * n + k]) == 0.0) return std::nullopt;
    if (pivot != k) {
      // Whole rows are swapped, including the multipliers stored left of column k. That lets solve
      // apply perm_ once up front, unlike HessenbergLu, which swaps step by step.
      std::swap_ranges(m.begin() + static_cast<long>(k * n), m.begin() + static_cast<long>((k + 1) * n),
                       m.begin() + static_cast<long>(pivot * n));
      std::swap(lu.perm_[k], lu.perm_[pivot]);
    }
    const Complex diag = m[k * n + k];
    const Complex* row_k = &m[k * n];
    for (std::size_t r = k + 1; r < n; ++r) {
      Complex* row_r = &m[r * n];
      const Complex l = div(row_r[k], diag);
      // The multiplier takes the place of the entry it eliminates, so both triangles share one
      // array.
      row_r[k] = l;
      for (std::size_t h = k + 1; h < n; ++h) row_r[h] = sub(row_r[h], mul(l, row_k[h]));
    }
  }
  lu.lu_ = std::move(m);
  return lu;
}

std::vector<Complex> ComplexLu::solve(std::span<const Complex> b) const {
  const std::size_t n = n_;
  std::vector<Complex> z(n);
  // perm_[i] names the row of the original matrix that ended up at position i. b needs at least n_
  // entries; its size is not checked.
  for (std::size_t i = 0; i < n; ++i) z[i] = b[perm_[i]];
  for (std::size_t j = 1; j < n; ++j) {
    const Complex* row = &lu_[j * n];
    for (std::size_t e = 0; e < j; ++e) z[j] = sub(z[j], mul(row[e], z[e]));
  }
  for (std::size_t k = n; k-- > 0;) {
    const Complex* row = &lu_[k * n];
    for (std::size_t h = k + 1; h < n; ++h) z[k] = sub(z[k], mul(row[h], z[h]));
    z[k] = div(z[k], row[k]);
  }
  return z;
}

std::optional<std::vector<Complex>> inverse_iterate(std::span<const std::vector<double>> a, Eigenvalue lambda,
                                                    bool left, uint64_t seed) {
  const std::size_t n = a.size();
  const Complex sigma = shift_of(lambda);
  std::vector<Complex> m(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    // For the left vector the transpose is loaded, so the same solve serves both sides. The shape
    // of a is not checked here: each row needs at least n entries.
    for (std::size_t j = 0; j < n; ++j) m[i * n + j] = {left ? a[j][i] : a[i][j], 0.0};
    m[i * n + i] = {m[i * n + i].re - sigma.re, -sigma.im};
  }
  auto lu = ComplexLu::factor(std::move(m), n);
  if (!lu) return std::nullopt;

  // The factorisation is done once and reused by all four solves. An empty matrix factors, but its
  // iterate has zero norm, so the result is nothing.
  std::vector<Complex> x = start_vector(n, seed);
  for (int round = 0; round < 4; ++round) {
    std::vector<Complex> y = lu->solve(x);
    if (!normalise_iterate(y)) return std::nullopt;
    x = std::move(y);
  }
  return x;
}

double eigen_residual_norm(std::span<const std::vector<double>> a, std::span<const Complex> x, Eigenvalue lambda,
                           bool left) {
  const std::size_t n = a.size();
  const Complex lam{lambda.re, lambda.im};
  double num = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    Complex y{0.0, 0.0};
    // Entries missing from a short x count as zero, here and in xi below.
    for (std::size_t j = 0; j < n && j < x.size(); ++j) {
      const double aij = left ? a[j][i] : a[i][j];
      y = add(y, {aij * x[j].re, aij * x[j].im});
    }
    const Complex xi = i < x.size() ? x[i] : Complex{};
    num += norm2(sub(y, mul(lam, xi)));
  }
  double den = 0.0;
  for (const Complex& c : x) den += norm2(c);
  // Infinity instead of the NaN of 0/0: a NaN would compare false against a tolerance and pass
  // unnoticed.
  if (den == 0.0) return std::numeric_limits<double>::infinity();
  return std::sqrt(num / den);
}

kivo_core::Result<std::vector<Mode>, std::string> modal_modes(std::span<const std::vector<double>> a,
                                                              std::span<const Eigenvalue> eigenvalues) {
  const std::size_t n = a.size();
  if (eigenvalues.size() != n) {
    return kivo_core::err(fmt::format("expected {0} eigenvalues for the {0}×{0} A matrix, got {1}", n,
                                      eigenvalues.size()));
  }
  // Shape and finiteness are settled before the reduction, and the code after it indexes rows
  // without further checks.
  for (const auto& row : a) {
    if (row.size() != n) return kivo_core::err(std::string("non-square matrix"));
  }
  double norm_inf = 0.0;
  for (const auto& row : a) {
    double sum = 0.0;
    for (double v : row) {
      if (!std::isfinite(v)) return kivo_core::err(std::string("A matrix has a non-finite entry"));
      sum += std::abs(v);
    }
    norm_inf = std::max(norm_inf, sum);
  }
  // The residual of a unit vector grows with the size of A, so the limit follows the largest
  // absolute row sum: a sum of 99 gives 1e-6. The added 1 keeps it positive for a zero matrix.
  const double tol = (1.0 + norm_inf) * 1e-8;
  const eig::Hessenberg hs = eig::hessenberg(a);
  HessenbergLu lu;

  std::vector<Mode> modes(n);
  std::vector<std::vector<std::string>> notes(n);
  for (std::size_t t = 0; t < n; ++t) {
    const Eigenvalue lambda = eigenvalues[t];
    Mode& mode = modes[t];
    std::vector<std::string>& msgs = notes[t];
    mode.conjugate = lambda.im < 0.0;

    // Each early return leaves a note and gives up on this mode only; the loop goes on with the
    // next eigenvalue.
    auto computed = [&]() -> bool {
      const bool factored = lu.factor(hs, shift_of(lambda));
      auto v = factored ? hessenberg_iterate(hs, lu, false, t) : std::nullopt;
      if (!v) {
        msgs.emplace_back("right eigenvector inverse iteration failed (A − λI is singular)");
        return false;
      }
      // The last normalisation came before the change back by Q, so the norm is taken again to
      // remove its rounding.
      const double nu2 = squared_norm(*v);
      const double nu = std::sqrt(nu2);
      if (!std::isfinite(nu) || nu2 == 0.0) {
        msgs.emplace_back("right eigenvector has zero/non-finite norm");
        return false;
      }
      divide_all(*v, {nu, 0.0});
      const double rho_v = eigen_residual_norm(a, *v, lambda, false);
      // A large residual only adds a note; the vectors are kept.
      if (rho_v > tol) {
        msgs.push_back(
            fmt::format("right eigenvector residual {} > {}", kivo_core::Sci{rho_v, 3}, kivo_core::Sci{tol, 1}));
      }

      // Right seeds run over 0 to n − 1 and left seeds over n + 1 to 2n, so no seed is shared.
      auto w = hessenberg_iterate(hs, lu, true, t + n + 1);
      if (!w) {
        msgs.emplace_back("left eigenvector inverse iteration failed (Aᵀ − λI is singular)");
        return false;
      }
      Complex d{0.0, 0.0};
      const std::size_t len = std::min(w->size(), v->size());
      // The product is unconjugated because w solves Aᵀw = λw, not the conjugate-transposed
      // equation.
      for (std::size_t i = 0; i < len; ++i) d = add(d, mul((*w)[i], (*v)[i]));
      const double mu2 = squared_norm(*w);
      const double mu = std::sqrt(mu2);
      if (mu2 == 0.0 || !std::isfinite(mu)) {
        msgs.emplace_back("left eigenvector has zero/non-finite norm");
        return false;
      }
      // v has unit length, so |d|/mu measures how far the pair is from orthogonal, whatever the
      // length of w. Dividing by a d this small would mostly amplify rounding.
      if (mu * 1e-12 >= modulus(d)) {
        msgs.push_back(fmt::format(
            "left/right eigenvectors are biorthogonal (|wᵀv|/‖w‖ = {}); participation factors are undefined",
            kivo_core::Sci{modulus(d) / mu, 3}));
        return false;
      }
      // This scaling makes wᵀv = 1, so the factors p sum to one; w itself generally does not have
      // unit length.
      divide_all(*w, d);
      const double rho_w = eigen_residual_norm(a, *w, lambda, true);
      if (rho_w > tol) {
        msgs.push_back(
            fmt::format("left eigenvector residual {} > {}", kivo_core::Sci{rho_w, 3}, kivo_core::Sci{tol, 1}));
      }

      std::vector<Complex> p(len);
      Complex sum{0.0, 0.0};
      for (std::size_t i = 0; i < len; ++i) {
        p[i] = mul((*v)[i], (*w)[i]);
        sum = add(sum, p[i]);
      }
      if (std::abs(sum.re - 1.0) > 1e-8 || std::abs(sum.im) > 1e-8) {
        msgs.push_back(fmt::format("Σp = {}{}j ≠ 1 (normalisation drift)", signed_sci(sum.re, 3),
                                   signed_sci(sum.im, 3)));
      }
      // The vectors are stored only after the last failure exit, so a mode never holds half a
      // result.
      mode.v = std::move(*v);
      mode.w = std::move(*w);
      mode.p = std::move(p);
      return true;
    }();
    if (!computed) {
      mode.v.clear();
      mode.w.clear();
      mode.p.clear();
    }
  }

  if (n > 1) {
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        const Eigenvalue li = eigenvalues[i], lj = eigenvalues[j];
        const double gap = std::hypot(li.re - lj.re, li.im - lj.im);
        // The floor of 1 makes the gap absolute for small eigenvalues. 1000 and 1000.0005 give
        // 5e-4/1000 = 5e-7 and are noted; 0 and 5e-6 give 5e-6 and are not.
        const double scale = std::fmax(std::fmax(li.magnitude(), lj.magnitude()), 1.0);
        const double delta = gap / scale;
        if (delta <= 1e-6) {
          const std::string msg = fmt::format(
              "eigenvalue multiplicity/near-multiplicity: modes #{} and #{} are {} apart (relative); participation "
              "factors depend on the eigenvector basis",
              i + 1, j + 1, kivo_core::Sci{delta, 1});
          notes[i].push_back(msg);
          notes[j].push_back(msg);
        }
        const auto& vi = modes[i].v;
        const auto& vj = modes[j].v;
        // The gap note above needs no vectors, so it is given even when one of the modes failed.
        if (vi.empty() || vj.empty()) continue;
        Complex c{0.0, 0.0};
        double sa = 0.0, sb = 0.0;
        const std::size_t len = std::min(vi.size(), vj.size());
        // Here vi is conjugated, so the result's modulus ignores the arbitrary phase of either
        // vector and is 1 exactly for parallel ones.
        for (std::size_t k = 0; k < len; ++k) c = add(c, mul({vi[k].re, -vi[k].im}, vj[k]));
        for (const Complex& e : vi) sa += norm2(e);
        for (const Complex& e : vj) sb += norm2(e);
        if (sa == 0.0 || sb == 0.0) continue;
        const double kappa = modulus(c) / (std::sqrt(sa) * std::sqrt(sb));
        // A NaN counts as dependent, as it would otherwise compare false below; rounding above 1
        // is cut back.
        const double k1 = std::isnan(kappa) ? 1.0 : std::min(kappa, 1.0);
        if (k1 > 0.99999999) {
          const std::string msg = fmt::format(
              "right eigenvectors of modes #{} and #{} are linearly dependent (defective or repeated eigenvalue)",
              i + 1, j + 1);
          notes[i].push_back(msg);
          notes[j].push_back(msg);
        }
      }
    }
  }

  for (std::size_t t = 0; t < n; ++t) {
    // A mode without notes keeps degenerate unset, which callers can read as no doubt found.
    if (notes[t].empty()) continue;
    std::string joined;
    for (std::size_t k = 0; k < notes[t].size(); ++k) {
      if (k > 0) joined += "; ";
      joined += notes[t][k];
    }
    modes[t].degenerate = std::move(joined);
  }
  return modes;
}

}  // namespace kivo_engine::modal::modes
