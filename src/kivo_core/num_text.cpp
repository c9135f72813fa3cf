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
  // Fixed notation without a precision gives the shortest digits that read
  // back to the same value; the largest double has 309 integer digits and the
  // smallest subnormal needs 1074 fraction digits, so 1100 bytes always fit.
  char buf[1100];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, res.ptr);
}

std::string number_text(double v) {
  std::string out;
  append_number_text(out, v);
  return out;
}

}  // namespace kivo_core
