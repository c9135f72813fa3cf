// Fixed and short-exponent number forms, whole texts.
#include "kivo_core/num_format.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo_core {
namespace {

// The texts are the shortest digits that read back to v, with the plus sign and leading exponent
// zeros removed: to_chars gives "1.5e+02" for 150, which becomes "1.5e2". Stripping keeps the last
// exponent digit, so zero ends as "0e0" and not "0e".
TEST(NumFormat, SciShortest) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {1.5e2, "1.5e2"},     {-2.25e-3, "-2.25e-3"}, {1e12, "1e12"},
      {0.0, "0e0"},         {123.456789, "1.23456789e2"},
      {0.1, "1e-1"},        {std::numeric_limits<double>::infinity(), "inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(sci_shortest(c.v), c.want);
}

TEST(NumFormat, FixedAndSci) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double v;
    const char* fixed3;
    const char* sci3;
  };
  // The row 9.9996 carries through every digit: the fixed form gains an integer digit, and the
  // exponent form must raise its exponent rather than print "10.000e0".
  const Case cases[] = {
      {1.0, "1.000", "1.000e0"},
      {0.5, "0.500", "5.000e-1"},
      {1.234e-12, "0.000", "1.234e-12"},
      {inf, "inf", "inf"},
      {-inf, "-inf", "-inf"},
      {nan, "NaN", "NaN"},
      {0.0, "0.000", "0.000e0"},
      {-2.5, "-2.500", "-2.500e0"},
      {1.5e-7, "0.000", "1.500e-7"},
      {12345.6789, "12345.679", "1.235e4"},
      {9.9996, "10.000", "1.000e1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(fixed(c.v, 3), c.fixed3);
    EXPECT_EQ(sci(c.v, 3), c.sci3);
  }
  // 301 integer digits, the point and 3 decimals.
  EXPECT_EQ(fixed(1e300, 3).size(), 305u);
  EXPECT_EQ(sci(1e300, 3), "1.000e300");
  // 2.5 is exactly representable, so this is a true tie, and to_chars rounds it to the even digit.
  EXPECT_EQ(fixed(2.5, 0), "2");
  EXPECT_EQ(sci(2.5, 0), "2e0");
  // The width applies to the finished text, because the wrappers format as string views; strings
  // align left by default, hence the explicit ">".
  EXPECT_EQ(fmt::format("t={} h={:>8}", Sci{0.5, 6}, Fixed{0.25, 3}), "t=5.000000e-1 h=   0.250");
}

// The right-aligned forms of the table writers give exactly the fmt-padded
// texts of fixed and sci, on the values where digits and exponents turn.
TEST(NumFormat, RightAlignedMatchesPaddedForms) {
  const double inf = std::numeric_limits<double>::infinity();
  const double values[] = {0.0, -0.0, 1.0, -1.0, 0.5, 1.5, -2.25e-3, 1e12, 1e-12, 1e100, -1e-100, 1e300,
                           std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::min(), std::numeric_limits<double>::max(),
                           -std::numeric_limits<double>::max(), 9.999999995e9, 9.9999999949e9, 9.999999995e-10,
                           0.9999999995, 99999999.5, 9999999.9999995, 0.0000005, 0.0000015, 123456789.0125,
                           1e15, 1e16, 1e22, 1e23, inf, -inf, std::numeric_limits<double>::quiet_NaN(),
                           -std::numeric_limits<double>::quiet_NaN()};
  for (const double v : values) {
    // 0 and 17 lie outside the 1 to 12 digits that the quick routines accept and go straight to
    // the exact conversion; 6 and 8 try the quick routines first.
    for (const int digits : {0, 6, 8, 17}) {
      SCOPED_TRACE(testing::Message() << v << " digits " << digits);
      // With 8 digits, -1e-100 takes 16 characters: it overflows width 14 uncut and fills width 16
      // exactly.
      for (const std::size_t width : {std::size_t{0}, std::size_t{14}, std::size_t{16}}) {
        // The leading bar shows that the writers append after existing text and do not count it
        // towards the width.
        std::string fixed_text = "|", sci_text = "|";
        append_fixed_right(fixed_text, v, digits, width);
        append_sci_right(sci_text, v, digits, width);
        EXPECT_EQ(fixed_text, "|" + fmt::format("{:>{}}", fixed(v, digits), width));
        EXPECT_EQ(sci_text, "|" + fmt::format("{:>{}}", sci(v, digits), width));
      }
    }
  }
  // Random bit patterns, and the 9-digit rounding midpoints with their
  // neighbours, where a rounding from short digits could go wrong.
  std::mt19937_64 bits(38);
  std::vector<double> sweep;
  for (int i = 0; i < 5000; ++i) {
    // The seed is constant, so a failing value comes back on every run.
    const uint64_t b = bits();
    double v = 0.0;
    std::memcpy(&v, &b, sizeof v);
    sweep.push_back(v);
    // Nine significant digits and then a 5: a tail of 42 gives "1.000000425e...". The shortest
    // form then has one digit more than 8 decimals keep, the case sci_from_shortest declines.
    const double midpoint =
        std::strtod(fmt::format("{}.{:08}5e{}", 1 + b % 9, (b >> 8) % 100000000, int((b >> 40) % 600) - 300).c_str(),
                    nullptr);
    sweep.insert(sweep.end(), {midpoint, std::nextafter(midpoint, 0.0), std::nextafter(midpoint, 1e308), -midpoint});
  }
  // The same where most table values lie (10^-25 to 10^25): random
  // values, midpoints of 9 and 13 digits with their neighbours, and
  // integers whose decimal tail is an exact tie.
  for (int i = 0; i < 20000; ++i) {
    const uint64_t b = bits();
    const int exponent = int((b >> 40) % 51) - 25;
    // The factor 3.33 approximates the binary digits per decimal one. The sign comes from bit 0,
    // which the shift by 11 drops from the fraction.
    const double v = std::ldexp(double(b >> 11) / double(uint64_t{1} << 53), int(exponent * 3.33)) * (b & 1 ? -1 : 1);
    sweep.push_back(v);
    // The two texts are midpoints for 8 and for 12 decimals, the latter being the most the quick
    // routines handle.
    for (const std::string& mid : {fmt::format("{}.{:08}5e{}", 1 + b % 9, (b >> 8) % 100000000, exponent),
                                   fmt::format("{}.{:012}5e{}", 1 + b % 9, (b >> 4) % 1000000000000, exponent)}) {
      const double m = std::strtod(mid.c_str(), nullptr);
      sweep.insert(sweep.end(), {m, std::nextafter(m, 0.0), std::nextafter(m, 1e308), -m});
    }
  }
  // At 8 decimals 1000000005 and 1000000015 are exact ties that go to even, 1.00000000e9 and
  // 1.00000002e9. The values near 1e-22 and 1e23 sit at the ends of the range sci_from_scaling
  // accepts.
  for (const double v : {1000000005.0, 1000000015.0, 2500000000.0, 12345678950.0, 0.5, 0.25, 9.5, 99999999.5,
                         999999999.5, 9999999995.0, 1e22, 1e-22, 9.99999999999e22, 1.0000000000001e-22})
    sweep.insert(sweep.end(), {v, -v, std::nextafter(v, 0.0), std::nextafter(v, 1e308)});
  for (const double v : sweep) {
    for (const int digits : {1, 8, 12}) {
      std::string text;
      append_sci_right(text, v, digits, 0);
      // sci uses only the exact conversion, so it checks the quick routines independently. The
      // assertion stops at the first mismatch among some 600,000 comparisons.
      ASSERT_EQ(text, sci(v, digits)) << v << " digits " << digits;
    }
  }
  std::string out;
  append_sci_right(out, 9.999999995e9, 8, 16);
  append_fixed_right(out, -0.0, 6, 14);
  // 13 characters padded to 16, then 9 padded to 14: the second width counts from where its own
  // text starts.
  EXPECT_EQ(out, "   1.00000000e10     -0.000000");
}

}  // namespace
}  // namespace kivo_core
