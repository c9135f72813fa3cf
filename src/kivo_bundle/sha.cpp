/*
 * Computes a SHA-256 digest with OpenSSL and returns it as lowercase hex text.
 */
#include "kivo_bundle/sha.hpp"

#include <array>

#include <openssl/evp.h>

namespace kivo_bundle {

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, so byte 0xAF gives "af"; 32 bytes make 64 digits.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace kivo_bundle
