// UTF-8 decoding and quoted debug texts.
#include "kivo_core/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace kivo_core::text {

namespace {

// Folds only the first argument, so b must already be lower case: "INF" matches "inf", but a
// capital in b could never match. Bytes outside A-Z are compared as they are.
bool ascii_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace


// Decodes the sequence starting at byte i, which must be below s.size(). On malformed input the
// result carries the raw byte as cp with length 1 and valid false, so a caller can report that
// byte and resume at the next one.
CodePoint decode_utf8(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms, and those from 0xF5 up would exceed
  // 0x10FFFF, so they get length 0 just like stray continuation bytes.
  size_t len = b0 >= 0xF0 && b0 < 0xF5 ? 4 : b0 >= 0xE0 && b0 < 0xF0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {b0, 1, false};
  // The shift leaves only the payload bits of the lead byte. For E2 82 AC, len is 3 and the mask
  // 0x0F, giving 0x2, then 0x82, then 0x20AC.
  char32_t cp = b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {b0, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Two-byte forms need no check here, since the smallest accepted lead, 0xC2, already yields at
  // least 0x80.
  const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {b0, 1, false};
  return {cp, len, true};
}

// Expects a code point decode_utf8 would accept; surrogates and values above 0x10FFFF are not
// checked for. 0xE9 takes the second branch and becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

// Code points written as \u{…}: controls, separators other than the blank,
// invisible format characters, private use and noncharacters.
bool needs_unicode_escape(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xA0 || c == 0xAD || c == 0x1680 || c == 0x061C || c == 0x180E) return true;
  if (c >= 0x2000 && c <= 0x200F) return true;
  if (c >= 0x2028 && c <= 0x202F) return true;
  if (c >= 0x205F && c <= 0x206F) return true;
  if (c == 0x3000 || c == 0xFEFF || c == 0xFFFE || c == 0xFFFF) return true;
  if (c >= 0xE000 && c <= 0xF8FF) return true;
  if (c >= 0xF0000) return true;
  return false;
}

// Shared by the string and character forms; in_char selects which quote gets a backslash, so that
// only the enclosing one is escaped. The caller adds the quotes themselves.
void append_escaped(std::string& out, std::string_view s, bool in_char) {
  size_t i = 0;
  while (i < s.size()) {
    const CodePoint d = decode_utf8(s, i);
    if (!d.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(d.cp));
      i += 1;
      continue;
    }
    switch (d.cp) {
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += in_char ? "\"" : "\\\""; break;
      case '\'': out += in_char ? "\\'" : "'"; break;
      default:
        // A lone combining mark is invisible as a character of its own.
        if (needs_unicode_escape(d.cp) || (in_char && d.cp >= 0x300 && d.cp <= 0x36F))
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(d.cp));
        else
          out.append(s.substr(i, d.len));
    }
    i += d.len;
  }
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
  out += '"';
  append_escaped(out, text, false);
  out += '"';
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

// The argument is meant to be one character, but its length is not checked: longer text is escaped
// in full between the single quotes.
std::string debug_char(std::string_view utf8_char) {
  std::string out = "'";
  append_escaped(out, utf8_char, true);
  out += '\'';
  return out;
}

// Plain decimal with at least one fraction digit for magnitudes in
// [1e-4, 1e16) and zero, shortest scientific otherwise ("1e16", "1.5e-7").
void append_debug_number(std::string& out, double v) {
  // NaN must go first because the range comparisons below are false for it. Its sign is dropped.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  const double mag = std::fabs(v);
  char buf[1100];
  // Zero is excluded explicitly, as it lies below 1e-4 but must print as "0.0", or "-0.0" for
  // negative zero.
  if ((mag != 0.0 && mag < 1e-4) || mag >= 1e16) {
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
    const size_t epos = s.find('e');
    out.append(s.substr(0, epos + 1));
    std::string_view exp = s.substr(epos + 1);
    // to_chars writes a sign and at least two exponent digits. The plus and the leading zeros are
    // stripped: "1e+16" becomes "1e16" and "1.5e-07" becomes "1.5e-7".
    if (!exp.empty() && exp.front() == '+') exp.remove_prefix(1);
    bool negative = false;
    if (!exp.empty() && exp.front() == '-') {
      negative = true;
      exp.remove_prefix(1);
    }
    while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
    if (negative) out += '-';
    out.append(exp);
    return;
  }
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  out.append(s);
  // Shortest fixed output has no point for whole values, so 3 arrives as "3" and leaves as "3.0".
  if (s.find('.') == std::string_view::npos) out += ".0";
}

std::string debug_number(double v) {
  std::string out;
  append_debug_number(out, v);
  return out;
}

// The whole text must be a number: surrounding blanks, hex forms and trailing characters give
// nullopt. The grammar is checked by hand first, so a conversion failure further down can only
// concern range.
std::optional<double> parse_decimal(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  const std::string_view body = s.substr(i);
  if (ascii_ieq(body, "inf") || ascii_ieq(body, "infinity")) {
    const double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  if (ascii_ieq(body, "nan")) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return negative ? -nan : nan;
  }
  // Counts digits on both sides of the point together, so "5." and ".5" pass while "." and a lone
  // sign fail.
  size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    // An exponent mark needs digits after it: "1e" and "1e+" are rejected.
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;

  // from_chars takes no leading '+'; the text is known to be well formed.
  const std::string_view num = s[0] == '+' ? s.substr(1) : s;
  double v = 0.0;
  const auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec == std::errc() && end == num.data() + num.size()) return v;
  // Out of range: the correctly rounded result is an infinity, a zero or a
  // subnormal, which strtod gives (the text holds no locale-dependent point
  // other than '.', and the C locale is never changed by this program).
  const std::string copy(num);
  // strtod needs a terminating null, which a string_view does not promise, hence the copy. "1e400"
  // ends up here and gives infinity.
  return std::strtod(copy.c_str(), nullptr);
}


// Looks only at the byte order mark; text without one yields nullopt. The returned names view
// string literals and stay valid for the whole run.
std::optional<std::string_view> wide_encoding(std::string_view text) {
  // UTF-32 first: its little-endian mark starts with UTF-16's.
  if (text.starts_with(std::string_view("\xFF\xFE\x00\x00", 4))) return "UTF-32 (little-endian)";
  // The explicit length is needed because the literal starts with null bytes; without it the view
  // would be empty and match every text.
  if (text.starts_with(std::string_view("\x00\x00\xFE\xFF", 4))) return "UTF-32 (big-endian)";
  if (text.starts_with("\xFF\xFE")) return "UTF-16 (little-endian)";
  if (text.starts_with("\xFE\xFF")) return "UTF-16 (big-endian)";
  return std::nullopt;
}

// Newline and tab stay, other ASCII control bytes become \xNN, so a carriage return turns into
// \x0D. Existing backslashes are not doubled, so the result cannot be reliably reversed.
std::string without_control_bytes(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would compare as below 0x20; the cast lets UTF-8
    // sequences through untouched.
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && c != '\n' && c != '\t') || b == 0x7F) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace kivo_core::text
