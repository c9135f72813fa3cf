#include "kivo_flat/flat/connect.hpp"

namespace kivo_flat::flat::connect {

void sync_env(const types::Flat& flat, std::vector<double>& values, std::vector<uint64_t>& words) {
  const size_t n = flat.symbols.size();
  if (values.size() != n) {
    values.assign(n, 0.0);
    for (const auto& [sym, v] : flat.params) {
      if (sym.value < n) values[sym.value] = v;
    }
  }
  if (words.size() != n) words.assign(n, 0);
}

}  // namespace kivo_flat::flat::connect
