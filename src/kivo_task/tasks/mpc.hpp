// Nonlinear receding-horizon control by simulation: the projected simplex
// search, the one- and several-input closed loops, their roll-outs on model
// copies and the projections that keep candidates in the actuator limits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_task/optimize/qp_sqp.hpp"
#include "kivo_task/tasks/errors.hpp"

namespace kivo_task::tasks::mpc {

using kivo_core::SymId;
using kivo_flat::flat::types::Flat;
using optimize::qp_sqp::Box;

struct SimplexOutcome {
  std::vector<double> x;
  double value = 0.0;
  uint64_t iterations = 0;
  bool converged = false;
};

using SimplexObjective = std::function<double(std::span<const double>)>;
using Projection = std::function<std::vector<double>(std::span<const double>)>;

// Nelder–Mead in which every trial point is projected before it is
// evaluated; values that are not finite count as 1e300.
SimplexOutcome nelder_mead_projected(std::span<const double> x0, std::span<const double> lo,
                                     std::span<const double> hi, uint64_t max_iter, const SimplexObjective& f,
                                     const Projection& project);

// Element-wise clamp into [lo_i, hi_i].
std::vector<double> project_box(std::span<const double> v, std::span<const double> lo, std::span<const double> hi);
// Each value within `rate` of the one before it (the first of u_prev
// clamped into the box), and in the box.
std::vector<double> project_rate_corridor(std::span<const double> v, double u_prev, double u_lo, double u_hi,
                                          double rate);

// Outputs at the end of each interval and the state after the last; nothing
// when an interval cannot be simulated.
struct Rollout {
  std::vector<double> outputs;
  std::vector<double> x;
};
std::optional<Rollout> horizon_rollout(const Flat& flat, SymId input, std::span<const double> u, double t0, double dt,
                                       uint64_t steps, const std::vector<double>& x0, uint64_t output);

// The closed-loop record of the single-output controller.
struct MpcSolveResult {
  std::vector<double> u;
  std::vector<double> y;
  std::vector<uint64_t> iterations;
  double cost = std::numeric_limits<double>::infinity();
};

// cost(candidate, x, t, u_prev); +inf when the roll-out fails.
using HorizonCost =
    std::function<double(std::span<const double>, const std::vector<double>&, double, double)>;

kivo_core::Result<MpcSolveResult, TaskError> receding_horizon(const Flat& flat, SymId input, uint64_t output,
                                                              uint64_t horizon, double dt, uint64_t steps,
                                                              uint64_t iters, double u_lo, double u_hi,
                                                              std::optional<double> rate, uint64_t budget,
                                                              const HorizonCost& cost);

// Several inputs: blocks of m values per interval (z[k·m + j]).
struct MultiRollout {
  std::vector<std::vector<double>> rows;
  std::vector<double> x;
};
std::optional<MultiRollout> horizon_rollout_multi(const Flat& flat, std::span<const SymId> inputs,
                                                  std::span<const double> z, double t0, double dt, uint64_t steps,
                                                  const std::vector<double>& x0, std::span<const uint64_t> outputs);

std::vector<double> project_rate_corridor_multi(std::span<const double> z, std::span<const double> u_prev,
                                                std::span<const Box> boxes,
                                                std::span<const std::optional<double>> rates);

struct NmpcMultiResult {
  std::vector<std::vector<double>> u;
  std::vector<std::vector<double>> y;
  std::vector<uint64_t> iterations;
  double cost = std::numeric_limits<double>::infinity();
};

// objective(z, t, x, u_prev); +inf when the candidate cannot be simulated.
using MultiObjective =
    std::function<double(std::span<const double>, double, const std::vector<double>&, std::span<const double>)>;

kivo_core::Result<NmpcMultiResult, TaskError> receding_horizon_multi(
    const Flat& flat, std::span<const SymId> inputs, std::span<const uint64_t> outputs, uint64_t n, double dt,
    uint64_t steps, uint64_t iters, std::span<const Box> boxes, std::span<const std::optional<double>> rates,
    uint64_t budget, const MultiObjective& objective);

}  // namespace kivo_task::tasks::mpc
