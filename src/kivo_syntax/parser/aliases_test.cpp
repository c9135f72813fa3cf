// Tests of the legacy-name walk: each kind of refused spelling with its exact
// message and byte range, canonical documents that pass, and walk order.
#include "kivo_syntax/parser/aliases.hpp"
#include "kivo_syntax/parser/test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kivo_syntax::parser::aliases {
namespace {

using test_support::load;

// "ok", or the display text of the walk's error on the root element.
std::string run(std::string_view doc) {
  const xml::Tree t = load(doc);
  const auto r = reject_aliases::walk(*t.root_element());
  return r.ok() ? std::string("ok") : errors::to_text(r.error());
}

// The message of a Legacy refusal.
std::string legacy(std::string_view found, std::string_view span, std::string_view canonical) {
  return "legacy spelling `<" + std::string(found) + ">` at " + std::string(span) + " — use `<" +
         std::string(canonical) + ">` (compatibility expressions are no longer accepted)";
}

std::string xinclude(std::string_view tag) {
  return "XInclude is not supported by the current spec (`<" + std::string(tag) +
         ">`); the canonical engine refuses it loudly — silently dropping is a foot-gun (spec §5 "
         "still TBD; see docs/design/port-front-report.md §4.2.2)";
}

struct Case {
  std::string_view doc;
  std::string expected;
};

void check(const Case& c) {
  SCOPED_TRACE(std::string(c.doc));
  EXPECT_EQ(run(c.doc), c.expected);
}

TEST(AliasElements, LegacyElementNames) {
  const Case cases[] = {
      // The exact table, letter case included.
      {"<model-types/>", legacy("model-types", "0:14", "modelTypes")},
      {"<root><a><ordered-sets/></a></root>", legacy("ordered-sets", "9:24", "orderedSet")},
      {"<modelTypes><models/></modelTypes>", legacy("models", "12:21", "modelTypes")},
      {"<r><component/></r>", legacy("component", "3:15", "instance")},
      {"<r><connect-rule/></r>", legacy("connect-rule", "3:18", "connectRules")},
      {R"(<r><connectRule from="a" to="b"/></r>)",
       legacy("connectRule", "3:33", "connectRules")},
      {"<Models/>", "ok"},
      {"<Component/>", "ok"},
      {"<connectRules/>", "ok"},
      // Names refused by comparison form.
      {R"(<r><Link from="a" to="b"/></r>)", legacy("Link", "3:26", "crosslink")},
      {"<r><LINK/></r>", legacy("LINK", "3:10", "crosslink")},
      {"<r><Connect/></r>", legacy("Connect", "3:13", "connection")},
      {"<r><orderedSets/></r>", legacy("orderedSets", "3:17", "orderedSet")},
      {"<r><ordered_sets/></r>", legacy("ordered_sets", "3:18", "orderedSet")},
      {"<crossLink/>", "ok"},
      {"<connection/>", "ok"},
      {"<orderedSet/>", "ok"},
      // `bind` exactly.
      {R"(<r><bind path="a" value="1"/></r>)", legacy("bind", "3:29", "set path= value=")},
      {"<Bind/>", "ok"},
  };
  for (const Case& c : cases) check(c);
}

TEST(AliasElements, ParamOnlyUnderHyperParams) {
  const Case cases[] = {
      {R"(<hyperParams><param name="k"/></hyperParams>)", "ok"},
      {R"(<hyper_params><param name="k"/></hyper_params>)", "ok"},
      {R"(<modelType><param name="k"/></modelType>)", legacy("param", "11:28", "parameter")},
      {"<param/>", legacy("param", "0:8", "parameter")},
      {"<hyperParams><group><param/></group></hyperParams>", legacy("param", "20:28", "parameter")},
      {"<hyper-params/>", legacy("hyper-params", "0:15", "hyperParams")},
  };
  for (const Case& c : cases) check(c);
}

TEST(AliasElements, InstanceOnlyInsideInstanceLists) {
  const Case cases[] = {
      {R"(<instances><instance name="a" type="T"/></instances>)", "ok"},
      {"<members><instance/></members>", "ok"},
      {"<unitsInstance><instance/></unitsInstance>", "ok"},
      {"<Units_Instance><instance/></Units_Instance>", "ok"},
      {R"(<modelType><instance name="a"/></modelType>)",
       legacy("instance (not inside <instances>)", "11:31", "instances><instance")},
      {"<instance/>", legacy("instance (not inside <instances>)", "0:11", "instances><instance")},
      {"<instances><group><instance/></group></instances>",
       legacy("instance (not inside <instances>)", "18:29", "instances><instance")},
      {"<modelType><Instance/></modelType>", "ok"},
      // Each instance is judged by its own parent, after a run that passed.
      {"<r><instances><instance/><instance/></instances><group><instance/></group></r>",
       legacy("instance (not inside <instances>)", "55:66", "instances><instance")},
      {"<r><group><instance/></group><instances><instance/></instances></r>",
       legacy("instance (not inside <instances>)", "10:21", "instances><instance")},
  };
  for (const Case& c : cases) check(c);
}

TEST(AliasElements, XIncludeIsRefused) {
  const Case cases[] = {
      {R"(<r><xi:include xmlns:xi="http://www.w3.org/2001/XInclude" href="a.xml"/></r>)",
       xinclude("include")},
      {R"(<r xmlns="urn:other"><INCLUDE/></r>)", xinclude("INCLUDE")},
      {"<r><Include/></r>", xinclude("Include")},
      {"<r><includes/></r>", "ok"},
  };
  for (const Case& c : cases) check(c);
}

TEST(AliasAttrs, IdentifierValuesWithDoubleUnderscore) {
  const Case cases[] = {
      {R"(<r><connection from="a" to="b" target="p__q__r"/></r>)",
       legacy("p__q__r", "3:49", "p.q.r")},
      {R"(<r><x name="a___b"/></r>)", legacy("a___b", "3:20", "a._b")},
      {R"(<r><x on="__"/></r>)", legacy("__", "3:15", ".")},
      {R"(<r path="a__b" base="c__d"/>)", legacy("a__b", "0:28", "a.b")},
      {R"(<r instance="a__b"/>)", legacy("a__b", "0:20", "a.b")},
      // Only the six attributes spelled exactly; other attributes may hold "__".
      {R"(<r note="p__q" Name="a__b" from="x__y" value="m__n"/>)", "ok"},
      {R"(<r name="a_b" target="_x_"/>)", "ok"},
      // Each value is looked at, however often its attribute's name passed.
      {R"(<r><x name="a"/><x name="b__c"/></r>)", legacy("b__c", "16:32", "b.c")},
      {R"(<r><x type="a" name="b"/><x type="c__d" name="e__f"/></r>)", legacy("e__f", "25:53", "e.f")},
      // A clean identifier beside a legacy attribute name: the first fault
      // in attribute order is the one named.
      {R"(<r><x name="a" dir="in"/></r>)", legacy("dir", "3:25", "category")},
      {R"(<r><x dir="in" name="a__b"/></r>)", legacy("dir", "3:28", "category")},
      {R"(<r><x name="a__b" dir="in"/></r>)", legacy("a__b", "3:28", "a.b")},
  };
  for (const Case& c : cases) check(c);
}

TEST(AliasAttrs, ElementSpecificPairs) {
  const Case cases[] = {
      {R"(<port name="p" dir="in"/>)", legacy("dir=", "0:25", "category")},
      {R"(<port Direction="in"/>)", legacy("Direction=", "0:22", "category")},
      {R"(<port type="Fluid"/>)", legacy("type=", "0:20", "portType=")},
      {R"(<Port set="s"/>)", legacy("set=", "0:15", "portSet=")},
      {R"(<portType domain="fluid"/>)", legacy("domain=", "0:26", "connectorFamily=")},
      {R"(<port_type Domain="fluid"/>)", legacy("Domain=", "0:27", "connectorFamily=")},
      {R"(<partition domain="x"/>)", legacy("domain=", "0:23", "discipline=")},
      {R"(<continueUntil MaxTime="1"/>)", legacy("MaxTime=", "0:28", "maxTime=")},
      {R"(<continue_until max_time="1"/>)", legacy("max_time=", "0:30", "maxTime=")},
      {R"(<type role="state"/>)", legacy("role=", "0:20", "variable role=")},
      {R"(<continueUntil maxTime="1"/>)", "ok"},
      {R"(<port name="p" portType="Fluid" category="inlet" portSet="s"/>)", "ok"},
      {R"(<variable role="state" domain="wall"/>)", "ok"},
      {R"(<equation domain="wall"/>)", "ok"},
  };
  for (const Case& c : cases) check(c);
}

TEST(AliasAttrs, LegacyAttributeNames) {
  const Case cases[] = {
      {R"(<variable dir="in"/>)", legacy("dir", "0:20", "category")},
      {R"(<r porttype="x"/>)", legacy("porttype", "0:17", "portType")},
      {R"(<connection interface="Fluid"/>)", legacy("interface", "0:31", "portType")},
      {R"(<r desc="x"/>)", legacy("desc", "0:13", "description")},
      {R"(<r lower_bound="0"/>)", legacy("lower_bound", "0:20", "lowerBound")},
      {R"(<r tolerance_pct="1" time-layer="0"/>)", legacy("tolerance_pct", "0:37", "tolerancePct")},
      {R"(<crosslink from="a" to="b" interface="Fluid Gas"/>)", "ok"},
      {R"(<cross_link interface="Fluid"/>)", "ok"},
      {R"(<r Lower_Bound="0" DESC="x" Dir="in" lowerBound="0" description="x"/>)", "ok"},
  };
  for (const Case& c : cases) check(c);
}

TEST(AliasWalk, FirstOffenceInOrder) {
  const Case cases[] = {
      // The element's name is examined before its attributes.
      {R"(<models desc="x"/>)", legacy("models", "0:18", "modelTypes")},
      // Attributes in document order.
      {R"(<r desc="a" name="p__q"/>)", legacy("desc", "0:25", "description")},
      // The identifier rule comes before the pair rule on one element.
      {R"(<port name="a__b" dir="in"/>)", legacy("a__b", "0:28", "a.b")},
      // Parents before children, children in document order, the span of
      // the offending element.
      {R"(<r><a><b desc="1"/></a><c desc="2"/></r>)", legacy("desc", "6:19", "description")},
      {"<r><a><b><c/></b></a><models/></r>", legacy("models", "21:30", "modelTypes")},
      {"<models><component/></models>", legacy("models", "0:29", "modelTypes")},
      // Text, comments and processing instructions are not examined.
      {"<r><!--<models/>--> models bind <?models desc=\"x\"?></r>", "ok"},
  };
  for (const Case& c : cases) check(c);
}

TEST(AliasWalk, CanonicalDocumentPasses) {
  const std::string_view doc = R"(<?xml version="1.0"?>
<kivo name="plant">
  <variableTypes><type name="Temperature" unit="K" lowerBound="0"/></variableTypes>
  <portTypes>
    <portType name="Fluid" connectorFamily="fluid" conservation="balance">
      <variables><portVariable name="p" portRole="potential"/></variables>
    </portType>
  </portTypes>
  <orderedSet name="nodes"/>
  <modelTypes>
    <modelType name="Pipe">
      <parameters><parameter name="L" default="1" description="length"/></parameters>
      <ports><port name="a" portType="Fluid" category="inlet"/></ports>
      <equations><equation domain="wall">x = y</equation></equations>
      <instances><instance name="v" type="Valve"><set path="k" value="1"/></instance></instances>
      <connections><connection from="a" to="v.a"/></connections>
      <links><crosslink from="a" to="b" interface="Fluid"/></links>
      <connectRules><rule from="A" to="B"/></connectRules>
    </modelType>
  </modelTypes>
  <computeTasks><continueUntil maxTime="10"/><hyperParams><param name="lr"/></hyperParams></computeTasks>
</kivo>)";
  EXPECT_EQ(run(doc), "ok");
}

TEST(AliasWalk, DeepNestingNeedsNoRecursion) {
  constexpr int kDepth = 100000;
  std::string open, close;
  for (int i = 0; i < kDepth; ++i) {
    open += "<a>";
    close += "</a>";
  }
  // The refusal at the bottom carries its own span.
  const std::string start = std::to_string(3 * kDepth);
  const std::string end = std::to_string(3 * kDepth + 9);
  EXPECT_EQ(run(open + "<models/>" + close), legacy("models", start + ":" + end, "modelTypes"));
  // A deep first subtree is left again for the sibling that follows it.
  EXPECT_EQ(run("<r>" + open + close + "<c desc=\"\"/></r>"),
            legacy("desc", std::to_string(3 + 7 * kDepth) + ":" +
                               std::to_string(3 + 7 * kDepth + 12),
                   "description"));
}

TEST(AliasWalk, StaysInsideTheGivenSubtree) {
  const xml::Tree t = load("<r><a><b/></a><models/></r>");
  const Node a = t.root_element()->element_children()[0];
  EXPECT_TRUE(reject_aliases::walk(a).ok());
  EXPECT_FALSE(reject_aliases::walk(*t.root_element()).ok());
  // The last child of a subtree ends where its ancestor's next sibling starts.
  const Node b = a.element_children()[0];
  EXPECT_TRUE(reject_aliases::walk(b).ok());
}

TEST(AliasWalk, ElementAndAttributeOfOneNameAreJudgedApart) {
  // Without a namespace an element and an attribute spelled alike share the
  // tree's name number; a clean element name must not pass the attribute.
  const std::vector<Case> cases = {
      {"<r><dir/><e dir=\"1\"/></r>", legacy("dir", "9:21", "category")},
      {"<r><e dir=\"1\"/></r>", legacy("dir", "3:15", "category")},
      {"<r dir=\"1\"><models/></r>", legacy("dir", "0:24", "category")},
      {"<r><e models=\"1\"/><models/></r>", legacy("models", "18:27", "modelTypes")},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.doc), c.expected) << c.doc;
}

// A section of `n` like children, each followed by a line end, with the
// child numbered k in `faulty` replaced by its text there.
std::string long_section(size_t n, const std::vector<std::pair<size_t, std::string>>& faulty) {
  std::string doc = "<kivo><modelTypes><modelType name=\"M\"><variables>\n";
  for (size_t k = 0; k < n; ++k) {
    std::string child = "<variable name=\"v" + std::to_string(k) + "\" initial=\"0\"/>";
    for (const auto& [at, text] : faulty)
      if (at == k) child = text;
    doc += child + "\n";
  }
  return doc + "</variables></modelType></modelTypes><models/></kivo>";
}

TEST(AliasWalk, ThreadsFindTheFirstRefusalInDocumentOrder) {
  // Some 80,000 nodes: runs of ten thousand or more, on up to eight threads.
  constexpr size_t kChildren = 40000;
  struct Split {
    std::string_view what;
    std::vector<std::pair<size_t, std::string>> faulty;
  };
  const std::vector<Split> splits = {
      // Only the section's trailing sibling is refused, in the last run.
      {"after the section", {}},
      {"near the start", {{3, "<model-type/>"}}},
      {"near the end", {{kChildren - 2, "<variable name=\"a__b\"/>"}}},
      // Of two refusals in far apart runs, the earlier one wins, whatever
      // its kind and whichever run finishes first.
      {"two runs", {{kChildren - 5, "<model-type/>"}, {kChildren / 3, "<variable dir=\"in\"/>"}}},
      {"same run", {{kChildren / 2 + 1, "<connect/>"}, {kChildren / 2, "<instance name=\"i\"/>"}}},
      {"every run", {{1000, "<models/>"}, {11000, "<models/>"}, {21000, "<models/>"}, {31000, "<models/>"}}},
  };
  for (const Split& split : splits) {
    SCOPED_TRACE(std::string(split.what));
    const xml::Tree t = load(long_section(kChildren, split.faulty));
    const auto one = reject_aliases::walk(*t.root_element());
    ASSERT_FALSE(one.ok());
    const std::string expected = errors::to_text(one.error());
    for (const unsigned threads : {1u, 2u, 3u, 8u}) {
      const auto many = reject_aliases::walk(t, *t.root_element(), threads);
      ASSERT_FALSE(many.ok()) << threads;
      EXPECT_EQ(errors::to_text(many.error()), expected) << threads;
    }
  }
}

TEST(AliasWalk, ThreadsStayInsideTheGivenSubtree) {
  const xml::Tree t = load(long_section(40000, {}));
  const Node model_types = t.root_element()->element_children()[0];
  for (const unsigned threads : {1u, 8u}) {
    // The refused sibling after the subtree is not looked at.
    EXPECT_TRUE(reject_aliases::walk(t, model_types, threads).ok()) << threads;
    EXPECT_FALSE(reject_aliases::walk(t, *t.root_element(), threads).ok()) << threads;
  }
}

TEST(AliasTables, LegacyElementAttr) {
  struct Row {
    std::string_view element, attr;
    std::optional<std::string_view> canonical;
  };
  const Row rows[] = {
      {"port", "DIR", "category"},
      {"PORT", "direction", "category"},
      {"Port-Type", "domain", "connectorFamily="},
      {"type", "Role", "variable role="},
      {"continueUntil", "maxTime", "maxTime="},
      {"variable", "role", std::nullopt},
      {"port", "category", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.element) + "@" + std::string(r.attr));
    EXPECT_EQ(legacy_element_attr(r.element, r.attr), r.canonical);
  }
}

}  // namespace
}  // namespace kivo_syntax::parser::aliases
