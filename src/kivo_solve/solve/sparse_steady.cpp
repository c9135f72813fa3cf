#include "kivo_solve/solve/sparse_steady.hpp"

#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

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

// The sparse LU's symbolic analysis of the incidence started on a helper
// thread, for a problem about to be built from it (see below).
std::weak_ptr<newton::LuSlot> prefetch_for(const Flat& model, const std::optional<kivo_numeric::RowLists>& incidence) {
  // The Newton solve's pattern is the incidence's, without a diagonal added.
  // The helper thread is one more thread: only where more than one may run.
  // A symmetric pattern over linear rows with positive constants on the
  // diagonal opens the Newton solve's Cholesky branch, which would give the
  // analysis back at its first step: none is started for it. The diagonal is
  // tested first: most rows that fail the test do so at once.
  if (incidence && incidence->size() >= kPrefetchMin && incidence->size() == model.eqs.size() &&
      kivo_numeric::par::default_threads(incidence->size()) > 1 &&
      !(!std::getenv("KIVO_NO_LLT") && full_problem::linear_positive_diagonal(model, *incidence) &&
        newton::symmetric_pattern(*incidence)))
    return newton::prefetch_sparse_lu_rows(incidence->size(), *incidence);
  return {};
}

// Frees large problems on a helper thread: freeing the tapes of a problem
// of many rows takes milliseconds that the caller, done with the problem,
// need not wait for. One problem at a time is freed; the next one waits for
// the last, and the process' exit for the one still being freed. Solves on
// several threads hand their problems over in turn.
class FreeBehind {
 public:
  ~FreeBehind() { join(); }
  void take(FullProblem problem) {
    const std::lock_guard<std::mutex> lock(mutex_);
    join();
    try {
      thread_ = std::thread([dead = std::move(problem)]() mutable { const FullProblem gone = std::move(dead); });
    } catch (const std::system_error&) {
      // No helper thread: the problem is freed here, as it goes.
    }
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::mutex mutex_;
  std::thread thread_;
};

// From this many rows on a problem done with is freed behind (see above).
constexpr std::size_t kFreeBehindMin = 8192;

void free_problem(FullProblem problem) {
  if (problem.unknowns.size() < kFreeBehindMin) return;
  static FreeBehind behind;
  behind.take(std::move(problem));
}

// solve_steady_full_direct from its built problem.
Result<std::vector<double>, SolveError> solve_built(const Flat& model, Result<FullProblem, SolveError> problem,
                                                    const std::weak_ptr<newton::LuSlot>& prefetched) {
  if (!problem) return kivo_core::err(std::move(problem).error());
  // A symmetric pattern whose diagonal entries are positive constants opens
  // the Newton solve's Cholesky branch, which gives the analysis back at
  // its first step: given back now, it is not held while the first
  // Jacobian is formed.
  if (!prefetched.expired() && !std::getenv("KIVO_NO_LLT") && problem->constant_positive_diagonal() &&
      newton::symmetric_pattern(problem->incidence))
    newton::release_prefetched_sparse_lu(prefetched);
  auto first = steady::steady_ladder_perturbed(model, *problem);
  if (first) {
    free_problem(std::move(*problem));
    return first;
  }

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

}  // namespace

Result<std::vector<double>, SolveError> solve_steady_full_direct(const Flat& model,
                                                                 std::optional<kivo_numeric::RowLists> incidence) {
  const std::weak_ptr<newton::LuSlot> prefetched = prefetch_for(model, incidence);
  auto problem = FullProblem::build(model, true, true, std::move(incidence));
  return solve_built(model, std::move(problem), prefetched);
}

std::unique_ptr<FullDirectAhead> FullDirectAhead::start(const Flat& model, const kivo_numeric::RowLists& incidence) {
  std::unique_ptr<FullDirectAhead> ahead(new FullDirectAhead());
  // The analysis started ahead lives in the calling thread's cache of
  // analyses, where the Newton solve looks for it; a causal solve meanwhile
  // finds it only for the very same pattern, whose analysis it is.
  std::optional<kivo_numeric::RowLists> rows(incidence);
  ahead->prefetched_ = prefetch_for(model, rows);
  try {
    ahead->built_ = std::async(std::launch::async, [&model, rows = std::move(rows)]() mutable {
      return FullProblem::build(model, true, true, std::move(rows));
    });
  } catch (const std::system_error&) {
    return nullptr;  // no helper thread: the fallback builds the problem itself
  }
  return ahead;
}

FullDirectAhead::~FullDirectAhead() {
  if (built_.valid()) built_.wait();
}

Result<std::vector<double>, SolveError> FullDirectAhead::solve(const Flat& model) {
  return solve_built(model, built_.get(), prefetched_);
}

bool worth_building_ahead(std::size_t n, const kivo_numeric::RowLists& incidence) {
  if (n < 1000 || incidence.size() != n || kivo_numeric::par::default_threads(n) <= 1) return false;
  std::size_t single = 0;
  for (std::size_t r = 0; r < incidence.size(); ++r)
    if (incidence[r].size() == 1 && ++single > 4) return false;
  return true;
}

}  // namespace kivo_solve::solve::sparse_steady
