// Sparse Cholesky A = L·Lᵀ for symmetric positive-definite systems with a
// fixed pattern, and the symmetry test that decides whether a matrix may use it.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_numeric/equilibrate.hpp"

namespace kivo_numeric::spd {

using kivo_numeric::Triplet;
// A pattern entry: (row, column).
using Position = std::pair<std::size_t, std::size_t>;

// One object per pattern, used by one thread at a time. Only the upper
// triangle takes part: a value given at (i, j) is stored at
// (min(i, j), max(i, j)), so the pattern must hold that position.
class SparseSpd {
 public:
  static kivo_core::Result<SparseSpd, std::string> create(std::size_t n,
                                                          std::span<const Position> pattern);

  SparseSpd(SparseSpd&&) noexcept;
  SparseSpd& operator=(SparseSpd&&) noexcept;
  ~SparseSpd();

  // Loads the values (a later triplet at a position replaces an earlier one),
  // factors anew and solves. b must have exactly n entries.
  kivo_core::Result<std::vector<double>, std::string> solve(std::span<const Triplet> triplets,
                                                            std::span<const double> b);

  std::size_t n() const;

 private:
  struct Impl;
  explicit SparseSpd(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True when every off-diagonal entry (i, j, v) has a partner (j, i, w) with
// |v − w| ≤ tolerance · max(|v|, |w|, 1); false for any non-finite value.
bool is_symmetric(std::span<const Triplet> triplets, double tolerance);

}  // namespace kivo_numeric::spd
