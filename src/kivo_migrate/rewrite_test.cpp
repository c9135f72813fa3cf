// Tests of the rename tables, the rewrite engine and the migration report.
#include "kivo_migrate/rewrite.hpp"

#include <gtest/gtest.h>

namespace kivo_migrate::rewrite {
namespace {

using rules::Risk;

// A canonical document: one port type, one model type.
std::string plant(std::string_view model_types = "modelTypes", std::string_view category = "category=\"inlet\"") {
  return std::string("<kivo name=\"d\">\n") +
         "  <portTypes><portType name=\"Fluid\"><variables><portVariable name=\"p\"/></variables></portType></portTypes>\n"
         "  <" + std::string(model_types) + ">\n"
         "    <modelType name=\"A\">\n"
         "      <parameters><parameter name=\"k\" default=\"1\"/></parameters>\n"
         "      <variables><variable name=\"x\"/></variables>\n"
         "      <ports><port name=\"a\" portType=\"Fluid\" " + std::string(category) + "/></ports>\n"
         "      <equations><equation>x = k</equation></equations>\n"
         "    </modelType>\n"
         "  </" + std::string(model_types) + ">\n"
         "</kivo>\n";
}

MigrationReport must_run(std::string_view text) {
  auto r = run(text, "doc.kivo");
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(*r) : MigrationReport{};
}

// Checks which spellings the two tables accept. A rule whose name is all lower case also matches
// other cases, so Models and MODELS both count as models, while connectRule has a rule as written
// and ConnectRule finds nothing.
TEST(Rules, LookupFoldsOnlyLowerCaseSpellings) {
  const auto tags = rules::tag_rules();
  const auto attrs = rules::attr_rules();
  // Pins the table sizes, so adding or removing a rule fails here until the number is changed with
  // it.
  EXPECT_EQ(tags.size(), 43u);
  EXPECT_EQ(attrs.size(), 19u);
  struct Case {
    bool attribute;
    std::string name;
    std::string canonical;  // empty: no rule
    Risk risk;
  };
  // The flag picks the table. Being canonical does not mean having no rule: modelTypes finds none
  // as an element name, while portType as an attribute finds one that maps it to itself. The risk
  // of a case without a rule is a filler and is not compared.
  const Case cases[] = {
      {false, "Models", "modelTypes", Risk::Low},       {false, "MODELS", "modelTypes", Risk::Low},
      {false, "ConnectRule", "", Risk::Low},            {false, "connectRule", "connectRules", Risk::Low},
      {false, "modelInstance", "instance", Risk::Low},  {false, "connectPort", "connection", Risk::Low},
      {false, "model-instance", "modelInstance", Risk::Low}, {false, "connect-port", "connectPort", Risk::Low},
      {false, "types-dimensionless", "typesDimensionless", Risk::Low}, {false, "move-to", "moveTo", Risk::Low},
      {false, "topology", "connections", Risk::Medium}, {false, "connect", "connection", Risk::Medium},
      {false, "link", "crosslink", Risk::High},          {false, "continue", "continueFor", Risk::Low},
      {false, "modelTypes", "", Risk::Low},
      {true, "Dir", "category", Risk::Low},              {true, "DIR", "category", Risk::Low},
      {true, "portType", "portType", Risk::Low},         {true, "interface", "portType", Risk::Medium},
      {true, "time.layer", "", Risk::Low},               {true, "tolerance_pct", "tolerancePct", Risk::Low},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const rules::Rule* r = rules::lookup(c.attribute ? attrs : tags, c.name);
    if (c.canonical.empty()) {
      EXPECT_EQ(r, nullptr);
      continue;
    }
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->canonical, c.canonical);
    EXPECT_EQ(r->risk, c.risk);
    EXPECT_EQ(r->attribute, c.attribute);
  }
  EXPECT_EQ(tag_rationale("models", "modelTypes"), "camelCase: <models> is the legacy alias of <modelTypes>");
  EXPECT_EQ(tag_rationale("link", "crosslink"),
            "[KIVO-P110] canonical rename: <link> → <crosslink> (subsystem partition boundary)");
  EXPECT_EQ(tag_rationale("connectport", "connection"), "camelCase rename");
  EXPECT_EQ(attr_rationale("porttype", "portType"), "camelCase: portType= is the canonical spelling");
}

TEST(Rewrite, CanonicalDocumentIsAFixedPoint) {
  // portType= matches its own rule: counted, replaced by the same bytes.
  const std::string doc = plant();
  const MigrationReport r = must_run(doc);
  ASSERT_EQ(r.sites.size(), 1u);
  EXPECT_EQ(r.sites[0].found, "porttype=\"Fluid\"");
  EXPECT_EQ(r.sites[0].canonical, "portType");
  EXPECT_EQ(r.sites[0].line, 7u);
  // Column 29 follows from 6 blanks, the 7 characters of <ports>, the 6 of <port and its blank,
  // and the 9 of name="a" and its blank: 28 characters stand before the attribute.
  EXPECT_EQ(r.sites[0].col, 29u);
  EXPECT_EQ(r.rewritten, doc);
  EXPECT_TRUE(r.parse_before_ok);
  EXPECT_TRUE(r.parse_after_ok);
  EXPECT_EQ(r.before, r.after);
  EXPECT_EQ(r.before.n_models, 1u);
  EXPECT_EQ(r.before.n_params, 1u);
  EXPECT_EQ(r.before.n_vars, 1u);
  EXPECT_EQ(r.before.n_equations, 1u);
  EXPECT_EQ(r.before.n_ports, 1u);
  // Without such attributes: no site, no rewritten text.
  const MigrationReport none = must_run("<kivo name=\"d\"><!-- c --><modelTypes/></kivo>");
  EXPECT_TRUE(none.sites.empty());
  EXPECT_FALSE(none.rewritten.has_value());
  EXPECT_EQ(none.after, none.before);
  EXPECT_EQ(none.parse_after_ok, none.parse_before_ok);
}

TEST(Rewrite, LegacyDocumentIsRewrittenInPlace) {
  const std::string legacy = plant("Models", "dir=\" Input \"");
  const MigrationReport r = must_run(legacy);
  EXPECT_FALSE(r.parse_before_ok);
  EXPECT_TRUE(r.parse_after_ok);
  ASSERT_TRUE(r.rewritten.has_value());
  EXPECT_EQ(*r.rewritten, plant());
  // End tag first, then the attributes and the start tag, by position.
  std::vector<std::string> found;
  for (const auto& s : r.sites) found.push_back(s.found + "@" + std::to_string(s.line) + ":" + std::to_string(s.col));
  EXPECT_EQ(found, (std::vector<std::string>{"</models>@10:3", "dir=\" Input \"@7:46", "porttype=\"Fluid\"@7:29",
                                             "<models>@3:3"}));
  EXPECT_EQ(r.sites[1].canonical, "category=\"inlet\"");
  EXPECT_EQ(r.sites[0].rationale, "camelCase: <models> is the legacy alias of <modelTypes>");
}

TEST(Rewrite, SpliceRules) {
  struct Case {
    const char* name;
    // An empty out means that no site is expected and so no rewritten text.
    std::string in, out;
  };
  // The inputs only need to be well-formed XML: run reports a KIVO parse failure in its flags
  // instead of returning an error. The two prefixed cases differ because an element is checked
  // against its raw text, where q: stands in the way, while an attribute's span takes in the
  // prefix.
  const Case cases[] = {
      {"start and end tag", "<r><connect a=\"1\"></connect></r>", "<r><connection a=\"1\"></connection></r>"},
      {"self-closing with blanks", "<r><connect a='1'  \n/></r>", "<r><connection a='1'  \n/></r>"},
      {"'>' inside a quoted value", "<r><connect a=\"x>y\" b='>'>t</connect></r>",
       "<r><connection a=\"x>y\" b='>'>t</connection></r>"},
      {"prefixed element left alone", "<r xmlns:q=\"urn:q\"><q:connect/></r>", ""},
      {"prefixed attribute loses its prefix", "<r xmlns:q=\"urn:q\"><p q:desc=\"v\"/></r>",
       "<r xmlns:q=\"urn:q\"><p description=\"v\"/></r>"},
      {"dir: outlet", "<r dir=\"OUT\"/>", "<r category=\"outlet\"/>"},
      {"dir: bi", "<r dir='bi-directional'/>", "<r category=\"bi\"/>"},
      {"dir: other kept", "<r dir=\"Sideways\"/>", "<r category=\"Sideways\"/>"},
      {"dir: empty", "<r dir=\"\"/>", "<r category=\"\"/>"},
      {"dir: blanks", "<r dir=\"   \"/>", "<r category=\"\"/>"},
      {"dir: escaped again", "<r dir=\"x&quot; evil=&quot;1\"/>", "<r category=\"x&quot; evil=&quot;1\"/>"},
      {"dir: markup characters", "<r dir=\"a&amp;b&lt;c&#9;d\"/>", "<r category=\"a&amp;b&lt;c&#9;d\"/>"},
      {"comments and CDATA kept", "<r><!-- <connect> --><![CDATA[<link>]]><link/></r>",
       "<r><!-- <connect> --><![CDATA[<link>]]><crosslink/></r>"},
      {"nested same names", "<connect><connect></connect></connect>",
       "<connection><connection></connection></connection>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MigrationReport r = must_run(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(r.rewritten.has_value());
    } else {
      ASSERT_TRUE(r.rewritten.has_value());
      EXPECT_EQ(*r.rewritten, c.out);
    }
  }
  // The escaped `dir` value decodes to what was written: one attribute.
  const MigrationReport r = must_run("<r dir=\"x&quot; evil=&quot;1\"/>");
  auto again = kivo_syntax::xml::Tree::parse(*r.rewritten);
  ASSERT_TRUE(again.ok());
  // If the decoded quote were written raw, it would end the category value and evil would become a
  // second attribute.
  ASSERT_EQ(again->root_element()->attributes().size(), 1u);
  EXPECT_EQ(again->root_element()->attributes()[0].value, "x\" evil=\"1");
}

TEST(Rewrite, ManualActions) {
  struct Case {
    const char* name;
    std::string doc;
    std::vector<std::string> found;
  };
  // An instance is accepted by its direct parent alone, compared without regard to case. Include
  // and orderedSets are reported as spelled, Bind as the fixed <bind>. In the last case é takes
  // two bytes but one column, so the element at offset 5 is at column 5, not 6.
  const Case cases[] = {
      {"bind", "<r>\n  <Bind/></r>", {"<bind>@2:3"}},
      {"include", "<r><Include href=\"x\"/></r>", {"<Include>@1:4"}},
      {"instance inside Instances", "<r><Instances><instance/></Instances></r>", {}},
      {"instance in units", "<r><unitsInstance><instance/></unitsInstance></r>", {}},
      {"instance elsewhere", "<r><x><instance/></x></r>", {"<instance> (not inside <instances>)@1:7"}},
      {"root instance", "<instance/>", {"<instance> (not inside <instances>)@1:1"}},
      {"ordered sets", "<r>é<orderedSets/></r>", {"<orderedSets>@1:5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MigrationReport r = must_run(c.doc);
    std::vector<std::string> found;
    for (const auto& m : r.manual_actions)
      found.push_back(m.found + "@" + std::to_string(m.line) + ":" + std::to_string(m.col));
    EXPECT_EQ(found, c.found);
  }
  const MigrationReport r = must_run("<r><bind a=\"1\"><x/></bind></r>");
  ASSERT_EQ(r.manual_actions.size(), 1u);
  // The span starts at the '<' in offset 3 and runs over 12 characters of start tag, 4 of the
  // child and 7 of the end tag, so it ends at 26, one past the '>'.
  EXPECT_EQ(r.manual_actions[0].byte_span, (std::pair<uint64_t, uint64_t>{3, 26}));
  EXPECT_EQ(r.manual_actions[0].reason,
            "structural: `<bind>` is not canonical; use `<set path= value=>`. Migrate does not auto-rewrite "
            "structural changes.");
}

TEST(Rewrite, PositionsAndFailures) {
  const LineIndex idx = LineIndex::create("ab\nçd\r\nxy");
  EXPECT_EQ(pos_of_attr(idx, 0), (std::pair<uint64_t, uint64_t>{1, 1}));
  EXPECT_EQ(pos_of_attr(idx, 5), (std::pair<uint64_t, uint64_t>{2, 2}));
  EXPECT_EQ(pos_of_attr(idx, 6), (std::pair<uint64_t, uint64_t>{2, 3}));
  EXPECT_EQ(pos_of_attr(idx, 8), (std::pair<uint64_t, uint64_t>{3, 1}));
  EXPECT_EQ(pos_of_attr(idx, 99), (std::pair<uint64_t, uint64_t>{3, 3}));
  EXPECT_EQ(TagLocator{"<a></a><b></a>"}.close_lt("a", 14), std::optional<uint64_t>(10));
  // The end tag at 10 needs its name to end by 13, beyond the limit of 12, so the search falls
  // back to the one at 3. With the limit of 14 above it fits.
  EXPECT_EQ(TagLocator{"<a></a><b></a>"}.close_lt("a", 12), std::optional<uint64_t>(3));
  EXPECT_EQ(TagLocator{"<a>"}.close_lt("a", 1), std::nullopt);
  struct Case {
    std::string doc, prefix;
  };
  for (const Case& c : {Case{"<r><a></r>", "expat parse failed for doc.kivo: line 1, column 9: mismatched tag"},
                        Case{"<!DOCTYPE r><r/>", "expat parse failed for doc.kivo: line 1, column 1"},
                        Case{"<q:r/>", "expat parse failed for doc.kivo: line 1, column 1"}}) {
    SCOPED_TRACE(c.doc);
    auto r = run(c.doc, "doc.kivo");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
    EXPECT_TRUE(r.error().ends_with(
        " (the migrate tool requires well-formed XML; pre-canonical-only KIVO documents are well-formed XML — if "
        "this fails, the source has a structural XML error, not just legacy spellings)"))
        << r.error();
  }
  // Overlapping spans go the one-at-a-time way and fail when out of bounds.
  std::vector<RewriteSite> bad(1);
  // The end of 9 lies beyond the 3 bytes of the text, so the check for the single pass fails; the
  // fallback then finds the same and returns the error with the current length.
  bad[0].byte_span = {2, 9};
  EXPECT_EQ(apply_sites("abc", bad).error(), "internal: rewrite site out of bounds (byte_span (2, 9), source len 3)");
}

// The depth is chosen so that one call per level would be likely to exhaust the stack. All tags
// stand on one line, so the columns also exercise the running count in fill_positions.
TEST(Rewrite, DeepNestingWalksWithoutRecursion) {
  constexpr int kDepth = 100000;
  std::string doc;
  for (int i = 0; i < kDepth; ++i) doc += "<connect>";
  for (int i = 0; i < kDepth; ++i) doc += "</connect>";
  const MigrationReport r = must_run(doc);
  EXPECT_EQ(r.sites.size(), 2u * kDepth);
  // Each of the two names per element grows by 3, from connect to connection.
  EXPECT_EQ(r.rewritten->size(), doc.size() + 2u * 3 * kDepth);
  EXPECT_EQ(r.sites.back().col, 1u);
  // The last end tag is 10 characters long and starts at offset size - 10, so its 1-based column
  // is size - 9; it comes first because of the descending order. The outermost start tag at offset
  // 0 comes last.
  EXPECT_EQ(r.sites.front().col, doc.size() - 9);
}

TEST(Report, MarkdownOfALegacyDocument) {
  const MigrationReport r = must_run("<kivo name=\"d\"><Bind/><models><modelType name=\"A\"/></models></kivo>");
  // The whole report is compared, so any change of wording or spacing shows up here. The count
  // rows say n/a because the original did not parse and its zeros prove nothing. The kivo start
  // tag fills columns 1 to 15 and <Bind/> 16 to 22, which puts <models> at 23 and, after 8 and 21
  // more characters, its end tag at 52.
  EXPECT_EQ(render_markdown(r),
            "# KIVO migration report — doc.kivo\n"
            "\n"
            "**Auto-rewrites**: 2    **Manual actions**: 1    **Parse before**: ❌    **Parse after**: ✅\n"
            "\n"
            "## Semantic invariance\n"
            "\n"
            "```\n"
            "field           | before | after\n"
            "models          |      0 |      1 n/a\n"
            "params          |      0 |      0 n/a\n"
            "vars            |      0 |      0 n/a\n"
            "equations       |      0 |      0 n/a\n"
            "connections     |      0 |      0 n/a\n"
            "crosslinks      |      0 |      0 n/a\n"
            "ports           |      0 |      0 n/a\n"
            "units           |      0 |      0 n/a\n"
            "```\n"
            "\n"
            "_Note: the `before` column is all zeros because the original document did not parse (legacy spellings "
            "present by design). The semantics check is meaningful only when both sides parse._\n"
            "\n"
            "## Auto-rewrites\n"
            "\n"
            "| line:col | found | canonical | risk | rationale |\n"
            "|---|---|---|---|---|\n"
            "| 1:52 | `</models>` | `modelTypes` | Low | camelCase: <models> is the legacy alias of <modelTypes> |\n"
            "| 1:23 | `<models>` | `modelTypes` | Low | camelCase: <models> is the legacy alias of <modelTypes> |\n"
            "\n"
            "## Manual actions (NOT auto-rewritten)\n"
            "\n"
            "These require **human** handling — migrate does not silently drop or rewrite them.\n"
            "\n"
            "| line:col | found | reason |\n"
            "|---|---|---|\n"
            "| 1:16 | `<bind>` | structural: `<bind>` is not canonical; use `<set path= value=>`. Migrate does not "
            "auto-rewrite structural changes. |\n"
            "\n"
            "## Risk distribution\n"
            "\n"
            "* **Low**: 2\n"
            "* **Medium**: 0\n"
            "* **High**: 0\n"
            "\n"
            "## Summary\n"
            "\n"
            "⚠️  **Review required**: see the manual-actions table above.\n"
            "* The original document did not parse cleanly (legacy spellings present by design).\n");
}

// Builds reports by hand so that a verdict can be reached without a document; the cases start from
// base, in which both sides parse and all counts are zero.
TEST(Report, Verdicts) {
  MigrationReport base;
  base.source = "s";
  base.parse_before_ok = base.parse_after_ok = true;
  const auto summary = [](const MigrationReport& r) {
    const std::string md = render_markdown(r);
    // 12 is the length of the heading with its two line feeds, so only the text of the last
    // section is left.
    return md.substr(md.find("## Summary\n\n") + 12);
  };
  MigrationReport drift = base;
  // Seven digits do not fit the six-wide column, so the row must widen instead of cutting the
  // number; rows that agree end in blanks in place of the mark.
  drift.after.n_vars = 1234567;
  const std::string md = render_markdown(drift);
  EXPECT_NE(md.find("vars            |      0 | 1234567 ❌\n"), std::string::npos);
  EXPECT_NE(md.find("models          |      0 |      0   \n"), std::string::npos);
  EXPECT_EQ(summary(drift),
            "❌ **Semantic drift**: the rewrite preserved well-posed-ness but the semantic counts diverged. Roll back "
            "and file a bug.\n");
  MigrationReport review = base;
  review.manual_actions.push_back({"<bind>", "r", 1, 1, {0, 1}});
  EXPECT_EQ(summary(review), "⚠️  **Review required**: see the manual-actions table above.\n");
  review.parse_before_ok = false;
  EXPECT_EQ(summary(review),
            "⚠️  **Review required**: see the manual-actions table above.\n"
            "* The original document did not parse cleanly (legacy spellings present by design).\n");
  MigrationReport broken = base;
  broken.parse_before_ok = broken.parse_after_ok = false;
  EXPECT_EQ(summary(broken),
            "❌ **Broken rewrite**: the rewritten document does not parse. Inspect the diff and roll back.\n"
            "* The original document also did not parse (legacy spellings by design).\n");
  MigrationReport clean = base;
  clean.parse_before_ok = false;
  EXPECT_EQ(summary(clean),
            "✅ **Clean migration**: parses before & after, no manual actions, semantic counts identical.\n");
  // The auto-rewrite section is left out when there are no sites, while the risk list is printed
  // even with zero counts.
  EXPECT_EQ(render_markdown(base).find("## Auto-rewrites"), std::string::npos);
  EXPECT_NE(render_markdown(base).find("* **Low**: 0\n* **Medium**: 0\n* **High**: 0\n"), std::string::npos);
}

}  // namespace
}  // namespace kivo_migrate::rewrite
