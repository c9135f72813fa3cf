// The interval layer of control: a flat model advanced one control interval
// at a time on a reusable simulation cache, the names control paths work
// with, the discrete PID loop and the receding-horizon controller over
// interval roll-outs (fast paths first, Nelder–Mead on the true cost).
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_solve/solve/simulate.hpp"
#include "kivo_solve/solve/types.hpp"
#include "kivo_syntax/tasks/task.hpp"
#include "kivo_task/optimize/qp_sqp.hpp"

namespace kivo_task::optimize::mpc {

using kivo_core::Result;
using kivo_core::SymId;
using kivo_flat::flat::types::Flat;
using kivo_solve::solve::SolveError;
using kivo_solve::solve::simulate::DaeCache;
using qp_sqp::Box;
using qp_sqp::FastPathResult;
using qp_sqp::MpcDecline;
using qp_sqp::MpcTarget;

using State = std::vector<double>;
using Rows = std::vector<std::vector<double>>;

// One control target as the control task hands it on.
struct MpcControlled {
  std::string name;  // dotted path of an unknown
  double setpoint = 0.0;
  double weight = 1.0;
  std::optional<double> lower;
  std::optional<double> upper;
};

// The manipulated input's symbol and its value in `params`.
Result<std::pair<SymId, double>, SolveError> mpc_input(const Flat& flat, const std::string& name);
// The column in `vars` of the unknown whose dotted path is `name`.
Result<uint64_t, SolveError> mpc_output_idx(const Flat& flat, const std::string& name);

// The state at t1 of one simulation from x0 (x0 itself for an empty trajectory).
Result<State, SolveError> interval_endpoint(const DaeCache& cache, double t0, double t1, uint64_t steps,
                                            const State& x0);
// Largest entry difference over the largest magnitude; +inf for different lengths.
double endpoint_gap(std::span<const double> a, std::span<const double> b);

// The refinement of one interval over an end-state source: starts at
// max(steps, 1) output steps and raises the count until two successive end
// states agree to 1 %, at most 4096 steps.
using EndpointSource = std::function<Result<State, SolveError>(uint64_t steps)>;
Result<State, SolveError> refine_endpoint(const EndpointSource& endpoint, uint64_t steps);

// The plant over [t0, t0 + dt] with input j held at u[j].
Result<State, SolveError> integrate_interval_multi(DaeCache& cache, std::span<const SymId> inputs,
                                                   std::span<const double> u, double t0, double dt, const State& x0,
                                                   uint64_t steps);
// The targets' outputs after each interval of a single-input sequence, every
// interval simulated over [t0, t0 + dt]; nothing when an interval fails.
std::optional<Rows> mpc_rollout_targets(DaeCache& cache, std::span<const SymId> inputs,
                                        std::span<const double> u_seq, double t0, double dt, uint64_t steps,
                                        const State& x0, std::span<const MpcTarget> targets);
// The outputs at the start values, then after each input row (u_rows.size() + 1 rows).
Result<Rows, SolveError> replay_outputs_multi(const Flat& flat, std::span<const std::string> inputs,
                                              std::span<const std::string> outputs, double dt, const Rows& u_rows,
                                              uint64_t steps);

// The settings of the discrete PID loop.
struct PidConfig {
  std::optional<double> rate;
  double kp = 0.0;
  double ki = 0.0;
  double kd = 0.0;
  double setpoint_weight = 1.0;
  double tau_d = 0.0;
  double tracking_time = 1.0;
  double lo = -std::numeric_limits<double>::infinity();
  double hi = std::numeric_limits<double>::infinity();
  bool derivative_on_measurement = true;
  bool bumpless = false;
  kivo_syntax::tasks::AntiWindup anti_windup = kivo_syntax::tasks::AntiWindup::Conditional;
};

// (input rows, output rows): one input row per sample, the output at t = 0
// and then at the end of every sample.
Result<std::pair<Rows, Rows>, SolveError> pid_closed_loop(const Flat& flat, const std::string& input,
                                                          const std::string& output, double setpoint, double ts,
                                                          uint64_t n, uint64_t steps, const PidConfig& config);

struct MpcMultiResult {
  Rows u_rows;  // one row per control step
  Rows y_rows;  // at the start state, then after every step
  uint64_t declined = 0;
  std::optional<std::pair<uint64_t, MpcDecline>> first_decline;
};

// The receding-horizon loop over `iters` control steps. Preconditions (the
// control task checks them): boxes and rates cover the inputs, n >= 1,
// dt > 0, lo <= hi without NaN, rates finite and >= 0.
Result<MpcMultiResult, SolveError> mpc_multi_with_declines(const Flat& flat, std::span<const std::string> inputs,
                                                           std::span<const Box> boxes,
                                                           std::span<const std::optional<double>> rates,
                                                           std::span<const MpcControlled> controlled, uint64_t n,
                                                           double dt, uint64_t steps_per_interval, uint64_t iters);
// The same loop; only the input and output rows.
Result<std::pair<Rows, Rows>, SolveError> mpc_multi(const Flat& flat, std::span<const std::string> inputs,
                                                    std::span<const Box> boxes,
                                                    std::span<const std::optional<double>> rates,
                                                    std::span<const MpcControlled> controlled, uint64_t n, double dt,
                                                    uint64_t steps_per_interval, uint64_t iters);

}  // namespace kivo_task::optimize::mpc
