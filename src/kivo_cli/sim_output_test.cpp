/*
 * Checks the text and JSON output of a transient run, mostly by comparing whole documents with
 * literal strings, so a change of spacing, member order or number form shows up. One small sample
 * table serves the literal checks and lends its layout to the streaming check. There the output of
 * a table held in memory is the reference for rows pushed one by one through a `SimWriter` with a
 * tiny memory bound. The clamping of the first BDF step is checked apart from the output.
 */
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_cli/cmd_solve.hpp"

namespace kivo::cmd_solve {
namespace {

using namespace loader::observe_cell;

// Two times, one state column and the four kinds of observe cell.
SimTable table() {
  SimTable t;
  t.system = "Tank";
  t.columns = {"tank.h", "t", "tank.q", "tank.area", "nowhere"};
  // Indexes into a value row. Printed columns are the states first and then the cells, so
  // `columns` and `units` must follow that order: column 0 reads row[0], and columns 1 to 4 are
  // the four cells.
  t.state_positions = {0};
  t.cells = {Time{}, Unknown{1}, Known{std::string("m^2"), 2.5}, NotFound{}};
  t.units = {std::string("m"), std::string("s"), std::nullopt, std::string("m^2"), std::nullopt};
  t.t = {0.0, 0.5};
  // The NaN prints as "NaN" in the text form but as null in JSON, where it looks the same as the
  // NotFound cell.
  t.rows = {{1.5, -2.25e-3}, {std::numeric_limits<double>::quiet_NaN(), 1e12}};
  // Handed through to the output as it is; it need not match the two rows.
  t.steps = 7;
  return t;
}

TEST(SimOutput, TextTable) {
  // Value lines have one more blank after the 14-character time than the header has, so values end
  // one character to the right of their names.
  EXPECT_EQ(simulate_text(table()),
            "             t          tank.h               t          tank.q       tank.area         nowhere\n"
            "      0.000000     1.50000000e0    0.00000000e0  -2.25000000e-3    2.50000000e0               -\n"
            "      0.500000              NaN   5.00000000e-1   1.00000000e12    2.50000000e0               -\n"
            "7 steps\n");
  // No columns: only the time column; fewer rows than times print only the rows.
  SimTable bare;
  bare.t = {0.0, 1.0};
  // One row without values. Its line still ends in the blank that follows the time.
  bare.rows = {{}};
  EXPECT_EQ(simulate_text(bare), "             t\n      0.000000 \n0 steps\n");
}

// Splits at runs of blanks, so two fields that touch would count as one. Names with blanks in them
// would break the count.
std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

// Every line of the table has one field per header, also where a value
// fills its whole width or a name is longer than a column.
TEST(SimOutput, TextFieldsNeverRunTogether) {
  // A 16-character column leaves 15 for the text after its leading blank, so this value makes the
  // field 17 long and the blank still parts it from its neighbour.
  const double tiny = -3.95e-323;  // "-3.95252517e-323": all 16 characters
  struct Case {
    const char* name;
    std::vector<std::string> columns;
    std::vector<double> row;
    std::vector<loader::ObserveCell> cells;
  };
  const std::vector<Case> cases = {
      {"full-width values", {"a", "b"}, {tiny, tiny}, {}},
      {"a long first name", {"plant.ladder.stage_0001.capacitor.v", "b"}, {1.0, tiny}, {}},
      {"long observe labels", {"x", "an.observed.label.of.some.length", "missing.and.also.long.enough"}, {tiny},
       {Unknown{0}, NotFound{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimTable t;
    t.columns = c.columns;
    // The columns not taken by cells are states: in the last case 3 - 2 = 1.
    const size_t states = c.columns.size() - c.cells.size();
    for (size_t i = 0; i < states; ++i) t.state_positions.push_back(i);
    t.cells = c.cells;
    // The second time prints as 12345678.500000, 15 characters in a 14-character column, so an
    // overlong time is covered too.
    t.t = {0.0, 12345678.5};
    t.rows = {c.row, c.row};
    const std::string text = simulate_text(t);
    std::vector<std::string> lines;
    for (size_t from = 0, nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
      lines.push_back(text.substr(from, nl - from));
    // Header, two rows and the steps line; the indexing below relies on this count.
    ASSERT_EQ(lines.size(), 4u) << text;
    std::vector<std::string> header = {"t"};
    header.insert(header.end(), c.columns.begin(), c.columns.end());
    EXPECT_EQ(fields(lines[0]), header) << text;
    for (size_t i = 1; i < 3; ++i) EXPECT_EQ(fields(lines[i]).size(), header.size()) << lines[i];
  }
  SimTable t;
  // The second name has 35 characters, so its column is 36 wide: 24 blanks and then the 12
  // characters of 2.00000000e0.
  t.columns = {"a", "plant.ladder.stage_0001.capacitor.v"};
  t.state_positions = {0, 1};
  t.t = {0.0};
  t.rows = {{tiny, 2.0}};
  EXPECT_EQ(simulate_text(t),
            "             t               a plant.ladder.stage_0001.capacitor.v\n"
            "      0.000000  -3.95252517e-323                        2.00000000e0\n"
            "0 steps\n");
}

TEST(SimOutput, JsonDocument) {
  // Coverage counts the columns with a unit, 3 of 5 here. The duration is given in seconds and
  // written in milliseconds: 0.002 becomes 2.0.
  EXPECT_EQ(simulate_json(table(), 0.002, "h"),
            R"({"apiVersion":"kivo.simulate/v1","columns":["tank.h","t","tank.q","tank.area","nowhere"],)"
            R"("meta":{"docHash":"h","durationMs":2.0,"engineVersion":"1.9.4",)"
            R"("unitCoverage":{"complete":false,"known":3,"total":5}},"points":2,)"
            R"("rows":[[1.5,0.0,-0.00225,2.5,null],[null,0.5,1000000000000.0,2.5,null]],"steps":7,)"
            R"("system":"Tank","t":[0.0,0.5],"units":{"t":"s","tank.area":"m^2","tank.h":"m"}})");
  // Two columns of one name: the later unit stands, counted once.
  SimTable twice;
  // Both columns have a unit, yet coverage is incomplete: `known` is the size of the units object,
  // 1 against 2 columns.
  twice.columns = {"a", "a"};
  twice.state_positions = {0, 1};
  twice.units = {std::string("m"), std::string("s")};
  EXPECT_EQ(simulate_json(twice, 0.0, "h"),
            R"({"apiVersion":"kivo.simulate/v1","columns":["a","a"],"meta":{"docHash":"h","durationMs":0.0,)"
            R"("engineVersion":"1.9.4","unitCoverage":{"complete":false,"known":1,"total":2}},"points":0,)"
            R"("rows":[],"steps":0,"system":"","t":[],"units":{"a":"s"}})");
  // With no columns, 0 known equals 0 total, so coverage counts as complete.
  SimTable bare;
  EXPECT_EQ(simulate_json(bare, 0.0, "h"),
            R"({"apiVersion":"kivo.simulate/v1","columns":[],"meta":{"docHash":"h","durationMs":0.0,)"
            R"("engineVersion":"1.9.4","unitCoverage":{"complete":true,"known":0,"total":0}},"points":0,)"
            R"("rows":[],"steps":0,"system":"","t":[],"units":{}})");
}

// Rows streamed through a spool that moves to a temporary file at once give
// the same output as the table held in memory, for both forms.
TEST(SimOutput, StreamedThroughAFileAsHeld) {
  SimTable held = table();
  held.t.clear();
  held.rows.clear();
  for (int i = 0; i < 500; ++i) {
    held.t.push_back(0.01 * i);
    // The exponent runs from -20 to 19, which varies the length of the numbers; the infinity goes
    // to the column that reads row[1].
    held.rows.push_back({std::sin(0.1 * i) * std::pow(10.0, i % 40 - 20), std::numeric_limits<double>::infinity()});
  }
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json);
    // The writer takes its own copy of the table and drops that copy's rows, so `held` can still
    // feed the loop. A text line alone is 14 + 1 + 5 * 16 + 1 = 96 characters, past the bound of
    // 64.
    SimWriter writer(held, json, 64);
    for (size_t i = 0; i < held.t.size(); ++i) writer.row(held.t[i], held.rows[i]);
    EXPECT_EQ(writer.points(), held.t.size());
    std::string out;
    // The duration and hash must match those given to simulate_json below, as both are part of the
    // document.
    ASSERT_TRUE(writer.finish(held.steps, 0.002, "h", [&](std::string_view piece) { out.append(piece); }).ok());
    EXPECT_EQ(out, json ? simulate_json(held, 0.002, "h") : simulate_text(held));
  }
}

TEST(SimOutput, BdfFirstStep) {
  // A tenth of the interval, held between 1e-9 and 1e-3: here 10 / 100 = 0.1 gives 0.01, cut to
  // 1e-3. Two lines down, 1e-4 gives 1e-5, which lies inside the bounds.
  EXPECT_EQ(bdf_first_step(0, 10, 100), 1e-3);
  EXPECT_EQ(bdf_first_step(0, 1e-6, 100), 1e-9);
  EXPECT_EQ(bdf_first_step(0, 1e-2, 100), 1e-5);
  // Zero steps, an empty span and an infinite end give no usable interval, and the result is 0.0
  // instead of the lower bound.
  EXPECT_EQ(bdf_first_step(0, 10, 0), 0.0);
  EXPECT_EQ(bdf_first_step(1, 1, 100), 0.0);
  EXPECT_EQ(bdf_first_step(0, std::numeric_limits<double>::infinity(), 100), 0.0);
}

}  // namespace
}  // namespace kivo::cmd_solve
