// Mode shapes of the state matrix: right and left eigenvectors by complex
// inverse iteration on the shifted matrix, participation factors, and the
// doubts about each mode collected as text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_engine/modal/types.hpp"

namespace kivo_engine::modal::modes {

// Row-pivoted LU of an n × n complex matrix: multipliers of the unit lower
// triangle below the diagonal, the upper triangle on and above it.
class ComplexLu {
 public:
  // Nothing when a pivot is exactly zero. `m` is n × n, row-major.
  static std::optional<ComplexLu> factor(std::vector<Complex> m, std::size_t n);
  std::vector<Complex> solve(std::span<const Complex> b) const;

 private:
  std::size_t n_ = 0;
  std::vector<Complex> lu_;
  std::vector<std::size_t> perm_;
};

// Four solves with A − σI (Aᵀ − σI for `left`), σ moved off the eigenvalue
// by (|λ| + 1)·1e-12, from a start vector fixed by the seed; the unit-norm
// result, or nothing for a singular shift or a vanishing or non-finite
// iterate.
std::optional<std::vector<Complex>> inverse_iterate(std::span<const std::vector<double>> a, Eigenvalue lambda,
                                                    bool left, uint64_t seed);

// ‖A·x − λ·x‖ / ‖x‖ (Aᵀ for `left`); +∞ for a zero vector.
double eigen_residual_norm(std::span<const std::vector<double>> a, std::span<const Complex> x, Eigenvalue lambda,
                           bool left);

// One mode per eigenvalue, in list order. The iteration runs on the
// Hessenberg form of A (one O(n²) factorisation per mode, shared by the
// right and the left vector) and gives the vectors of inverse_iterate up to
// rounding. Fails only for an eigenvalue count
// other than the order of A, a ragged A ("non-square matrix") or a
// non-finite entry; every numerical doubt goes into the mode's text.
kivo_core::Result<std::vector<Mode>, std::string> modal_modes(std::span<const std::vector<double>> a,
                                                              std::span<const Eigenvalue> eigenvalues);

}  // namespace kivo_engine::modal::modes
