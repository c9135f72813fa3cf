// Tests of the unit-definition reader and the shared floating-point reader:
// rows read from small sections and exact error texts.
#include "kivo_syntax/parser/units.hpp"
#include "kivo_syntax/parser/test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kivo_syntax::parser::units {
namespace {

using test_support::load;
using test_support::root;

// Prints one row as name, base, scale, offset and text split by bars, so a whole list compares as
// one string. An absent base prints as `-`, which keeps it apart from an empty name or text.
// Comparing text also lets a `nan` offset match, which comparing the numbers could not do, since
// NaN is unequal to itself.
std::string dump(const std::vector<ast::UnitDef>& rows) {
  std::string out;
  for (const ast::UnitDef& u : rows) {
    // A row contributes at least its four bars, so `out` is non-empty after the first row even
    // when the name and text are empty.
    if (!out.empty()) out += "; ";
    out += fmt::format("{}|{}|{}|{}|{}", u.name, u.base ? *u.base : "-", u.scale, u.offset,
                       u.text);
  }
  return out;
}

// The rows read, or the error text followed by the rows kept before it.
std::string run(std::string_view doc) {
  const xml::Tree t = load(doc);
  std::vector<ast::UnitDef> rows;
  const auto r = collect_units(root(t), rows);
  if (r.ok()) return dump(rows);
  // The kept rows make the state of `rows` after a failure part of the expected text; `[kept: ]`
  // means that the very first row was refused.
  return fmt::format("{} [kept: {}]", to_text(r.error()), dump(rows));
}

TEST(UnitsCollect, Rows) {
  struct Case {
    std::string_view doc, want;
  };
  // Attributes that the reader does not use, such as `symbol`, leave no mark in the row.
  // `Units_Base` counts as a group because element names are compared in normalised form, while
  // `unitsBases` and a nested `units` equal none of the group names, so rows z and y never show
  // up.
  const std::vector<Case> cases = {
      {R"(<units><unit name="degC" base="K" scale="1" offset="273.15"/></units>)",
       "degC|K|1|273.15|"},
      {R"(<units><unit name="kPa" base=" K " symbol="kPa" description="d">  kilo pascal </unit></units>)",
       "kPa|K|1|0|kilo pascal"},
      // A blank base is absent; a missing name is empty.
      {R"(<units><unit base="  " scale="1e3"/><unit scale="inf" offset="-1.5E-1"/></units>)",
       "|-|1000|0|; |-|inf|-0.15|"},
      {R"(<units><unit name="a" scale="+.5" offset="1."/><unit name="b" scale="-INFINITY" offset="NaN"/></units>)",
       "a|-|0.5|1|; b|-|-inf|nan|"},
      // Attribute names match in comparison form, the first match wins.
      {R"(<units><unit NAME="m" Sca_le="2" scale="3" OFF-SET="4"/></units>)", "m|-|2|4|"},
      // Only the element's first child counts as its text.
      {R"(<units><unit name="x"><!-- c -->text</unit></units>)", "x|-|1|0|"},
      // Groups at any depth, in document order; other children are skipped
      // with everything inside them.
      {R"(<units><unit name="a"/><unitsDerived><group><unit name="b"/></group><unit name="c"/></unitsDerived><note><unit name="n"/></note><unit name="d"/></units>)",
       "a|-|1|0|; b|-|1|0|; c|-|1|0|; d|-|1|0|"},
      {R"(<units><Units_Base><unit name="a"/></Units_Base><UNITS-DERIVED><unit name="b"/></UNITS-DERIVED><unitsBases><unit name="z"/></unitsBases><units><unit name="y"/></units></units>)",
       "a|-|1|0|; b|-|1|0|"},
      {"<units>text<?pi x?><unit name=\"a\"/></units>", "a|-|1|0|"},
  };
  for (const Case& c : cases) {
    // Adds the document to the message of a failing case, and EXPECT lets the remaining cases run.
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(run(c.doc), c.want);
  }
}

// The first bad number ends the walk, so the row `c` that follows the refused `x` is neither read
// nor listed as kept.
TEST(UnitsCollect, Refusals) {
  struct Case {
    std::string_view doc, want;
  };
  // An empty attribute is not a missing one: `scale=""` reaches parse_float as empty text and
  // fails, whereas leaving `scale` out gives the default 1. The name is quoted in the message as
  // written, with its blanks.
  const std::vector<Case> cases = {
      {R"(<units><unit name="a"/><unit name="x" scale=""/><unit name="c"/></units>)",
       "expression: invalid <unit name=\"x\"> scale literal ``: cannot parse float from empty "
       "string [kept: a|-|1|0|]"},
      // Numbers are not trimmed.
      {R"(<units><unit name="x" scale=" 1"/></units>)",
       "expression: invalid <unit name=\"x\"> scale literal ` 1`: invalid float literal [kept: ]"},
      {R"(<units><unit name=" x " scale="1" offset="1 "/></units>)",
       "expression: invalid <unit name=\" x \"> offset literal `1 `: invalid float literal "
       "[kept: ]"},
      {R"(<units><unit offset=""/></units>)",
       "expression: invalid <unit name=\"\"> offset literal ``: cannot parse float from empty "
       "string [kept: ]"},
      // The scale is checked first.
      {R"(<units><unit name="x" scale="k" offset="k"/></units>)",
       "expression: invalid <unit name=\"x\"> scale literal `k`: invalid float literal [kept: ]"},
      {R"(<units><group><group><unit name="a"/><unit name="deep" offset="1e"/></group></group></units>)",
       "expression: invalid <unit name=\"deep\"> offset literal `1e`: invalid float literal "
       "[kept: a|-|1|0|]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(run(c.doc), c.want);
  }
}

TEST(UnitsCollect, AppendsToTheGivenList) {
  const xml::Tree t = load(R"(<units><unit name="b"/></units>)");
  // The list starts with one default row, which must survive in front of the new one. Its scale
  // and offset are not set here, so the expected `1|0` also pins the defaults of UnitDef itself.
  std::vector<ast::UnitDef> rows(1);
  rows[0].name = "a";
  ASSERT_TRUE(collect_units(root(t), rows).ok());
  EXPECT_EQ(dump(rows), "a|-|1|0|; b|-|1|0|");
}

TEST(UnitsCollect, DeepGroupsNeedNoRecursion) {
  // Each open group holds one frame of the walk's explicit stack, so the stack reaches 100001
  // frames at `bottom`, counting the one for the section. The row `after` is reached only if all
  // the used-up group frames are popped and the outermost one resumes.
  constexpr int kDepth = 100000;
  std::string doc = "<units>";
  for (int i = 0; i < kDepth; ++i) doc += "<group>";
  doc += R"(<unit name="bottom"/>)";
  for (int i = 0; i < kDepth; ++i) doc += "</group>";
  doc += R"(<unit name="after"/></units>)";
  EXPECT_EQ(run(doc), "bottom|-|1|0|; after|-|1|0|");
}

TEST(UnitsParseFloat, Literals) {
  struct Case {
    std::string_view in, want;
  };
  // Results and error texts share the `want` column. Out-of-range values are not errors: 1e400
  // becomes inf and 1e-400 becomes 0. The special words must match in full, so `infin` and
  // `nan(1)` are refused.
  const std::vector<Case> cases = {
      {"0", "0"},           {"-0", "-0"},       {"1e308", "1e+308"},  {"1e400", "inf"},
      {"1e-400", "0"},      {"+1E+2", "100"},   {".5e1", "5"},        {"infinity", "inf"},
      {"-Inf", "-inf"},     {"", "cannot parse float from empty string"},
      {".", "invalid float literal"},           {"+", "invalid float literal"},
      {"1e+", "invalid float literal"},         {"1..2", "invalid float literal"},
      {"0x10", "invalid float literal"},        {"1_000", "invalid float literal"},
      {"nan(1)", "invalid float literal"},      {"infin", "invalid float literal"},
      {"1,5", "invalid float literal"},         {"--1", "invalid float literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto r = parse_float(c.in);
    // The value may be read only when `r` is ok, hence the choice before formatting. The text form
    // also keeps the sign of -0, which an equality test on doubles would miss.
    EXPECT_EQ(r.ok() ? fmt::format("{}", *r) : r.error(), c.want);
  }
}

}  // namespace
}  // namespace kivo_syntax::parser::units
