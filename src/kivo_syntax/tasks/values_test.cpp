// Tests of the task value readers: what each accepts, what it gives back and
// the exact refusal texts, including how numbers are printed in them.
#include "kivo_syntax/tasks/values.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kivo_core/num_text.hpp"
#include "kivo_syntax/parser/test_support.hpp"

namespace kivo_syntax::tasks::values {
namespace {

using parser::test_support::load;

// Checks the readers with tables whose rows pair an input with the exact text expected. The
// attribute readers run on the root element of a small parsed document, while num_value and
// parse_output_weight are given their text directly. The outcome overloads flatten a result into
// one string, either "error: " with the message, "none" or the printed value, so a single column
// covers success and refusal alike.
struct Case {
  std::string_view doc;  // an element whose attributes are read
  std::string_view want;
};

// The result is tested before its optional, since value() is meant for a successful result. T is
// deduced from the reader's return type, so one template serves reals, flags and counts.
template <class T>
std::string outcome(const Result<std::optional<T>, ParseError>& r) {
  if (!r.ok()) return "error: " + parser::errors::to_text(r.error());
  if (!r.value()) return "none";
  // Reals use the same printer as the refusal texts; fmt's default would switch to an exponent for
  // small values such as -1e-7. Flags and counts print through fmt, which writes a bool as true or
  // false.
  if constexpr (std::is_same_v<T, double>) return kivo_core::number_text(*r.value());
  else return fmt::format("{}", *r.value());
}

// Serves the readers that give a plain number, so "none" cannot occur here.
std::string outcome(const Result<double, ParseError>& r) {
  if (!r.ok()) return "error: " + parser::errors::to_text(r.error());
  return kivo_core::number_text(r.value());
}

TEST(TasksValues, OptionalNum) {
  // The attribute name has a column of its own because lookup ignores case, '-' and '_': a row can
  // ask for "Kp" where the document has k_P.
  struct Num {
    std::string_view doc, name, want;
  };
  // The rows run from missing values through accepted spellings to refusals and name matching.
  // 1e400 reads as inf and 1e-400 as 0 instead of being refused. The nan(1) row needs the x
  // delimiter, because its `)"` would end a plain raw string; the tab row is an ordinary literal
  // so that \t is an escape.
  const std::vector<Num> cases = {
      {R"(<e/>)", "a", "none"},
      {R"(<e a=""/>)", "a", "none"},
      {"<e a=\" \t\"/>", "a", "none"},
      {R"(<e a=" 2.5 "/>)", "a", "2.5"},
      {R"(<e a="+3"/>)", "a", "3"},
      {R"(<e a=".5"/>)", "a", "0.5"},
      {R"(<e a="5."/>)", "a", "5"},
      {R"(<e a="-1E-7"/>)", "a", "-0.0000001"},
      {R"(<e a="1e400"/>)", "a", "inf"},
      {R"(<e a="1e-400"/>)", "a", "0"},
      {R"(<e a="-Infinity"/>)", "a", "-inf"},
      {R"(<e a="nAn"/>)", "a", "NaN"},
      {R"(<e a="abc"/>)", "a", R"(error: <e a="abc"> is not a number)"},
      {R"(<e a="1e"/>)", "a", R"(error: <e a="1e"> is not a number)"},
      {R"(<e a="0x10"/>)", "a", R"(error: <e a="0x10"> is not a number)"},
      {R"(<e a="1,5"/>)", "a", R"(error: <e a="1,5"> is not a number)"},
      {R"(<e a="1 2"/>)", "a", R"(error: <e a="1 2"> is not a number)"},
      {R"x(<e a="nan(1)"/>)x", "a", R"x(error: <e a="nan(1)"> is not a number)x"},
      // Found in comparison form; the refusal shows the element as written,
      // the attribute as the caller asked for it and the value raw.
      {R"(<Gains k_P="4"/>)", "Kp", "4"},
      {R"(<Gains k_p=" x "/>)", "Kp", R"(error: <Gains Kp=" x "> is not a number)"},
      // The first matching attribute wins.
      {R"(<e a-b="1" A_B="2"/>)", "ab", "1"},
  };
  for (const Num& c : cases) {
    // Adds the document to a failure message; all rows share one EXPECT_EQ line, which alone would
    // not tell which row failed.
    SCOPED_TRACE(c.doc);
    // The tree needs a variable of its own: a node is a handle into the tree's data and must not
    // outlive it.
    const xml::Tree t = load(c.doc);
    EXPECT_EQ(outcome(optional_num(*t.root_element(), c.name)), c.want);
  }
}

TEST(TasksValues, RequiredNumAndSampleValues) {
  struct Req {
    std::string_view doc, label, want;
  };
  // The position in a missing-attribute message is the element's byte span: `<tspan/>` has 8
  // bytes, hence 0:8, and the form with two blanks in `to` has 16. The last row shows that a
  // refusal takes its path from the label, not from the document.
  const std::vector<Req> cases = {
      {R"(<tspan to="10"/>)", "<tspan>", "10"},
      {R"(<tspan/>)", "<tspan>", "error: missing required attribute `to` on <tspan> at 0:8 — why"},
      {R"(<tspan to="  "/>)", "<tspan>",
       "error: missing required attribute `to` on <tspan> at 0:16 — why"},
      {R"(<tspan to="abc"/>)", "<tspan>", R"(error: <tspan to="abc"> is not a number)"},
      {R"(<var to="x"/>)", "<initialState><var>",
       R"(error: <initialState><var to="x"> is not a number)"},
  };
  for (const Req& c : cases) {
    SCOPED_TRACE(c.doc);
    const xml::Tree t = load(c.doc);
    EXPECT_EQ(outcome(required_num(*t.root_element(), c.label, "to", "why")), c.want);
  }
  // num_value takes no element, so the samples path in its message is fixed. Surrounding blanks
  // are trimmed before reading.
  EXPECT_EQ(outcome(num_value("y2", " 4 ")), "4");
  EXPECT_EQ(outcome(num_value("y2", "q")),
            R"(error: <samples><sample y2="q"> is not a number)");
}

TEST(TasksValues, OptionalBool) {
  // Covers trimming, letter case and the digit forms; "2" shows that a number other than 0 is not
  // taken as true.
  const std::vector<Case> cases = {
      {R"(<task/>)", "none"},
      {R"(<task a=""/>)", "none"},
      {R"(<task a=" TRUE "/>)", "true"},
      {R"(<task a="tRuE"/>)", "true"},
      {R"(<task a="1"/>)", "true"},
      {R"(<task a="False"/>)", "false"},
      {R"(<task a=" 0"/>)", "false"},
      {R"(<task a="yes"/>)", R"(error: <task a="yes"> is not a boolean (true/false/1/0))"},
      {R"(<task a="2"/>)", R"(error: <task a="2"> is not a boolean (true/false/1/0))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    const xml::Tree t = load(c.doc);
    EXPECT_EQ(outcome(optional_bool(*t.root_element(), "a")), c.want);
  }
}

TEST(TasksValues, OptionalUsize) {
  // The rows step over both ends of the signed range. 9223372036854775807 is accepted and the next
  // number is not an integer; -9223372036854775808 is in range and refused for its sign, while one
  // less is refused for its range. The last row holds bytes outside ASCII.
  const std::vector<Case> cases = {
      {R"(<m/>)", "none"},
      {R"(<m N=" "/>)", "none"},
      {R"(<m N="+7"/>)", "7"},
      {R"(<m N="-0"/>)", "0"},
      {R"(<m N=" 12 "/>)", "12"},
      {R"(<m N="9223372036854775807"/>)", "9223372036854775807"},
      {R"(<m N="9223372036854775808"/>)", R"(error: <m N="9223372036854775808"> is not an integer)"},
      {R"(<m N="-3"/>)", R"(error: <m N="-3"> is not a non-negative integer)"},
      {R"(<m N="-9223372036854775808"/>)",
       R"(error: <m N="-9223372036854775808"> is not a non-negative integer)"},
      {R"(<m N="-9223372036854775809"/>)",
       R"(error: <m N="-9223372036854775809"> is not an integer)"},
      {R"(<m N="3.0"/>)", R"(error: <m N="3.0"> is not an integer)"},
      {R"(<m N="1e3"/>)", R"(error: <m N="1e3"> is not an integer)"},
      {R"(<m N="+"/>)", R"(error: <m N="+"> is not an integer)"},
      {R"(<m N="+-1"/>)", R"(error: <m N="+-1"> is not an integer)"},
      {R"(<m N="1 2"/>)", R"(error: <m N="1 2"> is not an integer)"},
      {"<m N=\"\xD9\xA3\"/>", "error: <m N=\"\xD9\xA3\"> is not an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    const xml::Tree t = load(c.doc);
    EXPECT_EQ(outcome(optional_usize(*t.root_element(), "N")), c.want);
  }
}

TEST(TasksValues, OutputWeight) {
  // The value is optional so that a row can stand for an absent attribute without a document.
  struct W {
    std::optional<std::string_view> value;
    std::string_view label, want;
  };
  // Builds the long refusal from the text as written and the number as printed, which may differ:
  // "-1e-7" is shown as -0.0000001.
  const auto degenerate = [](std::string_view label, std::string_view raw, std::string_view got) {
    return fmt::format(
        "error: {} weight=\"{}\": weight must be a finite positive number (got {}); 0 / negative "
        "/ NaN silently degenerates the fit",
        label, raw, got);
  };
  const std::vector<W> cases = {
      {std::nullopt, "<output>", "none"},
      {" ", "<output>", "none"},
      {"2e0", "<output>", "2"},
      {" 0.25 ", "<estimate>", "0.25"},
      {"abc", "<output>", R"(error: <output weight="abc"> is not a number)"},
      {"abc", "<estimate>", R"(error: <estimate weight="abc"> is not a number)"},
  };
  for (const W& c : cases) {
    SCOPED_TRACE(std::string(c.value.value_or("(absent)")));
    EXPECT_EQ(outcome(parse_output_weight(c.label, c.value)), c.want);
  }
  // Each pair holds the raw weight and its printed form. These all read as numbers, so they pass
  // the first check and fail the second; "-0" keeps its sign in the message.
  const std::vector<std::pair<std::string_view, std::string_view>> bad = {
      {"0", "0"}, {"-0", "-0"}, {"-1", "-1"}, {"inf", "inf"}, {"NaN", "NaN"},
      {"-1e-7", "-0.0000001"},
  };
  for (const auto& [raw, shown] : bad) {
    SCOPED_TRACE(std::string(raw));
    EXPECT_EQ(outcome(parse_output_weight("<output>", raw)), degenerate("<output>", raw, shown));
  }
}

}  // namespace
}  // namespace kivo_syntax::tasks::values
