// Stage linear algebra of the ESDIRK integrator: the Jacobian J = df/dy of
// the right-hand side, the iteration matrix W = I - c·J and solves with it.
// Two implementations, dense and sparse, share one set of operations; the
// integrator is a template over them, so nothing is dispatched at run time.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_numeric/dense_lu.hpp"
#include "kivo_numeric/equilibrate.hpp"
#include "kivo_numeric/sparse_lu.hpp"

namespace kivo_numeric::esdirk {

using kivo_numeric::Triplet;
using kivo_numeric::dense_lu::DenseLuFactor;
using kivo_numeric::sparse_lu::Position;
using kivo_numeric::sparse_lu::SparseLu;

// The right-hand side f(t, y): one derivative per state, or an error text.
using RhsFn = std::function<kivo_core::Result<std::vector<double>, std::string>(double, std::span<const double>)>;
// The entries of df/dy at (t, y) as (row, column, value); positions may repeat
// (their values add up). Or an error text.
using TripletFn =
    std::function<kivo_core::Result<std::vector<Triplet>, std::string>(double, std::span<const double>)>;

// The three operations the integrator needs, in the order it calls them:
// eval_jacobian caches J at (t, y) and leaves the factors alone; factor_w
// forms and factors W = I - c·J from the cached J (repeatable with another c);
// solve solves W·x = rhs with the last factors.
template <class S>
concept StageLinearSystem = requires(S& s, const S& cs, double t, std::span<const double> v, double c) {
  { s.eval_jacobian(t, v) } -> std::same_as<kivo_core::Result<void, std::string>>;
  { s.factor_w(c) } -> std::same_as<kivo_core::Result<void, std::string>>;
  { cs.solve(v) } -> std::same_as<kivo_core::Result<std::vector<double>, std::string>>;
  { cs.size() } -> std::same_as<std::size_t>;
};

// Dense W over a Jacobian poured from triplets or formed by forward
// differences of the right-hand side.
class DenseStageSystem {
 public:
  // J from the triplet source.
  static DenseStageSystem with_triplets(std::size_t n, TripletFn source);
  // J by forward differences of f: one call at (t, y) plus one per column,
  // column i shifted by max(|y_i|, floor)·1e-6. The floor is the size below
  // which an unknown counts as zero (the absolute tolerance): a shift far
  // above a small unknown (1e-6 on a state of 1e-10) makes the quotient of a
  // quadratic term wrong by more than the iteration matrix can absorb.
  static DenseStageSystem with_differences(std::size_t n, RhsFn rhs, double floor = 1.0);

  kivo_core::Result<void, std::string> eval_jacobian(double t, std::span<const double> y);
  kivo_core::Result<void, std::string> factor_w(double c);
  kivo_core::Result<std::vector<double>, std::string> solve(std::span<const double> rhs) const;

  std::size_t size() const { return n_; }
  // The cached J, n·n values row by row; empty until the first evaluation.
  std::span<const double> jacobian() const { return jacobian_; }
  bool has_jacobian() const { return has_jacobian_; }
  bool has_factors() const { return factors_.has_value(); }

 private:
  DenseStageSystem(std::size_t n, std::variant<TripletFn, RhsFn> source);
  kivo_core::Result<void, std::string> from_triplets(double t, std::span<const double> y);
  kivo_core::Result<void, std::string> from_differences(double t, std::span<const double> y);

  std::variant<TripletFn, RhsFn> source_;
  std::size_t n_ = 0;
  double floor_ = 1.0;
  std::vector<double> jacobian_;
  bool has_jacobian_ = false;
  std::vector<double> scratch_;  // the matrix being formed, swapped in on success
  std::optional<DenseLuFactor> factors_;
};

// Sparse W over a pattern analysed once: every factor_w only loads values
// (the whole diagonal always included) into the same analysis.
class SparseStageSystem {
 public:
  // `lu` must have been analysed for a pattern holding every position the
  // source can report plus the whole diagonal; `entries` is the expected
  // number of Jacobian entries (room is reserved for them).
  SparseStageSystem(std::size_t n, SparseLu lu, TripletFn source, std::size_t entries);

  kivo_core::Result<void, std::string> eval_jacobian(double t, std::span<const double> y);
  kivo_core::Result<void, std::string> factor_w(double c);
  kivo_core::Result<std::vector<double>, std::string> solve(std::span<const double> rhs) const;

  std::size_t size() const { return n_; }
  // The cached J sorted by (row, column), one entry per position.
  std::span<const Triplet> jacobian() const { return jacobian_; }
  bool has_jacobian() const { return has_jacobian_; }

 private:
  std::size_t n_ = 0;
  SparseLu lu_;
  TripletFn source_;
  std::vector<Triplet> jacobian_;
  bool has_jacobian_ = false;
  std::vector<double> diagonal_;
  std::vector<Triplet> w_entries_;
};

static_assert(StageLinearSystem<DenseStageSystem>);
static_assert(StageLinearSystem<SparseStageSystem>);

}  // namespace kivo_numeric::esdirk
