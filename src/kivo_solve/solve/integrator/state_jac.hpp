// The structural pattern of the state Jacobian d(x')/dx of a lowered model
// whose right-hand side has no symbolic Jacobian, its column colouring, and
// the column-coloured forward differences that fill it with ncolors + 1
// right-hand-side calls. Shared by the Radau and ESDIRK drivers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_numeric/equilibrate.hpp"
#include "kivo_solve/solve/rhs.hpp"

namespace kivo_solve::solve::integrator::state_jac {

using kivo_flat::flat::types::Flat;
using kivo_numeric::Triplet;

// A state-Jacobian pattern with a column colouring for finite differences.
struct StateJacColoring {
  // Grouped by row in increasing order, each row's columns ascending.
  std::vector<std::pair<std::size_t, std::size_t>> pattern;
  // Per colour the ascending columns of that colour.
  std::vector<std::vector<std::size_t>> color_groups;
  // Per colour the entries of `pattern` whose column has that colour.
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> color_entries;
  std::size_t ncolors = 0;
};

// The pattern of the given rows (row k: the ascending columns of state k's
// row, diagonal included) and its greedy column colouring.
StateJacColoring coloring_of_rows(std::vector<std::vector<std::size_t>> rows, std::size_t n);

// The dependency pattern of d(x')/dx through the model's causal order: the
// residual rows are matched to the implicit unknowns (algebraic values and
// state derivatives) and ordered into strongly connected blocks; a state's
// derivative depends on the states that its block, or any block it draws on,
// refers to. Exact up to numerical cancellation, where a whole-group union
// over shared algebraic unknowns would join every stage of a chain. Nothing
// when the rows cannot be matched to the unknowns, or when the pattern of
// 64 states or more grows past a third of the full matrix (a denser
// Jacobian is better served dense) or its search past a work bound linear
// in the model's size. A right-hand side `rhs` whose rows have the same
// incidence lends its causal order, which is then not made again.
std::optional<StateJacColoring> causal_state_jac_coloring(const Flat& model, std::span<const std::size_t> states,
                                                          std::size_t n, rhs::ExplicitRhs* rhs = nullptr);

// Whether a coloured sparse Jacobian pays against a dense one: fewer
// colours than states and at most a third of the full matrix.
bool sparse_pays(const StateJacColoring& c, std::size_t n);

// f(t, x): the n state derivatives or an error text.
using RhsFn = std::function<kivo_core::Result<std::vector<double>, std::string>(double, std::span<const double>)>;

// Column-coloured forward differences over a fixed colouring: f at x, then f
// with every column of one colour shifted by max(|x_j|, floor)·1e-6, one
// call per colour. The step vector and the shifted state are kept between
// calls; exact zeros are kept as entries of the pattern.
class ColoredDifferences {
 public:
  ColoredDifferences(const StateJacColoring& coloring, std::size_t n, double floor);

  // The Jacobian entries in colour order; `calls` grows by one per
  // right-hand-side call.
  kivo_core::Result<std::vector<Triplet>, std::string> operator()(const RhsFn& f, double t, std::span<const double> x,
                                                                   uint64_t& calls);

 private:
  const StateJacColoring& coloring_;
  double floor_;
  std::vector<double> step_, shifted_;
};

}  // namespace kivo_solve::solve::integrator::state_jac
