// All eigenvalues of a small dense real matrix: closed forms for orders 1
// and 2, otherwise Householder reduction to Hessenberg form and the Francis
// double-shift QR iteration with deflation.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_engine/modal/types.hpp"

namespace kivo_engine::modal::eig {

// A = Q·H·Qᵀ with H upper Hessenberg and Q the product of the Householder
// reflections of the reduction (orders below 3 need none: H = A, Q = I).
struct Hessenberg {
  struct Reflector {
    std::size_t first = 0;  // the reflection acts on rows/entries first ..
    std::vector<double> u;
    double f = 0.0;  // 2 / uᵀu
  };
  std::size_t n = 0;
  std::vector<double> h;  // row-major n × n
  std::vector<Reflector> reflectors;

  // x ← Qᵀ·x and x ← Q·x.
  void apply_qt(std::span<Complex> x) const;
  void apply_q(std::span<Complex> x) const;
};

// The reduction of a square matrix (the caller checks the shape).
Hessenberg hessenberg(std::span<const std::vector<double>> a);

// One value per diagonal position of the final quasi-triangular matrix, in
// position order; a complex pair takes two adjacent positions, the one with
// the positive imaginary part first. Fails with "non-square matrix", "matrix
// has a non-finite entry", the non-convergence text (an active block that did
// not deflate within 60 sweeps) or the non-finite-eigenvalue text.
kivo_core::Result<std::vector<Complex>, std::string> eigenvalues(std::span<const std::vector<double>> a);

}  // namespace kivo_engine::modal::eig
