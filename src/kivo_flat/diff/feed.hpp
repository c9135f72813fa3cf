// The byte feed of content hashing: SipHash-1-3 under the zero key, integers
// little-endian at their own width, floats as their IEEE-754 bit pattern,
// texts as their UTF-8 bytes followed by the byte 0xFF. The values are the
// same in every run and process.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>

#include "kivo_core/siphash.hpp"

namespace kivo_flat::diff::feed {

class Feed {
 public:
  void u8(uint8_t v) { h_.write_u8(v); }
  void u32(uint32_t v) { le(v, 4); }
  void u64(uint64_t v) { le(v, 8); }
  void f64(double v) { u64(std::bit_cast<uint64_t>(v)); }
  void str(std::string_view s) {
    h_.write(s);
    h_.write_u8(0xFF);
  }
  uint64_t finish() const { return h_.finish(); }

 private:
  void le(uint64_t v, int bytes) {
    uint8_t buf[8];
    for (int i = 0; i < bytes; ++i) buf[i] = static_cast<uint8_t>(v >> (8 * i));
    h_.write(std::span<const uint8_t>(buf, static_cast<size_t>(bytes)));
  }
  kivo_core::siphash::SipHash13 h_;
};

}  // namespace kivo_flat::diff::feed
