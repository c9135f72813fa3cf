// UTF-8 text helpers shared by every text form: code-point decoding and the
// quoted debug form of user texts in messages.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kivo_core::text {

// One decoded code point: its value and byte length. An invalid byte decodes
// as itself with length 1 and valid = false.
struct CodePoint {
  char32_t cp;
  size_t len;
  bool valid;
};
CodePoint decode_utf8(std::string_view s, size_t i);
void append_utf8(std::string& out, char32_t cp);

// A text in double quotes with backslash escapes: \" \\ \n \r \t \0, and
// \u{…} for other control and invisible characters; invalid bytes as \xNN.
std::string debug_quoted(std::string_view text);
void append_debug_quoted(std::string& out, std::string_view text);
// One character in single quotes with the same escapes (a double quote stays
// as it is, a single quote is escaped).
std::string debug_char(std::string_view utf8_char);

// A number in the shortest round-trip form that always shows a decimal
// point or an exponent: 2 -> "2.0", 1e16 -> "1e16", 1.5e-7 -> "1.5e-7".
std::string debug_number(double v);
void append_debug_number(std::string& out, double v);

// The encoding that a UTF-16 or UTF-32 byte-order mark at the start of
// `text` announces ("UTF-16 (little-endian)", …); none without one.
std::optional<std::string_view> wide_encoding(std::string_view text);

// The text with every control byte other than line feed and tab written as
// \xNN, so that a message never carries raw control bytes to a terminal.
std::string without_control_bytes(std::string_view text);

// A decimal floating-point literal: optional sign, digits with an optional
// point (at least one digit in all), optional exponent; or inf, infinity,
// nan in any letter case. Nothing for any other text. Out-of-range values
// read as the correctly rounded infinity, zero or subnormal.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace kivo_core::text
