// Content hash of a file (FNV-1a and a golden-ratio-offset variant in one pass).
#include "kivo_extern/hash_file.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace kivo_extern {

// Both hashes advance together, byte by byte, and hash_file feeds them a file's whole content read
// into memory. Empty input gives the two start values.
std::string hash_bytes(std::string_view bytes) {
  constexpr uint64_t prime = 0x100000001b3ULL;
  constexpr uint64_t golden = 0x9e3779b97f4a7c15ULL;
  uint64_t h1 = 0xcbf29ce484222325ULL;
  uint64_t h2 = golden;
  for (char c : bytes) {
    // Without the unsigned step, byte 0xff would widen to a huge value where char is signed.
    const uint64_t b = static_cast<unsigned char>(c);
    h1 = (h1 ^ b) * prime;
    h2 = (h2 ^ (b + golden)) * prime;
  }
  // Zero padding keeps the length at 32 digits.
  return fmt::format("{:016x}{:016x}", h1, h2);
}

kivo_core::Result<std::string, std::string> hash_file(const std::string& path) {
  // Cleared so that an old error is not reported; EIO stands in when none is set.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return kivo_core::err(std::string(std::strerror(errno ? errno : EIO)));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return kivo_core::err(std::string(std::strerror(errno ? errno : EIO)));
  return hash_bytes(bytes);
}

}  // namespace kivo_extern
