#include "kivo_bundle/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace kivo_bundle::gzip {

using kivo_core::err;

namespace {

void put_le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The length a gzip stream's trailer states: its last four bytes, little
// endian; 0 for text too short to hold a trailer.
uint64_t stated_length(std::string_view bytes) {
  if (bytes.size() < 4) return 0;
  uint64_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= uint64_t{static_cast<unsigned char>(bytes[bytes.size() - 4 + i])} << (8 * i);
  return v;
}

}  // namespace

std::string compress(std::string_view bytes) {
  // Raw deflate with our own header and trailer, so that no field of the
  // header depends on the zlib build (zlib writes the system byte of its
  // host).
  static constexpr unsigned char kHeader[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0xFF};
  std::string out(reinterpret_cast<const char*>(kHeader), sizeof kHeader);
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("internal: deflateInit2 failed");
  // Fed and drained in pieces that fit zlib's 32-bit counters.
  constexpr size_t kPiece = size_t{1} << 30;
  char buf[65536];
  size_t fed = 0;
  int rc = Z_OK;
  do {
    if (zs.avail_in == 0 && fed < bytes.size()) {
      const size_t n = std::min(kPiece, bytes.size() - fed);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + fed));
      zs.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = deflate(&zs, fed == bytes.size() ? Z_FINISH : Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END && rc != Z_STREAM_ERROR);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("internal: deflate failed");
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
  put_le32(out, static_cast<uint32_t>(crc));
  put_le32(out, static_cast<uint32_t>(bytes.size() & 0xFFFFFFFFu));
  return out;
}

kivo_core::Result<std::string, InflateError> decompress(std::string_view bytes, uint64_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return err(InflateError{false, "inflateInit2 failed"});
  // The output is held once, never regrown: a stream's trailer states its
  // length (modulo 2^32, and every accepted length is below that), so that
  // length is reserved up front. A stream that inflates to more than it
  // states, or states more than the limit, fails (the trailer's check, the
  // limit, or bytes after the stream): past what it states, its bytes are
  // only counted, so that failure costs no memory.
  const uint64_t stated = stated_length(bytes) <= limit ? stated_length(bytes) : 0;
  std::string out;
  out.reserve(static_cast<size_t>(stated));
  uint64_t produced_total = 0;
  char buf[32768];
  size_t fed = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (zs.avail_in == 0) {
      const size_t n = std::min<size_t>(bytes.size() - fed, 1u << 30);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + fed));
      zs.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    const size_t produced = sizeof buf - zs.avail_out;
    if (produced_total + produced > limit) {
      inflateEnd(&zs);
      return err(InflateError{true, {}});
    }
    produced_total += produced;
    if (produced_total <= stated) out.append(buf, produced);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && fed == bytes.size()) {
      inflateEnd(&zs);
      return err(InflateError{false, "unexpected end of file"});
    }
    if (rc == Z_BUF_ERROR && produced == 0 && zs.avail_in != 0) {  // no progress possible
      inflateEnd(&zs);
      return err(InflateError{false, "corrupt deflate stream"});
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string why = zs.msg != nullptr ? zs.msg : "corrupt deflate stream";
      inflateEnd(&zs);
      return err(InflateError{false, std::move(why)});
    }
    if (produced == 0 && zs.avail_in == 0 && fed == bytes.size()) {
      inflateEnd(&zs);
      return err(InflateError{false, "unexpected end of file"});
    }
  }
  const size_t rest = zs.avail_in + (bytes.size() - fed);
  inflateEnd(&zs);
  if (rest != 0) return err(InflateError{false, "trailing bytes after the gzip stream"});
  // Unreachable for a stream that passed its own length check.
  if (produced_total != out.size()) return err(InflateError{false, "incorrect length check"});
  return out;
}

}  // namespace kivo_bundle::gzip
