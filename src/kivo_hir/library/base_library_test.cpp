// The built-in base libraries: contents parse, register in the unit
// registry, and merge with the documented precedence.
#include "kivo_hir/library/base.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "kivo_core/units/registry.hpp"

namespace kivo_hir::library {
namespace {

namespace ast = kivo_syntax::ast;

// The ids are spelled out here and not taken from engine_base_names, so that a changed id in the
// table makes these tests fail.
constexpr const char* kUnitsId = "qelvo.base:units:0.1";
constexpr const char* kCommonId = "qelvo.base:common:0.1";

// Turns parsed units into the registry's input, keeping their order. The braces fill the fields by
// position, so the order of name, base, scale and offset matters.
std::vector<kivo_core::units::registry::UnitDecl> decls_of(const ast::Document& d) {
  std::vector<kivo_core::units::registry::UnitDecl> out;
  for (const auto& u : d.units) out.push_back({u.name, u.base, u.scale, u.offset});
  return out;
}

TEST(LibraryBase, TableAndCache) {
  EXPECT_EQ(engine_base_names(), (std::vector<std::string>{kUnitsId, kCommonId}));
  // Concurrent first callers all see the one cache.
  const EngineBaseCache* seen[4] = {};
  // The calls overlap only if no earlier code in the process has built the cache; otherwise the
  // threads merely check that they share it.
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed. The index is captured by value
  // because the loop changes it while threads run.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&seen, i] { seen[i] = &engine_base_parsed(); });
  // All joins must finish before the array is read; they make the threads' writes visible here.
  for (auto& t : threads) t.join();
  // Compares addresses, not contents, so a second, equal cache would still fail.
  for (const auto* p : seen) EXPECT_EQ(p, &engine_base_parsed());
  ASSERT_EQ(engine_base_parsed().size(), 2u);
  struct Case {
    const char* id;
    size_t units, types, port_types;
    const char* name;
  };
  // The 84 units are 9 from the base block and 75 from the derived block of the text.
  const Case cases[] = {{kUnitsId, 84, 0, 0, "BaseUnits"}, {kCommonId, 5, 18, 5, "BaseCommon"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const ast::Document& d = engine_base_parsed().at(c.id);
    EXPECT_EQ(d.name, c.name);
    EXPECT_EQ(d.units.size(), c.units);
    EXPECT_EQ(d.types.size(), c.types);
    EXPECT_EQ(d.port_types.size(), c.port_types);
    EXPECT_TRUE(d.models.empty());
    EXPECT_TRUE(d.functions.empty());
    EXPECT_TRUE(d.uses.empty());
  }
}

TEST(LibraryBase, UnitFactorsAsWritten) {
  const ast::Document& d = engine_base_parsed().at(kUnitsId);
  struct Case {
    const char* name;
    const char* base;
    double scale, offset;
  };
  const Case cases[] = {
      {"kg", "kg", 1, 0},          {"t", "kg", 1000.0, 0},         {"1", "1", 1, 0},
      {"J", "N*m", 1, 0},          {"tph", "kg/s", 0.27778, 0},    {"kmol/h", "mol/s", 0.27778, 0},
      {"L/min", "m3/s", 1.6667e-05, 0}, {"kNm3/h", "m3/s", 277.7777777777778, 0},
      {"degC", "K", 1, 273.15},    {"J/(kg·K)", "m^2*s^-2*K^-1", 1, 0}, {"Pa·s", "kg/(m*s)", 1, 0},
      {"gCO2e_per_MJ", "kg/J", 1e-9, 0}, {"percent", "1", 0.01, 0}, {"kAh", "A*s", 3600000.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ast::UnitDef* u = nullptr;
    for (const auto& x : d.units)
      if (x.name == c.name) u = &x;
    // Stops the test before the pointer is used if the name is absent.
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->base, std::optional<std::string>(c.base));
    EXPECT_EQ(u->scale, c.scale);
    EXPECT_EQ(u->offset, c.offset);
  }
  // First and last names show that parsing keeps text order, base block before derived block.
  EXPECT_EQ(d.units.front().name, "kg");
  EXPECT_EQ(d.units.back().name, "percent");
}

TEST(LibraryBase, EverythingRegisters) {
  ast::Document doc;
  doc.uses = {kUnitsId, kCommonId};
  EXPECT_EQ(merge_engine_base_libraries(doc), 2u);
  ASSERT_EQ(doc.units.size(), 84u);  // the common library's five units add nothing
  // The merged list goes to the registry as a whole, since units refer to others by name: kJ/kg is
  // based on J/kg, which is a unit itself.
  const auto decls = decls_of(doc);
  auto units = kivo_core::units::registry::Units::create(decls);
  ASSERT_TRUE(units.ok()) << kivo_core::units::registry::to_text(units.error().front());
  for (const auto& u : doc.units) {
    SCOPED_TRACE(u.name);
    EXPECT_NE(units.value().find(u.name), nullptr);
  }
  ASSERT_EQ(doc.types.size(), 18u);
  for (const auto& t : doc.types) {
    SCOPED_TRACE(t.name);
    ASSERT_TRUE(t.unit.has_value());
    EXPECT_TRUE(units.value().resolve(*t.unit).ok());
    EXPECT_EQ(t.default_, (ast::Value{ast::Value::Num{0.0}}));
  }
  ASSERT_EQ(doc.port_types.size(), 5u);
  struct PortCase {
    const char* port;
    std::vector<std::pair<std::string, ast::Role>> vars;
  };
  const PortCase ports[] = {
      {"FluidPort", {{"P", ast::Role::Potential}, {"T", ast::Role::Stream}, {"mFlow", ast::Role::Flow}}},
      {"ThermalPort", {{"Q", ast::Role::Flow}, {"T", ast::Role::Potential}}},
      {"ElectricPort", {{"V", ast::Role::Potential}, {"I", ast::Role::Flow}, {"P", ast::Role::Algebraic}}},
      {"SignalPort", {{"value", ast::Role::Algebraic}}},
      {"MechanicalPort", {{"omega", ast::Role::Potential}, {"T", ast::Role::Flow}}},
  };
  // The size assertion above guards this index. Ports are compared by position, so their order in
  // the text is checked too.
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(ports[i].port);
    const auto& pt = doc.port_types[i];
    EXPECT_EQ(pt.name, ports[i].port);
    // The texts state neither a conservation rule nor a connector family, so these checks pin what
    // the parser supplies when both are left out.
    EXPECT_EQ(pt.conservation, ast::Conservation::Kcl);
    EXPECT_FALSE(pt.connector_family.has_value());
    std::vector<std::pair<std::string, ast::Role>> got;
    for (const auto& v : pt.vars) got.emplace_back(v.name, v.role);
    EXPECT_EQ(got, ports[i].vars);
  }
}

TEST(LibraryBase, MergePrecedence) {
  struct Case {
    const char* label;
    std::vector<std::string> uses;
    bool own_temperature;
    unsigned count;
    size_t units, types, port_types;
  };
  // For "common first", 5 units come in and the units library adds the 79 whose names are new,
  // giving 84. For "own Temperature kept", 1 type is present and 17 of the library's 18 are added.
  const Case cases[] = {
      {"no built-in id", {"grp:other:1", "qelvo.base:units:0.2"}, false, 0, 0, 0, 0},
      {"common only", {kCommonId}, false, 1, 5, 18, 5},
      {"own Temperature kept", {kCommonId}, true, 1, 5, 18, 5},
      {"units first", {kUnitsId, kCommonId}, false, 2, 84, 18, 5},
      {"common first", {kCommonId, kUnitsId}, false, 2, 84, 18, 5},
      {"named twice", {kUnitsId, kUnitsId}, false, 2, 84, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ast::Document doc;
    doc.uses = c.uses;
    if (c.own_temperature) {
      ast::TypeDef t;
      t.name = "Temperature";
      t.unit = "degC";
      doc.types.push_back(t);
    }
    EXPECT_EQ(merge_engine_base_libraries(doc), c.count);
    EXPECT_EQ(doc.units.size(), c.units);
    EXPECT_EQ(doc.types.size(), c.types);
    EXPECT_EQ(doc.port_types.size(), c.port_types);
    EXPECT_EQ(doc.uses, c.uses);
    if (c.own_temperature) {
      // The document's own type stays in front with degC; the library's version, in K, is dropped.
      EXPECT_EQ(doc.types[0].name, "Temperature");
      EXPECT_EQ(doc.types[0].unit, std::optional<std::string>("degC"));
    }
  }
  // The cache is never changed by a merge.
  EXPECT_EQ(engine_base_parsed().at(kCommonId).types.size(), 18u);
}

}  // namespace
}  // namespace kivo_hir::library
