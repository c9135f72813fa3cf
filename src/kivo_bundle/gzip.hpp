// The gzip layer of bundle archives: one deflate stream at level 6 behind a
// constant header (no name, time 0, system byte 255), and a bounded reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kivo_core/result.hpp"

namespace kivo_bundle::gzip {

// The bytes as one gzip stream.
std::string compress(std::string_view bytes);

struct InflateError {
  bool too_large = false;  // the output would pass the limit
  std::string reason;      // otherwise: the decompressor's reason
};

// The bytes of one gzip stream, at most `limit` of them. Bytes after the
// end of the stream are refused: an archive is exactly one stream.
kivo_core::Result<std::string, InflateError> decompress(std::string_view bytes, uint64_t limit);

}  // namespace kivo_bundle::gzip
