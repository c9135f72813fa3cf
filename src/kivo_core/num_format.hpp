// The number forms of message templates: fixed digits after the point and
// the short exponent form ("1.000e0", "5.000e-1"); infinity prints "inf" and
// not-a-number "NaN" in both.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kivo_core {

// `{:.3}` of a template: `digits` digits after the point (1 -> "1.000").
std::string fixed(double v, int digits);
void append_fixed(std::string& out, double v, int digits);

// `{:.3e}` of a template: one digit, the point, `digits` digits, "e" and the
// exponent without plus sign or leading zeros (0.5 -> "5.000e-1", 0 -> "0.000e0").
std::string sci(double v, int digits);
void append_sci(std::string& out, double v, int digits);

// The same two forms right-aligned in `width` characters (a longer text is
// not cut), appended in one piece without a temporary string: the writers
// of large tables.
void append_fixed_right(std::string& out, double v, int digits, std::size_t width);
void append_sci_right(std::string& out, double v, int digits, std::size_t width);

// The same short exponent form with the fewest digits that read back to
// the same double (150 -> "1.5e2", -0.5 -> "-5e-1", 0 -> "0e0").
std::string sci_shortest(double v);
void append_sci_shortest(std::string& out, double v);

// Wrappers that format through fmt, so a template keeps its shape:
// fmt::format("t={} h={}", Sci{t, 6}, Fixed{h, 3}).
struct Fixed {
  double v;
  int digits;
};
struct Sci {
  double v;
  int digits;
};

}  // namespace kivo_core

template <>
struct fmt::formatter<kivo_core::Fixed> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kivo_core::Fixed& f, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(kivo_core::fixed(f.v, f.digits), ctx);
  }
};

template <>
struct fmt::formatter<kivo_core::Sci> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kivo_core::Sci& f, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(kivo_core::sci(f.v, f.digits), ctx);
  }
};
