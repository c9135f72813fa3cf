// Dimension algebra over exact exponents and its text form.
#include "kivo_core/units/dim.hpp"

#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_core/units/table.hpp"

namespace kivo_core::units::dim {
namespace {

// Tests the text form, the algebra, the lookup of base symbols and the reporting of overflow.
// Expected dimensions are written out slot by slot through make and q, so the arithmetic is
// compared with values it did not produce. The enumerators index exps directly, so their order
// must stay that of the base-unit slots.
enum Slot { kg, m, s, A, K, mol, cd };

// Slots not listed keep exponent zero, and a slot listed twice keeps its last ratio.
Dim make(std::vector<std::pair<Slot, Ratio>> parts) {
  Dim d;
  for (auto [slot, r] : parts) d.exps[slot] = r;
  return d;
}
Ratio q(int32_t n, int32_t d = 1) { return Ratio::create(n, d); }

TEST(DimTest, TextForm) {
  struct Case {
    const char* what;
    Dim d;
    const char* want;
  };
  const Case cases[] = {
      {"wild", Dim::wildcard(), "*"},
      {"dimensionless", Dim::dimensionless(), "1"},
      {"pressure", make({{kg, q(1)}, {m, q(-1)}, {s, q(-2)}}), "kg/m/s^2"},
      {"concentration", make({{mol, q(1)}, {m, q(-3)}}), "mol/m^3"},
      {"frequency", make({{s, q(-1)}}), "1/s"},
      {"watt per ampere", make({{kg, q(1)}, {m, q(2)}, {s, q(-3)}, {A, q(-1)}}), "kg*m^2/s^3/A"},
      {"root metre", make({{m, q(1, 2)}}), "m^(1/2)"},
      {"inverse root", make({{m, q(-3, 2)}, {cd, q(1)}}), "cd/m^(3/2)"},
      {"all slots",
       make({{kg, q(1)}, {m, q(1)}, {s, q(1)}, {A, q(1)}, {K, q(1)}, {mol, q(1)}, {cd, q(1)}}),
       "kg*m*s*A*K*mol*cd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(to_text(c.d), c.want);
    EXPECT_EQ(fmt::format("{}", c.d), c.want);
  }
}

TEST(DimTest, Algebra) {
  const Dim metre = *Dim::base("m");
  const Dim second = *Dim::base("s");
  const Dim speed = div(metre, second);
  const Dim wild = Dim::wildcard();
  const Dim cube_root = pow(metre, q(1, 3));

  EXPECT_TRUE(consistent(wild, speed));
  EXPECT_TRUE(consistent(speed, wild));
  EXPECT_FALSE(consistent(speed, metre));
  EXPECT_TRUE(consistent(speed, make({{m, q(1)}, {s, q(-1)}})));
  // Equality is stricter than consistent here: it also fails if speed's exponents were left in the
  // wild result.
  EXPECT_EQ(mul(wild, speed), wild);
  EXPECT_EQ(div(speed, wild), wild);
  EXPECT_EQ(pow(wild, q(2)), wild);
  // Raising anything to the power 0 fixes the dimension, even a wild one.
  EXPECT_EQ(pow(wild, q(0)), Dim::dimensionless());
  EXPECT_FALSE(pow(wild, q(0)).wild);
  // The exponent goes 1, 2, then 2 * 1/2 = 1, back to the metre.
  EXPECT_EQ(pow(powi(metre, 2), q(1, 2)), metre);
  EXPECT_EQ(mul(mul(cube_root, cube_root), cube_root), metre);
  // Speed holds m 1 and s -1; times -2 they become -2 and 2.
  EXPECT_EQ(powi(speed, -2), make({{m, q(-2)}, {s, q(2)}}));
  EXPECT_TRUE(div(speed, speed).is_dimensionless());
  EXPECT_FALSE(wild.is_dimensionless());
}

TEST(DimTest, BaseSymbols) {
  for (size_t i = 0; i < table::kBaseSymbols.size(); ++i) {
    SCOPED_TRACE(table::kBaseSymbols[i]);
    // Ties the order of the symbol table to the slot numbers, on which to_text relies when it
    // indexes both with one counter.
    EXPECT_EQ(table::base_slot_of(table::kBaseSymbols[i]), i);
    auto d = Dim::base(table::kBaseSymbols[i]);
    // Stops the test here on an empty result, since the next line dereferences it.
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(to_text(*d), table::kBaseSymbols[i]);
  }
  // Near misses: wrong case, a part of a symbol, a trailing blank and the empty text.
  for (const char* other : {"g", "Kg", "KG", "", "M", "kg "}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(table::base_slot_of(other), std::nullopt);
    EXPECT_EQ(Dim::base(other), std::nullopt);
  }
}

TEST(DimTest, ExponentOverflowIsReported) {
  // The exponent is 2147483647, the largest numerator, so adding one more metre no longer fits in
  // 32 bits.
  const Dim big = powi(*Dim::base("m"), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(checked_mul(big, *Dim::base("m")), std::nullopt);
  EXPECT_EQ(checked_powi(big, 2), std::nullopt);
  // Large operands alone are no error: the difference is 0, which fits.
  EXPECT_EQ(checked_div(big, big), Dim::dimensionless());
  EXPECT_THROW((void)mul(big, big), std::logic_error);
}

}  // namespace
}  // namespace kivo_core::units::dim
