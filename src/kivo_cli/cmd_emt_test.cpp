/*
 * Checks the step parser and the step counter through tables of inputs with exact results or full
 * error texts, then the whole command on an empty model and on a small resistor divider. Error
 * wording is compared in full or by a fixed start or end, so a change of message in the command
 * needs the same change here. The command tests read the JSON from captured standard output and
 * compare only the pieces that do not depend on timing.
 */
#include "kivo_cli/cmd_emt.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::cmd_emt {
namespace {

// The part that follows the quoted input. It ends in a colon because the number parser's own
// message is rendered after the added context.
const std::string kBadDt =
    " (during `--analysis emt` dt parse) is not a valid fixed step — expected a positive number with an optional unit "
    "suffix `us` / `ms` / `s` (e.g. `50us`, `0.5ms`, `0.01s`): ";

// A case with a step must parse to exactly that double; a case without one must fail with exactly
// the given text. The table covers blanks before and after the unit, an upper-case unit, a unit
// without a number, and numbers that parse but are not positive and finite.
TEST(EmtDt, UnitsAndRefusals) {
  struct Case {
    std::string text;
    std::optional<double> step;  // none: refused with `error`
    std::string error;
  };
  // Expected steps are written as the same divisions the parser makes, since a literal such as
  // 50e-6 need not have the same last bit.
  const std::vector<Case> cases = {
      {"50us", 50.0 / 1e6, ""},
      {"50 us", 50.0 / 1e6, ""},
      {"  50us", 50.0 / 1e6, ""},
      {"0.5ms", 0.5 / 1e3, ""},
      {"0.01s", 0.01, ""},
      {"0.01", 0.01, ""},
      {"1e-5", 1e-5, ""},
      {"50US", std::nullopt, "--dt `50US`" + kBadDt + "invalid float literal"},
      {"50us ", std::nullopt, "--dt `50us `" + kBadDt + "invalid float literal"},
      {"s", std::nullopt, "--dt `s`" + kBadDt + "cannot parse float from empty string"},
      {"", std::nullopt, "--dt ``" + kBadDt + "cannot parse float from empty string"},
      {"-50us", std::nullopt,
       "--dt `-50us` (during `--analysis emt` dt parse) must be a positive, finite time (got -50)"},
      {"0", std::nullopt, "--dt `0` (during `--analysis emt` dt parse) must be a positive, finite time (got 0)"},
      {"infms", std::nullopt,
       "--dt `infms` (during `--analysis emt` dt parse) must be a positive, finite time (got inf)"},
      {"nan", std::nullopt, "--dt `nan` (during `--analysis emt` dt parse) must be a positive, finite time (got NaN)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_emt_dt(c.text);
    if (c.step) {
      ASSERT_TRUE(r.ok()) << r.error().render();
      EXPECT_EQ(*r, *c.step);  // a division, bit for bit
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().render(), c.error);
    }
  }
}

// Covers each refusal of the step counter as well as the accepted edges: a span within the
// tolerance, and exactly 2000000 steps.
TEST(EmtSpan, StepCountAndRefusals) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The shared middle of the not-whole message. Each case puts the span, step and quotient before
  // it and the two nearest ends after it.
  const std::string e5 =
      " is not a whole number and the fixed-step backend does not truncate the last partial step (a silent "
      "truncation would be a silent fallback). Fix: move the tspan end to a multiple of dt (nearest: ";
  const std::string e4 =
      " (during `--analysis emt` tspan check) requires b > a (the run would have zero or negative length)";
  const std::string finite = " (during `--analysis emt` tspan check) must be finite";
  struct Case {
    double t0, t1, step;
    std::string want;  // the count, or the error
  };
  // The refusals also fix the order of the checks. A step of 0.3 over 0.1 gives about a third and
  // is reported as not whole, while 1e-12 over a step of 1 counts as zero steps and is reported as
  // too short. NaN fails the b > a check and so never gets the finiteness message.
  const std::vector<Case> cases = {
      {0, 1, 0.25, "4"},
      {0, 0.02, 50.0 / 1e6, "400"},
      {0, 1 + 1e-12, 0.25, "4"},  // within 1e-9 of a whole number
      {0, 1.1, 0.25,
       "--tspan 0,1.1 with --dt 0.25 (during `--analysis emt` tspan check) — (t1-t0)/dt = 4.4" + e5 + "1 or 1.25)."},
      {0, 0.1, 0.3,
       "--tspan 0,0.1 with --dt 0.3 (during `--analysis emt` tspan check) — (t1-t0)/dt = 0.33333333333333337" + e5 +
           "0 or 0.3)."},
      {0, 1e-12, 1,
       "--tspan 0,0.000000000001 with --dt 1 (during `--analysis emt` tspan check) — the span is shorter than one "
       "step; widen the tspan or shrink the dt"},
      {1, 1, 0.1, "--tspan 1,1" + e4},
      {2, 1, 0.1, "--tspan 2,1" + e4},
      {nan, 1, 0.1, "--tspan NaN,1" + e4},
      {0, inf, 0.1, "--tspan 0,inf" + finite},
      {-inf, 0, 0.1, "--tspan -inf,0" + finite},
      {0, 2, 1e-6, "2000000"},
      {0, 2.5, 1e-6,
       "--tspan 0,2.5 with --dt 0.000001 (during `--analysis emt` tspan check) — 2500000 steps exceed the limit of "
       "2000000 stored points; shorten the tspan or widen the dt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = emt_step_count(c.t0, c.t1, c.step);
    // Count and error are both turned into text, so one comparison covers either outcome and a
    // wrong outcome prints what came back.
    EXPECT_EQ(r ? std::to_string(*r) : r.error().render(), c.want);
  }
  // A span too long for any count saturates and still meets the limit.
  auto huge = emt_step_count(-1e308, 1e308, 1);
  ASSERT_FALSE(huge.ok());
  // Only the end is compared, because the start spells out both huge span ends.
  EXPECT_TRUE(huge.error().render().ends_with(
      " with --dt 1 (during `--analysis emt` tspan check) — 18446744073709551615 steps exceed the limit of 2000000 "
      "stored points; shorten the tspan or widen the dt"))
      << huge.error().render();
}

// Most calls break more than one rule at once, so the message that comes back shows which check
// runs first.
TEST(EmtCommand, OrderOfChecks) {
  const kivo_flat::flat::Flat flat;
  const std::vector<std::string> observe;
  // Every call here is expected to fail. The empty string returned on an unexpected success makes
  // the following text comparison fail too.
  auto run = [&](std::optional<std::string> dt, double t0, double t1) {
    auto r = cmd_simulate_emt(flat, "S", t0, t1, dt, observe, "hash", std::nullopt, std::nullopt);
    EXPECT_FALSE(r.ok());
    return r ? std::string() : r.error().render();
  };
  // No --dt is refused before the span is looked at.
  EXPECT_TRUE(run(std::nullopt, 2, 1).starts_with("--analysis emt (during `kivo simulate` flag validation) requires "
                                                  "--dt — "));
  // The span 2,1 is reversed here as well, so an error about `x` proves that the step text is
  // parsed before the span is checked.
  EXPECT_TRUE(run("x", 2, 1).starts_with("--dt `x` (during `--analysis emt` dt parse)"));
  // With a valid step the same reversed span is now the one reported, ahead of the empty model.
  EXPECT_TRUE(run("0.25s", 2, 1).starts_with("--tspan 2,1 (during"));
  // The network is lowered after the step checks; an empty model has no node.
  EXPECT_EQ(run("0.25s", 0, 1), "emf: netlist needs a ground node plus at least one other node");
}

// A 1 V source behind 1 ohm feeding 1 ohm to ground: node 2 holds 0.5 V.
kivo_flat::flat::Flat divider_flat() {
  kivo_flat::flat::Flat f;
  // The model itself is registered under the empty path, and each component below under its own
  // name.
  f.register_scope(std::vector<std::string>{}, "Div");
  auto add = [&](std::string name, std::string type, std::vector<std::pair<std::string, double>> params) {
    f.register_scope(std::vector<std::string>{name}, type);
    // A parameter is keyed by the interned path of component name and parameter name, such as v1
    // and then a.
    for (const auto& [p, v] : params) f.params.insert_or_assign(f.symbols.intern(std::vector<std::string>{name, p}), v);
  };
  // Node 0 is ground. The total resistance is 2 ohm, so 0.5 A flows through both resistors and the
  // voltage across r2 is 0.5 V.
  add("v1", "KIV_VSource", {{"a", 1}, {"b", 0}, {"kind", 0}, {"v", 1}});
  add("r1", "KIV_RBranch", {{"a", 1}, {"b", 2}, {"r", 1}});
  add("r2", "KIV_RBranch", {{"a", 2}, {"b", 0}, {"r", 1}});
  return f;
}

// 0.001 s at 0.25 ms gives 4 steps and 5 points. The observed list names node_v[2] twice and mixes
// two kinds, which shows that the columns array keeps the requested order and repeats, while the
// summaries are split by kind.
TEST(EmtCommand, DocumentAndObserveResolution) {
  const kivo_flat::flat::Flat flat = divider_flat();
  const std::vector<std::string> observe = {"node_v[2]", "r_i[1]", "node_v[2]"};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto r = cmd_simulate_emt(flat, "Div", 0, 0.001, std::string("0.25ms"), observe, "h", std::nullopt, std::nullopt);
  // The captures are ended before any assertion can leave the test, so a failure does not leave
  // the streams redirected.
  const std::string out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().render();
  ASSERT_TRUE(out.ends_with("}\n"));
  // Stops inside meta, just before the measured duration, which differs from run to run.
  const std::string head =
      R"({"analysis":"emt","apiVersion":"kivo.simulate/v1","bessInverter":{"bess_inj":{},"bess_p":{},"clipped":[]},)"
      R"("branchI":{"cs_i":{},"l_i":{},"r_i":{"columns":["r_i[1]"],"first":[0.5],"last":[0.5],"max":[0.5],)"
      R"("min":[0.5],"t":[0.0,0.001]},"rl_i":{},"src_i":{},"tf_i":{}},"columns":["node_v[2]","r_i[1]","node_v[2]"],)"
      R"("dt":0.00025,"inductionMachine":{"im_i":{},"im_omega":{},"im_slip":{},"im_te":{}},"meta":{"docHash":"h",)";
  EXPECT_EQ(out.substr(0, head.size()), head);
  // The second fixed stretch, from nodeV up to the timing values. Families the divider does not
  // have appear as {}.
  const std::string nodes =
      R"("nodeV":{"columns":["node_v[2]","node_v[2]"],"first":[0.5,0.5],"last":[0.5,0.5],"max":[0.5,0.5],)"
      R"("min":[0.5,0.5],"t":[0.0,0.001]},"points":5,"pvInverter":{"clipped":[],"pv_inj":{},"pv_p":{}},"steps":4,)"
      R"("switchEvents":[],"syncMachine":{"sm_delta":{},"sm_omega":{},"sm_pe":{}},"system":"Div","timing":{)";
  EXPECT_NE(out.find(nodes), std::string::npos) << out;
  EXPECT_NE(out.find(R"("symbolics":1,)"), std::string::npos);
  EXPECT_TRUE(out.ends_with(
      R"("tspan":[0.0,0.001],"units":{"bess_inj":"A","bess_p":"W","cs_i":"A","im_i":"A","im_omega":"rad/s",)"
      R"("im_slip":"1","im_te":"N*m","l_i":"A","node_v":"V","pv_inj":"A","pv_p":"W","r_i":"A","rl_i":"A",)"
      R"("sm_delta":"rad","sm_omega":"rad/s","sm_pe":"pu","src_i":"A","tf_i":"A"}})"
      "\n"))
      << out;

  // Nodes are numbered from 1, so with two nodes this is the first name past the end.
  const std::vector<std::string> misspelt = {"node_v[3]"};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto bad = cmd_simulate_emt(flat, "Div", 0, 0.001, std::string("0.25ms"), misspelt, "h", std::nullopt, std::nullopt);
  // A refused column must leave standard output empty, although the solver has already run by
  // then.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(bad.ok());
  // The list follows catalogue order, with nodes before branches, and shows nodes counted from 1
  // and the other families from 0.
  EXPECT_EQ(bad.error().render(),
            "--observe `node_v[3]` (during `--analysis emt` observe resolution) is not an EMT column — available "
            "columns: node_v[1], node_v[2], r_i[0], r_i[1], src_i[0]");
}

}  // namespace
}  // namespace kivo::cmd_emt
