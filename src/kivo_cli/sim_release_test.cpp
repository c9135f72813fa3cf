// The transient run frees the document's model set before it integrates,
// and the BDF, Radau and ESDIRK runs the model once they hold their own
// copy: everything the run and its report need must have been read from
// them by then, and each release comes once at most.
#include <regex>

#include <gtest/gtest.h>

#include "kivo_cli/cmd_solve.hpp"
#include "kivo_core/sink.hpp"
#include "kivo_flat/flat/driver.hpp"
#include "kivo_flat/flat/flat_test_support.hpp"
#include "kivo_structure/opt/optimize.hpp"

namespace kivo::cmd_solve {
namespace {

// A decay with a parameter, an observe table and a two-segment schedule.
const char* kDecay = R"(<kivo name="d"><modelTypes><modelType name="Decay">
  <parameters><parameter name="k" default="2"/></parameters>
  <variables><variable name="x" role="state" initial="1"/><variable name="y" initial="0"/></variables>
  <equations><equation>Der(x) = -k * x</equation><equation>y = 3 * x</equation></equations>
</modelType></modelTypes>
<systems><system name="S"><instances><instance name="d" type="Decay"/></instances>
  <observe name="tab"><var path="d.y" name="Y"/><var path="d.k"/></observe>
  <schedule><sequence><continueFor time="0.5"/><continueFor time="0.5"/></sequence></schedule>
</system></systems></kivo>)";

struct Outcome {
  bool ok = false;
  std::string out;
  std::string err;
  int releases = 0;
  int model_releases = 0;
  int give_ups = 0;
};

// One run of `words`; with `clobber` the releases rewrite the model set in
// place (another system name, no schedule, no observe tables) and empty the
// model and the unknowns, so a run that still read them afterwards would
// print something else; the model is also given up to the lowering, which
// then takes it over in place of a copy.
Outcome simulate(const std::vector<std::string>& words, bool clobber) {
  kivo_hir::Hir hir = kivo_flat::flat::test_support::hir_of(kDecay);
  const auto id = hir.system_id("S");
  EXPECT_TRUE(id);
  kivo_hir::Model& system = hir.models[id->value];
  kivo_core::sink::Capture quiet;
  auto flat = kivo_flat::flat::flatten(hir, system, {});
  EXPECT_TRUE(flat.ok());
  const auto report = kivo_structure::opt::unchanged_report(*flat, kivo_structure::opt::OptLevel{0});
  std::vector<kivo_flat::flat::types::VarInfo> unknowns = flat->vars;
  auto args = args::parse_solve_args(words);
  EXPECT_TRUE(args.ok());
  Outcome run;
  testing::internal::CaptureStdout();
  auto release_document = [&] {
    ++run.releases;
    if (!clobber) return;
    system.name = "Gone";
    system.schedule.clear();
    for (auto& m : hir.models) m.observes.clear();
  };
  auto release_model = [&] {
    ++run.model_releases;
    if (!clobber) return;
    *flat = kivo_flat::flat::Flat{};
    for (auto& u : unknowns) u = kivo_flat::flat::types::VarInfo{};
  };
  auto give_up_model = [&]() -> kivo_flat::flat::Flat* {
    ++run.give_ups;
    return clobber ? &*flat : nullptr;
  };
  auto r = cmd_simulate(*flat, unknowns, report, system, hir, *args, "h", release_document, release_model,
                        give_up_model);
  // The JSON document's duration is the one part that differs between runs.
  run.out = std::regex_replace(testing::internal::GetCapturedStdout(), std::regex(R"("durationMs":[-+.e0-9]+)"),
                               R"("durationMs":0)");
  run.ok = r.ok();
  if (!r.ok()) run.err = r.error().render();
  for (const std::string& line : quiet.lines()) run.err += "\n" + line;
  return run;
}

TEST(SimulateRelease, NothingIsReadFromTheModelSetAfterItsRelease) {
  struct Case {
    std::vector<std::string> words;
    int model_releases;  // the BDF, Radau and ESDIRK runs hold a copy of their own
  };
  const std::vector<Case> cases = {
      {{"f.kivo", "--steps", "2"}, 0},  // the scheduled default run
      {{"f.kivo", "--steps", "2", "--json"}, 0},
      {{"f.kivo", "--method", "bdf", "--tspan", "0,1", "--steps", "2", "--observe", "d.y", "--observe", "d.k",
        "--observe", "d.nothing", "--observe", "t"},
       1},
      {{"f.kivo", "--method", "bdf5", "--tspan", "0,1", "--steps", "2", "--json", "--observe", "d.y"}, 1},
      {{"f.kivo", "--method", "bdf", "--tspan", "0,1", "--steps", "2", "--observe-table", "tab"}, 1},
      {{"f.kivo", "--method", "bdf", "--tspan", "0,1", "--steps", "2", "--observe-table", "absent"}, 1},
      {{"f.kivo", "--tspan", "0,1", "--steps", "3", "--observe", "d.x"}, 0},
      {{"f.kivo", "--method", "radau", "--tspan", "0,1", "--observe", "d.y"}, 1},
      {{"f.kivo", "--method", "radau", "--tspan", "0,1", "--steps", "2", "--json", "--observe-table", "tab"}, 1},
      {{"f.kivo", "--method", "esdirk", "--tspan", "0,1", "--steps", "2", "--observe", "d.y", "--observe", "d.k"}, 1},
      {{"f.kivo", "--method", "esdirk", "--tspan", "0,1", "--json"}, 1},
  };
  for (const auto& [words, model_releases] : cases) {
    SCOPED_TRACE(words.back());
    const Outcome kept = simulate(words, false);
    const Outcome clobbered = simulate(words, true);
    EXPECT_EQ(kept.releases, 1);
    EXPECT_EQ(clobbered.releases, 1);
    EXPECT_EQ(kept.model_releases, model_releases);
    EXPECT_EQ(clobbered.model_releases, model_releases);
    EXPECT_EQ(clobbered.give_ups, model_releases);
    EXPECT_EQ(clobbered.ok, kept.ok);
    EXPECT_EQ(clobbered.out, kept.out);
    EXPECT_EQ(clobbered.err, kept.err);
    EXPECT_FALSE(kept.out.empty() && kept.ok);
  }
}

TEST(SimulateRelease, FlagErrorsComeBeforeAnyRelease) {
  const std::vector<std::vector<std::string>> cases = {
      {"f.kivo", "--method", "euler"},
      {"f.kivo", "--analysis", "phasor"},
      {"f.kivo", "--tspan", "1,0"},
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(words.back());
    const Outcome r = simulate(words, true);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.releases, 0);
    EXPECT_EQ(r.model_releases, 0);
    EXPECT_EQ(r.give_ups, 0);
  }
}

}  // namespace
}  // namespace kivo::cmd_solve
