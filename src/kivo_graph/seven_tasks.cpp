/*
 * Runs simple schemes and statistics over a hypergraph, reading and moving node variables in
 * place. The relaxation and the descent both pass each new value through one clamping helper, so a
 * variable moves there only if its node holds usable bounds for it. The control run is a chain of
 * short descents on the same graph, each starting from the values the last one left. One objective
 * function serves both the descent's final figures and the sensitivity cases. Runs that store data
 * per step check a size cap before they allocate or change anything.
 */
#include "kivo_graph/seven_tasks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace kivo_graph::seven_tasks {

namespace {

using model::GraphEdge;
using model::GraphModel;
using model::GraphNode;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The candidate held within (lower, upper); nothing for bounds that cannot
// be applied (lower above upper or a not-a-number end), whose variable then
// never moves. A not-a-number candidate passes through.
std::optional<double> bounded(double candidate, const std::pair<double, double>& b) {
  // The negated form also catches a not-a-number end, since a comparison with one is false;
  // `b.first > b.second` would let it through.
  if (!(b.first <= b.second)) return std::nullopt;
  // Without this line std::max would return the lower bound for a not-a-number candidate and hide
  // it.
  if (std::isnan(candidate)) return candidate;
  return std::min(b.second, std::max(b.first, candidate));
}

// Every bounded variable of the node moved by `delta`.
void shift_bounded(GraphNode& node, double delta) {
  // The bounds drive the loop, so a variable without bounds stays put, and bounds without a
  // variable are skipped rather than creating one.
  for (const auto& [var, b] : node.bounds) {
    const auto it = node.vars.find(var);
    if (it == node.vars.end()) continue;
    if (const auto v = bounded(it->second + delta, b)) it->second = *v;
  }
}

// Finds the graph's own entry for a name, or null. Edge members are separate node objects, so a
// correction must go through this lookup to reach the stored variables.
GraphNode* top_level(GraphModel& graph, const std::string& name) {
  const auto it = graph.node_table.find(name);
  return it == graph.node_table.end() ? nullptr : &it->second;
}

// The largest absolute value, not-a-number values ignored; 0 for none.
double largest_abs(const std::vector<double>& values) {
  double r = 0.0;
  for (double v : values) {
    if (!std::isnan(v)) r = std::max(r, std::fabs(v));
  }
  return r;
}

// Gives one value per edge in the order of `list`, so a caller can index both by the same
// position.
std::vector<double> edge_values(const GraphModel& graph, const std::vector<const GraphEdge*>& list) {
  std::vector<double> r;
  r.reserve(list.size());
  for (const GraphEdge* e : list) r.push_back(model::link_value_edge_in_graph(graph, *e));
  return r;
}

// Rounds the span up to whole steps, at least 1: a span of 1 with dt 0.3 gives 3.33, so 4. An
// empty or reversed span gives 1, and a zero dt over a positive span gives infinity, which
// saturates.
uint64_t step_count(double t_start, double t_end, double dt) {
  const double q = std::ceil((t_end - t_start) / dt);
  if (std::isnan(q) || q < 1.0) return 1;
  // 2^64 and beyond saturate.
  if (q >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  // The checks above keep q within range; converting an out-of-range double to an integer is
  // undefined.
  return static_cast<uint64_t>(q);
}

// Whether count × per stored items exceed the cap.
bool exceeds_cap(uint64_t count, uint64_t per) { return per != 0 && count > kMaxStored / per; }

}  // namespace

// A value that is not finite is dropped from the count as well as the sum, so 1, 2 and
// not-a-number have the mean 3 / 2 = 1.5.
double aggregate_objective(const GraphModel& graph) {
  double sum = 0.0;
  uint64_t kept = 0;
  for (const GraphNode* n : model::nodes(graph)) {
    if (!n->value_fn) continue;
    const double v = (*n->value_fn)(n->vars, n->params);
    if (!std::isfinite(v)) continue;
    sum += v;
    ++kept;
  }
  switch (graph.aggregate) {
    case model::ObjectiveAggregate::Sum: return sum;
    case model::ObjectiveAggregate::Mean: return kept == 0 ? 0.0 : sum / static_cast<double>(kept);
    case model::ObjectiveAggregate::None: return 0.0;
  }
  return 0.0;
}

// Each iteration moves the nodes by their own functions, then corrects them from the edge values.
// `max_iter` limits this loop; the time span and `dt` only set the step count and so the
// trajectory length.
GraphSimulateResult graph_simulate(GraphModel& graph, double t_start, double t_end, double dt, uint64_t max_iter) {
  GraphSimulateResult r;
  r.max_iter = max_iter;
  r.steps = step_count(t_start, t_end, dt);
  const auto node_list = model::nodes(graph);
  const auto finish = [&] {
    r.n_nodes = model::nodes(graph).size();
    r.n_edges = model::edges(graph).size();
    return r;
  };
  // steps + 1 copies per node must fit the cap (a graph without nodes
  // stores nothing whatever the step count).
  if (!node_list.empty() && (r.steps >= kMaxStored || exceeds_cap(r.steps + 1, node_list.size()))) {
    // Testing `steps` against the cap first keeps steps + 1 from wrapping to 0 at the saturated
    // count. With two nodes, 1,000,000 steps need 1,000,001 copies each, over the 1,000,000
    // allowed.
    r.residual = kInf;
    r.converged = false;
    return finish();
  }
  for (const GraphNode* n : node_list) r.trajectory[n->name].assign(r.steps + 1, n->vars);
  // The loop compares its counter with max_iter after raising it to 1, so a limit of 0 has to be
  // handled before it.
  if (max_iter == 0) {
    r.residual = 0.0;
    r.converged = true;
    return finish();
  }
  std::vector<std::pair<const std::string*, double>> rates;
  for (uint64_t iteration = 0;;) {
    rates.clear();
    // The rates are all collected before any is applied. One rate moves every bounded variable of
    // its node: a value of 1 gives -0.1.
    for (const GraphNode* n : model::nodes(graph)) {
      if (n->value_fn) rates.emplace_back(&n->name, -0.1 * (*n->value_fn)(n->vars, n->params));
    }
    for (const auto& [name, rate] : rates) {
      if (GraphNode* node = top_level(graph, *name)) shift_bounded(*node, rate);
    }
    const auto edge_list = model::edges(graph);
    // Without edges nothing is left to correct, so the run ends after a single node relaxation.
    if (edge_list.empty()) {
      r.residual = 0.0;
      r.converged = true;
      break;
    }
    ++iteration;
    // All edges are evaluated before any correction, so a correction made for one edge does not
    // affect another's value until the next iteration.
    const auto values = edge_values(graph, edge_list);
    for (size_t j = 0; j < edge_list.size(); ++j) {
      if (!(std::fabs(values[j]) > 1e-9)) continue;
      // An edge value of 2 over two members takes 1 from each bounded variable of both. A member
      // listed twice is shifted twice.
      const double share = values[j] / static_cast<double>(edge_list[j]->members.size());
      for (const GraphNode& m : edge_list[j]->members) {
        if (GraphNode* node = top_level(graph, m.name)) shift_bounded(*node, -share);
      }
    }
    // The residual comes from the values before this iteration's corrections, so their effect
    // shows one iteration later.
    r.residual = largest_abs(values);
    if (r.residual <= 1e-6) {
      r.converged = true;
      break;
    }
    // At the limit a looser tolerance applies: a residual of 5e-5 does not stop the loop earlier
    // but counts as converged here.
    if (iteration == max_iter) {
      r.converged = r.residual <= 1e-4;
      break;
    }
  }
  return finish();
}

GraphOptimizeResult graph_optimize(GraphModel& graph, uint64_t max_iter) {
  GraphOptimizeResult r;
  // A decision's place: its node's slot and its value and bounds (element
  // addresses of a hash map stay put while nothing is inserted).
  struct Decision {
    size_t slot;
    // Null when the node has bounds for a variable it does not hold; the decision is then listed
    // but never moved.
    double* value;
    const std::pair<double, double>* bounds;
  };
  std::vector<Decision> decisions;
  model::NameTable<size_t> slot_of;  // decision node name -> slot
  for (const auto& name : graph.node_order) {
    GraphNode* node = top_level(graph, name);
    if (node == nullptr || node->bounds.empty()) continue;
    const size_t slot = slot_of.size();
    slot_of.emplace(name, slot);
    for (const auto& [var, b] : node->bounds) {
      r.decisions.emplace_back(name, var);
      const auto it = node->vars.find(var);
      decisions.push_back({slot, it == node->vars.end() ? nullptr : &it->second, &b});
    }
  }

  // Per decision node, the edges (in edge order, each once) with a member of
  // that name: listed once per call rather than scanned per decision and
  // iteration.
  const auto edge_list = model::edges(graph);
  std::vector<std::vector<uint32_t>> edges_of(slot_of.size());
  std::vector<char> needed(edge_list.size(), 0);
  for (uint32_t j = 0; j < edge_list.size(); ++j) {
    for (const GraphNode& m : edge_list[j]->members) {
      const auto it = slot_of.find(m.name);
      if (it == slot_of.end()) continue;
      auto& list = edges_of[it->second];
      // Edges are visited in rising order, so a repeat of edge j for this node can only be the
      // last entry.
      if (list.empty() || list.back() != j) list.push_back(j);
      needed[j] = 1;
    }
  }

  // The maps an edge evaluation reads for each member stay the same during
  // the run (only values of present variables change), so they are found
  // once; evaluating with them is the edge evaluation itself.
  std::vector<const model::VarMap*> member_maps;
  // The maps of edge j lie from first_map[j] up to first_map[j + 1]: edges of 2 and 3 members give
  // 0, 2, 5.
  std::vector<size_t> first_map(edge_list.size() + 1, 0);
  for (size_t j = 0; j < edge_list.size(); ++j) {
    for (const GraphNode& m : edge_list[j]->members) {
      const model::VarMap* v = model::find_vars(graph, m.name);
      member_maps.push_back(v != nullptr ? v : &m.vars);
    }
    first_map[j + 1] = member_maps.size();
  }
  const auto edge_value = [&](size_t j) {
    return (*edge_list[j]->value_fn)(
        std::span<const model::VarMap* const>(member_maps.data() + first_map[j], first_map[j + 1] - first_map[j]));
  };

  if (max_iter == 0) {
    r.iterations = 0;
    r.converged = false;
  } else {
    std::vector<double> values(edge_list.size(), 0.0);
    std::vector<double> gradient(slot_of.size(), 0.0);
    for (uint64_t k = 1;; ++k) {
      for (size_t j = 0; j < edge_list.size(); ++j) {
        if (needed[j]) values[j] = edge_value(j);
      }
      // A node's gradient is the plain sum of the values of its edges, shared by all its decisions
      // and fixed before any of them moves.
      for (size_t s = 0; s < edges_of.size(); ++s) {
        double g = 0.0;
        for (uint32_t j : edges_of[s]) g += values[j];
        gradient[s] = g;
      }
      // With nothing to decide the run ends in iteration 1 as converged.
      if (decisions.empty() || graph.node_table.empty()) {
        r.iterations = k;
        r.converged = true;
        break;
      }
      double change = 0.0;
      for (const Decision& d : decisions) {
        if (d.value == nullptr) continue;
        const double z = *d.value;
        const auto next = bounded(z - 0.05 * gradient[d.slot], *d.bounds);
        if (!next) continue;
        *d.value = *next;
        // The move is measured after clamping, so a variable held at its bound adds 0 and lets the
        // run converge.
        change += std::fabs(*next - z);
      }
      if (change < 1e-9) {
        r.iterations = k;
        r.converged = true;
        break;
      }
      if (k == max_iter) {
        r.iterations = k;
        r.converged = false;
        break;
      }
    }
  }
  // All edges are evaluated again: the loop skipped those without a decision node, and its values
  // predate the last move.
  std::vector<double> final_values(edge_list.size());
  for (size_t j = 0; j < edge_list.size(); ++j) final_values[j] = edge_value(j);
  r.residual = largest_abs(final_values);
  r.objective = aggregate_objective(graph);
  for (const auto& [node_name, var] : r.decisions) {
    const GraphNode* node = top_level(graph, node_name);
    if (node == nullptr) continue;
    if (const auto it = node->vars.find(var); it != node->vars.end()) r.values[{node_name, var}] = it->second;
  }
  r.aggregate = std::string(model::aggregate_text(graph.aggregate));
  return r;
}

GraphControlResult graph_control(GraphModel& graph, uint64_t steps, double value) {
  GraphControlResult r;
  r.value = value;
  const auto node_list = model::nodes(graph);
  // This must come before the reserve calls, which would otherwise ask for `steps` values per
  // node.
  if (exceeds_cap(steps, node_list.size())) return r;  // steps 0, no traces, graph unchanged
  for (const GraphNode* n : node_list) r.traces[n->name].reserve(steps);
  r.steps = steps;
  // Zero nodes pass the cap with any step count, so this branch keeps the loop below from running
  // up to 2^64 − 1 times.
  if (node_list.empty()) {
    // Nothing to optimise or record: every step is the same as the first.
    if (steps > 0) r.last_iterations = graph_optimize(graph, 8).iterations;
    return r;
  }
  for (uint64_t s = 0; s < steps; ++s) {
    r.last_iterations = graph_optimize(graph, 8).iterations;
    for (const GraphNode* n : model::nodes(graph)) {
      // Records the first variable in the map's iteration order; a node without variables keeps an
      // empty trace.
      if (!n->vars.empty()) r.traces[n->name].push_back(n->vars.begin()->second);
    }
  }
  return r;
}

// Every name gets the mean of all observations, and rmse is their spread around it: 1 and 3 give
// estimates of 2 and an rmse of 1.
GraphEstimateResult graph_estimate(GraphModel&, const Observations& observations, uint64_t) {
  GraphEstimateResult r;
  if (observations.empty()) return r;
  const auto n = static_cast<double>(observations.size());
  double sum = 0.0;
  for (const auto& [name, y] : observations) sum += y;
  const double m = sum / n;
  double sq = 0.0;
  for (const auto& [name, y] : observations) {
    r.estimates[name] = m;
    sq += (m - y) * (m - y);
  }
  r.rmse = std::sqrt(sq / n);
  return r;
}

GraphValidateResult graph_validate(const GraphModel& graph, const Observations& observations) {
  GraphValidateResult r;
  if (observations.empty()) return r;
  const auto node_list = model::nodes(graph);
  std::vector<double> predictions;
  predictions.reserve(observations.size());
  double sse = 0.0;
  for (const auto& [name, y] : observations) {
    double p = 0.0;
    // The first node in list order that holds the name decides; a name no node holds is predicted
    // as 0.
    for (const GraphNode* n : node_list) {
      if (const auto it = n->vars.find(name); it != n->vars.end()) {
        p = it->second;
        break;
      }
    }
    predictions.push_back(p);
    const double diff = p - y;
    if (!std::isnan(diff)) r.max_abs_error = std::max(r.max_abs_error, std::fabs(diff));
    sse += diff * diff;
  }
  const auto n = static_cast<double>(predictions.size());
  double mean = 0.0;
  for (double p : predictions) mean += p;
  mean /= n;
  double spread = 0.0;
  for (double p : predictions) spread += (p - mean) * (p - mean);
  r.rmse = std::sqrt(sse / n);
  // The spread is that of the predictions. Predictions 1 and 3 against observations 2 and 3 give
  // sse 1, spread 2 and score 0.5; equal predictions have no spread and score 1, which avoids
  // dividing by zero.
  r.score = spread > 0.0 ? 1.0 - sse / spread : 1.0;
  r.count = predictions.size();
  return r;
}

// Nothing is fitted: `kind` and `count` are copied through, and each value is the node function at
// the current variables.
GraphSurrogateResult graph_surrogate(const GraphModel& graph, const std::string& kind, uint64_t count) {
  GraphSurrogateResult r;
  r.kind = kind;
  r.count = count;
  for (const GraphNode* n : model::nodes(graph)) {
    SurrogateInfo info;
    info.kind = kind;
    for (const auto& [var, v] : n->vars) info.features.push_back(var);
    info.count = count;
    info.n_features = n->vars.size();
    info.value = n->value_fn ? (*n->value_fn)(n->vars, n->params) : 0.0;
    r.infos[n->name] = std::move(info);
  }
  return r;
}

GraphSensitivityResult graph_sensitivity(GraphModel& graph, const std::vector<std::string>& params, double step) {
  GraphSensitivityResult r;
  r.step = step;
  r.base = aggregate_objective(graph);
  for (const std::string& p : params) {
    double* slot = nullptr;
    // Only the first node in node_order that holds the name is varied; bounds are not applied to
    // the scaled values.
    for (const auto& name : graph.node_order) {
      GraphNode* node = top_level(graph, name);
      if (node == nullptr) continue;
      if (const auto it = node->vars.find(p); it != node->vars.end()) {
        slot = &it->second;
        break;
      }
    }
    if (slot == nullptr) continue;
    // The saved value is written back as it was, since undoing the scaling by arithmetic could
    // leave a rounding error.
    const double w = *slot;
    r.params.push_back(p);
    *slot = (1.0 + step) * w;
    r.cases[p + "_plus"] = aggregate_objective(graph);
    *slot = (1.0 - step) * w;
    r.cases[p + "_minus"] = aggregate_objective(graph);
    *slot = w;
  }
  return r;
}

}  // namespace kivo_graph::seven_tasks
