// Shortest round-trip decimal in fixed notation.
#include "kivo_core/num_text.hpp"

#include <charconv>
#include <cmath>

namespace kivo_core {

void append_number_text(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // The shortest digits that read back to the same value come from the
  // exponent form; they are then laid out in fixed notation. Fixed notation
  // straight from to_chars would print the exact binary value of a large
  // number (1e308 as "1000000000000000010979..."), since every fixed form of
  // it has the same length.
  char sci[32];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[24];
  int nd = 0;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  int exp10 = 0;
  const char* e = p + 1;  // after the 'e'; from_chars takes no '+'
  if (e < res.ptr && *e == '+') ++e;
  std::from_chars(e, res.ptr, exp10);
  // digits d0 d1 ... with the decimal point after d0, times 10^exp10.
  const int point = exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, static_cast<std::size_t>(nd));
  } else if (point >= nd) {
    out.append(digits, static_cast<std::size_t>(nd));
    out.append(static_cast<std::size_t>(point - nd), '0');
  } else {
    out.append(digits, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits + point, static_cast<std::size_t>(nd - point));
  }
}

std::string number_text(double v) {
  std::string out;
  append_number_text(out, v);
  return out;
}

}  // namespace kivo_core
