// Whole-file writes that never leave a partial file: the text goes to a
// temporary name beside the target and is renamed over it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kivo_core/result.hpp"

namespace kivo_io::file {

// Writes `text` to `path`, replacing an existing file. Missing folders are not
// created. On failure the target is untouched and no temporary file remains;
// the error is the operating system's reason ("No such file or directory
// (os error 2)").
kivo_core::Result<void, std::string> write_replace(const std::string& path, std::string_view text);

// The operating system's reason for `errno` value `e`, in the form above.
std::string os_error(int e);

// The whole file, or the operating system's reason.
kivo_core::Result<std::string, std::string> read_all(const std::string& path);

// The whole file, or nothing when it cannot be opened, is not a regular
// file (a folder, a FIFO: never blocks on one) or a read fails.
std::optional<std::string> read_regular(const std::string& path);

}  // namespace kivo_io::file
