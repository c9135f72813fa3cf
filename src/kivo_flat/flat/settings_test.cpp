// Tests of settings: where each setting is filed, unit conversion and its
// failures, and the check of targets against their owners' declarations.
#include "kivo_flat/flat/settings.hpp"

#include <gtest/gtest.h>

#include "kivo_flat/flat/inits_test_support.hpp"

namespace kivo_flat::flat::settings {
namespace {

using namespace test_support;
using kivo_syntax::ast::SetAssign;

// Builds one `<set>` element as the parser would hold it, with `value` given as source text and
// turned into an expression by `expr_of`. Leaving `unit` out gives a setting without a unit, which
// takes the path that needs no conversion.
SetAssign set(std::string inst, std::string path, std::string_view value,
              std::optional<std::string> unit = std::nullopt) {
  SetAssign s;
  s.instance = std::move(inst);
  s.path = std::move(path);
  s.value = expr_of(value);
  s.unit = std::move(unit);
  return s;
}

// Plant (system) with hot: Heater, plant: Loop and off: Heater (excluded);
// Loop has pump: Pump; Pump declares k and p (a pressure in Pa); Heater
// declares Q_set, a vector v of 3, a state T, a variable w, and a port
// `inlet` carrying m.
struct Doc {
  kivo_hir::Hir hir;
  kivo_core::units::registry::Units units = kivo_core::units::registry::Units::create({}).value();
  Doc() {
    kivo_syntax::ast::TypeDef pressure;
    pressure.name = "Pressure";
    pressure.unit = "Pa";
    hir.types = {pressure};
    kivo_hir::Model pump;
    pump.name = "Pump";
    auto p = decl("p");
    // `p` has no unit of its own; it points at type 0, `Pressure`, so its unit Pa is found only
    // through the type. This is what the conversion cases rely on.
    p.ty = kivo_core::TypeId(0);
    pump.params = {decl("k"), p};
    kivo_hir::Model loop;
    loop.name = "Loop";
    loop.kind = kivo_hir::ModelKind::Composite;
    // The number passed to `instance` is an index into `hir.models`, so 0 is Pump here and 1 and 2
    // below are Loop and Heater.
    loop.instances = {instance("pump", 0)};
    kivo_hir::Model heater;
    heater.name = "Heater";
    heater.params = {decl("Q_set"), decl("v", kivo_hir::Role::Algebraic, {"3"})};
    heater.vars = {decl("T", kivo_hir::Role::State), decl("w")};
    kivo_hir::Port inlet;
    inlet.name = "inlet";
    kivo_hir::PortVar m;
    m.name = "m";
    inlet.vars = {m};
    heater.ports = {inlet};
    kivo_hir::Model plant;
    plant.name = "Plant";
    plant.kind = kivo_hir::ModelKind::System;
    plant.instances = {instance("hot", 2), instance("plant", 1), instance("off", 2, "1 > 2")};
    // The order of this list is part of the fixture: the instance indices above, `plant()` and the
    // tests' `models[1]` and `models[2]` all depend on it. Insert a new model at the end, or
    // renumber them.
    hir.models = {pump, loop, heater, plant};
  }
  kivo_hir::Model& plant() { return hir.models[3]; }
};

// Writes the entries in the map's iteration order with a space after each, so the expected texts
// check order as well as content and end in a space.
std::string map_text(const SetsMap& map) {
  std::string out;
  for (const auto& [k, v] : map) out += fmt::format("({}, {})={} ", k.first, k.second, v);
  return out;
}

TEST(CollectSets, OwnersTargetsAndUnits) {
  struct Case {
    std::vector<SetAssign> sets;
    std::string want;  // the map, or the start of the error text
  };
  // In the first case `Q_set` starts as 0.25 and is later replaced by 5, yet stays first because a
  // replaced key keeps its place. `pump.k` and the bare `k` on `plant` both end at the key
  // (plant.pump, k), the second by searching the instances below, so 3 replaces 2.
  const std::vector<Case> cases = {
      {{set("hot", "Q_set", "1/4"), set("plant", "pump.k", "2"), set("plant", "k", "3"), set("hot", "Q_set", "5")},
       "(hot, Q_set)=5 (plant.pump, k)=3 "},
      // A dotted target is not a variable of the instance's model: no declared unit.
      {{set("plant", "pump.p", "2", "bar")}, "no declared unit for `plant.pump.p`"},
      {{set("hot", "x", "x")}, "system-level <set> value `Ref([\"x\"])` is not a constant"},
      {{set("hot", "Q_set", "2", "bar")},
       "no declared unit for `hot.Q_set`: a `<set unit=\"…\">` override cannot convert into this parameter's "
       "unit because neither the parameter nor any of its `<type>` ancestors declares one. Declare a unit on "
       "the parameter (e.g. `<parameter name=\"Q_set\" unit=\"…\">`) or on the enclosing `<type unit=\"…\">` so "
       "the conversion has a target"},
      {{set("hot", "Q_set", "2", "furlong")}, ""},
  };
  for (const auto& c : cases) {
    Doc d;
    d.plant().sets = c.sets;
    SetsMap map;
    auto r = collect_sets(d.hir, d.units, d.plant(), {}, map);
    const std::string got = r.ok() ? map_text(map) : to_text(r.error());
    // An empty `want` asks only that the call fails, as for the unknown unit `furlong`, and leaves
    // the message unchecked.
    if (c.want.empty()) {
      EXPECT_FALSE(r.ok());
    } else {
      // A successful result must match in full, while an error is cut to the length of `want`, so
      // long messages can be given by their start.
      EXPECT_EQ(got.substr(0, r.ok() ? got.size() : c.want.size()), c.want);
    }
  }
  // Conversion into the declared unit, in a composite model's own settings.
  Doc d;
  // The setting belongs to Loop and names only `pump`; the key gains the prefix `plant` from the
  // instance through which Loop is reached. 2 bar becomes 200000 Pa.
  d.hir.models[1].sets = {set("pump", "p", "2", "bar")};
  SetsMap map;
  ASSERT_TRUE(collect_sets(d.hir, d.units, d.plant(), {}, map).ok());
  EXPECT_EQ(map_text(map), "(plant.pump, p)=200000 ");
  // Dimensions that differ.
  d.hir.models[1].sets = {set("pump", "p", "2", "s")};
  SetsMap bad;
  auto r = collect_sets(d.hir, d.units, d.plant(), {}, bad);
  ASSERT_FALSE(r.ok());
  // The target unit appears in base units, so Pa is spelled kg/m/s^2.
  EXPECT_EQ(to_text(r.error()), "dimension mismatch: s vs kg/m/s^2");
  // A scope naming one element of a counted instance resolves like the
  // instance itself, under the element's name.
  Doc c;
  c.plant().instances.push_back(instance("ring", 1));
  c.plant().instances.back().count = "2";
  c.plant().instances.push_back(instance("pp", 0));
  c.plant().instances.back().count = "2";
  // Elements are numbered from 1, so `ring_2` and `pp_1` resolve, and the two `ring_2` settings
  // share one key, where 5 replaces 4. `ring_0` names no element: its key stays as written, and
  // collecting still succeeds, since unknown targets are left to the later check.
  c.plant().sets = {set("ring_2", "pump.k", "4"), set("ring_2", "k", "5"), set("pp_1", "p", "1", "bar"),
                    set("ring_0", "k", "6")};
  SetsMap counted;
  auto cr = collect_sets(c.hir, c.units, c.plant(), {}, counted);
  ASSERT_TRUE(cr.ok()) << to_text(cr.error());
  EXPECT_EQ(map_text(counted), "(ring_2.pump, k)=5 (pp_1, p)=100000 (ring_0, k)=6 ");
  // An excluded instance contributes nothing.
  Doc e;
  e.hir.models[2].sets = {set("", "Q_set", "1")};
  SetsMap none;
  ASSERT_TRUE(collect_sets(e.hir, e.units, e.plant(), {}, none).ok());
  EXPECT_TRUE(none.empty());
}

TEST(CheckUnconsumedSets, TargetsAndRoles) {
  Doc d;
  Flat flat;
  // The flat system is filled by hand with just what the check looks up: `w` has the default role
  // and is refused, while `T` is a state and may be set.
  flat.params.insert({flat.symbols.intern({"hot", "Q_set"}), 1.0});
  flat.vars.push_back(types::VarInfo{flat.symbols.intern({"hot", "w"})});
  flat.vars.push_back(types::VarInfo{flat.symbols.intern({"hot", "T"}), types::VarRole::State});
  // The names are sorted byte-wise, which puts the capitals `Q_set` and `T` ahead of `inlet.m`.
  const std::string names = " — settable names on `hot`: Q_set, T, inlet.m, v, w";
  struct Case {
    SetKey key;
    std::string error;
  };
  // `v` has 3 elements, so `v_3` passes and `v_4` does not. `closed` passes though Heater declares
  // nothing of that name. `k` on `plant` is found in the pump below it. For `nowhere` there is no
  // model, so the message carries no list of settable names.
  const std::vector<Case> cases = {
      {{"hot", "Q_set"}, ""},
      {{"hot", "v_3"}, ""},
      {{"hot", "closed"}, ""},
      {{"hot", "T"}, ""},
      {{"hot", "inlet.m"}, ""},
      {{"plant", "k"}, ""},
      {{"hot", "v_4"}, "`<set path=\"v_4\">` on `hot` does not resolve to a declaration" + names},
      {{"nowhere", "k"}, "`<set path=\"k\">` on `nowhere` does not resolve to a declaration. A `<set>`"},
      {{"hot", "w"}, "`<set path=\"w\">` on `hot` targets a **continuous variable**"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.first + "/" + c.key.second);
    SetsMap map;
    // One key per map, because the check stops at the first setting it refuses.
    map.insert_or_assign(c.key, 1.0);
    auto r = check_unconsumed_sets(d.hir, d.plant(), map, flat);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << to_text(r.error());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(to_text(r.error()).substr(0, c.error.size()), c.error);
    }
  }
}

TEST(Settings, Helpers) {
  Doc d;
  // The path starts with the instance that was passed in, so `plant` is part of the result.
  EXPECT_EQ(find_param_descendant(d.hir, d.plant().instances[1], "k"),
            (std::optional<std::vector<std::string>>{{"plant", "pump"}}));
  EXPECT_EQ(find_param_descendant(d.hir, d.plant().instances[1], "zz"), std::nullopt);
  std::unordered_map<std::string_view, const kivo_hir::Instance*> top;
  // The map holds pointers into the plant's instance list, so that list must not grow while `top`
  // is in use.
  for (const auto& i : d.plant().instances) top.try_emplace(i.name, &i);
  // One cache serves the three lookups, so the failing `plant.nope` runs after `plant.pump` has
  // succeeded and must still give null.
  ModelCache cache;
  EXPECT_EQ(model_at(d.hir, top, "plant.pump", cache), &d.hir.models[0]);
  EXPECT_EQ(model_at(d.hir, top, "plant.nope", cache), nullptr);
  EXPECT_EQ(model_at(d.hir, top, "hot", cache), &d.hir.models[2]);
  EXPECT_EQ(expanded_elements("v", 2), (std::vector<std::string>{"v_1", "v_2"}));
  EXPECT_TRUE(expanded_elements("v", 0).empty());
}

}  // namespace
}  // namespace kivo_flat::flat::settings
