// Tests of the declaration sections of a model: which list receives each
// declaration with which role, and the exact refusals of each section.
#include "kivo_syntax/parser/model_decls.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/args.h>
#include <fmt/format.h>

#include "kivo_core/span.hpp"
#include "kivo_core/surface_expr.hpp"
#include "kivo_syntax/parser/errors.hpp"

#include "kivo_syntax/parser/common.hpp"
#include "kivo_syntax/parser/test_support.hpp"

namespace kivo_syntax::parser::model {
namespace {

using test_support::load;

// Feeds the declaration sections of a model element to their readers, as
// the model reader does; other children are ignored.
Result<void, ParseError> read_sections(Node model_element, ast::Model& m) {
  for (Node child : common::children(model_element)) {
    const std::string n = common::norm(child.local_name());
    if (n == "parameters") KIVO_TRY(read_parameters(child, m));
    if (n == "variables") KIVO_TRY(read_variables(child, m));
    if (n == "discrete") KIVO_TRY(read_discrete(child, m));
  }
  return {};
}

std::string decls_text(const std::vector<ast::VarDecl>& decls) {
  std::string out;
  for (const ast::VarDecl& d : decls) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{}:{}", d.name, ast::role_name(d.role));
  }
  return out;
}

TEST(ModelDeclRead, ListsAndRolesInDocumentOrder) {
  const std::string_view doc = R"(<modelType name="M">
    <parameters>
      text <!-- comment -->
      <param name="a"/><variable name="b" role="state"/><anything name="c" default="2"/>
    </parameters>
    <variables><variable name="x"/><Vari_able name="y" role="State"/></variables>
    <ports/>
    <discrete> <!-- c --> <VARIABLE name="d" initial="1"/><variable name="e" role="algebraic"/></discrete>
    <variables><variable name="z"/></variables>
    <parameters/>
    <variables> <!-- nothing --> </variables>
    <Discrete><vari-able name="f" default="0"/></Discrete>
  </modelType>)";
  const xml::Tree tree = load(doc);
  ast::Model m;
  auto r = read_sections(*tree.root_element(), m);
  ASSERT_TRUE(r.ok()) << to_text(r.error());
  EXPECT_EQ(decls_text(m.parameters), "a:Parameter b:State c:Parameter");
  EXPECT_EQ(decls_text(m.variables),
            "x:Algebraic y:State d:Discrete e:Algebraic z:Algebraic f:Discrete");
  // Discrete declarations get both start values from the one written.
  ASSERT_TRUE(m.variables[2].default_().has_value());
  EXPECT_EQ(*m.variables[2].default_(), ast::Value{ast::Value::Num{1.0}});
  ASSERT_TRUE(m.variables[5].init.has_value());
  EXPECT_EQ(*m.variables[5].init, ast::Value{ast::Value::Num{0.0}});
  const size_t x_at = doc.find("<variable name=\"x\"");
  EXPECT_EQ(m.variables[0].span.start, x_at);
  EXPECT_EQ(m.variables[0].span.end, doc.find("/>", x_at) + 2);
}

TEST(ModelDeclRead, Refusals) {
  const std::string hint =
      "; the canonical `<discrete>` container is a **sibling** of `<variables>` (after "
      "`</variables>`, before `</modelType>`) and the only source of the Discrete role";
  struct Element {
    std::string_view begin, end;  // the element runs from `begin` to just past `end`
  };
  struct Case {
    std::string_view doc;
    std::vector<Element> spans;  // filled into the {} of `want` in order
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"(<m><variables><variable name="x"/><discrete><variable name="d"/></discrete></variables></m>)",
       {{"<variables>", "</variables>"}, {"<discrete>", "</discrete>"}},
       "`<variables>` at {} may contain only <variable>; found `<discrete` at {}" + hint},
      {R"(<m><variables><Dis-crete/></variables></m>)",
       {{"<variables>", "</variables>"}, {"<Dis-crete", "/>"}},
       "`<variables>` at {} may contain only <variable>; found `<Dis-crete` at {}" + hint},
      {R"(<m><variables><parameter name="p"/></variables></m>)",
       {{"<variables>", "</variables>"}, {"<parameter", "/>"}},
       "`<variables>` at {} may contain only <variable>; found `<parameter` at {}"},
      {R"(<m><discrete><variable name="d"/><Param name="q"/></discrete></m>)",
       {{"<discrete>", "</discrete>"}, {"<Param", "/>"}},
       "<discrete> at {} may contain only <variable>; found `<Param>` at {}"},
      {R"(<m><discrete/></m>)", {{"<discrete", "/>"}},
       "<discrete> at {} is empty — must contain at least one <variable>"},
      {R"(<m><discrete> text <!-- only a comment --> </discrete></m>)",
       {{"<discrete>", "</discrete>"}},
       "<discrete> at {} is empty — must contain at least one <variable>"},
      // A second discrete section does not count the first one's declarations.
      {R"(<m><discrete><variable name="d"/></discrete><discrete></discrete></m>)",
       {{"<discrete></discrete>", "</discrete>"}},
       "<discrete> at {} is empty — must contain at least one <variable>"},
      // A declaration's own failure passes through unchanged.
      {R"(<m><parameters><p name="a" bogus="1"/></parameters></m>)", {{"<p ", "/>"}},
       "unknown attribute `bogus` on <p 'a'> at {} — canonical attributes are [\"name\", "
       "\"type\", \"role\", \"array\", \"distribution\", \"initial\", \"default\", "
       "\"lowerBound\", \"upperBound\", \"description\", \"values\", \"redeclare\"] (canonical "
       "XSD does not accept the legacy spelling `bogus`; silently dropping it is silent "
       "degradation, which is forbidden — fix the spelling or remove the attribute)"},
      {R"(<m><variables><variable name="x" role="discrete"/></variables></m>)",
       {{"<variable ", "/>"}},
       "legacy spelling `<role=\"discrete\">` at {} — use `<<discrete> 容器（discrete "
       "声明单轨；state / algebraic 仍是合法声明角色）>` (compatibility expressions are no "
       "longer accepted)"},
      {R"(<m><discrete><variable name="d" portRole="flow"/></discrete></m>)",
       {{"<variable ", "/>"}},
       "unknown attribute `portRole` on <variable 'd'> at {} — canonical attributes are "
       "[\"name\", \"type\", \"role\", \"array\", \"distribution\", \"initial\", \"default\", "
       "\"lowerBound\", \"upperBound\", \"description\", \"values\", \"redeclare\"] (canonical "
       "XSD does not accept the legacy spelling `portRole`; silently dropping it is silent "
       "degradation, which is forbidden — fix the spelling or remove the attribute)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    const xml::Tree tree = load(c.doc);
    ast::Model m;
    auto r = read_sections(*tree.root_element(), m);
    ASSERT_FALSE(r.ok());
    fmt::dynamic_format_arg_store<fmt::format_context> args;
    for (const Element& e : c.spans) {
      const size_t s = c.doc.find(e.begin);
      ASSERT_NE(s, std::string_view::npos);
      args.push_back(fmt::format("{}:{}", s, c.doc.find(e.end, s) + e.end.size()));
    }
    EXPECT_EQ(to_text(r.error()), fmt::vformat(c.want, args));
  }
}

// A variables section of `n` children: `<variable name="vI" initial="I"/>`
// at position I unless `special` (ascending positions) gives the child
// there; a comment and text come before some of the plain ones.
std::string large_variables(size_t n, const std::vector<std::pair<size_t, std::string>>& special) {
  const auto plain = [](size_t i) {
    return fmt::format("{}<variable name=\"v{}\" initial=\"{}\"/>", i % 1000 == 7 ? " <!-- c --> " : "", i, i);
  };
  return "<m><variables>" + test_support::many_children(n, special, plain) + "</variables></m>";
}

std::string value_text(const ast::Value& v) {
  if (const auto* n = std::get_if<ast::Value::Num>(&v.v)) return fmt::format("{}", n->value);
  if (const auto* b = std::get_if<ast::Value::Bool>(&v.v)) return b->value ? "true" : "false";
  if (const auto* t = std::get_if<ast::Value::Text>(&v.v)) return "'" + std::string(t->value) + "'";
  return "ref " + std::string(std::get<ast::Value::Ref>(v.v).value);
}

// Everything a declaration record holds, on one line.
std::string decl_text(const ast::VarDecl& d) {
  std::string out = fmt::format("{}:{}", d.name, ast::role_name(d.role));
  if (d.ty) out += " ty=" + *d.ty;
  if (d.init) out += " init=" + value_text(*d.init);
  if (d.default_()) out += " default=" + value_text(*d.default_());
  for (const std::string& x : d.dims()) out += " dim=" + x;
  for (const std::string& x : d.dist()) out += " dist=" + x;
  if (d.lower()) out += " lower=" + kivo_core::surface_expr::to_text(*d.lower());
  if (d.upper()) out += " upper=" + kivo_core::surface_expr::to_text(*d.upper());
  if (!d.desc().empty()) out += " desc=" + std::string(d.desc());
  if (d.redeclare) out += " redeclare";
  return out + " @" + kivo_core::span::text(d.span);
}

struct DeclsOutcome {
  std::vector<std::string> decls;
  std::string error;  // empty: none
};

// Reads the section into a model that already holds one declaration.
DeclsOutcome read_large_variables(const xml::Tree& tree, unsigned threads) {
  const xml::Tree before = load(R"(<variables><variable name="first"/></variables>)");
  ast::Model m;
  EXPECT_TRUE(read_variables(*before.root_element(), m, threads).ok());
  const Node section = *tree.root_element()->first_child();
  auto r = read_variables(section, m, threads);
  DeclsOutcome out;
  for (const ast::VarDecl& d : m.variables) out.decls.push_back(decl_text(d));
  if (!r.ok()) out.error = errors::to_text(r.error());
  return out;
}

// A large section is read on several threads; the records, and on failure
// the records kept and the error, must be those of the read on one thread
// whatever the number of threads (and so wherever the chunks are cut).
// Every case also pins what the one-thread read gives.
TEST(ModelDeclLargeSections, ThreadedReadGivesWhatOneThreadGives) {
  constexpr size_t n = 3 * parallel_decls_min + 5;
  struct LargeCase {
    std::string_view name;
    std::vector<std::pair<size_t, std::string>> special;
    size_t decls;             // records of the one-thread read, the one before the section included
    std::string_view error;   // a part of the error text; empty: no error
  };
  const std::vector<LargeCase> cases = {
      {"every kind of attribute, on either side of chunk cuts",
       {{0, R"(<variable name="a" role="state" type="Real" array="3, n" lowerBound="0" upperBound="x + 1"/>)"},
        {511, R"(<Vari_able name="b" default="" description="the b" redeclare="true"/>)"},
        {512, R"(<variable name="c" initial="1.5" distribution="normal, 1, 2" default="true"/>)"},
        {513, R"(<variable name="d" initial="p.q"/>)"},
        {4095, R"(<variable name="e" initial="1e3"/>)"},
        {4096, "<variable/>"},
        {n - 1, R"(<variable name="last" role="Algebraic"/>)"}},
       1 + n,
       ""},
      {"the first of two failures in document order wins, whatever its kind",
       {{3000, R"(<variable name="u" bogus="1"/>)"}, {9000, R"(<parameter name="p"/>)"}},
       1 + 3000,
       "unknown attribute `bogus` on <variable 'u'>"},
      {"a child that is no variable before a declaration's own failure",
       {{1000, R"(<discrete name="p"/>)"}, {9500, R"(<variable name="w" lowerBound="1 +"/>)"}},
       1 + 1000,
       "may contain only <variable>; found `<discrete`"},
      {"a failure in the last chunk only",
       {{n - 2, R"(<variable name="y" role="discrete"/>)"}},
       1 + n - 2,
       "legacy spelling `<role=\"discrete\">`"},
  };
  for (const LargeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const xml::Tree tree = load(large_variables(n, c.special));
    const DeclsOutcome one = read_large_variables(tree, 1);
    EXPECT_EQ(one.decls.size(), c.decls);
    test_support::expect_error_holds(one.error, c.error);
    for (const unsigned threads : {2u, 3u, 8u}) {
      SCOPED_TRACE(fmt::format("{} threads", threads));
      const DeclsOutcome many = read_large_variables(tree, threads);
      test_support::expect_same_items(one.decls, many.decls);
      EXPECT_EQ(many.error, one.error);
    }
  }
}

}  // namespace
}  // namespace kivo_syntax::parser::model
