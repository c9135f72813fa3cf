/*
 * These tests feed small texts, and in one case a hand-built document, to check_src_named and
 * compare the rendered findings. Most bodies are wrapped in a valid `<kivo>` root, so that just
 * the rule under test can fire. Expected strings include line and column, so a change to a sample
 * text shifts them. They also show how findings with one code and one location come out merged,
 * with a count at the end.
 */
#include "kivo_schema/src_layer.hpp"

#include <gtest/gtest.h>

#include "kivo_syntax/ast/document.hpp"
#include "kivo_syntax/ast/make.hpp"

namespace kivo_schema::src_layer {
namespace {

namespace ast = kivo_syntax::ast;

// Has to equal the namespace the checks expect; otherwise each text built by `root` would gain an
// I2 finding.
const std::string kNs = "https://qelvo.org/kivo/v1";

// The default document is empty, so the declaration and demo-system checks stay silent and the
// findings come from the text alone.
std::vector<std::string> lines(std::string_view text, const ast::Document& doc = {}) {
  std::vector<std::string> out;
  for (const auto& f : check_src_named(text, doc, "d.kivo")) out.push_back(kivo_core::diag::to_text(f));
  return out;
}

std::string root(std::string_view body, std::string_view attrs = "") {
  return "<kivo name=\"n\" xmlns=\"" + kNs + "\"" + std::string(attrs) + ">" + std::string(body) + "</kivo>";
}

TEST(SrcLayer, RootAndNamespace) {
  using V = std::vector<std::string>;
  EXPECT_EQ(lines("<KIVO name=\"n\" xmlns=\"" + kNs + "\"/>"), V{});
  EXPECT_EQ(lines("<kivo typename=\"A\" name = \"B\" xmlns=\"" + kNs + "\"/>"), V{});
  // One finding, not three: the name and namespace checks are skipped for a root other than
  // `<kivo>`.
  EXPECT_EQ(lines("<model name=\"n\"/>"),
            V{"error: verify_src[I1]: root element `<model>` is not a recognised KIVO root at d.kivo:1:1 — wrap "
              "the document in `<kivo>` (canonical) or a known section root"});
  // An empty name counts as missing, and that finding does not stop the namespace check. The extra
  // parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(lines("<kivo name=\"\" xmlns=\"urn:x\"/>"),
            (V{"error: verify_src[I1]: `<kivo>` is missing a non-empty `name` attribute at d.kivo:1:1 — add "
               "`name=\"…\"` to the root element",
               "error: verify_src[I2]: namespace is `urn:x`, expected `" + kNs +
                   "` at d.kivo:1:1 — use the canonical KIVO v1 namespace"}));
  EXPECT_EQ(lines("<kivo name=\"n\"/>"),
            V{"error: verify_src[I2]: root `<kivo>` declares no `xmlns` namespace at d.kivo:1:1 — add `xmlns=\"" +
              kNs + "\"`"});
}

TEST(SrcLayer, AliasesMergeIntoOneFindingInTableOrder) {
  // Three aliases count here: `link`, `variable-types` and the last `param`. The `param` inside
  // `<hyperParams>` is excused, and the second closing tag is a stray one.
  std::string text = root(
      "<link/><variable-types></variable-types><variable-types/>"
      "<hyperParams><param name=\"k\"/></hyperParams></hyperParams><param name=\"p\"/>");
  auto got = lines(text);
  ASSERT_EQ(got.size(), 1u);
  // `<link>` comes first in the text, but `variable-types` comes first in the table, so its
  // wording is shown. The count is 3 aliases, not tags: `variable-types` appears in three tags and
  // adds one.
  EXPECT_EQ(got[0],
            "error: verify_src[I3]: deprecated alias `<variable-types>` at d.kivo:1:1 — use the canonical "
            "spelling `<variableTypes>`（共 3 处）");
  // A param inside hyperParams is canonical; a stray closing tag keeps the count at 0.
  EXPECT_EQ(lines(root("<hyperParams><param/></hyperParams>")).size(), 0u);
  EXPECT_EQ(lines(root("<variable-types/><variable-types/><link/>"))[0].ends_with("（共 2 处）"), true);
}

// Aliases that share a length and a first letter with each other or with
// canonical names: each is told apart by its whole spelling.
TEST(SrcLayer, AliasesToldApartByWholeName) {
  struct Case {
    std::string_view tag;
    std::string_view want;  // the alias reported, empty for none
  };
  // `connect-rule` and `control-vars` pass the length and first-byte filter together.
  // `continueFor` shares both with `connectport`, and `initialisation-procedurex` differs from an
  // alias in its last byte alone, so just the full comparison rejects them. `Param` shows that
  // case matters.
  const Case cases[] = {
      {"variable-types", "variable-types"}, {"continue", "continue"},       {"connect-rule", "connect-rule"},
      {"control-vars", "control-vars"},     {"continueFor", ""},             {"component", "component"},
      {"components", "components"},         {"Param", ""},                   {"param", "param"},
      {"link", "link"},                     {"lin", ""},                     {"initialisation-procedures",
                                                                              "initialisation-procedures"},
      {"initialisation-procedurex", ""},    {"initializationProcedures", "initializationProcedures"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    auto got = lines(root("<" + std::string(c.tag) + "/>"));
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    // The prefix runs through the closing `>`, so a report of `components` cannot pass for
    // `component`.
    EXPECT_TRUE(got[0].starts_with("error: verify_src[I3]: deprecated alias `<" + std::string(c.want) + ">` at"))
        << got[0];
  }
}

TEST(SrcLayer, SectionOrder) {
  std::string text = root("\n<units/>\n<systems/>\n  <modelTypes/>");
  EXPECT_EQ(lines(text),
            std::vector<std::string>{
                "error: verify_src[I4]: `<modelTypes>` appears after `<systems>` (required order: units → "
                "variableTypes → portTypes → modelTypes → systems) at d.kivo:4:3 — reorder the top-level sections"});
  // Repeating a section is no fault; just a step back in rank is reported.
  EXPECT_EQ(lines(root("<Units/><units/><variableTypes/>")).size(), 0u);
}

TEST(SrcLayer, DeclarationNamesAndDemoSystem) {
  ast::Document doc;
  doc.name = "lib";
  ast::Model m;
  m.name = "M";
  // Variables are filled first, yet the expected findings start with the parameters, because the
  // check visits those first.
  m.variables.push_back(ast::make::var("pi"));
  m.variables.push_back(ast::make::var(""));
  m.parameters.push_back(ast::make::var(""));
  m.parameters.push_back(ast::make::var("a__b"));
  doc.models.push_back(m);
  auto got = lines(root(""), doc);
  // The two empty names, one from each list, share a location and become one finding at the place
  // of the first. The names `a__b` and `pi` have locations of their own and stay separate.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "error: verify_src[I5]: a declaration has an empty name at model `M` (anonymous declaration) — "
                     "give it a name（共 2 处）",
                     "error: verify_src[I5]: name contains the internal join `__` at model `M` variable `a__b` — use a "
                     "dotted path (the `__` join is an implementation detail)",
                     "error: verify_src[I5]: `pi` is a reserved constant name at model `M` variable `pi` — rename the "
                     "variable (e.g. `eps` for `e`)",
                     "warning: verify_src[I6]: library document has no `<system name=\"Demo\">` at document `lib` — "
                     "[KIVO-I014] add a runnable `<system name=\"Demo\">` so this library document is "
                     "self-demonstrating"}));
  // Changes the copy held by the document, since push_back copied `m`. A system among the models
  // silences I6, and clearing the lists removes the I5 findings.
  doc.models[0].kind = ast::ModelKind::System;
  doc.models[0].variables.clear();
  doc.models[0].parameters.clear();
  EXPECT_TRUE(lines(root(""), doc).empty());
}

TEST(SrcLayer, RandomSeedType) {
  const std::string adv = " — declare `<parameter name=\"seed\" type=\"integer\">` · PRNG precision requirement";
  EXPECT_EQ(lines(root("\n <parameter name=\"seed\" type=\"real\"/>")),
            std::vector<std::string>{"error: verify_src[I-B4-4]: random source seed must be type=\"integer\" (got "
                                     "type=\"real\") at d.kivo:2:2" + adv});
  // The body starts one byte after the root tag's `>`. With that `>` at index k, the parameter is
  // at offset k + 1, which is column k + 2.
  EXPECT_EQ(lines(root("<parameter name=\"seed\"></parameter>")),
            std::vector<std::string>{"error: verify_src[I-B4-4]: random source seed must have explicit "
                                     "type=\"integer\" (got unset) at d.kivo:1:" +
                                     std::to_string(root("").find('>') + 2) + adv});
  // `rngseed` merely ends in the name, so its absent type is not reported.
  EXPECT_TRUE(lines(root("<parameter name=\"seed\" type=\"integer\"/><parameter name=\"rngseed\"/>")).empty());
  // `typename` must not be read as `name`; if it were, this would count as a seed without a type.
  EXPECT_TRUE(lines(root("<parameter typename=\"seed\" name=\"s\"/>")).empty());
}

// The alias, order and seed checks share one walk over the tags: their
// findings keep that order, and the order check ends with the root while
// the other two read on to the end of the text.
TEST(SrcLayer, OneWalkKeepsEachCheckItsOwnReach) {
  const std::string text = root("<systems/>\n<parameter name=\"seed\"/><units/><port-type/>") +
                           "<modelTypes/><units/><link/><parameter name=\"seed\" type=\"x\"/>";
  const std::string seed = " — declare `<parameter name=\"seed\" type=\"integer\">` · PRNG precision requirement";
  // Behind the root, `<units/>` follows `<modelTypes/>` and would be a second I4 if the order
  // check went on. The `<link/>` and the second seed there are still found: the link raises the I3
  // count to 2, and the two seeds stay apart because their locations differ.
  EXPECT_EQ(lines(text),
            (std::vector<std::string>{
                "error: verify_src[I3]: deprecated alias `<port-type>` at d.kivo:1:1 — use the canonical spelling "
                "`<portType>`（共 2 处）",
                "error: verify_src[I4]: `<units>` appears after `<systems>` (required order: units → variableTypes "
                "→ portTypes → modelTypes → systems) at d.kivo:2:25 — reorder the top-level sections",
                "error: verify_src[I-B4-4]: random source seed must have explicit type=\"integer\" (got unset) at "
                "d.kivo:2:1" + seed,
                "error: verify_src[I-B4-4]: random source seed must be type=\"integer\" (got type=\"x\") at "
                "d.kivo:2:80" + seed}));
}

}  // namespace
}  // namespace kivo_schema::src_layer
