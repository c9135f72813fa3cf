// The unit-expression grammar: tree shapes, precedence, exponents and the
// code and position of every kind of parse failure.
#include "kivo_core/units/expr.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kivo_core::units::expr {
namespace {

// Trees are compared through debug_text, which writes each name and number with "@" and its
// zero-based character position. Wrong grouping and wrong positions therefore both show up as a
// text difference.
TEST(UnitExprTest, ParsesToTree) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Repeated operators group from the left: "m^2^3" is (m^2)^3, a sixth power, and not m^8.
  // Exponents are kept as reduced fractions, so "m^0.5", "m^(1/2)" and "m^(-2/-4)" all give 1/2. A
  // blank text or a lone "-" stands for the plain number one.
  const Case cases[] = {
      {"", "One"},
      {"  -  ", "One"},
      {"1", "One"},
      {"kg", "Name(kg@0)"},
      {"  kg  ", "Name(kg@0)"},
      // "/" binds tighter than "*".
      {"J/kg*K", "Product(Quotient(Name(J@0), Name(kg@2)), Name(K@5))"},
      {"W/m/K", "Quotient(Quotient(Name(W@0), Name(m@2)), Name(K@4))"},
      {"a*b/c", "Product(Name(a@0), Quotient(Name(b@2), Name(c@4)))"},
      {"kJ/(kg*K)", "Quotient(Name(kJ@0), Product(Name(kg@4), Name(K@7)))"},
      {"m^2^3", "Power(Power(Name(m@0), 2), 3)"},
      {"(m/s)^2", "Power(Quotient(Name(m@1), Name(s@3)), 2)"},
      {"m^-1", "Power(Name(m@0), -1)"},
      {"m^+2", "Power(Name(m@0), 2)"},
      {"m^0.5", "Power(Name(m@0), 1/2)"},
      {"m^.5", "Power(Name(m@0), 1/2)"},
      {"m^(1/2)", "Power(Name(m@0), 1/2)"},
      {"m^(-2/-4)", "Power(Name(m@0), 1/2)"},
      {"m^-(1/3)", "Power(Name(m@0), -1/3)"},
      {"kg.m", "Product(Name(kg@0), Name(m@3))"},
      {"1e-3*kg", "Product(Number(0.001@0), Name(kg@5))"},
      {"2.5E+2*s", "Product(Number(250@0), Name(s@7))"},
      {".5*m", "Product(Number(0.5@0), Name(m@3))"},
      // A "." without a digit after it is the product operator.
      {"2.kg", "Product(Number(2@0), Name(kg@2))"},
      {"5/9*K", "Product(Quotient(Number(5@0), Number(9@2)), Name(K@4))"},
      {"_x1", "Name(_x1@0)"},
      // Positions count characters: "·" is two bytes but one position.
      {"kg\xC2\xB7m/s", "Product(Name(kg@0), Quotient(Name(m@3), Name(s@5)))"},
      {"((m))", "Name(m@2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_unit_expr(c.text);
    // Checked before *r is read on the next line, since a failed parse has no tree.
    ASSERT_TRUE(r.ok()) << to_text(r.error());
    EXPECT_EQ(debug_text(*r), c.want);
  }
}

// The position is part of the result: it is where a message can point the user. It counts from
// zero in characters, so "kg·" lacks its operand at 3, one past the end, although the text has
// four bytes.
TEST(UnitExprTest, FailuresCarryCodeAndCharacterPosition) {
  using C = ParseCode;
  struct Case {
    const char* text;
    ParseCode code;
    size_t pos;
  };
  // An open bracket is reported at the innermost one left unclosed: in "m*(s*(kg)" the second is
  // closed, so the answer is 2. A bracketed exponent is reported at its bracket and an absent one
  // at the "^". "m^(-2147483648/-1)" is refused because 2147483648 does not fit a signed 32-bit
  // number.
  const Case cases[] = {
      {"kg m", C::BadChar, 2},
      {"kg * m", C::BadChar, 2},
      {" kg m ", C::BadChar, 2},  // positions are in the trimmed text
      {"%/s", C::BadChar, 0},
      {"*m", C::BadChar, 0},
      {"kg*/m", C::BadChar, 3},
      {"kg)", C::BadChar, 2},
      {".", C::BadChar, 0},
      {"1e999", C::BadChar, 0},
      {"m\xC3\xA9", C::BadChar, 1},                 // "mé"
      {"kg\xC2\xB7m m", C::BadChar, 4},             // "kg·m m"
      {"\xC2\xB7m", C::BadChar, 0},                 // "·m"
      {"2kg", C::MissingOperator, 1},
      {"kg(m)", C::MissingOperator, 2},
      {"m^2kg", C::MissingOperator, 3},
      {"m^2.5e1", C::MissingOperator, 5},
      {"kg*", C::MissingOperand, 3},
      {"kg\xC2\xB7", C::MissingOperand, 3},         // "kg·"
      {"()", C::MissingOperand, 1},
      {"m/", C::MissingOperand, 2},
      {"(kg", C::UnbalancedParen, 0},
      {"(kg m)", C::UnbalancedParen, 0},
      {"((kg)", C::UnbalancedParen, 0},
      {"m*(s*(kg)", C::UnbalancedParen, 2},
      {"m^(1/0)", C::BadExponent, 2},
      {"m^(2)", C::BadExponent, 2},
      {"m^(1/2", C::BadExponent, 2},
      {"m^( 1/2)", C::BadExponent, 2},
      {"m^-(1/x)", C::BadExponent, 3},
      {"m^(2147483648/1)", C::BadExponent, 2},
      {"m^(-2147483648/-1)", C::BadExponent, 2},
      {"m^1.", C::BadExponent, 3},
      {"m^-12.", C::BadExponent, 5},
      {"m^", C::BadExponent, 1},
      {"m^x", C::BadExponent, 1},
      {"m^-", C::BadExponent, 1},
      {"m^ 2", C::BadExponent, 1},
      {"m^.", C::BadExponent, 1},
      {"m^0.12345678901", C::BadExponent, 2},
      {"m^-0.12345678901", C::BadExponent, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_unit_expr(c.text);
    // The tree text is built only if the parse succeeds by mistake; on the expected path *r is not
    // touched.
    ASSERT_FALSE(r.ok()) << debug_text(*r);
    EXPECT_EQ(r.error().code, c.code) << to_text(r.error());
    EXPECT_EQ(r.error().pos, c.pos) << to_text(r.error());
  }
}

// Unit texts are short in practice, but a hostile document must get an answer,
// not a stack overflow, both when parsing and when the tree is freed.
TEST(UnitExprTest, DeepNestingAndLongChainsDoNotRecurse) {
  // Deep enough that one call frame per bracket or per operator could exhaust the stack.
  const size_t n = 100000;
  std::string nested = std::string(n, '(') + "m" + std::string(n, ')');
  auto r = parse_unit_expr(nested);
  ASSERT_TRUE(r.ok());
  // The brackets take positions 0 to 99999 and leave no node behind, so the tree is a single name
  // at 100000.
  EXPECT_EQ(debug_text(*r), "Name(m@100000)");

  // Unlike the brackets, this chain yields a real tree, 100000 products deep along its left side,
  // so freeing it is tested too.
  std::string chain = "m";
  for (size_t i = 0; i < n; ++i) chain += "*m";
  auto c = parse_unit_expr(chain);
  ASSERT_TRUE(c.ok());
  // The first "m" is the deepest leaf on the left, so reaching it at position 0 shows that the
  // whole chain was kept in order.
  EXPECT_EQ(leftmost_pos(*c), 0u);

  auto u = parse_unit_expr(std::string(n, '(') + "m");
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().code, ParseCode::UnbalancedParen);
  // None of the brackets is closed, and the innermost is the last of them, at index n - 1.
  EXPECT_EQ(u.error().pos, n - 1);
}

}  // namespace
}  // namespace kivo_core::units::expr
