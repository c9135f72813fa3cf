// The graph-mode runners: simple fixed-step schemes and light statistics
// over one graph's nodes and hyperedges. None fails; each returns a record
// whose fields tell success. They change only the `vars` of the graph given.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kivo_graph/model.hpp"

namespace kivo_graph::seven_tasks {

using Observations = std::map<std::string, double>;

// Runs that would store more value maps (simulate) or trace values
// (control) than this return at once without changing anything.
inline constexpr uint64_t kMaxStored = 2'000'000;

struct GraphSimulateResult {
  std::map<std::string, std::vector<model::VarMap>> trajectory;  // steps + 1 copies of the start vars per node
  double residual = 0.0;
  uint64_t max_iter = 0;
  uint64_t steps = 0;
  uint64_t n_nodes = 0;
  uint64_t n_edges = 0;
  bool converged = false;
};

struct GraphOptimizeResult {
  std::vector<std::pair<std::string, std::string>> decisions;  // (node, variable)
  std::string aggregate;
  std::map<std::pair<std::string, std::string>, double> values;
  double objective = 0.0;
  uint64_t iterations = 0;
  double residual = 0.0;
  bool converged = false;
};

struct GraphControlResult {
  std::map<std::string, std::vector<double>> traces;
  uint64_t steps = 0;
  double value = 0.0;
  uint64_t last_iterations = 0;
};

struct GraphEstimateResult {
  std::map<std::string, double> estimates;
  double rmse = 0.0;
  bool converged = true;
};

struct GraphValidateResult {
  double rmse = 0.0;
  double score = 1.0;
  double max_abs_error = 0.0;
  uint64_t count = 0;
};

struct SurrogateInfo {
  std::string kind;
  std::vector<std::string> features;
  uint64_t count = 0;
  uint64_t n_features = 0;
  double value = 0.0;
};

struct GraphSurrogateResult {
  std::string kind;
  std::map<std::string, SurrogateInfo> infos;
  uint64_t count = 0;
};

struct GraphSensitivityResult {
  std::vector<std::string> params;
  std::map<std::string, double> cases;  // "{name}_plus", "{name}_minus"
  double base = 0.0;
  double step = 0.0;
};

// The finite node function values combined by the graph's aggregate mode.
double aggregate_objective(const model::GraphModel& graph);

GraphSimulateResult graph_simulate(model::GraphModel& graph, double t_start, double t_end, double dt,
                                   uint64_t max_iter);
GraphOptimizeResult graph_optimize(model::GraphModel& graph, uint64_t max_iter);
GraphControlResult graph_control(model::GraphModel& graph, uint64_t steps, double value);

// `graph` and `iterations` are accepted and not used.
GraphEstimateResult graph_estimate(model::GraphModel& graph, const Observations& observations, uint64_t iterations);
GraphValidateResult graph_validate(const model::GraphModel& graph, const Observations& observations);
GraphSurrogateResult graph_surrogate(const model::GraphModel& graph, const std::string& kind, uint64_t count);
// Changes the named variables during the run and restores them.
GraphSensitivityResult graph_sensitivity(model::GraphModel& graph, const std::vector<std::string>& params,
                                         double step);

}  // namespace kivo_graph::seven_tasks
