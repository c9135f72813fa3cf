// Dense LU factorisation with partial (row) pivoting: a reusable factor object
// and one-shot solvers for one or several right-hand sides.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "kivo_core/result.hpp"
#include "kivo_core/tuning.hpp"

namespace kivo_numeric::dense_lu {

// A pivot whose magnitude is below this absolute threshold (or is not finite)
// makes the matrix singular. The same value holds for every entry point.
inline constexpr double kPivotThreshold = kivo_core::tuning::DENSE_SINGULAR_TOL;

struct NotSquare {
  std::size_t equations = 0;
  std::size_t unknowns = 0;
};
struct Singular {};
struct NonFinite {
  std::size_t position = 0;
};

using DenseLuError = std::variant<NotSquare, Singular, NonFinite>;

// The display text of an error.
std::string to_string(const DenseLuError& e);

// Factors P·A = L·U of an n × n matrix. Immutable once built.
struct DenseLuFactor {
  // Row-major n·n values in pivoted row order: the strict lower triangle holds
  // the multipliers of the unit lower factor L, the rest holds U.
  std::vector<double> lu;
  // perm[i] is the row of the input matrix that ended up at position i.
  std::vector<std::size_t> perm;
  std::size_t n = 0;

  // Factors the matrix given as rows; the rows are copied, not changed.
  static kivo_core::Result<DenseLuFactor, DenseLuError> factor(
      std::span<const std::vector<double>> rows);
  // Factors n·n row-major values in place; they become `lu`.
  static kivo_core::Result<DenseLuFactor, DenseLuError> factor_flat(std::size_t n,
                                                                   std::vector<double> values);

  // Solves A·x = b with these factors; the factor is not changed.
  kivo_core::Result<std::vector<double>, DenseLuError> solve(std::span<const double> b) const;
};

// One-shot elimination of A·x = b, consuming both.
kivo_core::Result<std::vector<double>, DenseLuError> solve_dense(std::vector<std::vector<double>> a,
                                                                 std::vector<double> b);

// One elimination carrying every right-hand side along; one solution per
// right-hand side, in list order. The inputs are copied.
kivo_core::Result<std::vector<std::vector<double>>, DenseLuError> solve_multi(
    std::span<const std::vector<double>> a, std::span<const std::vector<double>> rhs);

}  // namespace kivo_numeric::dense_lu

template <>
struct fmt::formatter<kivo_numeric::dense_lu::DenseLuError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const kivo_numeric::dense_lu::DenseLuError& e, FormatContext& ctx) const {
    const std::string text = kivo_numeric::dense_lu::to_string(e);
    return fmt::formatter<std::string_view>::format(std::string_view(text), ctx);
  }
};
