// The LU of the transient step system: the pattern is analysed once, the
// values are factored only when they really changed, and every step is one
// forward and backward substitution on a flat copy of the factors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_numeric/sparse_lu.hpp"

namespace kivo_emt::solver::reuse {

using kivo_core::Result;
using kivo_numeric::Triplet;
using Position = std::pair<std::size_t, std::size_t>;

// The factors of P·A·Q = L·U with 32-bit indices, for the substitutions.
struct FlatSimplicial {
  std::vector<std::uint32_t> row_perm_fwd;  // b enters permuted by it
  std::vector<std::uint32_t> col_perm_inv;  // x leaves permuted by it
  std::vector<std::size_t> l_col_start;
  std::vector<std::uint32_t> l_rows;  // strictly lower entries of L by column
  std::vector<double> l_vals;
  std::vector<std::size_t> u_col_start;
  std::vector<std::uint32_t> u_rows;  // strictly upper entries of U by column
  std::vector<double> u_vals;
  std::vector<double> u_diag_inv;  // 1 / U(j, j)

  // The flat form with the column permutation of the analysis filled in.
  static FlatSimplicial create(std::size_t n, std::span<const std::int64_t> col_perm);
  // Refills the factors after a factorisation.
  void rebuild(std::size_t n, const kivo_numeric::sparse_lu::SparseLu::Factors& factors);
};

// Which substitution a ReuseLu runs: its own on the flat factors, or the
// library's solve. The library's factorisation is always column by column
// (there is no supernodal form to choose), so the library path serves only
// systems too large for 32-bit indices, and tests that compare the two.
enum class SolvePath { Flat, Library };

class ReuseLu {
 public:
  // Analyses the pattern (each position once). No factorisation yet.
  static Result<ReuseLu, std::string> create(std::size_t n, std::span<const Position> pattern,
                                             SolvePath path = SolvePath::Flat);

  // Solves A·x = b into `out`. The triplets follow the pattern (triplet i
  // carries pattern entry i). Factors only when not yet factored, or when
  // `dirty` is set and a value differs from the last factored one; `step`
  // goes into factor_steps; `timing` switches the time totals on.
  Result<void, std::string> solve_into(std::uint64_t step, std::span<const Triplet> triplets,
                                       std::span<const double> rhs, std::span<double> out, bool timing);

  // Empties factor_steps and zeroes the counters and time totals.
  void reset_statistics();

  std::size_t n = 0;
  bool simplicial = false;
  // Set by the owner after it changed the matrix values.
  bool dirty = false;
  bool factored = false;
  std::vector<std::uint64_t> factor_steps;
  std::uint64_t numeric_factorizations = 0;
  std::uint64_t solves = 0;
  double t_factor_us = 0.0, t_solve_us = 0.0, t_compare_us = 0.0, t_validate_us = 0.0, t_rhs_copy_us = 0.0,
         t_triangular_us = 0.0, t_copy_out_us = 0.0;

  const std::optional<FlatSimplicial>& flat() const { return flat_; }

 private:
  explicit ReuseLu(kivo_numeric::sparse_lu::SparseLu matrix) : matrix_(std::move(matrix)) {}
  Result<void, std::string> factor(std::uint64_t step, std::span<const Triplet> triplets);

  kivo_numeric::sparse_lu::SparseLu matrix_;
  std::optional<FlatSimplicial> flat_;
  kivo_numeric::sparse_lu::SparseLu::Factors factors_;
  std::vector<double> last_values_;
  std::vector<double> work_;
  std::vector<double> rhs_buf_;
};

}  // namespace kivo_emt::solver::reuse
