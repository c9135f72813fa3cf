// The coordinator of a domain-decomposition solve: damped Newton on the
// coupling values, one residual function per link, a forward-difference
// Jacobian rebuilt every iteration, a dense linear step and a halving line
// search with a sufficient-decrease test. It sees only functions and numbers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kivo_core/result.hpp"

namespace kivo_solve::solve::ddm {

// The mismatch of one link at a coupling vector; no value when it failed.
using LinkResidual = std::function<std::optional<double>(std::span<const double>)>;

struct CoordinationResult {
  std::vector<double> y;  // the best coupling vector found
  double residual = 0.0;  // Euclidean norm of the residual at y
  uint32_t iterations = 0;
  bool converged = false;
};

// Relative forward-difference step, taken on max(|y_j|, 1).
inline constexpr double COORD_FD_STEP = 1e-7;
// Line search: the step halves while it stays above the floor.
inline constexpr double COORD_ALPHA_MIN = 1e-12;
// Sufficient decrease: accept when the norm drops below (1 - c·α)·ρ.
inline constexpr double COORD_ARMIJO = 1e-4;

// Drives every residual to zero from `y0` until the norm is below `tol` or
// `max_iter` iterations have run. Bad input and failing functions are error
// texts; numerical breakdowns end the iteration and return the best point
// with `converged` false.
kivo_core::Result<CoordinationResult, std::string> ddm_schur_solve_level2_schwarz(
    std::span<const LinkResidual> residuals, std::span<const double> y0, double tol, uint32_t max_iter);

}  // namespace kivo_solve::solve::ddm
