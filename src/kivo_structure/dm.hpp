// Dulmage–Mendelsohn decomposition of an equation–unknown incidence: the
// over-, under- and well-constrained parts after a Hopcroft–Karp matching,
// and the irreducible blocks of the well-constrained part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kivo_structure::dm {

struct DmDecomposition {
  std::vector<std::optional<std::size_t>> eq_match;   // per equation its column
  std::vector<std::optional<std::size_t>> var_match;  // per unknown its row
  std::vector<std::size_t> under_eqs;
  std::vector<std::size_t> under_vars;
  std::vector<std::size_t> well_eqs;
  std::vector<std::size_t> well_vars;
  // (row, column) pairs, each block sorted; a block follows the blocks it
  // depends on.
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> blocks;
  std::vector<std::size_t> over_eqs;
  std::vector<std::size_t> over_vars;
  std::size_t n_eqs = 0;
  std::size_t n_vars = 0;
  std::size_t matching_size = 0;
  friend bool operator==(const DmDecomposition&, const DmDecomposition&) = default;
};

// `rows[r]` lists the columns of equation r, in any order, repeats allowed;
// columns of n_vars or more are ignored, and rows missing from a shorter list
// count as empty.
DmDecomposition dm_decompose(std::size_t n_eqs, std::size_t n_vars,
                             const std::vector<std::vector<std::size_t>>& rows);

}  // namespace kivo_structure::dm
