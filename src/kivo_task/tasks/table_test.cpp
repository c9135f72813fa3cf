/*
 * Tests the strict table reader through its two entry points: parse_table on text held in memory,
 * and load_table on files in a temporary folder. A helper flattens a parse result into one string,
 * so that tables and errors go through the same equality check. A generated wide table tests
 * selection by name at scale, and the file test pins the complete error text with the path as the
 * table's name.
 */
#include "kivo_task/tasks/table.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kivo_task::tasks::table {
namespace {

using Opt = std::optional<std::string>;

// The table as "a,b|1,2|3,4", or the error's reason.
std::string shown(const kivo_core::Result<Table, TaskError>& r) {
  // An InvalidField error is reduced to its reason, which keeps the path out of the expected
  // strings. Another kind of error falls back to its full text, so it shows up in the failed
  // comparison.
  if (!r) {
    const auto* f = r.error().get_if<TaskError::InvalidField>();
    return f ? "error: " + f->reason : "error: " + r.error().text();
  }
  // The expected strings rely on whole doubles printing without a fraction, 1.0 as `1`. A comma
  // inside a column name would look the same as the separator between two names.
  std::string out = fmt::format("{}", fmt::join(r->columns, ","));
  for (const auto& row : r->rows) out += fmt::format("|{}", fmt::join(row, ","));
  return out;
}

// Each case gives the text, the path whose extension may set the delimiter, and the optional
// selector and format.
TEST(Tables, ParseCases) {
  struct Case {
    std::string what, path, text;
    Opt cols, format;
    std::string want;
  };
  // Shared by the two cases in which a .txt path decides nothing: `a;b` has neither a comma nor a
  // tab, and `a,b\tc` has one of each.
  const std::string delim =
      "error: cannot determine the delimiter (no .csv/.tsv extension and the first line has neither a clear comma "
      "count nor a clear tab count) — set format=\"csv\" or \"tsv\"";
  // Error texts count rows and columns from 0, and blank lines and the header do not count: `3,x`
  // after `1,2` is row 1, column 1. Selector numbers start at 1, so `0` is looked up as a name. A
  // first line of numbers alone is data and its columns become col1, col2; one word, as in
  // `a,NaN`, makes it a header. Only selected columns must be numeric, and the output follows the
  // selector's order: `b,a` on a,b,a with 1,2,3 gives 2,1.
  const std::vector<Case> cases = {
      {"header and rows", "a.csv", "a,b\n1,2\n3,4\n", {}, {}, "a,b|1,2|3,4"},
      {"upper-case extension", "a.CSV", "a;b,c\n1;2,3\n", {}, {}, "error: row 0 column 0 (`1;2`) is not a number (line: 1;2,3)"},
      {"txt falls back to contents", "a.txt", "a\tb\n1\t2\n", {}, {}, "a,b|1,2"},
      {"TSV format in capitals", "a.dat", "a\tb\n1\t2", {}, "TSV", "a,b|1,2"},
      {"xlsx refused over the extension", "a.csv", "a,b\n1,2", {}, "xlsx",
       "error: unknown table format `xlsx` (accepted: csv, tsv)"},
      {"semicolon only", "a.txt", "a;b\n1;2", {}, {}, delim},
      {"comma and tab", "a.txt", "a,b\tc\n", {}, {}, delim},
      {"empty file", "a.txt", " \n\t\n", {}, {}, "error: file has no non-empty lines (empty table)"},
      {"empty csv", "a.csv", "", {}, {}, "error: file has no non-empty lines (empty table)"},
      {"blank lines skipped, rows counted without them", "a.csv", "a,b\r\n\r\n1,2\r\n   \n3,x\n", {}, {},
       "error: row 1 column 1 (`x`) is not a number (line: 3,x)"},
      {"numeric first line is data", "a.csv", "1,2\n3,4", {}, {}, "col1,col2|1,2|3,4"},
      {"word and NaN is a header", "a.csv", "a,NaN\n1,2", {}, {}, "a,NaN|1,2"},
      {"header only", "a.csv", "a,b\n\n  \n", {}, {}, "error: table has a header but no data rows"},
      {"single data line", "a.csv", "5", {}, {}, "col1|5"},
      {"quoted comma", "a.csv", "a,b,c\n1,\"2,5\",3", Opt("1,3"), {}, "a,c|1,3"},
      {"quoted comma splits into three", "a.csv", "a,b,c\n1,\"x,y\",3", Opt("1"), {}, "a|1"},
      {"doubled quotes", "a.csv", "a,\"b\"\"\"\"c\"\n1,2", {}, {}, "a,b\"\"c|1,2"},
      {"text after a quoted section", "a.csv", "\"a\"b,c\n1,2", {}, {}, "ab,c|1,2"},
      {"quote after a space", "a.csv", "a, \"b\"\n1,2", {}, {}, "error: lone quote in field (line: a, \"b\")"},
      {"unclosed quote", "a.csv", "a,\"b\n1,2", {}, {}, "error: unclosed quote in field (line: a,\"b)"},
      {"short row", "a.csv", "a,b,c\n1,2\n", {}, {},
       "error: row 0 has 2 field(s) but the table declares 3 (line: 1,2)"},
      {"selector order", "a.csv", "a,b\n1,2", Opt("2, 1"), {}, "b,a|2,1"},
      {"0 is a name", "a.csv", "a,b\n1,2", Opt("0"), {},
       "error: cols selector names column `0` which is not in the table (columns: a, b)"},
      {"mixed selector", "a.csv", "a,b\n1,2", Opt("1,b"), {},
       "error: cols selector `1,b` mixes column names and 1-based numbers (every entry must be a name, or every "
       "entry a 1-based number)"},
      {"out of range", "a.csv", "a,b\n1,2", Opt("3"), {},
       "error: cols selector `3` is out of range (the table has 2 column(s))"},
      {"01 repeats 1", "a.csv", "a,b\n1,2", Opt("1,01"), {},
       "error: cols selector `1,01` selects column 01 more than once"},
      {"empty entry", "a.csv", "a,b\n1,2", Opt("1,,2"), {}, "error: cols selector `1,,2` has an empty entry"},
      {"unknown name", "a.csv", "a,b\n1,2", Opt("c"), {},
       "error: cols selector names column `c` which is not in the table (columns: a, b)"},
      {"name twice", "a.csv", "a,b\n1,2", Opt("a,a"), {}, "error: cols selector `a,a` selects column `a` more than once"},
      {"col2 without header", "a.csv", "1,2\n3,4", Opt("col2"), {}, "col2|2|4"},
      {"a repeated header name selects its first column", "a.csv", "a,b,a\n1,2,3", Opt("b,a"), {}, "b,a|2,1"},
      {"word in a selected column", "a.csv", "a,b\n1,x", Opt("b"), {},
       "error: row 0 column 1 (`x`) is not a number (line: 1,x)"},
      {"word in an unselected column", "a.csv", "a,b\n1,x", Opt("a"), {}, "a|1"},
      {"infinite value", "a.csv", "a\n1\ninf", {}, {}, "error: row 1 column 0 is not finite (NaN/Inf) (line: inf)"},
      {"hash is no comment", "a.csv", "#a,b\n1,2", {}, {}, "#a,b|1,2"},
  };
  for (const Case& c : cases) {
    // Names the failing case, since EXPECT_EQ lets the loop go on and the cases share one source
    // line.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shown(parse_table(c.text, c.path, c.cols, c.format)), c.want);
  }
}

// Every column of a wide table named in the selector, last to first.
TEST(Tables, AWideSelectorOfNames) {
  // With the names in reverse order, looking up each entry by a scan from the first column would
  // take 20000 + 19999 + ... + 1, about 200 million, name comparisons.
  constexpr size_t kColumns = 20'000;
  std::string header, row, cols;
  for (size_t i = 0; i < kColumns; ++i) {
    header += fmt::format("{}c{}", i == 0 ? "" : ",", i);
    // Each cell holds its own column index, so a value shows which column it came from.
    row += fmt::format("{}{}", i == 0 ? "" : ",", i);
    // Runs backwards: i = 0 writes c19999 and the last i writes c0.
    cols += fmt::format("{}c{}", i == 0 ? "" : ",", kColumns - 1 - i);
  }
  const auto t = parse_table(header + "\n" + row + "\n", "w.csv", cols, std::nullopt);
  ASSERT_TRUE(t.ok());
  ASSERT_EQ(t->columns.size(), kColumns);
  EXPECT_EQ(t->columns.front(), fmt::format("c{}", kColumns - 1));
  EXPECT_EQ(t->columns.back(), "c0");
  ASSERT_EQ(t->rows.size(), 1u);
  // Exact comparison is fine here, because whole numbers of this size are represented exactly in a
  // double.
  EXPECT_EQ(t->rows[0].front(), static_cast<double>(kColumns - 1));
  EXPECT_EQ(t->rows[0].back(), 0.0);
}

TEST(Tables, FilesAndTheErrorName) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("kivo_table_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "obs.csv").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before load_table opens it.
  std::ofstream(path) << "t,y\n0,1\n1,2\n";
  auto r = load_table(path, Opt("y"), {});
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Selecting `y` leaves one value per row; the `t` values 0 and 1 are gone.
  EXPECT_EQ(r->rows, (std::vector<std::vector<double>>{{1}, {2}}));

  const std::string missing = (dir / "none.csv").string();
  EXPECT_EQ(load_table(missing, {}, {}).error().text(),
            "compute-task '" + missing + "' (kind=data): <data> is invalid — cannot read file: No such file or "
            "directory (os error 2)");
  // A folder is never read.
  EXPECT_EQ(load_table(dir.string(), {}, {}).error().text(),
            "compute-task '" + dir.string() + "' (kind=data): <data> is invalid — cannot read file: not a regular file");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kivo_task::tasks::table
