// Reading a whole file from a path given from outside: only regular files
// are read, so a device, a pipe or a folder fails at once instead of being
// read without end.
#pragma once

#include <string>

#include "kivo_core/result.hpp"

namespace kivo_core::file {

// The system's error number of a failed read, or kNotRegular when the path
// names something other than a regular file.
inline constexpr int kNotRegular = -1;

// The file's bytes, or the error number.
Result<std::string, int> read_regular(const std::string& path);

// "not a regular file" for kNotRegular, else the system's text of the number.
std::string describe(int code);

}  // namespace kivo_core::file
