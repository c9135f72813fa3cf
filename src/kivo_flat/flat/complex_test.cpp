// Tests of row storing with complex lowering: which rows are lowered, the
// exact real and imaginary rows, and the rows that stay as they are.
#include "kivo_flat/flat/complex.hpp"

#include <gtest/gtest.h>

#include "kivo_flat/flat/equations.hpp"
#include "kivo_flat/flat/flat_test_support.hpp"
#include "kivo_flat/flat/resolve.hpp"

namespace kivo_flat::flat::complex {
namespace {

using namespace test_support;

struct Fixture : ModelFixture {
  Fixture() : ModelFixture(R"(<kivo name="d"><modelType name="M"/></kivo>)") {
    for (const char* z : {"Z", "V", "I", "W"}) {
      const SymId s = flat.symbols.intern(std::string_view(z));
      const SymId re = flat.symbols.intern(std::string_view(fmt::format("{}__re", z)));
      const SymId im = flat.symbols.intern(std::string_view(fmt::format("{}__im", z)));
      flat.complex_parts.insert_or_assign(s, std::pair{re, im});
    }
  }
  // The rows stored for lhs = rhs, one per line.
  std::string store(std::string_view lhs, std::string_view rhs) {
    // One fixture serves all the cases, so rows of the previous case must go before the next is
    // stored; the symbols and the complex parts stay.
    flat.eqs.clear();
    flat.folded_eqs.clear();
    const RExpr l = resolve::resolve(hir, flat, expr_of(lhs), {}, model);
    const RExpr r = resolve::resolve(hir, flat, expr_of(rhs), {}, model);
    // The row is the difference of the sides, which is why the wanted texts read (lhs - rhs).
    auto pushed = equations::push_eq(flat, RExpr::sub(l, r));
    if (!pushed.ok()) return "error: " + types::to_text(pushed.error());
    // Each stored row needs its folded counterpart, also when one equation becomes two rows.
    EXPECT_EQ(flat.eqs.size(), flat.folded_eqs.size());
    return rows_text(flat);
  }
};

TEST(ComplexRows, Table) {
  Fixture fx;
  struct Case {
    const char* lhs;
    const char* rhs;
    const char* want;
  };
  // A complex left side gives two rows and a real one only the real row, as for P = real(V *
  // conj(I)). Powers multiply up from (1, 0), and the factors 1 * and 0 * in the V^2 rows show
  // that the rows are compared unsimplified. Rows that can't be lowered come back whole, still
  // naming Z.
  const Case cases[] = {
      {"P", "R + X", "(P - (R + X))"},
      {"Z", "complex(R, X)", "(Z__re - R)\n(Z__im - X)"},
      {"P", "real(V * conj(I))", "(P - ((V__re * I__re) - (V__im * -I__im)))"},
      {"x", "V * I", "(x - ((V__re * I__re) - (V__im * I__im)))"},
      {"Z", "V / W",
       "(Z__re - (((V__re * W__re) + (V__im * W__im)) / ((W__re^2) + (W__im^2))))\n"
       "(Z__im - (((V__im * W__re) - (V__re * W__im)) / ((W__re^2) + (W__im^2))))"},
      {"Z", "V^2",
       "(Z__re - ((((1 * V__re) - (0 * V__im)) * V__re) - (((1 * V__im) + (0 * V__re)) * V__im)))\n"
       "(Z__im - ((((1 * V__re) - (0 * V__im)) * V__im) + (((1 * V__im) + (0 * V__re)) * V__re)))"},
      {"Z", "V^-1",
       "(Z__re - (((1 * V__re) - (0 * V__im)) / ((((1 * V__re) - (0 * V__im)) * ((1 * V__re) - (0 * V__im))) + "
       "(((1 * V__im) + (0 * V__re)) * ((1 * V__im) + (0 * V__re))))))\n"
       "(Z__im - (-((1 * V__im) + (0 * V__re)) / ((((1 * V__re) - (0 * V__im)) * ((1 * V__re) - (0 * V__im))) + "
       "(((1 * V__im) + (0 * V__re)) * ((1 * V__im) + (0 * V__re))))))"},
      {"Z", "V^0", "(Z__re - 1)\n(Z__im - 0)"},
      {"Z", "V^0.5", "(Z - (V^0.5))"},
      {"Z", "V^n", "(Z - (V^n))"},
      {"Z", "sin(Z)", "(Z - sin(Z))"},
      {"Z", "if c > 0 then V else W", "(Z - ifelse(>(c, 0), V, W))"},
      {"Z", "Der(V) + abs(R)", "(Z__re - (Der(V__re) + abs(R)))\n(Z__im - (Der(V__im) + 0))"},
      {"y", "imag(complex(a, b))", "(y - b)"},
      {"Z", "V^2000", "error: complex power: exponent 2000 exceeds the limit of 1024 multiplications that "
                      "flattening can generate"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the trace names
  // the equation that failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} = {}", c.lhs, c.rhs));
    EXPECT_EQ(fx.store(c.lhs, c.rhs), c.want);
  }
}

TEST(ComplexRows, DetectionWithoutParts) {
  Fixture fx;
  ComplexParts none;
  const RExpr plain = RExpr::call("abs", {RExpr::sym(SymId(0))});
  EXPECT_FALSE(is_complex(plain, none));
  // The operator's name alone is enough: conj has no arguments here, there are no parts, and the
  // call sits below a negation.
  EXPECT_TRUE(is_complex(RExpr::neg(RExpr::call("conj", {})), none));
  // Names inside an opaque derivative's arguments do not count.
  EXPECT_FALSE(is_complex(RExpr::opaque_derivative("f", {RExpr::call("im", {})}, SymId(0), 1), none));
  // The result is ok but holds no value, which tells the caller to store the row unchanged.
  auto rows = lower_complex_eq(plain, fx.flat.complex_parts);
  ASSERT_TRUE(rows.ok());
  EXPECT_FALSE(rows->has_value());
}

}  // namespace
}  // namespace kivo_flat::flat::complex
