// Tests of the domain, ordered-set and record-type readers: records read
// from small sections and exact error texts in the order of the checks.
#include "kivo_syntax/parser/domains.hpp"
#include "kivo_syntax/parser/test_support.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kivo_syntax::parser::domains {
namespace {

using test_support::load;
using test_support::root;

// Prints an absent bound as "-", which keeps it distinct from a bound of 0 in the expected
// strings.
std::string opt_num(const std::optional<double>& v) { return v ? fmt::format("{}", *v) : "-"; }

// Flattens a domain to name|lower|upper|method|intervals plus its span, so one string comparison
// covers every field the reader fills. An absent method prints as "-", like an absent bound.
std::string dump(const ast::Domain& d) {
  return fmt::format("{}|{}|{}|{}|{} at {}:{}", d.name, opt_num(d.lower_bound),
                     opt_num(d.upper_bound), d.method ? *d.method : "-", d.intervals, d.span.start,
                     d.span.end);
}

// One table row: a document and the exact text expected from it. The views point at string
// literals, which live as long as the program.
struct Case {
  std::string_view doc, want;
};

// "S:E" of the element that starts with `begin` and ends with the first
// `end` after it.
std::string at(std::string_view doc, std::string_view begin, std::string_view end) {
  const size_t s = doc.find(begin);
  // A missing needle is a mistake in the table itself, so it throws instead of producing a span
  // that could never match.
  if (s == std::string_view::npos) throw std::logic_error("needle not in test document");
  // The search for `end` starts at the element, so earlier matches are ignored, and the result is
  // one past its last character. In `<domains><domain/></domains>` the element starts at 9 and
  // "/>" is found at 16, giving "9:18".
  return fmt::format("{}:{}", s, doc.find(end, s) + end.size());
}

// Runs collect_domains on whole sections that must be accepted. Spans are worked out from the
// document text, so rows need no hand-counted offsets.
TEST(DomainsRead, Domains) {
  struct Listed {
    std::string_view doc;
    // The records read; {0} and {1} stand for the spans of the elements
    // that start with `first` and `second` and end with the first `end`
    // after them.
    std::string_view want;
    std::string_view first;
    // The defaults suit a row with one self-closing element. A row whose domain has children must
    // set the closing tag instead, or the span would stop at the first child's "/>".
    std::string_view end = "/>";
    std::string_view second = "";
  };
  // The rows cover absent attributes, trimmed bounds and methods, a leading plus sign, and
  // 18446744073709551615, the largest count that parse_u64 accepts.
  const std::vector<Listed> cases = {
      {R"(<domains><domain/></domains>)", "|-|-|-|1 at {0}", "<domain/>"},
      {R"(<domains><domain name="x" lowerBound=" 0.5 " upperBound="2"><discretization method=" fd " intervals="+4"/></domain></domains>)",
       "x|0.5|2|fd|4 at {0}", "<domain ", "</domain>"},
      // Later discretisation children override earlier ones; a blank method
      // keeps the earlier method.
      {R"(<domains><domain><discretization method="fd" intervals="3"/><Discre_tization method="  " intervals="7"/><note intervals="x"/></domain></domains>)",
       "|-|-|fd|7 at {0}", "<domain>", "</domain>"},
      {R"(<domains><domain><discretization/></domain></domains>)", "|-|-|-|1 at {0}", "<domain>",
       "</domain>"},
      {R"(<domains><domain lowerBound="-1" upperBound="0"><discretization intervals="18446744073709551615"/></domain></domains>)",
       "|-1|0|-|18446744073709551615 at {0}", "<domain ", "</domain>"},
      // Only `domain` children are read; two domains keep their order.
      {R"(<domains><grid/><DOMAIN name="a"/><domain name="b"/></domains>)",
       "a|-|-|-|1 at {0}; b|-|-|-|1 at {1}", "<DOMAIN", "/>", R"(<domain name="b")"},
  };
  for (const Listed& c : cases) {
    SCOPED_TRACE(c.doc);
    // The template is row data and not a compile-time constant, hence fmt::runtime. A row with one
    // record passes an empty string for {1}, which its template does not use.
    const std::string want =
        fmt::format(fmt::runtime(c.want), at(c.doc, c.first, c.end),
                    c.second.empty() ? "" : at(c.doc, c.second, c.end));
    const xml::Tree t = load(c.doc);
    std::vector<ast::Domain> out;
    const auto r = collect_domains(root(t), out);
    // A failed assertion leaves the whole test, so the rows after a refused document are not run.
    ASSERT_TRUE(r.ok()) << to_text(r.error());
    std::vector<std::string> parts;
    for (const ast::Domain& d : out) parts.push_back(dump(d));
    // Joining all records checks their number and order too: a dropped or swapped domain changes
    // the string.
    EXPECT_EQ(fmt::format("{}", fmt::join(parts, "; ")), want);
  }
}

// Pins the full error text of each refusal. Rows with several faults show which check comes first,
// so reordering the checks in parse_domain breaks them even if every check remains.
TEST(DomainsRead, RefusalsInCheckOrder) {
  const std::string positive = "literal: expected positive integer";
  // Equal bounds are refused as well, and 1e-7 is printed in plain decimals as 0.0000001. The
  // count 18446744073709551616 is one more than 64 bits can hold, so it fails as a literal.
  const std::vector<Case> cases = {
      {R"(<domain lowerBound="2"/>)",
       "expression: invalid <domain>: require lowerBound < upperBound (got lowerBound=2, "
       "upperBound=1)"},
      {R"(<domain upperBound="-0.25"/>)",
       "expression: invalid <domain>: require lowerBound < upperBound (got lowerBound=0, "
       "upperBound=-0.25)"},
      {R"(<domain lowerBound="1e-7" upperBound="1e-7"/>)",
       "expression: invalid <domain>: require lowerBound < upperBound (got "
       "lowerBound=0.0000001, upperBound=0.0000001)"},
      {R"(<domain lowerBound="inf"/>)",
       "expression: invalid <domain lowerBound=\"inf\"> literal: expected finite float"},
      {R"(<domain lowerBound=" nan "/>)",
       "expression: invalid <domain lowerBound=\" nan \"> literal: expected finite float"},
      {R"(<domain lowerBound=""/>)",
       "expression: invalid <domain lowerBound=\"\"> literal: expected finite float"},
      {R"(<domain lowerBound="1e999"/>)",
       "expression: invalid <domain lowerBound=\"1e999\"> literal: expected finite float"},
      // Bounds are checked before the children, the lower one first.
      {R"(<domain lowerBound="a" upperBound="b"><discretization intervals="x"/></domain>)",
       "expression: invalid <domain lowerBound=\"a\"> literal: expected finite float"},
      {R"(<domain upperBound="b"><discretization intervals="x"/></domain>)",
       "expression: invalid <domain upperBound=\"b\"> literal: expected finite float"},
      {R"(<domain><discretization intervals="0"/></domain>)",
       "expression: invalid <domain>: <discretization intervals> must be >= 1"},
      // A bad later child is reported even after a 0 in an earlier one.
      {R"(<domain><discretization intervals="0"/><discretization intervals="-4"/></domain>)",
       "expression: invalid <discretization intervals=\"-4\"> literal: expected positive integer"},
      {R"(<domain><discretization intervals="4.0"/></domain>)",
       "expression: invalid <discretization intervals=\"4.0\"> literal: expected positive "
       "integer"},
      {R"(<domain><discretization intervals=""/></domain>)",
       "expression: invalid <discretization intervals=\"\"> literal: expected positive integer"},
      {R"(<domain><discretization intervals="4 "/></domain>)",
       "expression: invalid <discretization intervals=\"4 \"> literal: expected positive integer"},
      {R"(<domain><discretization intervals="+"/></domain>)",
       "expression: invalid <discretization intervals=\"+\"> literal: expected positive integer"},
      {R"(<domain><discretization intervals="18446744073709551616"/></domain>)",
       "expression: invalid <discretization intervals=\"18446744073709551616\"> literal: "
       "expected positive integer"},
      // Intervals are checked before the order of the bounds.
      {R"(<domain lowerBound="5"><discretization intervals="0"/></domain>)",
       "expression: invalid <domain>: <discretization intervals> must be >= 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    const xml::Tree t = load(c.doc);
    // The domain is the root of its document here, so the reader is called directly and no section
    // walk is involved.
    const auto r = parse_domain(root(t));
    // A row that is accepted by mistake compares its dumped record with the error text, so the
    // failure message shows what was read.
    EXPECT_EQ(r.ok() ? dump(*r) : to_text(r.error()), c.want);
  }
}

// The first domain is appended before the second is read, so the bad bound cannot take it back.
TEST(DomainsRead, ACollectedFailureKeepsEarlierDomains) {
  const xml::Tree t = load(R"(<domains><domain name="a"/><domain lowerBound="x"/></domains>)");
  std::vector<ast::Domain> out;
  EXPECT_FALSE(collect_domains(root(t), out).ok());
  // Must be an assertion, since the next line indexes the vector and would read past its end if it
  // were empty.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, "a");
}

// The document root is the set itself. This reader returns a plain value, so there is no refusal
// to test.
TEST(DomainsRead, OrderedSets) {
  // The first row shows that text is trimmed, `item` is skipped, an empty element still counts as
  // a member and upper-case tags match: "[a,,c]". The rest probe the static flag, where a leading
  // space is enough to stop " false" from matching.
  const std::vector<Case> cases = {
      {R"(<orderedSet name="S"><element> a </element><item>x</item><element/><ELEMENT>c</ELEMENT></orderedSet>)",
       "S [a,,c] static=1"},
      {R"(<orderedSet/>)", " [] static=1"},
      {R"(<orderedSet static="FALSE"/>)", " [] static=0"},
      {R"(<orderedSet static="Off"/>)", " [] static=0"},
      {R"(<orderedSet static="0"/>)", " [] static=0"},
      {R"(<orderedSet static="no"/>)", " [] static=1"},
      {R"(<orderedSet static="none"/>)", " [] static=1"},
      {R"(<orderedSet static="1"/>)", " [] static=1"},
      {R"(<orderedSet static=""/>)", " [] static=1"},
      {R"(<orderedSet static=" false"/>)", " [] static=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    const xml::Tree t = load(c.doc);
    const ast::OrderedSet s = parse_ordered_set(root(t));
    EXPECT_EQ(fmt::format("{} [{}] static={}", s.name, fmt::join(s.members, ","),
                          s.is_static ? 1 : 0),
              c.want);
    // Each document consists of the set element alone, so its span has to end at the document's
    // length.
    EXPECT_EQ(s.span.end, c.doc.size());
  }
}

// Checks that children other than fields and record types are skipped, and that a record without
// name or fields is still accepted.
TEST(DomainsRead, RecordTypes) {
  // The offsets are counted by hand: the opening `<recordTypes>` takes 13 characters and the
  // record 22, hence 13:35.
  const std::vector<Case> cases = {
      {R"(<recordTypes><recordType name="R"/></recordTypes>)", "R{} at 13:35"},
      {R"(<recordTypes><note/><RecordType name="R"><field name="a" type="Real"/><doc/><field name="b" role="state"/></RecordType><recordType/></recordTypes>)",
       "R{a:Algebraic,b:State} at 20:119; {} at 119:132"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    const xml::Tree t = load(c.doc);
    std::vector<ast::RecordDef> out;
    const auto r = collect_record_types(root(t), out);
    ASSERT_TRUE(r.ok()) << to_text(r.error());
    std::vector<std::string> parts;
    for (const ast::RecordDef& rec : out) {
      std::vector<std::string> fields;
      // Prints the role beside the name, so the rows show both the default role and one set by the
      // field.
      for (const ast::VarDecl& f : rec.fields)
        fields.push_back(fmt::format("{}:{}", f.name, ast::role_name(f.role)));
      // Doubled braces print as single ones, so a record without fields comes out as "R{}".
      parts.push_back(fmt::format("{}{{{}}} at {}:{}", rec.name, fmt::join(fields, ","),
                                  rec.span.start, rec.span.end));
    }
    EXPECT_EQ(fmt::format("{}", fmt::join(parts, "; ")), c.want);
  }
}

// Record A is complete before the bad field of R is met, so it stays in the output while R is
// dropped whole.
TEST(DomainsRead, ARejectedFieldFailsTheRecordType) {
  const xml::Tree t = load(
      R"(<recordTypes><recordType name="A"/><recordType name="R"><field name="a" role="discrete"/></recordType></recordTypes>)");
  std::vector<ast::RecordDef> out;
  const auto r = collect_record_types(root(t), out);
  // Has to stop the test on success, because the next check reads the error.
  ASSERT_FALSE(r.ok());
  // The declaration reader's own refusal passes through unchanged.
  EXPECT_NE(r.error().get_if<ParseError::Legacy>(), nullptr) << to_text(r.error());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, "A");
}

}  // namespace
}  // namespace kivo_syntax::parser::domains
