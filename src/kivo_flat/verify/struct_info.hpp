// StructInfo: what the structural and flat-layer checks share about a model.
#pragma once

#include <vector>

#include "kivo_core/ids.hpp"

namespace kivo_flat::verify {

struct StructInfo {
  // Structural unknowns (entries of `vars` whose role is not Discrete), in
  // `vars` order.
  std::vector<kivo_core::SymId> unknowns;
};

}  // namespace kivo_flat::verify
