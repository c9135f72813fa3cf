// Sparse LU for square systems with a fixed pattern and changing values: the
// pattern is analysed once, each new set of values costs one numeric factorisation.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_numeric/equilibrate.hpp"

namespace kivo_numeric::sparse_lu {

using kivo_numeric::Triplet;
// A pattern entry: (row, column).
using Position = std::pair<std::size_t, std::size_t>;

// One object per pattern, used by one thread at a time (the solve work column
// is shared by its operations). Errors are message strings.
class SparseLu {
 public:
  // Same as new_with_ordering(n, pattern, false).
  static kivo_core::Result<SparseLu, std::string> create(std::size_t n,
                                                         std::span<const Position> pattern);
  // With `amd_ordering` the stored matrix is P·A·Pᵀ for an AMD ordering p of
  // the pattern; entry a(i, j) lives at stored position (q(i), q(j)).
  static kivo_core::Result<SparseLu, std::string> new_with_ordering(
      std::size_t n, std::span<const Position> pattern, bool amd_ordering);

  SparseLu(SparseLu&&) noexcept;
  SparseLu& operator=(SparseLu&&) noexcept;
  ~SparseLu();

  // Loads the values (a later triplet at a position replaces an earlier one,
  // unnamed pattern positions are 0) and factors them. After the first
  // factorisation the pivot order is kept while its pivots hold up for the
  // new values, and a triplet list in the same order as the last one loads
  // without lookups. A failed numeric factorisation discards the factors and
  // clears `factored`.
  kivo_core::Result<void, std::string> load_and_factor(std::span<const Triplet> triplets);
  kivo_core::Result<void, std::string> factor(std::span<const Triplet> triplets) {
    return load_and_factor(triplets);
  }

  // Solves with the last successful factorisation.
  kivo_core::Result<std::vector<double>, std::string> solve_factored(std::span<const double> b) const;

  // Checks b, then load_and_factor, then solve_factored.
  kivo_core::Result<std::vector<double>, std::string> solve(std::span<const Triplet> triplets,
                                                            std::span<const double> b);

  // Solves the Ruiz-equilibrated system (10 sweeps, tolerance 1e-4, factors
  // rounded to powers of two), then refines against the unscaled system for
  // at most `refine_steps` accepted corrections. Afterwards the object holds
  // the factors of the scaled matrix.
  kivo_core::Result<std::vector<double>, std::string> solve_equilibrated(
      std::span<const Triplet> triplets, std::span<const double> b, std::size_t refine_steps);

  std::size_t n() const;
  bool factored() const;
  bool has_ordering() const;
  // The explicit ordering p (p(k) is the caller's index stored at k); empty
  // without one.
  std::span<const std::size_t> permutation() const;
  // Stored entries after merging repeated pattern positions.
  std::size_t stored_entries() const;

 private:
  struct Impl;
  explicit SparseLu(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo_numeric::sparse_lu
