// End-to-end tests of how the commands treat the user's files: an output
// that names an input, icon sources, symbolic links and library roots.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.hpp"

namespace {

using kivo_e2e::Cli;
using kivo_e2e::lines;
using kivo_e2e::Outcome;
using kivo_e2e::slurp;
namespace fs = std::filesystem;

// Every writing command refuses an output that is its input, however the
// path is spelled (as given, "./", a symbolic link, a hard link), and the
// document keeps every byte.
TEST_F(Cli, AnOutputThatIsTheInputIsRefused) {
  const std::string original = slurp(std::string(KIVO_EXAMPLES) + "/emt-breaker.kivo");
  write("d.kivo", original);
  write("w.dat", original);
  fs::create_symlink("d.kivo", dir_ / "alias.kivo");
  fs::create_hard_link(dir_ / "d.kivo", dir_ / "hard.md");
  const std::vector<std::string> emt = {"--analysis", "emt", "--dt", "50us", "--tspan", "0,0.1"};
  auto simulate = [&](const std::string& file, std::vector<std::string> extra) {
    std::vector<std::string> a = {"simulate", file};
    a.insert(a.end(), emt.begin(), emt.end());
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  struct Case {
    std::vector<std::string> args;
    std::string refused;  // the option and output the message names
  };
  const std::vector<Case> cases = {
      {{"codegen", "d.kivo", "-o", "d.kivo"}, "-o d.kivo"},
      {{"codegen", "d.kivo", "--build", "-o", "./d.kivo"}, "-o ./d.kivo"},
      {{"bundle", "d.kivo", "--apply", "-o", "d.kivo"}, "-o d.kivo"},
      {{"bundle", "d.kivo", "--apply", "-o", "alias.kivo"}, "-o alias.kivo"},
      {simulate("d.kivo", {"--export-pscad-csv", "d.kivo"}), "--export-pscad-csv d.kivo"},
      {simulate("w.dat", {"--export-comtrade", "w"}), "--export-comtrade w.dat"},
      {{"export", "d.kivo", "--to", "csv", "-o", "alias.kivo"}, "-o alias.kivo"},
      {{"report", "d.kivo", "--out", "hard.md"}, "--out hard.md"},
      {{"report", "d.kivo", "--csv", "d.kivo"}, "--csv d.kivo"},
      {{"report", "d.kivo", "--plot", (dir_ / "d.kivo").string()}, "--plot " + (dir_ / "d.kivo").string()},
      {{"icon", "d.kivo", "-o", "d.kivo"}, "-o d.kivo"},
      {{"format", "d.kivo", "-o", "alias.kivo"}, "-o alias.kivo"},
  };
  for (const Case& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.code, 1) << c.args[0] << " " << c.refused << "\n" << r.err << r.out;
    EXPECT_NE((r.err + r.out).find("refusing to write " + c.refused + ": it is the input file"), std::string::npos)
        << c.refused << "\n" << r.err << r.out;
    EXPECT_EQ(slurp(dir_ / "d.kivo"), original) << c.refused;
    EXPECT_EQ(slurp(dir_ / "w.dat"), original) << c.refused;
    EXPECT_TRUE(fs::is_symlink(dir_ / "alias.kivo")) << c.refused;
  }
  EXPECT_FALSE(fs::exists(dir_ / "w.cfg"));
  // A different output is written as before.
  const Outcome ok = run({"format", "d.kivo", "-o", "copy.kivo"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_TRUE(fs::exists(dir_ / "copy.kivo"));
}

}  // namespace
