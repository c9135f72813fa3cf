// The process-wide reuse store of symbolic Jacobian forms: at most 8 pairs,
// first in, first out, guarded by one mutex held only to look up and store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kivo_flat/flat/types.hpp"
#include "kivo_solve/solve/symbolic/build.hpp"

namespace kivo_solve::solve::symbolic::cache {

struct SymJacKey {
  std::vector<SymId> unknowns;
  std::vector<std::vector<uint32_t>> incidence;
  std::vector<uint64_t> fingerprints;
  uint64_t alpha_bits = 0;
  uint64_t params_hash = 0;
  uint64_t extern_hash = 0;
};
bool same_key(const SymJacKey& a, const SymJacKey& b);

struct SymJacEntry {
  std::vector<SymId> cols;
  std::shared_ptr<const build::JacForm> form;
  bool ok = false;
};

inline constexpr size_t kStoreCapacity = 8;

// KIVO_SYMJAC_REUSE is not "0", "false" or "off"; read once.
bool reuse_enabled();
std::optional<SymJacEntry> symjac_lookup(const SymJacKey& key);
void symjac_store(SymJacKey key, SymJacEntry entry);

uint64_t params_hash(const kivo_flat::flat::types::Flat& flat);
uint64_t extern_hash();

}  // namespace kivo_solve::solve::symbolic::cache
