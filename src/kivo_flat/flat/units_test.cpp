// Tests of the dimension check (row and connection problems, strict and
// lenient modes) and of the declared-unit lookups.
#include "kivo_flat/flat/units.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "kivo_flat/diff/diff_test_support.hpp"

namespace kivo_flat::flat::units {
namespace {

using namespace kivo_flat::diff::testing;

// The registry is built once, from no declarations, so the texts used here must be units it knows
// by itself.
Unit unit(std::string_view text) {
  static const Units registry = Units::create({}).value();
  return registry.resolve(text).value();
}

// Sets or clears KIVO_UNIT_STRICT for one scope.
struct StrictEnv {
  // A null value clears the variable, while an empty string sets it to an empty value, which still
  // counts as present. The last setenv argument makes it overwrite an existing value.
  explicit StrictEnv(const char* value) {
    if (value) setenv("KIVO_UNIT_STRICT", value, 1); else unsetenv("KIVO_UNIT_STRICT");
  }
  // Clears the variable instead of restoring an earlier value, so a setting from outside the test
  // process does not survive the first scope.
  ~StrictEnv() { unsetenv("KIVO_UNIT_STRICT"); }
};

// Symbols of two connected components. f and w get no declared unit on purpose, to act as wild
// symbols in rows and pairs.
struct Model {
  Flat flat;
  SymId len, dur, f, pa, pb, ta, tb, w;
  Model() {
    len = flat.symbols.intern({"a", "len"});
    dur = flat.symbols.intern({"a", "dur"});
    f = flat.symbols.intern("f");
    pa = flat.symbols.intern({"a", "p"});
    pb = flat.symbols.intern({"b", "p"});
    ta = flat.symbols.intern({"a", "T"});
    tb = flat.symbols.intern({"b", "T"});
    w = flat.symbols.intern({"b", "w"});
    flat.declared_units.insert({len, unit("m")});
    flat.declared_units.insert({dur, unit("s")});
    flat.declared_units.insert({pa, unit("bar")});
    flat.declared_units.insert({pb, unit("Pa")});
    flat.declared_units.insert({ta, unit("degC")});
    flat.declared_units.insert({tb, unit("K")});
  }
};

TEST(DimensionCheck, RowAndConnectionProblems) {
  Model m;
  auto S = [](SymId s) { return RExpr::sym(s); };
  // The factor 2 has no dimension, so both sides of the difference are in m.
  m.flat.push_eq(sub(S(m.len), mul(C(2), S(m.len))));         // fine
  m.flat.push_eq(call("mystery", {S(m.len), S(m.dur)}));       // no rule: skipped
  m.flat.push_eq(sub(S(m.len), RExpr::der(m.len)));            // m vs m/s
  m.flat.push_eq(sub(S(m.f), S(m.w)));                         // undeclared: wild
  m.flat.push_eq(add(S(m.len), S(m.dur)));                     // m vs s at row 4
  // The first two pairs clash although each has one dimension (bar and Pa, degC and K). The third
  // is skipped because w has no unit, and the last compares a unit with itself.
  m.flat.connected_pairs = {{m.pa, m.pb}, {m.ta, m.tb}, {m.pa, m.w}, {m.len, m.len}};
  // Row problems come before pair problems, each group in the order of its input. The row numbers
  // are zero-based positions in eqs, so the skipped rows still count.
  const std::vector<std::string> expected = {
      "equation 2: dimension mismatch: m vs m/s",
      "equation 4: dimension mismatch: m vs s",
      "connected `a.p` and `b.p` declare different units",
      "connected `a.T` and `b.T` declare different units",
  };
  {
    StrictEnv env(nullptr);
    ASSERT_TRUE(check_dimensions(m.flat).ok());
    EXPECT_EQ(m.flat.dimension_problems, expected);
  }
  // Both values must be strict, since only the presence of the variable is tested: neither "0" nor
  // an empty value switches it off.
  for (const char* value : {"0", ""}) {
    SCOPED_TRACE(value);
    StrictEnv env(value);
    // A marker that no check produces, to show below that a strict failure does not touch the
    // list.
    m.flat.dimension_problems = {"kept"};
    auto r = check_dimensions(m.flat);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(to_text(r.error()),
              "4 dimensional problem(s):\n  equation 2: dimension mismatch: m vs m/s\n"
              "  equation 4: dimension mismatch: m vs s\n"
              "  connected `a.p` and `b.p` declare different units\n"
              "  connected `a.T` and `b.T` declare different units");
    EXPECT_EQ(m.flat.dimension_problems, std::vector<std::string>{"kept"});
  }
}

TEST(DimensionCheck, CleanModelsPassAndReplaceTheProblems) {
  // Strict mode is on for the whole test, so each ok result also proves that no problem was found.
  StrictEnv env("1");
  Flat empty;
  // The old entry must go even though the model has no units and no rows: a passing check stores
  // its empty list.
  empty.dimension_problems = {"old"};
  ASSERT_TRUE(check_dimensions(empty).ok());
  EXPECT_TRUE(empty.dimension_problems.empty());

  Model m;
  m.flat.push_eq(call("mystery", {RExpr::sym(m.len)}));
  m.flat.push_eq(RExpr::opaque_derivative("g", {RExpr::sym(m.len)}, m.len, 0));
  m.flat.connected_pairs = {{m.len, m.len}};
  ASSERT_TRUE(check_dimensions(m.flat).ok());
  EXPECT_TRUE(m.flat.dimension_problems.empty());
}

TEST(DeclaredUnit, FirstInstanceTypeAndUnitText) {
  kivo_hir::Hir hir;
  kivo_syntax::ast::TypeDef pressure;
  pressure.name = "Pressure";
  pressure.unit = "bar";
  kivo_syntax::ast::TypeDef odd;
  odd.name = "Odd";
  odd.unit = "furlongs";
  kivo_syntax::ast::TypeDef bare;
  bare.name = "Bare";
  // TypeId values index this list: 0 is Pressure, 1 is Odd and 2 is Bare. The variables below
  // refer to them by these numbers.
  hir.types = {pressure, odd, bare};
  kivo_hir::Model pipe;
  pipe.name = "Pipe";
  auto var = [](std::string name, std::optional<uint32_t> ty) {
    kivo_hir::Var v;
    v.name = std::move(name);
    if (ty) v.ty = kivo_core::TypeId(*ty);
    return v;
  };
  pipe.vars = {var("p", 0), var("q", 1), var("r", 2), var("s", std::nullopt)};
  kivo_hir::Model valve;
  valve.name = "Valve";
  kivo_hir::Model sys;
  sys.name = "Plant";
  sys.kind = kivo_hir::ModelKind::System;
  kivo_hir::Instance i1;
  i1.name = "a";
  i1.model = kivo_core::ModelId(0);
  kivo_hir::Instance i2;
  i2.name = "b";
  i2.model = kivo_core::ModelId(1);
  kivo_hir::Instance i3 = i1;  // a second instance named a, of another model
  i3.model = kivo_core::ModelId(1);
  sys.instances = {i1, i2};
  // The order must match the ModelId values above: 0 is Pipe, 1 is Valve, and the system itself is
  // at 2.
  hir.models = {pipe, valve, sys};

  const auto bar = declared_unit(hir, hir.models[2], "a", "p");
  ASSERT_TRUE(bar.has_value());
  EXPECT_EQ(*bar, unit("bar"));
  EXPECT_EQ(declared_unit(hir, hir.models[2], "zz", "p"), std::nullopt);
  EXPECT_EQ(declared_unit(hir, hir.models[2], "a", "q"), std::nullopt);  // unknown unit text
  EXPECT_EQ(declared_unit(hir, hir.models[2], "a", "r"), std::nullopt);  // type without unit
  EXPECT_EQ(declared_unit(hir, hir.models[2], "a", "s"), std::nullopt);  // no type
  EXPECT_EQ(declared_unit(hir, hir.models[2], "b", "p"), std::nullopt);  // not in Valve
  // Only the first instance of a name is looked at.
  hir.models[2].instances = {i3, i1};
  // i3 now comes first and is a Valve, which has no p. The search ends there, although i1 behind
  // it would give bar.
  EXPECT_EQ(declared_unit(hir, hir.models[2], "a", "p"), std::nullopt);

  const Units registry = Units::create({}).value();
  EXPECT_EQ(unit_of_decl(hir, registry, pipe.vars[0]), unit("bar"));
  EXPECT_EQ(unit_of_decl(hir, registry, pipe.vars[3]), std::nullopt);
}

}  // namespace
}  // namespace kivo_flat::flat::units
