#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kivo_cli/banner.hpp"
#include "kivo_cli/dispatch.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A scratch folder for the documents and the captured output of one test.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kivo_e2e_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Outcome run(std::vector<std::string> args) { return run_io(std::move(args), "/dev/null", ""); }

  // With standard input read from `in_path` and standard output written to
  // `out_to` (the captured file when empty).
  Outcome run_io(std::vector<std::string> args, const std::string& in_path, const std::string& out_to) {
    args.insert(args.begin(), KIVO_BIN);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out_path = (dir_ / "stdout").string();
    const std::string err_path = (dir_ / "stderr").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_to.empty() ? out_path.c_str() : out_to.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    Outcome r;
    if (posix_spawn(&pid, KIVO_BIN, &fa, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    return r;
  }

  std::string write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  fs::path dir_;
};

const std::string kExample = std::string(KIVO_EXAMPLES) + "/pipeline-hydraulics.kivo";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST_F(Cli, FixedTexts) {
  for (const char* word : {"--version", "-V"}) {
    const Outcome r = run({word});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "KIVO v1.9.4\n");
  }
  for (const char* word : {"--help", "-h"}) {
    const Outcome r = run({word});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kivo::banner::usage_text());
  }
  const Outcome splash = run({});
  EXPECT_EQ(splash.code, 2);
  EXPECT_EQ(splash.out.find('\x1b'), std::string::npos);
  EXPECT_TRUE(splash.out.starts_with(kivo::banner::banner(false)));
  const auto rows = lines(splash.out);
  ASSERT_GE(rows.size(), 16u);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(kivo::banner::display_width(rows[i]), 78u) << rows[i];
}

TEST_F(Cli, ErrorsAndTheErrorObject) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string usage = "usage: missing <file> for this command (run `kivo --help`)";
  auto no_states = [](const std::string& method) {
    return "error: simulate --method " + method +
           ": the model has no state variables (`role=\"state\"`) to integrate — a model without `Der` has no "
           "trajectory for this method; use `kivo solve`, or the default method\n";
  };
  const Case cases[] = {
      {{"solve", "--json"},
       "error: " + usage + "\n" +
           R"({"apiVersion":"kivo.error/v1","code":"usage","docHash":null,"engineVersion":"1.9.4","hint":null,)"
           R"("message":")" + usage + "\"}\n"},
      {{"--threads", "0", "solve", kExample}, "error: --threads must be >= 1\n"},
      {{"solve", kExample, "--threads"}, "error: --threads requires a positive integer value\n"},
      {{"solve", kExample, "--threads=+x"},
       "error: --threads=+x (expected a positive integer): invalid digit found in string\n"},
      {{"nosuch"}, "error: " + usage + "\n"},
      {{"check", kExample}, "error: `kivo check` is not available yet in this build\n"},
      {{"validate", kExample},
       "note: `validate` is now an alias for `check`; please update scripts\n"
       "error: `kivo check` is not available yet in this build\n"},
      {{"tasks", kExample},
       "error: parse tasks (during `kivo tasks` entry) — `parse_tasks` is the parser of `<computeTasks>` documents. "
       "Common causes: (a) malformed XML; (b) wrong namespace (`https://qelvo.org/kivo/v1`); (c) a `<task "
       "kind=...>` with an unknown `kind=` value (the accepted list is printed by `TaskError::UnknownKind` — it is "
       "`kivo_syntax::TaskKind::ALL`, seven problem classes + three auxiliary tasks); (d) a `<task>` block nested "
       "in an invalid parent; (e) the legacy `description=\"dispatch=<kind>\"` spelling — that string channel is "
       "gone, the kind is `kind=\"forecast\"` / `\"data\"` / `\"decision\"` now (the parser rejects the old "
       "spelling loudly). Fix: the parser surfaces the exact line/column; address that first.: xml: no "
       "<computeTasks> in <kivo> document\n"},
      {{"inspect", kExample}, "error: `kivo inspect` is not available yet in this build\n"},
      {{"solve", kExample, "--emit-L+2"}, "error: `--emit-L+2` is not available yet in this build\n"},
      {{"solve", kExample, "--ddm=2"}, "error: `--ddm=2` is not available yet in this build\n"},
      {{"solve", kExample, "--ddm=3"},
       "error: automatic partitioning: model `PipelineHydraulics` has 2 instance(s), cannot split into 3 parts\n"},
      {{"simulate", kExample, "--ddm"},
       "error: `--ddm` (during `kivo simulate`) — domain decomposition is a steady-state `solve` mode; it has no "
       "time-domain form yet (the zone coordinator solves a steady residual). Use `kivo solve --ddm`.\n"},
      {{"simulate", kExample, "--analysis", "EMT"},
       "error: --analysis `EMT` (during `kivo simulate` flag validation) — unknown analysis axis; expected `dae` "
       "(the default, the BDF path) or `emt` (the fixed-step MNA backend, which also requires `--dt`). The "
       "analysis axis is explicit — there is no fallback.\n"},
      {{"simulate", kExample, "--analysis", "emt", "--method", "nonsense", "--dt", "50us"},
       "error: `--analysis emt` is not available yet in this build\n"},
      {{"simulate", kExample, "--export-pscad-csv", "out.csv"},
       "error: --export-comtrade / --export-pscad-csv (during `kivo simulate` flag validation) requires "
       "`--analysis emt --dt <step>` — waveform export is only supported on the fixed-step EMT backend\n"},
      {{"simulate", kExample, "--method", "BDF"},
       "error: --method `BDF` (during `kivo simulate` flag validation) — unknown integration method; expected "
       "`default`, `bdf`, `bdf5`, `esdirk`, or `radau`\n"},
      {{"simulate", kExample, "--tspan", "0,inf"},
       "error: --tspan 0,inf (during `kivo simulate` flag validation) — the span must be finite with b > a\n"},
      {{"simulate", kExample, "--tspan", "2, 1"},
       "error: --tspan 2,1 (during `kivo simulate` flag validation) — the span must be finite with b > a\n"},
      // Finite ends whose distance is not finite.
      {{"simulate", kExample, "--tspan", "-1e308,1e308"},
       "error: --tspan -1" + std::string(308, '0') + ",1" + std::string(308, '0') +
           " (during `kivo simulate` flag validation) — the span must be finite with b > a\n"},
      {{"simulate", kExample, "--steps", "abc"},
       "error: --steps `abc` (expected a whole number of steps): invalid digit found in string\n"},
      {{"simulate", kExample, "--tspan", "a,b"},
       "error: --tspan `a,b` (expected two comma-separated floats): invalid float literal\n"},
      {{"simulate", kExample, "--steps", "0"},
       "error: --steps 0 (during `kivo simulate` flag validation) — the run needs at least one output interval; "
       "pass `--steps N` with N >= 1\n"},
      {{"simulate", kExample, "--method", "radau"}, no_states("radau")},
      {{"simulate", kExample, "--method", "esdirk"}, no_states("esdirk")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const Outcome r = run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  const Outcome imp = run({"import", "/no/such/file"});
  EXPECT_EQ(imp.code, 1);
  EXPECT_TRUE(imp.err.starts_with("error: `kivo import` has moved out of core engine: ")) << imp.err;
}

TEST_F(Cli, UnknownCommandOnlyAfterFlattening) {
  const Outcome r = run({"solVe", kExample, "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("error: unknown command 'solVe' (during CLI top-level dispatch) — `solVe` is not a "
                                "registered subcommand."))
      << r.err;
  const auto err_lines = lines(r.err);
  ASSERT_EQ(err_lines.size(), 2u);
  const auto obj = nlohmann::json::parse(err_lines[1]);
  EXPECT_EQ(obj["code"], "usage");
  EXPECT_EQ(obj["docHash"], kivo::sha256_hex(slurp(kExample)));

  // A broken document reports its load failure instead, with no hash yet.
  const std::string broken = write("broken.kivo", "<kivo");
  const Outcome b = run({"solVe", broken, "--json"});
  EXPECT_EQ(b.code, 1);
  EXPECT_TRUE(b.err.starts_with("error: parse (during L0 source load)")) << b.err;
  EXPECT_NE(b.err.find(R"("code":"model.parse","docHash":null)"), std::string::npos) << b.err;
}

TEST_F(Cli, MissingFileAndInvalidUtf8Path) {
  const Outcome r = run({"solve", "no\xff\xfe.kivo", "--json"});
  EXPECT_EQ(r.code, 1);
  const auto err_lines = lines(r.err);
  ASSERT_FALSE(err_lines.empty());
  EXPECT_TRUE(err_lines[0].starts_with("error: read no\xff\xfe.kivo (during CLI solve/simulate/inspect entry)"));
  const auto obj = nlohmann::json::parse(err_lines.back());
  EXPECT_EQ(obj["code"], "io.read");
  const std::string message = obj["message"];
  EXPECT_TRUE(message.starts_with("read no\xEF\xBF\xBD\xEF\xBF\xBD.kivo")) << message;
  EXPECT_NE(message.find("No such file or directory"), std::string::npos);
}

TEST_F(Cli, CanonicalNameGate) {
  const std::string path = write(
      "legacy.kivo",
      R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="d"><modelTypes><modelType name="A"><bogusElement/></modelType></modelTypes></kivo>)");
  for (const char* command : {"solve", "modal", "simulate"}) {
    const Outcome r = run({command, path});
    EXPECT_EQ(r.code, 1);
    const auto err_lines = lines(r.err);
    ASSERT_GE(err_lines.size(), 2u) << r.err;
    EXPECT_TRUE(err_lines[0].starts_with("error[F7]: ")) << err_lines[0];
    EXPECT_EQ(err_lines.back(),
              "error: 1 canonical-name violation(s) (during `kivo " + std::string(command) +
                  "` entry) — the document uses element/attribute spellings outside the canonical vocabulary. Run "
                  "`kivo check " + path + "` for the full report (this gate only names the offending raw spellings).");
  }
}

// The steady values of the example, from the text report.
std::map<std::string, std::string> text_values(const std::string& out) {
  std::map<std::string, std::string> values;
  for (const std::string& l : lines(out)) {
    if (!l.starts_with("  ")) continue;
    std::istringstream in(l);
    std::string name, value;
    in >> name >> value;
    values[name] = value;
  }
  return values;
}

TEST_F(Cli, SolvesThePipelineExample) {
  const Outcome text = run({"solve", kExample});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("system: PipelineHydraulics (13 unknowns)\n")) << text.out;
  auto values = text_values(text.out);
  EXPECT_EQ(values["newt_qp.v"], "1.2732395447e0");
  EXPECT_NEAR(std::stod(values["newt_qp.dP_MPa"]), 2.4838427775, 1e-8);
  EXPECT_NEAR(std::stod(values["newt_pp.Q_m3h"]), 953.9037623, 1e-6);

  const Outcome json = run({"solve", kExample, "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  const auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["apiVersion"], "kivo.solve/v1");
  EXPECT_EQ(doc["system"], "PipelineHydraulics");
  EXPECT_EQ(doc["unknowns"], 13);
  EXPECT_EQ(doc["meta"]["docHash"], kivo::sha256_hex(slurp(kExample)));
  EXPECT_EQ(doc["meta"]["engineVersion"], "1.9.4");
  EXPECT_EQ(doc["meta"]["converged"], true);
  std::map<std::string, double> by_path;
  for (const auto& v : doc["values"]) by_path[v["path"]] = v["value"];
  EXPECT_NEAR(by_path["newt_qp.v"], 1.2732395447, 1e-10);
  EXPECT_NEAR(by_path["newt_qp.dP_MPa"], 2.4838427775, 1e-8);
  EXPECT_NEAR(by_path["newt_pp.Q_m3h"], 953.9037623, 1e-6);
  EXPECT_EQ(doc["meta"]["unitCoverage"]["complete"], true);
  EXPECT_EQ(doc["meta"]["method"], "newton");

  // --summary shortens only the text; --threads sizes the reported pool.
  const Outcome summary = run({"solve", kExample, "--summary"});
  EXPECT_EQ(summary.out, "system: PipelineHydraulics (13 unknowns)\n");
  const Outcome threads = run({"solve", "--threads=3", kExample, "--summary", "--json"});
  ASSERT_EQ(threads.code, 0) << threads.err;
  const auto with_threads = nlohmann::json::parse(threads.out);
  EXPECT_EQ(with_threads["meta"]["threads"], 3);
  EXPECT_EQ(with_threads["values"].size(), 13u);
  const Outcome component = run({"solve", kExample, "--component", "--ptc", "--json"});
  ASSERT_EQ(component.code, 0) << component.err;
  const auto c = nlohmann::json::parse(component.out);
  EXPECT_EQ(c["meta"]["method"], "component");
  EXPECT_TRUE(c["meta"]["iterations"].is_null());
}

TEST_F(Cli, PseudoTransientContinuationOnThePipelineExample) {
  const Outcome r = run({"solve", kExample, "--ptc"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto values = text_values(r.out);
  EXPECT_NEAR(std::stod(values["newt_qp.dP_MPa"]), 2.4838427775, 1e-8);
  EXPECT_NEAR(std::stod(values["newt_pp.Q_m3h"]), 953.9037623, 1e-6);
}

TEST_F(Cli, PseudoTransientContinuation) {
  const std::string doc = write("square.kivo", R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="d">
  <modelTypes><modelType name="M">
    <variables><variable name="x" initial="1"/></variables>
    <equations><equation>x ^ 2 = 4</equation></equations>
  </modelType></modelTypes>
  <systems><system name="S"><instances><instance name="m" type="M"/></instances></system></systems>
</kivo>)");
  const Outcome r = run({"solve", doc, "--ptc", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto out = nlohmann::json::parse(r.out);
  EXPECT_EQ(out["meta"]["method"], "ptc");
  EXPECT_NEAR(out["values"][0]["value"].get<double>(), 2.0, 1e-8);
  EXPECT_TRUE(out["values"][0]["unit"].is_null());
  EXPECT_EQ(out["meta"]["unitCoverage"]["complete"], false);
}

TEST_F(Cli, FailedSolveRecordsTheDiagnosis) {
  const std::string over = write("over.kivo", R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="d">
  <modelTypes><modelType name="M">
    <variables><variable name="x" initial="0"/><variable name="y" initial="0"/></variables>
    <equations><equation>x = 1</equation><equation>x = 2</equation><equation>y = x</equation></equations>
  </modelType></modelTypes>
  <systems><system name="S"><instances><instance name="m" type="M"/></instances></system></systems>
</kivo>)");
  const Outcome r = run({"solve", over, "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  const auto err_lines = lines(r.err);
  ASSERT_FALSE(err_lines.empty());
  const auto obj = nlohmann::json::parse(err_lines.back());
  EXPECT_EQ(obj["code"], "solve.failed");
  EXPECT_TRUE(obj["message"].get<std::string>().starts_with("solve (during L7 steady solve) — "));
  EXPECT_EQ(obj["docHash"], kivo::sha256_hex(slurp(over)));
  const auto& d = obj["diagnosis"];
  EXPECT_EQ(d["category"], "over_constrained");
  EXPECT_EQ(d["dof"], -1);
  EXPECT_EQ(d["equations"], 3);
  EXPECT_EQ(d["unknowns"], 2);
  EXPECT_EQ(d.size(), 11u);
}

TEST_F(Cli, SimulateWithBdf) {
  const std::string decay = write("decay.kivo", R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="d">
  <variableTypes><type name="Level" unit="m"/></variableTypes>
  <modelTypes><modelType name="Decay">
    <parameters><parameter name="k" default="2"/></parameters>
    <variables><variable name="x" type="Level" role="state" initial="1"/></variables>
    <equations><equation>Der(x) = -k * x</equation></equations>
  </modelType></modelTypes>
  <systems><system name="S"><instances><instance name="d" type="Decay"/></instances></system></systems>
</kivo>)");
  const Outcome text = run({"simulate", decay, "--method", "bdf", "--tspan", "0,1", "--steps", "4", "--observe",
                            "t,d.k,d.nothing"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(lines(text.err).back(), "warn: --observe path \"d.nothing\" not found in model; column will show `-`");
  const auto rows = lines(text.out);
  ASSERT_GE(rows.size(), 3u) << text.out;
  EXPECT_EQ(rows[0], "             t             d.x               t             d.k       d.nothing");
  EXPECT_TRUE(rows[1].starts_with("      0.000000     1.00000000e0    0.00000000e0    2.00000000e0")) << rows[1];
  EXPECT_TRUE(rows[1].ends_with("               -")) << rows[1];
  EXPECT_TRUE(rows.back().ends_with(" steps")) << rows.back();

  const Outcome json = run({"simulate", decay, "--method", "bdf5", "--tspan", "0,1", "--json", "--observe", "d.x"});
  ASSERT_EQ(json.code, 0) << json.err;
  const auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["apiVersion"], "kivo.simulate/v1");
  // The observed state is printed once, as an observe column.
  EXPECT_EQ(doc["columns"], nlohmann::json::array({"d.x"}));
  EXPECT_EQ(doc["units"]["d.x"], "m");
  const auto& t = doc["t"];
  const auto& last = doc["rows"].back();
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(doc["points"], t.size());
  EXPECT_NEAR(t.back().get<double>(), 1.0, 1e-12);
  EXPECT_NEAR(last[0].get<double>(), std::exp(-2.0), 1e-5);

}

// x' = -2x, y' = x from (1, 0): x(1) = e^-2, y(1) = (1 - e^-2) / 2.
constexpr const char* kTwoStates = R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="d">
  <variableTypes><type name="Level" unit="m"/></variableTypes>
  <modelTypes><modelType name="Decay">
    <parameters><parameter name="k" default="2"/></parameters>
    <variables><variable name="x" type="Level" role="state" initial="1"/><variable name="y" role="state" initial="0"/></variables>
    <equations><equation>Der(x) = -k * x</equation><equation>Der(y) = x</equation></equations>
  </modelType></modelTypes>
  <systems><system name="S"><instances><instance name="d" type="Decay"/></instances></system></systems>
</kivo>)";

TEST_F(Cli, SimulateOnTheDefaultPath) {
  const std::string doc = write("decay.kivo", kTwoStates);
  const Outcome text = run({"simulate", doc, "--tspan", "0,1", "--steps", "4", "--observe", "d.q"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(lines(text.err).back(), "warn: --observe path \"d.q\" not found in model; column will show `-`");
  // Four output intervals of the implicit loop, the first a backward-Euler step.
  const auto rows = lines(text.out);
  ASSERT_EQ(rows.size(), 7u) << text.out;
  EXPECT_EQ(rows[0], "             t             d.x             d.y             d.q");
  EXPECT_EQ(rows[1], "      0.000000     1.00000000e0    0.00000000e0               -");
  EXPECT_EQ(rows[2], "      0.250000    6.66666667e-1   1.66666667e-1               -");
  EXPECT_TRUE(rows[5].starts_with("      1.000000 ")) << rows[5];
  EXPECT_EQ(rows[6], "4 steps");

  const Outcome json = run({"simulate", doc, "--tspan", "0,1", "--steps", "4", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  const auto out = nlohmann::json::parse(json.out);
  EXPECT_EQ(out["apiVersion"], "kivo.simulate/v1");
  EXPECT_EQ(out["columns"], nlohmann::json::array({"d.x", "d.y"}));
  EXPECT_EQ(out["t"], nlohmann::json::array({0.0, 0.25, 0.5, 0.75, 1.0}));
  EXPECT_EQ(out["points"], 5);
  EXPECT_EQ(out["steps"], 4);
  EXPECT_EQ(out["system"], "S");
  EXPECT_EQ(out["units"], nlohmann::json::object({{"d.x", "m"}}));
  EXPECT_EQ(out["meta"]["unitCoverage"], nlohmann::json::parse(R"({"complete":false,"known":1,"total":2})"));
  ASSERT_EQ(out["rows"].size(), 5u);
  EXPECT_NEAR(out["rows"][1][0].get<double>(), 2.0 / 3.0, 1e-15);
  EXPECT_NEAR(out["rows"][1][1].get<double>(), 1.0 / 6.0, 1e-15);
}

TEST_F(Cli, SimulateWithRadauAndEsdirk) {
  const std::string doc = write("decay.kivo", kTwoStates);
  for (const char* method : {"radau", "esdirk"}) {
    SCOPED_TRACE(method);
    const Outcome text = run({"simulate", doc, "--method", method, "--tspan", "0,1"});
    ASSERT_EQ(text.code, 0) << text.err;
    const auto rows = lines(text.out);
    ASSERT_GE(rows.size(), 4u) << text.out;
    EXPECT_EQ(rows[0], "             t             d.x             d.y");
    EXPECT_EQ(rows[rows.size() - 1], std::to_string(rows.size() - 3) + " steps");

    const Outcome json = run({"simulate", doc, "--method", method, "--tspan", "0,1", "--json"});
    ASSERT_EQ(json.code, 0) << json.err;
    const auto out = nlohmann::json::parse(json.out);
    ASSERT_FALSE(out["t"].empty());
    EXPECT_EQ(out["t"].back(), 1.0);
    const auto& last = out["rows"].back();
    EXPECT_NEAR(last[0].get<double>(), std::exp(-2.0), 1e-5);
    EXPECT_NEAR(last[1].get<double>(), (1.0 - std::exp(-2.0)) / 2.0, 1e-5);
  }
}

TEST_F(Cli, ScheduleRunsOnlyOnThePlainDefaultPath) {
  const std::string doc = write("scheduled.kivo", R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="d">
  <modelTypes><modelType name="Decay">
    <parameters><parameter name="k" default="2"/></parameters>
    <variables><variable name="x" role="state" initial="1"/></variables>
    <equations><equation>Der(x) = -k * x</equation></equations>
  </modelType></modelTypes>
  <systems><system name="S"><instances><instance name="d" type="Decay"/></instances>
    <schedule><sequence><continueFor time="0.5"/><continueFor time="0.5"/></sequence></schedule>
  </system></systems>
</kivo>)");
  auto times = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{"simulate", doc, "--steps", "2", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    const Outcome r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    return r.code == 0 ? nlohmann::json::parse(r.out)["t"] : nlohmann::json();
  };
  // Two segments of half a second at two intervals per second; the second
  // segment's first point is dropped.
  EXPECT_EQ(times({}), nlohmann::json::array({0.0, 0.5, 1.0}));
  EXPECT_EQ(times({"--method", "default"}), nlohmann::json::array({0.0, 0.5, 1.0}));
  EXPECT_EQ(times({"--tspan", "0,3"}), nlohmann::json::array({0.0, 1.5, 3.0}));
  const auto radau = times({"--method", "radau"});
  EXPECT_GT(radau.size(), 3u);
  EXPECT_EQ(radau.back(), 1.0);
}

TEST_F(Cli, OnlyTheDefaultPathRecordsADiagnosis) {
  // x' = 1/x from x = 0: the start is not finite on every path.
  const std::string doc = write("pole.kivo", R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="d">
  <modelTypes><modelType name="M">
    <variables><variable name="x" role="state" initial="0"/></variables>
    <equations><equation>Der(x) = 1 / x</equation></equations>
  </modelType></modelTypes>
  <systems><system name="S"><instances><instance name="m" type="M"/></instances></system></systems>
</kivo>)");
  struct Case {
    std::vector<std::string> method;
    std::string context;
    bool diagnosis;
  };
  const Case cases[] = {
      {{}, "simulate (during L7 DAE time integration) — `simulate_dae` wraps the BDF integrator", true},
      {{"--method", "radau"}, "simulate --method radau: ", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"simulate", doc, "--tspan", "0,1", "--json"};
    args.insert(args.end(), c.method.begin(), c.method.end());
    const Outcome r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    const auto obj = nlohmann::json::parse(lines(r.err).back());
    EXPECT_TRUE(obj["message"].get<std::string>().starts_with(c.context)) << obj["message"];
    EXPECT_EQ(obj.contains("diagnosis"), c.diagnosis) << obj.dump();
    if (c.diagnosis) {
      EXPECT_EQ(obj["diagnosis"]["category"], "non_finite_initial");
    }
  }
}

TEST_F(Cli, BdfRunsOfAnIndexThreeModelTakeTheIndexReduction) {
  const std::string doc = write("pendulum.kivo", R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="p">
  <modelTypes><modelType name="Pendulum">
    <parameters><parameter name="g" default="9.81"/></parameters>
    <variables>
      <variable name="x" role="state" initial="0.8"/><variable name="y" role="state" initial="0.6"/>
      <variable name="vx" role="state" initial="0"/><variable name="vy" role="state" initial="0"/>
      <variable name="lambda" initial="0"/>
    </variables>
    <equations>
      <equation>Der(x) = vx</equation><equation>Der(y) = vy</equation>
      <equation>Der(vx) = -lambda * x</equation><equation>Der(vy) = -lambda * y - g</equation>
      <equation>x ^ 2 + y ^ 2 = 1</equation>
    </equations>
  </modelType></modelTypes>
  <systems><system name="S"><instances><instance name="p" type="Pendulum"/></instances></system></systems>
</kivo>)");
  const Outcome r = run({"simulate", doc, "--method", "bdf", "--tspan", "0,1", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto out = nlohmann::json::parse(r.out);
  EXPECT_EQ(out["columns"], nlohmann::json::array({"p.x", "p.y", "p.vx", "p.vy"}));
  const auto& last = out["rows"].back();
  const double x = last[0].get<double>(), y = last[1].get<double>();
  EXPECT_NEAR(x * x + y * y, 1.0, 1e-3);
  EXPECT_LT(x, -0.5);  // the bob has swung through the bottom
}

TEST_F(Cli, ModalOfDecayAndOscillator) {
  const std::string decay = write("decay.kivo", R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="d">
  <modelTypes><modelType name="Decay">
    <variables><variable name="x" role="state" initial="1"/></variables>
    <equations><equation>Der(x) = -2 * x</equation></equations>
  </modelType></modelTypes>
  <systems><system name="S"><instances><instance name="d" type="Decay"/></instances></system></systems>
</kivo>)");
  const Outcome text = run({"modal", decay});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("system: S\nmethod: ")) << text.out;
  EXPECT_NE(text.out.find("states: 1 (d.x)\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\n  1    -2.000000e0     0.000000e0    1.000000e0    0.000000e0\n"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("stable: true (max Re = -2.000000e0)\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  mode 1: lambda = -2.000000e0 +0.000000e0j\n"), std::string::npos) << text.out;

  const std::string osc = write("osc.kivo", R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="o">
  <modelTypes><modelType name="Osc">
    <variables><variable name="x" role="state" initial="0"/><variable name="y" role="state" initial="0"/></variables>
    <equations><equation>Der(x) = y</equation><equation>Der(y) = -x - 0.2 * y</equation></equations>
  </modelType></modelTypes>
  <systems><system name="S"><instances><instance name="o" type="Osc"/></instances></system></systems>
</kivo>)");
  const Outcome pair = run({"modal", osc});
  ASSERT_EQ(pair.code, 0) << pair.err;
  EXPECT_NE(pair.out.find("  mode 1: lambda = -1.000000e-1 +9.949874e-1j\n"), std::string::npos) << pair.out;
  EXPECT_EQ(pair.out.find("  mode 2:"), std::string::npos) << pair.out;
  const Outcome json = run({"modal", osc, "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  const auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["apiVersion"], "kivo.modal/v1");
  ASSERT_EQ(doc["participation"].size(), 2u);
  EXPECT_EQ(doc["participation"][0]["conjugate"], false);
  EXPECT_EQ(doc["participation"][1]["conjugate"], true);
  EXPECT_EQ(doc["meta"]["docHash"], kivo::sha256_hex(slurp(osc)));
}


// ---- bad input as a new user would give it ---------------------------------

constexpr const char* kHead = R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="d">)";

// A document of the model types and the system body given.
std::string document(const std::string& types, const std::string& system) {
  return std::string(kHead) + "<modelTypes>" + types + "</modelTypes><systems><system name=\"S\">" + system +
         "</system></systems></kivo>";
}

// A leaf type with one variable fixed by one equation.
const std::string kLeaf =
    R"(<modelType name="L"><variables><variable name="x" initial="0"/></variables>)"
    R"(<equations><equation>x = 1</equation></equations></modelType>)";

TEST_F(Cli, InstanceCountsAreBoundedAndChecked) {
  // Types that each hold `count` of the next, or `plain` plain instances.
  auto fan_out = [&](size_t levels, const std::string& count, size_t plain) {
    std::string types = kLeaf;
    std::string below = "L";
    for (size_t k = 0; k < levels; ++k) {
      const std::string name = "T" + std::to_string(k);
      std::string insts;
      if (plain == 0) {
        insts = "<instance name=\"c\" type=\"" + below + "\" count=\"" + count + "\"/>";
      } else {
        for (size_t i = 0; i < plain; ++i) insts += "<instance name=\"c" + std::to_string(i) + "\" type=\"" + below + "\"/>";
      }
      types += "<modelType name=\"" + name + "\"><instances>" + insts + "</instances></modelType>";
      below = name;
    }
    return document(types, "<instances><instance name=\"top\" type=\"" + below + "\"/></instances>");
  };
  const std::string bound = " instances, more than the limit of 16777216 instances that flattening can generate";
  struct Case {
    std::string name;
    std::string text;
    std::string err;
  };
  const Case cases[] = {
      {"three levels of 10000", fan_out(3, "10000", 0),
       "error: instance `top.c_1.c`: expands to 100010000" + bound},
      // The deepest level over the bound is named: below it each instance fits.
      {"twelve levels of ten", fan_out(12, "", 10), "error: instance `top.c0.c0.c0.c0`: expands to 111111110" + bound},
      {"one huge count", fan_out(1, "100000000000", 0), "error: instance `top.c`: expands to 100000000000" + bound},
      {"negative count", fan_out(1, "-1", 0),
       "error: instance `top.c`: count `-1` is not a number of instances (a whole number, 0 or more)"},
      {"text count", fan_out(1, "abc", 0),
       "error: instance `top.c`: count `abc` is not a number of instances (a whole number, 0 or more)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = run({"solve", write("fan.kivo", c.text)});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines(r.err).back(), c.err);
  }
  // Within the bound the counted instances expand as before.
  const Outcome ok = run({"solve", write("ok.kivo", fan_out(2, "3", 0)), "--summary"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "system: S (9 unknowns)\n");
}

TEST_F(Cli, OnlyRegularFilesAreRead) {
  for (const char* path : {"/dev/zero", "/dev/null"}) {
    SCOPED_TRACE(path);
    const Outcome r = run({"solve", path});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with("error: read " + std::string(path) + " (during CLI solve/simulate/inspect entry)"))
        << r.err;
    EXPECT_TRUE(r.err.ends_with(": Not a regular file\n")) << r.err;
  }
}

TEST_F(Cli, TheCanonicalNameGateOnAHugeDocumentIsQuickAndBounded) {
  constexpr size_t n = 100'000;
  std::string body;
  for (size_t i = 0; i < n; ++i) body += "<bogus>";
  for (size_t i = 0; i < n; ++i) body += "</bogus>";
  const std::string path = write("deep.kivo", std::string(kHead) + body + "</kivo>");
  const Outcome r = run({"solve", path});
  EXPECT_EQ(r.code, 1);
  const auto err_lines = lines(r.err);
  ASSERT_EQ(err_lines.size(), 102u);
  EXPECT_TRUE(err_lines[0].starts_with("error[F7]: " + path + ":1:")) << err_lines[0];
  EXPECT_EQ(err_lines[100], "error[F7]: … and 99900 more canonical-name violation(s) not shown");
  EXPECT_TRUE(err_lines[101].starts_with("error: 100000 canonical-name violation(s) (during `kivo solve` entry)"));
}

TEST_F(Cli, RepeatedMemberNamesAreRefused) {
  const std::string twice_var = document(
      R"(<modelType name="M"><variables><variable name="x" initial="0"/><variable name="x" initial="1"/></variables>)"
      R"(<equations><equation>x = 1</equation></equations></modelType>)",
      R"(<instances><instance name="m" type="M"/></instances>)");
  const std::string twice_inst =
      document(kLeaf, R"(<instances><instance name="a" type="L"/><instance name="a" type="L"/></instances>)");
  struct Case {
    std::string text, kind, model;
  };
  for (const Case& c : {Case{twice_var, "variable 'x'", "M"}, Case{twice_inst, "instance 'a'", "S"}}) {
    SCOPED_TRACE(c.kind);
    const Outcome r = run({"solve", write("twice.kivo", c.text)});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    const std::string head = "error: resolve (during HIR build)";
    EXPECT_TRUE(r.err.starts_with(head)) << r.err;
    EXPECT_NE(r.err.find(c.kind + " declared twice in model '" + c.model + "' (during HIR resolve): the declarations at "
                         "byte offsets "),
              std::string::npos)
        << r.err;
  }
}

TEST_F(Cli, AFailedWriteToStandardOutputFailsTheRun) {
  const std::string dynamic = write("decay.kivo", document(
      R"(<modelType name="D"><variables><variable name="x" role="state" initial="1"/></variables>)"
      R"(<equations><equation>Der(x) = -2 * x</equation></equations></modelType>)",
      R"(<instances><instance name="d" type="D"/></instances>)"));
  const std::vector<std::vector<std::string>> commands = {
      {"solve", kExample}, {"solve", kExample, "--json"}, {"simulate", dynamic}, {"modal", dynamic}, {"session", dynamic}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command.front() + " " + command.back());
    const Outcome r = run_io(command, "/dev/null", "/dev/full");
    EXPECT_EQ(r.code, 1);
    const auto err_lines = lines(r.err);
    EXPECT_NE(std::find(err_lines.begin(), err_lines.end(),
                        "error: write standard output: No space left on device (os error 28)"),
              err_lines.end())
        << r.err;
  }
}

TEST_F(Cli, UnknownOptionsAreNamedAndIgnored) {
  const Outcome r = run({"solve", kExample, "--summary", "--tspna", "0,5"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "system: PipelineHydraulics (13 unknowns)\n");
  const auto err_lines = lines(r.err);
  ASSERT_GE(err_lines.size(), 2u);
  EXPECT_EQ(err_lines[0], "warn: unknown option `--tspna` ignored");
  EXPECT_EQ(err_lines[1], "warn: extra word `0,5` ignored (the document is `" + kExample + "`)");
}

// A system with its own parameter g and variable z beside the instance t.
const std::string kSystemMembers = document(
    R"(<modelType name="T"><variables><variable name="x" initial="0"/></variables>)"
    R"(<equations><equation>x = 6</equation></equations></modelType>)",
    R"(<instances><instance name="t" type="T"/></instances>)"
    R"(<parameters><parameter name="g" default="5"/></parameters>)"
    R"(<variables><variable name="z" initial="0"/></variables>)"
    R"(<equations><equation>z = t.x + g</equation></equations>)");

TEST_F(Cli, ASystemsOwnParametersAndVariablesAreDeclared) {
  const Outcome r = run({"solve", write("sys.kivo", kSystemMembers), "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto doc = nlohmann::json::parse(r.out);
  std::map<std::string, double> by_path;
  for (const auto& v : doc["values"]) by_path[v["path"]] = v["value"];
  EXPECT_EQ(by_path.size(), 2u);
  EXPECT_NEAR(by_path["z"], 11.0, 1e-12);
  EXPECT_NEAR(by_path["t.x"], 6.0, 1e-12);
}

TEST_F(Cli, PartitionedSolvesReachTheirSystemLevelRefusals) {
  // a (partition 1) feeds b.u (partition 2) through the one crosslink.
  const std::string types =
      R"(<modelType name="A"><variables><variable name="y" initial="0"/></variables>)"
      R"(<equations><equation>y = 2</equation></equations></modelType>)"
      R"(<modelType name="B"><variables><variable name="u" initial="0"/><variable name="w" initial="0"/>)"
      R"(<variable name="v" initial="0"/></variables>)"
      R"(<equations><equation>w = u + 1</equation></equations></modelType>)";
  const std::string zones =
      R"(<partitions><partition id="1" name="one"/><partition id="2" name="two"/></partitions>)"
      R"(<instances><instance name="a" type="A" partition="1"/><instance name="b" type="B" partition="2"/></instances>)"
      R"(<links><crosslink from="a.y" to="b.u"/></links>)";
  struct Case {
    std::string name, system, err;
  };
  const Case cases[] = {
      {"cut parameter collision",
       zones + R"(<parameters><parameter name="ddm_u0" default="3"/></parameters>)"
               R"(<equations><equation>b.v = b.w + ddm_u0</equation></equations>)",
       "synthesized cut parameter `ddm_u0` already exists in partition 2; rename the member"},
      {"variable of two zones",
       zones + R"(<variables><variable name="z" initial="0"/></variables>)"
               R"(<equations><equation>z = a.y</equation><equation>b.v = z</equation></equations>)",
       "model-level variable `z` is referenced from partitions [1, 2]; declare it inside a partition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = run({"solve", write("zones.kivo", document(types, c.system)), "--ddm"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

TEST_F(Cli, DeepAndLongExpressions) {
  auto with_equation = [&](const std::string& eq) {
    return document(R"(<modelType name="M"><variables><variable name="x" initial="0"/></variables>)"
                    "<equations><equation>" + eq + "</equation></equations></modelType>",
                    R"(<instances><instance name="m" type="M"/></instances>)");
  };
  const std::string limit =
      "expression nested too deeply: depth 1001 exceeds the nesting limit of 1000 levels (parentheses, brackets, "
      "unary signs, powers and calls each add one)";
  std::string parens(100'000, '(');
  parens += "x";
  parens += std::string(100'000, ')');
  std::string minus(100'000, '-');
  std::string powers;
  for (size_t i = 0; i < 100'000; ++i) powers += "2^";
  for (const std::string& lhs : {parens, minus + "x", powers + "x"}) {
    const Outcome r = run({"solve", write("deep.kivo", with_equation(lhs + " = 1"))});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(limit), std::string::npos) << r.err.substr(0, 400);
    EXPECT_EQ(r.err.find("unbalanced"), std::string::npos);
  }
  // A flat sum of a million terms is not deep: x + 1 + 1 + … = 1000001 gives x = 1.
  std::string sum = "x";
  for (size_t i = 0; i < 1'000'000; ++i) sum += " + 1";
  const Outcome r = run({"solve", write("sum.kivo", with_equation(sum + " = 1000001")), "--json"});
  ASSERT_EQ(r.code, 0) << r.err.substr(0, 400);
  EXPECT_NEAR(nlohmann::json::parse(r.out)["values"][0]["value"].get<double>(), 1.0, 1e-6);
}

TEST_F(Cli, WideEncodingsAreNamedWithoutControlBytes) {
  struct Case {
    std::string bom, name;
  };
  const Case cases[] = {{"\xFF\xFE", "UTF-16 (little-endian)"},
                        {"\xFE\xFF", "UTF-16 (big-endian)"},
                        {std::string("\xFF\xFE\0\0", 4), "UTF-32 (little-endian)"},
                        {std::string("\0\0\xFE\xFF", 4), "UTF-32 (big-endian)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each character of the document followed by a NUL byte, as UTF-16 writes it.
    std::string text = c.bom;
    for (char ch : document(kLeaf, R"(<instances><instance name="l" type="L"/></instances>)")) {
      text += ch;
      text += '\0';
    }
    const std::string path = write("wide.kivo", text);
    const Outcome r = run({"solve", path});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with("error: parse (during L0 source load)")) << r.err;
    EXPECT_NE(r.err.find(path + " is " + c.name + "; save it as UTF-8"), std::string::npos) << r.err;
    for (char ch : r.err) EXPECT_TRUE(ch == '\n' || static_cast<unsigned char>(ch) >= 0x20) << int(ch);
  }
}

}  // namespace
