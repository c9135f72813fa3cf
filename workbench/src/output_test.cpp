// Parsers of what `kivo` prints: check summary, solve and simulate JSON,
// the table fallback and the readable texts.
#include "output.hpp"

#include <gtest/gtest.h>

namespace kivo_vantle {
namespace {

// A summary counts only when its line starts with "summary:" after the surrounding blanks, so "x
// summary:" gives null. The reply has a fixed set of members in a fixed order, whatever the line
// holds: an absent key or an unreadable number becomes 0 and an absent five_level becomes
// "unknown".
TEST(CheckSummary, ReadsTheFirstSummaryLine) {
  struct Case {
    std::string out, expected;
  };
  // In the fourth case errors appears twice and the later value wins, giving 4 from "+4". The
  // units value does not fit an int64_t and reads as 0, the word without '=' is skipped, and the
  // second summary line with errors=7 is never used.
  const Case cases[] = {
      {"no summary here\n", "null"},
      {"report\r\n    summary: errors=0 warnings=1 models=3 systems=1 types=9 portTypes=0 units=4 functions=2 "
       "five_level=ok\r\n",
       R"({"errors":0,"warnings":1,"models":3,"systems":1,"types":9,"portTypes":0,"units":4,"functions":2,"five_level":"ok"})"},
      {"summary: errors=2 warnings=x models=3\n",
       R"({"errors":2,"warnings":0,"models":3,"systems":0,"types":0,"portTypes":0,"units":0,"functions":0,"five_level":"unknown"})"},
      {"summary: errors=1 errors=+4 models=-2 units=99999999999999999999 junk five_level=BAD\nsummary: errors=7\n",
       R"({"errors":4,"warnings":0,"models":-2,"systems":0,"types":0,"portTypes":0,"units":0,"functions":0,"five_level":"BAD"})"},
      {"x summary: errors=1\n", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(parse_check_summary(c.out), c.expected);
  }
}

TEST(SolveOutput, MetadataValuesAndReadableText) {
  // The values array mixes in a bare 7, which is dropped, and an entry with only a path, which is
  // kept with unit "1" and value 0.
  const std::string out =
      "notice: banner {not json\n"
      R"({"system":"Pipe","unknowns":21,"meta":{"converged":true,"residual":1.5e-9,"iterations":4,)"
      R"("durationMs":12.25,"method":"ladder","engineVersion":"1.9.4"},)"
      R"("values":[7,{"path":"newt_qp.dP_MPa","unit":"MPa","value":2.489},{"path":"x"}]})";
  // The banner's '{' comes first and is not JSON: nothing read.
  EXPECT_FALSE(parse_solve_output(out).has_value());

  // Cutting at the first line feed removes the banner, so the first '{' now opens the real object.
  auto p = parse_solve_output(out.substr(out.find('\n') + 1));
  ASSERT_TRUE(p);
  // The nested meta members are lifted to the top level, with durationMs becoming engine_ms. The
  // residual 1.5e-9 is written without an exponent in the JSON, while the readable text shows it
  // as 1.500e-9.
  EXPECT_EQ(p->solve_meta,
            R"({"system":"Pipe","unknowns":21,"converged":true,"residual":0.0000000015,"iterations":4,)"
            R"("engine_ms":12.25,"method":"ladder","engine_version":"1.9.4"})");
  EXPECT_EQ(p->steady_vars,
            R"([{"path":"newt_qp.dP_MPa","unit":"MPa","value":2.489},{"path":"x","unit":"1","value":0}])");
  EXPECT_EQ(p->readable,
            "system: Pipe (21 unknowns, method=ladder, iterations=4, residual=1.500e-9, engine=12.2 ms)\n"
            "  newt_qp.dP_MPa                   2.48900000e0  [MPa]\n"
            "  x                                0.00000000e0  [1]\n");
}

TEST(SolveOutput, DefaultsAndAMissingResidual) {
  struct Case {
    std::string out, meta;
  };
  // Missing members take defaults, including converged=true and method "newton". Numbers are
  // coerced: -3 unknowns are raised to 0, 2.9 iterations are cut to 2, and the string "5" is read
  // as 5. A residual of 0 stays 0, distinct from null.
  const Case cases[] = {
      {"{}", R"({"system":"System","unknowns":0,"converged":true,"residual":null,"iterations":0,"engine_ms":0,"method":"newton","engine_version":"1.9.4"})"},
      // kivo writes null when no residual was recorded: it must not read as 0.
      {R"({"unknowns":-3,"meta":{"residual":null,"converged":false,"iterations":2.9}})",
       R"({"system":"System","unknowns":0,"converged":false,"residual":null,"iterations":2,"engine_ms":0,"method":"newton","engine_version":"1.9.4"})"},
      {R"({"unknowns":"5","meta":{"residual":0}})",
       R"({"system":"System","unknowns":5,"converged":true,"residual":0,"iterations":0,"engine_ms":0,"method":"newton","engine_version":"1.9.4"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    auto p = parse_solve_output(c.out);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->solve_meta, c.meta);
    EXPECT_EQ(p->steady_vars, "[]");
  }
  EXPECT_EQ(parse_solve_output("{}")->readable,
            "system: System (0 unknowns, method=newton, iterations=0, residual=null, engine=0.0 ms)\n");
  // Valid JSON is not enough: an array at the top level is refused just like plain text.
  EXPECT_FALSE(parse_solve_output("[1]").has_value());
  EXPECT_FALSE(parse_solve_output("no object").has_value());
}

// Builds a well-formed simulate object whose times are 0, 1, 2, ... and whose cell at row i,
// column c is i * 10 + c, so row 1, column 3 holds 13.
std::string simulate_json(size_t columns, size_t times) {
  std::string s = R"({"system":"S","columns":[)";
  // The std::string wrapper is needed because two C string pointers cannot be joined with '+'.
  for (size_t c = 0; c < columns; ++c) s += (c ? "," : "") + std::string("\"c") + std::to_string(c) + "\"";
  s += R"(],"t":[)";
  for (size_t i = 0; i < times; ++i) s += (i ? "," : "") + std::to_string(i);
  s += R"(],"rows":[)";
  for (size_t i = 0; i < times; ++i) {
    s += i ? ",[" : "[";
    for (size_t c = 0; c < columns; ++c) s += (c ? "," : "") + std::to_string(i * 10 + c);
    s += "]";
  }
  return s + "]}";
}

// Only string names and numeric times survive, so the name 5 and the time "x" vanish. The bare 7
// among the rows is dropped too and later rows move up: [-2,1e999] pairs with t=0.5 and [3] with
// t=1. A cell that is present but not a number is stored as 0, while a missing cell leaves its
// column shorter, hence three, two and one values.
TEST(SimulateOutput, SeriesStatisticsAndColumnsOfMixedRows) {
  auto p = parse_simulate_output(
      R"({"columns":["a","b","c",5],"t":[0,0.5,"x",1],"rows":[[1,"s",null,9],7,[-2,1e999],[3]]})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->series,
            R"({"step_count":3,"t":[0,0.5,1],"columns":[)"
            R"({"name":"a","min":-2,"max":3,"initial":1,"final":3,"values":[1,-2,3]},)"
            R"({"name":"b","min":0,"max":0,"initial":0,"final":0,"values":[0,0]},)"
            R"({"name":"c","min":0,"max":0,"initial":0,"final":0,"values":[0]}]})");
  // The overflowing 1e999 shows as inf here but as 0 in the series, since JSON has no infinity.
  // Cells missing from short columns are printed as zero.
  EXPECT_EQ(p->readable,
            "system: System (3 time points, 3 output channels, IEEE-754 float64 JSON)\n"
            "           t                 a                 b                 c\n"
            "      0.0000      1.00000000e0      0.00000000e0      0.00000000e0\n"
            "      0.5000     -2.00000000e0               inf      0.00000000e0\n"
            "      1.0000      3.00000000e0      0.00000000e0      0.00000000e0\n");
}

TEST(SimulateOutput, StridesAndTheColumnNote) {
  // Short runs are shown whole. For 48 times the stride is 2: rows 0 to 46 make 24, and the last
  // row, 47, is added for 25. For 101 times the stride is 4 and row 100 already falls on it, so it
  // is not added twice: 26 rows.
  EXPECT_EQ(shown_rows(30).size(), 30u);
  std::vector<size_t> rows48 = shown_rows(48);
  ASSERT_EQ(rows48.size(), 25u);
  EXPECT_EQ(rows48[1], 2u);
  EXPECT_EQ(rows48[23], 46u);
  EXPECT_EQ(rows48[24], 47u);
  std::vector<size_t> rows101 = shown_rows(101);
  EXPECT_EQ(rows101.size(), 26u);
  EXPECT_EQ(rows101[1], 4u);
  EXPECT_EQ(rows101.back(), 100u);

  // The readable table stops after six columns and notes the other two, while the series still
  // carries all eight.
  auto p = parse_simulate_output(simulate_json(8, 2));
  ASSERT_TRUE(p);
  auto second_line = p->readable.substr(p->readable.find('\n') + 1);
  second_line = second_line.substr(0, second_line.find('\n'));
  EXPECT_EQ(second_line,
            "           t                c0                c1                c2                c3"
            "                c4                c5  (+2 cols)");
  EXPECT_NE(p->series.find("\"name\":\"c7\""), std::string::npos);
}

TEST(SimulateOutput, FallsBackWithoutColumnsOrTimes) {
  // An empty result is what makes handle_run try series_from_table on the same output, so a plain
  // table must be refused here rather than read as an empty series.
  EXPECT_FALSE(parse_simulate_output(R"({"columns":["a"],"t":[]})").has_value());
  EXPECT_FALSE(parse_simulate_output(R"({"columns":[],"t":[1]})").has_value());
  EXPECT_FALSE(parse_simulate_output("t x\n0 1\n").has_value());
}

TEST(TableFallback, ReadsHeaderAndDataLines) {
  struct Case {
    std::string out, expected;
  };
  // Lines before the header are skipped, and without a header there is no series. In the first
  // case "oops" becomes 0, the row "1 4" is dropped for having too few fields, and the repeated
  // header is not taken as data, leaving two steps.
  const Case cases[] = {
      {"[info] start\n# comment\nt x y\n0 1 2\n0.5 3 oops\n1 4\nt x y\n",
       R"({"step_count":2,"t":[0,0.5],"columns":[)"
       R"({"name":"x","min":1,"max":3,"initial":1,"final":3,"values":[1,3]},)"
       R"({"name":"y","min":0,"max":2,"initial":2,"final":0,"values":[2,0]}]})"},
      {"t x\n", "null"},
      {"0 1\n1 2\n", "null"},
      {"  t   v  \r\n  2e-1   5  \r\n", R"({"step_count":1,"t":[0.2],"columns":[{"name":"v","min":5,"max":5,"initial":5,"final":5,"values":[5]}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(series_from_table(c.out), c.expected);
  }
}

TEST(Formats, ScientificAndFixed) {
  EXPECT_EQ(format_sci(1.5e-9, 3), "1.500e-9");
  EXPECT_EQ(format_sci(0, 3), "0.000e0");
  EXPECT_EQ(format_sci(1234.5, 8), "1.23450000e3");
  EXPECT_EQ(format_sci(-1.0 / 0.0, 3), "-inf");
  EXPECT_EQ(format_sci(0.0 / 0.0, 3), "NaN");
  // 12.25 is exact in binary, so this is a true tie, and it goes to the even digit: 12.2, not
  // 12.3.
  EXPECT_EQ(format_fixed(12.25, 1), "12.2");
  EXPECT_EQ(pad_left("ab", 4), "  ab");
  // Padding never shortens: text wider than the field comes back whole.
  EXPECT_EQ(pad_right("abcdef", 4), "abcdef");
}

}  // namespace
}  // namespace kivo_vantle
