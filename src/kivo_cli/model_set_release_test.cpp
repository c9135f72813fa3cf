// A run frees its document's model set once it is done with it: a large set
// on a helper thread while the run goes on, a small one at once. Either way
// the run must print the same thing, and a second run in the same process
// must not meet anything of the first one's set.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kivo_cli/dispatch.hpp"
#include "kivo_core/sink.hpp"

namespace kivo {
namespace {

using Json = nlohmann::json;

// A model of n variables; with `states`, each decays from i (Der(x_i) = -x_i),
// else each equals its number (x_i = i).
std::string document(size_t n, bool states) {
  std::string vars;
  std::string eqs;
  for (size_t i = 1; i <= n; ++i) {
    const std::string x = "x" + std::to_string(i);
    if (states) {
      vars += "<variable name=\"" + x + "\" role=\"state\" initial=\"" + std::to_string(i) + "\"/>";
      eqs += "<equation>Der(" + x + ") = -" + x + "</equation>";
    } else {
      vars += "<variable name=\"" + x + "\" initial=\"0\"/>";
      eqs += "<equation>" + x + " = " + std::to_string(i) + "</equation>";
    }
  }
  return R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="r"><modelTypes><modelType name="M">)"
         "<variables>" +
         vars + "</variables><equations>" + eqs +
         R"(</equations></modelType></modelTypes><systems><system name="S"><instances><instance name="m" type="M"/>)"
         "</instances></system></systems></kivo>";
}

struct Printed {
  int code = -1;
  std::string out;
};

// One in-process run of `kivo words... path`, its standard output with the
// duration (the one part that differs between runs) blanked.
Printed run(const std::vector<std::string>& words, const std::string& path) {
  std::vector<std::string> argv = {"kivo"};
  argv.insert(argv.end(), words.begin(), words.end());
  argv.insert(argv.begin() + 2, path);
  kivo_core::sink::Capture quiet;
  testing::internal::CaptureStdout();
  Printed r;
  r.code = kivo::main(argv);
  std::fflush(stdout);
  r.out = std::regex_replace(testing::internal::GetCapturedStdout(), std::regex(R"("durationMs":[-+.e0-9]+)"),
                             R"("durationMs":0)");
  return r;
}

TEST(ModelSetRelease, RunsPrintTheSameWhetherTheSetIsFreedAsideOrAtOnce) {
  struct Case {
    const char* name;
    size_t n;  // 3000 variables and equations are freed aside, 10 at once
    bool states;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"large steady", 3000, false, {"solve", "--json"}},
      {"small steady", 10, false, {"solve", "--json"}},
      {"large transient", 2100, true, {"simulate", "--method", "bdf", "--tspan", "0,1", "--steps", "1", "--json"}},
      {"small transient", 10, true, {"simulate", "--method", "bdf", "--tspan", "0,1", "--steps", "1", "--json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("kivo_model_set_release_" + std::to_string(::getpid()) + ".kivo");
    std::ofstream(path) << document(c.n, c.states);
    const Printed first = run(c.words, path.string());
    const Printed second = run(c.words, path.string());
    std::filesystem::remove(path);
    ASSERT_EQ(first.code, 0) << first.out.substr(0, 400);
    EXPECT_EQ(second.code, 0);
    EXPECT_EQ(first.out, second.out);
    const Json j = Json::parse(first.out);
    if (c.states) continue;
    // Every value is the one its equation gives, on its own variable.
    const Json& values = j["values"];
    ASSERT_EQ(values.size(), c.n);
    for (size_t i = 0; i < c.n; ++i) {
      ASSERT_EQ(values[i]["path"], "m.x" + std::to_string(i + 1));
      ASSERT_EQ(values[i]["value"].get<double>(), static_cast<double>(i + 1));
    }
  }
}

}  // namespace
}  // namespace kivo
