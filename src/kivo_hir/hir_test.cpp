// Tests of the resolved model set's lookups and id tables: model names
// shared by model types and systems, later-wins tables, path and port-set
// interning, placeholder types and variable lookup in a model.
#include "kivo_hir/hir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_syntax/parser/document.hpp"

namespace kivo_hir {
namespace {

namespace ast = kivo_syntax::ast;

// Checks the lookups and id tables of Hir, mostly on sets filled by hand. Where the model names
// come from a document, parsed reads the text and with_models copies names and kinds into a Hir,
// so that ids are positions in the document. The other tests write the lists and name tables
// themselves, and must keep the two in step as the resolver would, because the lookups trust the
// stored positions.
ast::Document parsed(std::string_view text) {
  auto r = kivo_syntax::parser::parse_str(text);
  // The error is read just when parsing failed; r.error() on a success would have no error to
  // give.
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : fmt::format("{}", r.error()));
  // A failed parse has already been recorded as a test failure, so an empty document is enough to
  // let the caller run on.
  return r.ok() ? std::move(r).value() : ast::Document{};
}

// A set whose models and model names mirror the document's models.
Hir with_models(const ast::Document& doc) {
  Hir hir;
  hir.enter_model_names(doc.models);
  // Keeps the document's order, because enter_model_names has stored positions in doc.models as
  // ids.
  for (const ast::Model& m : doc.models) {
    Model r;
    r.name = m.name;
    r.kind = m.kind;
    hir.models.push_back(std::move(r));
  }
  return hir;
}

TEST(HirTest, ModelAndSystemNames) {
  struct Case {
    const char* label;
    const char* doc;
    const char* name;
    // Expected raw ids, with nullopt for a name that must not be found.
    std::optional<uint32_t> model;
    std::optional<uint32_t> system;
  };
  // In the first row the system is model 0 and the model type is model 1, so the name table gives
  // 1 and the system scan gives 0. The row for T shows that a system inside `<systems>` takes a
  // position too: S is 0, S2 is 1 and T is 2.
  const std::vector<Case> cases = {
      {"model type and system share a name, system first",
       R"(<kivo name="d"><system name="M"/><modelType name="M"/></kivo>)", "M", 1, 0},
      {"model type and system share a name, model type first",
       R"(<kivo name="d"><modelType name="M"/><system name="M"/></kivo>)", "M", 0, 1},
      {"a name only a system bears",
       R"(<kivo name="d"><system name="S"/><systems><system name="S2"/></systems><system name="T"/></kivo>)",
       "T", 2, 2},
      {"name of a model type only", R"(<kivo name="d"><modelType name="A"/><system name="S"/></kivo>)",
       "A", 0, std::nullopt},
      {"unknown name", R"(<kivo name="d"><modelType name="A"/></kivo>)", "B", std::nullopt,
       std::nullopt},
      {"names are case-sensitive", R"(<kivo name="d"><modelType name="A"/></kivo>)", "a",
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Hir hir = with_models(parsed(c.doc));
    const auto model = hir.model_id(c.name);
    const auto system = hir.system_id(c.name);
    // Both sides become optional raw numbers, so a missing id and a wrong one fail in the same
    // comparison.
    EXPECT_EQ(model ? std::optional<uint32_t>(model->value) : std::nullopt, c.model);
    EXPECT_EQ(system ? std::optional<uint32_t>(system->value) : std::nullopt, c.system);
  }
}

TEST(HirTest, TwoSystemsOfOneNameGiveTheFirst) {
  // The reader refuses repeated system names, so the models are built here.
  ast::Model s;
  s.name = "S";
  s.kind = ast::ModelKind::System;
  const std::vector<ast::Model> doc_models = {s, s};
  Hir hir;
  hir.enter_model_names(doc_models);
  // The models are added after the names were entered; this works because enter_model_names reads
  // its argument and not `models`.
  hir.models.resize(2);
  for (Model& m : hir.models) {
    m.name = "S";
    m.kind = ModelKind::System;
  }
  EXPECT_EQ(hir.model_id("S"), ModelId(0));
  EXPECT_EQ(hir.system_id("S"), ModelId(0));
  ASSERT_EQ(hir.systems().size(), 2u);
  // Compares addresses, since both systems have the same name and kind and a comparison by content
  // could not tell them apart.
  EXPECT_EQ(hir.systems()[1], &hir.models[1]);
}

TEST(HirTest, SystemsInModelOrder) {
  const Hir hir = with_models(parsed(
      R"(<kivo name="d"><system name="S1"/><modelType name="A"/><system name="S2"/></kivo>)"));
  std::vector<std::string> names;
  for (const Model* m : hir.systems()) names.push_back(m->name);
  EXPECT_EQ(names, (std::vector<std::string>{"S1", "S2"}));
}

// Replacing the table entry must leave the earlier type in `types`, as removing it would shift the
// ids that follow.
TEST(HirTest, LaterDeclarationWinsInTypeTable) {
  Hir hir;
  hir.types.resize(2);
  hir.types[0].name = "T";
  hir.types[1].name = "T";
  hir.type_by_name.insert_or_assign("T", TypeId(0));
  hir.type_by_name.insert_or_assign("T", TypeId(1));
  EXPECT_EQ(hir.type_id("T"), TypeId(1));
  EXPECT_EQ(hir.types[0].name, "T");
  EXPECT_EQ(hir.type_by_name.size(), 1u);
}

TEST(HirTest, PathInterning) {
  Hir hir;
  EXPECT_EQ(hir.intern_path("a.b"), PathId(0));
  EXPECT_EQ(hir.intern_path("b"), PathId(1));
  EXPECT_EQ(hir.intern_path("a.b"), PathId(0));
  // The repeat of "a.b" before this line used up no id, so the empty text gets 2.
  EXPECT_EQ(hir.intern_path(""), PathId(2));
  EXPECT_EQ(hir.paths, (std::vector<std::string>{"a.b", "b", ""}));
  ASSERT_EQ(hir.path_by_text.size(), hir.paths.size());
  // Walks the list back through the table to show that the two agree in both directions.
  for (size_t i = 0; i < hir.paths.size(); ++i) {
    SCOPED_TRACE(hir.paths[i]);
    EXPECT_EQ(hir.path_id(hir.paths[i]), PathId(static_cast<uint32_t>(i)));
  }
  EXPECT_EQ(hir.path_id("c"), std::nullopt);
  EXPECT_EQ(hir.path_id(" b"), std::nullopt);  // nothing is trimmed
  EXPECT_EQ(hir.paths.size(), 3u);             // path_id never interns
}

TEST(HirTest, PathIdsConvertWholeListsOrFail) {
  Hir hir;
  hir.intern_path("x");
  hir.intern_path("y");
  struct Case {
    std::vector<std::string> texts;
    std::optional<std::vector<PathId>> want;
    std::string error;
  };
  // The last row has two unknown texts, z and w; the error must name z, the first in order. The
  // empty list succeeds with an empty result.
  const std::vector<Case> cases = {
      {{}, std::vector<PathId>{}, ""},
      {{"y", "x", "y"}, std::vector<PathId>{PathId(1), PathId(0), PathId(1)}, ""},
      {{"x", "z", "w"}, std::nullopt, R"(UnknownPath("z"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.texts, ",")));
    auto r = path_ids(hir, c.texts);
    // Stops on a mismatch, because the branches below read either the value or the expected list,
    // and one of them would be absent.
    ASSERT_EQ(r.ok(), c.want.has_value());
    if (r.ok()) {
      EXPECT_EQ(*r, *c.want);
    } else {
      EXPECT_EQ(debug_text(r.error()), c.error);
    }
  }
}

TEST(HirTest, PortSetsFollowFirstAppearance) {
  Hir hir;
  EXPECT_EQ(hir.intern_port_set("bus"), PortSetId(0));
  EXPECT_EQ(hir.intern_port_set("bus"), PortSetId(0));  // a second model naming it
  EXPECT_EQ(hir.intern_port_set("feeders"), PortSetId(1));
  EXPECT_EQ(hir.port_sets, (std::vector<std::string>{"bus", "feeders"}));
  EXPECT_EQ(*hir.port_set_by_name.find("feeders"), PortSetId(1));
}

// Declared and placeholder types share one id sequence: Pressure holds 0, so Density gets 1 and
// Flow gets 2, and the two repeated requests in between add nothing.
TEST(HirTest, ForeignPlaceholderTypes) {
  Hir hir;
  hir.types.resize(1);
  hir.types[0].name = "Pressure";
  hir.type_by_name.insert_or_assign("Pressure", TypeId(0));
  EXPECT_EQ(hir.add_foreign_type("Density"), TypeId(1));
  EXPECT_EQ(hir.add_foreign_type("Density"), TypeId(1));  // one placeholder per name
  EXPECT_EQ(hir.add_foreign_type("Pressure"), TypeId(0));  // declared: nothing added
  EXPECT_EQ(hir.add_foreign_type("Flow"), TypeId(2));
  EXPECT_EQ(hir.foreign_type_names(), (std::vector<std::string_view>{"Density", "Flow"}));
  ASSERT_EQ(hir.types.size(), 3u);
  const ast::TypeDef& p = hir.types[1];
  EXPECT_EQ(p.name, "Density");
  // Apart from its name, a placeholder must look like a type with nothing set.
  EXPECT_FALSE(p.is_enum || p.unit || p.default_ || p.lower || p.upper);
  EXPECT_TRUE(p.values.empty() && p.doc.empty());
  EXPECT_EQ(hir.type_id("Flow"), TypeId(2));
}

TEST(HirTest, FunctionsDomainsAndRecords) {
  const ast::Document doc = parsed(R"(<kivo name="d">
      <functions><function name="f" body="x + 1"><inputs><input name="x"/></inputs></function></functions>
    </kivo>)");
  Hir hir;
  hir.functions = doc.functions;
  for (size_t i = 0; i < hir.functions.size(); ++i)
    hir.function_by_name.try_emplace(hir.functions[i].name, i);
  ast::Domain d1;
  d1.name = "x";
  d1.intervals = 10;
  ast::Domain d2 = d1;
  d2.intervals = 20;
  hir.domains = {d1, d2};
  // Both domains are called x; the second entry replaces the first, so the extent below is 20 and
  // not 10, though both stay in `domains`.
  hir.domain_by_name.insert_or_assign("x", 0);
  hir.domain_by_name.insert_or_assign("x", 1);
  hir.records = {{"a", "b"}};
  hir.record_by_name.insert_or_assign("R", RecordId(0));

  ASSERT_EQ(doc.functions.size(), 1u);
  ASSERT_NE(hir.function("f"), nullptr);
  EXPECT_EQ(hir.function("f")->input_names, (std::vector<std::string>{"x"}));
  EXPECT_EQ(hir.function("g"), nullptr);
  EXPECT_EQ(hir.domain_extent("x"), 20u);
  EXPECT_EQ(hir.domain_extent("y"), std::nullopt);
  EXPECT_EQ(hir.record_id("R"), RecordId(0));
  EXPECT_EQ(hir.record_id("S"), std::nullopt);
}

TEST(HirTest, ForeignMethodKeysCompareBothNames) {
  Hir hir;
  EXPECT_TRUE(hir.foreign_methods.try_emplace({"pump", "start"}, {0, 0}));
  EXPECT_TRUE(hir.foreign_methods.try_emplace({"pump", "stop"}, {0, 1}));
  EXPECT_TRUE(hir.foreign_methods.try_emplace({"valve", "start"}, {1, 0}));
  // try_emplace returns false and keeps the first position, which the lookup of pump and start
  // below confirms as (0, 0).
  EXPECT_FALSE(hir.foreign_methods.try_emplace({"pump", "start"}, {2, 0}));  // a repeat
  const ForeignMethodPos* pos = hir.foreign_methods.find(ForeignMethodKey{"valve", "start"});
  ASSERT_NE(pos, nullptr);
  EXPECT_EQ(*pos, ForeignMethodPos(1, 0));
  EXPECT_EQ(*hir.foreign_methods.find(ForeignMethodKey{"pump", "start"}), ForeignMethodPos(0, 0));
  // "pumps" with "tart" joins to the same letters as "pump" with "start", so a key compared as
  // joined text would wrongly match.
  EXPECT_EQ(hir.foreign_methods.find(ForeignMethodKey{"pumps", "tart"}), nullptr);
}

TEST(HirTest, UnitDeclsCopyEveryDefinitionInOrder) {
  Hir hir;
  // The third unit has no base, and that absence must survive the copy instead of turning into an
  // empty name.
  hir.units = {{"kPa", "Pa", 1000.0, 0.0, "x"}, {"degC", "K", 1.0, 273.15, ""}, {"u", {}, 2.0, 0.0, ""}};
  const auto decls = decls_of(hir);
  ASSERT_EQ(decls.size(), 3u);
  EXPECT_EQ(decls[0].name, "kPa");
  EXPECT_EQ(decls[0].base, "Pa");
  EXPECT_EQ(decls[0].scale, 1000.0);
  EXPECT_EQ(decls[1].offset, 273.15);
  EXPECT_EQ(decls[2].base, std::nullopt);
}

Var var_of(std::string name, Role role) {
  Var v;
  v.name = std::move(name);
  v.role = role;
  return v;
}

// The variable x exists once as a parameter and twice among the variables; the lookup must return
// the first of the variables.
TEST(HirTest, ModelVarPrefersVariablesOverParameters) {
  Model m;
  m.params = {var_of("p", Role::Parameter), var_of("x", Role::Parameter)};
  m.vars = {var_of("x", Role::State), var_of("x", Role::Discrete)};
  struct Case {
    const char* name;
    const Var* want;
  };
  const std::vector<Case> cases = {
      {"x", &m.vars[0]},
      {"p", &m.params[0]},
      {"q", nullptr},
      {"X", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares addresses, which also tells the two variables named x apart.
    EXPECT_EQ(m.var(c.name), c.want);
  }
}

}  // namespace
}  // namespace kivo_hir
