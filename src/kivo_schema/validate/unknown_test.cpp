/*
 * Runs the root, vocabulary and `<set>` checks over small inline documents and compares the
 * findings with whole expected lines, so severity, code, wording, position, advice and order are
 * all pinned. A shared helper parses the text, applies one chosen check to the root element and
 * renders what it pushed. The later tests take the separate path that keeps only F7 findings, from
 * text or from a parsed tree, and hold it to the same result as the full walk. A change to any
 * message text therefore has to be made here as well.
 */
#include "kivo_schema/validate/unknown.hpp"

#include <gtest/gtest.h>

#include "kivo_syntax/expr.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_schema::validate::unknown {
namespace {

// Must equal the namespace constant the root check compares with: the first case below expects no
// finding for it, and the advice text quotes it.
const std::string kNs = "https://qelvo.org/kivo/v1";

enum class Check { F3, Walk, F18 };

// Callers pass well-formed text with a root element, since the root is dereferenced straight after
// the parse. The lines come back in the order the check pushed them, and `sum` receives the error
// and warning counts when it is given.
std::vector<std::string> run(Check which, const std::string& text, ValidationSummary* sum = nullptr) {
  auto tree = kivo_syntax::xml::Tree::parse(text);
  EXPECT_TRUE(tree.ok()) << text;
  Findings f;
  ValidationSummary s;
  auto root = *tree.value().root_element();
  if (which == Check::F3) run_f3_root_structure("d.kivo", root, f, s);
  if (which == Check::Walk) walk_unknown_visit(root, text, "d.kivo", f, s);
  if (which == Check::F18) run_f18_set_values_visit(root, text, "d.kivo", f, s);
  if (sum) *sum = s;
  std::vector<std::string> out;
  for (const auto& x : f) out.push_back(to_text(x));
  return out;
}

using V = std::vector<std::string>;

TEST(Unknown, RootStructure) {
  EXPECT_EQ(run(Check::F3, "<kivo xmlns=\"" + kNs + "\" name=\"n\"/>"), V{});
  // The namespace and the name are judged independently, so one bare root yields two findings, the
  // namespace first.
  EXPECT_EQ(run(Check::F3, "<kivo/>"),
            (V{"error: F3[]: root `<kivo>` declares no `xmlns` namespace at d.kivo:1:1 — add `xmlns=\"" + kNs + "\"`",
               "error: F3[]: `<kivo>` is missing a non-empty `name` attribute at d.kivo:1:1 — add `name=\"…\"` to the "
               "root element"}));
  // Only `<kivo>` needs a `name`, so a `<project>` without one is reported for its namespace
  // alone.
  EXPECT_EQ(run(Check::F3, "<project xmlns=\"urn:x\"/>"),
            V{"error: F3[]: `<project>` namespace is `urn:x`, expected `" + kNs +
              "` at d.kivo:1:1 — use the canonical KIVO v1 namespace"});
  // Root names are matched with their case. An unrecognised root gets this single finding, and its
  // missing namespace and name are not reported on top.
  EXPECT_EQ(run(Check::F3, "<Kivo/>"),
            V{"error: F3[]: root `<Kivo>` is not a canonical KIVO document root at d.kivo:1:1 — wrap the document "
              "in `<kivo xmlns=\"…\" name=\"…\">…</kivo>` (model document) or use `<project …>` (SPEC §6.8 "
              "manifest)"});
}

TEST(Unknown, VocabularyWalk) {
  ValidationSummary s;
  // Positions count from 1: `<modelTypes>` fills columns 1 to 12 of the second line, which puts
  // `<bogus>` at 13, and its 17-character tag puts `<partials/>` at 30. `<partials>` is still
  // visited although its parent is unknown, while `<zz/>` is hidden by `<metadata>`.
  auto got = run(Check::Walk,
                 "<kivo name=\"n\">\n<modelTypes><bogus units=\"m\"><partials/></bogus>"
                 "<metadata><zz/></metadata><link/></modelTypes></kivo>",
                 &s);
  EXPECT_EQ(got, (V{"error: F7[]: unknown element `<bogus>` at d.kivo:2:13 — use a canonical element name (see "
                    "`unknown::KNOWN_SUB_TAGS`)",
                    "error: F7[]: unknown attribute `units` on `<bogus>` at d.kivo:2:13 — remove or rename; canonical "
                    "attributes are in `unknown::KNOWN_ATTRS`",
                    "warning: F6[]: element `<partials>` is recognised but not yet modelled by the engine at "
                    "d.kivo:2:30 — the parser silently drops this element today; the validator accepts the spelling "
                    "only"}));
  EXPECT_EQ(s.errors, 2u);
  EXPECT_EQ(s.warnings, 1u);
  // The walk skips `<metadata>` before it judges names or attributes, so even the root's own
  // unknown attribute passes.
  EXPECT_EQ(run(Check::Walk, "<metadata bogus=\"1\"><zz/></metadata>"), V{});
  EXPECT_EQ(run(Check::Walk, "<Kivo/>").size(), 1u);
}

TEST(Unknown, DeepNestingIsWalkedWithoutRecursion) {
  std::string text;
  const int depth = 100000;
  for (int i = 0; i < depth; ++i) text += "<group>";
  // The one unknown element sits below all the known ones, so the single expected finding shows
  // that the walk got to the bottom and accepted every `<group>` on the way.
  text += "<zz/>";
  for (int i = 0; i < depth; ++i) text += "</group>";
  text = "<kivo>" + text + "</kivo>";
  EXPECT_EQ(run(Check::Walk, text).size(), 1u);
}

// Past a `<metadata>` subtree the walk goes on at the element after it,
// wherever that sits: a sibling, an ancestor's sibling, nothing (the root's
// end, with markup after it), also when the subtree nests another
// `<metadata>` or the text is one the plain reader leaves to expat.
TEST(Unknown, WalkResumesPastMetadata) {
  struct Case {
    std::string text;
    V unknown;  // the names the findings quote, in order
  };
  const std::vector<Case> cases = {
      {"<kivo><group><metadata><zz/><group><yy zattr=\"1\"/></group></metadata></group><xx/></kivo>",
       V{"<xx>"}},
      {"<kivo><metadata/><zz/>t<!--c--><group><metadata>t<q/></metadata></group></kivo><!-- <yy/> -->",
       V{"<zz>"}},
      {"<kivo><metadata><metadata/><qq/></metadata><group zattr=\"1\"><metadata/></group><ww/></kivo>",
       V{"zattr", "<ww>"}},
      {"<kivo zattr=\"&amp;\"><metadata>&lt;<zz/><![CDATA[x]]></metadata><yy/></kivo>", V{"zattr", "<yy>"}},
      {"<kivo><group><group><metadata><zz/></metadata></group></group></kivo>", V{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    V quoted;
    for (const std::string& line : run(Check::Walk, c.text)) {
      // Cuts out the first backquoted span, which is the offending name. In a line starting
      // "error: F7[]: unknown element `<xx>`" the quotes are at 29 and 34, so 34 - 29 - 1 gives
      // the four characters of `<xx>`.
      const size_t open = line.find('`'), close = line.find('`', open + 1);
      quoted.push_back(line.substr(open + 1, close - open - 1));
    }
    EXPECT_EQ(quoted, c.unknown);
  }
}

TEST(Unknown, SetValues) {
  auto doc = [](const std::string& inner) { return "<kivo>" + inner + "</kivo>"; };
  // The value lands inside a double-quoted attribute, so a caller that wants a double quote in it
  // has to write `&quot;`.
  auto sys = [&](const std::string& v) {
    return doc("<sets><scope><set path=\"p\" value=\"" + v + "\"/></scope></sets>");
  };
  EXPECT_EQ(run(Check::F18, sys("2*3")), V{});
  const std::string sys_advice =
      " — [KIVO-N047] a system-level `<set>` is constant-folded before it is applied: use a numeric literal (e.g. "
      "`value=\"2.5\"`) or arithmetic over numeric literals (e.g. `value=\"2*3\"`). KIVO's numeric core carries no "
      "strings, and the solver rejects a non-constant `<set>` value with \"is not a constant\"";
  // A bare name is refused here because a system-level value must fold to a constant; the same `x`
  // under `<instance>` further down is accepted. The 19 characters of `<kivo><sets><scope>` put
  // the `<set>` at column 20.
  EXPECT_EQ(run(Check::F18, sys("x")),
            V{"error: F18[]: `<set path=\"p\">` value `x` is not a numeric constant at d.kivo:1:20" + sys_advice});
  // The entity is decoded before the value is parsed, so the message shows plain quotes. A string
  // gets its own wording but keeps the system-level advice.
  EXPECT_EQ(run(Check::F18, sys("&quot;s&quot;")),
            V{"error: F18[]: `<set path=\"p\">` value `\"s\"` is a string literal — a `<set>` value must be a number at "
              "d.kivo:1:20" + sys_advice});
  EXPECT_EQ(run(Check::F18, doc("<instance><set path=\"p\" value=\"x\"/></instance>")), V{});
  EXPECT_EQ(run(Check::F18, doc("<instance><set path=\"p\" value='\"s\"'/></instance>")),
            V{"error: F18[]: `<set path=\"p\">` value `\"s\"` is a string literal — a `<set>` value must be a number at "
              "d.kivo:1:17 — [KIVO-N047] a `<set>` value must denote a number: use a numeric literal (e.g. "
              "`value=\"2.5\"`) or a name resolved in the enclosing scope. KIVO's numeric core carries no strings"});
  // A `<set>` whose parent is neither `<instance>` nor a `<scope>` is left alone, whatever its
  // value.
  EXPECT_EQ(run(Check::F18, doc("<other><set path=\"p\" value=\"'s'\"/></other>")), V{});
}

TEST(Unknown, NumericConstant) {
  struct Case {
    const char* text;
    bool want;
  };
  // Constants must hold through every operand: `1+sin(2)` fails at the call although its left side
  // is a number, while `(1+2)^-3` passes through a power, a sum and a negation.
  for (const auto& c : {Case{"-2", true}, Case{"2*3", true}, Case{"true", true}, Case{"x", false},
                        Case{"1+sin(2)", false}, Case{"(1+2)^-3", true}}) {
    SCOPED_TRACE(c.text);
    auto e = kivo_syntax::expr::parse(c.text);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(is_numeric_constant(e.value()), c.want);
  }
}

TEST(Unknown, CanonicalNamesKeepsOnlyF7) {
  // The walk finds two things here, the unknown `<zz>` and the F6 warning for `<partials>`, and
  // only the first may come through.
  auto r = check_canonical_names("<kivo><zz/><partials/></kivo>", "d.kivo");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value().size(), 1u);
  EXPECT_EQ(r.value()[0].code, "F7");
  // The unclosed root makes the XML reader fail, which comes back as an error and not as an empty
  // list of findings.
  EXPECT_FALSE(check_canonical_names("<kivo>", "d.kivo").ok());
}

// The gate's findings, whole lines, from the text and from a tree built
// beforehand; a repeated unknown name is reported at every element that
// carries it, on every line, also when the same name is known elsewhere
// (an attribute `kivo` beside the known root `kivo`).
TEST(Unknown, CanonicalNamesFromTheTreeMatchTheText) {
  struct Case {
    std::string text;
    V want;
  };
  const std::string el = " — use a canonical element name (see `unknown::KNOWN_SUB_TAGS`)";
  const std::string at = " — remove or rename; canonical attributes are in `unknown::KNOWN_ATTRS`";
  // In the second case the F6 warning is the fourth of the walk's six findings, so dropping it
  // shifts the later ones; each must keep its own element's position. Its `\r\n` counts as one
  // line break. In the third, `é` takes two bytes but one column: it stands at 53 and the inner
  // `<kivo/>` at 54. Prefixes are left out of the reported names, and `xmlnsx` passes because it
  // begins with `xmlns`.
  const std::vector<Case> cases = {
      {"<kivo xmlns=\"" + kNs + "\" name=\"n\"><modelTypes/></kivo>", V{}},
      {"<kivo>\n<zz units=\"1\"/>\n<zz/><partials/>\r\n<instance units=\"2\" kivo=\"3\" name=\"a\"/></kivo>",
       V{"error: F7[]: unknown element `<zz>` at d.kivo:2:1" + el,
         "error: F7[]: unknown attribute `units` on `<zz>` at d.kivo:2:1" + at,
         "error: F7[]: unknown element `<zz>` at d.kivo:3:1" + el,
         "error: F7[]: unknown attribute `units` on `<instance>` at d.kivo:4:1" + at,
         "error: F7[]: unknown attribute `kivo` on `<instance>` at d.kivo:4:1" + at}},
      {"<kivo xmlns:p=\"urn:p\"><p:zz p:units=\"1\" xmlnsx=\"2\"/>\u00e9<kivo/></kivo>",
       V{"error: F7[]: unknown element `<zz>` at d.kivo:1:23" + el,
         "error: F7[]: unknown attribute `units` on `<zz>` at d.kivo:1:23" + at,
         "error: F7[]: unknown element `<kivo>` at d.kivo:1:54" + el}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto from_text = check_canonical_names(c.text, "d.kivo");
    ASSERT_TRUE(from_text.ok());
    auto tree = kivo_syntax::xml::Tree::parse(c.text);
    ASSERT_TRUE(tree.ok());
    V lines_text, lines_tree;
    for (const auto& f : from_text.value()) lines_text.push_back(to_text(f));
    for (const auto& f : check_canonical_names(tree.value(), c.text, "d.kivo")) lines_tree.push_back(to_text(f));
    EXPECT_EQ(lines_text, c.want);
    EXPECT_EQ(lines_tree, c.want);
  }
}

// The gate's findings are the unknown names the full walk finds, whether
// every name is known or not: names known in one place only (an element
// named like a known attribute, the root's name below the root), names the
// walk leaves unjudged (a `<metadata>` subtree, `<partials>`, processing
// instruction targets, `xmlns` declarations) and unknown roots.
TEST(Unknown, CanonicalNamesAsTheWalkFindsThem) {
  const std::string ns = "xmlns=\"" + kNs + "\"";
  // Some texts get past the quick look at the tree's names and others fall back to the walk. With
  // a `<metadata>` root, `zz` makes the quick look give up, and the walk then finds nothing
  // because the subtree is skipped; both ways must end in the same lists.
  const std::vector<std::string> texts = {
      "<kivo " + ns + " name=\"n\"><modelTypes/></kivo>",
      "<kivo " + ns + " name=\"n\"><metadata><zz qq=\"1\"/></metadata><modelTypes/></kivo>",
      "<metadata><zz qq=\"1\"/></metadata>",
      "<partials><zz/></partials>",
      "<kivo><partials units=\"1\"/><partials/></kivo>",
      "<kivo><instance name=\"a\"><name/></instance></kivo>",
      "<kivo><kivo/></kivo>",
      "<zz name=\"n\"/>",
      "<kivo xmlns:q=\"urn:q\" xmlnsfoo=\"1\" q:name=\"x\"/>",
      "<?zz data?><kivo name=\"n\"/>",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto tree = kivo_syntax::xml::Tree::parse(text);
    ASSERT_TRUE(tree.ok());
    const auto root = tree.value().root_element();
    ASSERT_TRUE(root);
    Findings walked;
    ValidationSummary summary;
    walk_unknown_visit(*root, text, "d.kivo", walked, summary);
    V want, got;
    // The full walk also reports F6 warnings, which the other path drops, so they are filtered out
    // before the comparison.
    for (const auto& f : walked)
      if (f.code == "F7") want.push_back(to_text(f));
    for (const auto& f : check_canonical_names(tree.value(), text, "d.kivo")) got.push_back(to_text(f));
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace kivo_schema::validate::unknown
