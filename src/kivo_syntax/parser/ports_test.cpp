// Tests of the port-type reader, the role words and the checks of a model's
// `port` attributes: records read from small elements and exact error texts.
#include "kivo_syntax/parser/ports.hpp"
#include "kivo_syntax/parser/test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kivo_syntax::parser::ports {
namespace {

using test_support::load;
using test_support::root;

// The fixed tails of the three message kinds with an explanation.
std::string unknown_attr_tail(std::string_view found) {
  // Only the offending spelling varies in this tail; it follows the list of canonical attributes.
  // A rewording of the UnknownAttr message has to be repeated here.
  return std::string(
             " (canonical XSD does not accept the legacy spelling `") +
         std::string(found) +
         "`; silently dropping it is silent degradation, which is forbidden — fix the spelling "
         "or remove the attribute)";
}
// Shared by the refusals of `conservation`, `portRole` and `category`, which differ only in the
// part before it.
const std::string kUnknownValueTail =
    " (an unrecognised value is never mapped to a default: it would silently change what this "
    "declaration means, which is silent degradation, which is forbidden — fix the spelling or "
    "drop the attribute)";
const std::string kLegacyTail = " (compatibility expressions are no longer accepted)";

// Repeats the accepted port variable attributes in message order and in their canonical spelling,
// so adding or reordering one in the reader must be matched here.
const std::string kPortVarList =
    R"(["name", "portRole", "causality", "carrier", "type", "array", "initial", "default", "description"])";

// Flattens a list into one line such as `m1:Flow m2:Flow h:Stream->m2`, so a single comparison
// checks count, order, roles and carriers. An empty list gives an empty string.
std::string role_list(const std::vector<ast::VarDecl>& decls) {
  std::string out;
  for (const ast::VarDecl& d : decls) {
    if (!out.empty()) out += ' ';
    out += d.name + ':' + ast::role_name(d.role);
    // The arrow appears only for a carrier that is set, which lets the tests tell an omitted
    // carrier from one filled in by the reader.
    if (d.carrier()) out += "->" + *d.carrier();
  }
  return out;
}

TEST(PortType, ReadsTheWholeRecord) {
  // The pieces join without line breaks between them, so the document is one line and its size is
  // also the end offset of the root. It mixes accepted children with ones that must be ignored:
  // `annotation`, `note` and a `portVariable` outside `variables`.
  const std::string doc =
      R"(<portType name="Fluid" Connector_Family=" fluid " description="dropped" )"
      R"(conservation="BALANCE"><doc ref="r1"/>)"
      R"(<variables><portVariable name="p" portRole="potential" type="Pressure"/>)"
      R"(<annotation/><portVariable name="m" portRole="flow"/>)"
      R"(<portVariable name="h" portRole="stream"/>)"
      R"(<portVariable name="u" causality="input"/><portVariable name="x"/></variables>)"
      R"(<parameters><parameter name="rho"/><note/></parameters>)"
      R"(<portVariable name="stray" portRole="flow"/><annotation/></portType>)";
  // The tree is kept in a local for the whole read, because names met during the read are views
  // into it.
  const auto tree = load(doc);
  auto r = parse_port_type(root(tree));
  // Must stop the test on failure, since the next line takes the success value out of `r`.
  ASSERT_TRUE(r.ok()) << to_text(r.error());
  const ast::PortTypeDef& pt = *r;
  EXPECT_EQ(pt.name, "Fluid");
  // The blanks around the value must survive, and `Connector_Family` must be recognised as
  // `connectorFamily`.
  EXPECT_EQ(pt.connector_family, std::optional<std::string>(" fluid "));
  // One flow: the stream may omit its carrier, which stays absent.
  EXPECT_EQ(role_list(pt.vars), "p:Potential m:Flow h:Stream u:Input x:Algebraic");
  EXPECT_EQ(pt.vars[0].ty, std::optional<std::string>("Pressure"));
  EXPECT_EQ(role_list(pt.params), "rho:Parameter");
  // An ASSERT and not an EXPECT, because the next line indexes the first entry.
  ASSERT_EQ(pt.docs.size(), 1u);
  EXPECT_EQ(pt.docs[0].ref, "r1");
  // `m` inside `variables` is the flow that makes balance mode acceptable. The stray flow outside
  // is missing from the role list above, so it cannot be what counts.
  EXPECT_EQ(pt.conservation, ast::Conservation::Balance);
  // The outer parentheses keep the comma in the braces from splitting the macro's arguments. The
  // cast is needed because narrowing a `size_t` inside braces is ill-formed.
  EXPECT_EQ(pt.span, (kivo_core::Span{0, static_cast<uint32_t>(doc.size())}));
}

TEST(PortType, DefaultsAndAcceptedCarriers) {
  struct Case {
    std::string doc;
    std::string name;
    // Presence is checked apart from content: the third case has an empty `connectorFamily`, which
    // must still count as present.
    bool has_family;
    ast::Conservation conservation;
    std::string vars;
  };
  // The spelling `k_c_l` shows that separators are ignored in the value too, not only in attribute
  // names.
  const Case cases[] = {
      {"<portType/>", "", false, ast::Conservation::Kcl, ""},
      {R"(<portType name="S" conservation="k_c_l"/>)", "S", false, ast::Conservation::Kcl, ""},
      // Two flows: each stream names its carrier explicitly.
      {R"(<portType name="T" connectorFamily=""><variables>)"
       R"(<portVariable name="m1" portRole="flow"/><portVariable name="m2" portRole="flow"/>)"
       R"(<portVariable name="h" portRole="stream" carrier="m2"/></variables></portType>)",
       "T", true, ast::Conservation::Kcl, "m1:Flow m2:Flow h:Stream->m2"},
      // No flow at all: a stream without carrier is left alone here.
      {R"(<portType name="U"><variables><portVariable name="h" portRole="stream"/>)"
       R"(</variables></portType>)",
       "U", false, ast::Conservation::Kcl, "h:Stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    const auto tree = load(c.doc);
    auto r = parse_port_type(root(tree));
    // A failed ASSERT leaves the whole test function, so cases after the first unreadable document
    // are not run; the trace above tells which document it was.
    ASSERT_TRUE(r.ok()) << to_text(r.error());
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(r->connector_family.has_value(), c.has_family);
    EXPECT_EQ(r->conservation, c.conservation);
    EXPECT_EQ(role_list(r->vars), c.vars);
  }
}

// Messages are compared whole, positions included. Positions are start and end offsets, end
// exclusive: `<portType name="P">` has 19 characters and `<variables>` 11, so the first variable
// starts at 30, and the 16 characters of `<flow name="m"/>` end at 46.
TEST(PortType, Refusals) {
  struct Case {
    std::string doc;
    std::string message;
  };
  // Any edit to a document shifts the offsets in its message, so both have to change together. In
  // the case with flows `m1` and `m2` the stream `h` is in order, and the error must point at `s`,
  // the one without a carrier.
  const Case cases[] = {
      {R"(<PortType name="P" colour="red"/>)",
       "unknown attribute `colour` on <PortType 'P'> at 0:33 — canonical attributes are "
       R"(["name", "connectorFamily", "conservation", "description"])" +
           unknown_attr_tail("colour")},
      // The role of a port variable is given by portRole, never by role=.
      {R"(<portType name="P"><variables><portVariable name="v" role="flow"/></variables></portType>)",
       "unknown attribute `role` on <portVariable 'v'> at 30:66 — canonical attributes are " +
           kPortVarList + unknown_attr_tail("role")},
      // Attributes that an ordinary declaration accepts are still refused.
      {R"(<portType name="P"><variables><portVariable name="v" lowerBound="0"/></variables></portType>)",
       "unknown attribute `lowerBound` on <portVariable 'v'> at 30:69 — canonical attributes are " +
           kPortVarList + unknown_attr_tail("lowerBound")},
      {R"(<portType name="P"><variables><flow name="m"/></variables></portType>)",
       R"(legacy spelling `<<flow>>` at 30:46 — use `<<portVariable portRole="…">>`)" + kLegacyTail},
      {R"(<portType name="P"><Stream name="h"/></portType>)",
       R"(legacy spelling `<<Stream>>` at 19:37 — use `<<portVariable portRole="…">>`)" +
           kLegacyTail},
      {R"(<portType name="P"><variables><portVariable name="p" portRole="potential" )"
       R"(type="Pressure" initial="1" carrier="m"/><portVariable name="m" portRole="flow"/>)"
       R"(</variables></portType>)",
       R"(invalid <portType 'P'> at 30:115 — carrier="m" is only meaningful on a )"
       R"(`portRole="stream"` variable, but `p` is VarDecl { name: "p", ty: Some("Pressure"), )"
       R"(role: Potential, carrier: Some("m"), dims: [], dist: [], init: Some(Num(1.0)), )"
       R"(default: None, lower: None, upper: None, redeclare: false, desc: "", )"
       R"(span: Span { start: 30, end: 115 } })"},
      {R"(<portType name="P"><variables><portVariable name="p" portRole="potential"/>)"
       R"(<portVariable name="h" portRole="stream" carrier="p"/></variables></portType>)",
       R"(invalid <portType 'P'> at 75:129 — carrier="p" on `h` must name a `portRole="flow"` )"
       R"(variable of the same <portType>)"},
      {R"(<portType name="P"><variables><portVariable name="m" portRole="flow"/>)"
       R"(<portVariable name="h" portRole="stream" carrier="mdot"/></variables></portType>)",
       R"(invalid <portType 'P'> at 70:127 — carrier="mdot" on `h` must name a )"
       R"(`portRole="flow"` variable of the same <portType>)"},
      {R"(<portType name="P"><variables><portVariable name="m1" portRole="flow"/>)"
       R"(<portVariable name="h" portRole="stream" carrier="m1"/>)"
       R"(<portVariable name="m2" portRole="flow"/><portVariable name="s" portRole="stream"/>)"
       R"(</variables></portType>)",
       R"(invalid <portType 'P'> at 167:209 — `s` is a stream variable of a port type with 2 )"
       R"(flow variables (m1, m2), so it must name its carrier: `carrier="<flow name>"`. The )"
       R"(default (first flow) is only unambiguous when the port type has exactly one flow)"},
      {R"(<portType conservation=""/>)",
       R"(unknown value `conservation=""` on <portType ''> at 0:27 — the accepted values are )"
       R"(["kcl", "balance"])" +
           kUnknownValueTail},
      // Parameters do not count as flows.
      {R"(<portType name="P" conservation="balance"><variables>)"
       R"(<portVariable name="p" portRole="potential"/></variables>)"
       R"(<parameters><parameter name="m"/></parameters></portType>)",
       R"(invalid <portType 'P'> at 0:167 — conservation="balance" needs at least one )"
       R"(portRole="flow" variable — without one there is no node row to hand over and nothing )"
       R"(for the component to balance (use conservation="kcl", or declare the flow variable))"},
      // The declaration reader's own refusals come through unchanged.
      {R"(<portType name="P"><variables><portVariable name="v" portRole="sideways"/>)"
       R"(</variables></portType>)",
       R"(unknown value `portRole="sideways"` on <portVariable 'v'> at 30:74 — the accepted )"
       R"(values are ["flow", "potential", "stream"])" +
           kUnknownValueTail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    const auto tree = load(c.doc);
    auto r = parse_port_type(root(tree));
    // Guards the call to `error()` on the next line, which is meant for a failed result.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(to_text(r.error()), c.message);
  }
}

TEST(PortRole, Words) {
  // Besides the plain words, the table covers mixed case, separators inside a word, the synonyms
  // `Param`, `con_stant` and `Effort`, and the fallback to Algebraic for an unknown and an empty
  // word.
  const std::pair<std::string_view, ast::Role> cases[] = {
      {"state", ast::Role::State},         {"Param", ast::Role::Parameter},
      {"PARAMETER", ast::Role::Parameter}, {"con_stant", ast::Role::Parameter},
      {"Discrete", ast::Role::Discrete},   {"flow", ast::Role::Flow},
      {"potential", ast::Role::Potential}, {"Effort", ast::Role::Potential},
      {"stream", ast::Role::Stream},       {"in-put", ast::Role::Input},
      {"OUTPUT", ast::Role::Output},       {"algebraic", ast::Role::Algebraic},
      {"velocity", ast::Role::Algebraic},  {"", ast::Role::Algebraic},
  };
  for (const auto& [word, role] : cases) {
    SCOPED_TRACE(word);
    // Comparing role names makes a failure readable. Wrapping one side in a `string_view` ensures
    // that characters are compared and not pointers.
    EXPECT_EQ(ast::role_name(parse_role(word)), std::string_view(ast::role_name(role)));
  }
}

TEST(PortAttrs, AcceptsTheSevenInAnySpellingAndNamesTheElementPort) {
  // The names vary in case, underscore and hyphen (`port_type`, `connect-class`, `SIZE`), since
  // matching is done on the comparison form.
  const auto ok = load(
      R"(<port name="a" port_type="T" Category="bi" connect-class="c" SIZE="2" portset="s" )"
      R"(description="d"/>)");
  EXPECT_TRUE(reject_unknown_port_attrs(root(ok), "a").ok());

  const auto bad = load(R"(<Port name="a" colour="red"/>)");
  // The name passed in differs on purpose from the element's `name="a"`, and the element is
  // written `Port`. The expected text shows that the message uses the argument and the fixed word
  // `port`.
  auto r = reject_unknown_port_attrs(root(bad), "the port");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(to_text(r.error()),
            "unknown attribute `colour` on <port 'the port'> at 0:29 — canonical attributes are "
            R"(["name", "portType", "category", "connectClass", "size", "portSet", "description"])" +
                unknown_attr_tail("colour"));
}

TEST(PortCategoryReader, ValuesAndRefusals) {
  struct Case {
    std::string doc;
    // The alternative held decides the branch in the loop: a category expects success, a string
    // expects failure with exactly that text.
    std::variant<ast::PortCategory, std::string> expected;  // category or message
  };
  // Blanks around a value are trimmed before it is matched, so `" outlet "` is accepted, while `"
  // in "` fails and is quoted without its blanks. In the last case a valid `category` does not
  // rescue an element that also has `dir`.
  const Case cases[] = {
      {R"(<port name="a"/>)", ast::PortCategory::Bi},
      {R"(<port name="a" category=""/>)", ast::PortCategory::Bi},
      {R"(<port name="a" category="-_"/>)", ast::PortCategory::Bi},
      {R"(<port name="a" category="BI"/>)", ast::PortCategory::Bi},
      {R"(<port name="a" category=" outlet "/>)", ast::PortCategory::Outlet},
      {R"(<port name="a" Category="INLET"/>)", ast::PortCategory::Inlet},
      {R"(<port name="a" category=" in "/>)",
       R"(unknown value `category="in"` on <port 'a'> at 0:32 — the accepted values are )"
       R"(["inlet", "outlet", "bi"])" +
           kUnknownValueTail},
      {R"(<Port category="out"/>)",
       R"(unknown value `category="out"` on <Port ''> at 0:22 — the accepted values are )"
       R"(["inlet", "outlet", "bi"])" +
           kUnknownValueTail},
      // The old direction spellings are never read as the default Bi.
      {R"(<port name="a" direction="inlet"/>)",
       "legacy spelling `<direction=>` at 0:34 — use `<category=>`" + kLegacyTail},
      {R"(<port name="a" category="inlet" dir="outlet"/>)",
       "legacy spelling `<dir=>` at 0:46 — use `<category=>`" + kLegacyTail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    const auto tree = load(c.doc);
    auto r = parse_port_category(root(tree));
    if (const auto* want = std::get_if<ast::PortCategory>(&c.expected)) {
      ASSERT_TRUE(r.ok()) << to_text(r.error());
      // The casts turn the enum values into plain numbers, which is what a failure then prints.
      EXPECT_EQ(static_cast<int>(*r), static_cast<int>(*want));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(to_text(r.error()), std::get<std::string>(c.expected));
    }
  }
}

TEST(PortConnectClass, ValuesAndRefusals) {
  const std::string blank =
      "connectClass= must name a non-empty rule class";
  struct Case {
    std::string doc;
    // Absent in two kinds of row: where the attribute is missing and the read succeeds, and where
    // the read fails and this field is not looked at.
    std::optional<std::string> value;
    std::string message;  // empty when the read succeeds
  };
  // A missing attribute and a blank one are kept apart: the first succeeds with nothing, the
  // second fails, whether it holds two spaces or no characters.
  const Case cases[] = {
      {R"(<port name="a"/>)", std::nullopt, ""},
      {R"(<port name="a" connect_class=" fluid in "/>)", "fluid in", ""},
      {R"(<port name="a" connectClass="  "/>)", std::nullopt,
       "invalid <port 'a'> at 0:34 — " + blank},
      {R"(<PORT connectClass=""/>)", std::nullopt, "invalid <PORT ''> at 0:23 — " + blank},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    const auto tree = load(c.doc);
    auto r = parse_connect_class(root(tree));
    // An empty message marks a row that must succeed, so a failing row has to give its full text.
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << to_text(r.error());
      // Compares optional with optional, so an absent value and an empty string would not pass for
      // each other.
      EXPECT_EQ(*r, c.value);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(to_text(r.error()), c.message);
    }
  }
}

}  // namespace
}  // namespace kivo_syntax::parser::ports
