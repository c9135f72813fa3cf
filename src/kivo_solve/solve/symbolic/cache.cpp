// The reuse store of symbolic Jacobian forms and its key hashes.
#include "kivo_solve/solve/symbolic/cache.hpp"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kivo_eval/registry.hpp"

namespace kivo_solve::solve::symbolic::cache {

namespace {

struct Store {
  std::mutex mutex;
  std::vector<std::pair<SymJacKey, SymJacEntry>> pairs;  // oldest first
};

// A function-local static is built on first use, and C++ guarantees that concurrent first calls
// build it once.
Store& store() {
  static Store s;
  return s;
}

}  // namespace

// The unknowns, incidence and fingerprints are compared in full, parameters and external functions
// only through their hashes. The cheap integer tests come first.
bool same_key(const SymJacKey& a, const SymJacKey& b) {
  return a.alpha_bits == b.alpha_bits && a.params_hash == b.params_hash && a.extern_hash == b.extern_hash &&
         a.unknowns == b.unknowns && a.incidence == b.incidence && a.fingerprints == b.fingerprints;
}

bool reuse_enabled() {
  static const bool on = [] {
    const char* v = std::getenv("KIVO_SYMJAC_REUSE");
    return !(v && (std::strcmp(v, "0") == 0 || std::strcmp(v, "false") == 0 || std::strcmp(v, "off") == 0));
  }();
  return on;
}

// The entry is copied under the lock. Its shared_ptr keeps the form alive for the caller even if
// the pair is evicted afterwards.
std::optional<SymJacEntry> symjac_lookup(const SymJacKey& key) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  for (const auto& [k, e] : s.pairs)
    if (same_key(k, key)) return e;
  return std::nullopt;
}

void symjac_store(SymJacKey key, SymJacEntry entry) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  // Dropping an equal key first keeps keys unique and makes the new pair the newest. With 8 pairs
  // held and one replaced, 7 remain, so nothing else is evicted.
  std::erase_if(s.pairs, [&](const auto& p) { return same_key(p.first, key); });
  if (s.pairs.size() >= kStoreCapacity) s.pairs.erase(s.pairs.begin());
  s.pairs.emplace_back(std::move(key), std::move(entry));
}

uint64_t params_hash(const kivo_flat::flat::types::Flat& flat) {
  if (flat.params.empty()) return 0;
  // The terms are added with wrapping arithmetic, so the iteration order of the parameters does
  // not affect the hash. The shifts and multiplications then spread the sum over all bits.
  uint64_t z = 0;
  for (const auto& [sym, value] : flat.params)
    z += (static_cast<uint64_t>(sym.index()) ^ std::bit_cast<uint64_t>(value)) * 0x9E3779B97F4A7C15ULL;
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ULL;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return z;
}

uint64_t extern_hash() {
  uint64_t h = 0xCBF29CE484222325ULL;
  for (const auto& name : kivo_eval::registry::extern_declared_names()) {
    for (unsigned char c : name) h = (h ^ c) * 0x100000001B3ULL;
    // The extra byte ends each name, so "ab", "c" and "a", "bc" hash differently. The order of the
    // names matters.
    h = (h ^ 0xFF) * 0x100000001B3ULL;
  }
  return h ^ (kivo_eval::registry::extern_all_deterministic() ? 1 : 0);
}

}  // namespace kivo_solve::solve::symbolic::cache
