// Newton solve of the torn unknowns of a causal form with its symbolic
// Jacobian, returning the full vector of unknown values.
#pragma once

#include <span>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_solve/solve/causal.hpp"

namespace kivo_solve::solve::causal {

// With KIVO_JAC_CHECK set, the symbolic Jacobian is first compared with
// finite differences ("[jac] " lines). `scaled` equilibrates every step.
kivo_core::Result<std::vector<double>, SolveError> newton_causal_opts(const Flat& flat, const Causal& causal,
                                                                      std::span<const double> start,
                                                                      const DerivApprox& approx, double t,
                                                                      bool scaled);
kivo_core::Result<std::vector<double>, SolveError> newton_causal(const Flat& flat, const Causal& causal,
                                                                 std::span<const double> start,
                                                                 const DerivApprox& approx, double t);

}  // namespace kivo_solve::solve::causal
