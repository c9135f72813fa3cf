#include "kivo_cli/cmd_mbdoe.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kivo::cmd_mbdoe {
namespace {

std::string list(const std::vector<std::string>& v) { return fmt::format("[{}]", fmt::join(v, "|")); }

// The request as one line, or the refusal.
std::string outcome(std::vector<std::string> words) {
  auto r = read_options(words);
  if (!r) return "error: " + r.error().render();
  return fmt::format("params={} outputs={} perturb={} sigma={}", list(r->params), list(r->outputs), r->perturb_rel,
                     r->sigma_noise);
}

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
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.words, " ")));
    EXPECT_EQ(outcome(c.words), c.want);
  }
}

TEST(MbdoeCommand, OptionsFirstThenTheInterimAnswer) {
  const kivo_flat::flat::Flat flat;
  const std::vector<std::string> bad = {"mbdoe", "--sigma", "two"};
  auto r = cmd_mbdoe(flat, "S", bad, false, "h");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().render(), "--sigma `two` must be a positive float");
  const std::vector<std::string> good = {"mbdoe", "--sigma", "2"};
  auto ok = cmd_mbdoe(flat, "S", good, true, "h");
  ASSERT_FALSE(ok.ok());
  EXPECT_EQ(ok.error().render(), "`kivo mbdoe` is not available yet in this build");
}

}  // namespace
}  // namespace kivo::cmd_mbdoe
