// Tests of the clock and observe readers and of the decimal-literal reader:
// accepted forms, defaults, and the exact refusals.
#include "kivo_syntax/parser/model_clocks.hpp"
#include "kivo_syntax/parser/common.hpp"
#include "kivo_syntax/parser/test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kivo_core/text.hpp"

namespace kivo_syntax::parser::model {
namespace {

using test_support::load;
using test_support::root;

// "S:E" of the first element starting with `begin` and ending at the first
// `end` after it.
std::string span_text(std::string_view doc, std::string_view begin, std::string_view end) {
  const size_t s = doc.find(begin);
  const size_t e = s == std::string_view::npos ? s : doc.find(end, s);
  if (e == std::string_view::npos) throw std::logic_error("needle not in test document");
  return fmt::format("{}:{}", s, e + end.size());
}

std::string clocks_text(const ast::Model& m) {
  std::string out;
  for (const auto& [name, interval] : m.clocks) out += fmt::format("({}, {})", name, interval);
  return out;
}

TEST(ModelClocksLiteral, DecimalLiteralForms) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string_view text;
    std::optional<double> want;  // NaN stands for "reads as NaN"
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"1", 1.0},         {"+1.5", 1.5},         {"-2e3", -2000.0},   {".5", 0.5},
      {"5.", 5.0},        {"1E-3", 0.001},       {"INF", inf},        {"-Infinity", -inf},
      {"nAn", nan},       {"1e999", inf},        {"-1e-999", -0.0},   {"007", 7.0},
      {"", std::nullopt}, {" 1", std::nullopt},  {"1 ", std::nullopt}, {"1e", std::nullopt},
      {"1e+", std::nullopt}, {".", std::nullopt}, {"+", std::nullopt}, {"1.2.3", std::nullopt},
      {"0x10", std::nullopt}, {"nan(1)", std::nullopt}, {"infin", std::nullopt},
      {"1/100", std::nullopt}, {"1_000", std::nullopt}, {"++1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const std::optional<double> got = common::float_literal(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    if (std::isnan(*c.want)) {
      EXPECT_TRUE(std::isnan(*got));
    } else {
      EXPECT_EQ(*got, *c.want);
      EXPECT_EQ(std::signbit(*got), std::signbit(*c.want));
    }
  }
}

struct Case {
  std::string_view doc;
  // The clocks read, or the error text with {0} for the span of the element
  // from `begin` to `end`.
  std::string_view want;
  std::string_view begin = "";
  std::string_view end = "/>";
};

void run_clocks(const std::vector<Case>& cases,
                Result<void, ParseError> (*read)(Node, ast::Model&)) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    std::string want(c.want);
    if (!c.begin.empty()) want = fmt::format(fmt::runtime(want), span_text(c.doc, c.begin, c.end));
    const xml::Tree t = load(c.doc);
    ast::Model m;
    const auto r = read(root(t), m);
    EXPECT_EQ(r.ok() ? clocks_text(m) : to_text(r.error()), want);
  }
}

TEST(ModelClocksRead, ClocksSection) {
  const std::vector<Case> cases = {
      {R"(<clocks><clock name="fast" interval="0.01"/><clock/></clocks>)", "(fast, 0.01)(c, 1)"},
      // Names of elements and attributes are compared in normalised form; an
      // empty name stays empty.
      {R"(<clocks><Clock NAME="" Inter_val="inf"/><c-lock interval="2.5e-1"/></clocks>)",
       "(, inf)(c, 0.25)"},
      {R"(<clocks><!-- none --> text </clocks>)", ""},
      {R"(<clocks><clock name="a"/><timer name="t"/></clocks>)",
       "`<clocks>` only accepts `<clock>` children (XSD kivo-canonical-basic.xsd:464); found "
       "`<timer>`"},
      {R"(<clocks><Timer_X/></clocks>)",
       "`<clocks>` only accepts `<clock>` children (XSD kivo-canonical-basic.xsd:464); found "
       "`<Timer_X>`"},
      // A malformed interval is refused, never read as 1.0; the refusal
      // names the clock and stops the section at that clock.
      {R"(<clocks><clock name="ok"/><clock name="slow" interval="1/100"/></clocks>)",
       "invalid <clock 'slow'> at {0} — interval \"1/100\" is not a positive number; the "
       "accepted form is a decimal literal greater than 0 such as `0.01`, `1e-3` or `inf` "
       "(reading it as 1.0 would silently change the sampling rate)",
       "<clock name=\"slow\""},
  };
  run_clocks(cases, read_clocks);
}

TEST(ModelClocksRead, IntervalsThatCannotTickAreRefused) {
  for (std::string_view interval : {" 0.01", "0.01 ", "", "nan", "NaN", "0", "-0", "-1", "-inf",
                                    "1e-400", "1,5"}) {
    const std::string doc = fmt::format("<clock name=\"k\" interval=\"{}\"/>", interval);
    SCOPED_TRACE(doc);
    const xml::Tree t = load(doc);
    ast::Model m;
    const auto r = read_clock(root(t), m);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(to_text(r.error()),
              fmt::format("invalid <clock 'k'> at 0:{} — interval {} is not a positive number; "
                          "the accepted form is a decimal literal greater than 0 such as `0.01`, "
                          "`1e-3` or `inf` (reading it as 1.0 would silently change the sampling "
                          "rate)",
                          doc.size(), kivo_core::text::debug_quoted(interval)));
    EXPECT_TRUE(m.clocks.empty());
  }
}

TEST(ModelClocksRead, LoneClockAppends) {
  const std::vector<Case> cases = {
      {R"(<clock/>)", "(c, 1)"},
      {R"(<clock name=" x " interval="+3"/>)", "( x , 3)"},
      {R"(<clock name="c1" interval="1e999"/>)", "(c1, inf)"},
  };
  run_clocks(cases, read_clock);
}

std::string observes_text(const ast::Model& m) {
  std::string out;
  for (const ast::Observe& o : m.observes) {
    out += fmt::format("[{} @{}:{}", o.name, o.span.start, o.span.end);
    for (const auto& [path, name] : o.vars) {
      out += " " + path + (name ? "=" + kivo_core::text::debug_quoted(*name) : std::string());
    }
    out += "]";
  }
  return out;
}

TEST(ModelClocksObserve, GroupsAndEntries) {
  struct ObsCase {
    std::string_view doc;
    std::string_view want;
  };
  const std::vector<ObsCase> cases = {
      // Entries keep the document order; the label is absent without the
      // attribute and empty when it is empty; paths and labels are raw.
      {R"(<m><observe name="main"><var path="a.x" name="X"/><Var PATH=" b.y " name=""/><var path="c"/></observe></m>)",
       "[main @3:102 a.x=\"X\"  b.y =\"\" c]"},
      // A var without a usable path and children of other names are left
      // out; the group is kept even when empty.
      {R"(<m><observe><var name="lost"/><var path=""/><item path="z"/></observe></m>)",
       "[default @3:70]"},
      {R"(<m><observe/><observe name=""/><observe/></m>)",
       "[default @3:13][ @13:31][default @31:41]"},
  };
  for (const ObsCase& c : cases) {
    SCOPED_TRACE(c.doc);
    const xml::Tree t = load(c.doc);
    ast::Model m;
    for (Node section : root(t).element_children()) read_observe(section, m);
    EXPECT_EQ(observes_text(m), c.want);
  }
}

}  // namespace
}  // namespace kivo_syntax::parser::model
