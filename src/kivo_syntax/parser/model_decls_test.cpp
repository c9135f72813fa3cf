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

}  // namespace
}  // namespace kivo_syntax::parser::model
