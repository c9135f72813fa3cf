// Pattern-reusing LU: value checks, the change test, the factorisation and
// the flat substitutions.
#include "kivo_emt/solver/reuse.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "kivo_core/num_text.hpp"

namespace kivo_emt::solver::reuse {

namespace {

using kivo_core::err;
using Clock = std::chrono::steady_clock;

double us_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Starts a timer only when timing is on.
struct Timer {
  // Must stay declared before `start`, whose initializer reads it; members are initialized in
  // declaration order.
  bool on;
  Clock::time_point start = on ? Clock::now() : Clock::time_point{};
  // Time counts only when this is called, so a block left early by an error return adds nothing to
  // its total.
  void add_to(double& total) const {
    if (on) total += us_since(start);
  }
};

// The sign is tested before the cast, since a negative value would turn into a huge unsigned one.
// The narrowing loses nothing because the flat form is built only for n below 2^32. A bad index
// throws instead of returning an error Result.
std::uint32_t checked_index(std::int64_t v, std::size_t n, const char* what) {
  if (v < 0 || static_cast<std::size_t>(v) >= n) throw std::logic_error(what);
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// For col_perm = {2, 0, 1} the inverse is {1, 2, 0}, so x[0] is read from y[1]. This order comes
// from the analysis and is set once; `rebuild` leaves it alone and replaces the row order and the
// factor values.
FlatSimplicial FlatSimplicial::create(std::size_t n, std::span<const std::int64_t> col_perm) {
  FlatSimplicial f;
  f.col_perm_inv.assign(n, 0);
  // col_perm[k] is the column of A that is column k of the factored matrix:
  // x[col_perm[k]] = y[k], so x[i] = y[inverse[i]].
  for (std::size_t k = 0; k < n; ++k) f.col_perm_inv[checked_index(col_perm[k], n, "col_perm_inv out of range")] =
      static_cast<std::uint32_t>(k);
  f.u_diag_inv.assign(n, 0.0);
  f.row_perm_fwd.reserve(n);
  f.l_col_start.reserve(n + 1);
  f.u_col_start.reserve(n + 1);
  return f;
}

void FlatSimplicial::rebuild(std::size_t n, const kivo_numeric::sparse_lu::SparseLu::Factors& fx) {
  row_perm_fwd.resize(n);
  for (std::size_t k = 0; k < n; ++k) row_perm_fwd[k] = checked_index(fx.row_perm[k], n, "row_perm_fwd out of range");
  // Clearing keeps the capacity for the next factorisation. The leading 0 makes column j span
  // start[j] to start[j + 1], with n + 1 offsets in the end.
  l_rows.clear(), l_vals.clear(), l_col_start.assign(1, 0);
  u_rows.clear(), u_vals.clear(), u_col_start.assign(1, 0);
  l_rows.reserve(fx.l_rows.size()), l_vals.reserve(fx.l_rows.size());
  u_rows.reserve(fx.u_rows.size()), u_vals.reserve(fx.u_rows.size());
  for (std::size_t j = 0; j < n; ++j) {
    // The first entry of an L column is its unit diagonal.
    for (auto k = fx.l_col_start[j] + 1; k < fx.l_col_start[j + 1]; ++k) {
      l_rows.push_back(checked_index(fx.l_rows[k], n, "L row index out of bounds"));
      l_vals.push_back(fx.l_vals[k]);
    }
    l_col_start.push_back(l_rows.size());
    const auto u0 = fx.u_col_start[j];
    const auto u1 = fx.u_col_start[j + 1];
    if (u1 <= u0) throw std::logic_error(fmt::format("U column {} empty", j));
    // The diagonal is taken from the last entry of the U column, which is why an empty column is
    // refused first. Storing the inverse turns the division in each backward step into a
    // multiplication.
    u_diag_inv[j] = 1.0 / fx.u_vals[u1 - 1];
    // Starts just above the diagonal and walks up. With u0 = 4 and u1 = 7 the diagonal is entry 6
    // and the loop visits 5, then 4; testing before the decrement keeps the unsigned index from
    // wrapping when u0 is 0.
    for (auto k = u1 - 1; k-- > u0;) {
      u_rows.push_back(checked_index(fx.u_rows[k], n, "U row index out of bounds"));
      u_vals.push_back(fx.u_vals[k]);
    }
    u_col_start.push_back(u_rows.size());
  }
}

Result<ReuseLu, std::string> ReuseLu::create(std::size_t n, std::span<const Position> pattern, SolvePath path) {
  for (const auto& [i, j] : pattern)
    if (i >= n || j >= n) return err(fmt::format("sparse build (reuse): entry ({},{}) outside the {} x {} matrix", i, j, n, n));
  auto lu = kivo_numeric::sparse_lu::SparseLu::new_for_factors(n, pattern);
  if (!lu) return err("sparse symbolic (reuse): " + lu.error());
  ReuseLu r(std::move(*lu));
  r.n = n;
  r.simplicial = path == SolvePath::Flat && n < (std::size_t{1} << 32);
  if (r.simplicial) r.flat_ = FlatSimplicial::create(n, r.matrix_.analysis_column_order());
  r.last_values_.assign(pattern.size(), 0.0);
  r.work_.assign(n, 0.0);
  r.rhs_buf_.assign(n, 0.0);
  return r;
}

// Leaves the factors, `factored` and `dirty` alone, so clearing the statistics does not cause a
// new factorisation.
void ReuseLu::reset_statistics() {
  factor_steps.clear();
  numeric_factorizations = solves = 0;
  t_factor_us = t_solve_us = t_compare_us = t_validate_us = t_rhs_copy_us = t_triangular_us = t_copy_out_us = 0.0;
}

Result<void, std::string> ReuseLu::factor(std::uint64_t step, std::span<const Triplet> triplets) {
  std::span<double> values = matrix_.stored_values();
  // Pattern positions that no triplet names must count as zero, not keep the value of the previous
  // matrix.
  std::fill(values.begin(), values.end(), 0.0);
  // The value slot of a position: a binary search among the sorted rows of
  // its column in the stored structure.
  const auto cols = matrix_.stored_col_starts();
  const auto rows = matrix_.stored_rows();
  for (const Triplet& t : triplets) {
    std::optional<std::size_t> slot;
    if (t.row < n && t.col < n) {
      const auto begin = rows.begin() + cols[t.col];
      const auto end = rows.begin() + cols[t.col + 1];
      const auto it = std::lower_bound(begin, end, static_cast<std::int64_t>(t.row));
      if (it != end && *it == static_cast<std::int64_t>(t.row)) slot = static_cast<std::size_t>(it - rows.begin());
    }
    // Returns while `factored` is still unchanged, and `solve_into` then leaves `dirty` set.
    if (!slot) return err(fmt::format("sparse: ({},{}) outside the pattern", t.row, t.col));
    values[*slot] = t.value;  // a later triplet replaces an earlier one
  }
  // Cleared before the numeric work and set again only at the end, so a failed factorisation makes
  // the next solve factor again.
  factored = false;
  const char* tag = flat_ ? "sparse numeric (reuse simplicial): " : "sparse numeric (reuse): ";
  if (auto f = matrix_.factor_stored(); !f) return err(tag + f.error());
  if (flat_) {
    if (auto x = matrix_.extract_factors(factors_); !x) return err(tag + x.error());
    flat_->rebuild(n, factors_);
  }
  // Recorded only after success, so that `solve_into` compares new values with those the current
  // factors were made from.
  for (std::size_t i = 0; i < triplets.size() && i < last_values_.size(); ++i) last_values_[i] = triplets[i].value;
  factored = true;
  ++numeric_factorizations;
  factor_steps.push_back(step);
  return {};
}

Result<void, std::string> ReuseLu::solve_into(std::uint64_t step, std::span<const Triplet> triplets,
                                              std::span<const double> rhs, std::span<double> out, bool timing) {
  {
    const Timer t{timing};
    // Matrix values are checked only when this call might factor them; otherwise the old factors
    // are used and the triplets are not read.
    if (!factored || dirty)
      for (const Triplet& e : triplets)
        if (!std::isfinite(e.value))
          return err(fmt::format("sparse: non-finite entry at ({},{}) = {}", e.row, e.col,
                                 kivo_core::number_text(e.value)));
    // A finite value times zero is zero, while an infinity or NaN gives NaN, which stays in the
    // sum. One pass without branches thus clears a good rhs, and the search for the index runs
    // only on failure.
    double probe = 0.0;
    for (double v : rhs) probe += v * 0.0;
    if (!std::isfinite(probe))
      for (std::size_t i = 0; i < rhs.size(); ++i)
        if (!std::isfinite(rhs[i])) return err(fmt::format("sparse: non-finite rhs at index {}", i));
    t.add_to(t_validate_us);
  }
  if (rhs.size() != n || out.size() != n)
    return err(fmt::format("sparse: rhs length {} and output length {} != {}", rhs.size(), out.size(), n));
  bool refactor = !factored;
  if (factored && dirty) {
    const Timer t{timing};
    // With more triplets than recorded values there is nothing to compare the extra ones with, so
    // the matrix counts as changed.
    if (triplets.size() > last_values_.size()) {
      refactor = true;
    } else {
      for (std::size_t i = 0; i < triplets.size(); ++i)
        if (!(triplets[i].value == last_values_[i])) {
          refactor = true;
          break;
        }
    }
    t.add_to(t_compare_us);
  }
  if (refactor) {
    const Timer t{timing};
    KIVO_TRY(factor(step, triplets));
    t.add_to(t_factor_us);
  }
  // Reached only when the comparison or factorisation went through; an earlier error return keeps
  // the request pending.
  dirty = false;

  // Encloses the timers below, so t_solve_us already contains the triangular and copy times and
  // must not be added to them.
  const Timer whole{timing};
  if (flat_) {
    const Timer t{timing};
    const FlatSimplicial& f = *flat_;
    double* w = work_.data();
    // All of b is read into w before `out` is written, so the two may share storage.
    for (std::size_t i = 0; i < n; ++i) w[i] = rhs[f.row_perm_fwd[i]];
    // Forward substitution by columns; L has a unit diagonal, so w[j] is final when reached. With
    // w = {4, 3} and L(1,0) = 0.5, w[1] becomes 3 - 0.5 * 4 = 1.
    for (std::size_t j = 0; j < n; ++j) {
      const double y = w[j];
      for (std::size_t k = f.l_col_start[j]; k < f.l_col_start[j + 1]; ++k) w[f.l_rows[k]] -= f.l_vals[k] * y;
    }
    // Backward substitution, last column first. For U = [[2, 1], [0, 4]] and w = {4, 1}, w[1]
    // becomes 0.25, then w[0] = (4 - 0.25) * 0.5 = 1.875.
    for (std::size_t j = n; j-- > 0;) {
      w[j] *= f.u_diag_inv[j];
      const double y = w[j];
      for (std::size_t k = f.u_col_start[j]; k < f.u_col_start[j + 1]; ++k) w[f.u_rows[k]] -= f.u_vals[k] * y;
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = w[f.col_perm_inv[i]];
    t.add_to(t_triangular_us);
  } else {
    {
      const Timer t{timing};
      // The library solve overwrites its argument, so it works on a copy and the caller's rhs
      // stays intact.
      std::copy(rhs.begin(), rhs.end(), rhs_buf_.begin());
      t.add_to(t_rhs_copy_us);
    }
    {
      const Timer t{timing};
      if (auto s = matrix_.solve_in_place(rhs_buf_); !s) return err("sparse numeric (reuse): " + s.error());
      t.add_to(t_triangular_us);
    }
    const Timer t{timing};
    std::copy(rhs_buf_.begin(), rhs_buf_.end(), out.begin());
    t.add_to(t_copy_out_us);
  }
  whole.add_to(t_solve_us);
  ++solves;
  return {};
}

}  // namespace kivo_emt::solver::reuse
