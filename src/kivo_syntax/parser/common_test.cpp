// Tests of the shared readers: comparison forms, trimming, attribute lookups,
// element text and children, and the readers of common element shapes.
#include "kivo_syntax/parser/common.hpp"
#include "kivo_syntax/parser/test_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kivo_syntax::parser::common {
namespace {

using test_support::load;
using test_support::root;

// The tables below compare whole rendered messages, so a change of wording in errors::to_text or
// in a reader's format string shows up as a failed row.
std::string error_text(const ParseError& e) { return errors::to_text(e); }

// path_attr supplies the old spelling, the new spelling and the span; this ending is added when
// the error is rendered. It is kept apart because both legacy rows of the path table end with it.
const std::string kLegacyTail = " (compatibility expressions are no longer accepted)";

// Runs every row through both norm and norm_into, so the allocating and the scratch-based entry
// points cannot drift apart.
TEST(CommonNorm, ComparisonForms) {
  struct Case {
    std::string_view name;
    std::string_view expected;
  };
  // Names beyond ASCII are written as UTF-8 bytes. A literal is split after a hex escape when the
  // next letter is itself a hex digit: without the split in "a\xFF" "b", the compiler would read
  // the b as part of the escape.
  const Case cases[] = {
      {"Port-Type_Ref", "porttyperef"},
      {"portType", "porttype"},
      {"PORT_TYPE", "porttype"},
      {"a.b:c 1", "a.b:c 1"},     // dots, colons, blanks and digits stay
      {"--__", ""},
      {"\xC3\x84rger", "\xC3\xA4rger"},                 // Ärger
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},         // ΣΑ -> σα
      {"\xE2\x84\xAA", "k"},                            // KELVIN SIGN -> k
      {"\xC4\xB0x", "i\xCC\x87x"},                      // İ -> i + combining dot above
      {"A\xFF-B", "a\xFF" "b"},                         // an invalid byte stays as it is
      {"\xEF\xBC\xA6", "\xEF\xBD\x86"},                 // fullwidth F -> fullwidth f
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(norm(c.name), c.expected);
    // norm_into returns a view of either the name or this string, so the scratch has to live until
    // the comparison is done.
    std::string scratch;
    EXPECT_EQ(norm_into(c.name, scratch), c.expected);
  }
}

// Equal text would not show whether a copy was made, so the data pointers are compared. The dot
// does not spoil the fast path: ascii_normal refuses just upper-case letters, '-', '_' and bytes
// from 0x80 up.
TEST(CommonNorm, NormIntoReturnsTheInputWhenAlreadyNormal) {
  const std::string_view name = "porttype.ref";
  std::string scratch = "untouched";
  const std::string_view out = norm_into(name, scratch);
  EXPECT_EQ(out.data(), name.data());
  // The preset content proves that the fast path returns before scratch.clear().
  EXPECT_EQ(scratch, "untouched");
  // Non-ASCII text goes through the scratch even when lower case already.
  const std::string_view greek = "\xCF\x83";
  // ascii_normal refuses any byte from 0x80 up without asking whether the letter is lower case, so
  // this name is rebuilt in the scratch. The returned view is read at once, since the next call
  // with the same scratch overwrites it.
  EXPECT_NE(norm_into(greek, scratch).data(), greek.data());
  EXPECT_EQ(norm_into(greek, scratch), greek);
}

// norm_eq compares without building a form, through NormCursor once a byte beyond ASCII turns up,
// while norm builds one through xml::append_comparison_form. These are two implementations of one
// rule, and each row holds them to the same answer.
TEST(CommonNorm, NormEqAgreesWithComparisonForms) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  // For U+0130 against "i\xCC\x87", the first byte 0xC4 sends both sides to the cursors. One
  // yields i and then its pending 0x307, the other reads i and then decodes 0x307, so they are
  // equal. Against a plain "i" the second step finds one side finished and the answer is false.
  // The byte 0xFF becomes 0x1100FF and so differs from the character U+00FF.
  const Case cases[] = {
      {"maxTime", "max-time", true},
      {"lowerBound", "LOWER_BOUND", true},
      {"port type", "porttype", false},
      {"", "-_-", true},
      {"a", "", false},
      {"ab", "a", false},
      {"a", "ab", false},
      {"\xC4\xB0", "i\xCC\x87", true},   // İ against its two-character mapping
      {"\xC4\xB0", "i", false},
      {"\xC4\xB0", "\xC4\xB1\xCC\x87", false},  // dotless ı is not i
      {"STRA\xE1\xBA\x9E" "E", "stra\xC3\x9F" "e", true},  // ẞ -> ß
      {"STRASSE", "stra\xC3\x9F" "e", false},
      {"\xE2\x84\xAA" "elvin", "Kelvin", true},
      {"\xFF", "\xFF", true},
      {"\xFF", "\xC3\xBF", false},  // an invalid byte is not the character U+00FF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
    EXPECT_EQ(norm_eq(c.a, c.b), c.equal);
    // Each side has its own index and its own cursor, so swapping the names must not change the
    // answer, also when one side ends first or yields two characters for one.
    EXPECT_EQ(norm_eq(c.b, c.a), c.equal);
    EXPECT_EQ(norm(c.a) == norm(c.b), c.equal);
  }
}

// The front is decoded forwards and the back is matched by its last bytes, so the rows put one-,
// two- and three-byte blanks at both ends.
TEST(CommonTrim, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // In the ideographic space row the last byte is 0x80 and the one before it is not 0xC2, so three
  // bytes are decoded from end - 3 and dropped together. For " \xC2" the front blank goes, but the
  // lone lead byte matches no suffix and stays. In "\xA0 " the invalid first byte stops the front
  // walk, and the back walk drops just the blank.
  const Case cases[] = {
      {" \t\n\r\v\f a b \n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},                       // NBSP, ideographic space
      {"\xC2\x85y\xE1\x9A\x80", "y"},                       // NEL, ogham space mark
      {"\xE2\x80\x80\xE2\x80\x8Az\xE2\x80\xAF\xE2\x81\x9F", "z"},
      {"\xE2\x80\xA8\xE2\x80\xA9", ""},                     // line and paragraph separators
      {"x\xE2\x80\x8B", "x\xE2\x80\x8B"},                   // zero-width space is not white space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                   // nor is the byte order mark
      {" \xC2", "\xC2"},                                    // an invalid byte stays
      {"\xA0 ", "\xA0"},                                    // a stray continuation byte too
      {"", ""},
      {"   ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(trim(c.in), c.out);
  }
}

// Puts the three lookups side by side, because they differ on empty values: attr reports an empty
// value as present, attr_or keeps it instead of the fallback, and required_attr refuses it. A
// single blank passes all three.
TEST(CommonAttr, LookupRules) {
  struct Case {
    std::string_view doc;
    std::string_view name;
    std::optional<std::string_view> attr;  // attr()
    std::string_view attr_or0;             // attr_or(..., "0")
    std::string_view required;             // value or error text of required_attr()
  };
  // The first match in document order wins whatever its spelling, so max_time finds MAX-TIME="6"
  // and not maxtime="7". A prefix does not count: p:name comes before name and gives "z".
  // Character references are already resolved in the value.
  const Case cases[] = {
      {R"(<e Name="x" name="y"/>)", "name", "x", "x", "x"},
      {R"(<e max_time="5"/>)", "maxTime", "5", "5", "5"},
      {R"(<e MAX-TIME="6" maxtime="7"/>)", "max_time", "6", "6", "6"},
      {R"(<e a=""/>)", "a", "", "", "missing required attribute 'a'"},
      {R"(<e a=" "/>)", "a", " ", " ", " "},
      {R"(<e b="1"/>)", "a", std::nullopt, "0", "missing required attribute 'a'"},
      {R"(<e xmlns:p="urn:x" p:name="z" name="w"/>)", "name", "z", "z", "z"},
      {R"(<e a="&lt;&amp;&#x41;"/>)", "a", "<&A", "<&A", "<&A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.doc));
    // The tree is kept in a local because the lookups return views of attribute values that it
    // holds.
    const xml::Tree t = load(c.doc);
    const Node e = root(t);
    EXPECT_EQ(attr(e, c.name), c.attr);
    EXPECT_EQ(attr_or(e, c.name, "0"), c.attr_or0);
    const auto r = required_attr(e, c.name);
    EXPECT_EQ(r.ok() ? std::string(r.value()) : error_text(r.error()), c.required);
  }
}

// Names beyond ASCII on either side: the lookup agrees with norm_eq, also
// where a shorter or longer spelling maps to the same comparison form.
TEST(CommonAttr, NamesBeyondAsciiCompareByTheirForms) {
  struct Case {
    std::string_view doc;
    std::string_view name;
    std::optional<std::string_view> attr;
  };
  // The name asked for picks the route in attr(). An ASCII name is folded into a small buffer and
  // looked up among the forms in the tree, while a name with a byte beyond ASCII is compared with
  // each attribute in turn. The first two rows ask for the same form by each route.
  const Case cases[] = {
      {"<e \xE2\x84\xAAind=\"1\" kind=\"2\"/>", "kind", "1"},  // Kelvin sign first
      {"<e kind=\"2\"/>", "\xE2\x84\xAAind", "2"},
      {"<e k=\"0\" \xC3\x84rger=\"3\"/>", "\xC3\xA4rger", "3"},
      {"<e \xC3\x84rger=\"3\"/>", "arger", std::nullopt},
      {"<e ki=\"4\"/>", "kind", std::nullopt},
      {"<e k-i_n-d=\"5\"/>", "KIND", "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.doc));
    const xml::Tree t = load(c.doc);
    EXPECT_EQ(attr(root(t), c.name), c.attr);
    // "e" is already in comparison form and is checked against the form in the tree; "E_" is not,
    // and goes through norm_eq on the local name.
    EXPECT_EQ(name_is(root(t), "e"), true);
    EXPECT_EQ(name_is(root(t), "E_"), true);
  }
  // The Kelvin sign lower-cases to an ASCII k, so a name that is not ASCII in the document has the
  // plain form "kind". The shorter "kin" shows that a common beginning is not enough.
  const xml::Tree t = load("<\xE2\x84\xAAind/>");
  EXPECT_TRUE(name_is(root(t), "kind"));
  EXPECT_TRUE(name_is(root(t), "Kind"));
  EXPECT_FALSE(name_is(root(t), "kin"));
  EXPECT_EQ(root(t).norm_name(), "kind");
}

// One walk over the attributes finds what attr() finds, name by name.
TEST(CommonAttr, OneWalkAgreesWithAttr) {
  // attrs_into compares these entries as they stand, so each must already be in comparison form;
  // an entry such as "maxTime" would match nothing. "arger" is there to stay empty when the
  // element has an attribute whose first letter is U+00C4.
  constexpr std::array<std::string_view, 5> kNorms = {"name", "maxtime", "a", "kind", "arger"};
  const std::string_view docs[] = {
      R"(<e Name="x" name="y"/>)",
      R"(<e MAX-TIME="6" maxtime="7" max_time="8"/>)",
      R"(<e a="" b="1"/>)",
      R"(<e xmlns:p="urn:x" p:name="z" name="w"/>)",
      "<e \xE2\x84\xAAind=\"1\" kind=\"2\"/>",
      "<e k=\"0\" \xC3\x84rger=\"3\" k-i_n-d=\"5\"/>",
      R"(<e other="1"/>)",
      R"(<e b="1" c="2" d="3" e="4" name="5" kind="6" Kind="7"/>)",
  };
  for (const std::string_view doc : docs) {
    SCOPED_TRACE(std::string(doc));
    const xml::Tree t = load(doc);
    std::array<std::optional<std::string_view>, kNorms.size()> got;
    // Old content shows whether attrs_into resets every position, including those for which the
    // element has no attribute.
    got.fill(std::string_view("stale"));
    attrs_into(root(t), kNorms, got);
    for (size_t k = 0; k < kNorms.size(); ++k) EXPECT_EQ(got[k], attr(root(t), kNorms[k])) << kNorms[k];
  }
  // With the places of earlier elements kept, in one order and then in
  // others, each element still gets what attr() finds: the same documents,
  // then every one again after each other one.
  AttrPlaces places;
  // One AttrPlaces serves all pairs of the eight documents, so a place often holds a name from
  // another shape. After the first document, place 0 holds "Name" with k = 0; MAX-TIME then
  // differs from it, is searched again and stored with k = 1. A name outside the table is
  // remembered too, with k = 5, the table's size. The last document has seven attributes, so those
  // after the fourth have no place and are searched each time.
  for (const std::string_view first : docs) {
    for (const std::string_view doc : docs) {
      SCOPED_TRACE(std::string(first) + " then " + std::string(doc));
      // When both documents are the same, the second walk finds its names already in the places
      // and takes the shortcut.
      for (const std::string_view d : {first, doc}) {
        // The tree ends with this round, so the views in `got` must be checked inside it. The
        // places live on, as they hold copies of the names.
        const xml::Tree t = load(d);
        std::array<std::optional<std::string_view>, kNorms.size()> got;
        got.fill(std::string_view("stale"));
        // The table must be the same in each call that shares `places`, because a remembered k is
        // a position in it.
        attrs_into(root(t), kNorms, got, places);
        for (size_t k = 0; k < kNorms.size(); ++k) EXPECT_EQ(got[k], attr(root(t), kNorms[k])) << kNorms[k];
      }
    }
  }
  // A text node has no attributes to walk, yet the output must still be cleared: the reset comes
  // before the check for an element.
  const xml::Tree t = load(R"(<e name="x">name</e>)");
  std::array<std::optional<std::string_view>, kNorms.size()> got;
  got.fill(std::string_view("stale"));
  attrs_into(*root(t).first_child(), kNorms, got);
  for (const auto& v : got) EXPECT_EQ(v, std::nullopt);
}

// Covers two kinds of node that are not elements, a text node and the document itself. For attr_or
// this counts as no match, so the fallback is returned.
TEST(CommonAttr, NonElementsHaveNoAttributes) {
  const xml::Tree t = load(R"(<e name="x">name</e>)");
  const Node text_node = *root(t).first_child();
  EXPECT_EQ(attr(text_node, "name"), std::nullopt);
  EXPECT_EQ(attr(t.document(), "name"), std::nullopt);
  EXPECT_EQ(attr_or(text_node, "name", "d"), "d");
}

TEST(CommonText, FirstTextChildOnly) {
  struct Case {
    std::string_view doc;
    std::string_view text;
  };
  // Just the first child is looked at, so a leading comment or element hides the text after it.
  // The CDATA section belongs to the same text node as its neighbours and gives "a<b>c".
  // References are resolved before trimming, so a written &#xA0; is cut off at the end like a
  // typed one.
  const Case cases[] = {
      {"<e>  a = b \n</e>", "a = b"},
      {"<e><!--c-->x = 1</e>", ""},
      {"<e><c/>tail</e>", ""},
      {"<e/>", ""},
      {"<e> a<![CDATA[<b>]]>c </e>", "a<b>c"},
      {"<e>&#xA0;x&amp;y&#x3000;</e>", "x&y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.doc));
    const xml::Tree t = load(c.doc);
    EXPECT_EQ(text(root(t)), c.text);
  }
}

TEST(CommonText, TextAndCommentNodesGiveTheirContent) {
  const xml::Tree t = load("<e><!-- note -->  body  <?pi data?></e>");
  // The node's own children() lists every kind of node, unlike the reader children(), which
  // returns elements alone.
  const std::vector<Node> all = root(t).children();
  // An assertion that stops the test, since the lines below index the vector.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(text(all[0]), "note");
  EXPECT_EQ(text(all[1]), "body");
  // A processing instruction and the document node both fall to the default branch of text_view
  // and give an empty text.
  EXPECT_EQ(text(all[2]), "");
  EXPECT_EQ(text(t.document()), "");
}

TEST(CommonChildren, ElementsInDocumentOrderWithSpans) {
  // The text, comment, processing instruction and line break between the elements are left out of
  // the result but still count in the offsets. Spans are half-open: <a x="1">u</a> starts at byte
  // 4 and is 14 bytes long, so it ends at 18; the 8-byte comment then puts <b/> at 26.
  const std::string doc = "<r>t<a x=\"1\">u</a><!--c--><b/><?pi x?>\n<c></c></r>";
  const xml::Tree t = load(doc);
  const std::vector<Node> kids = children(root(t));
  ASSERT_EQ(kids.size(), 3u);
  EXPECT_EQ(kids[0].local_name(), "a");
  EXPECT_EQ(kids[1].local_name(), "b");
  EXPECT_EQ(kids[2].local_name(), "c");
  EXPECT_EQ(span_of(kids[0]), (Span{4, 18}));
  EXPECT_EQ(span_of(kids[1]), (Span{26, 30}));
  EXPECT_EQ(span_of(kids[2]), (Span{39, 46}));
  EXPECT_EQ(span_of(root(t)), (Span{0, static_cast<uint32_t>(doc.size())}));
  EXPECT_TRUE(children(kids[1]).empty());
}

TEST(CommonPathValue, PathsValuesAndRefusals) {
  struct Case {
    std::string_view doc;
    std::string expected;  // "path => expression text" or the error text
  };
  // The path is checked before the value, and the value before its expression. The legacy refusal
  // needs a missing or empty path and a name attribute that is merely present, so NAME="" triggers
  // it as well. Both legacy elements happen to be 25 bytes long, hence 0:25. A path is not
  // trimmed, so " a " keeps its blanks.
  const Case cases[] = {
      {R"(<set path="pump.speed" value=" 2 * n "/>)", "pump.speed => (2 * n)"},
      {R"(<set Path=" a " value="1"/>)", " a  => 1"},
      {R"(<set path="" value="1"/>)", "missing required attribute 'path'"},
      {R"(<set value="1"/>)", "missing required attribute 'path'"},
      {R"(<set name="a" value="1"/>)",
       "legacy spelling `<<set name=…>>` at 0:25 — use `<<set path=…>>`" + kLegacyTail},
      {R"(<preset path="" NAME=""/>)",
       "legacy spelling `<<preset name=…>>` at 0:25 — use `<<preset path=…>>`" + kLegacyTail},
      {R"(<set path="a"/>)", "missing required attribute 'value'"},
      {R"(<set path="a" value=""/>)", "missing required attribute 'value'"},
      {R"(<set path='a"b' value="(1"/>)",
       R"(expression: <set path="a\"b" value="(1">: expression parse error: unbalanced parentheses)"},
      {R"(<set path="a" value="x__y"/>)",
       "expression: <set path=\"a\" value=\"x__y\">: expression parse error: `x__y` uses `__`, "
       "which is an internal/wire join — write the dotted path instead (e.g. `a.b` for `a__b`)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.doc));
    const xml::Tree t = load(c.doc);
    const auto r = path_value(root(t));
    // Rendering the expression again shows that the value was parsed and not just copied: " 2 * n
    // " comes back as "(2 * n)".
    const std::string got =
        r.ok() ? r->first + " => " + kivo_core::surface_expr::to_text(r->second)
               : error_text(r.error());
    EXPECT_EQ(got, c.expected);
  }
}

// A usable path wins even when the old name attribute stands before it, and its blanks are kept.
TEST(CommonPathAttr, ReturnsTheRawValue) {
  const xml::Tree t = load(R"(<set name="old" path="  new "/>)");
  const auto r = path_attr(root(t));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "  new ");
}

// Separates three outcomes: a number, nothing for an absent or empty attribute, and an error for
// any other text.
TEST(CommonOptionalF64, Literals) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string_view attrs;  // attributes of a <bound> element
    std::optional<double> value;
    std::string_view error;  // expected error text; empty when a value is expected
  };
  // The expected message is this beginning, the quoted value of the row, and the ending below.
  const std::string bad = R"(expression: <bound lowerBound=)";
  const std::string why = ">: expected a numeric literal: invalid float literal";
  // "1e400" has the right shape, but from_chars reports it as out of range, so strtod_l rounds it
  // to infinity; "-1e-400" becomes negative zero the same way. 9007199254740993 lies halfway
  // between two doubles and goes to the even one. The nan(1) row needs its own raw-string
  // delimiter because its text contains a parenthesis followed by a quote.
  const Case cases[] = {
      {R"(lowerBound="1e3")", 1000.0, ""},
      {R"(lowerBound="-INF")", -inf, ""},
      {R"(lowerBound="+Infinity")", inf, ""},
      {R"(lowerBound="+2.5")", 2.5, ""},
      {R"(lowerBound="1.")", 1.0, ""},
      {R"(lowerBound=".5")", 0.5, ""},
      {R"(lowerBound="-0")", -0.0, ""},
      {R"(lowerBound="1E-2")", 0.01, ""},
      {R"(lowerBound="007")", 7.0, ""},
      {R"(lowerBound="0.1")", 0.1, ""},
      {R"(lowerBound="9007199254740993")", 9007199254740992.0, ""},  // tie to even
      {R"(lowerBound="1e-310")", 1e-310, ""},                        // subnormal
      {R"(lowerBound="1e400")", inf, ""},
      {R"(lowerBound="-1e400")", -inf, ""},
      {R"(lowerBound="-1e-400")", -0.0, ""},
      {R"(lowerBound="")", std::nullopt, ""},
      {R"(upperBound="x")", std::nullopt, ""},
      {R"(lower_bound="2" lowerBound="3")", 2.0, ""},
      {R"(lowerBound=" 1")", std::nullopt, R"(" 1")"},
      {R"(lowerBound="1 ")", std::nullopt, R"("1 ")"},
      {R"(lowerBound=".")", std::nullopt, R"(".")"},
      {R"(lowerBound="+")", std::nullopt, R"("+")"},
      {R"(lowerBound="1e")", std::nullopt, R"("1e")"},
      {R"(lowerBound="1e+")", std::nullopt, R"("1e+")"},
      {R"(lowerBound="1.2.3")", std::nullopt, R"("1.2.3")"},
      {R"(lowerBound="--1")", std::nullopt, R"("--1")"},
      {R"(lowerBound="0x10")", std::nullopt, R"("0x10")"},
      {R"(lowerBound="1_000")", std::nullopt, R"("1_000")"},
      {R"(lowerBound="1,5")", std::nullopt, R"("1,5")"},
      {R"(lowerBound="infin")", std::nullopt, R"("infin")"},
      {R"x(lowerBound="nan(1)")x", std::nullopt, R"x("nan(1)")x"},
      {R"(lowerBound="1e5x")", std::nullopt, R"("1e5x")"},
      {R"(lowerBound="&quot;1&#9;")", std::nullopt, R"("\"1\t")"},
      // The message names the attribute as asked for, not as written.
      {R"(LOWER-BOUND="e3")", std::nullopt, R"("e3")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.attrs));
    const xml::Tree t = load("<bound " + std::string(c.attrs) + "/>");
    const auto r = optional_f64(root(t), "lowerBound");
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(error_text(r.error()), bad + std::string(c.error) + why);
      continue;
    }
    ASSERT_TRUE(r.ok()) << error_text(r.error());
    ASSERT_EQ(r->has_value(), c.value.has_value());
    if (c.value) {
      // Bits are compared because -0.0 == 0.0 holds for doubles, and a lost sign would go
      // unnoticed.
      EXPECT_EQ(std::bit_cast<uint64_t>(**r), std::bit_cast<uint64_t>(*c.value)) << **r;
    }
  }
}

// NaN is unequal to itself and has many bit patterns, so it cannot be a row of the table above.
// The sign is taken off before the word is matched, which lets "-NAN" and "+nAn" through.
TEST(CommonOptionalF64, NanInAnyCase) {
  for (std::string_view v : {"nan", "NaN", "-NAN", "+nAn"}) {
    SCOPED_TRACE(std::string(v));
    const xml::Tree t = load("<bound nominal=\"" + std::string(v) + "\"/>");
    const auto r = optional_f64(root(t), "nominal");
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->has_value());
    EXPECT_TRUE(std::isnan(**r));
  }
}

TEST(CommonDocRef, References) {
  struct Case {
    std::string_view doc;
    std::string_view expected;  // "ref|summary|title" ("-" for no title), or "none"
  };
  // Ref, title and summary are trimmed before they are judged. The summary "  " becomes empty and
  // the element text "body" takes its place; with a comment as first child that text is empty too,
  // and so is the summary. A blank title counts as none, and a blank ref discards the whole
  // element whatever else it holds.
  const Case cases[] = {
      {R"(<doc ref=" r1 " summary=" s " title=" T ">body</doc>)", "r1|s|T"},
      {R"(<doc ref="r1" summary="  ">  body  </doc>)", "r1|body|-"},
      {R"(<doc ref="r1" title="&#xA0;"/>)", "r1||-"},
      {R"(<doc ref="r1"><!--c-->body</doc>)", "r1||-"},
      {R"(<doc REF="r1" Summary="s"/>)", "r1|s|-"},
      {R"(<doc ref="   ">body</doc>)", "none"},
      {R"(<doc ref="">body</doc>)", "none"},
      {R"(<doc summary="s"/>)", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.doc));
    const xml::Tree t = load(c.doc);
    const std::optional<ast::DocRef> d = parse_doc_ref(root(t));
    const std::string got =
        d ? d->ref + "|" + d->summary + "|" + d->title.value_or("-") : std::string("none");
    EXPECT_EQ(got, c.expected);
    if (d) {
      EXPECT_EQ(d->span, span_of(root(t)));
    }
  }
}

TEST(CommonRedeclare, Words) {
  struct Case {
    std::optional<std::string_view> value;
    bool expected;
  };
  // The value is trimmed as Unicode text, so a no-break space around "true" is accepted, but
  // letters are folded as ASCII and inner blanks are kept, so "t rue" is false.
  const Case cases[] = {
      {std::nullopt, false}, {"", false},          {" YES ", true},   {"True", true},
      {"1", true},           {"\xC2\xA0true\t", true}, {"on", false}, {"false", false},
      {"0", false},          {"yes!", false},      {"t rue", false},  {"\xC4\xB0", false},
  };
  for (const Case& c : cases) {
    // The placeholder tells an absent value from an empty one in the trace; the reader itself gets
    // the optional unchanged.
    SCOPED_TRACE(std::string(c.value.value_or("<none>")));
    EXPECT_EQ(parse_redeclare(c.value), c.expected);
  }
}

TEST(CommonEquation, CollectsEquations) {
  struct Case {
    std::string_view doc;
    std::optional<std::string> scope;
    std::string_view expected;  // "lhs = rhs [domain] {scope}", "none" or the error text
  };
  // A blank text, or one hidden behind a comment, gives nothing before any parsing, even when a
  // scope is passed. The domain is trimmed and dropped when blank. Error messages show the trimmed
  // text as it is, without escapes, so the quotes around c in the last row stay bare, unlike in
  // the messages of path_value.
  const Case cases[] = {
      {"<equation>  x = y + 1\n</equation>", std::nullopt, "x = (y + 1) [-] {-}"},
      {"<equation Domain=\" wall \">Der(T) = q</equation>", "pipe", "Der(T) = q [wall] {pipe}"},
      {"<equation domain=\" \">x = 1</equation>", std::nullopt, "x = 1 [-] {-}"},
      {"<equation><!--c-->x = 1</equation>", "s", "none"},
      {"<equation>  \n </equation>", std::nullopt, "none"},
      {"<equation/>", std::nullopt, "none"},
      {"<equation>  x + 1  </equation>", std::nullopt,
       R"(expression: empty expression (text="x + 1"))"},
      {"<equation> x = (1 </equation>", std::nullopt,
       R"(expression: unbalanced parentheses (text="x = (1"))"},
      {R"(<equation>a = b \ "c"</equation>)", std::nullopt,
       R"(expression: unexpected character '\' (text="a = b \ "c""))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.doc));
    const xml::Tree t = load(c.doc);
    const auto r = collect_equation(root(t), c.scope);
    std::string got;
    if (!r.ok()) {
      got = error_text(r.error());
    } else if (!r->has_value()) {
      got = "none";
    } else {
      // The first star opens the Result and the second the optional inside it; the two branches
      // above have ruled out an error and an empty optional.
      const ast::Equation& eq = **r;
      EXPECT_EQ(eq.desc, "");
      EXPECT_EQ(eq.span, span_of(root(t)));
      got = kivo_core::surface_expr::to_text(eq.lhs) + " = " +
            kivo_core::surface_expr::to_text(eq.rhs) + " [" + eq.domain.value_or("-") + "] {" +
            eq.scope.value_or("-") + "}";
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(CommonEquation, InitialAssignments) {
  struct Case {
    std::string_view doc;
    std::string_view expected;  // "lhs := rhs", "none" or the error text
  };
  // The same text rules as for equations apply, but the result is just the two sides, so the
  // domain attribute in the first row has no effect.
  const Case cases[] = {
      {"<assign domain=\"d\"> T = 300 </assign>", "T := 300"},
      {"<assign><!--c-->T = 300</assign>", "none"},
      {"<assign> </assign>", "none"},
      {"<assign>T == 300</assign>", R"(expression: empty expression (text="T == 300"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.doc));
    const xml::Tree t = load(c.doc);
    const auto r = collect_initial_assign(root(t));
    std::string got;
    if (!r.ok()) {
      got = error_text(r.error());
    } else if (!r->has_value()) {
      got = "none";
    } else {
      got = kivo_core::surface_expr::to_text((*r)->first) + " := " +
            kivo_core::surface_expr::to_text((*r)->second);
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(CommonQuoted, Escapes) {
  // The input ends in a real line break, while the expected raw string ends in a backslash and the
  // letter n.
  EXPECT_EQ(quoted("a\"b\\c\n"), R"("a\"b\\c\n")");
  EXPECT_EQ(quoted(""), R"("")");
}

}  // namespace
}  // namespace kivo_syntax::parser::common
