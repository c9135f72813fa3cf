/*
 * Looks up named backends in a lock-guarded registry, and solves a problem with the built-in
 * simplex search. The search runs in six stages, each starting from the point the stage before it
 * found and weighting the penalty 100 times more. The two parts share no state.
 */
#include "kivo_task/optimize/backend.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "kivo_task/optimize/nelder_mead.hpp"

namespace kivo_task::optimize {

namespace {

struct Registry {
  std::shared_mutex lock;
  std::map<std::string, std::shared_ptr<const OptimizeBackend>, std::less<>> backends;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::shared_ptr<const OptimizeBackend> optimize_backend(std::string_view name) {
  auto& r = registry();
  std::shared_lock guard(r.lock);
  const auto it = r.backends.find(name);
  return it == r.backends.end() ? nullptr : it->second;
}

std::vector<std::string> installed_optimize_backends() {
  auto& r = registry();
  std::shared_lock guard(r.lock);
  std::vector<std::string> names;
  for (const auto& [name, backend] : r.backends) names.push_back(name);
  return names;
}

kivo_core::Result<ReferenceSolve, std::string> solve_with_reference(const OptProblem& problem) {
  if (problem.decisions.empty() || !problem.objective) {
    return kivo_core::err(std::string("optimize: needs decisions and an objective"));
  }
  const std::vector<double> zeros(problem.decisions.size(), 0.0);
  const ValueMap at_zero = problem.values(zeros);
  // A constraint that cannot be evaluated is reported here, before the search starts.
  for (const auto& c : problem.constraints) {
    const auto r = constraint_residual(c, at_zero);
    if (!r) return kivo_core::err("optimize: " + r.error().text());
  }
  std::vector<double> x = problem.reference_point();
  const double ref = problem.penalised(x, 1.0);
  double w = 10.0;
  for (int stage = 0; stage < 6; ++stage) {
    // The weight runs 10, 1e3, 1e5 up to 1e11: early stages can cross infeasible ground, later
    // ones press the point onto the constraints.
    const Objective f = [&](std::span<const double> p) { return problem.penalised(p, w); };
    x = nelder_mead_with(x.size(), x, f, 1e-12, 0.0, std::nullopt, 2000);
    w *= 100.0;
  }
  for (size_t i = 0; i < x.size(); ++i) {
    // A NaN coordinate stays NaN; the comparisons leave it alone.
    if (x[i] < problem.decisions[i].lower) x[i] = problem.decisions[i].lower;
    if (x[i] > problem.decisions[i].upper) x[i] = problem.decisions[i].upper;
  }
  // Evaluated after the clamp, so the value belongs to the returned point; for a maximised task
  // the sign is turned back.
  double v = problem.penalised(x, 1.0);
  if (problem.maximize) v = -v;
  return ReferenceSolve{std::move(x), v, ref};
}

}  // namespace kivo_task::optimize
