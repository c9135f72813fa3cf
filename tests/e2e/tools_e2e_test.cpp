// End-to-end tests of the document tools: check, check-units, inspect and
// the layer dump, component-plan, lield, dump, report, export and icon.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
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

// The body is inserted as it stands, so it must be well-formed XML. The document name is fixed to
// `d`, which the dump and layer tests expect in their output.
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

// The unit name cannot be resolved, while the equations are in order. This separates the two
// commands: `check` accepts the document and `check-units` reports it.
const std::string kBadUnit = doc(R"(
  <variableTypes><type name="Level" unit="furlongs_per_bogus"/></variableTypes>
  <modelTypes><modelType name="M">
    <variables><variable name="x" type="Level" initial="0"/></variables>
    <equations><equation>x = 1</equation></equations>
  </modelType></modelTypes>
  <systems><system name="S"><instances><instance name="m" type="M"/></instances></system></systems>)");

// An element that does not belong inside a modelType, and no systems at all, so the finding comes
// from the document's structure alone.
const std::string kBogus = doc(R"(<modelTypes><modelType name="A"><bogusElement/></modelType></modelTypes>)");

TEST_F(Cli, CheckArgumentsAndUsage) {
  const std::string good = write("good.kivo", kSquare);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // A prefix only, compared with `starts_with` further down, because the message continues with
  // text that this test leaves open.
  const std::string check_unknown_dash =
      "error: unknown flag `--bogus` for `check` (during `kivo check` flag parse) — `--bogus` was passed but is "
      "not a recognised flag for the canonical front-validator.";
  // The usage texts come from the program's own functions, so they are not copied here. The help
  // rows show that help wins both over a path that does not exist and over a valid document.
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
  // The rows with `unit` show where the commands differ: text output of check-units gives 1, its
  // JSON form gives 0 with the finding left in the report, and plain check gives 0. For `bad` the
  // JSON form of check keeps code 1.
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
      // The array has one entry for each document checked, so a single file gives exactly one,
      // with or without findings.
      EXPECT_EQ(arr.size(), 1u);
    }
  }
  // A directory without documents counts as a success and still prints a valid, empty array, so a
  // consumer can always parse the output.
  const Outcome empty = run({"check", (dir_ / "empty").string(), "--json"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "[]\n");
  const Outcome alias = run({"validate", good});
  EXPECT_EQ(alias.code, 0);
  // The notice goes to stderr, so scripts that read the report from stdout are not disturbed by
  // the old command name.
  EXPECT_EQ(alias.err, "note: `validate` is now an alias for `check`; please update scripts\n");
}

// x = k, y = x + d1 + d2, z² = y + 2z + x²; d1 and d2 are discrete.
const std::string kDiscrete = doc(R"(
  <modelTypes><modelType name="M">
    <parameters><parameter name="k" default="2"/></parameters>
    <variables><variable name="x" initial="0"/><variable name="y" initial="0"/><variable name="z" initial="0"/></variables>
    <discrete><variable name="d1" initial="0"/><variable name="d2" initial="0"/></discrete>
    <equations><equation>x = k</equation><equation>y = x + d1 + d2</equation><equation>z * z = y + 2 * z + x * x</equation></equations>
  </modelType></modelTypes>
  <systems><system name="S"><instances><instance name="m" type="M"/></instances></system></systems>)");

// The bundled examples whose rows disagree in dimension, and how: each
// remaining kind follows from a unit convention of the document itself
// (pressures carried as numbers in MPa, a spacing written as a bare number,
// a time inside exp). Discretised rows measure their spacing in metres.
TEST_F(Cli, CheckUnitsOnTheBundledExamples) {
  const std::string dir = std::string(KIVO_E2E_DIR) + "/../../workbench/examples/";
  // `count` is the number of mismatching rows and `kinds` the distinct unit pairs among them, so
  // 138 rows can share one kind. Changing a bundled example may require changing both.
  struct Case {
    const char* file;
    size_t count;
    std::set<std::string> kinds;
  };
  const Case cases[] = {
      // 69 pressure rows in each of two pipes: the gradient of a pressure in
      // MPa (declared 1) against a friction loss in Pa/m.
      {"hot-oil-70km.kivo", 138, {"1/m vs kg/m^2/s^2"}},
      // The same convention in the wave, momentum and valve rows.
      {"waterhammer-transient.kivo", 58, {"1 vs kg/m/s^3", "m vs kg/s^2", "kg/s^2 vs m"}},
      // The inlet rows divide by a cell width written as a number.
      {"soil-thermal-96h.kivo", 2, {"m*K/s vs K/s"}},
      // exp(-(t - t_dist)) takes a time.
      {"pump-station-control.kivo", 1, {"s vs 1"}},
      {"pipeline-hydraulics.kivo", 0, {}},
      {"pendulum-index3.kivo", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Outcome r = run({"check-units", dir + c.file});
    // One mismatch is enough for code 1, so the exit code follows from the count.
    EXPECT_EQ(r.code, c.count == 0 ? 0 : 1);
    std::set<std::string> kinds;
    size_t count = 0;
    const std::string marker = ": dimension mismatch: ";
    for (const std::string& line : lines(r.out)) {
      const size_t at = line.find(marker);
      if (at == std::string::npos) continue;
      ++count;
      const size_t from = at + marker.size();
      // Cuts out the text between the marker and the following " at ": from "...: dimension
      // mismatch: s vs 1 at ..." it keeps "s vs 1". Were " at " missing, the rest of the line
      // would be taken.
      kinds.insert(line.substr(from, line.find(" at ", from) - from));
    }
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(kinds, c.kinds);
    // Compares the program's own total with the lines counted here. The newline in the search
    // keeps a total of 2 from matching 20.
    EXPECT_NE(r.out.find("dim_mismatches=" + std::to_string(c.count) + "\n"), std::string::npos) << r.out;
  }
}

TEST_F(Cli, InspectCountsAndJson) {
  const std::string path = write("d.kivo", kDiscrete);
  const Outcome text = run({"inspect", path});
  ASSERT_EQ(text.code, 0) << text.err;
  // The two discrete variables are known values, so 5 - 2 = 3 unknowns remain. The nonzeros count
  // unknowns only: row x has 1, row y has x and y, row z has x, y and z, which makes 1 + 2 + 3 =
  // 6.
  EXPECT_EQ(text.out,
            "system   : S → 3 unknowns (5 vars, 2 discrete), 3 equations, nnz=6, well-posed=true\n"
            "struct   : 0 missing-ODE state(s), state ODE rows 0/0, algebraic square (3 residuals / 3 unknowns)\n");
  const Outcome json = run({"inspect", path, "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  const auto j = nlohmann::json::parse(json.out);
  std::vector<std::string> keys;
  // nlohmann::json keeps its members sorted by name, so this list proves which keys exist but not
  // their printed order. The `starts_with` check on the raw text covers the first one.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"apiVersion", "diagnosis", "discrete", "equations", "nnz", "system",
                                            "unknowns", "vars", "wellPosed"}));
  EXPECT_EQ(j["apiVersion"], "kivo.inspect/v1");
  EXPECT_EQ(j["unknowns"], 3);
  EXPECT_EQ(j["vars"], 5);
  EXPECT_EQ(j["discrete"], 2);
  EXPECT_EQ(j["nnz"], 6);
  EXPECT_EQ(j["wellPosed"], true);
  EXPECT_EQ(j["diagnosis"].size(), 11u);
  EXPECT_TRUE(json.out.starts_with("{\n  \"apiVersion\": \"kivo.inspect/v1\",\n")) << json.out;
  // The structural summary belongs to the text form; with `--json` it must not move to stderr
  // either.
  EXPECT_EQ(json.err.find("struct"), std::string::npos) << json.err;
}

TEST_F(Cli, InspectStructuralWarnings) {
  const std::string path = write("st.kivo", doc(R"(<modelTypes><modelType name="M">
    <variables><variable name="x" role="state" initial="1"/><variable name="y" initial="0"/><variable name="w" initial="0"/></variables>
    <equations><equation>x + y = 1</equation><equation>y = 2</equation></equations>
  </modelType></modelTypes>
  <systems><system name="S"><instances><instance name="m" type="M"/></instances></system></systems>)"));
  // The model has three faults at once: the state x has no row with Der, w occurs in no row, and
  // two equations face three unknowns. Inspect still ends with code 0, since it reports and does
  // not judge.
  const Outcome r = run({"inspect", path});
  ASSERT_EQ(r.code, 0) << r.err;
  // Row 1 contains x and y, row 2 only y, hence nnz = 3. Leaving out the state, the algebraic
  // unknowns are y and w; the counts agree at two against two, but w cannot be matched to a row,
  // so the system is singular.
  EXPECT_EQ(r.out,
            "system   : S → 3 unknowns (3 vars, 0 discrete), 2 equations, nnz=3, well-posed=false\n"
            "struct   : 1 missing-ODE state(s), state ODE rows 0/1, algebraic structurally-singular (2 residuals / 2 "
            "unknowns)\n");
  std::vector<std::string> structural;
  for (const auto& l : lines(r.err)) {
    if (l.starts_with("struct")) structural.push_back(l);
  }
  // The warnings spell names in flattened form, `m__x` for `m.x`. The single candidate is the row
  // x + y = 1, which mentions the state but not its derivative.
  EXPECT_EQ(structural,
            (std::vector<std::string>{
                "struct[W-MISSING-ODE]: state `m__x` has no explicit ODE residual (candidates: 1, with-derivative: 0)",
                "struct[W-ALG-STRUCTURALLY-SINGULAR]: algebraic system structurally-singular — 2 algebraic residuals "
                "vs 2 algebraic unknowns",
                "struct  : algebraic vars in no residual: m__w"}));
  // Setting the variable is enough, even to an empty value. The timings differ from run to run, so
  // only the fixed fragments around them are searched for.
  const Outcome profiled = run_in(dir_.string(), {"inspect", path}, {"KIVO_PROFILE="});
  bool timed = false;
  for (const auto& l : lines(profiled.err)) {
    timed = timed || (l.starts_with("[struct] missing-odes ") && l.find("s nodes=") != std::string::npos &&
                      l.find(" · squareness ") != std::string::npos);
  }
  EXPECT_TRUE(timed) << profiled.err;
  // Without the variable the timing line must not appear.
  EXPECT_EQ(r.err.find("[struct] missing-odes"), std::string::npos);
}

TEST_F(Cli, InspectLibraryListing) {
  const std::string lib = write("lib.kivo", R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="mylib">
  <modelTypes>
    <modelType name="ABCDEFGHIJKLMNOPQRSTUVWXYZabcd"><parameters><parameter name="k" default="1"/></parameters>
      <variables><variable name="x"/></variables><equations><equation>x = k</equation></equations></modelType>
    <modelType name="Abc"/>
  </modelTypes>
</kivo>)");
  // A short name is padded to the column width, while the 30-character name overruns it and is
  // printed in full with a single space behind it.
  const std::string listing =
      "library  : mylib → 2 models (no <system>)\n"
      "  ABCDEFGHIJKLMNOPQRSTUVWXYZabcd 1 params, 1 vars, 0 ports, 1 eqs, 0 instances\n"
      "  Abc                      0 params, 0 vars, 0 ports, 0 eqs, 0 instances\n";
  // Neither option has an effect on a document without a system: `--json` still gives the text
  // listing, and `--emit-L4` creates no folder, as checked after the loop.
  for (const char* extra : {"--emit-L4", "--json"}) {
    const Outcome r = run({"inspect", lib, extra});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, listing);
  }
  EXPECT_FALSE(fs::exists(dir_ / "kivo-emit"));
  // Asking for a system in a library is an error rather than a listing, so stdout has to stay
  // empty.
  const Outcome named = run({"inspect", lib, "--system", "Plant"});
  EXPECT_EQ(named.code, 1);
  EXPECT_EQ(named.out, "");
  EXPECT_NE(named.err.find("error: no system named 'Plant' (during `kivo inspect` — library-document dispatch) — "),
            std::string::npos)
      << named.err;
}

TEST_F(Cli, LayerDump) {
  const std::string path = write("d.kivo", kDiscrete);
  const fs::path emit = dir_ / "kivo-emit";
  // A repeated option is not merged: the message lists layer 4 twice, while the content of the
  // file stays that of a single dump.
  const Outcome twice = run({"inspect", path, "--emit-L4", "--emit-L4"});
  ASSERT_EQ(twice.code, 0) << twice.err;
  EXPECT_NE(twice.err.find("[emit] wrote layer dump(s) [4, 4] to kivo-emit/\n"), std::string::npos) << twice.err;
  // Each equation is stored as left side minus right side, so `x = k` becomes `(m.x - m.k)`.
  // Discrete variables follow the others although the model gives them a section of their own.
  EXPECT_EQ(slurp(emit / "L4-flat.txt"),
            "; L4 Lflat — system S\n"
            "  var m.x role=Algebraic init=0\n  var m.y role=Algebraic init=0\n  var m.z role=Algebraic init=0\n"
            "  var m.d1 role=Discrete init=0\n  var m.d2 role=Discrete init=0\n"
            "  param m.k = 2\n"
            "  eq[0] (m.x - m.k)\n  eq[1] (m.y - ((m.x + m.d1) + m.d2))\n"
            "  eq[2] ((m.z * m.z) - ((m.y + (2 * m.z)) + (m.x * m.x)))\n");
  // Clears the first dump, so that the empty folder expected next can only come from the layer 7
  // run.
  fs::remove_all(emit);
  const Outcome seven = run({"inspect", path, "--emit-L7"});
  EXPECT_EQ(seven.code, 0);
  EXPECT_NE(seven.err.find("[emit] wrote layer dump(s) [7] to kivo-emit/\n"), std::string::npos) << seven.err;
  ASSERT_TRUE(fs::is_directory(emit));
  // Layer 7 is accepted and named in the message, yet no file is written for it; only the folder
  // is created.
  EXPECT_TRUE(fs::is_empty(emit));

  // Simplification changes the counts but not the layer files.
  const Outcome opt = run_in(dir_.string(), {"inspect", path, "--emit-L4", "--emit-L0"}, {"KIVO_OPT=all"});
  ASSERT_EQ(opt.code, 0) << opt.err;
  EXPECT_TRUE(opt.out.starts_with("system   : S → 1 unknowns (3 vars, 2 discrete), 1 equations, nnz=1")) << opt.out;
  EXPECT_NE(slurp(emit / "L4-flat.txt").find("  var m.z role=Algebraic init=0\n"), std::string::npos);
  // The source layer is a byte-for-byte copy of the document, so the comparison needs no
  // normalising.
  EXPECT_EQ(slurp(emit / "L0-src.kivo"), kDiscrete);

  // Any model command writes the layers right after flattening.
  fs::remove_all(emit);
  const Outcome solve = run({"solve", path, "--emit-L4", "--emit-L1", "--summary"});
  ASSERT_EQ(solve.code, 0) << solve.err;
  EXPECT_TRUE(fs::exists(emit / "L4-flat.txt"));
  const auto l1 = lines(slurp(emit / "L1-hir.txt"));
  // An assertion, because the lines below index into the list.
  ASSERT_GE(l1.size(), 4u);
  EXPECT_EQ(l1[0], "; L1 Lhir — document d");
  EXPECT_EQ(l1[1], "Leaf M");
  EXPECT_EQ(l1[2], "  k: none role=Parameter default=2 init=none");
  EXPECT_EQ(l1[3], "  x: none role=Algebraic default=none init=0");
  // Nothing but the layer files in the folder: every write went through a rename.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(emit)) ++files;
  // L4 and L1 were requested, so exactly two entries may exist; a temporary file left over from a
  // rename would make it three.
  EXPECT_EQ(files, 2u);
}

TEST_F(Cli, LieldAndDump) {
  const std::string linear = write("lin.kivo", kSquare);
  // In kSquare the rows can be computed one after another (x, then y from x, then z from y), which
  // gives three explicit steps and no block to solve.
  const Outcome fits = run({"lield", linear, "--strict"});
  EXPECT_EQ(fits.code, 0) << fits.err;
  EXPECT_EQ(fits.out,
            "system `S`: fits LIED (admissible for the component-level path)\n"
            "  explicit steps: 3 · linear implicit blocks: 0 · nonlinear blocks: 0\n");
  // `--strict` turns the verdict into an exit code. The report is printed in full before that, so
  // stdout can still be examined.
  const Outcome nonlinear = run({"lield", kExample, "--strict", "--system", "PipelineHydraulics"});
  EXPECT_EQ(nonlinear.code, 1);
  const auto out = lines(nonlinear.out);
  // The block holds the Reynolds number its torn unknown is computed from.
  ASSERT_EQ(out.size(), 6u) << nonlinear.out;
  EXPECT_EQ(out[0], "system `PipelineHydraulics`: NOT LIED form (stays on the flat path)");
  EXPECT_EQ(out[2], "  nonlinear block — unknowns [newt_pp.f, newt_pp.v, newt_pp.Re]:");
  EXPECT_TRUE(out[3].starts_with("    (")) << out[3];
  EXPECT_NE(nonlinear.err.find("error: system `PipelineHydraulics` does not fit the LIED form (--strict): 1 "
                               "nonlinear block(s) — fix the model or keep it on the flat path\n"),
            std::string::npos)
      << nonlinear.err;
  // The same model without `--strict` ends with code 0; the misfit is then visible only in the
  // JSON.
  const Outcome json = run({"lield", kExample, "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  const auto j = nlohmann::json::parse(json.out);
  EXPECT_EQ(j["fits_lield"], false);
  EXPECT_EQ(j["nonlinear_blocks"].size(), 1u);
  EXPECT_EQ(j["nonlinear_blocks"][0]["equations"].size(), 3u);

  const Outcome dump = run({"dump", write("d.kivo", kDiscrete)});
  ASSERT_EQ(dump.code, 0) << dump.err;
  // Dump counts all 5 variables as unknowns, discrete ones included, where inspect reports 3 for
  // the same document. The system S counts as a model too, hence "2 models".
  EXPECT_EQ(dump.out,
            "document : d (2 models)\n"
            "  Leaf M: 1 params, 5 vars, 0 ports, 3 eqs, 0 instances\n"
            "  System S: 0 params, 0 vars, 0 ports, 0 eqs, 1 instances\n"
            "system   : S → 5 unknowns, 3 equations, 1 params\n");
}

TEST_F(Cli, ComponentPlan) {
  std::string instances;
  // Starting at 100 gives all names the same width (c100 to c124), so sorting them as text or
  // keeping document order gives the same list.
  for (int i = 0; i < 25; ++i) instances += "<instance name=\"c" + std::to_string(100 + i) + "\" type=\"M\"/>";
  const std::string many = write("many.kivo", doc(R"(<modelTypes><modelType name="M">
    <variables><variable name="x" initial="0"/></variables><equations><equation>x = 1</equation></equations>
  </modelType></modelTypes><systems><system name="S"><instances>)" + instances + "</instances></system></systems>"));
  const Outcome text = run({"component-plan", many});
  ASSERT_EQ(text.code, 0) << text.err;
  const auto out = lines(text.out);
  // One heading, 20 blocks, one line for the 25 - 20 = 5 left out, and two summary lines: 1 + 20 +
  // 1 + 2 = 24.
  ASSERT_EQ(out.size(), 24u) << text.out;
  EXPECT_EQ(out[0], "system `S`: 25 block(s) · 0 coupling row(s) · 0 orphan(s) · 0 shared simultaneous block(s)");
  EXPECT_EQ(out[1], "  `c100`: eqs=1 unknowns=1 interface=0 · explicit=1 local_blocks=0 shared_blocks=0");
  EXPECT_EQ(out[21], "  … (5 more blocks; use --json for the full list)");
  EXPECT_EQ(out[22], "  block graph: 0 explicit edge(s) · 0 coupling(s) · 0 SCC>1 cluster(s) · largest 1 block(s)");
  EXPECT_EQ(out[23], "  assembly: 25 atom(s) · 0 coupling atom(s) · largest 1 block(s)");
  const Outcome json = run({"component-plan", many, "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  // The limit of 20 applies to the text form; JSON carries all 25 blocks.
  EXPECT_EQ(nlohmann::json::parse(json.out)["blocks"].size(), 25u);
}

TEST_F(Cli, ReportWritesItsFilesInOrder) {
  const std::string model = write("m.kivo", kSquare);
  // The paths are relative, so the files land in the test's directory, and the source line in the
  // CSV shows the name as typed. Without `--out` the report goes to `report.md`.
  const Outcome r = run_in(dir_.string(), {"report", "m.kivo", "--csv", "out.csv", "--plot", "out.svg"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string csv = slurp(dir_ / "out.csv");
  const auto rows = lines(csv);
  // Seven lines of heading, the column names at index 6 among them, and five values: three
  // variables and two parameters.
  ASSERT_EQ(rows.size(), 12u) << csv;
  EXPECT_EQ(rows[0], "# kivo-results v0.11.0 csv");
  EXPECT_EQ(rows[1], "# source = m.kivo");
  EXPECT_EQ(rows[2], "# engine_sha = kivo-results-v0.11.0");
  // Only the length is checked: the label is followed by 16 characters that identify the model.
  // Their value is compared further down, between two files of equal content.
  EXPECT_EQ(rows[3].size(), std::string("# model_sha  = ").size() + 16) << rows[3];
  EXPECT_EQ(rows[6], "name,value");
  // Variables come first, then the parameters sorted by name, as `a` precedes `k` although the
  // model declares k first. The values follow as x = 1, y = 2 * 1 = 2 and z = 3 + 2 = 5.
  EXPECT_EQ(std::vector<std::string>(rows.begin() + 7, rows.end()),
            (std::vector<std::string>{"m.x,1", "m.y,2", "m.z,5", "m.a,3", "m.k,2"}));
  const std::string md = slurp(dir_ / "report.md");
  EXPECT_TRUE(md.starts_with("# kivo report\n")) << md;
  EXPECT_NE(md.find("| `m.z` | `5` |\n"), std::string::npos) << md;
  EXPECT_NE(slurp(dir_ / "out.svg").find(">m.z = 5.000000e0</text>"), std::string::npos);

  // The same content under another name has the same model identity; the
  // engine identity follows KIVO_ENGINE_SHA, also when empty.
  write("copy.kivo", kSquare);
  // An empty KIVO_ENGINE_SHA is used as given and does not bring back the default. `C.MD` shows
  // that the extension check ignores case.
  const Outcome copy = run_in(dir_.string(), {"report", "copy.kivo", "--csv", "c.csv", "--out", "C.MD"},
                              {"KIVO_ENGINE_SHA="});
  ASSERT_EQ(copy.code, 0) << copy.err;
  const auto copy_rows = lines(slurp(dir_ / "c.csv"));
  EXPECT_EQ(copy_rows[2], "# engine_sha = ");
  // The copy has another file name but the same text, so an equal identity means that it depends
  // on the content and not on the path.
  EXPECT_EQ(copy_rows[3], rows[3]);
  EXPECT_TRUE(fs::exists(dir_ / "C.MD"));
  (void)model;
}

TEST_F(Cli, ReportAndExportFailures) {
  write("m.kivo", kSquare);
  write("plant.kivo", doc(R"(<modelTypes><modelType name="M"><variables><variable name="x"/></variables>
    <equations><equation>x = 1</equation></equations></modelType></modelTypes>
    <systems><system name="Plant"><instances><instance name="m" type="M"/></instances></system></systems>)"));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The first faulty item decides the message, so each row has one cause. The two CSV outputs
  // differ: report starts writing and fails on the missing folder, while export without `-o` is
  // refused for its arguments.
  const Case cases[] = {
      {{"report"}, "error: missing <file>\n"},
      {{"report", "plant.kivo", "-s", "S"}, "error: no system named 'S'\n"},
      {{"report", "m.kivo", "-L", "lib"}, "error: unknown flag: -L\n"},
      {{"report", "m.kivo", "b.kivo"}, "error: only one input file allowed (got \"b.kivo\")\n"},
      {{"report", "m.kivo", "--csv"}, "error: --csv needs a value\n"},
      {{"report", "gone.kivo"}, "error: cannot read gone.kivo: No such file or directory (os error 2)\n"},
      {{"report", "m.kivo", "--csv", "no/dir/x.csv", "--plot", "p.svg"},
       "error: write no/dir/x.csv: No such file or directory (os error 2)\n"},
      {{"export"}, "error: missing <file>\n"},
      {{"export", "m.kivo"}, "error: missing --to <format>\n"},
      {{"export", "m.kivo", "--to", "csv"},
       "error: missing -o <out> (every --to format writes to a file in v0.11.0)\n"},
      {{"export", "plant.kivo", "--to", "csv", "-s", "S"}, "error: no system named 'S'\n"},
      {{"export", "m.kivo", "-L", "x"}, "error: unknown flag: -L\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[0] + " " + c.args[1] : c.args[0]);
    const Outcome r = run_in(dir_.string(), c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // Loading notes may come first; the error is the last line.
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(lines(r.err).back() + "\n", c.err);
  }
  // The failed CSV write stopped the rest.
  EXPECT_FALSE(fs::exists(dir_ / "p.svg"));
  // The CSV is written before the plot and the Markdown report, so a failure there has to leave
  // neither of them.
  EXPECT_FALSE(fs::exists(dir_ / "report.md"));
  const Outcome html = run_in(dir_.string(), {"report", "m.kivo", "--out", "report.html"});
  EXPECT_EQ(html.code, 1);
  // Anything but Markdown is refused by its extension, and the message quotes the path as given.
  EXPECT_TRUE(html.err.starts_with("error: --out 只支持 Markdown（`.md`），收到 \"report.html\"：")) << html.err;
  // The moved-out targets answer without reading the document.
  for (const char* target : {"fmu", "modelica"}) {
    // The path does not exist on purpose: reading it first would give a different error than the
    // one about the target.
    const Outcome r = run({"export", "/no/such/file.kivo", "--to", target});
    EXPECT_EQ(r.code, 1);
    const std::string head = std::string(target) == "fmu" ? "error: FMU export moved out of core engine to "
                                                          : "error: Modelica export moved out of core engine to ";
    EXPECT_TRUE(r.err.starts_with(head)) << r.err;
  }
  // Format names are case-sensitive, so "CSV" is unknown even though "csv" is supported. This too
  // is decided before the document is read.
  const Outcome upper = run({"export", "/no/such/file.kivo", "--to", "CSV"});
  EXPECT_EQ(upper.code, 1);
  EXPECT_TRUE(upper.err.starts_with("error: unknown --to \"CSV\"; supported: csv\n  fidelity:\nfidelity[CSV "
                                    "(steady-state values)]:\n  ✓ var name + value (post-solve)\n"))
      << upper.err;
}

TEST_F(Cli, ExportWritesTheSteadyValues) {
  write("m.kivo", kSquare);
  const Outcome r = run_in(dir_.string(), {"export", "m.kivo", "--to", "csv", "--out", "e.csv"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto rows = lines(slurp(dir_ / "e.csv"));
  // The heading takes seven lines, and the 3 variables and 2 parameters it announces make up the
  // other five.
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(rows[0], "# kivo-export v0.11.0 csv");
  EXPECT_EQ(rows[1], "# source = m.kivo");
  EXPECT_EQ(rows[2], "# engine_sha256 = kivo-export-v0.11.0");
  EXPECT_EQ(rows[4], "# vars = 3, params = 2");
  EXPECT_EQ(rows[5], "# fidelity = steady-state values only (no trajectory)");
  EXPECT_EQ(rows[6], "name,value");
  // Compares the variable rows only; the two parameter rows behind them are covered by the row
  // count above.
  EXPECT_EQ(std::vector<std::string>(rows.begin() + 7, rows.begin() + 10),
            (std::vector<std::string>{"m.x,1", "m.y,2", "m.z,5"}));
}

// report and export take what solve takes: the pipeline example, with its
// units, types and parameters, through the shared loader.
TEST_F(Cli, ReportAndExportLoadLikeSolve) {
  // Solving comes first as a precondition: if the example did not load or converge there, failures
  // of report and export would say nothing about their own loading.
  ASSERT_EQ(run({"solve", kExample, "--summary"}).code, 0);
  const Outcome r = run_in(dir_.string(), {"report", kExample, "-s", "PipelineHydraulics"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Both outputs hold the same flow of 0.25: the Markdown table prints it in exponent form, the
  // CSV in its shortest form.
  EXPECT_NE(slurp(dir_ / "report.md").find("| `newt_qp.Q` | `2.500000e-1` |"), std::string::npos);
  const Outcome e = run_in(dir_.string(), {"export", kExample, "--to", "csv", "-o", "p.csv", "-s", "PipelineHydraulics"});
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_NE(slurp(dir_ / "p.csv").find("\nnewt_qp.Q,0.25\n"), std::string::npos);
}

// Three cases in one document: a type without annotation, one with two annotation blocks, and one
// whose data URI contains, once its entities are decoded, the character sequences that open and
// close an XML comment.
const std::string kIconDoc = doc(R"(
  <modelTypes>
    <modelType name="Plain"/>
    <modelType name="PumpStation">
      <annotation><icon src="symbol:water/pump" w="10" h="10"/><port name="in" side="left" offset="0.25"/></annotation>
      <annotation><placement x="10" y="20" w="30" h="10" rot="90"/></annotation>
    </modelType>
    <modelType name="Evil">
      <annotation><icon src="data:image/png --&gt;&lt;script&gt;alert(1)&lt;/script&gt;&lt;!--;base64,AAAA" w="1" h="1"/></annotation>
    </modelType>
  </modelTypes>)");

// A FIFO named as the document is refused at once. Should a command open it
// and wait for a writer, the helper thread opens the writing end and closes
// it, so the command reads an empty stream and the test fails on the message
// rather than hanging.
TEST_F(Cli, APipeAsTheDocumentIsRefusedWithoutWaiting) {
  const std::string pipe = (dir_ / "p.kivo").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Read by the helper thread while this one writes it, hence atomic.
  std::atomic<bool> done{false};
  std::thread unblock([&] {
    while (!done) {
      // With O_NONBLOCK, opening a FIFO for writing fails at once (ENXIO) as long as nobody has it
      // open for reading, so the helper never blocks itself. Once a command waits for a writer the
      // open succeeds, and closing it again delivers the end of file.
      const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The cause is the same for all commands, but the words before it belong to each one: "read",
  // "cannot read", or the parse context of icon.
  const Case cases[] = {
      {{"check", "p.kivo"}, "error: read p.kivo: not a regular file"},
      {{"check-units", "p.kivo"}, "error: read p.kivo: not a regular file"},
      {{"report", "p.kivo"}, "error: cannot read p.kivo: not a regular file"},
      {{"export", "p.kivo", "--to", "csv", "-o", "e.csv"}, "error: cannot read p.kivo: not a regular file"},
      {{"icon", "p.kivo"},
       "error: parse p.kivo (during `kivo icon` source load): xml: read p.kivo: not a regular file"},
      {{"codegen", "p.kivo"}, "error: read p.kivo: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Outcome r = run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(lines(r.err).back(), c.err);
  }
  // Has to precede the join: the helper loops until it sees the flag, so joining first would wait
  // forever.
  done = true;
  unblock.join();
  EXPECT_FALSE(fs::exists(dir_ / "e.csv"));
}

TEST_F(Cli, IconCommand) {
  // The symbol name `water/pump` is looked up as `assets/icons/water/pump.icon.svg` below the
  // working directory, which is why the command runs in the test's directory and not beside the
  // document.
  fs::create_directories(dir_ / "models");
  fs::create_directories(dir_ / "assets" / "icons" / "water");
  write("models/plant.kivo", kIconDoc);
  write("assets/icons/water/pump.icon.svg",
        "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\">\n  <circle r=\"3\"/>\n</svg>\n");
  const Outcome r = run_in(dir_.string(), {"icon", "models/plant.kivo"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Without `--model` the first type that has an annotation is drawn, which skips Plain and never
  // reaches Evil. The file name is the type name in lower case with hyphens, placed next to the
  // document.
  EXPECT_EQ(r.err, "[icon] PumpStation → models/pump-station.icon.svg\n");
  const std::string svg = slurp(dir_ / "models" / "pump-station.icon.svg");
  const auto l = lines(svg);
  ASSERT_GE(l.size(), 12u) << svg;
  EXPECT_EQ(l[0], "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  EXPECT_EQ(l[1], "<!-- generated by `kivo icon` from models/plant.kivo (modelType: PumpStation) -->");
  // Each annotation block becomes a group of its own, numbered in document order: `_0` for the
  // icon and `_1` for the placement.
  EXPECT_EQ(l[3], "  <g id=\"_0\">");
  EXPECT_EQ(l[4], "    <!-- icon (symbol:water/pump -> assets/icons/water/pump.icon.svg) -->");
  // Only the content of the symbol is embedded. Its XML declaration and outer svg element have to
  // go, since a second declaration inside the file would make it malformed.
  EXPECT_EQ(l[5], "    <circle r=\"3\"/>");
  EXPECT_NE(svg.find("  <g id=\"_1\">\n    <!-- placement rect -->\n"), std::string::npos) << svg;
  // The rotation turns about the middle of the rectangle: 10 + 30 / 2 = 25 and 20 + 10 / 2 = 25.
  EXPECT_NE(svg.find("transform=\"rotate(90.000 25.000 25.000)\""), std::string::npos) << svg;

  // The folders `out/sub` do not exist yet, so the command has to create them itself.
  const Outcome sub = run_in(dir_.string(), {"icon", "models/plant.kivo", "--model", "Evil", "-o", "out/sub/x.svg"});
  ASSERT_EQ(sub.code, 0) << sub.err;
  const std::string evil = slurp(dir_ / "out" / "sub" / "x.svg");
  // The URI text is placed inside an XML comment, where "--" is not allowed and "-->" would end
  // the comment early, turning the rest into live markup. Writing "- -" keeps it plain text.
  EXPECT_EQ(evil.find("--><script>"), std::string::npos) << evil;
  EXPECT_NE(evil.find("<!-- icon (data URI: image/png - -><script>alert(1)</script><!- -) — not SVG"),
            std::string::npos)
      << evil;

  // A type that exists but carries no annotation gets the same answer as a document without any,
  // with the name asked for added at the end.
  const Outcome none = run_in(dir_.string(), {"icon", "models/plant.kivo", "--model", "Plain"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err,
            "error: no <modelType> with an <annotation> subtree found in models/plant.kivo (during `kivo icon`) — the "
            "source file must declare at least one <modelType> with a non-empty <annotation>: no <modelType "
            "name=\"Plain\"> with <annotation> in the source\n");
  // Here `-h` counts as a help request although it stands where `-o` expects its value, which
  // differs from `--system --help` in the model commands.
  const Outcome help = run({"icon", "a.kivo", "-o", "-h"});
  EXPECT_EQ(help.code, 2);
  EXPECT_EQ(help.err, kivo::cmd_icon::usage_text() + "\n");
  // Wrong arguments give code 2 in this command, with the usage printed after the error, whereas
  // check answers a second document with code 1.
  const Outcome extra = run({"icon", "a.kivo", "b.kivo"});
  EXPECT_EQ(extra.code, 2);
  EXPECT_TRUE(extra.err.starts_with("error: unexpected extra argument `b.kivo`\n\nusage:\n")) << extra.err;
}

}  // namespace
