// Text helpers of library merging: Unicode-aware trimming, UTF-8 checks,
// whole-file reading and the character-based edit distance.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_hir/library/errors.hpp"

namespace kivo_hir::library {

// Removes Unicode white space at both ends of a UTF-8 text.
std::string_view trim_unicode(std::string_view s);

// Whether `a` with its ASCII letters lowered is `lower`; compared in place,
// without a lowered copy.
bool ascii_iequal_lower(std::string_view a, std::string_view lower);

// True when the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view s);

// Reads a file whole; a read failure or invalid UTF-8 is `Io` with the path.
kivo_core::Result<std::string, LibraryError> read_utf8_file(const std::string& path);

// The edit distance between two texts counted in Unicode code points
// (insertions, deletions and substitutions of one character each).
size_t levenshtein(std::string_view a, std::string_view b);

}  // namespace kivo_hir::library
