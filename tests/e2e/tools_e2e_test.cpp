// End-to-end tests of the document tools: check, check-units, inspect and
// the layer dump, component-plan, lield, dump, report, export and icon.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "kivo_cli/cmd_check.hpp"
#include "kivo_cli/cmd_icon.hpp"

namespace {

using kivo_e2e::Cli;
using kivo_e2e::lines;
using kivo_e2e::Outcome;
using kivo_e2e::slurp;
namespace fs = std::filesystem;

const std::string kExample = std::string(KIVO_EXAMPLES) + "/pipeline-hydraulics.kivo";

std::string doc(const std::string& body) {
  return R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="d">)" + body + "</kivo>";
}

// x = 1, y = 2 x, with parameters k and a.
const std::string kSquare = doc(R"(
  <modelTypes><modelType name="M">
    <parameters><parameter name="k" default="2"/><parameter name="a" default="3"/></parameters>
    <variables><variable name="x" initial="0"/><variable name="y" initial="0"/><variable name="z" initial="0"/></variables>
    <equations><equation>x = 1</equation><equation>y = k * x</equation><equation>z = a + y</equation></equations>
  </modelType></modelTypes>
  <systems><system name="S"><instances><instance name="m" type="M"/></instances></system></systems>)");

const std::string kBadUnit = doc(R"(
  <variableTypes><type name="Level" unit="furlongs_per_bogus"/></variableTypes>
  <modelTypes><modelType name="M">
    <variables><variable name="x" type="Level" initial="0"/></variables>
    <equations><equation>x = 1</equation></equations>
  </modelType></modelTypes>
  <systems><system name="S"><instances><instance name="m" type="M"/></instances></system></systems>)");

const std::string kBogus = doc(R"(<modelTypes><modelType name="A"><bogusElement/></modelType></modelTypes>)");

TEST_F(Cli, CheckArgumentsAndUsage) {
  const std::string good = write("good.kivo", kSquare);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::string check_unknown_dash =
      "error: unknown flag `--bogus` for `check` (during `kivo check` flag parse) — `--bogus` was passed but is "
      "not a recognised flag for the canonical front-validator.";
  const Case cases[] = {
      {{"check", "--help"}, 2, kivo::cmd_check::check_usage()},
      {{"check", "-h", "/no/such/path"}, 2, kivo::cmd_check::check_usage()},
      {{"check-units", "--help", good}, 2, kivo::cmd_check::check_units_usage()},
      {{"check", good, "extra.kivo"}, 1,
       "error: `check` takes exactly one positional <file|dir> (during flag parse) — got a second positional "
       "`extra.kivo` after the first. Common causes: (a) shell glob expanded two files (`kivo check *.kivo`); (b) "
       "the user meant to pass two `kivo check` invocations on the same line; (c) the second token is actually a "
       "flag without `--` prefix. Fix: invoke `kivo check <file>` exactly once per file, or pass a directory (the "
       "dir is walked recursively).\n"},
      {{"check", good, "-L"}, 1,
       "error: `-L` requires a path argument (during `kivo check` flag parse) — the `-L|--libroot` flag was passed "
       "at the end of argv with no value following it. Common causes: (a) the flag was the last token and the "
       "value got swallowed; (b) the value was omitted in error (`kivo check <file> -L`); (c) the shell stripped "
       "an empty argument. Fix: pass `-L <dir>` with a directory path (the dir should contain either "
       "`registry.tsv` or `.kivo` files; see F12 / F13 / F14 / F15 in `kivo check --help`).\n"},
      {{"check"}, 1,
       "error: `check` requires <file|dir> (during `kivo check` flag parse) — no positional argument was "
       "supplied. Common causes: (a) the invocation was `kivo check` with no arguments; (b) all tokens were "
       "interpreted as flags (one of them looks like a path but the parser saw `--`); (c) the script piped empty "
       "argv. Fix: pass a file path or a directory; `kivo check --help` lists the accepted shapes.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const Outcome r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // The unknown-flag text names the word twice; a lone "-" is a flag too,
  // and so is --strict-deriv for check.
  for (const char* flag : {"--bogus", "-", "--strict-deriv"}) {
    const Outcome r = run({"check", good, flag});
    EXPECT_EQ(r.code, 1);
    const std::string w = flag;
    EXPECT_TRUE(r.err.starts_with("error: unknown flag `" + w + "` for `check` (during `kivo check` flag parse) — `" +
                                  w + "` was passed but is not a recognised flag"))
        << r.err;
  }
  EXPECT_TRUE(run({"check", good, "--bogus"}).err.starts_with(check_unknown_dash));
  // A value after -L that looks like a flag is a library root, so the
  // report is text and names that root.
  const Outcome root = run({"check", good, "-L", "--json"});
  EXPECT_TRUE(root.out.starts_with("=== ")) << root.out;
  EXPECT_NE(root.out.find("libroot `--json` has no `registry.tsv`"), std::string::npos) << root.out;
}

TEST_F(Cli, CheckExitCodesFollowTheFindings) {
  const std::string good = write("good.kivo", kSquare);
  const std::string bad = write("bad.kivo", kBogus);
  const std::string unit = write("unit.kivo", kBadUnit);
  fs::create_directories(dir_ / "empty");
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {
      {{"check", good}, 0},          {{"check", good, "--json"}, 0},       {{"check", bad}, 1},
      {{"check", bad, "--json"}, 1}, {{"validate", bad, "--json"}, 1},     {{"check-units", good}, 0},
      {{"check-units", unit}, 1},    {{"check-units", unit, "--json"}, 0}, {{"check", unit}, 0},
      {{"check-units", unit, "--strict-deriv"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : std::string()));
    const Outcome r = run(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_FALSE(r.out.empty());
    if (c.args.size() > 2 && c.args[2] == "--json") {
      const auto arr = nlohmann::json::parse(r.out);
      ASSERT_TRUE(arr.is_array());
      EXPECT_EQ(arr.size(), 1u);
    }
  }
  const Outcome empty = run({"check", (dir_ / "empty").string(), "--json"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "[]\n");
  const Outcome alias = run({"validate", good});
  EXPECT_EQ(alias.code, 0);
  EXPECT_EQ(alias.err, "note: `validate` is now an alias for `check`; please update scripts\n");
}

}  // namespace
