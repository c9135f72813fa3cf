// The unit registry: built-in units, name lookup with exponents and prefixes,
// affine units, declarations, conversion, and the exact error texts.
#include "kivo_core/units/registry.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_core/units/table.hpp"

namespace kivo_core::units::registry {
namespace {

using expr::ParseCode;

// A function-local static is built once, on first use, and handed out as a const reference, so the
// tests share one registry and none can change it for another. Creating it from an empty
// declaration list leaves just the built-in units.
const Units& builtin() {
  static const Units u = *Units::create({});
  return u;
}

// Lets a test ask for the error directly. A text that unexpectedly resolves throws instead of
// returning a made-up error, and the exception ends the whole calling test, not just one row of
// its table.
UnitError resolve_error(const Units& u, std::string_view text) {
  auto r = u.resolve(text);
  if (r.ok()) throw std::logic_error("unit text resolved: " + std::string(text));
  return r.error();
}

// Drops the registry that build returns beside the errors. A bad declaration does not stop the
// build, so the list can hold several errors, in declaration order.
std::vector<UnitError> build_errors(std::vector<UnitDecl> decls) {
  return Units::build(decls).errors;
}

// The size check comes before the index, so an empty list is never read, and a second, unexpected
// error cannot hide behind the first.
UnitError only_error(std::vector<UnitDecl> decls) {
  auto errors = build_errors(std::move(decls));
  if (errors.size() != 1) throw std::logic_error("expected exactly one build error");
  return errors[0];
}

TEST(RegistryTest, BuiltinUnitsHaveTheirScaleOffsetAndDimension) {
  struct Case {
    const char* name;
    double scale, offset;
    const char* dim;
  };
  // A value in the base unit is value * scale + offset, so the offset is stated in kelvin. For
  // degF, 32 gives (32 + 459.67) * 5/9 = 273.15. Angles count as dimensionless, which is why lm
  // has the same dimension as cd.
  const Case cases[] = {
      {"kg", 1, 0, "kg"},
      {"m", 1, 0, "m"},
      {"s", 1, 0, "s"},
      {"A", 1, 0, "A"},
      {"K", 1, 0, "K"},
      {"mol", 1, 0, "mol"},
      {"cd", 1, 0, "cd"},
      {"g", 1e-3, 0, "kg"},
      {"L", 1e-3, 0, "m^3"},
      {"l", 1e-3, 0, "m^3"},
      {"min", 60, 0, "s"},
      {"h", 3600, 0, "s"},
      {"d", 86400, 0, "s"},
      {"rad", 1, 0, "1"},
      {"sr", 1, 0, "1"},
      {"%", 0.01, 0, "1"},
      {"Hz", 1, 0, "1/s"},
      {"N", 1, 0, "kg*m/s^2"},
      {"J", 1, 0, "kg*m^2/s^2"},
      {"W", 1, 0, "kg*m^2/s^3"},
      {"Pa", 1, 0, "kg/m/s^2"},
      {"C", 1, 0, "s*A"},
      {"V", 1, 0, "kg*m^2/s^3/A"},
      {"ohm", 1, 0, "kg*m^2/s^3/A^2"},
      {"S", 1, 0, "s^3*A^2/kg/m^2"},
      {"T", 1, 0, "kg/s^2/A"},
      {"H", 1, 0, "kg*m^2/s^2/A^2"},
      {"F", 1, 0, "s^4*A^2/kg/m^2"},
      {"Wb", 1, 0, "kg*m^2/s^2/A"},
      {"lx", 1, 0, "cd/m^2"},
      {"lm", 1, 0, "cd"},
      {"Bq", 1, 0, "1/s"},
      {"Gy", 1, 0, "m^2/s^2"},
      {"Sv", 1, 0, "m^2/s^2"},
      {"kat", 1, 0, "mol/s"},
      {"bar", 1e5, 0, "kg/m/s^2"},
      {"degC", 1, 273.15, "K"},
      {"degF", 5.0 / 9.0, 459.67 * 5 / 9, "K"},
      {"1", 1, 0, "1"},
      {"-", 1, 0, "1"},
      {"", 1, 0, "1"},
  };
  // The loop below only proves that the listed names exist. The count also fails the test when a
  // built-in is added without a row here. The spellings "1", "-" and the empty text count as
  // entries of their own.
  EXPECT_EQ(builtin().units().size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Unit* u = builtin().find(c.name);
    // The assertion has to end the test here, because the next lines read through the pointer.
    ASSERT_NE(u, nullptr);
    EXPECT_DOUBLE_EQ(u->scale, c.scale);
    EXPECT_DOUBLE_EQ(u->offset, c.offset);
    EXPECT_EQ(dim::to_text(u->dim), c.dim);
  }
  // Anchors record how declarations were understood, and this registry was created without any.
  EXPECT_TRUE(builtin().anchors().empty());
}

TEST(RegistryTest, ResolvesCompoundNamesPrefixesAndExponents) {
  struct Case {
    const char* text;
    double scale;
    const char* dim;
  };
  // Products and quotients group from the left: J/kg*K is (J/kg)*K, with K on top, while the
  // brackets in kJ/(kg*K) keep it below. A prefix binds before a power, so cm^2 is (1e-2)^2 = 1e-4
  // and km^0.5 is the square root of 1000. Trailing digits are an exponent: h2 is 3600 * 3600 s^2,
  // and m0 is dimensionless. With dd the prefix gives 0.1 * 86400 = 8640 s.
  const Case cases[] = {
      {"kJ/(kg*K)", 1000, "m^2/s^2/K"},
      {"J/kg*K", 1, "m^2*K/s^2"},
      {"W/m/K", 1, "kg*m/s^3/K"},
      {"km", 1000, "m"},
      {"dam", 10, "m"},  // deca is tried before deci
      {"dd", 8640, "s"},
      {"cd", 1, "cd"},  // the candela, not a centi-day
      {"mm", 1e-3, "m"},
      {"um", 1e-6, "m"},
      {"ms", 1e-3, "s"},
      {"min", 60, "s"},
      {"hPa", 100, "kg/m/s^2"},
      {"MW", 1e6, "kg*m^2/s^3"},
      {"kmol/m^3", 1000, "mol/m^3"},
      {"Ykat", 1e24, "mol/s"},
      {"kg", 1, "kg"},
      {"g/s", 1e-3, "kg/s"},
      {"m2", 1, "m^2"},
      {"s3", 1, "s^3"},
      {"m0", 1, "1"},
      {"h2", 3600.0 * 3600.0, "s^2"},
      {"cm^2", 1e-4, "m^2"},
      {"%", 0.01, "1"},
      {" % ", 0.01, "1"},
      {"", 1, "1"},
      {"-", 1, "1"},
      {"1", 1, "1"},
      {"  kg  ", 1, "kg"},
      {"1e-3*kg", 1e-3, "kg"},
      {"60*s", 60, "s"},
      {"m^(1/2)", 1, "m^(1/2)"},
      {"m^0.5", 1, "m^(1/2)"},
      {"km^0.5", std::sqrt(1000.0), "m^(1/2)"},
      {"m^-1", 1, "1/m"},
      {"m^(1/3)*m^(1/3)*m^(1/3)", 1, "m"},
      {"(m^2)^0.5", 1, "m"},
      {"kg\xC2\xB7m/s^2", 1, "kg*m/s^2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = builtin().resolve(c.text);
    ASSERT_TRUE(r.ok()) << to_text(r.error());
    EXPECT_DOUBLE_EQ(r->scale, c.scale);
    // An offset has no meaning once units are multiplied, so every text in this table must come
    // out with none.
    EXPECT_EQ(r->offset, 0.0);
    EXPECT_EQ(dim::to_text(r->dim), c.dim);
  }
  // Exactness, not just the text form.
  EXPECT_EQ(builtin().resolve("m^(1/3)*m^(1/3)*m^(1/3)")->dim, builtin().resolve("m")->dim);
  // The decimal has to be stored as the same rational as the written ratio; a rounded
  // floating-point exponent would break cancellation between units.
  EXPECT_EQ(builtin().resolve("m^0.5")->dim, builtin().resolve("m^(1/2)")->dim);
}

TEST(RegistryTest, ResolveFailures) {
  using E = UnitError;
  struct Case {
    const char* text;
    UnitError want;
  };
  // Positions count characters, not bytes: the middle dot takes two bytes but one position, so x
  // in the third undefined case stands at 3. An affine unit is named itself when a prefix or power
  // touches it directly, and is called "expression" when a product or quotient contains it. The
  // first overflow row needs the exponent 2147483647 + 1; in the second, adding the two fractions
  // needs a denominator near 4.6e18.
  const Case cases[] = {
      // A stem that is no unit ends the search: no prefix is tried.
      {"cm2", E::Undefined{"cm2", 0}},
      {"x2", E::Undefined{"x2", 0}},
      // Too long to be an exponent, so read as prefix plus rest.
      {"m99999999999", E::Undefined{"m99999999999", 0}},
      {"M", E::Undefined{"M", 0}},
      {"foo*bar", E::Undefined{"foo", 0}},
      {"m*foo", E::Undefined{"foo", 2}},
      {"kg\xC2\xB7x", E::Undefined{"x", 3}},
      {"%/s", E::Parse{{ParseCode::BadChar, "%/s", 0}}},
      {"degC/s", E::AffineInCompound{"expression", 0}},
      {"s*degF", E::AffineInCompound{"expression", 0}},
      {"m/(s*degC)^2", E::AffineInCompound{"expression", 3}},
      {"kdegC", E::AffineInCompound{"degC", 0}},
      {"m*degC2", E::AffineInCompound{"degC", 2}},
      {"degC^2", E::AffineInCompound{"degC", 0}},
      {"(degC)^2", E::AffineInCompound{"degC", 1}},
      {"(degC/1)^2", E::AffineInCompound{"expression", 1}},
      // Dimension exponents that leave 32 bits are refused, not wrapped.
      {"m^(2147483647/1)*m", E::Parse{{ParseCode::BadExponent, "m^(2147483647/1)*m", 0}}},
      {"s/m^(1/2147483647)/m^(1/2147483646)",
       E::Parse{{ParseCode::BadExponent, "s/m^(1/2147483647)/m^(1/2147483646)", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    UnitError got = resolve_error(builtin(), c.text);
    // Equality covers the kind of error, the quoted text and the position, so a correct message
    // pointing at the wrong place still fails.
    EXPECT_EQ(got, c.want) << to_text(got);
  }
}

TEST(RegistryTest, AffineUnitsConvert) {
  const Units& u = builtin();
  struct Case {
    double value;
    const char *from, *to;
    double want;
  };
  // Conversion goes through the base unit. For 212 degF, (212 + 459.67) * 5/9 = 373.15 K, and
  // taking off 273.15 leaves 100 degC. For 3.6 km/h, 3.6 * 1000 / 3600 = 1 m/s. At -40 the two
  // temperature scales meet, so an error in either offset shows.
  const Case cases[] = {
      {32, "degF", "degC", 0},
      {212, "degF", "degC", 100},
      {100, "degC", "degF", 212},
      {0, "degC", "K", 273.15},
      {-40, "degC", "degF", -40},
      {1, "km", "m", 1000},
      {3.6, "km/h", "m/s", 1},
      {1, "bar", "kPa", 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " " << c.from << " -> " << c.to);
    // Both results are dereferenced unchecked, so a new row may only use texts that resolve.
    auto r = Units::convert(c.value, *u.resolve(c.from), *u.resolve(c.to));
    ASSERT_TRUE(r.ok()) << to_text(r.error());
    // The tolerance is relative above 1 and absolute below it. A purely relative one would shrink
    // to zero for the row that expects 0 and demand an exact result.
    EXPECT_NEAR(*r, c.want, 1e-12 * std::max(1.0, std::abs(c.want)));
  }
  auto bad = Units::convert(1, *u.resolve("m"), *u.resolve("s"));
  ASSERT_FALSE(bad.ok());
  // The source dimension comes first and the target second, an order the message text depends on.
  EXPECT_EQ(bad.error(), UnitError(UnitError::Mismatch{*Dim::base("m"), *Dim::base("s")}));
}

TEST(RegistryTest, ErrorTexts) {
  using E = UnitError;
  const Units& u = builtin();
  const char* bad_exp =
      "exponent after `^` must be an exact rational: an integer, a finite decimal (0.5), or a "
      "parenthesised integer ratio ((1/2)); this one is not exactly representable";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Neither a negative nor a NaN scale is refused at declaration; only a zero one is. These two
  // units therefore reach the power step, where -2 to the 1/2 and NaN squared have no real result.
  // Their base "1" keeps them dimensionless, so the factor alone causes the error.
  auto odd = *Units::create(std::vector<UnitDecl>{{"nf", "1", -2, 0}, {"nanu", "1", nan, 0}});
  struct Case {
    const char* what;
    UnitError error;
    std::string want;
  };
  // The caret line is indented by two spaces plus the character position. Outer blanks are cut
  // first, so " kg m " is shown as "kg m" with the inner blank, at position 2, marked after four
  // spaces. A missing operand is marked just past the end: position 3 for "kg*".
  const Case cases[] = {
      {"undefined token", E::Parse{{ParseCode::UndefinedToken, "kg", 0}},
       "unit name is not defined\n  kg\n  ^"},
      {"unbalanced", resolve_error(u, "(kg"), "unbalanced parenthesis\n  (kg\n  ^"},
      {"bad char", resolve_error(u, " kg m "),
       "character is not part of the unit grammar\n  kg m\n    ^"},
      {"bad char after a middle dot", resolve_error(u, "kg\xC2\xB7m m"),
       "character is not part of the unit grammar\n  kg\xC2\xB7m m\n      ^"},
      {"missing operand", resolve_error(u, "kg*"), "operator without an operand\n  kg*\n     ^"},
      {"missing operator", resolve_error(u, "2kg"),
       "two operands without an operator\n  2kg\n   ^"},
      {"bad exponent", resolve_error(u, "m^(1/0)"), std::string(bad_exp) + "\n  m^(1/0)\n    ^"},
      {"undefined", resolve_error(u, "m/foo"), "unit definition is not reducible\n  foo\n    ^"},
      {"contradicts", only_error({{"kPa", "m", 1000, 0}}),
       "declaration `kPa` contradicts its definition `m`: kg/m/s^2 vs m"},
      {"affine in product", resolve_error(u, "degC/s"),
       "affine unit `expression` cannot appear inside a compound expression"},
      {"affine prefixed", resolve_error(u, "kdegC"),
       "affine unit `degC` cannot appear inside a compound expression"},
      {"negative factor", resolve_error(odd, "nf^0.5"),
       "a non-integer power cannot be applied to a dimensional quantity (`negative factor -2 "
       "raised to 1/2`)"},
      {"not a real factor", resolve_error(odd, "nanu^2"),
       "a non-integer power cannot be applied to a dimensional quantity (`NaN ^ 2 is not a real "
       "factor`)"},
      {"unsupported call", E::UnsupportedCall{"floor"},
       "unsupported function `floor` in a unit expression"},
      {"opaque derivative", E::OpaqueDerivative{"h_pT"},
       "the dimension of the opaque property derivative `h_pT` cannot be established"},
      {"decl failed with base", only_error({{"x", " M/T", 1, 0}}),
       "declaration `x` (base=\" M/T\") does not reduce: "
        "unit definition is not reducible\n  M\n  ^"},
      {"decl failed without base", E::decl_failed("y", std::nullopt, E::ZeroScale{"y"}),
       "declaration `y` does not reduce: declaration `y` has `scale=\"0\"`, which is not a unit "
       "factor"},
      {"zero scale", only_error({{"zz", "m", 0, 0}}),
       "declaration `zz` has `scale=\"0\"`, which is not a unit factor"},
      {"mismatch", E::Mismatch{*Dim::base("m"), Dim::dimensionless()},
       "dimension mismatch: m vs 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(to_text(c.error), c.want);
    // Formatting goes through a separate entry point, and must give the same text when an error is
    // embedded in a longer message.
    EXPECT_EQ(fmt::format("{}", c.error), c.want);
  }
}

TEST(RegistryTest, IsUnestablishedFollowsDeclFailed) {
  using E = UnitError;
  const Dim m = *Dim::base("m");
  struct Case {
    const char* what;
    UnitError error;
    bool want;
  };
  // True means that no dimension could be worked out; false means that one is known but conflicts,
  // or that the declaration itself is at fault. The kind alone decides, so a mismatch of two equal
  // dimensions is still false. A failed declaration takes the answer of its cause through any
  // nesting: the last row goes down two levels to the zero scale.
  const Case cases[] = {
      {"parse", E::Parse{{ParseCode::BadChar, "x y", 1}}, true},
      {"undefined", E::Undefined{"x", 0}, true},
      {"non-integer power", E::NonIntegerPower{"m"}, true},
      {"unsupported call", E::UnsupportedCall{"floor"}, true},
      {"opaque derivative", E::OpaqueDerivative{"f"}, true},
      {"contradicts", E::Contradicts{"a", m, "s", *Dim::base("s")}, false},
      {"affine", E::AffineInCompound{"degC", 0}, false},
      {"zero scale", E::ZeroScale{"a"}, false},
      {"mismatch", E::Mismatch{m, m}, false},
      {"decl failed on undefined", E::decl_failed("a", "b", E::Undefined{"b", 0}), true},
      {"nested decl failed on zero scale",
       E::decl_failed("a", "b", E::decl_failed("b", std::nullopt, E::ZeroScale{"b"})), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.error.is_unestablished(), c.want);
  }
}

TEST(RegistryTest, Declarations) {
  using A = Anchor;
  // The offset is not compared in this table; a declared offset has its own test below.
  struct Want {
    double scale;
    const char* dim;
  };
  struct Case {
    const char* what;
    std::vector<UnitDecl> decls;
    const char* query;
    std::optional<Want> unit;  // what query resolves to; nothing: it fails
    std::vector<std::string> errors;
    std::optional<Anchor> anchor;  // of the last declaration's name
  };
  // A base supplies only the dimension. MPa declared on kPa with 1e6 is 1e6, not 1e6 * 1000, and
  // vel on foo/s is 5, without foo's factor 2. A base that is one dimension letter is read as that
  // dimension, but inside M/T the letters are unit names, and M is none. A refused declaration
  // leaves the earlier reading in force: kPa*s still gives 1000, and foo stays 2 m. The anchor
  // nevertheless describes the last attempt, except for a zero scale, which leaves none.
  const Case cases[] = {
      {"name read as SI expression", {{"kPa", std::nullopt, 1000, 0}}, "kPa",
       Want{1000, "kg/m/s^2"}, {}, A{A::SiName{}}},
      {"declared scale is absolute", {{"MPa", "kPa", 1e6, 0}}, "MPa", Want{1e6, "kg/m/s^2"}, {},
       A{A::Base{"kPa"}}},
      {"contradiction defines nothing", {{"kPa", "m", 1000, 0}}, "kPa*s", Want{1000, "kg/m/s"},
       {"declaration `kPa` contradicts its definition `m`: kg/m/s^2 vs m"},
       A{A::Unreducible{"definition `m` contradicts `kPa`"}}},
      {"P is power", {{"hp", "P", 745.7, 0}}, "hp", Want{745.7, "kg*m^2/s^3"}, {},
       A{A::Base{"P"}}},
      {"T is time, not tesla", {{"wk", "T", 604800, 0}}, "wk", Want{604800, "s"}, {},
       A{A::Base{"T"}}},
      {"N is amount, not newton", {{"lbmol", "N", 453.59237, 0}}, "lbmol", Want{453.59237, "mol"},
       {}, A{A::Base{"N"}}},
      {"J is energy", {{"kcal", "J", 4184, 0}}, "kcal", Want{4184, "kg*m^2/s^2"}, {},
       A{A::Base{"J"}}},
      {"Theta is temperature", {{"degR", "Theta", 5.0 / 9.0, 0}}, "degR", Want{5.0 / 9.0, "K"},
       {}, A{A::Base{"Theta"}}},
      {"L and M", {{"ft", "L", 0.3048, 0}, {"lb", " M ", 0.45359237, 0}}, "lb/ft",
       Want{0.45359237 / 0.3048, "kg/m"}, {}, A{A::Base{" M "}}},
      {"M/T is a unit text", {{"x", "M/T", 1, 0}}, "x", std::nullopt,
       {"declaration `x` (base=\"M/T\") does not reduce: "
        "unit definition is not reducible\n  M\n  ^"},
       A{A::Unreducible{"definition `M/T` is not reducible"}}},
      {"base does not parse", {{"x", "m s", 1, 0}}, "x", std::nullopt,
       {"declaration `x` (base=\"m s\") does not reduce: character is not part of the unit "
        "grammar\n  m s\n   ^"},
       A{A::Unreducible{"definition `m s` is not reducible"}}},
      {"zero scale with base", {{"zz", "m", 0, 0}}, "zz", std::nullopt,
       {"declaration `zz` has `scale=\"0\"`, which is not a unit factor"}, std::nullopt},
      {"zero scale without base keeps the prefix reading", {{"km", std::nullopt, 0, 0}}, "km",
       Want{1000, "m"}, {"declaration `km` has `scale=\"0\"`, which is not a unit factor"},
       std::nullopt},
      {"not an SI name, no base: silently nothing", {{"widget", std::nullopt, 2, 0}}, "widget",
       std::nullopt, {}, A{A::Unreducible{"`widget` is not an SI expression"}}},
      {"later replaces earlier", {{"foo", "m", 2, 0}, {"foo", "L", 3, 0}}, "foo", Want{3, "m"}, {},
       A{A::Base{"L"}}},
      // The name already reads as a unit when it is declared again.
      {"redefinition with another dimension contradicts", {{"foo", "m", 2, 0}, {"foo", "s", 3, 0}},
       "foo", Want{2, "m"}, {"declaration `foo` contradicts its definition `s`: m vs s"},
       A{A::Unreducible{"definition `s` contradicts `foo`"}}},
      {"replaces a built-in", {{"min", std::nullopt, 61, 0}}, "min", Want{61, "s"}, {},
       A{A::SiName{}}},
      {"later sees earlier", {{"foo", "m", 2, 0}, {"vel", "foo/s", 5, 0}}, "vel",
       Want{5, "m/s"}, {}, A{A::Base{"foo/s"}}},
      {"errors in order, the rest defined",
       {{"a1", "M/T", 1, 0}, {"zz", "s", 0, 0}, {"good", "m", 2, 0}}, "good", Want{2, "m"},
       {"declaration `a1` (base=\"M/T\") does not reduce: "
        "unit definition is not reducible\n  M\n  ^",
        "declaration `zz` has `scale=\"0\"`, which is not a unit factor"},
       A{A::Base{"m"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto built = Units::build(c.decls);
    std::vector<std::string> texts;
    for (const auto& e : built.errors) texts.push_back(to_text(e));
    // Comparing whole vectors checks the order and the number of errors as well as their texts.
    EXPECT_EQ(texts, c.errors);

    auto r = built.units.resolve(c.query);
    if (c.unit) {
      ASSERT_TRUE(r.ok()) << to_text(r.error());
      EXPECT_DOUBLE_EQ(r->scale, c.unit->scale);
      EXPECT_EQ(dim::to_text(r->dim), c.unit->dim);
    } else {
      EXPECT_FALSE(r.ok());
    }

    // Reads the last declaration, so each row needs at least one.
    const Anchor* a = built.units.anchor(c.decls.back().name);
    if (c.anchor) {
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(*a, *c.anchor);
    } else {
      EXPECT_EQ(a, nullptr);
    }

    // Where build keeps the good units beside the errors, create is all or nothing: one error
    // withholds the registry, and the error it returns is the same full list.
    auto created = Units::create(c.decls);
    EXPECT_EQ(created.ok(), c.errors.empty());
    if (!created.ok()) {
      EXPECT_EQ(created.error(), built.errors);
    }
  }
}

TEST(RegistryTest, DeclaredOffsetMakesAnAffineUnit) {
  // Worked through kelvin, 80 * 1.25 + 273.15 = 373.15, which is 100 degC.
  auto u = *Units::create(std::vector<UnitDecl>{{"degRe", "K", 1.25, 273.15}});
  auto c = Units::convert(80, *u.resolve("degRe"), *u.resolve("degC"));
  ASSERT_TRUE(c.ok());
  EXPECT_NEAR(*c, 100, 1e-12);
  // A declared offset brings the same ban on compounds as the built-in temperature units have.
  EXPECT_EQ(resolve_error(u, "degRe*s"), UnitError(UnitError::AffineInCompound{"expression", 0}));
}

}  // namespace
}  // namespace kivo_core::units::registry
