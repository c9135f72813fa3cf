// Fixed and short-exponent number forms, whole texts.
#include "kivo_core/num_format.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace kivo_core {
namespace {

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
  EXPECT_EQ(fixed(1e300, 3).size(), 305u);
  EXPECT_EQ(sci(1e300, 3), "1.000e300");
  EXPECT_EQ(fixed(2.5, 0), "2");
  EXPECT_EQ(sci(2.5, 0), "2e0");
  EXPECT_EQ(fmt::format("t={} h={:>8}", Sci{0.5, 6}, Fixed{0.25, 3}), "t=5.000000e-1 h=   0.250");
}

}  // namespace
}  // namespace kivo_core
