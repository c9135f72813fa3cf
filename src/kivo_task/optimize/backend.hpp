// The built-in search of the optimise task (a penalty continuation over the
// simplex search) and the process-wide registry of named optimisation
// backends, which nothing in the system fills.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_task/optimize/problem.hpp"

namespace kivo_task::optimize {

// One backend: solves a problem to (x, objective) or a failure text.
class OptimizeBackend {
 public:
  virtual ~OptimizeBackend() = default;
  virtual kivo_core::Result<std::pair<std::vector<double>, double>, std::string> solve(
      const OptProblem& problem) const = 0;
};

// The backend registered under `name`, if any.
std::shared_ptr<const OptimizeBackend> optimize_backend(std::string_view name);
// The registered names in ascending byte order.
std::vector<std::string> installed_optimize_backends();

// The built-in search's result: the clamped point, its weight-1 penalised
// value in the task's own direction, and the reference value.
struct ReferenceSolve {
  std::vector<double> x;
  double objective = 0.0;
  double reference = 0.0;
};
kivo_core::Result<ReferenceSolve, std::string> solve_with_reference(const OptProblem& problem);

}  // namespace kivo_task::optimize
