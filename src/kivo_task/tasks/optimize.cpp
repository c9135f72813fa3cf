/*
 * Turns a bound optimize task into a checked problem, searches it and judges the answer before
 * returning it. Decisions are validated first, then the objective text, the time span and the
 * constraints, and the first failure ends the run with an error. Without a named solver the search
 * goes to the built-in routine; with one it goes to the installed backend of that name. Both paths
 * yield a point, its objective value and a reference value, and the last two must pass the
 * plausibility test before feasibility is measured.
 */
#include "kivo_task/tasks/optimize.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "kivo_core/num_text.hpp"
#include "kivo_core/text.hpp"
#include "kivo_syntax/expr.hpp"
#include "kivo_task/text.hpp"
#include "kivo_task/optimize/backend.hpp"

namespace kivo_task::tasks::optimize {

namespace {

using kivo_core::err;
using kivo_core::number_text;
namespace opt = kivo_task::optimize;

constexpr std::string_view kKind = "optimize";

}  // namespace

// Non-finite input on either side is refused. Magnitudes up to 1000 pass whatever the reference;
// above that the value may be at most ten times the reference in size. For example v=5000 passes
// against ref=600 (limit 6000) and fails against ref=400 (limit 4000).
bool accepted(double v, double ref) {
  return std::isfinite(v) && std::isfinite(ref) &&
         (std::fabs(v) <= 1000.0 || std::fabs(v) <= 10.0 * std::max(std::fabs(ref), 1.0));
}

kivo_core::Result<OptimizationResult, TaskError> run_optimize(const BoundTask& bound) {
  const Task& task = bound.task;
  const std::string& name = task.name;
  auto invalid = [&](std::string_view field, std::string reason) {
    return TaskError::InvalidField{name, kKind, field, std::move(reason)};
  };

  if (task.decisions.empty()) return err(TaskError::MissingField{name, kKind, "decision"});
  opt::OptProblem problem;
  for (size_t i = 0; i < task.decisions.size(); ++i) {
    const auto& d = task.decisions[i];
    // A NaN bound cannot be ordered against a value, so neither the bounds
    // check nor the final clamp could use it.
    if (std::isnan(d.lower) || std::isnan(d.upper)) {
      return err(invalid("decision", fmt::format("entry #{} name='{}': bounds must be numbers (lower={}, upper={})",
                                                 i, d.name, number_text(d.lower), number_text(d.upper))));
    }
    // Equal bounds pass and pin the decision to a single value. The NaN test has to come first,
    // because this comparison is false for NaN and would let it through.
    if (d.upper < d.lower) {
      return err(invalid("decision",
                         fmt::format("entry #{} name='{}': lower={} > upper={} (decision bounds must satisfy lower "
                                     "≤ upper)",
                                     i, d.name, number_text(d.lower), number_text(d.upper))));
    }
    problem.decisions.push_back({d.name, d.lower, d.upper});
  }
  // This runs after the bounds of every decision have been checked, so a bad bound on a later
  // entry is reported ahead of a parameter clash on an earlier one. A name the model does not
  // know, or one that is no parameter, passes as a free search variable.
  for (const auto& d : problem.decisions) {
    const auto sym = bound.flat.symbols.probe(d.name);
    if (sym && bound.flat.params.contains(*sym)) {
      return err(invalid(
          "decision",
          fmt::format("decision `{0}` resolves to a Flat parameter; the optimize task evaluates the objective "
                      "expression symbolically and never re-simulates the model, so varying `{0}` cannot influence "
                      "any computed output. To tune a model parameter: use the `estimate` task for parameter "
                      "fitting against observations, or build a surrogate with the `surrogate` task and optimise "
                      "over that response surface.",
                      d.name)));
    }
  }
  if (!task.objective) return err(TaskError::MissingField{name, kKind, "objective"});
  const std::string_view text = trim(*task.objective);
  if (text.empty()) return err(invalid("objective", "text body is empty"));
  // Parsing comes before the time span check, so a task with both faults reports the objective.
  // Only syntax is settled here: an unknown name such as zz parses and shows up later as a
  // non-finite objective value.
  auto parsed = kivo_syntax::expr::parse(text);
  if (!parsed) {
    return err(invalid("objective", fmt::format("expression '{}' did not parse: {}", text,
                                                kivo_syntax::expr::debug_text(parsed.error()))));
  }
  if (!task.tspan) return err(TaskError::MissingTspan{name, kKind});
  for (const auto& c : task.constraints) {
    if (trim(c).empty()) return err(invalid("constraints", "an entry is empty"));
  }
  problem.constraints = task.constraints;
  // The parsed expression is moved out, so the parse result must not be read after this line.
  problem.objective = std::move(parsed).value();
  problem.maximize = task.maximize;

  std::vector<double> x;
  double v = 0.0, ref = 0.0;
  if (!task.solver) {
    // The built-in search returns its own reference value along with the point, whereas the
    // backend path has to ask the problem for one.
    auto solved = opt::solve_with_reference(problem);
    if (!solved) return err(invalid("objective", fmt::format("optimize::solve failed: {}", solved.error())));
    x = std::move(solved->x);
    v = solved->objective;
    ref = solved->reference;
  } else {
    const std::string& s = *task.solver;
    const auto backend = opt::optimize_backend(s);
    // An unknown name is an error rather than a reason to fall back, so a result always comes from
    // the solver the task declared.
    if (!backend) {
      return err(invalid("solver", fmt::format("optimizer `{}` is not installed (installed backends: {}); the "
                                               "built-in Nelder–Mead runs only when `<solver>` is absent, and the "
                                               "engine never substitutes it for a declared backend",
                                               s, debug_list(opt::installed_optimize_backends()))));
    }
    auto solved = backend->solve(problem);
    if (!solved) return err(invalid("solver", fmt::format("optimize backend `{}` failed: {}", s, solved.error())));
    x = std::move(solved->first);
    v = solved->second;
    ref = problem.reference_objective();
  }
  // The error carries the magnitude of the objective as its residual, so an infinite value is
  // reported as inf.
  if (!accepted(v, ref)) return err(TaskError::NotConverged{name, kKind, std::fabs(v)});
  // Must be computed before x is moved into the result below. An infeasible point is not an error:
  // it is returned with the flag false, and the caller has to look at it.
  const bool feasible = problem.is_feasible(x, 1e-6);
  return OptimizationResult{std::move(x), v, feasible};
}

}  // namespace kivo_task::tasks::optimize
