/*
 * Converts task outcomes and trajectories to JSON and measures how much of a model has declared
 * units. An outcome is written as one object whose "kind" tells readers which other keys to
 * expect; the keys come from the lambda matching the alternative held. Floating-point values pass
 * through the shared number function, so their treatment is decided in one place. The unit side
 * works in two steps: unit_table collects the declared units, and unit_coverage compares that
 * table with the model's names. Objects of nlohmann::json sort their keys, so the order of the
 * assignments does not affect the output.
 */
#include "kivo_task/tasks/json.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "kivo_task/json_write.hpp"
#include "kivo_task/overload.hpp"

namespace kivo_task::tasks::json {

namespace {

using nlohmann::json;
using kivo_task::json_write::number;

// Starting from an explicit array makes an empty vector come out as [] and not as null, which a
// default-constructed json value would be.
json numbers(const std::vector<double>& v) {
  json a = json::array();
  for (const double x : v) a.push_back(number(x));
  return a;
}

json rows(const std::vector<std::vector<double>>& m) {
  json a = json::array();
  for (const auto& r : m) a.push_back(numbers(r));
  return a;
}

// Each pair becomes a two-element array with the time first, for example [2, 4].
json pairs(const std::vector<std::pair<double, double>>& v) {
  json a = json::array();
  for (const auto& [t, y] : v) a.push_back(json::array({number(t), number(y)}));
  return a;
}

// An absent value becomes null, so the key stays present and readers need not test for it.
json optional_number(const std::optional<double>& v) { return v ? number(*v) : json(nullptr); }

}  // namespace

json trajectory_to_json(const kivo_numeric::trajectory::Trajectory& traj) {
  json o = json::object();
  // The cast fixes the JSON type as an unsigned 64-bit integer, whatever integer type the
  // trajectory uses.
  o["steps"] = static_cast<uint64_t>(traj.steps);
  o["t"] = numbers(traj.t);
  o["y"] = rows(traj.y);
  return o;
}

json outcome_to_json(const Outcome& outcome, const std::optional<std::vector<std::string>>& columns) {
  json o = json::object();
  o["kind"] = std::string(kivo_syntax::tasks::as_str(outcome_kind(outcome)));
  // The visitor is checked at compile time: an alternative of Outcome that no lambda accepts does
  // not compile. A new kind of outcome therefore needs its own lambda here.
  std::visit(Overload{
                 [&](const SimulateOutcome& x) {
                   // Absent columns become an empty array, while an absent solver on the next line
                   // becomes null. The other alternatives ignore the columns argument.
                   o["columns"] = columns ? json(*columns) : json::array();
                   o["requestedSolver"] = x.requested_solver ? json(*x.requested_solver) : json(nullptr);
                   o["trajectory"] = trajectory_to_json(x.traj);
                   o["tspan"] = json::array({number(x.tspan.first), number(x.tspan.second)});
                 },
                 [&](const std::vector<SensitivityCase>& cases) {
                   // The array is created before the loop, so a run without cases still yields
                   // "cases" as [].
                   json a = json::array();
                   for (const auto& c : cases) {
                     json e = json::object();
                     // Each case carries two whole trajectories, one per side of the perturbation,
                     // so the output grows with twice the number of cases.
                     e["minus"] = trajectory_to_json(c.minus);
                     e["plus"] = trajectory_to_json(c.plus);
                     e["var"] = c.var;
                     a.push_back(std::move(e));
                   }
                   o["cases"] = std::move(a);
                 },
                 [&](const EstimationResult& x) {
                   o["sse"] = number(x.sse);
                   o["theta"] = numbers(x.theta);
                 },
                 [&](const OptimizationResult& x) {
                   o["feasible"] = x.feasible;
                   o["objective"] = number(x.objective);
                   o["x"] = numbers(x.x);
                 },
                 [&](const ControlResult& x) {
                   o["inputs"] = rows(x.inputs);
                   o["u"] = numbers(x.u);
                   o["x"] = rows(x.x);
                 },
                 [&](const SurrogateResult& x) {
                   o["coeffs"] = numbers(x.coeffs);
                   o["degree"] = x.degree;
                   o["r2"] = number(x.r2);
                 },
                 [&](const ValidationResult& x) {
                   o["bias"] = number(x.bias);
                   o["mae"] = number(x.mae);
                   o["maxAbs"] = number(x.max_abs);
                   o["r2"] = number(x.r2);
                   o["residuals"] = numbers(x.residuals);
                   o["rmse"] = number(x.rmse);
                 },
                 [&](const ForecastOutcome& x) {
                   o["degree"] = x.degree;
                   o["extrapolated"] = pairs(x.extrapolated);
                   o["fitted"] = pairs(x.fitted);
                   o["lastResidual"] = number(x.last_residual);
                 },
                 [&](const DataOutcome& x) {
                   // Counts, names and flags are stored directly; number is used for the
                   // floating-point fields alone.
                   o["count"] = x.count;
                   o["max"] = number(x.max);
                   o["mean"] = number(x.mean);
                   o["median"] = number(x.median);
                   o["min"] = number(x.min);
                   o["sources"] = x.sources;
                   o["std"] = number(x.std);
                 },
                 [&](const DecisionOutcome& x) {
                   json a = json::array();
                   for (const auto& c : x.candidates) {
                     json e = json::object();
                     e["name"] = c.name;
                     e["primary"] = number(c.primary);
                     // A candidate without a secondary value still has the key, set to null, so
                     // all candidates have the same shape.
                     e["secondary"] = optional_number(c.secondary);
                     a.push_back(std::move(e));
                   }
                   o["candidates"] = std::move(a);
                   o["chosen"] = x.chosen;
                   o["chosenValue"] = number(x.chosen_value);
                   o["direction"] = x.direction;
                   o["multiObjective"] = x.multi_objective;
                   o["paretoFront"] = x.pareto_front;
                   o["secondaryValue"] = optional_number(x.secondary_value);
                 },
             },
             outcome);
  return o;
}

UnitTable unit_table(const Flat& flat) {
  UnitTable table;
  // Emplace keeps the first entry if a path occurs twice. The map orders the paths, so the table
  // does not depend on the order in which the model lists them.
  for (auto& [path, dim] : flat.declared_unit_paths()) table.emplace(std::move(path), std::move(dim));
  return table;
}

json unit_coverage(const Flat& flat, const UnitTable& table) {
  // A set of dotted names counts a name once even if it occurs among the unknowns, the parameters
  // and the table.
  std::set<std::string> all;
  for (const auto& v : flat.vars) all.insert(flat.symbols.dotted(v.sym));
  for (const auto& [sym, value] : flat.params) all.insert(flat.symbols.dotted(sym));
  // Adding the table's own paths guarantees that known never exceeds total, even for a path that
  // is neither an unknown nor a parameter.
  for (const auto& [path, dim] : table) all.insert(path);
  json o = json::object();
  // The table's paths are all in the set, so equal sizes mean that each name has a declared unit.
  // With unknowns m.x and m.y, parameter m.a and a table holding m.x, the result is known 1, total
  // 3 and not complete. With no names at all, 0 equals 0 and the model counts as complete.
  o["complete"] = table.size() == all.size();
  o["known"] = static_cast<uint64_t>(table.size());
  o["total"] = static_cast<uint64_t>(all.size());
  return o;
}

}  // namespace kivo_task::tasks::json
