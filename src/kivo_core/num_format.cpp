// Fixed and short-exponent number forms of message templates.
#include "kivo_core/num_format.hpp"

#include <charconv>
#include <cmath>

namespace kivo_core {
namespace {

// Writes the non-finite forms; false when v is finite.
bool append_non_finite(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

// to_chars writes "d.ddde+XX" / "d.ddde-XX": appends it without the plus
// sign and the exponent's leading zeros.
void append_short_exponent(std::string& out, std::string_view s) {
  const std::size_t e = s.rfind('e');
  out.append(s.substr(0, e + 1));
  std::size_t i = e + 1;
  if (s[i] == '-') {
    out += '-';
    ++i;
  } else if (s[i] == '+') {
    ++i;
  }
  while (i + 1 < s.size() && s[i] == '0') ++i;
  out.append(s.substr(i));
}

}  // namespace

void append_fixed(std::string& out, double v, int digits) {
  if (append_non_finite(out, v)) return;
  if (digits < 0) digits = 0;
  // 309 integer digits, a sign, a point and up to 1074 fraction digits.
  char buf[1400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed,
                           digits > 1074 ? 1074 : digits);
  out.append(buf, res.ptr);
}

std::string fixed(double v, int digits) {
  std::string out;
  append_fixed(out, v, digits);
  return out;
}

void append_sci(std::string& out, double v, int digits) {
  if (append_non_finite(out, v)) return;
  if (digits < 0) digits = 0;
  if (digits > 767) digits = 767;
  char buf[800];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, digits);
  append_short_exponent(out, std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

void append_sci_shortest(std::string& out, double v) {
  if (append_non_finite(out, v)) return;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  append_short_exponent(out, std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

std::string sci_shortest(double v) {
  std::string out;
  append_sci_shortest(out, v);
  return out;
}

std::string sci(double v, int digits) {
  std::string out;
  append_sci(out, v, digits);
  return out;
}

}  // namespace kivo_core
