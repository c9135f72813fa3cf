// Tests of start values: <initial> rows, presets, initial selectors and the
// propagation of start values across connections and alias rows.
#include "kivo_flat/flat/inits_start.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "kivo_flat/flat/connect.hpp"
#include "kivo_flat/flat/inits_test_support.hpp"

namespace kivo_flat::flat::inits {
namespace {

using namespace test_support;
using kivo_syntax::ast::InitialAssign;
using kivo_syntax::ast::PresetAssign;
using types::VarInfo;
using types::VarRole;
using kivo_core::RExpr;

// Builds one <initial> row. An empty `inst` means the row speaks about the model that holds it;
// otherwise it names an instance of that model. Both sides are parsed from text, so a target may
// be any expression, such as Der(s).
InitialAssign init(std::string inst, std::string_view lhs, std::string_view rhs) {
  return InitialAssign{std::move(inst), expr_of(lhs), expr_of(rhs)};
}
PresetAssign preset(std::string inst, std::string path, std::string_view value) {
  PresetAssign p;
  p.instance = std::move(inst);
  p.path = std::move(path);
  p.value = expr_of(value);
  return p;
}

// The rows sit on the leaf model Pipe, yet the pass is started on Plant with an empty prefix. The
// values expected under `a` therefore also show that the pass walks down into instances.
TEST(ApplyInits, RowsTargetsAndOrder) {
  PlantFixture fx;
  // With p = 3 and s read as 0, the second row gives x = 3 + 1 + 0 = 4, replacing the 2 from the
  // first row.
  fx.pipe().initial = {
      init("", "x", "2"),
      init("", "x", "p + 1 + s"),  // the later row wins; an unknown reads 0
      init("", "Der(s)", "0.5"),   // a state's derivative
      init("", "Der(x)", "5"),     // not a state: nothing
      init("", "p", "4"),          // a parameter: declared, no start value
      init("", "v", "[1, 2, 3]"),  // element by element
      init("", "nothing + 1", "1"),
      init("", "mode", "unknownfn(1)"),
  };
  ASSERT_TRUE(apply_inits(fx.hir, fx.plant(), {}, fx.flat).ok());
  EXPECT_EQ(fx.start(fx.ax), 4.0);
  // The Der(s) row must leave the start value of s alone; its 0.5 is expected in state_inits
  // below.
  EXPECT_EQ(fx.start(fx.as), 0.0);
  EXPECT_EQ(fx.start(fx.av1), 1.0);
  EXPECT_EQ(fx.start(fx.av2), 2.0);
  EXPECT_EQ(fx.start(fx.av3), 3.0);
  // A value that does not evaluate is skipped without failing the pass, so mode keeps its 0 and
  // stays out of declared_init.
  EXPECT_EQ(fx.start(fx.amode), 0.0);
  EXPECT_EQ(fx.start(fx.bx), 0.0);  // b is excluded
  EXPECT_EQ(fx.flat.state_inits, (std::vector<std::pair<kivo_core::SymId, double>>{{fx.as, 0.5}}));
  // The order is that of the rows, not of interning: the fixture interns p last, but it comes
  // second here. x appears once although two rows set it.
  std::vector<kivo_core::SymId> declared(fx.flat.declared_init.begin(), fx.flat.declared_init.end());
  EXPECT_EQ(declared, (std::vector<kivo_core::SymId>{fx.ax, fx.ap, fx.av1, fx.av2, fx.av3}));
  // The row p = 4 marks p as declared but does not change the parameter value.
  EXPECT_EQ(fx.flat.params.at(fx.ap), 3.0);

  // A preset wins over the rows, a selector over the preset.
  fx.plant().presets = {preset("a", "x", "7")};
  ASSERT_TRUE(apply_presets(fx.hir, fx.plant(), {}, fx.flat).ok());
  EXPECT_EQ(fx.start(fx.ax), 7.0);
  // Instance 0 of Plant is `a` and path 0 is "mode" in the fixture, so the chosen position 2 lands
  // on a.mode.
  fx.plant().initial_selectors = {kivo_hir::InitialSelector{kivo_core::InstId(0), kivo_core::PathId(0), 2}};
  apply_initial_selectors(fx.hir, fx.plant(), {}, fx.flat);
  EXPECT_EQ(fx.start(fx.amode), 2.0);
}

TEST(ApplyInits, ScopedRowsAndUnknownScope) {
  PlantFixture fx;
  fx.plant().initial = {init("a", "x", "-1")};
  ASSERT_TRUE(apply_inits(fx.hir, fx.plant(), {}, fx.flat).ok());
  EXPECT_EQ(fx.start(fx.ax), -1.0);
  // A row whose target is no symbol is skipped, but a row whose scope names no instance fails the
  // pass.
  fx.plant().initial = {init("nope", "x", "1")};
  auto r = apply_inits(fx.hir, fx.plant(), {}, fx.flat);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(to_text(r.error()),
            "<initial>: instance `nope` not found in model `Plant` — check for a typo (it used to "
            "silently skip the constraint)");
}

TEST(ApplyPresets, ScopesTargetsAndValues) {
  // One table row: presets placed on the system and on the leaf type, then either the start of an
  // error text or the expected start values of a.x and a.s.
  struct Case {
    std::string name;
    std::vector<PresetAssign> plant, pipe;
    std::string error;  // empty: success
    double ax = 0.0, as = 0.0;
  };
  // Values may be constant expressions: 2*3 gives 6 and -(1) gives -1. The last case has both an
  // unknown scope and a non-constant value, and expects the complaint about the value, so the
  // value is checked before the target.
  const std::vector<Case> cases = {
      {"scoped on the system, unscoped in a model type", {preset("a", "x", "2*3")}, {preset("", "s", "-(1)")}, "", 6.0, -1.0},
      {"no scope on a system", {preset("", "a.x", "1")}, {}, "<presets><scope> on system `Plant` names no instance; write `instance=\"…\"`"},
      {"unknown scope", {preset("zz", "x", "1")}, {}, "PRESET target `zz.x` does not resolve"},
      {"a parameter target", {preset("a", "p", "1")}, {}, "PRESET target `a.p` does not resolve"},
      {"a misspelt target", {preset("a", "xx", "1")}, {}, "PRESET target `a.xx` does not resolve"},
      {"a value that is not constant", {preset("zz", "x", "x + 1")}, {},
       "system-level <set> value `Add(Ref([\"x\"]), Num(1.0))` is not a constant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlantFixture fx;
    fx.plant().presets = c.plant;
    fx.pipe().presets = c.pipe;
    auto r = apply_presets(fx.hir, fx.plant(), {}, fx.flat);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << to_text(r.error());
      EXPECT_EQ(fx.start(fx.ax), c.ax);
      EXPECT_EQ(fx.start(fx.as), c.as);
      // b has the same type as `a`, so this catches a preset scoped to `a` that reaches the wrong
      // instance.
      EXPECT_EQ(fx.start(fx.bx), 0.0);
      // Unlike <initial> rows, presets set a start value without entering declared_init.
      EXPECT_TRUE(fx.flat.declared_init.empty());
    } else {
      ASSERT_FALSE(r.ok());
      // Only the beginning is compared, so a message may go on with further detail.
      EXPECT_EQ(to_text(r.error()).substr(0, c.error.size()), c.error);
    }
  }
}

TEST(SyncEnv, RefillsOnlyWhenTheLengthChanges) {
  PlantFixture fx;
  std::vector<double> values;
  // Starts with a wrong length and a non-zero word, to show that the refill resizes the list and
  // clears it.
  std::vector<uint64_t> words = {7};
  connect::sync_env(fx.flat, values, words);
  ASSERT_EQ(values.size(), fx.flat.symbols.size());
  EXPECT_EQ(values[fx.ap.value], 3.0);
  EXPECT_EQ(values[fx.ax.value], 0.0);
  EXPECT_EQ(words, std::vector<uint64_t>(fx.flat.symbols.size(), 0));
  // Changes both sides without changing the number of symbols, so the next call has no reason to
  // refill.
  fx.flat.params.at(fx.ap) = 8.0;
  values[fx.ax.value] = 1.0;
  connect::sync_env(fx.flat, values, words);
  EXPECT_EQ(values[fx.ap.value], 3.0);  // unchanged length: not rewritten
  EXPECT_EQ(values[fx.ax.value], 1.0);
  // One more symbol makes the lengths differ. The refill then picks up the 8 and also drops the 1
  // written into x by hand.
  fx.flat.symbols.intern("new");
  connect::sync_env(fx.flat, values, words);
  EXPECT_EQ(values[fx.ap.value], 8.0);
  EXPECT_EQ(values[fx.ax.value], 0.0);
}

// A bare flat model for the propagation tests. Symbol s[i] belongs to the unknown at position i of
// flat.vars, which is also its position in the value lists.
struct Prop {
  Flat flat;
  std::vector<kivo_core::SymId> s;
  Prop(std::vector<VarRole> roles) {
    for (size_t i = 0; i < roles.size(); ++i) {
      s.push_back(flat.symbols.intern(fmt::format("v{}", i)));
      flat.vars.push_back(VarInfo{s.back(), roles[i]});
    }
  }
  RExpr S(size_t i) const { return RExpr::sym(s[i]); }
};

TEST(PropagateInits, PinsAliasesAndGroups) {
  using R = VarRole;
  const auto A = R::Algebraic;
  // The setup lambdas capture this helper by reference, so the table has to stay within this
  // scope.
  auto C = [](double v) { return RExpr::constant(v); };
  struct Case {
    std::string name;
    std::vector<R> roles;
    std::function<void(Prop&)> setup;
    std::vector<double> in, out;
    uint64_t count;
  };
  const std::vector<Case> cases = {
      {"first pin wins", {A}, [&](Prop& p) {
         // A row stands for expression = 0, so this one pins v0 to 5. The next would pin it to -3,
         // but v0 no longer holds 0 by then.
         p.flat.push_eq(RExpr::sub(p.S(0), C(5)));
         p.flat.push_eq(RExpr::add(p.S(0), C(3)));
       }, {0}, {5}, 1},
      {"constant minus unknown, plus parameter", {A, A}, [&](Prop& p) {
         // q is a parameter and has no entry in flat.vars. With q = 2, v1 + q = 0 gives v1 = -2.
         const auto q = p.flat.symbols.intern("q");
         p.flat.params.insert({q, 2.0});
         p.flat.push_eq(RExpr::sub(C(5), p.S(0)));
         p.flat.push_eq(RExpr::add(p.S(1), RExpr::sym(q)));
       }, {0, 0}, {5, -2}, 2},
      {"alias with a parameter on the right pins, on the left does not", {A}, [&](Prop& p) {
         const auto y = p.flat.symbols.intern("y");
         p.flat.params.insert({y, 7.0});
         p.flat.push_eq(RExpr::sub(RExpr::sym(y), p.S(0)));
       }, {0}, {0}, 0},
      {"a state is not pinned", {R::State}, [&](Prop& p) { p.flat.push_eq(RExpr::sub(p.S(0), C(5))); }, {0}, {0}, 0},
      {"declared member spreads", {A, A, A}, [&](Prop& p) {
         // v1 holds a declared 3, which reaches v0 through the connection and v2 through the alias
         // row: two writes.
         p.flat.declared_init.insert(p.s[1]);
         p.flat.connected_pairs = {{p.s[0], p.s[1]}};
         p.flat.push_eq(RExpr::sub(p.S(1), p.S(2)));
       }, {0, 3, 0}, {3, 3, 3}, 2},
      {"declared zero is not overridden by a pin", {A, A}, [&](Prop& p) {
         // v0 is declared, so its 0 is a real value and stays, even though its neighbour v1 is
         // pinned to 4. Only v1 is written.
         p.flat.declared_init.insert(p.s[0]);
         p.flat.connected_pairs = {{p.s[0], p.s[1]}};
         p.flat.push_eq(RExpr::sub(p.S(1), C(4)));
       }, {0, 0}, {0, 4}, 1},
      {"a caller's value spreads, subnormal included", {A, A, A}, [&](Prop& p) {
         // The test for an empty entry is exactly 0, with no tolerance, so even 1e-320 counts as a
         // value to spread.
         p.flat.connected_pairs = {{p.s[0], p.s[1]}, {p.s[2], p.s[1]}};
       }, {0, 1e-320, 0}, {1e-320, 1e-320, 1e-320}, 2},
      {"interleaved groups take their first non-zero value in position order", {A, A, A, A, A}, [&](Prop& p) {
         // The pairs form the groups {1, 2, 4} and {0, 3}. In the first, v2 = 7 comes before v4 =
         // 9, so v1 becomes 7 and v4 keeps its 9; in the second, v0 takes 2 from v3.
         p.flat.connected_pairs = {{p.s[4], p.s[2]}, {p.s[3], p.s[0]}, {p.s[2], p.s[1]}};
       }, {0, 0, 7, 2, 9}, {2, 7, 7, 2, 9}, 2},
      {"not-a-number is never overwritten", {A, A}, [&](Prop& p) {
         p.flat.connected_pairs = {{p.s[0], p.s[1]}};
       }, {NAN, 2.5}, {NAN, 2.5}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Prop p(c.roles);
    c.setup(p);
    std::vector<double> v = c.in;
    EXPECT_EQ(propagate_connected_inits_into(p.flat, v), c.count);
    ASSERT_EQ(v.size(), c.out.size());
    for (size_t i = 0; i < v.size(); ++i) {
      // Not-a-number never compares equal to itself, so it needs its own check.
      if (std::isnan(c.out[i])) EXPECT_TRUE(std::isnan(v[i]));
      else EXPECT_EQ(v[i], c.out[i]) << i;
    }
  }
  // Two unknowns but a list of one entry: the pin would give 5 if the length were not checked
  // first.
  Prop p({A, A});
  p.flat.push_eq(RExpr::sub(p.S(0), RExpr::constant(5)));
  std::vector<double> short_list = {0};
  EXPECT_EQ(propagate_connected_inits_into(p.flat, short_list), 0u);
  EXPECT_EQ(short_list, std::vector<double>{0});
}

}  // namespace
}  // namespace kivo_flat::flat::inits

namespace kivo_flat::flat::inits {
namespace {

// The passes on a resolved document: rows as the parser reads them.
TEST(ApplyInits, FromADocument) {
  const auto hir = test_support::hir_of(R"(<kivo name="d">
<modelType name="Tank">
  <parameters><parameter name="area"/></parameters>
  <variables><variable name="level" role="state"/><variable name="flow"/></variables>
</modelType>
<system name="Plant">
  <instances><instance name="tank" type="Tank"/></instances>
  <initial><scope instance="tank"><equation>level = area * 2</equation><equation>Der(level) = 0.5</equation></scope></initial>
  <presets><scope instance="tank"><preset path="flow" value="3"/></scope></presets>
</system>
</kivo>)");
  ASSERT_EQ(hir.models.size(), 2u);
  const kivo_hir::Model& plant = test_support::model_named(hir, "Plant");
  ASSERT_EQ(plant.initial.size(), 2u);
  ASSERT_EQ(plant.presets.size(), 1u);
  Flat flat;
  // The symbols are interned by hand under the instance name, because the passes look up targets
  // in an already flattened model.
  const auto level = flat.symbols.intern({"tank", "level"});
  const auto flow = flat.symbols.intern({"tank", "flow"});
  flat.params.insert({flat.symbols.intern({"tank", "area"}), 1.5});
  flat.vars = {VarInfo{level, VarRole::State}, VarInfo{flow}};
  ASSERT_TRUE(apply_inits(hir, plant, {}, flat).ok());
  ASSERT_TRUE(apply_presets(hir, plant, {}, flat).ok());
  // level = area * 2 = 1.5 * 2 = 3; the 3 of flow below comes from the preset instead.
  EXPECT_EQ(flat.vars[0].start, 3.0);
  EXPECT_EQ(flat.vars[1].start, 3.0);
  EXPECT_TRUE(flat.declared_init.contains(level));
  EXPECT_EQ(flat.state_inits, (std::vector<std::pair<kivo_core::SymId, double>>{{level, 0.5}}));
}

}  // namespace
}  // namespace kivo_flat::flat::inits
