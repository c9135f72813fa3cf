// A steady solve of the whole system by damped Newton on its problem form:
// every time derivative held at zero, the unknowns that are not Discrete
// iterated from a guess.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_solve/solve/full_problem.hpp"
#include "kivo_solve/solve/types.hpp"

namespace kivo_engine::full_steady {

using kivo_flat::flat::types::Flat;
using kivo_solve::solve::FullProblem;
using kivo_solve::solve::SolveError;

struct Solved {
  std::vector<double> values;  // one per problem column
  uint32_t iterations = 0;
};

// Newton from `guess` (one value per problem column, else NotSquare); the
// per-thread solve statistics record the converged solve.
kivo_core::Result<Solved, SolveError> solve_from(const Flat& flat, const FullProblem& problem,
                                                 std::span<const double> guess);

// The equilibrium from the declared start values, one value per entry of
// vars (Discrete unknowns keep their start).
kivo_core::Result<std::vector<double>, SolveError> solve_steady(const Flat& flat);

}  // namespace kivo_engine::full_steady
