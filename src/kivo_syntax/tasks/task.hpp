// The records of a compute-task section: one Task per `<task>`, the records in
// its lists and settings, and the TaskDoc of a whole task document.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_syntax/tasks/kinds.hpp"

namespace kivo_syntax::tasks {

// The anti-windup law of a controller, written as `AntiWindup::Backcalc`.
class AntiWindup {
 public:
  enum Value : uint8_t { None, Conditional, Backcalc };

  constexpr AntiWindup(Value v) : value_(v) {}
  constexpr operator Value() const { return value_; }

  // "none", "conditional" or "backcalc", compared exactly; nothing otherwise.
  static std::optional<AntiWindup> from_name(std::string_view name);

 private:
  Value value_;
};
std::string_view as_str(AntiWindup law);

// The law of a controller: "p", "pi" or "pid".
enum class ControllerFamily : uint8_t { P, Pi, Pid };
std::string_view as_str(ControllerFamily family);

// The cost family of predictive control: "linear" or "nmpc".
enum class MpcMode : uint8_t { Linear, Nmpc };
std::string_view as_str(MpcMode mode);

// The integration window of `<tspan>`.
struct TimeSpan {
  double from = 0.0;
  double to = 0.0;
};

// One observation table of `<data>`.
struct DataRef {
  std::string source;                 // as written, never blank
  std::optional<std::string> columns;  // `cols` as written
  std::optional<std::string> format;   // "csv" or "tsv"
};

// The inline table of `<samples>`: row i of both lists is the i-th sample;
// every y row has the same length.
struct SampleTable {
  std::vector<std::vector<double>> x_rows;
  std::vector<std::vector<double>> y_rows;
};

// `<surrogate method degree>`.
struct SurrogateSettings {
  std::string method;
  uint64_t degree = 1;
};

// One `<perturb name fraction>`.
struct Perturbation {
  std::string name;
  double fraction = 0.0;
};

// One parameter to estimate.
struct EstimateRef {
  std::string name;  // never blank
  double initial = 0.0;
  std::optional<double> lower;
  std::optional<double> upper;
  std::optional<double> weight;  // > 0 when present
};

// One decision variable of an optimisation.
struct DecisionRef {
  std::string name;
  std::optional<double> rate;  // finite and >= 0 when present
  double lower = -std::numeric_limits<double>::infinity();
  double upper = std::numeric_limits<double>::infinity();
};

// One `<hyperParams><param>`, both texts trimmed; never both empty.
struct HyperParam {
  std::string name;
  std::string value;
};

// One start value of an estimation rollout.
struct InitialStateRef {
  std::string var;  // never blank, unique within the task
  double value = 0.0;  // finite
};

// The settings of one `<controller>`.
struct ControllerSpec {
  ControllerFamily family = ControllerFamily::Pid;
  // Finite; a gain the family does not use is 0.
  double kp = 0.0;
  double ki = 0.0;
  double kd = 0.0;
  std::optional<double> sample_time;  // as written; the control task checks it
  double setpoint_weight = 1.0;
  double tau_d = 0.0;
  bool derivative_on_measurement = true;  // false: the derivative acts on the error
  AntiWindup anti_windup = AntiWindup::Conditional;
  bool bumpless = false;
  double tracking_time = 1.0;
};

// One controlled output.
struct ControlledRef {
  std::string var;  // as written, possibly empty
  double setpoint = 0.0;
  double tolerance = 1.0;  // as written; the control task checks it
  std::optional<double> lower;
  std::optional<double> upper;
};

// The settings of one `<mpc>`.
struct MpcSpec {
  uint64_t horizon = 1;
  double dt = 1.0;
  MpcMode mode = MpcMode::Linear;
  double rho = 1.0;
  double w_over = 1.0;   // w⁺
  double w_under = 1.0;  // w⁻
};

// One `<task>`. Every text is an owned copy; nothing refers into the XML tree.
struct Task {
  std::string name;
  std::optional<TaskKind> kind;  // none when absent or not one of the ten names
  std::optional<std::string> target;
  std::string description;
  bool steady = false;
  bool identifiability = false;

  std::optional<TimeSpan> tspan;
  std::optional<std::string> solver;
  std::optional<uint64_t> solver_steps;
  std::vector<std::string> outputs;
  std::vector<std::optional<double>> output_weights;  // as long as `outputs`
  std::vector<DataRef> data;

  std::optional<SampleTable> samples;
  std::optional<uint64_t> sampling_size;
  std::optional<SurrogateSettings> surrogate;
  std::vector<Perturbation> perturb;
  std::vector<std::string> metrics;
  std::vector<EstimateRef> estimates;
  std::vector<DecisionRef> decisions;
  std::optional<std::string> objective;
  bool maximize = false;
  std::vector<std::string> constraints;
  std::vector<HyperParam> hyper_params;
  std::vector<InitialStateRef> initial_state;

  std::optional<ControllerSpec> controller;
  std::vector<ControlledRef> controlled;
  std::vector<std::string> control_vars;
  std::optional<MpcSpec> mpc;
};

// One task document: the section's attributes (empty when absent) and its
// tasks in document order.
struct TaskDoc {
  std::string name;
  std::string target;
  std::string description;
  std::vector<Task> tasks;
};

}  // namespace kivo_syntax::tasks
