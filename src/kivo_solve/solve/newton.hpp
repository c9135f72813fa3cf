// The damped Newton method that solves every square nonlinear system of the
// solver, with its Jacobian forms, linear step (sparse Cholesky, sparse LU
// with a per-thread symbolic cache, dense LU), equilibration and line search.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_core/tuning.hpp"
#include "kivo_numeric/equilibrate.hpp"
#include "kivo_numeric/huge_pages.hpp"
#include "kivo_numeric/row_lists.hpp"
#include "kivo_solve/solve/types.hpp"

namespace kivo_numeric::sparse_lu {
class SparseLu;
}
namespace kivo_numeric::spd {
class SparseSpd;
}

namespace kivo_solve::solve::newton {

using kivo_numeric::Triplet;
using Position = std::pair<std::size_t, std::size_t>;

// Tuning constants of the method, from the central registry.
inline constexpr uint64_t NEWTON_MAX_ITERS = kivo_core::tuning::NEWTON_MAX_ITERS;
inline constexpr double NEWTON_TOL_REL = kivo_core::tuning::NEWTON_TOL_REL;
inline constexpr double FD_STEP_REL = kivo_core::tuning::FD_STEP_REL;
inline constexpr std::size_t SPARSE_LU_MIN = kivo_core::tuning::SPARSE_LU_MIN;
inline constexpr std::size_t LINE_SEARCH_TRIALS = kivo_core::tuning::LINE_SEARCH_TRIALS;
inline constexpr double LINE_SEARCH_BACKTRACK = kivo_core::tuning::LINE_SEARCH_BACKTRACK;

// (state, residual): the state stands for the point (the full variable
// vector of a causal caller; empty for x itself, which is then not copied),
// scales the tolerance and is returned as the solution; the residual is F(x).
using StateResidual = std::pair<std::vector<double>, std::vector<double>>;
using NewtonResidualFn =
    std::function<kivo_core::Result<StateResidual, SolveError>(std::span<const double>)>;
// Jacobian triplets, or nullopt when there is no analytic Jacobian at this
// point (that iteration then uses finite differences). An empty function
// means no analytic Jacobian at all.
using NewtonJacobianFn =
    std::function<kivo_core::Result<std::optional<std::vector<Triplet>>, SolveError>(std::span<const double>)>;
// One list of unknown indexes per residual row, all in one array.
using PatternRows = kivo_numeric::RowListsView;
// (lower, upper) limits of one unknown.
using Bound = std::pair<std::optional<double>, std::optional<double>>;
using Bounds = std::span<const Bound>;

kivo_core::Result<std::vector<double>, SolveError> newton_with(std::vector<double> x0,
                                                               const NewtonResidualFn& residual_fn,
                                                               std::optional<PatternRows> pattern, bool scaled,
                                                               const NewtonJacobianFn& jacobian_fn,
                                                               bool with_diagonal);
kivo_core::Result<std::pair<std::vector<double>, uint32_t>, SolveError> newton_with_iters(
    std::vector<double> x0, const NewtonResidualFn& residual_fn, std::optional<PatternRows> pattern, bool scaled,
    const NewtonJacobianFn& jacobian_fn, bool with_diagonal, uint64_t max_iters);
kivo_core::Result<std::vector<double>, SolveError> newton_with_bounds(
    std::vector<double> x0, const NewtonResidualFn& residual_fn, std::optional<PatternRows> pattern, bool scaled,
    const NewtonJacobianFn& jacobian_fn, bool with_diagonal, std::optional<Bounds> bounds);
kivo_core::Result<std::pair<std::vector<double>, uint32_t>, SolveError> newton_with_iters_bounded(
    std::vector<double> x0, const NewtonResidualFn& residual_fn, std::optional<PatternRows> pattern, bool scaled,
    const NewtonJacobianFn& jacobian_fn, bool with_diagonal, uint64_t max_iters, std::optional<Bounds> bounds);

// Before it asks a Jacobian function for the next iteration's entries, the
// Newton method hands over the storage of the last ones; a Jacobian function
// takes it here (empty, its capacity kept; a new vector when there is none)
// and fills it instead of allocating a list of model size per iteration.
std::vector<Triplet> reusable_triplets();
// The same storage with the last entries still in it, for a Jacobian
// function that writes every entry of a list of known length: resized to
// that length, it keeps the entries it writes over instead of clearing and
// filling them twice.
std::vector<Triplet> reusable_triplet_entries();
// Likewise the storage of residuals the method is done with (a step's
// residual once the step is formed, a trial's once it is judged), for a
// residual function to fill in place of a new vector.
std::vector<double> reusable_residual();

// True when the spread of the row maxima (or else of the column maxima)
// exceeds the threshold; false for an empty or non-finite matrix.
bool is_ill_conditioned_dense(std::span<const std::vector<double>> rows, double threshold);
bool is_ill_conditioned_triplets(std::size_t n, std::span<const Triplet> triplets, double threshold);

// Ruiz equilibration with power-of-two factors; when enabled, scales the
// triplets and the dense rows in place. Returns (row scales, column scales).
std::pair<std::vector<double>, std::vector<double>> equilibrate(std::size_t n, bool enabled,
                                                                std::vector<Triplet>& triplets,
                                                                std::vector<std::vector<double>>& rows);

// A sparse LU analysed for exactly this n and sorted, duplicate-free pattern,
// from the thread's cache of the 8 most recently used ones; an object held
// by a running solve is never handed out twice. Null when the symbolic
// analysis of a new pattern fails.
std::shared_ptr<kivo_numeric::sparse_lu::SparseLu> cached_sparse_lu(std::size_t n,
                                                                    std::span<const Position> pattern);

// One pattern's place in that cache: the pattern and its LU, which is
// analysed when first asked for.
struct LuSlot;

// Places the LU of this n and sorted, duplicate-free pattern in the thread's
// cache with its symbolic analysis running on a helper thread, so that a
// solve on this thread that prepares the work meanwhile (its Jacobian's
// symbolic form, say) finds the LU analysed, or waits only for what remains
// of the analysis: the object is the one an analysis on this thread gives.
// Nothing is placed when the pattern is already there or no helper thread
// can be started; the slot placed is returned (empty when none was).
std::weak_ptr<LuSlot> prefetch_sparse_lu(std::size_t n, std::vector<Position> pattern);

// prefetch_sparse_lu(n, pattern_pairs(n, rows, false)), the pairs formed
// on the helper thread before the analysis: the calling thread neither
// forms nor hashes them. A lookup in the cache that meets the slot before
// they are formed waits for them.
std::weak_ptr<LuSlot> prefetch_sparse_lu_rows(std::size_t n, kivo_numeric::RowLists rows);

// The analysis a prefetch started, given back (waiting for it if it still
// runs) when nothing has asked for its LU and no solve holds the slot, as
// the Cholesky branch of a solve gives it back: for a solve known to take
// that branch first, the memory is not held meanwhile.
void release_prefetched_sparse_lu(const std::weak_ptr<LuSlot>& slot);

// Whether every row lists its columns in strictly ascending order, all below
// the row count, and (r, c) is listed exactly when (c, r) is.
bool symmetric_pattern(PatternRows rows);

// The pattern pairs of rows of column lists: each row's (row, column) pairs
// for its columns below n, with (i, i) for every i when `with_diagonal`,
// sorted by row, then column, without repeats.
template <class Rows>
std::vector<Position> pattern_pairs(std::size_t n, const Rows& rows, bool with_diagonal) {
  std::size_t listed = with_diagonal ? n : 0;
  for (const auto& row : rows) listed += row.size();
  std::vector<Position> pairs;
  kivo_numeric::reserve_huge(pairs, listed);
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (const auto c : rows[r])
      if (static_cast<std::size_t>(c) < n) pairs.emplace_back(r, static_cast<std::size_t>(c));
  if (with_diagonal)
    for (std::size_t i = 0; i < n; ++i) pairs.emplace_back(i, i);
  if (!std::is_sorted(pairs.begin(), pairs.end())) std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

// The sparse LU of one Newton solve, possibly analysed only when first asked
// for: a solve whose steps all come from the Cholesky branch then never pays
// for the LU's symbolic analysis nor holds it. A deferred LU takes its place
// in the cache when deferred, as an analysed one would, and asking for it
// (the test, *, get) gives the object an analysis at that point would have
// given.
class DeferredSparseLu {
 public:
  DeferredSparseLu();
  ~DeferredSparseLu();
  DeferredSparseLu(DeferredSparseLu&&) noexcept;
  DeferredSparseLu& operator=(DeferredSparseLu&&) noexcept;

  // The LU is the given one (null: none).
  void set(std::shared_ptr<kivo_numeric::sparse_lu::SparseLu> lu);
  // The LU of this n and sorted, duplicate-free pattern, taken from the
  // cache or placed in it now and analysed when first asked for.
  void defer(std::size_t n, std::vector<Position> pattern);
  // The LU of a slot just taken from the cache, analysed when first asked
  // for.
  void hold(std::shared_ptr<LuSlot> slot);
  // The LU, analysed now when deferred; null when there is none or its
  // analysis failed.
  kivo_numeric::sparse_lu::SparseLu* get() const;
  explicit operator bool() const { return get() != nullptr; }
  kivo_numeric::sparse_lu::SparseLu& operator*() const { return *get(); }
  // Whether an LU object is at hand without an analysis still to run.
  bool analysed() const;
  // A deferred LU whose analysis was started ahead on a helper thread and
  // not yet asked for gives that analysis back (waiting for it if it still
  // runs) when no other solve holds it: the memory is not held while another
  // branch takes the steps, and asking for the LU later runs the same
  // analysis again. Any other LU is kept.
  void release_unused_analysis();

 private:
  // The analysis on first use does not change what the object stands for.
  mutable std::shared_ptr<LuSlot> slot_;
  mutable std::shared_ptr<kivo_numeric::sparse_lu::SparseLu> lu_;
};

// Which branch produced the last linear step (diagnostics and tests).
enum class StepBranch { None, Cholesky, SparseLu, SparseLuEquilibrated, Dense };

// The linear-algebra state one Newton solve keeps across its iterations.
struct LinearState {
  DeferredSparseLu lu;  // the shared sparse LU, when eligible
  // A symmetric pattern (both triangles, shared with the LU's cache slot),
  // until the Cholesky analysis is built from its upper triangle.
  std::shared_ptr<const std::vector<Position>> chol_pattern;
  std::unique_ptr<kivo_numeric::spd::SparseSpd> chol;      // built on the first Cholesky attempt
  bool chol_off = true;
  bool profile = false;
  bool no_llt = false;
  double lu_time = 0.0;  // seconds spent in sparse solves (profiling only)
  // Work vectors of the sparse steps: the right-hand side, and the diagonal
  // of the Cholesky branch's test or the row maxima of the sparse LU's.
  std::vector<double> rhs, work;
  // Whether the sparse LU's current factors are plain (unscaled) ones of the
  // list it last loaded, so that a step on the very same matrix (a linear
  // model's Jacobian) solves with them instead of factoring again; the LU
  // itself tells whether a list is that one, values and positions.
  bool plain_factors = false;
  // For the next sparse LU step, whether the spread of its matrix's row
  // maxima exceeds the step's threshold, when the caller has formed them
  // (the step forms them itself otherwise); taken by that step.
  std::optional<bool> row_spread;
  StepBranch last_branch = StepBranch::None;

  LinearState();
  ~LinearState();
  LinearState(LinearState&&) noexcept;
  LinearState& operator=(LinearState&&) noexcept;
};

// Prepares the sparse structures for a pattern of n rows over n >= 64
// unknowns (pattern columns of n or more are ignored); otherwise the state
// takes the dense branch in every step.
LinearState prepare_linear_state(std::size_t n, std::optional<PatternRows> pattern, bool with_diagonal,
                                 bool profile, bool no_llt);

// One step dx solving J·dx = −F: Cholesky, then sparse LU, then dense LU.
// An empty result means the sparse LU could not solve the system.
kivo_core::Result<std::vector<double>, SolveError> newton_solve_step(std::size_t n, std::span<const double> f,
                                                                     std::span<const Triplet> triplets,
                                                                     std::span<const std::vector<double>> dense,
                                                                     bool ill_conditioned, LinearState& state);

// A sparse Jacobian by forward differences over the pattern, one residual
// evaluation per column colour; f0 is the residual at x. Exact zeros are
// dropped, non-finite quotients kept.
kivo_core::Result<std::vector<Triplet>, SolveError> colored_fd_jacobian_adaptive(
    std::size_t n, std::span<const double> x, std::span<const double> f0, PatternRows pattern,
    const std::function<kivo_core::Result<std::vector<double>, SolveError>(std::span<const double>)>& residual);

}  // namespace kivo_solve::solve::newton
