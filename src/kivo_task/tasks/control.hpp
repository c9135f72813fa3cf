// The control task: its record (the applied inputs and the controlled
// outputs of every interval), its runner, which checks the settings and picks
// the PID loop or one of the three receding-horizon paths, and the two
// simulation-searched controllers with their costs.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_task/optimize/mpc.hpp"
#include "kivo_task/tasks/bound_task.hpp"
#include "kivo_task/tasks/errors.hpp"
#include "kivo_task/tasks/mpc.hpp"

namespace kivo_task::tasks::control {

struct ControlResult {
  std::vector<double> u;                    // the first input of every interval
  std::vector<std::vector<double>> x;       // controlled outputs: at t = 0, then after every interval
  std::vector<std::vector<double>> inputs;  // all inputs, one row per interval
};

using optimize::mpc::Box;
using optimize::mpc::MpcControlled;
using tasks::mpc::MpcSolveResult;
using tasks::mpc::NmpcMultiResult;

kivo_core::Result<ControlResult, TaskError> run_control(const BoundTask& bound);

// The control interval count for interval length dt: 20 without a time span.
kivo_core::Result<uint64_t, TaskError> control_iters(const Task& task, double dt);

// The tracking weights the single-output path receives for a target weight
// and the <mpc> wOver and wUnder: equal ones as 1 and 1.
std::pair<double, double> single_output_weights(double weight, double w_over, double w_under);

// Single-output receding horizon with one input.
kivo_core::Result<MpcSolveResult, TaskError> receding(const Flat& flat, const std::string& input,
                                                      const std::string& output, double setpoint, uint64_t horizon,
                                                      double dt, uint64_t iters, double u_lo, double u_hi,
                                                      std::optional<double> rate, double rho, double w_over,
                                                      double w_under);

double tracking_cost(std::span<const double> y, std::span<const double> u, double u_prev, double setpoint,
                     double w_over, double w_under, double rho);

// (lower, setpoint, weight, upper) of one output.
struct OutputTarget {
  std::optional<double> lower;
  double setpoint = 0.0;
  double weight = 1.0;
  std::optional<double> upper;
};

kivo_core::Result<NmpcMultiResult, TaskError> nmpc_solve_multi(
    const Flat& flat, std::span<const std::string> inputs, std::span<const Box> boxes,
    std::span<const std::optional<double>> rates, std::span<const MpcControlled> controlled, uint64_t n, double dt,
    uint64_t steps_per_interval, uint64_t iters, double w_over, double w_under, double rho);

double tracking_cost_multi(const std::vector<std::vector<double>>& rows, std::span<const double> z,
                           std::span<const double> u_prev, std::span<const OutputTarget> targets, double w_over,
                           double w_under, double rho);

}  // namespace kivo_task::tasks::control
