// Dimension inference of residual rows over small resolved expressions.
#include "kivo_core/units/residual.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo_core::units::residual {
namespace {

using E = UnitError;

// The ids differ from one another, so each symbol has its own key in symbol_units(). F and N are
// both dimensionless; keeping them apart lets a case use one as the base and the other as the
// exponent of a power.
const SymId X{0};  // m
const SymId T{1};  // K
const SymId F{2};  // dimensionless
// Left out of symbol_units(), which makes it wild: "y + x" takes the metre from x, while "y * x"
// stays wild and prints as "*".
const SymId Y{3};  // no declared unit
const SymId P{4};  // Pa
const SymId S{5};  // s
const SymId N{6};  // dimensionless, used as an exponent

// Builds a new registry without extra definitions on each call and returns a copy of the
// dimension, so nothing refers to the temporary registry afterwards. Neither result is checked
// before it is used, so pass only texts that the built-in tables can resolve.
Dim dim_of(const char* unit) { return registry::Units::create({})->resolve(unit)->dim; }

// Built once on the first call and then shared by reference. Dim values from here and from
// dim_of() come from different registry objects, yet the tests compare them by value.
const SymbolUnits& symbol_units() {
  static const SymbolUnits u = [] {
    auto reg = *registry::Units::create({});
    return SymbolUnits{{X, *reg.resolve("m")},  {T, *reg.resolve("K")}, {F, *reg.resolve("1")},
                       {P, *reg.resolve("Pa")}, {S, *reg.resolve("s")}, {N, *reg.resolve("1")}};
  }();
  return u;
}

RExpr x() { return RExpr::sym(X); }
RExpr c(double v) { return RExpr::constant(v); }
RExpr call(std::string name, std::vector<RExpr> args) {
  return RExpr::call(std::move(name), std::move(args));
}

// Each row goes through dim_of_impl and its outcome is compared as text, so the cases fix the
// wording of errors along with the inferred dimension.
TEST(ResidualTest, InfersDimensionsAndFirstErrors) {
  struct Case {
    const char* what;
    RExpr e;
    // Passed on as strict_deriv. Only the rate of a dimensionless symbol depends on it: der(f) is
    // "1" when this is false and "1/s" when it is true.
    bool strict;
    // Either the dimension text or the error text.
    std::string want;
    // Tells which kind of text `want` holds, and so which branch of the loop below checks the
    // case.
    bool ok;
  };
  const Dim m = dim_of("m");
  const Dim pa = dim_of("Pa");
  const Dim d1 = Dim::dimensionless();
  // The order of the arguments shows in the message. For a sum, the left operand's dimension comes
  // first; for a function that needs a plain number, the argument's dimension comes first and "1"
  // second, as in exp(p).
  const auto mismatch = [](Dim a, Dim b) { return to_text(E(E::Mismatch{a, b})); };
  // The error names the dimension of the base, not the exponent, so x^0.5 and x^n give the same
  // text.
  const std::string nip_m = to_text(E(E::NonIntegerPower{"m"}));
  // A constant exponent multiplies the powers: x^-2 turns m into 1/m^2. It must be a whole number
  // even where the product would be whole, so (x*x)^0.5 fails on m^2, whereas sqrt(x) may halve
  // the power to m^(1/2), and sqrt(x)*sqrt(x) is back at m and can be subtracted from x. An
  // exponent of 0 gives "1" even for the wild y, while the non-constant exponent in y^n leaves the
  // result wild.
  const Case cases[] = {
      {"x + 0", RExpr::add(x(), c(0)), false, "m", true},
      {"0 - x", RExpr::sub(c(0), x()), false, "m", true},
      {"x + 1", RExpr::add(x(), c(1)), false, mismatch(m, d1), false},
      {"x - t", RExpr::sub(x(), RExpr::sym(S)), false, mismatch(m, dim_of("s")), false},
      {"y + x", RExpr::add(RExpr::sym(Y), x()), false, "m", true},
      {"y + y", RExpr::add(RExpr::sym(Y), RExpr::sym(Y)), false, "*", true},
      {"-x", RExpr::neg(x()), false, "m", true},
      {"true", RExpr::boolean(true), false, "1", true},
      {"der(T)", RExpr::der(T), false, "K/s", true},
      {"der(T, 2)", RExpr::der(T, 2), false, "K/s^2", true},
      {"der(f)", RExpr::der(F), false, "1", true},
      {"der(f) strict", RExpr::der(F), true, "1/s", true},
      {"der(y)", RExpr::der(Y), true, "*", true},
      {"x * p / t", RExpr::div(RExpr::mul(x(), RExpr::sym(P)), RExpr::sym(S)), false,
       "kg/s^3", true},
      {"y * x", RExpr::mul(RExpr::sym(Y), x()), false, "*", true},
      {"x^2", RExpr::pow(x(), c(2)), false, "m^2", true},
      {"x^-2 as a negated constant", RExpr::pow(x(), RExpr::neg(c(2))), false, "1/m^2", true},
      {"x^0", RExpr::pow(x(), c(0)), false, "1", true},
      {"y^0", RExpr::pow(RExpr::sym(Y), c(0)), false, "1", true},
      {"x^0.5", RExpr::pow(x(), c(0.5)), false, nip_m, false},
      {"(x*x)^0.5", RExpr::pow(RExpr::mul(x(), x()), c(0.5)), false,
       to_text(E(E::NonIntegerPower{"m^2"})), false},
      {"x^n", RExpr::pow(x(), RExpr::sym(N)), false, nip_m, false},
      {"f^n", RExpr::pow(RExpr::sym(F), RExpr::sym(N)), false, "1", true},
      {"y^n", RExpr::pow(RExpr::sym(Y), RExpr::sym(N)), false, "*", true},
      {"x^1e300 exceeds 32 bits", RExpr::pow(RExpr::mul(x(), x()), c(1e300)), false,
       to_text(E(E::NonIntegerPower{"m^2"})), false},
      {"sqrt(x)", call("sqrt", {x()}), false, "m^(1/2)", true},
      {"sqrt()", call("sqrt", {}), false, "*", true},
      {"sqrt(x)*sqrt(x) - x",
       RExpr::sub(RExpr::mul(call("sqrt", {x()}), call("sqrt", {x()})), x()), false, "m", true},
      {"exp(p)", call("exp", {RExpr::sym(P)}), false, mismatch(pa, d1), false},
      {"exp(y)", call("exp", {RExpr::sym(Y)}), false, "*", true},
      {"log10(f, p)", call("log10", {RExpr::sym(F), RExpr::sym(P)}), false, mismatch(pa, d1),
       false},
      {"sin()", call("sin", {}), false, "1", true},
      {"abs(x, p)", call("abs", {x(), RExpr::sym(P)}), false, "m", true},
      {"abs()", call("abs", {}), false, "1", true},
      {"min(1, x)", call("min", {c(1), x()}), false, "m", true},
      {"min(x, 1)", call("min", {x(), c(1)}), false, mismatch(m, d1), false},
      {"max(x, x)", call("max", {x(), x()}), false, "m", true},
      {"max(y, x, p)", call("max", {RExpr::sym(Y), x(), RExpr::sym(P)}), false, "*", true},
      {"max(x, p)", call("max", {x(), RExpr::sym(P)}), false, mismatch(m, pa), false},
      {"min()", call("min", {}), false, "1", true},
      {"atan2(x, x)", call("atan2", {x(), x()}), false, "1", true},
      {"atan2(y, x)", call("atan2", {RExpr::sym(Y), x()}), false, "*", true},
      {"atan2(x, p)", call("atan2", {x(), RExpr::sym(P)}), false, mismatch(m, pa), false},
      {"atan2(x)", call("atan2", {x()}), false, to_text(E(E::UnsupportedCall{"atan2"})), false},
      {"floor(x)", call("floor", {x()}), false, to_text(E(E::UnsupportedCall{"floor"})), false},
      {"sign(x)", call("sign", {x()}), false, to_text(E(E::UnsupportedCall{"sign"})), false},
      {"empty name", call("", {}), false, to_text(E(E::UnsupportedCall{""})), false},
      {"if c then x else 0", RExpr::if_else(RExpr::boolean(true), x(), c(0)), false, "m", true},
      {"if c then y else x", RExpr::if_else(RExpr::boolean(true), RExpr::sym(Y), x()), false, "m",
       true},
      {"if c then x else p", RExpr::if_else(RExpr::boolean(true), x(), RExpr::sym(P)), false,
       mismatch(m, pa), false},
      // A comparison condition and a non-constant exponent are not examined.
      {"if x > 0 then x else 0",
       RExpr::if_else(call(">", {x(), c(0)}), x(), c(0)), false, "m", true},
      {"f^floor(n)", RExpr::pow(RExpr::sym(F), call("floor", {RExpr::sym(N)})), false, "1", true},
      {"opaque derivative",
       RExpr::opaque_derivative("h_pT", {RExpr::sym(P), RExpr::sym(T)}, P, 0), false,
       to_text(E(E::OpaqueDerivative{"h_pT"})), false},
      // The first error in evaluation order wins: the left operand's, and a
      // node's own failure before anything to its right.
      {"floor(x) + (x + t)",
       RExpr::add(call("floor", {x()}), RExpr::add(x(), RExpr::sym(T))), false,
       to_text(E(E::UnsupportedCall{"floor"})), false},
      {"(x + t) * floor(x)",
       RExpr::mul(RExpr::add(x(), RExpr::sym(T)), call("floor", {x()})), false,
       mismatch(m, dim_of("K")), false},
      {"max(sign(x), exp(p))", call("max", {call("sign", {x()}), call("exp", {RExpr::sym(P)})}),
       false, to_text(E(E::UnsupportedCall{"sign"})), false},
  };
  // SCOPED_TRACE adds the case's name to a failure message. A failed ASSERT returns from the whole
  // test body, so the cases after it are not run.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Time is given as the second, which is why der(T, 2) reads K/s^2. The `lengths` argument
    // keeps its null default, so constants carry no power of the metre here.
    auto r = dim_of_impl(tc.e, symbol_units(), dim_of("s"), tc.strict);
    if (tc.ok) {
      // The outcome must be settled before the next line reads *r, which holds a dimension only on
      // success. The streamed error text is built only when the assertion fails.
      ASSERT_TRUE(r.ok()) << to_text(r.error());
      EXPECT_EQ(dim::to_text(*r), tc.want);
    } else {
      ASSERT_FALSE(r.ok()) << dim::to_text(*r);
      EXPECT_EQ(to_text(r.error()), tc.want);
    }
  }
}

// The same row der(f) - f is put through both checkers, so the strict rule alone makes the
// difference.
TEST(ResidualTest, CheckersAndEquationText) {
  const Dim s = dim_of("s");
  // Without the strict rule the rate is dimensionless and 1 - 1 fits; with it the left side is 1/s
  // and the right side is 1, which gives the mismatch below.
  const RExpr der_f = RExpr::sub(RExpr::der(F), RExpr::sym(F));
  EXPECT_TRUE(check_residual(der_f, symbol_units(), s).ok());
  auto strict = check_residual_strict_deriv(der_f, symbol_units(), s);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(to_text(EquationDimError{3, strict.error()}),
            "equation 3: dimension mismatch: 1/s vs 1");
  // The row's own dimension does not matter, only that it is consistent.
  EXPECT_TRUE(check_residual(RExpr::sym(P), symbol_units(), s).ok());

  // An unsupported call is a different kind of failure from a clash of dimensions:
  // is_unestablished() lets a caller tell that the dimension could not be worked out.
  auto floor = check_residual(call("floor", {x()}), symbol_units(), s);
  ASSERT_FALSE(floor.ok());
  EXPECT_TRUE(floor.error().is_unestablished());
}

// Guards the explicit stack of dim_of_impl: one call frame per level could exhaust the thread's
// stack at this depth. The row is also freed when the test ends, so its destruction has to cope
// with the same depth.
TEST(ResidualTest, DeepRowsDoNotRecurse) {
  // x + (x + (x + ... + t)): the mismatch sits at the bottom of the chain.
  const size_t depth = 100000;
  RExpr e = RExpr::sym(S);
  // Each turn makes the former row the right operand of a new sum, so the first S ends up
  // innermost and the walk must go through the full depth before it can compare anything.
  for (size_t i = 0; i < depth; ++i) e = RExpr::add(x(), std::move(e));
  auto r = dim_of_impl(e, symbol_units(), dim_of("s"), false);
  ASSERT_FALSE(r.ok());
  // The innermost sum is x + S, so the metre from the left comes before the second from the right.
  // Children are evaluated before their node, so no outer sum can report first.
  EXPECT_EQ(r.error(), E(E::Mismatch{dim_of("m"), dim_of("s")}));
}

}  // namespace
}  // namespace kivo_core::units::residual
