// Span: the byte range of one syntax-tree record in the document text.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

namespace kivo_core::span {

struct Span {
  uint32_t start = 0;  // offset of the record's first byte
  uint32_t end = 0;    // offset just past its last byte

  friend constexpr bool operator==(Span, Span) = default;

  // Offsets beyond 32 bits are stored as 4294967295.
  static constexpr uint32_t clamp(uint64_t offset) {
    return offset > std::numeric_limits<uint32_t>::max()
               ? std::numeric_limits<uint32_t>::max()
               : static_cast<uint32_t>(offset);
  }
  static constexpr Span from_offsets(uint64_t s, uint64_t e) { return Span{clamp(s), clamp(e)}; }
};

// "S:E", the form used in refusal messages.
inline std::string text(Span s) { return fmt::format("{}:{}", s.start, s.end); }
// "Span { start: S, end: E }", the form used in notes and dumps.
inline std::string debug_text(Span s) {
  return fmt::format("Span {{ start: {}, end: {} }}", s.start, s.end);
}

}  // namespace kivo_core::span

namespace kivo_core {
using span::Span;
}
