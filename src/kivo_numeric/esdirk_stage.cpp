/*
 * Builds the Jacobian J, turns it into the iteration matrix W = I - c·J and solves with the
 * factors of W, once over a flat row-major matrix and once over sorted triplets. Data flows one
 * way through state held in the object: eval_jacobian fills the cached J, factor_w reads it and
 * leaves factors behind, and solve uses those. A new J therefore has no effect on solves until
 * factor_w runs again. Errors travel back as text, and a failed evaluation leaves the cached J as
 * it was.
 */
#include "kivo_numeric/esdirk_stage.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "kivo_core/num_text.hpp"

namespace kivo_numeric::esdirk {

using kivo_core::err;
using kivo_core::number_text;
using kivo_core::Result;

namespace {

std::string not_square_text(std::size_t n) { return fmt::format("esdirk: Jacobian is not {}x{}", n, n); }

// The upper bound in the text is exclusive: with n = 2, row 2 is already out of 0..2.
std::string index_text(std::size_t row, std::size_t col, std::size_t n) {
  return fmt::format("esdirk: Jacobian index ({},{}) out of 0..{}", row, col, n);
}

}  // namespace

// ---------------------------------------------------------------------------
// Dense

DenseStageSystem::DenseStageSystem(std::size_t n, std::variant<TripletFn, RhsFn> source)
    : source_(std::move(source)), n_(n) {}

// The alternative is picked by index, and that index is what eval_jacobian later branches on: 0
// for triplets, 1 for differences.
DenseStageSystem DenseStageSystem::with_triplets(std::size_t n, TripletFn source) {
  return DenseStageSystem(n, std::variant<TripletFn, RhsFn>(std::in_place_index<0>, std::move(source)));
}

DenseStageSystem DenseStageSystem::with_differences(std::size_t n, RhsFn rhs, double floor) {
  DenseStageSystem s(n, std::variant<TripletFn, RhsFn>(std::in_place_index<1>, std::move(rhs)));
  // A zero, negative, NaN or infinite floor is ignored and 1.0 stays, so the shift of a state at 0
  // can't become zero and be divided by.
  if (floor > 0.0 && std::isfinite(floor)) s.floor_ = floor;
  return s;
}

Result<void, std::string> DenseStageSystem::from_triplets(double t, std::span<const double> y) {
  auto entries = std::get<0>(source_)(t, y);
  if (!entries.ok()) return err(std::move(entries).error());
  const std::size_t m = y.size();
  scratch_.assign(m * m, 0.0);
  for (const Triplet& e : entries.value()) {
    // The source only reports positions inside the state vector; a broken
    // source must not write outside the matrix.
    if (e.row >= m || e.col >= m) return err(index_text(e.row, e.col, m));
    scratch_[e.row * m + e.col] += e.value;
  }
  // Checked after the entries, so a position outside y is reported ahead of a size mismatch.
  if (m != n_) return err(not_square_text(n_));
  return {};
}

Result<void, std::string> DenseStageSystem::from_differences(double t, std::span<const double> y) {
  const RhsFn& f = std::get<1>(source_);
  auto f0 = f(t, y);
  if (!f0.ok()) return err(std::move(f0).error());
  const std::size_t m = y.size();
  if (m != n_ || f0.value().size() != n_) return err(not_square_text(n_));
  scratch_.assign(m * m, 0.0);
  std::vector<double> shifted(y.begin(), y.end());
  for (std::size_t i = 0; i < m; ++i) {
    // With floor 1, y_i = 200 moves by 2e-4 and y_i = 0 by 1e-6.
    const double delta = std::max(std::abs(y[i]), floor_) * 1e-6;
    shifted[i] = y[i] + delta;
    auto f1 = f(t, shifted);
    // Put back before the next column, so each quotient sees a single shifted state.
    shifted[i] = y[i];
    if (!f1.ok()) return err(std::move(f1).error());
    if (f1.value().size() != n_) return err(not_square_text(n_));
    // One shifted call yields the derivatives of all components by y_i, which is column i, hence
    // the stride of m.
    for (std::size_t j = 0; j < m; ++j) scratch_[j * m + i] = (f1.value()[j] - f0.value()[j]) / delta;
  }
  return {};
}

Result<void, std::string> DenseStageSystem::eval_jacobian(double t, std::span<const double> y) {
  auto formed = source_.index() == 0 ? from_triplets(t, y) : from_differences(t, y);
  if (!formed.ok()) return formed;
  for (double v : scratch_) {
    if (!std::isfinite(v)) return err(fmt::format("esdirk: non-finite Jacobian at t = {}", number_text(t)));
  }
  // Reached only with a complete, finite matrix; the old J becomes the scratch buffer, which the
  // next evaluation overwrites.
  jacobian_.swap(scratch_);
  has_jacobian_ = true;
  return {};
}

Result<void, std::string> DenseStageSystem::factor_w(double c) {
  if (!has_jacobian_) return err(std::string("esdirk: missing cached Jacobian"));
  // W gets its own storage because the factorisation consumes it, while J must survive for a later
  // call with another c.
  std::vector<double> w(n_ * n_);
  for (std::size_t i = 0; i < n_; ++i) {
    for (std::size_t j = 0; j < n_; ++j) {
      const double jv = jacobian_[i * n_ + j];
      w[i * n_ + j] = i == j ? 1.0 - jv * c : -jv * c;
    }
  }
  auto factored = DenseLuFactor::factor_flat(n_, std::move(w));
  if (!factored.ok()) return err("esdirk: " + kivo_numeric::dense_lu::to_string(factored.error()));
  // Replaced only on success, so after a singular W the previous factors still solve.
  factors_ = std::move(factored).value();
  return {};
}

Result<std::vector<double>, std::string> DenseStageSystem::solve(std::span<const double> rhs) const {
  if (!factors_) return err(std::string("esdirk: missing LU factor"));
  auto x = factors_->solve(rhs);
  if (!x.ok()) return err("esdirk: " + kivo_numeric::dense_lu::to_string(x.error()));
  return std::move(x).value();
}

// ---------------------------------------------------------------------------
// Sparse

SparseStageSystem::SparseStageSystem(std::size_t n, SparseLu lu, TripletFn source, std::size_t entries)
    : n_(n), lu_(std::move(lu)), source_(std::move(source)), diagonal_(n, 1.0) {
  jacobian_.reserve(entries);
  w_entries_.reserve(entries + n);
}

// All entries are checked before the cached J is touched, so an error return can't leave it half
// replaced.
Result<void, std::string> SparseStageSystem::eval_jacobian(double t, std::span<const double> y) {
  auto got = source_(t, y);
  if (!got.ok()) return err(std::move(got).error());
  std::vector<Triplet>& entries = got.value();
  for (const Triplet& e : entries) {
    if (!std::isfinite(e.value)) {
      return err(fmt::format("esdirk: non-finite Jacobian at t = {} ({},{}) = {}", number_text(t), e.row, e.col,
                             number_text(e.value)));
    }
    if (e.row >= n_ || e.col >= n_) return err(index_text(e.row, e.col, n_));
  }
  // Sorting puts repeated positions side by side, which the merge below relies on as it compares
  // only with the last kept entry: (0,1) = 1.0 and (0,1) = 0.5 become one entry of 1.5.
  std::sort(entries.begin(), entries.end(), [](const Triplet& a, const Triplet& b) {
    return a.row != b.row ? a.row < b.row : a.col < b.col;
  });
  jacobian_.clear();
  for (const Triplet& e : entries) {
    if (!jacobian_.empty() && jacobian_.back().row == e.row && jacobian_.back().col == e.col) {
      jacobian_.back().value += e.value;
    } else {
      jacobian_.push_back(e);
    }
  }
  has_jacobian_ = true;
  return {};
}

Result<void, std::string> SparseStageSystem::factor_w(double c) {
  if (!has_jacobian_) return err(std::string("esdirk: missing cached sparse Jacobian"));
  // Starting from 1 supplies the identity, so a row without a diagonal entry in J keeps W_ii = 1.
  // With c = 0.25, J_00 = -2 gives 1.5, and J_01 = 1.5 gives -0.375 off the diagonal.
  std::fill(diagonal_.begin(), diagonal_.end(), 1.0);
  w_entries_.clear();
  for (const Triplet& e : jacobian_) {
    if (e.row == e.col) {
      diagonal_[e.row] -= e.value * c;
    } else {
      w_entries_.push_back(Triplet{e.row, e.col, -e.value * c});
    }
  }
  // The diagonal goes in whole, after the off-diagonal entries, so the list is not in row order
  // but holds each position once.
  for (std::size_t i = 0; i < n_; ++i) w_entries_.push_back(Triplet{i, i, diagonal_[i]});
  auto factored = lu_.load_and_factor(w_entries_);
  // Every step's stages solve with these factors several times over: the
  // row-ordered copy pays for itself within the first two solves.
  if (factored.ok()) lu_.keep_row_factors();
  return factored;
}

// Has no check of its own for missing factors; SparseLu reports that case, so the text differs
// from the dense one.
Result<std::vector<double>, std::string> SparseStageSystem::solve(std::span<const double> rhs) const {
  return lu_.solve_factored(rhs);
}

}  // namespace kivo_numeric::esdirk
