// Small linear-algebra services shared by the solvers: a dense solve that
// reports SolveError values, and the greedy column colouring behind every
// coloured finite-difference Jacobian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_numeric/row_lists.hpp"
#include "kivo_solve/solve/types.hpp"

namespace kivo_solve::solve::linear {

// Solves a·x = b by LU with partial pivoting; both are consumed.
kivo_core::Result<std::vector<double>, SolveError> solve_dense(std::vector<std::vector<double>> a,
                                                               std::vector<double> b);

// Greedy colouring of the column intersection graph in natural column order:
// columns that share a row get different colours, each column the smallest
// colour free among its neighbours. Column indexes of n or more are ignored.
std::vector<uint32_t> color_columns(std::span<const std::vector<std::size_t>> rows, std::size_t n);
std::vector<uint32_t> color_columns(kivo_numeric::RowListsView rows, std::size_t n);

}  // namespace kivo_solve::solve::linear
