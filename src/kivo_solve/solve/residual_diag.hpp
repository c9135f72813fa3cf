// The residual rows of a flat model ranked worst first at a point, read
// steadily (every time derivative 0): the raw material of the failure report
// and of the structured diagnosis.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kivo_flat/flat/types.hpp"

namespace kivo_solve::solve::residual_diag {

using kivo_flat::flat::types::Flat;

struct ResidualDiag {
  uint64_t eq_index = 0;
  // Value of the derivative-free row at the point; NaN when it failed to
  // evaluate.
  double residual = 0.0;
  // The derivative-free row as text.
  std::string expr;
  // (dotted name, value at the point) of each distinct non-discrete unknown
  // the row mentions and the point covers, ascending symbol identifier.
  std::vector<std::pair<std::string, double>> terms;
};

// Every row of `eqs` evaluated at x with all derivatives 0, ordered NaN rows
// first, then infinite rows, then finite rows by decreasing magnitude (ties
// keep row order), cut to `limit` entries. x holds one value per unknown in
// `vars` order; missing values read 0, surplus values are ignored.
std::vector<ResidualDiag> initial_residual_report_at(const Flat& flat, std::span<const double> x, uint64_t limit);

}  // namespace kivo_solve::solve::residual_diag
