// The shared number text: shortest round-trip decimal, never exponent form.
#include "kivo_core/num_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace kivo_core {
namespace {

// The cases cover each layout branch of append_number_text. For 1e-7 the exponent is -7, so the
// point position is -6 and the text is "0.", six zeros and the digit 1. For 1e21 one digit is
// followed by 21 zeros, and 123456789012.25 has the point placed inside its digits.
TEST(NumberText, Forms) {
  struct Case {
    double v;
    std::string want;
  };
  const Case cases[] = {
      {2.0, "2"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {0.1, "0.1"},
      {100000, "100000"},
      {3.141592653589793, "3.141592653589793"},
      {1.0 / 3.0, "0.3333333333333333"},
      {-0.0, "-0"},
      {0.0, "0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {123456789012.25, "123456789012.25"},
      {1e23, "100000000000000000000000"},
      {1e308, "1" + std::string(308, '0')},
      {-1.5e300, "-15" + std::string(299, '0')},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {1.25e-5, "0.0000125"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    // Comparing texts rather than doubles keeps "-0" and "0" apart and lets NaN be checked, since
    // -0.0 == 0.0 and NaN equals nothing.
    EXPECT_EQ(number_text(tc.v), tc.want);
  }
}

TEST(NumberText, ReadsBackExactlyAtExtremes) {
  const double values[] = {std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::min(),
                           std::numeric_limits<double>::denorm_min(), 5e-324, 1.7976931348623157e308,
                           2.2250738585072014e-308, 0.1 + 0.2};
  for (double v : values) {
    std::string t = number_text(v);
    // The trace is cut to 40 characters because the text of the largest double has 309 digits.
    SCOPED_TRACE(t.substr(0, 40));
    EXPECT_EQ(t.find('e'), std::string::npos);
    double back = 0;
    auto res = std::from_chars(t.data(), t.data() + t.size(), back);
    ASSERT_EQ(res.ec, std::errc());
    EXPECT_EQ(back, v);
  }
}

}  // namespace
}  // namespace kivo_core
