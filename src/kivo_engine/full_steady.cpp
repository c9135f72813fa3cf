/*
 * Adapts a flattened model to the shared Newton solver. solve_steady builds the problem, collects
 * the start values as a guess, runs solve_from and spreads the result back over the variables.
 * solve_from hands Newton two callbacks, one for residuals and one for Jacobian triplets, which
 * share a scratch buffer.
 */
#include "kivo_engine/full_steady.hpp"

#include <optional>

#include "kivo_solve/solve/newton.hpp"

namespace kivo_engine::full_steady {

namespace newton = kivo_solve::solve::newton;

kivo_core::Result<Solved, SolveError> solve_from(const Flat& flat, const FullProblem& problem,
                                                 std::span<const double> guess) {
  if (guess.size() != problem.unknowns.size()) {
    return kivo_core::err(SolveError(SolveError::NotSquare{guess.size(), problem.unknowns.size()}));
  }
  // Copies the incidence rows into the index type the solver takes; the copy stays alive until the
  // solve returns.
  std::vector<std::vector<std::size_t>> pattern(problem.incidence.size());
  for (std::size_t r = 0; r < pattern.size(); ++r)
    pattern[r].assign(problem.incidence[r].begin(), problem.incidence[r].end());
  std::vector<double> scratch;
  auto residual = [&](std::span<const double> x) -> kivo_core::Result<newton::StateResidual, SolveError> {
    KIVO_TRY_ASSIGN(std::vector<double> f, problem.eval_residual(flat, x, scratch));
    // The residual travels together with a copy of the point it was evaluated at.
    return newton::StateResidual{std::vector<double>(x.begin(), x.end()), std::move(f)};
  };
  auto jacobian = [&](std::span<const double> x)
      -> kivo_core::Result<std::optional<std::vector<newton::Triplet>>, SolveError> {
    auto t = problem.eval_triplets(flat, x, 1.0, 0.0, scratch);
    // No triplets is a successful but empty answer, kept apart from an evaluation error, which the
    // next line passes on.
    if (!t) return std::optional<std::vector<newton::Triplet>>{};
    KIVO_TRY_ASSIGN(auto triplets, std::move(*t));
    std::vector<newton::Triplet> out;
    out.reserve(triplets.size());
    for (const auto& [r, c, v] : triplets) out.push_back({r, c, v});
    return std::optional<std::vector<newton::Triplet>>(std::move(out));
  };
  KIVO_TRY_ASSIGN(auto solved, newton::newton_with_iters(std::vector<double>(guess.begin(), guess.end()), residual,
                                                         newton::PatternRows(pattern), false, jacobian, false,
                                                         newton::NEWTON_MAX_ITERS));
  return Solved{std::move(solved.first), solved.second};
}

kivo_core::Result<std::vector<double>, SolveError> solve_steady(const Flat& flat) {
  KIVO_TRY_ASSIGN(FullProblem problem, FullProblem::build(flat, false, false));
  std::vector<double> guess;
  guess.reserve(problem.unknowns.size());
  // The guess follows the order of the unknowns, since solve_from expects one value per problem
  // column.
  for (uint32_t i : problem.unknowns) guess.push_back(flat.vars[i].start);
  KIVO_TRY_ASSIGN(Solved solved, solve_from(flat, problem, guess));
  return problem.scatter_solution(flat, solved.values);
}

}  // namespace kivo_engine::full_steady
