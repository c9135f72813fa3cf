// Fitting in the optimisation core: the least-squares fit of model
// parameters to measured series, the polynomial surrogate fit with its
// basis, the pivoted dense solve and the validation metrics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_solve/solve/types.hpp"

namespace kivo_task::optimize::fit {

using kivo_flat::flat::types::Flat;
using kivo_solve::solve::SolveError;

// (name, initial guess, lower bound, upper bound).
using ParamEntry = std::tuple<std::string, double, std::optional<double>, std::optional<double>>;
// (time, one measured value per output).
using Observation = std::pair<double, std::vector<double>>;

// Fits the parameters by simplex search over simulations from t = 0 to the
// last observation time; (fitted values within their bounds, weighted sum of
// squared errors).
kivo_core::Result<std::pair<std::vector<double>, double>, SolveError> estimate_with_initial_state(
    const Flat& flat, const std::vector<ParamEntry>& params, const std::vector<std::string>& outputs,
    const std::vector<double>& weights, const std::vector<Observation>& observations, uint64_t steps,
    const std::optional<std::vector<double>>& initial_state);

// The weighted squared error of a trajectory against the observations, the
// trajectory linearly interpolated (and extrapolated by its last interval);
// +inf for a trajectory of fewer than two times.
double weighted_sse(const std::vector<double>& t, const std::vector<std::vector<double>>& y,
                    const std::vector<size_t>& columns, const std::vector<double>& weights,
                    const std::vector<Observation>& observations);

using Exponents = std::vector<uint32_t>;

// Every exponent vector of length d with total degree at most D, ordered by
// (total degree, vector) ascending.
std::vector<Exponents> monomials(uint32_t d, uint32_t D);
// The product of x[l]^e[l] over the shorter of the two lists.
double mono_value(const Exponents& e, const std::vector<double>& x);

// The largest basis a surrogate fit builds.
inline constexpr uint64_t kMaxBasis = 2000;
// C(d + D, D), saturating at UINT64_MAX.
uint64_t basis_size(uint64_t d, uint64_t D);

// Coefficients in basis order by the normal equations with a 1e-12 ridge.
kivo_core::Result<std::vector<double>, std::string> fit_surrogate(const std::vector<std::vector<double>>& samples,
                                                                  const std::vector<double>& responses,
                                                                  uint64_t degree);

// Gaussian elimination with partial pivoting; `message` when a pivot's
// magnitude is below `tol`.
kivo_core::Result<std::vector<double>, std::string> solve_dense(std::vector<std::vector<double>> a,
                                                                std::vector<double> b, double tol,
                                                                const std::string& message);

// (R², RMSE) over the common prefix.
std::pair<double, double> validation_metrics(const std::vector<double>& simulated,
                                             const std::vector<double>& reference);

}  // namespace kivo_task::optimize::fit
