// Connection services of flattening used by the later passes: the dense
// parameter environment kept in step with the symbol table.
#pragma once

#include <cstdint>
#include <vector>

#include "kivo_flat/flat/types.hpp"

namespace kivo_flat::flat::connect {

// Makes `values` one slot per symbol of `flat`: when its length differs it
// is refilled with zeros and every parameter value is written at its
// symbol; a list of the right length is left as it is (parameter values are
// not rewritten). `words` is refilled with zeros when its length differs.
void sync_env(const types::Flat& flat, std::vector<double>& values, std::vector<uint64_t>& words);

}  // namespace kivo_flat::flat::connect
