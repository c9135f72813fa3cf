// Raw-text patch: which units, port types and port variables it appends,
// and the exact unit messages.
#include "kivo_hir/library/patch.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kivo_hir::library {
namespace {

namespace ast = kivo_syntax::ast;

// The root's default namespace is kLanguageNamespace, and the elements in the body inherit it, so
// a case built this way passes the namespace check. The body goes in as a format argument, so
// braces inside it are not read as placeholders.
std::string doc_text(std::string_view body) {
  return fmt::format(R"(<kivo xmlns="{}" schema="kivo/v1" name="t">{}</kivo>)", kLanguageNamespace, body);
}

// Each case patches an empty document, so whatever ends up in doc.units was appended by the pass,
// and comparing the whole name list checks both order and duplicates.
TEST(LibraryPatch, Units) {
  struct Case {
    const char* label;
    std::string text;
    std::vector<std::string> names;  // unit names after the pass
    // The two defaults double as the values expected of a unit that gives no scale or offset. They
    // are compared with the first appended unit only.
    double first_scale = 1.0;
    double first_offset = 0.0;
  };
  // A unit counts at any depth below a units element, but not outside one. In the row with two
  // units named a, the list ends as one a with scale 1, so the later scale of 5 is dropped and so
  // is the unit with an empty name. The unit d sits below two nested units elements and still
  // appears once.
  const Case cases[] = {
      {"no namespace", R"(<kivo name="t"><units><unit name="a" scale="2"/></units></kivo>)", {}},
      {"nested under units",
       doc_text(R"(<units><unitsBase><g><unit name="a" scale=" 2 " offset="1" base=" kg ">x </unit></g></unitsBase></units>)"),
       {"a"}, 2.0, 1.0},
      {"outside units", doc_text(R"(<unitsBase><unit name="a"/></unitsBase>)"), {}},
      {"letter case", doc_text(R"(<UNITS><Unit name="a"/></UNITS>)"), {"a"}},
      {"defaults and first wins", doc_text(R"(<units><unit name="a"/><unit name="a" scale="5"/><unit name=""/></units>)"),
       {"a"}},
      {"units as root", fmt::format(R"(<units xmlns="{}"><unit name="b"/></units>)", kLanguageNamespace), {"b"}},
      {"document order across levels, text and comments",
       doc_text(R"(<units> <g><h><unit name="a"/></h> <!-- c --> </g>x<unit name="b"/></units>)"
                R"(<x><y/><units><unit name="c"/></units></x><units><units><unit name="d"/></units></units>)"),
       {"a", "b", "c", "d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ast::Document doc;
    ASSERT_TRUE(patch_str(c.text, "d.kivo", doc).ok());
    std::vector<std::string> names;
    for (const auto& u : doc.units) names.push_back(u.name);
    EXPECT_EQ(names, c.names);
    // Rows that expect no units leave nothing to index, so the number checks are skipped for them.
    if (!doc.units.empty()) {
      EXPECT_EQ(doc.units[0].scale, c.first_scale);
      EXPECT_EQ(doc.units[0].offset, c.first_offset);
    }
  }
  // Attribute and element text are both trimmed at the ends only: " kg " becomes kg, while the
  // space inside "x y" stays.
  ast::Document doc;
  ASSERT_TRUE(patch_str(doc_text(R"(<units><unit name="a" base=" kg ">  x y </unit></units>)"), "d", doc).ok());
  EXPECT_EQ(doc.units[0].base, std::optional<std::string>("kg"));
  EXPECT_EQ(doc.units[0].text, "x y");
}

// The whole rendered message is compared, so the label passed to patch_str, the unit's name and
// the quoted value are all part of what callers can rely on.
TEST(LibraryPatch, UnitErrors) {
  struct Case {
    const char* attrs;
    const char* want;  // empty: no error
  };
  // The message quotes the attribute as written, so " abc " keeps its spaces even though numbers
  // are trimmed before reading. The texts inf and nan do read as numbers and fail the finite check
  // instead of being called invalid, and -0 counts as zero. An offset of 0 is accepted, unlike a
  // scale of 0.
  const Case cases[] = {
      {R"(scale="0")", "library: parse d.kivo: <unit name=\"u\"> scale must be finite and non-zero, got `0`"},
      {R"(scale="-0")", "library: parse d.kivo: <unit name=\"u\"> scale must be finite and non-zero, got `-0`"},
      {R"(scale="inf")", "library: parse d.kivo: <unit name=\"u\"> scale must be finite and non-zero, got `inf`"},
      {R"(scale=" abc ")", "library: parse d.kivo: <unit name=\"u\"> invalid scale ` abc `"},
      {R"(offset="x")", "library: parse d.kivo: <unit name=\"u\"> invalid offset `x`"},
      {R"(offset="nan")", "library: parse d.kivo: <unit name=\"u\"> offset must be finite, got `nan`"},
      {R"(offset="0" scale="2")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attrs);
    ast::Document doc;
    auto r = patch_str(doc_text(fmt::format(R"(<units><unit name="u" {}/></units>)", c.attrs)), "d.kivo", doc);
    // Wrapping the pointer in a string_view tests the characters; comparing the pointers
    // themselves would not tell whether the text is empty.
    if (std::string_view(c.want).empty()) {
      EXPECT_TRUE(r.ok());
    } else {
      // This must stop the test on failure, because the next line reads the error, which exists
      // only when the result is not ok.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(to_text(r.error()), c.want);
    }
  }
  // A unit the tree already holds is skipped before its scale is read.
  ast::Document doc;
  ast::UnitDef known;
  known.name = "u";
  doc.units.push_back(known);
  EXPECT_TRUE(patch_str(doc_text(R"(<units><unit name="u" scale="0"/></units>)"), "d", doc).ok());
  // The count stays at one, so the skipped unit was not appended a second time either.
  EXPECT_EQ(doc.units.size(), 1u);
  // Malformed XML.
  auto bad = patch_str("<kivo>", "d.kivo", doc);
  // The unclosed root makes the XML reader fail. Only the kind of error is checked, which leaves
  // the reader's wording free to change.
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().get_if<LibraryError::Parse>() != nullptr);
}

// Three attributes can set the role, and the rows fix their precedence: a recognised portRole
// wins, then causality, then role, and Algebraic is left when none of them decides.
TEST(LibraryPatch, PortVariableRoles) {
  struct Case {
    const char* attrs;
    ast::Role want;
  };
  // portRole matches by exact case, so "Flow" is passed over and causality="input" gives Input,
  // whereas role ignores case and "STATE" gives State. The names effort and constant map to
  // Potential and Parameter. An unknown role is no error and ends as Algebraic.
  const Case cases[] = {
      {R"(portRole="flow" causality="input")", ast::Role::Flow},
      {R"(portRole="Flow" causality="input")", ast::Role::Input},
      {R"(portRole="Flow" role="STATE")", ast::Role::State},
      {R"(role="effort")", ast::Role::Potential},
      {R"(role="constant")", ast::Role::Parameter},
      {R"(role="weird")", ast::Role::Algebraic},
      {R"(portRole="stream")", ast::Role::Stream},
      {R"(causality="output" role="flow")", ast::Role::Output},
      {"", ast::Role::Algebraic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attrs);
    ast::Document doc;
    ASSERT_TRUE(patch_str(doc_text(fmt::format(
                              R"(<portTypes><portType name="P"><variables><portVariable name="v" {}/></variables></portType></portTypes>)",
                              c.attrs)),
                          "d", doc)
                    .ok());
    // Both size checks must stop the test, since the lines after them index the first element.
    ASSERT_EQ(doc.port_types.size(), 1u);
    ASSERT_EQ(doc.port_types[0].vars.size(), 1u);
    EXPECT_EQ(doc.port_types[0].vars[0].role, c.want);
  }
}

// One pass covers a port type the document already holds, which may only gain variables, and new
// ones, which are appended after it.
TEST(LibraryPatch, PortTypes) {
  ast::Document doc;
  ast::PortTypeDef known;
  known.name = "Known";
  ast::VarDecl p;
  p.name = "p";
  known.vars.push_back(p);
  doc.port_types.push_back(known);
  // Known appears twice to show how names are matched. Both q entries of its first element are
  // kept, but the q of its second element is not added because the type already holds that name by
  // then, which gives p, q, q, r. The entry with an empty name is dropped.
  const std::string text = doc_text(
      R"(<portTypes>)"
      R"(<PortType name="Empty" connectorFamily="fam" conservation="balance"/>)"
      R"(<portType name="Known" domain="ignored"><variables>)"
      R"(<variable name="p"/><portVariable name="q" array=" , ," distribution="" lowerBound="1+" upperBound="2*x" initial="true" default=" 3 " description="d"/>)"
      R"(<portVariable name="q"/><portVariable name=""/></variables></portType>)"
      R"(<portType name="Known"><variables><portVariable name="q"/><portVariable name="r" array="a, ,b" desc="e"/></variables></portType>)"
      R"(<portType name="K2" domain="dom" conservation="Balance"/>)"
      R"(</portTypes>)");
  ASSERT_TRUE(patch_str(text, "d", doc).ok());
  ASSERT_EQ(doc.port_types.size(), 3u);
  EXPECT_EQ(doc.port_types[1].name, "Empty");
  EXPECT_EQ(doc.port_types[1].connector_family, std::optional<std::string>("fam"));
  // Conservation is matched by exact case: "balance" gives Balance, while "Balance" on K2 falls
  // back to Kcl.
  EXPECT_EQ(doc.port_types[1].conservation, ast::Conservation::Balance);
  // K2 has no connectorFamily, so its domain attribute fills the field.
  EXPECT_EQ(doc.port_types[2].connector_family, std::optional<std::string>("dom"));
  EXPECT_EQ(doc.port_types[2].conservation, ast::Conservation::Kcl);
  const auto& vars = doc.port_types[0].vars;
  std::vector<std::string> names;
  for (const auto& v : vars) names.push_back(v.name);
  EXPECT_EQ(names, (std::vector<std::string>{"p", "q", "q", "r"}));
  // The text gives Known a domain, but the type was there before the pass, so its own fields stay
  // as they were.
  EXPECT_EQ(doc.port_types[0].connector_family, std::nullopt);
  // Index 1 is the first q, the one that carries the attributes; the second q has only a name.
  const auto& q = vars[1];
  // Blank parts of a comma list are dropped, so " , ," leaves no dimensions, and "a, ,b" further
  // down leaves a and b.
  EXPECT_TRUE(q.dims().empty());
  // Unlike array, an empty distribution attribute still yields one entry, the empty string.
  EXPECT_EQ(q.dist(), (std::vector<std::string>{""}));
  // "1+" is not a complete expression. The bound is left unset and the patch still succeeds, where
  // a bad unit scale would have failed it.
  EXPECT_FALSE(q.lower().has_value());
  EXPECT_TRUE(q.upper().has_value());
  EXPECT_EQ(q.init, (ast::Value{ast::Value::Bool{true}}));
  EXPECT_EQ(q.default_(), (std::optional<ast::Value>(ast::Value::Num{3.0})));
  EXPECT_EQ(q.desc(), "d");
  EXPECT_EQ(vars[3].dims(), (std::vector<std::string>{"a", "b"}));
  // The shorter attribute name desc fills the same field as description.
  EXPECT_EQ(vars[3].desc(), "e");
}

// Units and port types met in turn, in either order and at any depth, are
// each found in document order; a unit fault stops the patch before any
// port type is added.
TEST(LibraryPatch, UnitsAndPortTypesInTurn) {
  // P2 holds a units section, P3 sits inside one, and P4 has no portTypes parent. All are found,
  // so a port type needs no particular parent, while a unit must be below a units element.
  const std::string body =
      R"(<portTypes><portType name="P1"/></portTypes><units><unit name="a"/></units>)"
      R"(<g><PORTTYPE name="P2"><units><unit name="b"/></units></PORTTYPE></g>)"
      R"(<units><unit name="c"/><portType name="P3"/></units><portType name="P4"/>)";
  ast::Document doc;
  ASSERT_TRUE(patch_str(doc_text(body), "d", doc).ok());
  std::vector<std::string> units, ports;
  for (const auto& u : doc.units) units.push_back(u.name);
  for (const auto& p : doc.port_types) ports.push_back(p.name);
  EXPECT_EQ(units, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ports, (std::vector<std::string>{"P1", "P2", "P3", "P4"}));

  // P1 stands before the faulty unit in the text, so the empty list at the end shows that units
  // are handled first, whatever the text order.
  ast::Document faulty;
  const auto r = patch_str(doc_text(R"(<portType name="P1"/><units><unit name="a" scale="0"/></units>)"), "d", faulty);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(faulty.port_types.empty());
}

TEST(LibraryPatch, ParseValue) {
  struct Case {
    const char* in;
    std::optional<ast::Value> want;
  };
  // Blank text gives no value rather than an empty Text. Only the exact spelling true becomes a
  // Bool, so "True" stays Text.
  const Case cases[] = {
      {"  ", std::nullopt},
      {" 1.5e3 ", ast::Value{ast::Value::Num{1500.0}}},
      {"true", ast::Value{ast::Value::Bool{true}}},
      {"True", ast::Value{ast::Value::Text{"True"}}},
      {" abc ", ast::Value{ast::Value::Text{"abc"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_value(c.in), c.want);
  }
}

TEST(LibraryPatch, FileReadFailure) {
  ast::Document doc;
  auto r = patch_file("/nonexistent-kivo-dir/x.kivo", doc);
  ASSERT_FALSE(r.ok());
  // The last part is the system's own wording for a missing file, so this exact text depends on
  // the platform.
  EXPECT_EQ(to_text(r.error()), "library: read /nonexistent-kivo-dir/x.kivo: No such file or directory");
}

TEST(LibraryPatch, TreeAndTextGiveTheSameDocument) {
  const std::string text = doc_text(
      R"(<units><unit name="a" scale="2" offset="1"/></units>)"
      R"(<portTypes><portType name="Pin" conservation="balance"><variables>)"
      R"(<portVariable name="v" portRole="potential"/><portVariable name="i" portRole="flow" array="n"/>)"
      R"(</variables></portType></portTypes>)");
  // The pass appends to what it is given, so each route needs its own empty document.
  ast::Document from_text, from_tree;
  ASSERT_TRUE(patch_str(text, "d.kivo", from_text).ok());
  auto tree = kivo_syntax::xml::Tree::parse(text);
  ASSERT_TRUE(tree.ok());
  ASSERT_TRUE(patch_units_and_ports_tree(*tree, "d.kivo", from_tree).ok());
  // Only name, scale and offset enter the comparison; a difference in a unit's base or text would
  // not show here.
  const auto units = [](const ast::Document& d) {
    std::vector<std::string> out;
    for (const auto& u : d.units) out.push_back(fmt::format("{} {} {}", u.name, u.scale, u.offset));
    return out;
  };
  // Each port type gives one line, followed by one line per variable, so Pin with v and i makes
  // three.
  const auto ports = [](const ast::Document& d) {
    std::vector<std::string> out;
    for (const auto& p : d.port_types) {
      out.push_back(fmt::format("{} {}", p.name, p.conservation == ast::Conservation::Balance ? "balance" : "kcl"));
      for (const auto& v : p.vars)
        out.push_back(fmt::format("{} {} {}", v.name, static_cast<int>(v.role), fmt::join(v.dims(), ",")));
    }
    return out;
  };
  // Checking one side against a literal keeps the test from passing when both routes append
  // nothing.
  EXPECT_EQ(units(from_tree), (std::vector<std::string>{"a 2 1"}));
  EXPECT_EQ(units(from_tree), units(from_text));
  EXPECT_EQ(ports(from_tree).size(), 3u);
  EXPECT_EQ(ports(from_tree), ports(from_text));
}

// The sections are found by their names in any letter case, wherever they
// sit, and a tree that names neither section patches nothing.
TEST(LibraryPatch, TreeFindsSectionsByNameInAnyCase) {
  struct Case {
    std::string body;
    size_t units, port_types;
  };
  // In the modelTypes row, units is an attribute and not an element, so it opens no section and
  // nothing is appended.
  const Case cases[] = {
      {R"(<UNITS><unit name="a" scale="2"/></UNITS>)", 1, 0},
      {R"(<x><Units><unit name="b"/></Units></x>)", 1, 0},
      {R"(<PortTypes><PORTTYPE name="P"><variables><portVariable name="v" portRole="potential"/></variables></PORTTYPE></PortTypes>)",
       0, 1},
      {R"(<modelTypes><modelType name="M"><variables><variable name="u" units="kg"/></variables></modelType></modelTypes>)",
       0, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string text = doc_text(c.body);
    ast::Document from_text, from_tree;
    ASSERT_TRUE(patch_str(text, "d.kivo", from_text).ok());
    auto tree = kivo_syntax::xml::Tree::parse(text);
    ASSERT_TRUE(tree.ok());
    ASSERT_TRUE(patch_units_and_ports_tree(*tree, "d.kivo", from_tree).ok());
    // The tree route is held to the table and the text route to the tree route, so the two
    // together pin both.
    EXPECT_EQ(from_tree.units.size(), c.units);
    EXPECT_EQ(from_tree.port_types.size(), c.port_types);
    EXPECT_EQ(from_text.units.size(), from_tree.units.size());
    EXPECT_EQ(from_text.port_types.size(), from_tree.port_types.size());
  }
}

}  // namespace
}  // namespace kivo_hir::library
