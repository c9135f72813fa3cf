// The component-level steady-state solve: damped Newton over the whole flat
// model, Jacobians from row templates, linear steps through one sparse LU
// with a fixed pattern. Every time derivative counts as zero.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_eval/eval.hpp"
#include "kivo_flat/flat/types.hpp"

namespace kivo_structure::component {

using kivo_flat::flat::Flat;

struct ComponentSolution {
  std::vector<double> values;  // one per non-discrete unknown, in `vars` order
  std::size_t steps = 0;
  double norm = 0.0;
};

// The error's kind name and its text in quotes: UnknownFunction("f").
std::string eval_error_debug(const kivo_eval::EvalError& e);

// Positions in `vars` of the unknowns that are not Discrete.
std::vector<std::size_t> solve_columns(const Flat& flat);

// One slot per symbol: parameters, the column values, discrete start values.
std::vector<double> values_of(const Flat& flat, std::span<const std::size_t> columns,
                              std::span<const double> x);

// The folded rows at the column values, or "residual: " and the first
// evaluation error.
kivo_core::Result<std::vector<double>, std::string> residual(const Flat& flat,
                                                             std::span<const std::size_t> columns,
                                                             std::span<const double> x);

// The largest absolute entry; NaN when any entry is NaN, so a NaN residual
// can neither converge nor be accepted by the line search.
double residual_norm(std::span<const double> r);

kivo_core::Result<ComponentSolution, std::string> component_solve(const Flat& flat);

}  // namespace kivo_structure::component
