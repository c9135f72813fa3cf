// Sparse LU for square systems with a fixed pattern and changing values: the
// pattern is analysed once, each new set of values costs one numeric factorisation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

  // Index type of the stored structure and of extracted factors.
  using Index = std::int64_t;

  // new_with_ordering(n, positions, false) for a pattern given in
  // column-compressed form: n + 1 column starts and, per column, its rows
  // ascending and each once. The structure is taken over as it is, without
  // a list of positions.
  static kivo_core::Result<SparseLu, std::string> new_from_columns(std::size_t n, std::vector<Index> col_starts,
                                                                   std::vector<Index> rows);

  // A new object over this one's stored structure, ordering and symbolic
  // analysis, which the two share and only read: it holds no factors, its
  // stored values are zero and its settings are this object's. Its
  // factorisations are those an object made anew over the same pattern
  // would make, and each of the two may factor and solve on its own thread
  // while the other does; this one must not be in use while it is made.
  SparseLu with_shared_analysis() const;

  // Copies the factors of `other`, an object over the same shared analysis
  // that holds factors: this object's next refactorisation then keeps the
  // pivot order other's keeps, and judges its pivots against other's fresh
  // factorisation, as after a fresh factorisation of its own of the values
  // other's was made from. Counts no fresh factorisation.
  kivo_core::Result<void, std::string> take_factors_of(const SparseLu& other);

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
  // Whether the list names, entry by entry, the positions of the list last
  // loaded in full: a caller that kept that list's values alone can then
  // tell a repeat of the very same matrix by its values.
  bool loaded_positions_are(std::span<const Triplet> triplets) const;
  // Whether the list names the positions of the list last loaded in full,
  // none of them twice, with the values stored there now, equal bit for
  // bit: after a load and factorisation of that list, a repeat of the very
  // same matrix, found without a copy of its values.
  bool loaded_values_are(std::span<const Triplet> triplets) const;
  // Finds the value slots of the positions as a load of a list naming them
  // in this order would, so that the first load of such a list places its
  // values without lookups; loaded_positions_are then holds for it. A
  // position outside the pattern leaves no list expected.
  void expect_positions(std::span<const Position> positions);

  // Checks b, then load_and_factor, then solve_factored.
  kivo_core::Result<std::vector<double>, std::string> solve(std::span<const Triplet> triplets,
                                                            std::span<const double> b);
  // solve_factored and solve for a caller whose right-hand side may give
  // way to the solution: b is replaced by it, with the same checks, errors
  // and diagnostic line, and b is left as it was when they fail.
  kivo_core::Result<void, std::string> solve_factored_into(std::span<double> b) const;
  kivo_core::Result<void, std::string> solve_into(std::span<const Triplet> triplets, std::span<double> b);

  // Solves the Ruiz-equilibrated system (10 sweeps, tolerance 1e-4, factors
  // rounded to powers of two), then refines against the unscaled system for
  // at most `refine_steps` accepted corrections. Afterwards the object holds
  // the factors of the scaled matrix.
  kivo_core::Result<std::vector<double>, std::string> solve_equilibrated(
      std::span<const Triplet> triplets, std::span<const double> b, std::size_t refine_steps);

  // Factors in column-compressed form with P·A·Q = L·U: L unit lower
  // triangular with its diagonal as the first entry of every column, U upper
  // triangular with its diagonal as the last entry of every column;
  // row_perm[k] is the row of A that is row k of P·A·Q, col_perm[k] the
  // column of A that is column k.
  struct Factors {
    std::vector<Index> l_col_start, l_rows;
    std::vector<double> l_vals;
    std::vector<Index> u_col_start, u_rows;
    std::vector<double> u_vals;
    std::vector<Index> row_perm, col_perm;
  };

  // An analysis whose factors a caller may read: no block triangular form,
  // no row scaling and the COLAMD column ordering, so that the extracted
  // factors alone satisfy P·A·Q = L·U; every factorisation pivots afresh.
  static kivo_core::Result<SparseLu, std::string> new_for_factors(std::size_t n,
                                                                  std::span<const Position> pattern);

  // The stored column-compressed structure (after merging repeated
  // positions): n + 1 column starts and the sorted row indices per column.
  std::span<const Index> stored_col_starts() const;
  std::span<const Index> stored_rows() const;
  // The stored values, one per stored entry in structure order; a caller of
  // factor_stored writes them first.
  std::span<double> stored_values();
  // A fresh numeric factorisation with partial pivoting of the stored
  // values; a singular matrix is an error ("singular matrix").
  kivo_core::Result<void, std::string> factor_stored();
  // The stored-value slot of the caller's position (row, col), or −1 when
  // the pattern does not hold it (also for indices of n or more).
  Index slot_of(std::size_t row, std::size_t col) const;
  // Factors the stored values as load_and_factor factors loaded ones: the
  // kept pivot order while its pivots hold up, else afresh. A caller that
  // knows the slots of its entries writes them into stored_values() and
  // calls this, without a triplet list.
  kivo_core::Result<void, std::string> refactor_stored();
  // refactor_stored for a caller that has written only finite values, so
  // they are not examined again.
  kivo_core::Result<void, std::string> refactor_stored_finite();
  // refactor_stored_finite for a caller that writes every stored value
  // again before the next factorisation: the row scaling (each row divided
  // by its largest magnitude, a row of zeros by 1) is applied to the stored
  // values in place, with the divisions the library's own scaling makes,
  // and the right-hand sides of the solves are divided the same way. The
  // factors and solutions are those of refactor_stored_finite bit for bit;
  // the library's checking pass over the values is spared.
  kivo_core::Result<void, std::string> refactor_stored_overwritten();
  // The row scale for the next refactor_stored_prescaled, one per caller
  // row; the factors held keep their own until then.
  std::span<double> row_scale();
  // refactor_stored_overwritten for a caller that has done the scaling
  // itself: row_scale() holds each row's largest stored magnitude (1 for a
  // row of zeros) and every stored value was divided by its row's. Without
  // the library's row scaling (an object made with another scaling) the
  // values are an error.
  kivo_core::Result<void, std::string> refactor_stored_prescaled();
  // The factors of the last factorisation of an object made by
  // new_for_factors, into `out` (its storage is reused).
  kivo_core::Result<void, std::string> extract_factors(Factors& out) const;
  // The column ordering of the analysis (the col_perm of every factorisation).
  std::vector<Index> analysis_column_order() const;
  // Solves A·x = b in place with the last factorisation.
  kivo_core::Result<void, std::string> solve_in_place(std::span<double> b) const;
  // Keeps a row-ordered copy of the factors held, with which the solves
  // then run until the factors change: the library's operations in the
  // library's order, so the same solutions bit for bit, in less time where
  // several solves share one factorisation. After a refactorisation that
  // kept the pivot order the copy's structure serves again and only its
  // values are copied. False (the solves keep the library's own) without
  // factors or when they exceed 32-bit indices. It may run on another
  // thread while this one solves with the library's factors, as long as the
  // object is put to no other use meanwhile: each solve takes the copy once
  // it is complete, and gives the same solution either way.
  bool keep_row_factors();
  // Prepares the row-ordered copy for a refactorisation on this thread
  // when another thread's solves read it last: its values are taken into
  // this thread's caches for writing, which the refactorisation otherwise
  // does first. A thread that refactors after waiting for the values may
  // do this while it waits. Changes nothing else.
  void claim_row_factors();

  std::size_t n() const;
  bool factored() const;
  // Factorisations that pivoted afresh (rather than keep the pivot order of
  // the one before), since construction.
  uint64_t fresh_factorizations() const;
  // Drops the factors held: the next factorisation pivots afresh, as the
  // first one of a new object over the same analysis would.
  void discard_factors();
  bool has_ordering() const;
  // The explicit ordering p (p(k) is the caller's index stored at k); empty
  // without one.
  std::span<const std::size_t> permutation() const;
  // Stored entries after merging repeated pattern positions.
  std::size_t stored_entries() const;

 private:
  struct Impl;
  explicit SparseLu(std::unique_ptr<Impl> impl);
  // The symbolic analysis of impl's stored structure; `shown_entries` is
  // the entry count of the diagnostic line.
  static kivo_core::Result<SparseLu, std::string> analysed(std::unique_ptr<Impl> impl, std::size_t shown_entries,
                                                           std::chrono::steady_clock::time_point start);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo_numeric::sparse_lu
