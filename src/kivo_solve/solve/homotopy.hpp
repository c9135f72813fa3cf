// Homotopy continuation for steady states, on the whole-system problem and
// on the causal form: the fixed-step convex homotopy
// λ·F(x) + (1 − λ)·(x − x0) with λ raised to 1 in equal steps, and the
// adaptive Newton homotopy F(x) − λ·F0 with λ lowered from 1 to 0 under
// step control.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_core/tuning.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_solve/solve/causal.hpp"
#include "kivo_solve/solve/full_problem.hpp"
#include "kivo_solve/solve/newton.hpp"
#include "kivo_solve/solve/types.hpp"

namespace kivo_solve::solve::homotopy {

using kivo_flat::flat::types::Flat;

// Steps of the fixed-step homotopy; λ_k = k / HOMOTOPY_STEPS.
inline constexpr uint32_t HOMOTOPY_STEPS = kivo_core::tuning::HOMOTOPY_STEPS;

// Fixed-step homotopy on the whole system from the unknowns x0 (column
// order); returns the unknowns at λ = 1.
kivo_core::Result<std::vector<double>, SolveError> solve_steady_full_homotopy(const Flat& flat,
                                                                              const FullProblem& problem,
                                                                              std::span<const double> x0);
// Fixed-step homotopy on the torn unknowns from the full variable vector x0;
// returns the full variable vector at λ = 1.
kivo_core::Result<std::vector<double>, SolveError> solve_steady_causal_homotopy(const Flat& flat,
                                                                                const Causal& causal,
                                                                                std::span<const double> x0);

// Adaptive homotopy on the whole system from the unknowns x0.
kivo_core::Result<std::vector<double>, SolveError> solve_steady_full_adaptive_homotopy(const Flat& flat,
                                                                                       const FullProblem& problem,
                                                                                       std::span<const double> x0);
// Adaptive homotopy on the torn unknowns from the full variable vector x0;
// returns a full variable vector.
kivo_core::Result<std::vector<double>, SolveError> solve_steady_causal_adaptive_homotopy(
    const Flat& flat, const Causal& causal, std::span<const double> x0);

// The two path controls, shared by the whole-system and causal forms. The
// point is whatever the form's Newton solves return as their state (the
// unknowns, or the full variable vector).

// One homotopy step at λ from the previous step's point.
using FixedStep = std::function<kivo_core::Result<std::vector<double>, SolveError>(double lambda,
                                                                                   std::vector<double> point)>;
// Runs the steps λ = 1/20, 2/20, …, 20/20 (the last exactly 1); the first
// failing step's error ends the path.
kivo_core::Result<std::vector<double>, SolveError> fixed_path(std::vector<double> point, const FixedStep& step);

// The corrector: Newton on (F − target·F0)/scale from the point, giving
// (state, iterations).
using AdaptiveCorrector = std::function<kivo_core::Result<std::pair<std::vector<double>, uint32_t>, SolveError>(
    std::span<const double> point, double target, std::span<const double> scale)>;
// Newton on F itself from the point.
using PlainSolve = std::function<kivo_core::Result<std::vector<double>, SolveError>(std::vector<double> point)>;

// Lowers λ from 1 to 0: target (1 − h)·λ (0 once |λ·F0| ≤ 1e-6), row scales
// max(|target·F0_i|, 1); a failed or non-finite corrector halves h (below
// 1e-4 the path fails), an accepted one takes the point and grows h by 1.6
// (at most 0.85) when it took fewer than 6 iterations. Below λ = 0.001 a
// plain solve may finish early; at λ = 0 the plain solve's outcome is the
// result. 200 attempts at most; m is the unknown count of the no-convergence
// error.
kivo_core::Result<std::vector<double>, SolveError> adaptive_path(std::vector<double> point,
                                                                 std::span<const double> f0_rows, uint64_t m,
                                                                 const AdaptiveCorrector& corrector,
                                                                 const PlainSolve& plain);

namespace detail {

// max |v_i|; NaN as soon as an entry is NaN; 0 for an empty vector.
double residual_norm(std::span<const double> v);
bool all_finite(std::span<const double> v);
// The entries of `full` at the given positions.
std::vector<double> gather(std::span<const double> full, std::span<const uint32_t> positions);
// Incidence rows as Newton pattern rows.
kivo_numeric::RowLists pattern_rows(std::span<const std::vector<uint32_t>> incidence);
// The causal form's incidence as Newton pattern rows.
kivo_numeric::RowLists causal_pattern(const Flat& flat, const Causal& causal);
// Solver triplets as Newton's entries.
std::vector<newton::Triplet> to_newton(std::span<const std::tuple<uint32_t, uint32_t, double>> triplets);
// A Jacobian answer for Newton: absent stays absent, an error passes
// unchanged, entries are converted.
kivo_core::Result<std::optional<std::vector<newton::Triplet>>, SolveError> jacobian_answer(
    std::optional<kivo_core::Result<std::vector<std::tuple<uint32_t, uint32_t, double>>, SolveError>> answer);

}  // namespace detail

}  // namespace kivo_solve::solve::homotopy
