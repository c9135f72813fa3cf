// Ruiz row and column equilibration of a square triplet matrix, and the
// residual b − A·x of a triplet matrix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kivo_numeric {

// One matrix entry. Lists of triplets may repeat positions and may hold
// indices outside the matrix; each function says how it treats them.
struct Triplet {
  std::size_t row = 0;
  std::size_t col = 0;
  double value = 0.0;
};

}  // namespace kivo_numeric

namespace kivo_numeric::equilibrate {

// Scale factors R (rows) and C (columns) such that R·A·C has row and column
// maxima close to 1; A·x = b is solved as (R·A·C)·y = R·b, x = C·y.
struct RuizEquilibration {
  std::vector<double> row_scale;
  std::vector<double> col_scale;
  std::size_t sweeps = 0;
  bool converged = false;

  // Iterates simultaneous scaling by the square roots of the row and column
  // maxima until every positive maximum is within `tolerance` of 1 or
  // `max_sweeps` sweeps have run; optionally rounds factors to powers of two.
  static RuizEquilibration compute(std::size_t n, std::span<const Triplet> triplets,
                                   std::size_t max_sweeps, double tolerance, bool round_pow2);
  // compute() over a matrix grouped by rows, into `out`: row i holds the
  // entries row_start[i] … row_start[i + 1] − 1, with columns cols[k] (each
  // below n) and values values[k]. The factors are those compute() gives for
  // the same entries as triplets; `out` and `work` keep their storage from
  // call to call, so a caller that equilibrates every new set of values of
  // one pattern allocates nothing.
  static void compute_rows(std::size_t n, std::span<const std::size_t> row_start,
                           std::span<const std::size_t> cols, std::span<const double> values,
                           std::size_t max_sweeps, double tolerance, bool round_pow2, RuizEquilibration& out,
                           std::vector<double>& work);
  // The same over 32-bit positions and columns.
  static void compute_rows(std::size_t n, std::span<const uint32_t> row_start, std::span<const uint32_t> cols,
                           std::span<const double> values, std::size_t max_sweeps, double tolerance,
                           bool round_pow2, RuizEquilibration& out, std::vector<double>& work);

  // Each in-range entry becomes (v·r(i))·c(j); other entries are copied.
  std::vector<Triplet> scale_triplets(std::span<const Triplet> triplets) const;
  // b(i)·r(i) for i below min(len b, n).
  std::vector<double> scale_rhs(std::span<const double> b) const;
  // y(j)·c(j) for j below min(len y, n).
  std::vector<double> unscale_solution(std::span<const double> y) const;
};

// r = b − A·x over the in-range triplets, in list order (repeats subtract
// each product). x and b must hold at least n entries; r has b's length.
std::vector<double> sparse_residual(std::size_t n, std::span<const Triplet> triplets,
                                    std::span<const double> x, std::span<const double> b);

}  // namespace kivo_numeric::equilibrate
