/*
 * Pins how the `mbdoe` command reads its options, which error text it gives back and what its two
 * report forms look like. The first test drives `read_options` alone through a helper that
 * flattens the result to one line. The second sends words through `cmd_mbdoe` on an empty model to
 * see which refusal comes first. The last runs the steady analysis once on a two-parameter model
 * small enough to work out by hand and checks the text and the JSON made from that one report.
 */
#include "kivo_cli/cmd_mbdoe.hpp"

#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kivo_task/tasks/test_support.hpp"

namespace kivo::cmd_mbdoe {
namespace {

// Joined with `|`, which the option syntax does not use, so a stray space or comma left inside a
// name would show up in the comparison.
std::string list(const std::vector<std::string>& v) { return fmt::format("[{}]", fmt::join(v, "|")); }

// The request as one line, or the refusal.
std::string outcome(std::vector<std::string> words) {
  auto r = read_options(words);
  if (!r) return "error: " + r.error().render();
  return fmt::format("params={} outputs={} perturb={} sigma={}", list(r->params), list(r->outputs), r->perturb_rel,
                     r->sigma_noise);
}

// Lists are split at commas, trimmed, and their blank entries dropped: `k1, ,k2` gives two names.
// For numbers only unreadable text is refused here. -2, inf and nan are read as they stand, and
// the next test shows -2 being refused by the run instead.
TEST(MbdoeOptions, ReadsAndSkips) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"mbdoe", "m.kivo"}, "params=[] outputs=[] perturb=0.001 sigma=1"},
      // The command word is never an option, even when it looks like one.
      {{"--sigma", "3"}, "params=[] outputs=[] perturb=0.001 sigma=1"},
      {{"mbdoe", "m.kivo", "--params", "k1, ,k2", "--outputs", " a, b,,c "},
       "params=[k1|k2] outputs=[a|b|c] perturb=0.001 sigma=1"},
      {{"mbdoe", "--params", "a", "--params", ""}, "params=[] outputs=[] perturb=0.001 sigma=1"},
      {{"mbdoe", "--perturb", "1e-2", "--sigma", "0.5", "--sigma", "-2"},
       "params=[] outputs=[] perturb=0.01 sigma=-2"},
      // Dispatcher options pass through; a value is taken unchanged even
      // when it looks like an option.
      {{"mbdoe", "-s", "Plant", "--json", "--params", "--json", "m.kivo"},
       "params=[--json] outputs=[] perturb=0.001 sigma=1"},
      {{"mbdoe", "m.kivo", "--sigma"}, "params=[] outputs=[] perturb=0.001 sigma=1"},
      {{"mbdoe", "m.kivo", "--sigma=2"}, "params=[] outputs=[] perturb=0.001 sigma=1"},
      {{"mbdoe", "--sigma", "inf", "--perturb", "nan"}, "params=[] outputs=[] perturb=nan sigma=inf"},
      {{"mbdoe", "--sigma", "two"}, "error: --sigma `two` must be a positive float"},
      {{"mbdoe", "--perturb", " 0.1"}, "error: --perturb ` 0.1` must be a positive float"},
      {{"mbdoe", "--perturb", ""}, "error: --perturb `` must be a positive float"},
  };
  for (const Case& c : cases) {
    // The words are the label of a failing case, since the expected line alone does not tell
    // similar cases apart.
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.words, " ")));
    EXPECT_EQ(outcome(c.words), c.want);
  }
}

// y1 = 2a, y2 = a + 3b.
constexpr std::string_view kPair = R"(
  <modelTypes><modelType name="P">
    <parameters><parameter name="a" default="0.5"/><parameter name="b" default="2"/></parameters>
    <variables><variable name="y1"/><variable name="y2"/></variables>
    <equations><equation>y1 = 2 * a</equation><equation>y2 = a + 3 * b</equation></equations>
  </modelType></modelTypes>
  <systems><system name="S"><instances><instance name="m" type="P"/></instances></system></systems>)";

TEST(MbdoeCommand, OptionsFirstThenTheRunsOwnText) {
  const kivo_flat::flat::Flat flat;
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  // The model has no parameters at all, yet a bad sigma or step is what gets reported, so the
  // option values are checked before the parameters are looked up. Only the bare command reaches
  // the last message.
  const std::vector<Case> cases = {
      {{"mbdoe", "--sigma", "two"}, "--sigma `two` must be a positive float"},
      {{"mbdoe", "--sigma", "-2"}, "mbdoe: sigma_noise must be > 0, got -2"},
      {{"mbdoe", "--perturb", "0"}, "mbdoe: perturb_rel must be > 0, got 0"},
      {{"mbdoe"}, "mbdoe: no parameters available to analyze"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = cmd_mbdoe(flat, "S", c.words, false, "h");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().render(), c.want);
  }
}

TEST(MbdoeCommand, TextAndJsonForms) {
  const auto flat = kivo_task::tasks::testing::flattened(kPair, "S");
  auto report = kivo_task::tasks::mbdoe::run_mbdoe_steady(flat, {});
  ASSERT_TRUE(report.ok()) << report.error();
  const std::string text = mbdoe_text(*report, "S");
  std::vector<std::string> lines;
  // `nl + 1` steps past each line feed, so the final one ends the loop and leaves no empty last
  // entry.
  for (size_t start = 0; start < text.size();) {
    const size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  // The figures follow from the sensitivity columns (2, 1) for `m.a` and (0, 6) for `m.b`, the 6
  // being 3 times the nominal 2. The matrix is then [[5, 6], [6, 36]] with determinant 180 - 36 =
  // 144, so D-opt is ln 144 = 4.9698 and A-opt is (5 + 36) / 144 = 0.28472. The bound for `m.b` is
  // sqrt(5 / 144) = 0.18634, and for `m.a` sqrt(36 / 144) = 0.5.
  const std::vector<std::string> want = {
      "system: S (MBDoE / UQ Fisher Information Matrix)",
      "  params: 2 · outputs: 2 · D-opt (ln det FIM) = 4.9698 · A-opt (tr FIM^-1) = 2.8472e-1",
      "  rank  parameter                  nominal        ||S||_2        FIM_ii         CRLB_std",
      "     1  m.b                           2.0000e0      6.0000e0      3.6000e1     1.8634e-1",
      "     2  m.a                          5.0000e-1      2.2361e0      5.0000e0     5.0000e-1",
  };
  EXPECT_EQ(lines, want);

  MbdoeOptions o;
  const auto doc = nlohmann::json::parse(mbdoe_json(*report, "S", o, "abc"));
  EXPECT_EQ(doc["apiVersion"], "kivo.mbdoe/v1");
  EXPECT_EQ(doc["system"], "S");
  // Model order is kept here, while the ranking below puts `m.b` first.
  EXPECT_EQ(doc["params"], nlohmann::json({"m.a", "m.b"}));
  EXPECT_EQ(doc["outputs"], nlohmann::json({"m.y1", "m.y2"}));
  EXPECT_EQ(doc["meta"]["docHash"], "abc");
  EXPECT_EQ(doc["meta"]["engineVersion"], "1.9.4");
  EXPECT_EQ(doc["meta"]["perturbRel"], 0.001);
  EXPECT_EQ(doc["meta"]["sigmaNoise"], 1.0);
  EXPECT_NEAR(doc["dOptimality"].get<double>(), 4.9698133, 1e-6);
  EXPECT_NEAR(doc["aOptimality"].get<double>(), 0.2847222, 1e-6);
  // 36 / 5, the larger diagonal entry over the smaller.
  EXPECT_NEAR(doc["conditionRatio"].get<double>(), 7.2, 1e-6);
  EXPECT_NEAR(doc["fim"][0][1].get<double>(), 6.0, 1e-6);
  const auto& first = doc["identifiabilityRanking"][0];
  EXPECT_EQ(first["rank"], 1);
  EXPECT_EQ(first["param"], "m.b");
  EXPECT_NEAR(first["cramerRaoStd"].get<double>(), 0.1863390, 1e-6);
  EXPECT_EQ(first.size(), 6u);

  // A non-finite figure is null in JSON.
  auto singular = *report;
  // Set on a copy of the report, because this model's own determinant is 144 and its logarithm
  // finite.
  singular.d_optimality = -std::numeric_limits<double>::infinity();
  EXPECT_TRUE(nlohmann::json::parse(mbdoe_json(singular, "S", o, "abc"))["dOptimality"].is_null());
}

}  // namespace
}  // namespace kivo::cmd_mbdoe
