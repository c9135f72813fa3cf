// The SipHash instances built once for the whole program, and the key and
// one-shot helpers around them.
#include "kivo_core/siphash.hpp"

namespace kivo_core::siphash {

template class SipHasher<1, 3>;
template class SipHasher<2, 4>;

Key key_from_bytes(std::span<const uint8_t, 16> bytes) {
  Key key;
  for (int i = 0; i < 8; ++i) {
    key.k0 |= uint64_t{bytes[i]} << (8 * i);
    key.k1 |= uint64_t{bytes[8 + i]} << (8 * i);
  }
  return key;
}

uint64_t siphash13(std::string_view bytes, Key key) {
  SipHash13 h(key);
  h.write(bytes);
  return h.finish();
}

uint64_t siphash24(std::string_view bytes, Key key) {
  SipHash24 h(key);
  h.write(bytes);
  return h.finish();
}

}  // namespace kivo_core::siphash
