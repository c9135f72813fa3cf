// The surrogate task's record (a fitted polynomial and its score), its
// runner, and the seeded Latin-hypercube design its experiments draw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_task/optimize/fit.hpp"
#include "kivo_task/tasks/bound_task.hpp"
#include "kivo_task/tasks/errors.hpp"

namespace kivo_task::tasks::surrogate {

// The polynomial basis is the fit's own, so coefficient k of a fit and term
// k of a prediction are one monomial.
using kivo_task::optimize::fit::Exponents;
using kivo_task::optimize::fit::monomials;

struct SurrogateResult {
  std::vector<double> coeffs;  // in basis order
  uint64_t degree = 0;
  double r2 = 0.0;
};

// The seed of a design without a "seed" hyper-parameter.
inline constexpr uint64_t kDefaultSeed = 0x5EED4E531A715001ULL;
// The most design points a sampling may ask for.
inline constexpr uint64_t kMaxDesignPoints = 1000000;

// One SplitMix64 step: advances `state` and returns the draw.
uint64_t splitmix64(uint64_t& state);

// n points in the box of one (lower, upper) pair per input: every input's
// range cut into n equal strata, each stratum holding one point. The same
// arguments give the same design bit for bit; rows are points.
std::vector<std::vector<double>> lhs_design(const std::vector<std::pair<double, double>>& bounds, uint64_t n,
                                            uint64_t seed);

kivo_core::Result<SurrogateResult, TaskError> run_surrogate(const BoundTask& bound);
// `jobs`: the requested worker count (none: the task worker-count rule alone).
kivo_core::Result<SurrogateResult, TaskError> run_surrogate_with_threads(const BoundTask& bound,
                                                                         std::optional<size_t> jobs);

}  // namespace kivo_task::tasks::surrogate
