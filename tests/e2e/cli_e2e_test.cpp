#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "kivo_bundle/sha.hpp"
#include "kivo_cli/banner.hpp"
#include "kivo_cli/cmd_codegen.hpp"
#include "kivo_codegen/build.hpp"
#include "kivo_cli/dispatch.hpp"

extern char** environ;

namespace {

using kivo_e2e::Cli;
using kivo_e2e::lines;
using kivo_e2e::Outcome;
using kivo_e2e::slurp;
namespace fs = std::filesystem;

const std::string kExample = std::string(KIVO_EXAMPLES) + "/pipeline-hydraulics.kivo";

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

TEST_F(Cli, AutomaticPartitioningSolvesAChainInTwoParts) {
  const std::string chain = std::string(KIVO_E2E_DIR) + "/ddm/chain.kivo";
  const Outcome text = run({"solve", chain, "--ddm=2"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out,
            "system: Chain (7 unknowns, DDM auto 2 parts: 2 zones / 1 cuts, 2 iters, ‖r‖=0.000e0)\n"
            "  a4.in                    1.2000000000e1\n"
            "  a4.y                     1.3000000000e1\n"
            "  b3.in                    6.0000000000e0\n"
            "  b3.out                   1.2000000000e1\n"
            "  c2.in                    3.0000000000e0\n"
            "  c2.out                   6.0000000000e0\n"
            "  d1.x                     3.0000000000e0\n");
  const Outcome json = run({"solve", chain, "--ddm=2", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  const auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["ddm"]["mode"], "auto");
  EXPECT_EQ(doc["ddm"]["parts"], 2);
  EXPECT_EQ(doc["ddm"]["zones"], 2);
  EXPECT_EQ(doc["unknowns"], 7);
  EXPECT_EQ(doc["values"][1]["path"], "a4.y");
  EXPECT_EQ(doc["values"][1]["value"], 13.0);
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
      {{"simulate"}, "error: " + usage + "\n"},
      {{"tasks", kExample},
       "error: parse tasks (during `kivo tasks` entry) — `parse_tasks` is the parser of `<computeTasks>` documents. "
       "Common causes: (a) malformed XML; (b) wrong namespace (`https://qelvo.org/kivo/v1`); (c) a `<task "
       "kind=...>` with an unknown `kind=` value (the accepted list is printed by `TaskError::UnknownKind` — it is "
       "`kivo_syntax::TaskKind::ALL`, seven problem classes + three auxiliary tasks); (d) a `<task>` block nested "
       "in an invalid parent; (e) the legacy `description=\"dispatch=<kind>\"` spelling — that string channel is "
       "gone, the kind is `kind=\"forecast\"` / `\"data\"` / `\"decision\"` now (the parser rejects the old "
       "spelling loudly). Fix: the parser surfaces the exact line/column; address that first.: xml: no "
       "<computeTasks> in <kivo> document\n"},
      {{"solve", kExample, "--ddm=2"},
       "error: ddm: model `PipelineHydraulics` declares <partitions> but no <crosslink>; there is nothing to "
       "coordinate (an unpartitioned system is solved monolithically)\n"},
      {{"solve", kExample, "--ddm=3"},
       "error: automatic partitioning: model `PipelineHydraulics` has 2 instance(s), cannot split into 3 parts\n"},
      {{"simulate", kExample, "--ddm"},
       "error: `--ddm` (during `kivo simulate`) — domain decomposition is a steady-state `solve` mode; it has no "
       "time-domain form yet (the zone coordinator solves a steady residual). Use `kivo solve --ddm`.\n"},
      {{"simulate", kExample, "--analysis", "EMT"},
       "error: --analysis `EMT` (during `kivo simulate` flag validation) — unknown analysis axis; expected `dae` "
       "(the default, the BDF path) or `emt` (the fixed-step MNA backend, which also requires `--dt`). The "
       "analysis axis is explicit — there is no fallback.\n"},
      // The transient analysis ignores --method and refuses a model of other types.
      {{"simulate", kExample, "--analysis", "emt", "--method", "nonsense", "--dt", "50us"},
       "error: emf: 未知元件类型 NewtonianPipeQP（元件 newt_qp）；EMT 仅支持 KIV_RBranch/KIV_LBranch/KIV_RLBranch/"
       "KIV_VSource/KIV_CSource/KIV_Switch/KIV_SyncMachine/KIV_Transformer/KIV_PVInverter/KIV_BessInverter/"
       "KIV_InductionMachine/KIV_Shunt/KIV_ZipLoad\n"},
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

TEST_F(Cli, UnknownCommandBeforeLoading) {
  const Outcome r = run({"solVe", kExample, "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("error: unknown command 'solVe' (during CLI top-level dispatch) — `solVe` is not a "
                                "registered subcommand (closest: `solve`)."))
      << r.err;
  const auto err_lines = lines(r.err);
  ASSERT_EQ(err_lines.size(), 2u);
  const auto obj = nlohmann::json::parse(err_lines[1]);
  EXPECT_EQ(obj["code"], "usage");
  EXPECT_EQ(obj["docHash"], nullptr);

  // The document is never read: a broken one gets the same answer.
  const std::string broken = write("broken.kivo", "<kivo");
  const Outcome b = run({"solVe", broken, "--json"});
  EXPECT_EQ(b.code, 1);
  EXPECT_EQ(b.err, r.err);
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
  EXPECT_EQ(doc["meta"]["docHash"], kivo_bundle::sha256_hex(slurp(kExample)));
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

// A document of one model type M with the given variables, equations and
// events.
std::string one_model(const std::string& variables, const std::string& equations, const std::string& events = "") {
  return R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="d"><modelTypes><modelType name="M"><variables>)" +
         variables + "</variables><equations>" + equations + "</equations>" +
         (events.empty() ? std::string() : "<events>" + events + "</events>") +
         R"(</modelType></modelTypes><systems><system name="S"><instances><instance name="m" type="M"/></instances></system></systems></kivo>)";
}

TEST_F(Cli, SolveAcceptsRootsOnlyAndRootsAtTheirRoundOffFloor) {
  struct Case {
    const char* name;
    const char* equation;
    std::optional<double> root;  // nullopt: no root
  };
  const Case cases[] = {
      {"exp", "exp(x) = 0", std::nullopt},
      {"tanh", "tanh(x) = 1", std::nullopt},
      {"tiny", "1e-12*(x - 5) = 0", 5.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc = write(std::string(c.name) + ".kivo", one_model(R"(<variable name="x" initial="1"/>)",
                                                                           std::string("<equation>") + c.equation +
                                                                               "</equation>"));
    const Outcome r = run({"solve", doc, "--json"});
    if (!c.root) {
      EXPECT_EQ(r.code, 1) << r.out;
      EXPECT_EQ(r.out.find("\"converged\":true"), std::string::npos) << r.out;
      EXPECT_NE(r.err.find("did not converge"), std::string::npos) << r.err;
      continue;
    }
    ASSERT_EQ(r.code, 0) << r.err;
    const auto out = nlohmann::json::parse(r.out);
    EXPECT_EQ(out["meta"]["converged"], true);
    EXPECT_NEAR(out["values"][0]["value"].get<double>(), *c.root, 1e-9);
  }

  // Every optimisation pass on: the one remaining row has terms of 2.75e6
  // and its residual is one unit in the last place.
  setenv("KIVO_OPT", "all", 1);
  const Outcome opt = run({"solve", kExample});
  unsetenv("KIVO_OPT");
  ASSERT_EQ(opt.code, 0) << opt.err;
  EXPECT_NEAR(std::stod(text_values(opt.out)["newt_pp.Q_m3h"]), 953.9037623, 1e-6);
}

// A state of 1e11 beside z = x*x (1e22): every path decays it to 1e11/e.
TEST_F(Cli, LargeStateBesideItsSquareDecays) {
  const std::string doc = write("big.kivo", one_model(R"(<variable name="x" role="state" initial="1e11"/><variable name="z" initial="1"/>)",
                                                      "<equation>Der(x) = -x</equation><equation>z = x*x</equation>"));
  for (const char* method : {"default", "bdf", "radau", "esdirk"}) {
    SCOPED_TRACE(method);
    const Outcome r = run({"simulate", doc, "--tspan", "0,1", "--method", method, "--json", "--observe", "m.x"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto out = nlohmann::json::parse(r.out);
    EXPECT_EQ(out["t"].back(), 1.0);
    EXPECT_NEAR(out["rows"].back()[0].get<double>() / 3.6787944117e10, 1.0, 1e-3);
  }
}

// Robertson's problem as a DAE: y1' = -0.04 y1 + 1e4 y2 y3, y2' = 0.04 y1 -
// 1e4 y2 y3 - 3e7 y2^2, 0 = y1 + y2 + y3 - 1. Reference values from a run at
// rtol 1e-12: y(40) = (0.7158270687, 9.185534765e-6, ...), y1(4e10) =
// 5.2083452e-8.
constexpr const char* kRobertsonVars =
    R"(<variable name="y1" role="state" initial="1"/><variable name="y2" role="state" initial="0"/><variable name="y3" initial="0"/>)";
constexpr const char* kRobertsonEqs =
    "<equation>Der(y1) = -0.04*y1 + 1e4*y2*y3</equation><equation>Der(y2) = 0.04*y1 - 1e4*y2*y3 - 3e7*y2^2</equation>"
    "<equation>0 = y1 + y2 + y3 - 1</equation>";

TEST_F(Cli, RobertsonStiffDae) {
  const std::string doc = write("robertson.kivo", one_model(kRobertsonVars, kRobertsonEqs));
  struct Case {
    const char* method;
    const char* span;
    double y1, y2, tol1, tol2;  // reference values and the error the tolerances allow
  };
  const Case cases[] = {
      {"bdf", "0,40", 0.7158270687, 9.185534765e-6, 2e-7, 1e-11},
      {"radau", "0,40", 0.7158270687, 9.185534765e-6, 1e-6, 1e-9},
      {"esdirk", "0,40", 0.7158270687, 9.185534765e-6, 2e-6, 1e-10},
      // y1(4e5) = 4.93827e-3: the slow phase in a few hundred steps, not
      // hundreds of thousands.
      {"esdirk", "0,4e5", 4.93827e-3, 1.98499e-8, 1e-7, 2e-13},
      // abstol 1e-8 on a y1 of 5e-8 (bdf, esdirk): within a few abstol, and
      // y2 stays positive.
      {"bdf", "0,4e10", 5.2083452e-8, 2.0833e-13, 3e-8, 2e-13},
      {"esdirk", "0,4e10", 5.2083452e-8, 2.0833e-13, 3e-8, 2e-13},
      {"radau", "0,4e10", 5.2083452e-8, 2.0833e-13, 5e-10, 2e-15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.span);
    const Outcome r = run({"simulate", doc, "--tspan", c.span, "--method", c.method, "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto out = nlohmann::json::parse(r.out);
    ASSERT_EQ(out["columns"], nlohmann::json::array({"m.y1", "m.y2"}));
    EXPECT_EQ(out["t"].back(), std::stod(std::string(c.span).substr(2)));
    EXPECT_NEAR(out["rows"].back()[0].get<double>(), c.y1, c.tol1);
    EXPECT_NEAR(out["rows"].back()[1].get<double>(), c.y2, c.tol2);
    EXPECT_GT(out["rows"].back()[1].get<double>(), 0.0);
    EXPECT_LT(out["steps"].get<int>(), 10000);
  }
}

// Bratu's problem u'' + e^u = 0 on (0, 1), u(0) = u(1) = 0, as 10,000
// difference rows: one monolithic simultaneous block, which the causal
// ladder hands to the sparse whole-system Newton. Reference max u from the
// same difference equations solved at round-off.
TEST_F(Cli, BratuTenThousandRowsThroughTheWholeSystemNewton) {
  constexpr int kRows = 10000;
  const double h2 = 1.0 / (double(kRows + 1) * double(kRows + 1));
  std::string vars, eqs;
  auto u = [](int i) { return i == 0 || i == kRows + 1 ? std::string("0") : "u" + std::to_string(i); };
  for (int i = 1; i <= kRows; ++i) {
    vars += "<variable name=\"u" + std::to_string(i) + "\" initial=\"0\"/>";
    eqs += "<equation>(" + u(i - 1) + " - 2*u" + std::to_string(i) + " + " + u(i + 1) + ") / " +
           fmt::format("{:.17g}", h2) + " + exp(u" + std::to_string(i) + ") = 0</equation>";
  }
  const std::string doc = write("bratu.kivo", one_model(vars, eqs));
  const Outcome r = run({"solve", doc, "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto out = nlohmann::json::parse(r.out);
  EXPECT_EQ(out["meta"]["converged"], true);
  double top = 0.0;
  for (const auto& v : out["values"]) top = std::max(top, v["value"].get<double>());
  EXPECT_NEAR(top, 0.140539214, 1e-8);
}

// h' = v, v' = -9.81 from h = 10; when h < 0, v := -0.8 v. The crossings
// are located on each method's continuous output, not on the straight line
// between a step's ends.
TEST_F(Cli, BouncingBallImpactsOnTheMethodsOwnOutput) {
  const std::string doc = write(
      "ball.kivo",
      one_model(R"(<variable name="h" role="state" initial="10"/><variable name="v" role="state" initial="0"/>)",
                "<equation>Der(h) = v</equation><equation>Der(v) = -9.81</equation>",
                R"(<when condition="h &lt; 0"><reinit path="v" value="-0.8*v"/></when>)"));
  const double impacts[] = {1.4278431229, 3.7123921196, 5.5400313170};
  for (const char* method : {"bdf", "radau", "esdirk"}) {
    SCOPED_TRACE(method);
    const Outcome r = run({"simulate", doc, "--tspan", "0,6", "--method", method, "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto out = nlohmann::json::parse(r.out);
    ASSERT_EQ(out["columns"], nlohmann::json::array({"m.h", "m.v"}));
    std::vector<double> found;
    const auto& t = out["t"];
    const auto& rows = out["rows"];
    for (std::size_t i = 1; i < t.size(); ++i)
      if (rows[i][1].get<double>() - rows[i - 1][1].get<double>() > 1.0) found.push_back(t[i].get<double>());
    ASSERT_EQ(found.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(found[k], impacts[k], 1e-6) << "impact " << k;
    EXPECT_NEAR(rows.back()[0].get<double>(), 2.26098057842, 1e-5);
  }
}

// The methods of `simulate` and the arguments each one needs here: the
// default path takes its accuracy from its fixed output grid.
struct SimMethod {
  const char* name;
  std::vector<std::string> args;
  double tol;  // on bounce times and velocities
};
const SimMethod kSimMethods[] = {{"default", {"--steps", "10000"}, 1e-4},
                                 {"bdf", {"--method", "bdf"}, 1e-5},
                                 {"radau", {"--method", "radau"}, 1e-6},
                                 {"esdirk", {"--method", "esdirk"}, 1e-6}};

// A ball dropped from 1 m: h' = v, v' = -9.81; when h < 0, v := -0.8 v. Its
// guard sits on its threshold after every bounce, and the bounces
// accumulate at 9 sqrt(2/9.81) = 4.0637128 s.
std::string bouncing_ball() {
  return one_model(R"(<variable name="h" role="state" initial="1"/><variable name="v" role="state" initial="0"/>)",
                   "<equation>Der(h) = v</equation><equation>Der(v) = -9.81</equation>",
                   R"(<when condition="h &lt; 0"><reinit path="v" value="-0.8*v"/></when>)");
}

// A relay x' = u from x = 0.5, u = -1, switching u to 1 when x < lo and to
// -1 when x > hi.
std::string relay(const std::string& lo, const std::string& hi) {
  return one_model(R"(<variable name="x" role="state" initial="0.5"/><variable name="u" role="state" initial="-1"/>)",
                   "<equation>Der(x) = u</equation><equation>Der(u) = 0</equation>",
                   R"(<when condition="x &lt; )" + lo + R"("><reinit path="u" value="1"/></when>)" +
                       R"(<when condition="x &gt; )" + hi + R"("><reinit path="u" value="-1"/></when>)");
}

// Events fire again at their next crossing on every method: the ball's
// bounce k at t1 (1 + 2 (0.8 + ... + 0.8^(k-1))), t1 = sqrt(2/9.81), leaves
// v = 0.8^k sqrt(2 * 9.81), fourteen of them before 3.9 s; the relay with thresholds -0.1 and 0.1 switches
// at 0.6, 0.8, ..., 2.0 (every 0.2 s).
TEST_F(Cli, EventsFireAgainAtTheirNextCrossingOnEveryMethod) {
  const std::string ball = write("ball.kivo", bouncing_ball());
  const std::string hysteresis = write("relay.kivo", relay("-0.1", "0.1"));
  const double t1 = std::sqrt(2.0 / 9.81);
  for (const SimMethod& m : kSimMethods) {
    SCOPED_TRACE(m.name);
    std::vector<std::string> args = {"simulate", ball, "--tspan", "0,3.9", "--json"};
    args.insert(args.end(), m.args.begin(), m.args.end());
    Outcome r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    auto out = nlohmann::json::parse(r.out);
    std::vector<std::pair<double, double>> bounces;  // (time, v after it)
    for (std::size_t i = 1; i < out["t"].size(); ++i)
      if (out["rows"][i][1].get<double>() - out["rows"][i - 1][1].get<double>() > 1e-9)
        bounces.emplace_back(out["t"][i].get<double>(), out["rows"][i][1].get<double>());
    ASSERT_EQ(bounces.size(), 14u);
    double t = t1;
    for (std::size_t k = 0; k < bounces.size(); ++k) {
      EXPECT_NEAR(bounces[k].first, t, m.tol) << "bounce " << k + 1;
      EXPECT_NEAR(bounces[k].second, std::pow(0.8, double(k + 1)) * std::sqrt(2.0 * 9.81), m.tol) << "bounce " << k + 1;
      t += 2.0 * t1 * std::pow(0.8, double(k + 1));
    }
    EXPECT_GT(out["rows"].back()[0].get<double>(), 0.0);

    args = {"simulate", hysteresis, "--tspan", "0,2.1", "--json"};
    args.insert(args.end(), m.args.begin(), m.args.end());
    r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    out = nlohmann::json::parse(r.out);
    std::vector<double> switches;
    for (std::size_t i = 1; i < out["t"].size(); ++i)
      if (std::abs(out["rows"][i][1].get<double>() - out["rows"][i - 1][1].get<double>()) > 1.0)
        switches.push_back(out["t"][i].get<double>());
    ASSERT_EQ(switches.size(), 8u);
    for (std::size_t k = 0; k < switches.size(); ++k) EXPECT_NEAR(switches[k], 0.6 + 0.2 * double(k), 1e-9) << k;
  }
}

// Chattering ends every method with the chattering guard's error, never
// with exit 0: the ball where its bounces accumulate, and the relay that
// switches at x = 0 itself, whose two events then fire again and again at
// t = 0.5 (each fires as soon as the other's switch turns x back).
TEST_F(Cli, ChatteringEndsEveryMethodWithTheZenoError) {
  const std::string ball = write("ball.kivo", bouncing_ball());
  const std::string at_zero = write("relay0.kivo", relay("0", "0"));
  const std::regex zeno(
      "Zeno phenomenon at t=([-0-9.e]+): 16 consecutive events within EVENT_TIME_EPS; chattering event: #0 'm.v' "
      "\\(16 hits\\)");
  for (const SimMethod& m : kSimMethods) {
    SCOPED_TRACE(m.name);
    std::vector<std::string> args = {"simulate", ball, "--tspan", "0,10"};
    args.insert(args.end(), m.args.begin(), m.args.end());
    Outcome r = run(args);
    EXPECT_NE(r.code, 0);
    std::smatch hit;
    ASSERT_TRUE(std::regex_search(r.err, hit, zeno)) << r.err;
    // The default path resolves the bounces only as far as its fixed grid.
    EXPECT_NEAR(std::stod(hit[1].str()), 9.0 * std::sqrt(2.0 / 9.81), std::string(m.name) == "default" ? 0.02 : 1e-3);

    args = {"simulate", at_zero, "--tspan", "0,2"};
    args.insert(args.end(), m.args.begin(), m.args.end());
    r = run(args);
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("Zeno phenomenon at t=5.000000e-1: 16 consecutive events within EVENT_TIME_EPS"),
              std::string::npos)
        << r.err;
  }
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
  EXPECT_EQ(obj["docHash"], kivo_bundle::sha256_hex(slurp(over)));
  const auto& d = obj["diagnosis"];
  EXPECT_EQ(d["category"], "over_constrained");
  EXPECT_EQ(d["dof"], -1);
  EXPECT_EQ(d["equations"], 3);
  EXPECT_EQ(d["unknowns"], 2);
  EXPECT_EQ(d.size(), 11u);
}

// The breaker example: the source node follows 325 cos(100 pi t) exactly;
// the breaker opens at 50 ms (a parameter event) and recloses at 80 ms (a
// system event).
TEST_F(Cli, TransientBreakerExample) {
  const std::string doc = std::string(KIVO_EXAMPLES) + "/emt-breaker.kivo";
  const std::string base = (dir_ / "out" / "fault").string();
  const std::string csv = (dir_ / "out" / "wave.csv").string();
  const Outcome r = run({"simulate", doc, "--analysis", "emt", "--dt", "50us", "--tspan", "0,0.1", "--observe",
                         "node_v[1]", "--export-comtrade", base, "--export-pscad-csv", csv});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(lines(r.err).back(),
            "[emf] lu-reuse: 步数 2000，数值分解 3 次 （脏重分解 2，脏率 0.0010；分解步 [1, 1000, 1600]）");
  const auto out = nlohmann::json::parse(r.out);
  EXPECT_EQ(out["steps"], 2000);
  EXPECT_EQ(out["points"], 2001);
  EXPECT_EQ(out["columns"], nlohmann::json::array({"node_v[1]"}));
  EXPECT_EQ(out["exports"]["comtradeCfg"], base + ".cfg");
  EXPECT_EQ(out["exports"]["comtradeDat"], base + ".dat");
  EXPECT_EQ(out["exports"]["pscadCsv"], csv);
  EXPECT_EQ(out["switchEvents"], nlohmann::json::parse(R"([{"step":1000,"t":0.05},{"step":1600,"t":0.08}])"));
  const auto& v = out["nodeV"];
  EXPECT_NEAR(v["first"][0].get<double>(), 325.0, 1e-9);
  EXPECT_NEAR(v["last"][0].get<double>(), 325.0, 1e-9);
  EXPECT_NEAR(v["max"][0].get<double>(), 325.0, 1e-9);
  EXPECT_NEAR(v["min"][0].get<double>(), -325.0, 1e-9);
  EXPECT_TRUE(out["branchI"]["r_i"].empty());

  const auto table = lines(slurp(csv));
  ASSERT_EQ(table.size(), 2002u);
  EXPECT_EQ(table[0], "Time (s),node_v[1] (V),switch_event (status)");
  EXPECT_EQ(table[1001].substr(0, 12), "0.050000000,");
  EXPECT_TRUE(table[1001].ends_with(",1")) << table[1001];
  // Row 100 at t = 5 ms: cos(pi / 2) = 0 within the tolerance of the source.
  const std::string row100 = table[101];
  EXPECT_EQ(row100.substr(0, 12), "0.005000000,");
  EXPECT_NEAR(std::stod(row100.substr(12, row100.rfind(',') - 12)), 0.0, 1e-9);
  const std::string cfg = slurp(base + ".cfg");
  EXPECT_TRUE(cfg.starts_with("BreakerOpening,KIVO-EMT,2013\r\n2,1A,1D\r\n1,node_v[1],,BUS,V,")) << cfg;
  EXPECT_NE(cfg.find("\r\n1,switch_event,,SW,0\r\n50.000000\r\n1\r\n20000.000000,2001\r\n"), std::string::npos);
  EXPECT_NE(cfg.find("01/01/2026,00:00:00.050000\r\nASCII\r\n"), std::string::npos);
  const auto data = lines(slurp(base + ".dat"));
  ASSERT_EQ(data.size(), 2001u);
  EXPECT_EQ(data[1000], "1001,50000,-32767,1\r");

  // Without --observe every node is reported.
  const Outcome all = run({"simulate", doc, "--analysis", "emt", "--dt", "50us", "--tspan", "0,0.1"});
  ASSERT_EQ(all.code, 0) << all.err;
  const auto every = nlohmann::json::parse(all.out);
  EXPECT_EQ(every["columns"], nlohmann::json::parse(R"(["node_v[1]","node_v[2]","node_v[3]","r_i[0]","rl_i[0]","src_i[0]"])"));
  EXPECT_FALSE(every.contains("exports"));

  // At 40 ms the closed network is in its sinusoidal steady state: the
  // phasor divider 325 Z_load / (Z_line + 1/g_on + Z_load) at cos(8 pi) = 1.
  const std::string load_csv = (dir_ / "load.csv").string();
  const Outcome load = run({"simulate", doc, "--analysis", "emt", "--dt", "50us", "--tspan", "0,0.1", "--observe",
                            "node_v[3]", "--export-pscad-csv", load_csv});
  ASSERT_EQ(load.code, 0) << load.err;
  const auto load_rows = lines(slurp(load_csv));
  ASSERT_EQ(load_rows.size(), 2002u);
  const std::string at40 = load_rows[801];
  ASSERT_EQ(at40.substr(0, 12), "0.040000000,");
  const double w = 100 * M_PI;
  const std::complex<double> z_line(0.5, w * 0.01), z_load = 1.0 / std::complex<double>(0.1, w * 2e-5);
  const std::complex<double> v3 = 325.0 * z_load / (z_line + 1e-3 + z_load);
  EXPECT_NEAR(std::stod(at40.substr(12, at40.rfind(',') - 12)), v3.real(), 1e-2);

  const Outcome bad = run({"simulate", doc, "--analysis", "emt", "--dt", "50us", "--tspan", "0,0.1", "--observe",
                           "node_v[9]"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(lines(bad.err).back(),
            "error: --observe `node_v[9]` (during `--analysis emt` observe resolution) is not an EMT column — "
            "available columns: node_v[1], node_v[2], node_v[3], r_i[0], rl_i[0], src_i[0]");
}

// p.v·p.v = 4 has the roots ±2; the start value -3 picks -2 whether it is
// written on a plain variable, the port type's variable or a re-declaration.
TEST_F(Cli, StartValuesOfPortVariablesPickTheRoot) {
  struct Case {
    const char* name;
    const char* port_var;
    const char* variables;
    const char* row;
  };
  const Case cases[] = {
      {"plain variable", R"(<portVariable name="v" portRole="potential"/>)", R"(<variable name="x" initial="-3"/>)",
       "x * x = 4</equation><equation>p.v = 1"},
      {"port type's initial", R"(<portVariable name="v" portRole="potential" initial="-3"/>)", "", "p.v * p.v = 4"},
      {"re-declared port variable", R"(<portVariable name="v" portRole="potential"/>)",
       R"(<variable name="p.v" initial="-3"/>)", "p.v * p.v = 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc = write("port.kivo", fmt::format(R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="pv">
  <portTypes><portType name="Pin"><variables>{}<portVariable name="i" portRole="flow"/></variables></portType></portTypes>
  <modelTypes><modelType name="M">
    <ports><port name="p" portType="Pin"/></ports>
    <variables>{}</variables>
    <equations><equation>{}</equation></equations>
  </modelType></modelTypes>
  <systems><system name="S"><instances><instance name="m" type="M"/></instances></system></systems>
</kivo>)", c.port_var, c.variables, c.row));
    const Outcome r = run({"solve", doc, "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto values = nlohmann::json::parse(r.out)["values"];
    bool seen = false;
    for (const auto& v : values) {
      if (v["path"] != "m.x" && v["path"] != "m.p.v") continue;
      if (std::string(c.row).starts_with("x") != (v["path"] == "m.x")) continue;
      EXPECT_NEAR(v["value"].get<double>(), -2.0, 1e-9) << v;
      seen = true;
    }
    EXPECT_TRUE(seen) << r.out;
  }
}

// Values are held in SI: a parameter of 2 MPa is 2e6 Pa and 3600 m³/h is
// 1 m³/s, and the unit written beside each value is the one it is in.
TEST_F(Cli, JsonUnitsAreTheUnitsOfTheValues) {
  const std::string doc = write("units.kivo", R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="u">
  <units><unit name="MPa" base="kg/m/s2" scale="1000000"/></units>
  <variableTypes><type name="P" unit="MPa"/><type name="Q" unit="m^3/h"/></variableTypes>
  <modelTypes><modelType name="M">
    <parameters><parameter name="p0" type="P" default="2"/><parameter name="q0" type="Q" default="3600"/></parameters>
    <variables><variable name="p" type="P" initial="1"/><variable name="q" type="Q" initial="1" role="state"/></variables>
    <equations><equation>p = p0</equation><equation>Der(q) = q0 - q</equation></equations>
  </modelType></modelTypes>
  <systems><system name="S"><instances><instance name="m" type="M"/></instances></system></systems>
</kivo>)");
  const Outcome solved = run({"solve", doc, "--json"});
  ASSERT_EQ(solved.code, 0) << solved.err;
  const auto values = nlohmann::json::parse(solved.out)["values"];
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]["path"], "m.p");
  EXPECT_EQ(values[0]["unit"], "kg/m/s^2");
  EXPECT_NEAR(values[0]["value"].get<double>(), 2e6, 1e-6);
  EXPECT_EQ(values[1]["path"], "m.q");
  EXPECT_EQ(values[1]["unit"], "m^3/s");
  EXPECT_NEAR(values[1]["value"].get<double>(), 1.0, 1e-9);

  const Outcome sim = run({"simulate", doc, "--json", "--observe", "m.p", "--tspan", "0,1", "--steps", "2"});
  ASSERT_EQ(sim.code, 0) << sim.err;
  const auto out = nlohmann::json::parse(sim.out);
  EXPECT_EQ(out["units"], nlohmann::json({{"m.q", "m^3/s"}, {"m.p", "kg/m/s^2"}}));
  EXPECT_NEAR(out["rows"].back()[1].get<double>(), 2e6, 1e-6);
  // q starts at 1 m³/h and relaxes towards q0 = 1 m³/s.
  EXPECT_NEAR(out["rows"][0][0].get<double>(), 1.0 / 3600.0, 1e-12);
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

// A tank draining at 1 m/s with r·r = h: past t = 1 the algebraic unknown
// has no root and every method fails, after many stored points. Nothing of
// those points reaches standard output; before t = 1 the same runs print
// their tables.
TEST_F(Cli, SimulateFailingAfterManyPointsPrintsNothing) {
  const std::string tank = write("tank.kivo", R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="t">
  <modelTypes><modelType name="Tank">
    <variables><variable name="h" role="state" initial="1"/><variable name="r" initial="1"/></variables>
    <equations><equation>Der(h) = -1</equation><equation>r * r = h</equation></equations>
  </modelType></modelTypes>
  <systems><system name="S"><instances><instance name="tank" type="Tank"/></instances></system></systems>
</kivo>)");
  struct Case {
    std::vector<std::string> method;
    std::string failure;  // the start of the error line
  };
  const Case cases[] = {
      {{"--method", "bdf"}, "error: simulate --method bdf (variable-order sparse BDF(1..5)): did not converge ("},
      {{"--method", "esdirk"}, "error: simulate --method esdirk: structural: did not converge ("},
      {{}, "error: simulate (during L7 DAE time integration) — `simulate_dae` wraps the BDF integrator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    for (const bool json : {false, true}) {
      std::vector<std::string> args = {"simulate", tank, "--tspan", "0,2", "--steps", "50"};
      args.insert(args.end(), c.method.begin(), c.method.end());
      if (json) args.push_back("--json");
      const Outcome failed = run(args);
      EXPECT_EQ(failed.code, 1);
      EXPECT_EQ(failed.out, "");
      const auto err_lines = lines(failed.err);
      EXPECT_TRUE(std::any_of(err_lines.begin(), err_lines.end(),
                              [&](const std::string& l) { return l.starts_with(c.failure); }))
          << failed.err;
      args[3] = "0,0.5";
      const Outcome fine = run(args);
      ASSERT_EQ(fine.code, 0) << fine.err;
      if (json) {
        const auto doc = nlohmann::json::parse(fine.out);
        EXPECT_GT(doc["points"].get<size_t>(), 3u);
        EXPECT_EQ(doc["rows"].size(), doc["points"].get<size_t>());
        EXPECT_NEAR(doc["rows"].back()[0].get<double>(), 0.5, 1e-6);
      } else {
        const auto rows = lines(fine.out);
        ASSERT_GT(rows.size(), 5u);
        EXPECT_EQ(rows[0], "             t          tank.h");
        EXPECT_EQ(rows[1], "      0.000000     1.00000000e0");
        const std::string& last = rows[rows.size() - 2];
        ASSERT_EQ(last.size(), 31u) << last;
        EXPECT_EQ(last.substr(0, 15), "      0.500000 ");
        EXPECT_NEAR(std::stod(last.substr(15)), 0.5, 1e-6) << last;
        EXPECT_TRUE(rows.back().ends_with(" steps")) << rows.back();
      }
    }
  }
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
  // Four output intervals of the implicit loop; each holds its local error
  // test, so x(0.25) = e^-0.5 and y = (1 - x) / 2 to the tolerance.
  const auto rows = lines(text.out);
  ASSERT_EQ(rows.size(), 7u) << text.out;
  EXPECT_EQ(rows[0], "             t             d.x             d.y             d.q");
  EXPECT_EQ(rows[1], "      0.000000     1.00000000e0    0.00000000e0               -");
  ASSERT_TRUE(rows[2].starts_with("      0.250000 ")) << rows[2];
  ASSERT_TRUE(rows[2].ends_with("               -")) << rows[2];
  EXPECT_NEAR(std::stod(rows[2].substr(15, 16)), std::exp(-0.5), 5e-4) << rows[2];
  EXPECT_NEAR(std::stod(rows[2].substr(31, 16)), (1.0 - std::exp(-0.5)) / 2, 5e-4) << rows[2];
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
  EXPECT_NEAR(out["rows"][1][0].get<double>(), std::exp(-0.5), 5e-4);
  EXPECT_NEAR(out["rows"][1][1].get<double>(), (1.0 - std::exp(-0.5)) / 2, 5e-4);
  EXPECT_NEAR(out["rows"][4][0].get<double>(), std::exp(-2.0), 5e-4);
}

// Problems whose answers are known, run through the program: the default
// path's steps hold its local error test, so a stiff or fast-switching run
// ends on the right answer whatever the output grid, and the implicit
// methods agree with it.
TEST_F(Cli, SimulateAccuracyOnStiffProblems) {
  const auto doc = [&](const std::string& name, const std::string& body) {
    return write(name + ".kivo", R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="m">
  <modelTypes><modelType name="M">)" + body + R"(</modelType></modelTypes>
  <systems><system name="S"><instances><instance name="m" type="M"/></instances></system></systems>
</kivo>)");
  };
  const std::string vdp = doc("vdp", R"(<parameters><parameter name="mu" default="1000"/></parameters>
    <variables><variable name="y1" role="state" initial="2"/><variable name="y2" role="state" initial="0"/></variables>
    <equations><equation>Der(y1) = y2</equation><equation>Der(y2) = mu*(1 - y1*y1)*y2 - y1</equation></equations>)");
  const std::string rob = doc("rob", R"(<variables><variable name="y1" role="state" initial="1"/>
    <variable name="y2" role="state" initial="0"/><variable name="y3" role="state" initial="0"/></variables>
    <equations><equation>Der(y1) = -0.04*y1 + 1e4*y2*y3</equation>
    <equation>Der(y2) = 0.04*y1 - 1e4*y2*y3 - 3e7*y2*y2</equation><equation>Der(y3) = 3e7*y2*y2</equation></equations>)");
  const std::string rc = doc("rc", R"(<parameters><parameter name="R" default="1000"/>
    <parameter name="C" default="0.001"/><parameter name="Vs" default="5"/></parameters>
    <variables><variable name="vc" role="state" initial="0"/><variable name="i"/></variables>
    <equations><equation>i = (Vs - vc)/R</equation><equation>C*Der(vc) = i</equation></equations>)");
  const std::string tank = doc("tank", R"(<parameters><parameter name="A" default="2"/><parameter name="k" default="0.4"/></parameters>
    <variables><variable name="h" role="state" initial="4"/><variable name="q" initial="7"/></variables>
    <equations><equation>A*Der(h) = -q</equation><equation>q = k*sqrt(h)</equation></equations>)");
  const std::string index2 = doc("index2", R"(<variables><variable name="x" role="state" initial="0"/>
    <variable name="v"/></variables>
    <equations><equation>Der(x) = v</equation><equation>x = sin(t)</equation></equations>)");
  struct Case {
    std::string doc;
    std::vector<std::string> args;
    std::string observe;
    bool last;      // the last row, else the first
    double reference;
    double tol;
  };
  const double rc_exact = 5.0 * (1.0 - std::exp(-1.0));
  std::vector<Case> cases = {
      // Van der Pol, mu = 1000: the implicit methods agree on -1.51060.
      {vdp, {"--tspan", "0,3000"}, "m.y1", true, -1.51060, 1e-2},
      {rc, {"--tspan", "0,1", "--steps", "1"}, "m.vc", true, rc_exact, 5e-3},
      // The first row's q is k sqrt(h(0)) = 0.8, not its start value 7.
      {tank, {"--tspan", "0,1", "--steps", "2"}, "m.q", false, 0.8, 1e-12},
      {tank, {"--tspan", "0,1", "--steps", "2"}, "m.h", true, 1.9 * 1.9, 1e-3},
      // Index 2: v = Der(sin t) = cos t.
      {index2, {"--tspan", "0,1", "--steps", "4"}, "m.v", true, std::cos(1.0), 1e-9},
  };
  // Robertson: y1 is a mole fraction, 2.08322947e-6 at 1e9 and
  // 2.08334015e-8 at 1e11 (a 3-stage Radau IIA run on geometric steps, 4000
  // and 8000 steps agreeing to 9 digits). At 1e11 y1 and y2 (~1e-13) lie at
  // or below the command-line abstol; a corrector that stops on the weighted
  // test alone leaves them unresolved and y1 ends negative.
  for (const char* method : {"default", "bdf", "radau", "esdirk"}) {
    cases.push_back({rob, {"--tspan", "0,1e9", "--method", method}, "m.y1", true, 2.08322947e-6, 2e-8});
    cases.push_back({rob, {"--tspan", "0,1e11", "--method", method}, "m.y1", true, 2.08334015e-8, 2e-9});
  }
  for (const Case& c : cases) {
    std::vector<std::string> args = {"simulate", c.doc, "--json", "--observe", c.observe};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    const Outcome r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    const auto out = nlohmann::json::parse(r.out);
    const auto& row = c.last ? out["rows"].back() : out["rows"].front();
    const auto& columns = out["columns"];
    const auto at = std::find(columns.begin(), columns.end(), c.observe);
    ASSERT_NE(at, columns.end()) << columns;
    const auto column = static_cast<size_t>(at - columns.begin());
    EXPECT_NEAR(row[column].get<double>(), c.reference, c.tol);
    if (c.doc == rob)
      for (const auto& each : out["rows"]) {
        EXPECT_GE(each[column].get<double>(), 0.0);
        EXPECT_LE(each[column].get<double>(), 1.0);
      }
  }

  // The index-3 Cartesian pendulum released at rest from (0.8, 0.6) passes
  // x = L, where a fixed dummy choice solving y from x^2 + y^2 = L^2 is
  // singular; the angle form integrated to convergence gives x(3) =
  // 0.8314234566. The energy vx^2/2 + vy^2/2 + g y stays g*0.6 on every row.
  const std::string pendulum = write("pendulum.kivo", R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="p">
  <modelTypes><modelType name="P">
    <parameters><parameter name="g" default="9.81"/><parameter name="L" default="1"/></parameters>
    <variables><variable name="x" role="state" initial="0.8"/><variable name="y" role="state" initial="0.6"/>
      <variable name="vx" role="state" initial="0"/><variable name="vy" role="state" initial="0"/>
      <variable name="lambda" initial="0"/></variables>
    <equations><equation>Der(x) = vx</equation><equation>Der(y) = vy</equation>
      <equation>Der(vx) = -lambda * x</equation><equation>Der(vy) = -lambda * y - g</equation>
      <equation>x ^ 2 + y ^ 2 = L ^ 2</equation></equations>
  </modelType></modelTypes>
  <systems><system name="S"><instances><instance name="p" type="P"/></instances></system></systems>
</kivo>)");
  struct Pendulum {
    const char* method;
    const char* steps;
    // On x(3) and on the relative energy drift: the global error a method
    // reaches over some hundred steps at its command-line tolerances. The
    // default path holds each step to 1e-4 relative, and over its steps the
    // errors add up to about 1e-2; on a grid of 3 ms the grid bounds its
    // second-order steps and the error falls to about 1e-3.
    double tol;
  };
  const Pendulum methods[] = {{"bdf", "100", 5e-6},
                              {"radau", "100", 1e-5},
                              {"esdirk", "100", 5e-5},
                              {"default", "100", 2e-2},
                              {"default", "1000", 2e-3}};
  for (const Pendulum& c : methods) {
    SCOPED_TRACE(std::string(c.method) + " " + c.steps);
    const Outcome r = run({"simulate", pendulum, "--json", "--tspan", "0,3", "--method", c.method, "--steps",
                           c.steps, "--observe", "p.x,p.y,p.vx,p.vy"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto out = nlohmann::json::parse(r.out);
    ASSERT_EQ(out["columns"], nlohmann::json::array({"p.x", "p.y", "p.vx", "p.vy"}));
    EXPECT_NEAR(out["t"].back().get<double>(), 3.0, 1e-12);
    EXPECT_NEAR(out["rows"].back()[0].get<double>(), 0.8314234566, c.tol);
    double drift = 0.0;
    for (const auto& row : out["rows"]) {
      const double vx = row[2].get<double>(), vy = row[3].get<double>();
      const double energy = 0.5 * (vx * vx + vy * vy) + 9.81 * row[1].get<double>();
      drift = std::max(drift, std::abs(energy / (9.81 * 0.6) - 1.0));
    }
    EXPECT_LT(drift, c.tol);
  }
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
  EXPECT_EQ(doc["meta"]["docHash"], kivo_bundle::sha256_hex(slurp(osc)));

  // An RC circuit (τ = RC = 1 s) decays at λ = −1 however its capacitor
  // row is written.
  for (const char* row : {"C * Der(vc) = i", "i / C = Der(vc)"}) {
    const std::string rc = write("rc.kivo", fmt::format(R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="rc">
  <modelTypes><modelType name="RC">
    <parameters><parameter name="R" default="1000"/><parameter name="C" default="0.001"/><parameter name="Vs" default="1"/></parameters>
    <variables><variable name="vc" role="state" initial="0"/><variable name="i"/></variables>
    <equations><equation>{}</equation><equation>i = (Vs - vc) / R</equation></equations>
  </modelType></modelTypes>
  <systems><system name="S"><instances><instance name="c" type="RC"/></instances></system></systems>
</kivo>)", row));
    const Outcome r = run({"modal", rc});
    ASSERT_EQ(r.code, 0) << row << ": " << r.err;
    EXPECT_NE(r.out.find("stable: true (max Re = -1.000000e0)\n"), std::string::npos) << row << ": " << r.out;
  }
}

// codegen runs with a cache folder of the test's own (KIVO_AOT_CACHE).
class Codegen : public Cli {
 protected:
  void SetUp() override {
    Cli::SetUp();
    cache_ = dir_ / "aot-cache";
    fs::create_directory(cache_);
    fs::permissions(cache_, fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("KIVO_AOT_CACHE", cache_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KIVO_AOT_CACHE");
    Cli::TearDown();
  }
  fs::path cache_;
};

TEST_F(Codegen, UsageAndHelp) {
  const std::string usage = kivo::cmd_codegen::usage_text();
  const Outcome none = run({"codegen"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "error: usage: missing <file.kivo> for `kivo codegen`\n" + usage + "\n");
  const Outcome flag = run({"codegen", kExample, "-x"});
  EXPECT_EQ(flag.code, 1);
  EXPECT_EQ(flag.err, "error: unknown flag `-x` for `kivo codegen`\n" + usage + "\n");
  const Outcome help = run({"codegen", "/nonexistent.kivo", "--help"});
  EXPECT_EQ(help.code, 2);
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(help.err, usage + "\n");
}

TEST_F(Codegen, EmitsBuildsAndVerifiesTheExample) {
  const Outcome text = run({"codegen", kExample});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("// Auto-generated by kivo-codegen (do not edit).\n")) << text.out.substr(0, 80);
  EXPECT_TRUE(text.out.ends_with("unsigned int kivo_aot_abi_version(void) { return 2u; }\n"));

  const std::string c_path = (dir_ / "out" / "pipe.c").string();
  const Outcome json = run({"codegen", kExample, "-o", c_path, "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(slurp(c_path), text.out);
  const auto doc = nlohmann::ordered_json::parse(json.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cBytes", "cPath", "equations", "schema", "soPath", "system", "vars",
                                            "verified"}));
  EXPECT_EQ(json.out, doc.dump(2) + "\n");
  EXPECT_EQ(doc["cBytes"], text.out.size());
  EXPECT_EQ(doc["cPath"], c_path);
  EXPECT_EQ(doc["schema"], "kivo.codegen/v1");
  EXPECT_TRUE(doc["soPath"].is_null());
  EXPECT_TRUE(doc["verified"].is_null());

  const Outcome verified = run({"codegen", kExample, "--verify"});
  ASSERT_EQ(verified.code, 0) << verified.err;
  const std::string prefix = fmt::format("codegen ok: system={} vars={} eqs={} bytes={} so=", doc["system"].get<std::string>(),
                                         doc["vars"].get<size_t>(), doc["equations"].get<size_t>(), text.out.size());
  ASSERT_TRUE(verified.out.starts_with(prefix)) << verified.out;
  ASSERT_TRUE(verified.out.ends_with("/libkivo_aot.so verified=Some(true)\n")) << verified.out;
  const std::string so = verified.out.substr(prefix.size(), verified.out.size() - prefix.size() - 21);
  EXPECT_TRUE(so.starts_with(cache_.string() + "/")) << so;

  // A second run finds the entry: the compiler is asked for its identity
  // only (a stand-in `cc` on PATH records any other start).
  const fs::path bin = dir_ / "bin";
  fs::create_directory(bin);
  const std::string log = (dir_ / "cc.log").string();
  const std::string cc = write("bin/cc", "#!/bin/sh\nif [ \"$1\" = \"-v\" ]; then exec /usr/bin/cc -v; fi\necho \"$@\" >> " +
                                             log + "\nexit 1\n");
  fs::permissions(cc, fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  const Outcome again = run({"codegen", kExample, "--verify", "--json"});
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_FALSE(fs::exists(log)) << slurp(log);
  const auto again_doc = nlohmann::json::parse(again.out);
  EXPECT_EQ(again_doc["soPath"], so);
  EXPECT_EQ(again_doc["verified"], true);
  EXPECT_TRUE(again_doc["cPath"].is_null());
}

TEST_F(Codegen, ALibraryThatDiffersFailsVerification) {
  const Outcome built = run({"codegen", kExample, "--build"});
  ASSERT_EQ(built.code, 0) << built.err;
  const size_t at = built.out.find(" so=");
  const fs::path so = built.out.substr(at + 4, built.out.find(" verified=") - at - 4);
  const fs::path entry = so.parent_path();
  // Three residual rows of the cached library are changed on the first
  // sample only (its slot 0 holds 0.9004710703414808); the digest is
  // recorded again so the entry stays sealed.
  std::string text = slurp(entry / "libkivo_aot.c");
  for (int row = 0; row < 3; ++row) {
    const std::string stmt = "    out[" + std::to_string(row) + "] = ";
    const size_t p = text.find(stmt);
    ASSERT_NE(p, std::string::npos);
    text.insert(p + stmt.size(), "(env[0] == 0.9004710703414808 ? 1.0 : 0.0) + ");
  }
  const std::string c = write("tampered.c", text);
  const std::string tmp_so = (dir_ / "tampered.so").string();
  const pid_t pid = [&] {
    std::vector<std::string> args = {"cc", "-O2", "-ffp-contract=off", "-fno-builtin-pow", "-fPIC", "-shared",
                                     "-o", tmp_so, c, "-lm"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t p = 0;
    posix_spawnp(&p, "cc", nullptr, nullptr, argv.data(), environ);
    return p;
  }();
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  fs::copy_file(tmp_so, so, fs::copy_options::overwrite_existing);
  const int fd = ::open(so.c_str(), O_RDONLY);
  const std::string digest = *kivo_codegen::build::sha256_fd(fd);
  ::close(fd);
  std::ofstream(entry / "libkivo_aot.so.sha256", std::ios::binary) << kivo_codegen::build::digest_record(digest);

  const Outcome verified = run({"codegen", kExample, "--verify"});
  EXPECT_EQ(verified.code, 1);
  EXPECT_EQ(verified.err,
            "error: AOT vs interpreter verification found 3 divergence(s): [\n"
            "    Bitflip {\n        row: 0,\n        col: None,\n        sample: 0,\n        aot: 1.512291865150119,\n"
            "        interp: 0.512291865150119,\n    },\n"
            "    Bitflip {\n        row: 1,\n        col: None,\n        sample: 0,\n        aot: -2.425464912040783,\n"
            "        interp: -3.425464912040783,\n    },\n"
            "    Bitflip {\n        row: 2,\n        col: None,\n        sample: 0,\n        aot: -10277.660049111324,\n"
            "        interp: -10278.660049111324,\n    },\n]\n");
  EXPECT_EQ(verified.out, "");
}

TEST_F(Cli, MbdoeRanksTheParameters) {
  const std::string pair = write("pair.kivo", R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="p">
  <modelTypes><modelType name="P">
    <parameters><parameter name="a" default="0.5"/><parameter name="b" default="2"/></parameters>
    <variables><variable name="y1"/><variable name="y2"/></variables>
    <equations><equation>y1 = 2 * a</equation><equation>y2 = a + 3 * b</equation></equations>
  </modelType></modelTypes>
  <systems><system name="S"><instances><instance name="m" type="P"/></instances></system></systems>
</kivo>)");
  const Outcome text = run({"mbdoe", pair});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out,
            "system: S (MBDoE / UQ Fisher Information Matrix)\n"
            "  params: 2 · outputs: 2 · D-opt (ln det FIM) = 4.9698 · A-opt (tr FIM^-1) = 2.8472e-1\n"
            "  rank  parameter                  nominal        ||S||_2        FIM_ii         CRLB_std\n"
            "     1  m.b                           2.0000e0      6.0000e0      3.6000e1     1.8634e-1\n"
            "     2  m.a                          5.0000e-1      2.2361e0      5.0000e0     5.0000e-1\n");
  const Outcome json = run({"mbdoe", pair, "--json", "--sigma", "2", "--params", "m.b"});
  ASSERT_EQ(json.code, 0) << json.err;
  const auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["apiVersion"], "kivo.mbdoe/v1");
  EXPECT_EQ(doc["params"], nlohmann::json({"m.b"}));
  EXPECT_EQ(doc["meta"]["sigmaNoise"], 2.0);
  EXPECT_NEAR(doc["fim"][0][0].get<double>(), 9.0, 1e-6);
  EXPECT_EQ(doc["meta"]["docHash"], kivo_bundle::sha256_hex(slurp(pair)));
  const Outcome bad = run({"mbdoe", pair, "--outputs", "m.a"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.ends_with("error: mbdoe: unknown output variable `m.a`\n")) << bad.err;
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
    EXPECT_TRUE(r.err.ends_with(": not a regular file\n")) << r.err;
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

// The document tools: bundle, migrate and format as a user runs them.

const std::string kToolDoc = "<kivo name=\"d\"><modelTypes/></kivo>";

TEST_F(Cli, BundleRefusesWithoutAModeAndPacksReproducibly) {
  const std::string entry = write("model.kivo", "<kivo name=\"d\"><use library=\"org:pumps:1\"/><modelTypes/></kivo>");
  write("registry.tsv", "org:pumps:1\tpumps.kivo\n");
  write("pumps.kivo", "<kivo name=\"p\"/>");
  const std::string root = dir_.string();
  Outcome r = run({"bundle", entry, "-L", root});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "needs-apply: `bundle` 默认拒绝写包\n");
  EXPECT_EQ(r.err, "error: refusing to write — `bundle` 默认拒绝写包; pass `--dry-run` or `--apply`\n");
  EXPECT_FALSE(fs::exists(dir_ / "model.kivob"));
  r = run({"bundle", entry, "--json"});
  EXPECT_EQ(r.out, "{\n  \"status\": \"needs_apply\",\n  \"suggested\": \"`bundle` 默认拒绝写包\"\n}\n");

  const std::string target = (dir_ / "model.kivob").string();
  r = run({"bundle", entry, "-L", root, "--dry-run"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "dry-run: would write \"" + target + "\"\nwould write " + target +
                       "\n入口 model/model.kivo · 库 1 个：org:pumps:1\n");
  EXPECT_FALSE(fs::exists(target));

  ::setenv("KIVO_BUNDLE_BUILD_TIME", "pinned", 1);
  r = run({"bundle", entry, "-L", root, "--apply"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "applied: wrote \"" + target + "\"\n5 个文件 · 1 个库 · model/model.kivo\n");
  const std::string first = slurp(target);
  // The same files in another folder give the same archive.
  fs::create_directories(dir_ / "other");
  fs::copy(dir_ / "model.kivo", dir_ / "other" / "model.kivo");
  fs::copy(dir_ / "registry.tsv", dir_ / "other" / "registry.tsv");
  fs::copy(dir_ / "pumps.kivo", dir_ / "other" / "pumps.kivo");
  r = run({"bundle", (dir_ / "other" / "model.kivo").string(), "-L", (dir_ / "other").string(), "--apply", "-o",
           (dir_ / "other" / "x.kivob").string()});
  ::unsetenv("KIVO_BUNDLE_BUILD_TIME");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(slurp(dir_ / "other" / "x.kivob"), first);

  r = run({"bundle", target, "--verify", "--apply"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "verify: checked \"" + target + "\"\nverified: kivo.bundle/v1 · entry=model/model.kivo · 4 个文件 · 1 个库\n");
  std::string broken = first;
  broken.resize(broken.size() - 3);
  const std::string bad = write("bad.kivob", broken);
  r = run({"bundle", bad, "--verify"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "error: " + bad + " 不是合法的 gzip —— 包可能被截断: unexpected end of file\n");
  EXPECT_EQ(r.err, "error: " + bad + " 不是合法的 gzip —— 包可能被截断: unexpected end of file — 包被改过或已损坏；重新打一个，别手工修补\n");

  const std::string plain = write("plain.kivo", kToolDoc);
  r = run({"bundle", plain, "--dry-run"});
  EXPECT_EQ(r.out, "dry-run: would write \"" + (dir_ / "plain.kivob").string() + "\"\nwould write " +
                       (dir_ / "plain.kivob").string() + "\n入口 model/plain.kivo · 库 0 个：（无 <use>）\n");
}

TEST_F(Cli, ToolUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const Case cases[] = {
      {{"bundle", "m.kivo", "-o"}, "error: `-o` requires a path argument"},
      {{"bundle", "--bogus", "--help"}, "usage: kivo bundle <entry.kivo> [-L|--libroot <dir>]... [-o|--out <file.kivob>] [--dry-run|--apply] [--json]"},
      {{"migrate", "m.kivo", "-L", "x"}, "error: unknown flag `-L` for `migrate`"},
      {{"migrate", "-h"}, "usage: kivo migrate <old.kivo> [-o|--out <file>] [--dry-run|--apply] [--json]"},
      {{"format", "m.kivo", "--check", "--in-place"},
       "error: `format` --check is read-only and cannot be combined with --in-place (during `kivo format` flag parse). "
       "Fix: drop `--in-place`."},
      {{"format", "-o", "--help"},
       "usage: kivo format <in.kivo> [-o|--output <out.kivo>] [--in-place] [--check] [--backup] [--json]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_line);
    const Outcome r = run(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
  }
}

TEST_F(Cli, MigrateWritesOnlyWithApply) {
  const std::string legacy = write("plant.v2.kivo", "<kivo name=\"d\"><models><modelType name=\"A\"/></models></kivo>");
  Outcome r = run({"migrate", (dir_ / "missing.kivo").string()});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "needs-apply: `migrate` defaults to refusing to write\n");
  r = run({"migrate", legacy, "--dry-run", "--json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.starts_with("{\n  \"report\": \"# KIVO migration report — ")) << r.out;
  EXPECT_NE(r.out.find("\",\n  \"status\": \"dry_run\",\n  \"target\": \"" + (dir_ / "plant.v2.canonical.kivo").string() +
                       "\"\n}\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "plant.v2.canonical.kivo"));
  r = run({"migrate", legacy, "--apply"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(slurp(dir_ / "plant.v2.canonical.kivo"), "<kivo name=\"d\"><modelTypes><modelType name=\"A\"/></modelTypes></kivo>");
  r = run({"migrate", legacy, "--apply", "-o", (dir_ / "out" / "sub" / "plant.kivo").string()});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(fs::exists(dir_ / "out" / "sub" / "plant.kivo"));
  // A rewrite that does not parse is refused and nothing is written.
  const std::string bind = write("bind.kivo", "<kivo name=\"d\"><bind/></kivo>");
  r = run({"migrate", bind, "--apply"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: rewritten document does not parse — refusing to write; the original file is untouched — please report this\n");
  EXPECT_FALSE(fs::exists(dir_ / "bind.canonical.kivo"));
  // The parser takes `Models` for an unknown element and sees no model;
  // the rewrite finds one: the counts differ and nothing is written.
  const std::string drift = write("drift.kivo", "<kivo name=\"d\"><Models><modelType name=\"A\"/></Models></kivo>");
  r = run({"migrate", drift, "--apply"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "error: semantic counts diverged (content lost or duplicated)\n");
  EXPECT_FALSE(fs::exists(dir_ / "drift.canonical.kivo"));
  r = run({"migrate", write("bad.kivo", "<kivo"), "--dry-run"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.starts_with("error: expat parse failed for ")) << r.out;
}

TEST_F(Cli, FormatOneDocument) {
  const std::string canonical = write("c.kivo", kToolDoc);
  Outcome r = run({"format", canonical});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, kToolDoc);
  EXPECT_EQ(r.err, "format: already canonical (0 rewrites, 0 manual actions)\n\n");
  r = run({"format", canonical, "--check"});
  EXPECT_EQ(r.code, 0);
  const std::string legacy = write("m.kivo", "<kivo name=\"d\"><models/></kivo>");
  r = run({"format", legacy, "--check"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "check: would rewrite 1 site(s) — run `kivo format <file>` to apply\n");
  const std::string manual = write("b.kivo", "<kivo name=\"d\"><models/><bind/></kivo>");
  r = run({"format", manual, "--check"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: 1 manual action(s) required — migrate does not auto-rewrite these (R-1 §④: no silent content loss). "
            "See the per-site list below; address by hand and re-run `kivo format`. First site: line 1:25 `<bind>` — "
            "structural: `<bind>` is not canonical; use `<set path= value=>`. Migrate does not auto-rewrite structural "
            "changes.\n"
            "manual-actions: 1 site(s) require human handling\n"
            "  1:25 `<bind>` — structural: `<bind>` is not canonical; use `<set path= value=>`. Migrate does not "
            "auto-rewrite structural changes.\n"
            "\n"
            "  manual: 1:25 `<bind>` — structural: `<bind>` is not canonical; use `<set path= value=>`. Migrate does "
            "not auto-rewrite structural changes.\n");
  r = run({"format", legacy, "-o", (dir_ / "x" / "y" / "out.kivo").string()});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(slurp(dir_ / "x" / "y" / "out.kivo"), kToolDoc);
  r = run({"format", legacy, "--json", "-o", (dir_ / "never.kivo").string()});
  EXPECT_EQ(r.out, "{\n  \"already_canonical\": false,\n  \"manual_actions\": 0,\n  \"parse_after_ok\": true,\n  "
                   "\"rewrites\": 1,\n  \"status\": \"ok\"\n}\n");
  EXPECT_FALSE(fs::exists(dir_ / "never.kivo"));
  r = run({"format", legacy, "--in-place"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(slurp(dir_ / "m.kivo.bak"), "<kivo name=\"d\"><models/></kivo>");
  EXPECT_EQ(slurp(legacy), kToolDoc);
  EXPECT_EQ(r.err, "format: rewritten (1 rewrites, 0 manual actions)\n\n[format] in-place: " + legacy +
                       " rewritten\n[format]   backup:    " + legacy + ".bak\n[format]   rollback:  mv \"" + legacy +
                       ".bak\" \"" + legacy + "\"\n");
  r = run({"format", ""});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("error: read  failed (during `kivo format` step 1 — read source): ")) << r.err;
}

TEST_F(Cli, FormatFolderCheck) {
  fs::create_directories(dir_ / "tree");
  write("tree/a.kivo", kToolDoc);
  const std::string cache = (dir_ / "cache.json").string();
  ::setenv("KIVO_FMT_CACHE", cache.c_str(), 1);
  Outcome r = run({"format", "--check", "--incremental", (dir_ / "tree").string()});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "batch-check: total=1 cached=0 rechecked=1 pass=1 needs_rewrite=0 manual=0 excluded_machine_contracts=0 errors=0\n\n");
  r = run({"format", "--check", "--incremental", (dir_ / "tree").string(), "--json"});
  EXPECT_EQ(r.out, "{\n  \"cached\": 1,\n  \"errors\": [],\n  \"excluded_machine_contracts\": 0,\n  \"manual\": 0,\n  "
                   "\"needs_rewrite\": 0,\n  \"pass\": 1,\n  \"rechecked\": 0,\n  \"status\": \"batch_check\",\n  \"total\": 1\n}\n");
  write("tree/m.kivo", "<kivo name=\"d\"><models/></kivo>");
  r = run({"format", "--check", "--incremental", (dir_ / "tree").string()});
  EXPECT_EQ(r.code, 1);
  r = run({"format", "--check", "--incremental", (dir_ / "tree" / "a.kivo").string()});
  ::unsetenv("KIVO_FMT_CACHE");
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.starts_with("error: `format` --incremental requires <dir> (during `kivo format` step 0 — dispatch).")) << r.err;
}
