// All eigenvalues of a small dense real matrix: closed forms for orders 1
// and 2, otherwise Householder reduction to Hessenberg form and the Francis
// double-shift QR iteration with deflation.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_engine/modal/types.hpp"

namespace kivo_engine::modal::eig {

// One value per diagonal position of the final quasi-triangular matrix, in
// position order; a complex pair takes two adjacent positions, the one with
// the positive imaginary part first. Fails with "non-square matrix", "matrix
// has a non-finite entry", the non-convergence text (an active block that did
// not deflate within 60 sweeps) or the non-finite-eigenvalue text.
kivo_core::Result<std::vector<Complex>, std::string> eigenvalues(std::span<const std::vector<double>> a);

}  // namespace kivo_engine::modal::eig
