// Read-only passes over many rows split into consecutive runs, one thread
// each, with the results in run order, so that a caller that combines them
// in that order sees what one pass over the rows sees.
#pragma once

#include <algorithm>
#include <cstddef>

#include "kivo_numeric/par.hpp"

namespace kivo_flat::flat::row_runs {

// From this many rows on a pass is split into runs of at least
// kRowsPerRun rows, on up to kMaxRuns threads. A pass holds nothing but
// its walk's stack on each thread, so a large network's passes (several
// after flattening, each over every row's tree) take up to eight.
inline constexpr std::size_t kParallelRows = 8192;
inline constexpr std::size_t kRowsPerRun = 4096;
inline constexpr std::size_t kMaxRuns = 8;

// How many runs a pass over n rows takes: 1 below kParallelRows, else as
// many as the configured threads allow within the bounds above.
inline std::size_t runs_for(std::size_t n) {
  if (n < kParallelRows) return 1;
  return std::max<std::size_t>(1, std::min(kivo_numeric::par::default_threads(kMaxRuns), n / kRowsPerRun));
}

// f(from, to) for each run [from, to) of the n rows, the results in run
// order; f must only read what the other runs read.
template <class F>
auto map_runs(std::size_t n, F&& f) {
  const std::size_t runs = runs_for(n);
  const std::size_t per = (n + runs - 1) / runs;
  return kivo_numeric::par::par_map_min(runs, 2, [&](std::size_t r) {
    return f(std::min(n, r * per), std::min(n, (r + 1) * per));
  });
}

}  // namespace kivo_flat::flat::row_runs
