// Tests of the foreign-object reader: records read from small elements and
// exact refusal texts.
#include "kivo_syntax/parser/foreign_objects.hpp"
#include "kivo_syntax/parser/test_support.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kivo_core/surface_expr.hpp"

namespace kivo_syntax::parser::foreign_objects {
namespace {

using test_support::load;
using test_support::root;

// Every field of the record goes into one line, so a row checks names, spans, order and values at
// once. A method `M` at 36 to 107 with two statements reads `M@36:107{[a.b=(2 * x)][c=0]}`.
std::string dump(const ast::ForeignObject& fo) {
  std::string out = fmt::format("{}({}) at {}:{}", fo.name, fo.class_, fo.span.start, fo.span.end);
  for (const ast::MethodStub& m : fo.methods) {
    // In a fmt format string `{{` stands for one brace. The closing brace is appended below as a
    // plain string and so is written once.
    out += fmt::format(" {}@{}:{}{{", m.name, m.span.start, m.span.end);
    for (const ast::MethodStmt& s : m.body)
      out += fmt::format("[{}={}]", s.path, kivo_core::surface_expr::to_text(s.value));
    out += "}";
  }
  return out;
}

// The search respects letter case, which lets `<Set` pass over an earlier `<set` in the same
// document. The default end fits self-closing elements.
std::string at(std::string_view doc, std::string_view begin, std::string_view end = "/>") {
  const size_t s = doc.find(begin);
  if (s == std::string_view::npos) throw std::logic_error("needle not in test document");
  return fmt::format("{}:{}", s, doc.find(end, s) + end.size());
}

// A refusal is returned as its bare text, so the expected strings below are complete messages.
std::string run(std::string_view doc) {
  const xml::Tree t = load(doc);
  const auto r = parse_foreign_object(root(t));
  return r.ok() ? dump(*r) : to_text(r.error());
}

// The fields own their text because some rows are built with fmt::format at run time, and a view
// of such a temporary would dangle.
struct Case {
  std::string doc, want;
};

// In the last row the opening tag takes 25 characters, the `t` one and the comment ten, so the
// first method starts at 36. The second starts at 107, where the first ends, and has an empty
// body.
TEST(ForeignObjRead, Records) {
  const std::vector<Case> cases = {
      {R"(<foreignObject name="fo"/>)", "fo() at 0:26"},
      {R"(<foreignObject name=" fo " Class="Steam"></foreignObject>)", " fo (Steam) at 0:57"},
      // Text and comments are skipped; names in any letter case; repeated
      // method names are kept in order; a missing value is 0.
      {R"(<foreignObject name="fo">t<!-- c --><METHOD name="M"><Set path="a.b" value="2*x"/>t<SET path="c"/></METHOD><method name="M"/></foreignObject>)",
       "fo() at 0:141 M@36:107{[a.b=(2 * x)][c=0]} M@107:125{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(run(c.doc), c.want);
  }
}

TEST(ForeignObjRead, Refusals) {
  // Two rows expect this text: one without a name and one with an empty name and a wrong child,
  // which shows that the name is checked first.
  const std::string no_name =
      "<foreignObject> requires a non-empty `name=` attribute (this is the identifier used by "
      "`fo.<Method>(…)` calls)";
  // Not const, because the loop below appends the rows for values that do not parse.
  std::vector<Case> cases = {
      {R"(<foreignObject/>)", no_name},
      {R"(<foreignObject name=""><bogus/></foreignObject>)", no_name},
      {R"(<foreignObject name="fo"><methods/></foreignObject>)",
       "unexpected <methods> inside <foreignObject name=\"fo\">: only <method name=…>…</method> is "
       "recognised (got a `<methods>` element; check the spelling — `<methods>` plural is a "
       "different, top-level construct)"},
      {R"(<foreignObject name="fo"><method name="a"/><method/></foreignObject>)",
       "<method> inside <foreignObject name=\"fo\"> requires a non-empty `name=` attribute (this "
       "is the suffix used by `fo.<Method>(…)` calls)"},
      // A statement is named by its normal form.
      {R"(<foreignObject name="fo"><method name="m"><Assign-To path="a" value="1"/></method></foreignObject>)",
       "unexpected <assignto> inside <method name=\"m\"> of <foreignObject name=\"fo\">: only "
       "`<set path value>` is recognised as a method body statement"},
      {R"(<foreignObject name="fo"><method name="m"><set name="a" value="1"/></method></foreignObject>)",
       "legacy spelling `<<set name=…>>` at 42:67 — use `<<set path=…>>` (compatibility "
       "expressions are no longer accepted)"},
      {R"(<foreignObject name="fo"><method name="m"><set value="1"/></method></foreignObject>)",
       "missing required attribute 'path'"},
  };
  // A value that is not an expression is refused rather than read as 0.
  for (const auto& [value, reason] : std::vector<std::pair<std::string, std::string>>{
           {"(1", "unbalanced parentheses"}, {"", "empty expression"}}) {
    // The first statement has no value and reads as 0 without an error, so the refusal must come
    // from the second. Its capital `S` gives `at` a mark that occurs once in the document.
    const std::string d = fmt::format(
        R"(<foreignObject name="fo"><method name="m"><set path="a"/><Set path="x.y" value="{}"/></method></foreignObject>)",
        value);
    cases.push_back(
        {d, fmt::format("<Set path=\"x.y\" value=\"{}\"> inside <method name=\"m\"> of "
                        "<foreignObject name=\"fo\"> at {}: the value is not an expression ({}) "
                        "— fix: write an expression such as `value=\"0\"`, or omit `value=` for 0",
                        value, at(d, "<Set"), reason)});
  }
  for (const Case& c : cases) {
    // The rows have no names, so the document itself identifies a failing one.
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(run(c.doc), c.want);
  }
}

// `note` is skipped and `Foreign_Object` matches by its normal form. The third object has no name
// and ends the read, so `c` is not reached and `out` holds just `a` and `b`.
TEST(ForeignObjRead, SectionReadsOnlyForeignObjectChildren) {
  const xml::Tree t = load(
      R"(<foreignObjects><note/><Foreign_Object name="a"/><foreignObject name="b"/><foreignObject/><foreignObject name="c"/></foreignObjects>)");
  std::vector<ast::ForeignObject> out;
  const auto r = collect_foreign_objects(root(t), out);
  ASSERT_FALSE(r.ok());
  // The elements are accessed by index below, so a wrong size has to stop the test here.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].name, "a");
  EXPECT_EQ(out[1].name, "b");
}

}  // namespace
}  // namespace kivo_syntax::parser::foreign_objects
