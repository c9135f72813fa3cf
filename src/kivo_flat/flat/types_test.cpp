// Tests of the Flat queries: scopes, declared dimensions, row pushing, CmpOp.
#include "kivo_flat/flat/types.hpp"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace kivo_flat::flat::types {
namespace {

using kivo_core::units::Dim;
using kivo_core::units::registry::Unit;

Unit unit_of(Dim d) { return Unit{1.0, 0.0, d}; }

TEST(FlatScopes, LabelsAndLongestPrefix) {
  Flat f;
  const ScopeId sys = f.register_scope(Path{}, "Plant");
  const ScopeId pump = f.register_scope(Path{"pump"}, "Pump");
  const ScopeId motor = f.register_scope(Path{"pump", "motor"}, "Motor");
  EXPECT_EQ(f.register_scope(Path{"pump"}, "Other"), pump);
  ASSERT_EQ(f.scopes.size(), 3u);
  EXPECT_EQ(f.scopes[pump.index()].name, "Pump");
  EXPECT_EQ(f.scope_index.size(), f.scopes.size());

  struct LabelCase {
    ScopeId id;
    std::string label;
  };
  for (const auto& c : std::vector<LabelCase>{{sys, "Plant"}, {pump, "pump"}, {motor, "pump.motor"}}) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(f.scope_label(c.id), c.label);
  }
  EXPECT_THROW((void)f.scope_label(ScopeId(3)), std::logic_error);

  struct PrefixCase {
    Path path;
    std::optional<ScopeId> scope;
  };
  const std::vector<PrefixCase> cases = {
      {{"pump", "motor", "R"}, motor},
      {{"pump", "motor"}, motor},
      {{"pump", "motorx", "R"}, pump},  // segments compare whole, not as text prefixes
      {{"pump", "w"}, pump},
      {{"pumpx"}, sys},
      {{}, sys},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.path, ".")));
    EXPECT_EQ(f.scope_of_path(c.path), c.scope);
  }

  EXPECT_EQ(f.find_scope(Path{"pump", "motor"}), motor);
  EXPECT_EQ(f.find_scope(Path{"pump", "motor", "R"}), std::nullopt);  // exact paths only
  EXPECT_EQ(f.find_scope(Path{}), sys);

  Flat no_system;
  no_system.register_scope(Path{"pump"}, "Pump");
  EXPECT_EQ(no_system.scope_of_path(Path{"valve", "x"}), std::nullopt);
  EXPECT_EQ(no_system.scope_of_path(Path{}), std::nullopt);
  EXPECT_EQ(no_system.scope_of_path(Path{"pump", "x"}), ScopeId(0));
}

// A scope path keeps every component as written, whatever its length (the
// length takes more than one byte from 128 on) or content, and the empty
// path stays apart from the path of one empty component; scopes registered
// under such paths are found by them and labelled with them.
// Scopes share their model names: a name read through any scope, made on
// any thread or by a copy of the flat model, is the same text, and scopes
// of different model types (among them names a thread met long before)
// keep theirs apart.
TEST(FlatScopes, ModelNamesAreSharedAcrossScopesCopiesAndThreads) {
  const std::vector<std::string> names = {"R", "C", "Pump", "Motor", "Valve", "", "R2", "r"};
  auto made = std::make_unique<Flat>();
  for (size_t i = 0; i < 3 * names.size(); ++i)
    made->register_scope(Path{fmt::format("x{}", i)}, names[i % names.size()]);
  const Flat copy = *made;
  made.reset();
  std::vector<ModelName> elsewhere;
  std::thread([&] {
    for (const std::string& n : names) elsewhere.emplace_back(n);
  }).join();
  ASSERT_EQ(copy.scopes.size(), 3 * names.size());
  for (size_t i = 0; i < copy.scopes.size(); ++i) {
    SCOPED_TRACE(i);
    const ModelName& name = copy.scopes[i].name;
    EXPECT_EQ(name.str(), names[i % names.size()]);
    EXPECT_EQ(name, elsewhere[i % names.size()]);
    EXPECT_EQ(name, copy.scopes[i % names.size()].name);
    for (size_t k = 0; k < names.size(); ++k) {
      if (k != i % names.size()) {
        EXPECT_FALSE(name == elsewhere[k]) << names[k];
      }
    }
  }
  EXPECT_EQ(ModelName(), ModelName(""));
}

TEST(FlatScopes, PathsKeepTheirComponentsExactly) {
  const std::string long_part(300, 'x');
  const std::vector<Path> paths = {
      {},
      {""},
      {"", ""},
      {"pump"},
      {"a.b", "c"},
      {std::string(127, 'q')},
      {std::string(128, 'q'), "tail"},
      {long_part, "", long_part + "y"},
  };
  Flat f;
  std::vector<ScopeId> ids;
  for (const Path& p : paths) ids.push_back(f.register_scope(p, "M"));
  for (size_t k = 0; k < paths.size(); ++k) {
    SCOPED_TRACE(k);
    const ScopePath& stored = f.scopes[ids[k].index()].path;
    EXPECT_EQ(stored.to_vector(), paths[k]);
    EXPECT_EQ(stored.size(), paths[k].size());
    EXPECT_EQ(stored.empty(), paths[k].empty());
    EXPECT_EQ(ids[k], ScopeId(static_cast<uint32_t>(k)));
    EXPECT_EQ(f.find_scope(paths[k]), ids[k]);
    Path deeper = paths[k];
    deeper.push_back("member");
    EXPECT_EQ(f.scope_of_path(deeper), ids[k]);
    if (!paths[k].empty()) {
      EXPECT_EQ(f.scope_label(ids[k]), fmt::format("{}", fmt::join(paths[k], ".")));
    }
  }
  EXPECT_EQ(f.scope_label(ids[0]), "M");
  EXPECT_EQ(ScopePath(paths[6]), ScopePath(paths[6]));
  EXPECT_FALSE(ScopePath(paths[1]) == ScopePath(paths[0]));
}

TEST(FlatScopes, ExplicitScopeBeforePathRule) {
  Flat f;
  f.time = f.symbols.intern("t");
  const ScopeId sys = f.register_scope(Path{}, "Plant");
  const ScopeId pump = f.register_scope(Path{"pump"}, "Pump");
  const SymId w = f.symbols.intern({"pump", "w"});
  const SymId aux = f.symbols.intern("____delaybuf_0");  // one segment: path rule gives the system
  EXPECT_EQ(f.scope_of(w), pump);
  EXPECT_EQ(f.scope_of(aux), sys);
  f.sym_scope.insert_or_assign(aux, pump);
  EXPECT_EQ(f.scope_of(aux), pump);
  EXPECT_THROW((void)f.scope_of(SymId(99)), std::logic_error);
}

TEST(FlatUnits, DeclaredDimAndPaths) {
  Flat f;
  const SymId len = f.symbols.intern({"a", "len"});
  const SymId wild = f.symbols.intern({"a", "any"});
  const SymId ratio = f.symbols.intern({"a", "ratio"});
  const SymId both = f.symbols.intern({"b", "eta"});
  const SymId none = f.symbols.intern({"b", "x"});
  const SymId sped = f.symbols.intern({"c", "v"});
  // Insertion order differs from identifier order: the listing follows insertion.
  f.declared_units.insert_or_assign(sped, unit_of(kivo_core::units::dim::div(*Dim::base("m"), *Dim::base("s"))));
  f.declared_units.insert_or_assign(len, unit_of(*Dim::base("m")));
  f.declared_units.insert_or_assign(wild, unit_of(Dim::wildcard()));
  f.declared_dimensionless.insert(wild);
  f.declared_dimensionless.insert(ratio);
  f.declared_units.insert_or_assign(both, unit_of(Dim::dimensionless()));
  f.declared_dimensionless.insert(both);

  struct Case {
    SymId sym;
    std::optional<std::string> dim;
  };
  const std::vector<Case> cases = {
      {len, "m"}, {wild, std::nullopt}, {ratio, "1"}, {both, "1"}, {none, std::nullopt}, {sped, "m/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(f.symbols.dotted(c.sym));
    EXPECT_EQ(f.declared_dim(c.sym), c.dim);
  }

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"c.v", "m/s"}, {"a.len", "m"}, {"b.eta", "1"}, {"a.ratio", "1"}};
  EXPECT_EQ(f.declared_unit_paths(), expected);
}

TEST(FlatRows, PushEqKeepsBothListsInStep) {
  Flat f;
  const SymId x = f.symbols.intern("x");
  const std::vector<RExpr> rows = {
      RExpr::sub(RExpr::sym(x), RExpr::constant(1.0)),
      RExpr::der(x),
      RExpr::constant(0.0),
  };
  for (const auto& r : rows) f.push_eq(r);
  ASSERT_EQ(f.eqs.size(), rows.size());
  ASSERT_EQ(f.folded_eqs.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(f.eqs[i], rows[i]);
    EXPECT_EQ(f.folded_eqs[i], rows[i]);
  }
}

// Rows pushed while the folded rows are deferred reach folded_eqs only when
// the deferral ends, behind the folded rows already there (which stay as
// they are, folded or not), and the lists are in step again afterwards.
TEST(FlatRows, DeferredFoldedRowsCatchUpBehindTheRowsBefore) {
  struct Case {
    const char* name;
    size_t before;  // rows pushed before the deferral
    size_t during;  // rows pushed while deferred
    bool refold;    // the first row before has a folded form of its own
  };
  const Case cases[] = {
      {"none before, some during", 0, 3, false},
      {"some before, some during", 2, 3, false},
      {"folded row before is kept", 2, 2, true},
      {"nothing during", 2, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flat f;
    const SymId x = f.symbols.intern("x");
    std::vector<RExpr> rows;
    for (size_t i = 0; i < c.before + c.during; ++i)
      rows.push_back(RExpr::sub(RExpr::sym(x), RExpr::constant(static_cast<double>(i))));
    for (size_t i = 0; i < c.before; ++i) f.push_eq(rows[i]);
    const RExpr folded = RExpr::constant(7.0);
    if (c.refold) f.folded_eqs[0] = folded;
    f.defer_folded_rows();
    EXPECT_TRUE(f.folded_rows_deferred());
    for (size_t i = c.before; i < rows.size(); ++i) f.push_eq(rows[i]);
    EXPECT_EQ(f.eqs.size(), rows.size());
    EXPECT_EQ(f.folded_eqs.size(), c.before);
    f.catch_up_folded_rows();
    EXPECT_FALSE(f.folded_rows_deferred());
    // A second catch-up and a row pushed afterwards keep the lists in step.
    f.catch_up_folded_rows();
    rows.push_back(RExpr::der(x));
    f.push_eq(rows.back());
    ASSERT_EQ(f.eqs.size(), rows.size());
    ASSERT_EQ(f.folded_eqs.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(f.eqs[i], rows[i]);
      EXPECT_EQ(f.folded_eqs[i], c.refold && i == 0 ? folded : rows[i]);
    }
  }
}

TEST(FlatTypes, CmpOpOf) {
  struct Case {
    std::string text;
    std::optional<CmpOp> op;
  };
  const std::vector<Case> cases = {
      {"<", CmpOp::Lt}, {"<=", CmpOp::Le}, {">", CmpOp::Gt}, {">=", CmpOp::Ge},
      {"=<", std::nullopt}, {"=>", std::nullopt}, {"==", std::nullopt}, {"=", std::nullopt},
      {"!=", std::nullopt}, {"", std::nullopt}, {" <", std::nullopt}, {"<<", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = CmpOp::of(c.text);
    ASSERT_EQ(got.has_value(), c.op.has_value());
    if (got) {
      EXPECT_EQ(got->value, c.op->value);
      EXPECT_EQ(got->symbol(), c.text);
    }
  }
  EXPECT_EQ(static_cast<int>(CmpOp::Ge), 3);
  EXPECT_EQ(to_text(VarRole::Discrete), "Discrete");
  EXPECT_EQ(static_cast<int>(VarRole::Discrete), 2);
}

TEST(FlatTypes, CopiesAreDeepAndKeepOrder) {
  Flat f;
  f.time = f.symbols.intern("t");
  const SymId a = f.symbols.intern("a");
  const SymId b = f.symbols.intern("b");
  f.params.insert_or_assign(b, 2.0);
  f.params.insert_or_assign(a, 1.0);
  f.events.push_back(FlatEvent{EventTrigger::ClockTick{0.0, 0.1}, {}, {}, 0.0, false, {}, {}, false});
  Flat g = f;
  g.params.insert_or_assign(a, 5.0);
  g.symbols.intern("c");
  EXPECT_EQ(f.params.at(a), 1.0);
  EXPECT_EQ(f.symbols.size(), 3u);
  std::vector<SymId> order;
  for (const auto& [s, v] : g.params) order.push_back(s);
  EXPECT_EQ(order, (std::vector<SymId>{b, a}));
  EXPECT_EQ(g.events, f.events);
  Flat h;
  h = g;  // copy assignment works although the maps hold const keys
  EXPECT_EQ(h.params, g.params);
}

// Many scopes make the index grow several times; every scope must still be
// found by its own path, a registered path must keep its first scope, and
// the prefix search must find the deepest registered ancestor.
TEST(FlatScopes, ManyScopesSurviveIndexGrowth) {
  Flat f;
  f.register_scope(Path{}, "Plant");
  constexpr size_t kUnits = 3000;
  for (size_t k = 1; k <= kUnits; ++k) {
    const std::string name = fmt::format("u_{}", k);
    f.register_scope(Path{name}, "Unit");
    f.register_scope(Path{name, "motor"}, "Motor");
  }
  ASSERT_EQ(f.scopes.size(), 2 * kUnits + 1);
  EXPECT_EQ(f.scope_index.size(), f.scopes.size());
  for (size_t id = 0; id < f.scopes.size(); ++id) {
    SCOPED_TRACE(id);
    const Path path = f.scopes[id].path.to_vector();
    EXPECT_EQ(f.find_scope(path), ScopeId(static_cast<uint32_t>(id)));
    EXPECT_EQ(f.register_scope(path, "Again"), ScopeId(static_cast<uint32_t>(id)));
  }
  EXPECT_EQ(f.scope_of_path(Path{"u_1500", "motor", "R"}), f.find_scope(Path{"u_1500", "motor"}));
  EXPECT_EQ(f.scope_of_path(Path{"u_1500", "pump"}), f.find_scope(Path{"u_1500"}));
  EXPECT_EQ(f.scope_of_path(Path{"u_3001", "motor"}), ScopeId(0));
  EXPECT_EQ(f.find_scope(Path{"u_3001"}), std::nullopt);

  // Paths deeper than the prefix search's on-stack hash buffer.
  Path deep;
  for (int d = 0; d < 18; ++d) deep.push_back(fmt::format("l{}", d));
  const ScopeId deep_id = f.register_scope(deep, "Deep");
  Path deeper = deep;
  deeper.push_back("x");
  deeper.push_back("y");
  EXPECT_EQ(f.scope_of_path(deeper), deep_id);
  deeper[17] = "other";
  EXPECT_EQ(f.scope_of_path(deeper), ScopeId(0));
}

}  // namespace
}  // namespace kivo_flat::flat::types
