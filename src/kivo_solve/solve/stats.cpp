// Per-thread statistics of converged Newton solves.
#include "kivo_solve/solve/stats.hpp"

namespace kivo_solve::solve::stats {

thread_local SolveStats LAST;

void record(uint32_t iters, double residual, double tol) {
  LAST.residual = residual;
  LAST.tol = tol;
  // The room is worked out first because an unsigned sum would wrap: 5 below the maximum, adding 7
  // gives the maximum, not 1.
  const uint32_t room = std::numeric_limits<uint32_t>::max() - LAST.iters;
  LAST.iters = iters > room ? std::numeric_limits<uint32_t>::max() : LAST.iters + iters;
}

void reset_solve_stats() { LAST = SolveStats{}; }

SolveStats last_solve_stats() { return LAST; }

}  // namespace kivo_solve::solve::stats
