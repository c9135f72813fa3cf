// The estimation task: its inputs assembled from the task record, the
// least-squares fit with an optional multi-start identifiability check, and
// the scalar Kalman update offered to models as the KF_step built-in.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_eval/registry.hpp"
#include "kivo_task/optimize/fit.hpp"
#include "kivo_task/tasks/bound_task.hpp"
#include "kivo_task/tasks/errors.hpp"

namespace kivo_task::tasks::estimation {

using kivo_syntax::tasks::InitialStateRef;
using kivo_task::optimize::fit::Observation;
using kivo_task::optimize::fit::ParamEntry;

struct EstimationResult {
  std::vector<double> theta;  // fitted parameters, in parameter order
  double sse = 0.0;           // sum of squared errors
};

// The assembled inputs of one run.
struct EstimationInputs {
  std::string task;
  std::vector<ParamEntry> params;
  std::vector<Observation> observations;
  std::vector<std::string> outputs;
  std::vector<double> weights;  // one per output
  std::optional<std::vector<double>> initial_state;  // in `vars` order
};

// The multi-start check's findings; they drive the warning only.
struct EstimationDiagnostics {
  std::vector<std::vector<double>> thetas;  // of the successful starts
  double theta_spread = 0.0;
  bool identifiable = true;
};

// The spread above which the fitted parameters count as not identifiable.
inline constexpr double kSpreadThreshold = 0.01;

kivo_core::Result<EstimationResult, TaskError> run_estimation(const BoundTask& bound);

// The start values of every variable, in `vars` order, with the listed
// overrides applied.
kivo_core::Result<std::vector<double>, TaskError> resolve_initial_state(const Flat& flat, const std::string& task,
                                                                         const std::vector<InitialStateRef>& list);

// The largest spread over the parameters of (max - min) / (|mean| + 1),
// NaN terms skipped, at least 0.
double theta_spread(const std::vector<std::vector<double>>& thetas);

// One scalar measurement update: (posterior estimate, posterior variance).
kivo_core::Result<std::pair<double, double>, TaskError> kalman_update(double x_prev, double p_prev, double y,
                                                                      double r);

// KF_step(y, x_prev, p_prev, unused): the posterior estimate with the
// measurement-noise variance max(0.5 p_prev, 1e-12); no value for any other
// argument count.
kivo_eval::registry::CallAnswer kf_step_builtin(std::span<const double> args);

// Registers KF_step and kf_step once per process; later calls return at once.
void install_builtins();

}  // namespace kivo_task::tasks::estimation
