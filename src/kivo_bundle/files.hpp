// File access of the document tools: reading only regular files, and
// replacing a file through a temporary name so that no reader ever sees a
// partial write.
#pragma once

#include <string>
#include <string_view>

#include "kivo_core/result.hpp"

namespace kivo_bundle::files {

// The operating system's reason for errno `e`: "{text} (os error {e})".
std::string os_reason(int e);

// The whole file. Fails with the reason when it cannot be opened or read,
// and with "not a regular file" for a folder, device or pipe (nothing is
// read from those, so a pipe cannot block the caller).
kivo_core::Result<std::string, std::string> read_regular(const std::string& path);

// Writes the bytes to a temporary file beside `path`, then renames it over
// `path`. On failure the temporary file is removed and `path` is untouched.
kivo_core::Result<void, std::string> write_replacing(const std::string& path, std::string_view bytes);

// Creates the folder and its missing ancestors (existing ones are fine).
kivo_core::Result<void, std::string> create_folders(const std::string& path);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Whether the bytes are valid UTF-8; otherwise the reason in the form
// "invalid utf-8 sequence of {n} bytes from index {i}" or, for a sequence
// cut off by the end, "incomplete utf-8 byte sequence from index {i}".
kivo_core::Result<void, std::string> check_utf8(std::string_view bytes);

}  // namespace kivo_bundle::files
