// Tests of the declaration builders: variable typing, start values, defaults
// and bounds; port carriers; connection kinds; row and link resolution.
#include "kivo_hir/decls.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kivo_syntax/expr.hpp"

namespace kivo_hir {
namespace {

namespace ast = kivo_syntax::ast;

// Checks the declaration builders against small hand-built Hir and ast values, mostly through
// tables of cases that carry either the wanted result or the wanted error text. The helpers
// typed_set and port_set fill the lookup side, and each test then builds declarations or rows that
// refer to it by name. Ids are positions in the order of insertion, so PathId(1) is the second
// text interned, and reordering set-up lines changes the expected numbers. Errors are compared
// through debug_text, so their exact wording is part of what is checked. A text that does not
// parse records a failure and continues as the number 0.
Expr ex(std::string_view text) {
  auto r = kivo_syntax::expr::parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? std::move(r).value() : Expr(kivo_core::surface_expr::Num{0.0});
}

ast::Value num(double v) { return ast::Value{ast::Value::Num{v}}; }

// A set with one declared type T (default 5, lower 0), a record R and a
// foreign placeholder "Real".
Hir typed_set() {
  Hir hir;
  ast::TypeDef t;
  t.name = "T";
  t.default_ = num(5);
  t.lower = ex("0");
  // The name table maps to a position in this list, so T has to be the first type pushed to match
  // TypeId(0) below.
  hir.types.push_back(t);
  hir.type_by_name.insert_or_assign("T", TypeId(0));
  // The placeholder is added after T and so gets type id 1, which the case "capital Real is the
  // placeholder" expects.
  hir.add_foreign_type("Real");
  hir.records.push_back({"a"});
  hir.record_by_name.insert_or_assign("R", RecordId(0));
  return hir;
}

// Each case resolves one variable x and compares the whole outcome, so a wrong fallback from the
// type shows up even where the case is about something else.
TEST(DeclsTest, VariableTypesStartValuesAndBounds) {
  struct Case {
    const char* label;
    std::optional<std::string> ty;
    Role role;
    std::optional<std::string> lower;  // written lower bound
    // The raw number of the type id; none both for built-in scalars such as "real" and for record
    // types, which are told apart by the next two fields.
    std::optional<uint32_t> want_ty;
    bool want_record;
    std::optional<ScalarKind> want_scalar;
    std::optional<ast::Value> want_init;
    std::optional<ast::Value> want_default;
    // None means the variable ends without a usable bound: either none was written and the type
    // gives none, or the written text is not a constant. For "2*pi" on type T the type's 0 must
    // not come back in its place.
    std::optional<double> want_lower;
  };
  const std::vector<Case> cases = {
      {"real parameter without default", "real", Role::Parameter, std::nullopt, std::nullopt,
       false, ScalarKind::Real, std::nullopt, std::nullopt, std::nullopt},
      {"variable of declared type takes its default as start", "T", Role::Algebraic,
       std::nullopt, 0, false, std::nullopt, num(5), num(5), 0.0},
      {"parameter of declared type: default only", "T", Role::Parameter, std::nullopt, 0, false,
       std::nullopt, std::nullopt, num(5), 0.0},
      {"state of declared type takes its default as start", "T", Role::State, std::nullopt, 0,
       false, std::nullopt, num(5), num(5), 0.0},
      {"flow never takes a start from its type", "T", Role::Flow, std::nullopt, 0, false,
       std::nullopt, std::nullopt, num(5), 0.0},
      {"capital Real is the placeholder", "Real", Role::Algebraic, std::nullopt, 1, false,
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"record type", "R", Role::Algebraic, std::nullopt, std::nullopt, true, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt},
      {"lower -pi", "real", Role::Algebraic, "-pi", std::nullopt, false, ScalarKind::Real,
       std::nullopt, std::nullopt, -3.141592653589793},
      {"lower PI", "real", Role::Algebraic, "PI", std::nullopt, false, ScalarKind::Real,
       std::nullopt, std::nullopt, 3.141592653589793},
      {"2*pi hides the type's bound", "T", Role::Algebraic, "2*pi", 0, false, std::nullopt,
       num(5), num(5), std::nullopt},
      {"a parameter name is no bound", "real", Role::Algebraic, "p", std::nullopt, false,
       ScalarKind::Real, std::nullopt, std::nullopt, std::nullopt},
      {"no type at all", std::nullopt, Role::Algebraic, std::nullopt, std::nullopt, false,
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  const Hir hir = typed_set();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ast::VarDecl d;
    d.name = "x";
    d.ty = c.ty;
    d.role = c.role;
    // The extras block is touched only when the case writes a bound; otherwise the bound can come
    // from the type alone, as the 0 of T does.
    if (c.lower) d.extras().lower = ex(*c.lower);
    auto r = resolve_vars(hir, std::vector<ast::VarDecl>{d});
    ASSERT_TRUE(r.ok()) << debug_text(r.error());
    ASSERT_EQ(r->size(), 1u);
    const Var& v = (*r)[0];
    EXPECT_EQ(v.ty ? std::optional<uint32_t>(v.ty->value) : std::nullopt, c.want_ty);
    EXPECT_EQ(v.record.has_value(), c.want_record);
    EXPECT_EQ(v.scalar, c.want_scalar);
    EXPECT_EQ(v.init, c.want_init);
    EXPECT_EQ(std::optional<Value>(v.default_()), c.want_default);
    EXPECT_EQ(std::optional<double>(v.lower()), c.want_lower);
    EXPECT_EQ(v.role, c.role);
  }
}

// A declaration's texts and lists reach its variable alike whether the
// declaration is read in place or handed over, and reading leaves it whole.
TEST(DeclsTest, CopiedAndHandedOverDeclarationsGiveTheSameVariable) {
  const Hir hir = typed_set();
  std::vector<ast::VarDecl> decls(2);
  decls[0].name = "u";
  decls[0].ty = "T";
  decls[0].extras().dims = std::vector<std::string>{"n", "2"};
  decls[0].extras().dist = std::vector<std::string>{"x"};
  decls[0].extras().desc = "a field";
  decls[0].extras().default_ = num(3);
  decls[0].extras().upper = ex("4");
  decls[1].name = "plain";
  decls[1].init = num(1);
  // The copy is the reference for showing that the reading form leaves its input untouched.
  const std::vector<ast::VarDecl> before = decls;

  // The reading form has to run first, since take_vars empties the list and would leave nothing to
  // compare with.
  auto copied = resolve_vars(hir, decls);
  ASSERT_TRUE(copied.ok()) << debug_text(copied.error());
  ASSERT_EQ(decls.size(), 2u);
  // Had the reading form moved the texts or lists out, these fields would now be empty while the
  // copy still holds them.
  EXPECT_EQ(decls[0].dims(), before[0].dims());
  EXPECT_EQ(decls[0].desc(), before[0].desc());
  EXPECT_TRUE(decls[0].default_() == before[0].default_());

  auto taken = take_vars(hir, decls);
  ASSERT_TRUE(taken.ok()) << debug_text(taken.error());
  // On success the handed-over list is released as a whole, not just stripped of its texts.
  EXPECT_TRUE(decls.empty());
  EXPECT_EQ(*copied, *taken);
  ASSERT_EQ(taken->size(), 2u);
  const Var& u = (*taken)[0];
  EXPECT_EQ(u.dims(), (std::vector<std::string>{"n", "2"}));
  EXPECT_EQ(u.dist(), (std::vector<std::string>{"x"}));
  EXPECT_EQ(u.desc(), "a field");
  // The written default 3 wins over the type's 5, yet the start value checked next is 5: the start
  // is filled from the type's default and not from the variable's own.
  EXPECT_EQ(std::optional<Value>(u.default_()), num(3));
  EXPECT_EQ(u.init, num(5));  // from the type
  EXPECT_EQ(std::optional<double>(u.upper()), 4.0);
  EXPECT_EQ((*taken)[1].init, num(1));
  EXPECT_TRUE((*taken)[1].dims().empty());
  // Only a variable with a rarely set part holds a block for them.
  EXPECT_TRUE(u.has_extras());
  EXPECT_FALSE((*taken)[1].has_extras());
  EXPECT_FALSE((*copied)[1].has_extras());
}

TEST(DeclsTest, ComplexAndUnknownTypes) {
  const Hir hir = typed_set();
  ast::VarDecl d;
  d.name = "z";
  d.ty = "complex";
  auto r = resolve_vars(hir, std::vector<ast::VarDecl>{d});
  ASSERT_TRUE(r.ok());
  // A complex variable is marked twice, by the flag and by the scalar kind, and both have to
  // agree.
  EXPECT_TRUE((*r)[0].is_complex);
  EXPECT_EQ((*r)[0].scalar, ScalarKind::Complex);
  // The same declaration is reused with another type name, so the type is the only difference
  // between the passing and the failing call.
  d.ty = "Nope";
  auto bad = resolve_vars(hir, std::vector<ast::VarDecl>{d});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(debug_text(bad.error()), R"(UnknownType("Nope"))");
}

// Port type "fluid" with variables p (potential), m (flow) and h (stream)
// whose carrier is given per case.
Hir port_set(const std::string& carrier) {
  Hir hir;
  ast::PortTypeDef pt;
  pt.name = "fluid";
  ast::VarDecl p, m, h;
  p.name = "p";
  p.role = Role::Potential;
  m.name = "m";
  m.role = Role::Flow;
  h.name = "h";
  h.role = Role::Stream;
  // An empty carrier leaves the extras unset, so "no carrier" is tested as an absent value and not
  // as an empty name.
  if (!carrier.empty()) h.extras().carrier = carrier;
  // The order fixes the positions the test relies on: p is 0, m is 1 and h is 2, so a carrier "m"
  // resolves to 1.
  pt.vars = {p, m, h};
  hir.port_types.push_back(pt);
  hir.port_type_by_name.insert_or_assign("fluid", PortTypeId(0));
  hir.intern_port_set("bus");
  return hir;
}

TEST(DeclsTest, Ports) {
  struct Case {
    const char* label;
    std::string carrier;
    std::string port_type;
    std::optional<std::string> port_set;
    // Position of the carrier among the port type's variables, not an id. It stays none in the
    // failing cases, where it is not looked at.
    std::optional<size_t> want_carrier;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"carrier names the flow variable", "m", "fluid", std::nullopt, 1, ""},
      {"no carrier", "", "fluid", "bus", std::nullopt, ""},
      {"carrier names a potential", "p", "fluid", std::nullopt, std::nullopt,
       R"(UnknownCarrier { port_type: "fluid", carrier: "p" })"},
      {"carrier names nothing", "q", "fluid", std::nullopt, std::nullopt,
       R"(UnknownCarrier { port_type: "fluid", carrier: "q" })"},
      {"unknown port type", "", "gas", std::nullopt, std::nullopt, R"(UnknownPortType("gas"))"},
      {"unknown port set", "", "fluid", "ring", std::nullopt, R"(UnknownPortSet("ring"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Hir hir = port_set(c.carrier);
    ast::PortDecl d;
    d.name = "a";
    d.port_type = c.port_type;
    d.port_set = c.port_set;
    d.size = 3;
    auto r = resolve_port(hir, d);
    // A case with an error text ends here, because the checks further down read the resolved port.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(debug_text(r.error()), c.want_error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << debug_text(r.error());
    ASSERT_EQ(r->vars.size(), 3u);
    EXPECT_EQ(r->vars[2].carrier, c.want_carrier);
    // Only h was given a carrier, so the potential at position 0 must stay without one.
    EXPECT_EQ(r->vars[0].carrier, std::nullopt);
    EXPECT_EQ(r->size, 3u);
    EXPECT_EQ(r->port_set.has_value(), c.port_set.has_value());
  }
}

TEST(DeclsTest, ConnectionKinds) {
  struct Case {
    std::string kind;
    std::optional<bool> crosslink;  // none: BadConnKind
  };
  const std::vector<Case> cases = {
      {"connection", false}, {"connect", false}, {"crosslink", true}, {"link", true},
      {"Link", std::nullopt}, {"", std::nullopt},
  };
  Hir hir;
  // This is the only path known here, which makes it PathId(0) and lets each case fail on its kind
  // alone.
  hir.intern_path("v");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    ast::Connection conn;
    conn.kind = c.kind;
    conn.interface = {"v"};
    auto r = resolve_connection(hir, conn);
    // Kinds are matched exactly: "link" is a crosslink while "Link" with a capital is refused, and
    // so is the empty text.
    if (!c.crosslink) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(debug_text(r.error()), fmt::format("BadConnKind(\"{}\")", c.kind));
      continue;
    }
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->is_crosslink, *c.crosslink);
    EXPECT_EQ(r->interface, std::vector<PathId>{PathId(0)});
  }
  // An interface text is resolved before the kind is examined.
  ast::Connection conn;
  conn.kind = "bogus";
  conn.interface = {"w"};
  // Both the kind and the path are bad here, so the reported error shows which one is looked at
  // first.
  auto r = resolve_connection(hir, conn);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(debug_text(r.error()), R"(UnknownPath("w"))");
}

TEST(DeclsTest, LinkEndpoints) {
  struct Case {
    const char* text;
    std::optional<uint32_t> instance;
    std::string path;  // empty: UnknownPath expected
    std::string want_error;
  };
  Hir hir;
  // The order gives the ids: "pump.speed" is PathId(1), which the last check of this test uses.
  for (const char* p : {"speed", "pump.speed", "b.c", "y"}) hir.intern_path(p);
  std::vector<Instance> instances(3);
  instances[0].name = "valve";
  instances[1].name = "pump";
  instances[2].name = "a";
  // The names are set before the index is built, as it views them in the list and does not see
  // later changes.
  const InstanceIndex index(instances);
  // "a.b.c" is split at its first dot into instance a and path "b.c". "motor.speed" has no
  // instance motor and is looked up whole, so the error names the full text, whereas in "a.q" the
  // instance exists and the error names only "q".
  const std::vector<Case> cases = {
      {"pump.speed", 1, "speed", ""},
      {"motor.speed", std::nullopt, "", R"(UnknownPath("motor.speed"))"},
      {"a.b.c", 2, "b.c", ""},
      {"y", std::nullopt, "y", ""},
      {"a.q", std::nullopt, "", R"(UnknownPath("q"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = link_endpoint(hir, index, c.text);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(debug_text(r.error()), c.want_error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << debug_text(r.error());
    EXPECT_EQ(r->instance ? std::optional<uint32_t>(r->instance->value) : std::nullopt,
              c.instance);
    EXPECT_EQ(hir.paths[r->path.index()], c.path);
  }
  // Without instances, a dotted text is a path as a whole.
  const std::vector<Instance> none;
  // "pump.speed" resolved to instance 1 and path "speed" above; with an empty instance list the
  // same text finds the path interned under its full name.
  auto r = link_endpoint(hir, InstanceIndex(none), "pump.speed");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->instance.has_value());
  EXPECT_EQ(r->path, PathId(1));
}

TEST(DeclsTest, SelectorFixedAndFreeRows) {
  // Document: model 0 "Base" declares selector mode; model 1 "Pump" extends
  // Base and declares selector start with labels cold, warm.
  ast::Document doc;
  // The documents' models are placed at the positions that the ModelId values of the instances
  // below point to.
  doc.models.resize(2);
  doc.models[0].name = "Base";
  doc.models[0].selectors.push_back(ast::Selector{"mode", {"a"}, "", {}});
  doc.models[1].name = "Pump";
  doc.models[1].extends = {"Base"};
  doc.models[1].selectors.push_back(ast::Selector{"start", {"cold", "warm"}, "", {}});
  Hir hir;
  hir.intern_path("start");
  hir.intern_path("m");
  // Two instances share the name p but have different models. Taking the second would look in
  // Base, where "mode" exists and "start" does not, so picking the wrong one turns the cases
  // around.
  std::vector<Instance> instances(2);
  instances[0].name = "p";
  instances[0].model = ModelId(1);
  instances[1].name = "p";
  instances[1].model = ModelId(0);
  const InstanceIndex index(instances);
  struct Case {
    const char* label;
    std::string inst, sel, lab;
    std::string want;  // label number or error
  };
  // Selectors declared in a base are not searched: Pump extends Base, but "mode" on a Pump
  // instance is still unknown.
  const std::vector<Case> cases = {
      {"second label", "p", "start", "warm", "1"},
      {"selector only in a base", "p", "mode", "a",
       R"(UnknownSelector { instance: "p", selector: "mode", ty: "Pump" })"},
      {"unknown label", "p", "start", "hot",
       R"(UnknownSelectorLabel { instance: "p", selector: "start", label: "hot" })"},
      {"unknown instance", "q", "start", "cold", R"(UnknownInstance("q"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ast::Model m;
    m.initial_selectors.emplace_back(c.inst, c.sel, c.lab);
    auto r = resolve_initial_selectors(hir, doc, instances, index, m);
    if (!r.ok()) {
      EXPECT_EQ(debug_text(r.error()), c.want);
      continue;
    }
    ASSERT_EQ(r->size(), 1u);
    // Labels are numbered from 0 in the order declared, so "warm" in cold, warm is 1.
    EXPECT_EQ(std::to_string((*r)[0].label), c.want);
    EXPECT_EQ((*r)[0].instance, InstId(0));  // the first of two same-named instances
    EXPECT_EQ((*r)[0].selector, PathId(0));
  }
  ast::Model m;
  m.fixed.emplace_back("p", "m", ex("1"));
  m.freed.emplace_back("p", "m");
  auto fixed = resolve_fixed_rows(hir, index, m);
  ASSERT_TRUE(fixed.ok());
  EXPECT_EQ(std::get<0>((*fixed)[0]), InstId(0));
  EXPECT_EQ(std::get<1>((*fixed)[0]), PathId(1));
  // The good row stays in front of the bad one, so this also shows that one failing row fails the
  // whole list.
  m.freed.emplace_back("p", "zz");
  auto freed = resolve_free_rows(hir, index, m);
  ASSERT_FALSE(freed.ok());
  EXPECT_EQ(debug_text(freed.error()), R"(UnknownPath("zz"))");
}

TEST(DeclsTest, Instances) {
  Hir hir;
  hir.model_by_name.insert_or_assign("Pump", ModelId(0));
  hir.intern_path("speed");
  ast::Instance i;
  i.name = "p1";
  i.type = "Pump";
  i.partition = 2;
  i.sets.emplace_back("speed", ex("3"));
  auto r = resolve_instance(hir, i);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->model, ModelId(0));
  EXPECT_EQ(r->partition, 2u);
  ASSERT_EQ(r->settings.size(), 1u);
  EXPECT_EQ(r->settings[0].first, PathId(0));
  // The valid "speed" setting is kept and "eta", which was not interned, is added after it, so the
  // failure comes from the second setting.
  i.sets.emplace_back("eta", ex("3"));
  auto bad_path = resolve_instance(hir, i);
  ASSERT_FALSE(bad_path.ok());
  EXPECT_EQ(debug_text(bad_path.error()), R"(UnknownPath("eta"))");
  // The bad "eta" setting is still present, so getting UnknownModel here shows that the model name
  // is resolved before the settings.
  i.type = "Fan";
  auto bad_model = resolve_instance(hir, i);
  ASSERT_FALSE(bad_model.ok());
  EXPECT_EQ(debug_text(bad_model.error()), R"(UnknownModel("Fan"))");
}

}  // namespace
}  // namespace kivo_hir
