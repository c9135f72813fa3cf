/*
 * Compares the text of the result writers with exact literals, so a changed blank, number form or
 * row order fails a test. The renderer tests build a small result set in memory through one helper
 * with fixed identities, while the tests on real names and parameters parse, resolve and flatten a
 * short document first. Tests that touch files work in a scratch folder tied to the running test.
 * The rest rebuild identity hashes from their raw input bytes, feed word lists to the option
 * parsers and check the XML escapes.
 */
#include "kivo_io/results/writers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "kivo_core/siphash.hpp"
#include "kivo_core/sink.hpp"
#include "kivo_flat/flat/driver.hpp"
#include "kivo_hir/resolve.hpp"
#include "kivo_io/export/export_command.hpp"
#include "kivo_io/results/report_command.hpp"
#include "kivo_io/results/resultset.hpp"
#include "kivo_io/text.hpp"
#include "kivo_syntax/parser/document.hpp"

namespace kivo_io::results {
namespace {

namespace fs = std::filesystem;
using namespace writers;
using resultset::ResultSet;
using resultset::ResultSetKind;
using resultset::SolverConfig;
using resultset::VarValue;

// NaN is unequal to itself, so the tests look at it through its rendered text or std::isnan, not
// through EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The low byte comes first on any host, because the shift works on the value and not on memory: 9
// gives the byte 09 and then seven zero bytes. The identity tests use it to spell out the hashed
// input.
std::string le64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

// Binary mode keeps the bytes unchanged for an exact comparison. A file that cannot be opened
// reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A scratch folder removed after the test.
struct Scratch {
  // The process id and the test name keep parallel runs and different tests apart.
  // current_test_info() is null outside a running test, so a Scratch has to be created inside a
  // test body.
  fs::path dir = fs::temp_directory_path() /
                 ("kivo_io_" + std::to_string(::getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
  Scratch() { fs::create_directories(dir); }
  ~Scratch() { fs::remove_all(dir); }
  std::string write(const std::string& name, const std::string& text) const {
    // The stream is a temporary that closes at the end of this statement, so the content is on
    // disk before the path is returned.
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  }
};

// Splits at newlines and keeps empty lines in the middle, but a final newline adds no empty entry:
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    // On a last line without a newline nl is npos; substr then cuts the oversized count down to
    // the rest of the text, and the next line ends the loop.
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// The identities are fixed strings in the order engine, model, solver, so expected headers can be
// written as literals. Without a source the field stays unset, which the renderers treat as a line
// to leave out.
ResultSet steady(std::vector<VarValue> vars, std::vector<VarValue> params, bool with_source = true) {
  ResultSet rs;
  rs.kind.v = ResultSetKind::Steady{std::move(vars), std::move(params)};
  rs.trace = {"E", "0123456789abcdef", "fedcba9876543210"};
  // The literals with newton, a tolerance of 1e-12 and 50 iterations depend on these defaults, so
  // changing them breaks the renderer tests too.
  rs.solver = SolverConfig::default_steady();
  if (with_source) rs.source = "m.kivo";
  return rs;
}

// Runs the front end on a document that must be valid and hold a System model, since sys is
// dereferenced below. EXPECT is used because the ASSERT macros return void and do not compile in a
// function with a result.
kivo_flat::flat::Flat flat_of(const std::string& text) {
  kivo_core::sink::Capture quiet;  // unit notes are not under test
  auto doc = kivo_syntax::parser::parse_str(text);
  EXPECT_TRUE(doc.ok());
  auto hir = kivo_hir::resolve(*doc);
  EXPECT_TRUE(hir.ok());
  const kivo_hir::Model* sys = nullptr;
  // The pointer refers into hir->models, so hir has to outlive the flatten call. With several
  // systems the last one would win.
  for (const auto& m : hir->models) {
    if (m.kind == kivo_hir::ModelKind::System) sys = &m;
  }
  auto flat = kivo_flat::flat::flatten(*hir, *sys, {});
  EXPECT_TRUE(flat.ok());
  return std::move(flat).value();
}

// The equations solve to x = 2, y = 2 + 1 = 3 and w = 3. Parameter b is declared before Z on
// purpose of order: sorting by byte value swaps them, while document order keeps them.
const std::string kDoc = R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="d">
  <modelTypes><modelType name="M">
    <parameters><parameter name="b" default="2"/><parameter name="Z" default="1"/></parameters>
    <variables><variable name="x" initial="0"/><variable name="y" initial="0"/><variable name="w" initial="0"/></variables>
    <equations><equation>x = b</equation><equation>y = x + Z</equation><equation>w = y</equation></equations>
  </modelType></modelTypes>
  <systems><system name="S"><instances><instance name="a" type="M"/></instances></system></systems>
</kivo>)";

// Pins both sides of the 1e15 limit, where 1e14 prints all its digits and 1e15 switches to
// exponent form. The exponent has neither a plus sign nor zero padding, unlike printf, and
// negative zero keeps its sign.
TEST(Markdown, NumberForms) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {kNaN, "NaN"},          {kInf, "+inf"},         {-kInf, "-inf"},         {42.0, "42"},
      {-0.0, "-0"},           {1e14, "100000000000000"}, {1e15, "1.000000e15"}, {0.5, "5.000000e-1"},
      {0.15, "1.500000e-1"},  {2.5, "2.500000e0"},    {-123.456, "-1.234560e2"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_f64(c.v), c.text) << c.v;
}

// CSV numbers differ from the Markdown form: 1e-7 is written out as 0.0000001 without an exponent,
// and infinity is "inf" without a plus sign. Parameters follow the variables in the same table
// with no separator.
TEST(ResultCsv, SteadyRowsAndHeader) {
  const auto rs = steady({{"a.x", 0.5}, {"a.y", kInf}, {"a.z", kNaN}}, {{"k", 1e-7}});
  EXPECT_EQ(render_csv(rs),
            "# kivo-results v0.11.0 csv\n"
            "# source = m.kivo\n"
            "# engine_sha = E\n"
            "# model_sha  = 0123456789abcdef\n"
            "# solver_sha = fedcba9876543210\n"
            "# solver = newton (tol=0.000000000001, max_iter=50)\n"
            "name,value\n"
            "a.x,0.5\n"
            "a.y,inf\n"
            "a.z,NaN\n"
            "k,0.0000001\n");
  // Without a source the whole header line disappears instead of staying with an empty value.
  const auto bare = steady({{"x", 1}}, {}, false);
  const std::string csv = render_csv(bare);
  EXPECT_EQ(csv.find("# source"), std::string::npos);
  EXPECT_TRUE(csv.ends_with("name,value\nx,1\n")) << csv;
}

// Each kind brings its own column header and rows after the same comment header. In the estimation
// case three thetas meet two residuals, and the table ends after two rows.
TEST(ResultCsv, OtherKinds) {
  ResultSet rs = steady({}, {}, false);
  struct Case {
    ResultSetKind::Variant kind;
    std::string rows;
  };
  const Case cases[] = {
      {ResultSetKind::Trajectory{{"a", "b"}, {{0, {1, 2}}, {0.5, {3, 4}}}}, "t,a,b\n0,1,2\n0.5,3,4\n"},
      {ResultSetKind::Optimization{{1.5, 2}, 0.25, 7}, "index,value\nx[0],1.5\nx[1],2\nf,0.25\niters,7\n"},
      {ResultSetKind::Estimation{{1, 2, 3}, {0.1, 0.2}}, "index,theta,residual\n0,1,0.1\n1,2,0.2\n"},
      {ResultSetKind::Diagnostics{"fit", {{"rmse", 0.5}}}, "# diagnostics kind = fit\nmetric,value\nrmse,0.5\n"},
  };
  for (const Case& c : cases) {
    rs.kind.v = c.kind;
    const std::string csv = render_csv(rs);
    // Matching from the end of the solver line onwards proves that nothing stands between the
    // header and the rows, and nothing after them.
    EXPECT_TRUE(csv.ends_with("max_iter=50)\n" + c.rows)) << csv;
  }
}

// Values take the exponent form, so 0.5 becomes 5.000000e-1, but the solver tolerance is written
// as a plain decimal like in the CSV header.
TEST(MarkdownReport, SteadyDocument) {
  const auto rs = steady({{"a.x", 0.5}, {"a.y", kInf}}, {{"k", 3}});
  EXPECT_EQ(render_markdown(rs),
            "# kivo report\n\n## Provenance\n\n| field | value |\n|---|---|\n"
            "| engine_sha | `E` |\n| model_sha  | `0123456789abcdef` |\n| solver_sha | `fedcba9876543210` |\n"
            "| source     | `m.kivo` |\n| solver.method   | `newton` |\n| solver.tolerance | `0.000000000001` |\n"
            "| solver.max_iter  | `50` |\n\n## Results\n\n### Vars (post-solve)\n\n| name | value |\n|---|---|\n"
            "| `a.x` | `5.000000e-1` |\n| `a.y` | `+inf` |\n\n### Parameters\n\n| name | value |\n|---|---|\n"
            "| `k` | `3` |\n\n## Notes\n\n"
            "- v0.11.0 results layer \u2014 structure is the spec, fidelity bits land as the engine grows.\n"
            "- Reproduce this run: same engine_sha + model_sha + solver config \u2192 bit-identical output.\n"
            "- To embed a plot: place an `.svg` next to this report and add `<img src=\"./plot.svg\">`.\n");
  // An empty parameter list drops its heading as well as its table, and a missing source drops its
  // provenance row.
  const std::string bare = render_markdown(steady({{"x", 1}}, {}, false));
  EXPECT_EQ(bare.find("### Parameters"), std::string::npos);
  EXPECT_EQ(bare.find("| source"), std::string::npos);
}

// Only the section between the Results and Notes headings depends on the kind. Trajectory cells
// are bare numbers, while the other tables put their values in backquotes.
TEST(MarkdownReport, OtherKinds) {
  ResultSet rs = steady({}, {}, false);
  struct Case {
    ResultSetKind::Variant kind;
    std::string section;
  };
  const Case cases[] = {
      {ResultSetKind::Trajectory{{"a", "b"}, {{0, {1, 0.5}}}},
       "### Trajectory (sample points)\n\n| t | `a` | `b` |\n|---|---|---|\n| 0 | 1 | 5.000000e-1 |\n"},
      {ResultSetKind::Optimization{{2}, 0.5, 3},
       "### Optimization\n\n- iters: `3`\n- f: `5.000000e-1`\n\n#### Decision vector\n\n| index | value |\n|---|---|\n"
       "| x[0] | `2` |\n"},
      {ResultSetKind::Estimation{{1, 2, 3}, {4, 5}},
       "### Estimation\n\n| index | theta | residual |\n|---|---|---|\n| 0 | `1` | `4` |\n| 1 | `2` | `5` |\n"},
      {ResultSetKind::Diagnostics{"fit", {{"r", 1}}},
       "### Diagnostics (`fit`)\n\n| metric | value |\n|---|---|\n| `r` | `1` |\n"},
  };
  for (const Case& c : cases) {
    rs.kind.v = c.kind;
    const std::string md = render_markdown(rs);
    // Including both neighbouring headings in the searched text also fixes the blank lines around
    // the section.
    EXPECT_NE(md.find("## Results\n\n" + c.section + "\n## Notes\n"), std::string::npos) << md;
  }
}

// Rows start at y = 80 and advance by 16, and the "params:" heading uses up a row of its own:
// three variables end at 112, the heading sits at 128 and the first parameter at 144.
TEST(SummarySvg, RowsAndLimits) {
  const auto rs = steady({{"a", 1}, {"b", 0.5}, {"c", kNaN}}, {{"p", 2.5}, {"q", -kInf}});
  const auto svg = lines_of(render_steady_summary_svg(rs));
  const std::vector<std::string> want = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"400\" height=\"300\" viewBox=\"0 0 400 300\">",
      "  <rect width=\"400\" height=\"300\" fill=\"#fafafa\" stroke=\"#999\"/>",
      "  <text x=\"20\" y=\"30\" font-family=\"sans-serif\" font-size=\"14\" fill=\"#333\">steady-state summary</text>",
      "  <text x=\"20\" y=\"50\" font-family=\"sans-serif\" font-size=\"10\" fill=\"#666\">engine=E "
      "model=0123456789abcdef solver=fedcba9876543210</text>",
      "  <text x=\"20\" y=\"80\" font-family=\"monospace\" font-size=\"11\">a = 1.000000e0</text>",
      "  <text x=\"20\" y=\"96\" font-family=\"monospace\" font-size=\"11\">b = 5.000000e-1</text>",
      "  <text x=\"20\" y=\"112\" font-family=\"monospace\" font-size=\"11\">c = NaN</text>",
      "  <text x=\"20\" y=\"128\" font-family=\"sans-serif\" font-size=\"11\" fill=\"#555\">params:</text>",
      "  <text x=\"20\" y=\"144\" font-family=\"monospace\" font-size=\"11\" fill=\"#555\">p = 2.500000e0</text>",
      "  <text x=\"20\" y=\"160\" font-family=\"monospace\" font-size=\"11\" fill=\"#555\">q = -inf</text>",
      "</svg>",
  };
  EXPECT_EQ(svg, want);

  // Ten entries in each list exceed both limits, eight variables and six parameters. The last
  // variable v7 lands at 80 + 7 * 16 = 192.
  std::vector<VarValue> many;
  for (int i = 0; i < 10; ++i) many.push_back({"v" + std::to_string(i), 1});
  const std::string big = render_steady_summary_svg(steady(many, many));
  EXPECT_NE(big.find("y=\"192\" font-family=\"monospace\" font-size=\"11\">v7 = "), std::string::npos);
  EXPECT_EQ(big.find(">v8 = "), big.rfind(">v8 = ")) << "only the parameter list may hold v8";
  // This position depends on both lists: eight variable rows, the heading and five earlier
  // parameters make 80 + 14 * 16 = 304. One variable row more or less would move it.
  EXPECT_NE(big.find("y=\"304\" font-family=\"monospace\" font-size=\"11\" fill=\"#555\">v5 = "), std::string::npos);
  // The search begins at the heading because the variable list above it does contain v6.
  EXPECT_EQ(big.find(">v6 = ", big.find("params:")), std::string::npos);
}

// Only the SVG needs escaping, as a raw "<" or "&" in a name would make the document malformed
// XML.
TEST(SummarySvg, NamesAreEscaped) {
  const auto rs = steady({{"a&b<c>\"", 1}}, {});
  const std::string svg = render_steady_summary_svg(rs);
  EXPECT_NE(svg.find(">a&amp;b&lt;c&gt;&quot; = 1.000000e0</text>"), std::string::npos) << svg;
  // Markdown and CSV stay raw.
  EXPECT_NE(render_markdown(rs).find("| `a&b<c>\"` |"), std::string::npos);
  EXPECT_NE(render_csv(rs).find("\na&b<c>\",1\n"), std::string::npos);
}

TEST(Writers, ReplaceWholeFilesAndReportFailures) {
  Scratch s;
  const auto rs = steady({{"x", 1}}, {});
  const std::string path = (s.dir / "r.md").string();
  // The old file is far longer than the new report, so a writer that overwrote it without
  // truncating or replacing would leave a tail of "z" that the comparison catches.
  s.write("r.md", std::string(10000, 'z'));
  ASSERT_TRUE(write_markdown(rs, path).ok());
  EXPECT_EQ(slurp(path), render_markdown(rs));
  // The parent folder "no" does not exist, so the write fails with ENOENT, which is error 2 on
  // Linux.
  const std::string missing = (s.dir / "no" / "r.csv").string();
  const auto w = write_csv(rs, missing);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().render(), "write " + missing + ": No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(missing));
  // Nothing but the written file is left in the folder.
  size_t entries = 0;
  // Counts one entry, r.md. A temporary file left behind by either the successful or the failed
  // write would raise the count.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(s.dir)) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Replacing the path by a rename would turn the pipe into a regular file and its reader would get
// nothing, so the writer has to open the pipe itself.
TEST(Writers, AnOutputPipeIsWrittenIntoNotReplaced) {
  Scratch s;
  const auto rs = steady({{"x", 1}}, {});
  const std::string pipe = (s.dir / "r.csv").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // The reading end must be open before the write, as opening a pipe for writing otherwise waits
  // for a reader and this single thread would hang. O_NONBLOCK lets the reader open without a
  // writer.
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(write_csv(rs, pipe).ok());
  std::string got(4096, '\0');
  // The short CSV stays in the pipe buffer after the writer closes, because the reader is still
  // open, and so one read returns all of it.
  const ssize_t n = ::read(reader, got.data(), got.size());
  ::close(reader);
  ASSERT_GT(n, 0);
  got.resize(static_cast<size_t>(n));
  EXPECT_EQ(got, render_csv(rs));
  EXPECT_TRUE(fs::is_fifo(pipe));
}

// The engine identity follows each change of the environment variable, so it is read again on
// every call here. A value that is not UTF-8, such as the single byte FF, falls back to the
// built-in name.
TEST(Identities, EngineModelSolver) {
  ::unsetenv("KIVO_ENGINE_SHA");
  EXPECT_EQ(resultset::engine_sha(), "kivo-results-v0.11.0");
  ::setenv("KIVO_ENGINE_SHA", "", 1);
  EXPECT_EQ(resultset::engine_sha(), "");
  ::setenv("KIVO_ENGINE_SHA", "abc", 1);
  EXPECT_EQ(resultset::engine_sha(), "abc");
  ::setenv("KIVO_ENGINE_SHA", "\xff", 1);
  EXPECT_EQ(resultset::engine_sha(), "kivo-results-v0.11.0");
  ::unsetenv("KIVO_ENGINE_SHA");

  Scratch s;
  const std::string a = s.write("a.kivo", "same text");
  const std::string b = s.write("b.kivo", "same text");
  const std::string id = resultset::model_sha(a);
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id, resultset::model_sha(b));
  // The hashed input is the length as eight bytes followed by the content; "same text" has 9
  // bytes. The path is not part of it, so both files share one identity.
  EXPECT_EQ(id, resultset::hex16(kivo_core::siphash::siphash13(le64(9) + "same text")));
  const std::string gone = (s.dir / "gone.kivo").string();
  // For an unreadable file the path itself is hashed, closed by the byte FF, which cannot occur in
  // UTF-8 text.
  EXPECT_EQ(resultset::model_sha(gone), resultset::hex16(kivo_core::siphash::siphash13(gone + "\xFF")));
  // A folder is not a readable model file either.
  EXPECT_EQ(resultset::model_sha(s.dir.string()),
            resultset::hex16(kivo_core::siphash::siphash13(s.dir.string() + "\xFF")));

  const SolverConfig d = SolverConfig::default_steady();
  EXPECT_EQ(d.method, "newton");
  EXPECT_EQ(d.tolerance, 1e-12);
  EXPECT_EQ(d.max_iter, 50u);
  // The tolerance enters the hash as its bit pattern and not as printed text, so the next
  // representable double already gives a different identity, as the ulp case shows.
  EXPECT_EQ(resultset::solver_sha(d),
            resultset::hex16(kivo_core::siphash::siphash13(std::string("newton\xFF") +
                                                           le64(std::bit_cast<uint64_t>(1e-12)) + le64(50))));
  SolverConfig ulp = d;
  ulp.tolerance = std::nextafter(ulp.tolerance, 1.0);
  EXPECT_NE(resultset::solver_sha(ulp), resultset::solver_sha(d));

  ResultSet rs;
  rs.trace = {"e", "m", "s"};
  EXPECT_EQ(rs.provenance_line(), "engine=e model=m solver=s");
}

// Two solution values for three variables leave the last one, a.w, as NaN instead of failing. The
// source path need not exist, in which case the model identity comes from the path.
TEST(ResultSetFromSteady, NamesOrderAndShortSolutions) {
  const auto flat = flat_of(kDoc);
  const double solution[] = {2.0, 3.0};
  const auto rs = ResultSet::from_steady(flat, solution, "no/such.kivo", SolverConfig::default_steady());
  const auto& s = std::get<ResultSetKind::Steady>(rs.kind.v);
  ASSERT_EQ(s.vars.size(), 3u);
  EXPECT_EQ(s.vars[0], (VarValue{"a.x", 2.0}));
  EXPECT_EQ(s.vars[1], (VarValue{"a.y", 3.0}));
  EXPECT_EQ(s.vars[2].name, "a.w");
  EXPECT_TRUE(std::isnan(s.vars[2].value));
  // Upper case sorts before lower case.
  ASSERT_EQ(s.params.size(), 2u);
  EXPECT_EQ(s.params[0], (VarValue{"a.Z", 1.0}));
  EXPECT_EQ(s.params[1], (VarValue{"a.b", 2.0}));
  EXPECT_EQ(rs.source, "no/such.kivo");
  EXPECT_EQ(rs.trace.model_sha, resultset::hex16(kivo_core::siphash::siphash13("no/such.kivo\xFF")));
}

// The export keeps parameters in document order, a.b before a.Z, whereas the result set sorts
// them. Its identity of a readable file hashes length and content in the same way.
TEST(ExportCsv, HeaderRowsAndIdentity) {
  Scratch s;
  const auto flat = flat_of(kDoc);
  const double solution[] = {2.0, 3.0, 3.0};
  const std::string path = s.write("m.kivo", kDoc);
  const std::string id = resultset::hex16(kivo_core::siphash::siphash13(le64(kDoc.size()) + kDoc));
  EXPECT_EQ(export_::render_csv(flat, solution, path),
            "# kivo-export v0.11.0 csv\n# source = " + path +
                "\n# engine_sha256 = kivo-export-v0.11.0\n# model_sha256  = " + id +
                "\n# vars = 3, params = 2\n# fidelity = steady-state values only (no trajectory)\nname,value\n"
                "a.x,2\na.y,3\na.w,3\na.b,2\na.Z,1\n");
  // An unreadable file hashes a fixed phrase here and not its path, unlike model_sha.
  EXPECT_EQ(export_::export_model_sha("/no/such"),
            resultset::hex16(kivo_core::siphash::siphash13(std::string("no-such-file\xFF"))));
}

// A flag with two spellings is reported under one of them: --out complains as -o, and -s as
// --system.
TEST(ExportOptions, MessagesInOrder) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  const Case cases[] = {
      {{}, "missing <file>"},
      {{"a.kivo"}, "missing --to <format>"},
      {{"a.kivo", "--to"}, "--to needs a value"},
      {{"a.kivo", "--out"}, "-o needs a value"},
      {{"a.kivo", "-o"}, "-o needs a value"},
      {{"a.kivo", "-s"}, "--system needs a value"},
      {{"a.kivo", "-L", "lib"}, "unknown flag: -L"},
      {{"a.kivo", "b.kivo"}, "only one input file allowed (got \"b.kivo\")"},
  };
  for (const Case& c : cases) {
    const auto r = export_::parse_export_opts(c.words);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().render(), c.message);
  }
  // A repeated --to keeps the last value, and the word after it is taken as the value even when it
  // starts with a dash.
  const auto last = export_::parse_export_opts(std::vector<std::string>{"", "--to", "x", "--to", "-csv"});
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->file, "");
  EXPECT_EQ(last->to, "-csv");
  EXPECT_EQ(last->system, std::nullopt);  // the document's only system
}

// The upper-case spelling finds no entry. The help text is compared only up to the start of its
// second line.
TEST(ExportFidelity, Listing) {
  EXPECT_FALSE(export_::fidelity_for("CSV").has_value());
  EXPECT_EQ(export_::render_all_fidelities(),
            "fidelity[CSV (steady-state values)]:\n"
            "  \u2713 var name + value (post-solve)\n"
            "  \u2713 parameter name + value\n"
            "  \u2713 engine SHA + model SHA (header comment)\n"
            "  \u2717 transient trajectory (csv is steady-only in v0.11.0)\n"
            "  \u2717 error bars / convergence trace (use `kivo report` for that)\n"
            "  \u00b7 round-trip check: re-parse the CSV, compare per-row to interpret-path `solve_steady`\n");
  const std::string help = export_::export_help();
  EXPECT_TRUE(help.starts_with("kivo export <file> --to csv [-o <out>] [--system S]\nformats: csv (fmu/modelica moved to "))
      << help;
}

TEST(ReportOptions, MessagesAndOutNames) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  const std::string long_out =
      "--out 只支持 Markdown（`.md`），收到 \"report.html\"：HTML/CSV 报告尚未落档，响亮拒而不是把 Markdown "
      "写进这个文件名（那会让下游按 HTML 打开一份 Markdown）。要 CSV/表格用 `--csv`，要图用 `--plot`；HTML 档位见 "
      "src/kivo_io/results/writers.cpp 的档位矩阵。";
  // The --out name is judged while the words are read: report.html is refused before the later
  // --bogus or the missing input file is noticed. Asking for --help also returns an error, with
  // the usage text as its message.
  const Case cases[] = {
      {{}, "missing <file>"},
      {{"a.kivo", "--csv"}, "--csv needs a value"},
      {{"a.kivo", "--plot"}, "--plot needs a value"},
      {{"a.kivo", "--out"}, "--out needs a value"},
      {{"a.kivo", "--system"}, "--system needs a value"},
      {{"a.kivo", "-L", "x"}, "unknown flag: -L"},
      {{"a.kivo", "b\".kivo"}, "only one input file allowed (got \"b\\\".kivo\")"},
      {{"--out", "report.html", "--bogus"}, long_out},
      {{"a.kivo", "--help"}, report_usage()},
  };
  for (const Case& c : cases) {
    const auto r = parse_report_opts(c.words);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().render(), c.message);
  }
  struct Name {
    const char* path;
    bool ok;
  };
  // The suffix is compared without regard to case and needs a name in front of it, so ".md" fails.
  // Only the last path component counts, which is ".." in "x.md/..".
  const Name names[] = {{"REPORT.MD", true}, {"a.b.md", true}, {"dir/x.Md", true}, {".md", false},
                        {"report", false},   {"report.markdown", false}, {"x.md/..", false}, {"", false}};
  for (const Name& n : names) EXPECT_EQ(is_markdown_name(n.path), n.ok) << n.path;
}

// The two helpers protect different places: a comment may hold "<" and "&" unchanged but no double
// dash, while element text is the reverse. In "a---b-" each dash that follows another gets a blank
// before it, and the single last dash stays.
TEST(SvgText, EscapesAndComments) {
  struct Case {
    std::string in, text, comment;
  };
  const Case cases[] = {
      {"Pump", "Pump", "Pump"},
      {"a&b", "a&amp;b", "a&b"},
      {"<x y=\"1\">", "&lt;x y=&quot;1&quot;&gt;", "<x y=\"1\">"},
      {"image/png --><script>", "image/png --&gt;&lt;script&gt;", "image/png - -><script>"},
      {"a---b-", "a---b-", "a- - -b-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::xml_escaped(c.in), c.text);
    EXPECT_EQ(text::comment_safe(c.in), c.comment);
  }
}

}  // namespace
}  // namespace kivo_io::results
