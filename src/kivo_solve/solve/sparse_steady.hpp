// The steady state of a model solved as one square system over all its
// unknowns, without causal reduction: the road for large models and the
// fallback of the causal ladder.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_numeric/row_lists.hpp"
#include "kivo_solve/solve/types.hpp"

namespace kivo_solve::solve::sparse_steady {

// The whole-system ladder from the perturbed problem start; when it fails
// and connections fill in missing start values, once more from those. The
// error of the first ladder is the one returned. `incidence`, when given, is
// full_problem::packed_problem_incidence(model), computed earlier.
kivo_core::Result<std::vector<double>, SolveError> solve_steady_full_direct(
    const kivo_flat::flat::types::Flat& model, std::optional<kivo_numeric::RowLists> incidence = std::nullopt);

}  // namespace kivo_solve::solve::sparse_steady

namespace kivo_solve::solve::steady {
using sparse_steady::solve_steady_full_direct;
}
