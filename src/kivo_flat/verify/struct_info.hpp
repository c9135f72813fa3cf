// StructInfo: what the structural and flat-layer checks share about a model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kivo_core/ids.hpp"

namespace kivo_flat::verify {

// One flag per symbol identifier.
struct SymFlags {
  std::vector<std::uint8_t> flags;
  bool contains(kivo_core::SymId s) const { return s.value < flags.size() && flags[s.value] != 0; }
  void insert(kivo_core::SymId s) {
    if (s.value >= flags.size()) flags.resize(static_cast<std::size_t>(s.value) + 1, 0);
    flags[s.value] = 1;
  }
};

struct StructInfo {
  // Structural unknowns (entries of `vars` whose role is not Discrete), in
  // `vars` order.
  std::vector<kivo_core::SymId> unknowns;
  // The declared symbols: unknowns of every role, parameters, the time
  // symbol and connection-parameter symbols.
  SymFlags declared;
};

}  // namespace kivo_flat::verify
