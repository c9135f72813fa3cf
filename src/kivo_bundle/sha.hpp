// The lowercase hexadecimal SHA-256 text of a byte string, shared by the
// bundle checksums and the program's document hash.
#pragma once

#include <string>
#include <string_view>

namespace kivo_bundle {

// 64 lowercase hexadecimal digits, most significant nibble first.
std::string sha256_hex(std::string_view bytes);

}  // namespace kivo_bundle
