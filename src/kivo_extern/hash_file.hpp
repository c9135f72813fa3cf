// Content hash of a file: two 64-bit FNV-style hashes over its bytes, as 32
// lowercase hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

#include "kivo_core/result.hpp"

namespace kivo_extern {

// The hash of `bytes` (what hash_file computes over a file's content).
std::string hash_bytes(std::string_view bytes);
// Reads the whole file; the error is the file system's text.
kivo_core::Result<std::string, std::string> hash_file(const std::string& path);

}  // namespace kivo_extern
