// Incremental SipHash, parameterised on its compression and finalisation
// round counts; SipHash-1-3 under the zero key is the symbol path hash.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace kivo_core::siphash {

// The 128-bit key as two little-endian 64-bit halves (k0 from bytes 0..7).
struct Key {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// The key whose 16 bytes are given in order, as the SipHash paper writes keys.
Key key_from_bytes(std::span<const uint8_t, 16> bytes);

// A SipHash-C-D hasher fed any number of byte pieces. The pieces form one
// continuous message: an 8-byte block may run across pieces, so feeding "ab"
// then "c" hashes exactly like feeding "abc". finish() may be called at any
// point and leaves the hasher able to take more bytes.
template <int C, int D>
class SipHasher {
  static_assert(C >= 1 && D >= 1);

 public:
  constexpr SipHasher() : SipHasher(Key{}) {}
  constexpr explicit SipHasher(Key key)
      : v0_(key.k0 ^ 0x736f6d6570736575ULL),   // "somepseu"
        v1_(key.k1 ^ 0x646f72616e646f6dULL),   // "dorandom"
        v2_(key.k0 ^ 0x6c7967656e657261ULL),   // "lygenera"
        v3_(key.k1 ^ 0x7465646279746573ULL) {}  // "tedbytes"

  void write(std::string_view bytes) {
    write_bytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
  void write(std::span<const uint8_t> bytes) { write_bytes(bytes.data(), bytes.size()); }

  void write_u8(uint8_t byte) {
    tail_ |= uint64_t{byte} << (8 * ntail_);
    ++length_;
    if (++ntail_ == 8) flush_tail();
  }

  uint64_t finish() const {
    uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    // The last block holds the pending bytes and, in its top byte, the total
    // message length modulo 256.
    const uint64_t last = (length_ << 56) | tail_;
    v3 ^= last;
    for (int i = 0; i < C; ++i) round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < D; ++i) round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
  }

 private:
  static void round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(uint64_t m) {
    v3_ ^= m;
    for (int i = 0; i < C; ++i) round(v0_, v1_, v2_, v3_);
    v0_ ^= m;
  }

  void flush_tail() {
    compress(tail_);
    tail_ = 0;
    ntail_ = 0;
  }

  static uint64_t load_le64(const unsigned char* p) {
    uint64_t m;
    std::memcpy(&m, p, 8);
    if constexpr (std::endian::native == std::endian::big) m = __builtin_bswap64(m);
    return m;
  }

  void write_bytes(const unsigned char* p, size_t n) {
    length_ += n;
    if (ntail_ != 0) {
      // Top up the pending block first so that blocks run across pieces.
      const size_t take = n < 8 - ntail_ ? n : 8 - ntail_;
      for (size_t i = 0; i < take; ++i) tail_ |= uint64_t{p[i]} << (8 * (ntail_ + i));
      ntail_ += static_cast<unsigned>(take);
      p += take;
      n -= take;
      if (ntail_ < 8) return;
      flush_tail();
    }
    for (; n >= 8; p += 8, n -= 8) compress(load_le64(p));
    for (size_t i = 0; i < n; ++i) tail_ |= uint64_t{p[i]} << (8 * i);
    ntail_ = static_cast<unsigned>(n);
  }

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;    // pending bytes of the unfinished block, little-endian
  unsigned ntail_ = 0;   // how many of them (0..7 between calls)
  uint64_t length_ = 0;  // bytes fed so far; only the low byte reaches the hash
};

using SipHash13 = SipHasher<1, 3>;
using SipHash24 = SipHasher<2, 4>;

extern template class SipHasher<1, 3>;
extern template class SipHasher<2, 4>;

// One-shot forms of the two common instances.
uint64_t siphash13(std::string_view bytes, Key key = {});
uint64_t siphash24(std::string_view bytes, Key key = {});

}  // namespace kivo_core::siphash
