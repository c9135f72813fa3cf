// Per-thread statistics of converged Newton solves.
#pragma once

#include <cstdint>
#include <limits>

namespace kivo_solve::solve::stats {

struct SolveStats {
  double residual = std::numeric_limits<double>::quiet_NaN();  // max-norm of the last converged solve
  double tol = std::numeric_limits<double>::quiet_NaN();       // the threshold it met
  uint32_t iters = 0;  // summed over converged solves since the last reset, saturating
};

// The current thread's cell; use the three operations below.
extern thread_local SolveStats LAST;

// Records one converged solve on the current thread.
void record(uint32_t iters, double residual, double tol);
void reset_solve_stats();
SolveStats last_solve_stats();

}  // namespace kivo_solve::solve::stats
