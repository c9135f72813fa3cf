// Exact fractions: reduction, checked arithmetic and decimal literals.
#include "kivo_core/units/ratio.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

namespace kivo_core::units::ratio {
namespace {

// Checks Ratio, to_text and trim_white_space through their public interface, mostly with tables of
// cases whose loops name the failing row by SCOPED_TRACE. Expected ratios are built with
// Ratio::create too, so the first test, which compares raw numerators and denominators, is the
// base the later ones rest on. The tests share only the two range limits and can run in any order.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

TEST(RatioTest, CreateReducesAndNormalisesSign) {
  struct Case {
    int32_t num, den, want_num, want_den;
  };
  // Besides plain reduction, the rows cover a negative denominator, two negatives cancelling, zero
  // over a negative number, and INT32_MIN, whose magnitude 2^31 has no positive 32-bit form.
  const Case cases[] = {
      {4, -6, -2, 3},  {0, -5, 0, 1},   {-3, -9, 1, 3},   {6, 3, 2, 1},
      {kMin, 1, kMin, 1}, {kMax, kMax, 1, 1}, {kMin, 2, kMin / 2, 1}, {-7, 7, -1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.num << "/" << c.den);
    Ratio r = Ratio::create(c.num, c.den);
    EXPECT_EQ(r.num(), c.want_num);
    EXPECT_EQ(r.den(), c.want_den);
  }
}

TEST(RatioTest, ContractViolationsThrow) {
  // Caught by hand because the message is compared as well, which EXPECT_THROW does not do.
  try {
    (void)Ratio::create(1, 0);
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Ratio denominator must be non-zero");
  }
  // -INT32_MIN is not a 32-bit value.
  EXPECT_THROW((void)Ratio::create(kMin, -1), std::logic_error);
  // The same inputs that make create throw must come back empty from checked_create.
  EXPECT_EQ(Ratio::checked_create(kMin, -1), std::nullopt);
  EXPECT_EQ(Ratio::checked_create(1, 0), std::nullopt);
}

TEST(RatioTest, ArithmeticIsExactAndReduced) {
  auto r = [](int32_t n, int32_t d) { return Ratio::create(n, d); };
  struct Case {
    const char* what;
    Ratio got, want;
  };
  // Each got value is computed while the table is built, so an exception from add or mul ends the
  // test before the loop names a row.
  const Case cases[] = {
      {"1/2 + -1/2", r(1, 2).add(r(-1, 2)), r(0, 1)},
      {"1/6 + 1/3", r(1, 6).add(r(1, 3)), r(1, 2)},
      {"1/2 - 3/4", r(1, 2).sub(r(3, 4)), r(-1, 4)},
      {"-2/3 * 3/4", r(-2, 3).mul(r(3, 4)), r(-1, 2)},
      {"neg 5/7", r(5, 7).neg(), r(-5, 7)},
      {"neg 0", r(0, 1).neg(), r(0, 1)},
      // The 32-bit products overflow, the reduced result does not.
      {"65536/65537 * 65537/65536", r(65536, 65537).mul(r(65537, 65536)), r(1, 1)},
      {"max/2 + max/2", r(kMax, 2).add(r(kMax, 2)), r(kMax, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
    // Checks the sign on its own: want also comes from create and would share a mistake in sign
    // handling.
    EXPECT_GT(c.got.den(), 0);
  }
}

TEST(RatioTest, UnrepresentableResultsAreReportedNotWrapped) {
  // Neighbouring integers have no common factor, so the sum and the product both keep the
  // denominator kMax * (kMax - 1), close to 2^62, and reduction cannot rescue them.
  const Ratio a = Ratio::create(1, kMax);
  const Ratio b = Ratio::create(1, kMax - 1);
  EXPECT_EQ(a.checked_add(b), std::nullopt);
  EXPECT_EQ(a.checked_mul(b), std::nullopt);
  // Two integers take the shortcut in checked_add and checked_sub, which has its own range test.
  EXPECT_EQ(Ratio::integer(kMax).checked_add(Ratio::integer(1)), std::nullopt);
  EXPECT_EQ(Ratio::integer(kMin).checked_neg(), std::nullopt);
  EXPECT_EQ(Ratio::integer(kMin).checked_sub(Ratio::integer(1)), std::nullopt);
  EXPECT_THROW((void)a.add(b), std::logic_error);
  EXPECT_THROW((void)Ratio::integer(kMin).neg(), std::logic_error);
}

TEST(RatioTest, FromDecimal) {
  struct Case {
    const char* text;
    std::optional<std::pair<int32_t, int32_t>> want;
  };
  using P = std::pair<int32_t, int32_t>;
  const Case cases[] = {
      {"0.5", P{1, 2}},
      {"-0.25", P{-1, 4}},
      {"2.5e1", P{25, 1}},
      {"1e-3", P{1, 1000}},
      {"3", P{3, 1}},
      {".5", P{1, 2}},
      {"5.", P{5, 1}},
      {"  +0.125\t", P{1, 8}},
      {"1E+2", P{100, 1}},
      {"0e5", P{0, 1}},
      {"-0", P{0, 1}},
      {"2147483647", P{kMax, 1}},
      {"-2147483648", P{kMin, 1}},
      {"1e", std::nullopt},
      {"1.2.3", std::nullopt},
      {"0.1e-9", std::nullopt},  // denominator 10^10
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e5.0", std::nullopt},
      {"1e2147483648", std::nullopt},
      {"1e99", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
      {"2147483648", std::nullopt},
      // The fraction must fit before it is reduced.
      {"1.0000000000", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Ratio::from_decimal(c.text);
    if (!c.want) {
      // The streamed to_text(*got) is evaluated only when the expectation fails, that is when got
      // holds a value; an empty got is never dereferenced.
      EXPECT_EQ(got, std::nullopt) << to_text(*got);
      continue;
    }
    // ASSERT leaves the whole test on failure, which protects the dereference below but also skips
    // the remaining rows.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, Ratio::create(c.want->first, c.want->second));
  }
}

TEST(RatioTest, TextForm) {
  EXPECT_EQ(to_text(Ratio::create(3, 1)), "3");
  // Reduction turns 0/7 into 0/1, so zero prints without a denominator.
  EXPECT_EQ(to_text(Ratio::create(0, 7)), "0");
  EXPECT_EQ(to_text(Ratio::create(2, 4)), "1/2");
  // Goes through the fmt formatter, which relies on to_text, and shows the sign moved to the
  // numerator.
  EXPECT_EQ(fmt::format("{}", Ratio::create(3, -4)), "-3/4");
}

TEST(RatioTest, TrimWhiteSpaceIncludesUnicodeSpaces) {
  EXPECT_EQ(trim_white_space(" \t\n kg\r "), "kg");
  EXPECT_EQ(trim_white_space("\xC2\xA0m/s\xE2\x80\x83"), "m/s");  // U+00A0, U+2003
  // U+00B7 shares its lead byte C2 with the space U+00A0, so trimming that looked at single bytes
  // could cut it apart.
  EXPECT_EQ(trim_white_space("\xC2\xB7"), "\xC2\xB7");            // U+00B7 is no space
  EXPECT_EQ(trim_white_space("   "), "");
}

}  // namespace
}  // namespace kivo_core::units::ratio
