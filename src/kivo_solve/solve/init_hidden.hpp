// Consistent start of an index-reduced model: with the state values held,
// the time derivatives of the states and the algebraic values are solved so
// that every row, the differentiated hidden constraints included, holds.
#pragma once

#include <span>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_solve/solve/types.hpp"

namespace kivo_solve::solve::init {

// The start found: values and derivatives over `vars`, and the final largest
// absolute residual.
struct HiddenConstraintStart {
  std::vector<double> values;
  std::vector<double> derivatives;
  double residual = 0.0;
};

// Damped Newton with a forward-difference Jacobian and a dense LU step over
// the non-discrete unknowns: a state column solves for its derivative, any
// other column for its value. Entries of x beyond its length fall back to
// the variables' start values.
kivo_core::Result<HiddenConstraintStart, SolveError> init_consistent_with_hidden_constraints(
    const kivo_flat::flat::types::Flat& flat, std::span<const double> x, double t);

}  // namespace kivo_solve::solve::init
