// A hash of a short text (a name or one component of a path) for placing it
// in a table: read in place in a few loads instead of through a library
// call per lookup.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace kivo_core {

// Tables use it only to place texts, never to number them, so any
// well-mixed hash serves. Words of eight bytes are read while eight remain;
// the 4 to 7 bytes left are read as two overlapping 4-byte loads, fewer as
// single bytes, so no load reaches past the text.
inline uint64_t short_text_hash(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  uint64_t h = n * kMul;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t m;
    std::memcpy(&m, p, 8);
    h = (h ^ m) * kMul;
    h ^= h >> 29;
  }
  uint64_t m = 0;
  if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    m = (uint64_t{hi} << 32) | lo;
  } else if (n != 0) {
    m = uint64_t{p[0]} | (uint64_t{p[n / 2]} << 8) | (uint64_t{p[n - 1]} << 16);
  }
  h ^= m;
  // The 64-bit finaliser of MurmurHash3: every input bit reaches both
  // halves.
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB93FE53BB92DULL;
  h ^= h >> 33;
  return h;
}

}  // namespace kivo_core
