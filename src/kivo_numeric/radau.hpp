// Three-stage Radau IIA (order 5) for y' = f(t, y): every step solves the
// full collocation system of 3n unknowns by Newton with the Jacobian frozen
// at the step's start, and the local error is estimated by step doubling
// (one full step against two half steps, the latter kept). A dense variant
// factors the 3n x 3n iteration matrix at every Newton iteration; a sparse
// variant analyses its pattern once per integration and factors once per
// step. Errors are texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_numeric/equilibrate.hpp"
#include "kivo_numeric/trajectory.hpp"

namespace kivo_numeric::sparse_lu {
class SparseLu;
}

namespace kivo_numeric::radau {

using kivo_numeric::Triplet;
using kivo_numeric::trajectory::Trajectory;

// Every field must be finite; a zero or negative h0, hmax or max_time
// switches that setting off.
struct RadauOptions {
  double h0 = 0.0;        // initial step (derived when not positive)
  double hmin = 0.0;      // step floor; an attempt at or below it is accepted
  double hmax = 0.0;      // step cap
  double abstol = 1e-6;
  double reltol = 1e-6;
  double max_time = 0.0;  // wall-clock limit in seconds
  const trajectory::StepStop* stop = nullptr;  // asked after each accepted step
};

struct RadauStats {
  uint64_t accepted = 0;
  uint64_t rejected = 0;
  uint64_t rhs_evals = 0;       // right-hand-side calls of the Newton iterations
  uint64_t jac_evals = 0;       // Jacobian callback calls
  uint64_t factorizations = 0;  // numeric factorisations of the iteration matrix
  uint64_t linear_solves = 0;   // one per Newton correction
  friend bool operator==(const RadauStats&, const RadauStats&) = default;
};

// f(t, y): n derivative values or an error text.
using RhsFn = std::function<kivo_core::Result<std::vector<double>, std::string>(double, std::span<const double>)>;
// The n x n Jacobian of f as rows.
using DenseJacFn =
    std::function<kivo_core::Result<std::vector<std::vector<double>>, std::string>(double, std::span<const double>)>;
// The Jacobian as triplets in any order; repeated positions are added.
using SparseJacFn = std::function<kivo_core::Result<std::vector<Triplet>, std::string>(double, std::span<const double>)>;

using RadauResult = kivo_core::Result<std::pair<Trajectory, RadauStats>, std::string>;

// Accepted steps after which an integration gives up.
inline constexpr uint64_t RADAU_MAX_STEPS = 5'000'000;
// Newton corrections per step; the last iterate is returned unconverged.
inline constexpr int RADAU_NEWTON_MAX = 20;

RadauResult integrate_radau_with_stats(const RhsFn& rhs, const DenseJacFn& jac, std::span<const double> y0,
                                       double t0, double t_end, const RadauOptions& options);
// `pattern` bounds every Jacobian the callback returns: (row, column) pairs.
// With `constant_jacobian` the callback's first entries serve every later
// request (each still counted as a Jacobian evaluation), for a callback
// that would return the same entries anyway.
RadauResult integrate_radau_sparse_with_stats(const RhsFn& rhs, const SparseJacFn& jac,
                                              std::span<const std::pair<std::size_t, std::size_t>> pattern,
                                              std::span<const double> y0, double t0, double t_end,
                                              const RadauOptions& options, bool constant_jacobian = false);

// The analysed sparse LU of the iteration matrix that the sparse core makes
// for `pattern` and n states, or the error the core would report about the
// pattern; a caller may make it ahead, on another thread.
using IterationAnalysis = kivo_core::Result<sparse_lu::SparseLu, std::string>;
IterationAnalysis analyse_iteration(std::span<const std::pair<std::size_t, std::size_t>> pattern, std::size_t n);
// integrate_radau_sparse_with_stats over `analysed`, made by
// analyse_iteration(pattern, y0.size()): the same run, results and errors.
RadauResult integrate_radau_sparse_analysed(const RhsFn& rhs, const SparseJacFn& jac, IterationAnalysis analysed,
                                            std::span<const double> y0, double t0, double t_end,
                                            const RadauOptions& options, bool constant_jacobian = false);

// One step of size h from (t, y) with the Jacobian J; the new state. An
// iteration that has not converged after 20 corrections gives its last
// iterate; one that diverged to non-finite stage derivatives gives n NaN
// values (a non-finite derivative at the start state itself is an error).
kivo_core::Result<std::vector<double>, std::string> radau_step_with_jac(const RhsFn& rhs,
                                                                        std::span<const std::vector<double>> jac,
                                                                        double t, std::span<const double> y, double h,
                                                                        RadauStats& stats);
// The same with J as sorted triplets (each position once) and the
// integration's analysed sparse LU of the iteration matrix.
kivo_core::Result<std::vector<double>, std::string> radau_step_sparse_with_jac(const RhsFn& rhs,
                                                                               std::span<const Triplet> jac,
                                                                               sparse_lu::SparseLu& lu, double t,
                                                                               std::span<const double> y, double h,
                                                                               RadauStats& stats);

// The callback's Jacobian at (t, y), counted and checked.
kivo_core::Result<std::vector<std::vector<double>>, std::string> eval_dense_jac(const DenseJacFn& jac, double t,
                                                                                std::span<const double> y,
                                                                                RadauStats& stats);
// Checked, sorted by row then column, repeated positions summed.
kivo_core::Result<std::vector<Triplet>, std::string> eval_sparse_jac(const SparseJacFn& jac, std::size_t n, double t,
                                                                     std::span<const double> y, RadauStats& stats);

// One dense system solved by LU with partial pivoting.
kivo_core::Result<std::vector<double>, std::string> dense_solve(std::span<const std::vector<double>> rows,
                                                                std::span<const double> rhs);

// The positions of the 3n x 3n iteration matrix for a Jacobian pattern of
// entries below n: every diagonal position and the nine block copies of
// each entry, ascending and each once.
std::vector<std::pair<std::size_t, std::size_t>> iteration_pattern(
    std::span<const std::pair<std::size_t, std::size_t>> pattern, std::size_t n);

// The same positions in column-compressed form: n + 1 column starts over
// 3n columns (here 3n + 1) and, per column, its rows ascending.
struct IterationColumns {
  std::vector<std::int64_t> col_starts;
  std::vector<std::int64_t> rows;
};
IterationColumns iteration_columns(std::span<const std::pair<std::size_t, std::size_t>> pattern, std::size_t n);

// The step-size factor for an error estimate: 0.9 err^(-1/6) within [0.2, 5].
double step_factor(double err);

}  // namespace kivo_numeric::radau
