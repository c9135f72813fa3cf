// Text helpers of library merging: trimming, UTF-8 checks, file reading and
// the edit distance.
#include "kivo_hir/library/text.hpp"

#include "kivo_core/file.hpp"
#include "kivo_hir/check/check.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace kivo_hir::library {

namespace {

// Decodes the code point starting at s[i]; returns its byte length (1 for a
// malformed byte, which then decodes as itself so callers never stall).
size_t decode(std::string_view s, size_t i, uint32_t& cp) {
  // Plain char may be signed, and a byte such as 0xC2 would then turn negative and break the
  // comparison below.
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = 1;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  // The leading bits give the sequence length, and the mask keeps the payload bits.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    // is_space rejects 0xFFFD, so trimming stops at a malformed byte instead of removing it.
    cp = 0xFFFD;
    return 1;
  }
  // A sequence cut off by the end of the text must be caught before the loop reads its remaining
  // bytes.
  if (i + len > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    // Each continuation byte adds six bits: for C2 A0, 0x02 shifted left by six plus 0x20 gives
    // 0xA0, the no-break space.
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

bool is_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

// The result is a view into the caller's bytes, so it is valid only as long as they are.
std::string_view trim_unicode(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    uint32_t cp = 0;
    const size_t len = decode(s, begin, cp);
    if (!is_space(cp)) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    uint32_t cp = 0;
    // The decoded length must reach exactly to the end, or stray continuation bytes could be cut
    // off with a space. For x followed by E3 80 80, start is 1, end is 4 and the length is 3, so
    // the space goes.
    if (decode(s, start, cp) != end - start || !is_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// The second argument must already be in lower case, since only the first is folded; a capital in
// it never matches.
bool ascii_iequal_lower(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = decode(s, i, cp);
    // ASCII was handled above, so a length of 1 here can only mean a malformed byte.
    if (len == 1) return false;
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return false;
    i += len;
  }
  return true;
}

kivo_core::Result<std::string, LibraryError> read_utf8_file(const std::string& path) {
  auto read = kivo_core::file::read_regular(path);
  if (!read.ok()) {
    const int e = read.error();
    // This code is the file helper's own and not a system error number, so it gets a standard
    // error code and its own description.
    if (e == kivo_core::file::kNotRegular) {
      return kivo_core::err(LibraryError{LibraryError::Io{
          path, std::make_error_code(std::errc::invalid_argument), kivo_core::file::describe(e)}});
    }
    return kivo_core::err(LibraryError{LibraryError::Io{path, std::error_code(e, std::generic_category()), ""}});
  }
  std::string text = std::move(read).value();
  if (!valid_utf8(text))
    return kivo_core::err(LibraryError{LibraryError::Io{
        path, std::make_error_code(std::errc::illegal_byte_sequence),
        "stream did not contain valid UTF-8"}});
  return text;
}

size_t levenshtein(std::string_view a, std::string_view b) {
  return check::suggest::levenshtein(a, b);
}

}  // namespace kivo_hir::library
