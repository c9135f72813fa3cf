// Constraint sets of an index-reduced system and the selection of dummy
// derivatives: which derivative nodes stay true state derivatives and which
// become ordinary algebraic unknowns.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "kivo_core/ids.hpp"
#include "kivo_core/result.hpp"
#include "kivo_structure/pantelides.hpp"

namespace kivo_structure::constraint_sets {

using kivo_core::SymId;
using pantelides::Pantelides;

// One differentiation level of one chain.
struct ConstraintSet {
  std::vector<std::size_t> eqs;
  std::vector<std::size_t> vars;
  uint32_t level = 0;
  friend bool operator==(const ConstraintSet&, const ConstraintSet&) = default;
};

using Priorities = std::unordered_map<SymId, double>;

// Per strongly connected block of the matched equation graph that was not
// differentiated further, its levels from the least differentiated up.
kivo_core::Result<std::vector<ConstraintSet>, std::string> constraint_sets(const Pantelides& p);

// Per symbol the largest (users × 0.3) / (equations + 1) over its nodes.
Priorities default_state_priority(const Pantelides& p);

// One dummy flag per node.
kivo_core::Result<std::vector<bool>, std::string> dummy_derivatives_modia(const Pantelides& p,
                                                                          const Priorities& priorities);

}  // namespace kivo_structure::constraint_sets
