// The one derivative-free minimiser of the task layer: the Nelder–Mead
// downhill simplex with the standard coefficients (reflection 1, expansion 2,
// inside contraction 0.5, shrink 0.5). Bounds and constraints are the
// caller's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace kivo_task::optimize {

// Called one evaluation after another on the calling thread; a NaN or
// infinite value is allowed and only steers the choices.
using Objective = std::function<double(std::span<const double>)>;

// The best point after at most `max_passes` passes. `x0` holds n values;
// `steps`, when given, at least n (a step below 0.001 in magnitude becomes
// 0.001); without steps coordinate i moves by (|x0[i]| + 1) × 0.05. The search
// stops when |f_worst − f_best| ≤ tol = rel_tol × max(|f_best|, |f_worst|) +
// abs_tol and the centre of the simplex is not below f_best − tol (one more
// evaluation at each such test).
std::vector<double> nelder_mead_with(size_t n, std::span<const double> x0, const Objective& f, double abs_tol,
                                     double rel_tol, std::optional<std::span<const double>> steps,
                                     uint64_t max_passes);

// nelder_mead_with with abs_tol 1e-12, rel_tol 0, the default steps and 2000 passes.
std::vector<double> nelder_mead(size_t n, std::span<const double> x0, const Objective& f);

}  // namespace kivo_task::optimize
