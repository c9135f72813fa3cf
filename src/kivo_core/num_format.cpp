// Fixed and short-exponent number forms of message templates.
#include "kivo_core/num_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

namespace kivo_core {
namespace {

// The non-finite forms, or an empty view when v is finite.
std::string_view non_finite_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return {};
}

// Writes the non-finite forms; false when v is finite.
bool append_non_finite(std::string& out, double v) {
  const std::string_view nf = non_finite_text(v);
  out += nf;
  return !nf.empty();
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

// Rewrites the exponent of to_chars' scientific text in [first, last) as
// append_short_exponent does; returns the new end.
char* shorten_exponent(char* first, char* last) {
  char* e = last;
  while (e != first && *(e - 1) != 'e') --e;  // e points just past 'e'
  char* write = e;
  const char* read = e;
  if (*read == '-') *write++ = *read++;
  else if (*read == '+') ++read;
  while (read + 1 < last && *read == '0') ++read;
  while (read < last) *write++ = *read++;
  return write;
}

void append_right(std::string& out, std::string_view text, std::size_t width) {
  if (text.size() < width) out.append(width - text.size(), ' ');
  out.append(text);
}

}  // namespace

void append_fixed_right(std::string& out, double v, int digits, std::size_t width) {
  if (const std::string_view nf = non_finite_text(v); !nf.empty()) return append_right(out, nf, width);
  if (digits < 0) digits = 0;
  char buf[1400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, digits > 1074 ? 1074 : digits);
  append_right(out, std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), width);
}

namespace {

// The exponent form with `digits` decimals (1 to 12) from the shortest
// digits that read back to v, which are far cheaper to find than the exact
// expansion; none when they cannot decide the rounding.
//
// With p = digits + 1 significant digits wanted and the shortest form
// having k: for k <= p the shortest digits padded with zeros are the
// rounding of v itself, since a normal double lies within half an ulp
// (below 2^-53 relative) of its shortest form and p <= 13 digits are spaced
// at least 10^-13 relative. For k >= p + 2 no rounding boundary of p digits
// (a number of p + 1 digits) lies between v and its shortest form, or the
// shortest form would have at most p + 1 digits: rounding the shortest
// digits rounds v, and the digits past the (p+1)-th are not all zero, so
// there is no tie. k = p + 1 and subnormals are left to the exact path.
std::optional<std::size_t> sci_from_shortest(char* out, double v, int digits) {
  const std::size_t p = static_cast<std::size_t>(digits) + 1;
  if (v != 0.0 && std::fabs(v) < std::numeric_limits<double>::min()) return std::nullopt;
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* s = buf;
  const bool negative = *s == '-';
  if (negative) ++s;
  char sig[24];
  std::size_t k = 0;
  for (; *s != 'e'; ++s)
    if (*s != '.') sig[k++] = *s;
  ++s;  // past 'e'
  int exponent = 0;
  const bool exp_negative = *s == '-';
  ++s;
  for (; s < res.ptr; ++s) exponent = exponent * 10 + (*s - '0');
  if (exp_negative) exponent = -exponent;
  if (k == p + 1) return std::nullopt;
  if (k < p) {
    std::memset(sig + k, '0', p - k);
  } else if (k > p) {
    // Round up from the (p+1)-th digit on: 5 or more, as the digits after
    // it are not all zero.
    if (sig[p] >= '5') {
      std::size_t i = p;
      while (i > 0 && sig[i - 1] == '9') sig[--i] = '0';
      if (i == 0) {
        sig[0] = '1';
        ++exponent;
      } else {
        ++sig[i - 1];
      }
    }
  }
  char* w = out;
  if (negative) *w++ = '-';
  *w++ = sig[0];
  if (p > 1) {
    *w++ = '.';
    std::memcpy(w, sig + 1, p - 1);
    w += p - 1;
  }
  *w++ = 'e';
  if (exponent < 0) {
    *w++ = '-';
    exponent = -exponent;
  }
  w = std::to_chars(w, w + 8, exponent).ptr;
  return static_cast<std::size_t>(w - out);
}

// The exponent form with `digits` decimals (1 to 12) from one scaling by a
// power of ten: for 10^-22 <= |v| < 10^23 the scaled value |v|·10^k (or
// |v| / 10^-k), with 10^|k| <= 10^22 exact, carries one rounding of at most
// half an ulp, 1.2e-16 relative. When it lies farther than 1e-15 relative
// from a rounding midpoint (N + 1/2) and from the ends of the p-digit range,
// rounding it to the nearest integer N gives the correctly rounded p
// significant digits of v itself; zero has its digits written out.
// Otherwise none: the callers take the slower paths.
std::optional<std::size_t> sci_from_scaling(char* out, double v, int digits) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const double a = std::fabs(v);
  const int p = digits + 1;
  if (a == 0.0) {
    // The digits of zero, with the sign of a negative zero.
    char* w = out;
    if (std::signbit(v)) *w++ = '-';
    *w++ = '0';
    *w++ = '.';
    std::memset(w, '0', static_cast<std::size_t>(p - 1));
    w += p - 1;
    *w++ = 'e';
    *w++ = '0';
    return static_cast<std::size_t>(w - out);
  }
  if (!(a >= 1e-22 && a < 1e23)) return std::nullopt;
  // 2^e2 <= a < 2^(e2 + 1) (a is normal), so 10^e10 <= a < 10^(e10 + 1) up
  // to one either way; the range test below settles it.
  uint64_t bits = 0;
  std::memcpy(&bits, &a, sizeof bits);
  const int e2 = static_cast<int>((bits >> 52) & 0x7ff) - 1023;
  const double e10_real = e2 * 0.30102999566398120;
  int e10 = static_cast<int>(e10_real);
  if (e10 > e10_real) --e10;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int k = p - 1 - e10;
    if (k > 22 || k < -22) return std::nullopt;
    const double scaled = k >= 0 ? a * kPow10[k] : a / kPow10[-k];
    const double margin = scaled * 1e-15;
    const double low = kPow10[p - 1];
    const double high = kPow10[p];
    if (scaled < low - margin) {
      --e10;
      continue;
    }
    if (scaled >= high + margin) {
      ++e10;
      continue;
    }
    if (scaled < low + margin || scaled >= high - margin) return std::nullopt;
    // scaled < 10^13: truncation is the floor, and the fraction is exact.
    const auto whole = static_cast<uint64_t>(scaled);
    const double frac = scaled - static_cast<double>(whole);
    if (std::fabs(frac - 0.5) <= margin) return std::nullopt;
    uint64_t n = whole + (frac > 0.5 ? 1 : 0);
    int exponent = e10;
    if (n == static_cast<uint64_t>(high)) {
      n = static_cast<uint64_t>(low);
      ++exponent;
    }
    char sig[16];
    if (p <= 9) {
      auto m = static_cast<uint32_t>(n);
      for (int i = p - 1; i >= 0; --i) {
        sig[i] = static_cast<char>('0' + m % 10);
        m /= 10;
      }
    } else {
      for (int i = p - 1; i >= 0; --i) {
        sig[i] = static_cast<char>('0' + n % 10);
        n /= 10;
      }
    }
    char* w = out;
    if (v < 0) *w++ = '-';
    *w++ = sig[0];
    *w++ = '.';
    std::memcpy(w, sig + 1, static_cast<std::size_t>(p - 1));
    w += p - 1;
    *w++ = 'e';
    if (exponent < 0) {
      *w++ = '-';
      exponent = -exponent;
    }
    w = std::to_chars(w, w + 8, exponent).ptr;
    return static_cast<std::size_t>(w - out);
  }
  return std::nullopt;
}

}  // namespace

void append_sci_right(std::string& out, double v, int digits, std::size_t width) {
  if (const std::string_view nf = non_finite_text(v); !nf.empty()) return append_right(out, nf, width);
  if (digits < 0) digits = 0;
  if (digits > 767) digits = 767;
  if (digits >= 1 && digits <= 12) {
    char fast[48];
    if (const auto n = sci_from_scaling(fast, v, digits)) return append_right(out, std::string_view(fast, *n), width);
    if (const auto n = sci_from_shortest(fast, v, digits)) return append_right(out, std::string_view(fast, *n), width);
  }
  char buf[800];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, digits);
  char* end = shorten_exponent(buf, res.ptr);
  append_right(out, std::string_view(buf, static_cast<std::size_t>(end - buf)), width);
}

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
