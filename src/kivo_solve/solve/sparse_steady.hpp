// The steady state of a model solved as one square system over all its
// unknowns, without causal reduction: the road for large models and the
// fallback of the causal ladder.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_numeric/row_lists.hpp"
#include "kivo_solve/solve/full_problem.hpp"
#include "kivo_solve/solve/newton.hpp"
#include "kivo_solve/solve/types.hpp"

namespace kivo_solve::solve::sparse_steady {

// The whole-system ladder from the perturbed problem start; when it fails
// and connections fill in missing start values, once more from those. The
// error of the first ladder is the one returned. `incidence`, when given, is
// full_problem::packed_problem_incidence(model), computed earlier.
kivo_core::Result<std::vector<double>, SolveError> solve_steady_full_direct(
    const kivo_flat::flat::types::Flat& model, std::optional<kivo_numeric::RowLists> incidence = std::nullopt);

// The whole-system problem of a model built on a helper thread while the
// causal analysis, which may yet hand the model over to the whole system,
// runs on the calling one. The build only reads the model; what it gives
// is the problem solve_steady_full_direct would build itself.
class FullDirectAhead {
 public:
  // Starts the build from `incidence` (copied), as solve_steady_full_direct
  // would from it; none when no helper thread can be started.
  static std::unique_ptr<FullDirectAhead> start(const kivo_flat::flat::types::Flat& model,
                                                const kivo_numeric::RowLists& incidence);
  // Waits for the build when nothing asked for it: it reads the model.
  ~FullDirectAhead();
  FullDirectAhead(const FullDirectAhead&) = delete;
  FullDirectAhead& operator=(const FullDirectAhead&) = delete;

  // solve_steady_full_direct(model, incidence) with the problem built
  // ahead; once only.
  kivo_core::Result<std::vector<double>, SolveError> solve(const kivo_flat::flat::types::Flat& model);

 private:
  FullDirectAhead() = default;
  std::weak_ptr<newton::LuSlot> prefetched_;
  std::future<kivo_core::Result<FullProblem, SolveError>> built_;
};

// Whether a model of n unknowns whose structure is `incidence` is worth a
// whole-system problem built ahead: the causal analysis can hand over only
// a model of at most a few blocks, and a row of one unknown is a block of
// its own.
bool worth_building_ahead(std::size_t n, const kivo_numeric::RowLists& incidence);

}  // namespace kivo_solve::solve::sparse_steady

namespace kivo_solve::solve::steady {
using sparse_steady::solve_steady_full_direct;
}
