#include "kivo_solve/solve/sparse_steady.hpp"

#include <cstdlib>
#include <memory>

#include "kivo_flat/flat/inits_start.hpp"
#include "kivo_numeric/par.hpp"
#include "kivo_solve/solve/full_problem.hpp"
#include "kivo_solve/solve/newton.hpp"
#include "kivo_solve/solve/steady.hpp"
#include "kivo_solve/solve/steady_fns.hpp"

namespace kivo_solve::solve::sparse_steady {

using kivo_core::Result;
using kivo_flat::flat::types::Flat;

namespace {

// From this many rows on, the sparse LU's symbolic analysis of the
// incidence runs on a helper thread while the problem is built.
constexpr std::size_t kPrefetchMin = 8192;

}  // namespace

Result<std::vector<double>, SolveError> solve_steady_full_direct(const Flat& model,
                                                                 std::optional<kivo_numeric::RowLists> incidence) {
  // The Newton solve's pattern is the incidence's, without a diagonal added.
  // The helper thread is one more thread: only where more than one may run.
  // A symmetric pattern over linear rows with positive constants on the
  // diagonal opens the Newton solve's Cholesky branch, which would give the
  // analysis back at its first step: none is started for it. The diagonal is
  // tested first: most rows that fail the test do so at once.
  std::weak_ptr<newton::LuSlot> prefetched;
  if (incidence && incidence->size() >= kPrefetchMin && incidence->size() == model.eqs.size() &&
      kivo_numeric::par::default_threads(incidence->size()) > 1 &&
      !(!std::getenv("KIVO_NO_LLT") && full_problem::linear_positive_diagonal(model, *incidence) &&
        newton::symmetric_pattern(*incidence)))
    prefetched =
        newton::prefetch_sparse_lu(incidence->size(), newton::pattern_pairs(incidence->size(), *incidence, false));
  auto problem = FullProblem::build(model, true, true, std::move(incidence));
  if (!problem) return kivo_core::err(std::move(problem).error());
  // A symmetric pattern whose diagonal entries are positive constants opens
  // the Newton solve's Cholesky branch, which gives the analysis back at
  // its first step: given back now, it is not held while the first
  // Jacobian is formed.
  if (!prefetched.expired() && !std::getenv("KIVO_NO_LLT") && problem->constant_positive_diagonal() &&
      newton::symmetric_pattern(problem->incidence))
    newton::release_prefetched_sparse_lu(prefetched);
  auto first = steady::steady_ladder_perturbed(model, *problem);
  if (first) return first;

  std::vector<double> starts = steady_fns::start_values(model);
  if (kivo_flat::flat::inits::propagate_connected_inits_into(model, starts) == 0) return first;
  Flat retry = model;
  for (std::size_t i = 0; i < retry.vars.size(); ++i) retry.vars[i].start = starts[i];
  auto again = FullProblem::build(retry, true, true);
  if (!again) return first;
  auto second = steady::steady_ladder_perturbed(retry, *again);
  if (second) return second;
  return first;
}

}  // namespace kivo_solve::solve::sparse_steady
