// End-to-end runs of `kivo tasks` on the documents of tests/e2e/tasks: text
// and JSON output against the expected files, the same at every job count.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// POSIX leaves this declaration to the program. It has to stay outside the unnamed namespace,
// where it would name a different variable with internal linkage and fail to link.
extern char** environ;

namespace {

namespace fs = std::filesystem;

const fs::path kDir = fs::path(KIVO_E2E_DIR) / "tasks";

// A file that cannot be opened reads as an empty string, so a missing expectation file shows up as
// a failed comparison rather than as an error of its own.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Ran {
  // Stays -1 when the program could not be started at all, a value no exit status or signal can
  // produce.
  int code = -1;
  std::string out, err;
};

Ran kivo(std::vector<std::string> args) {
  // Must come before the pointers are collected below: inserting moves the strings and would leave
  // `argv` dangling. For the same reason the arguments are taken by value, as posix_spawn wants
  // writable char pointers.
  args.insert(args.begin(), KIVO_BIN);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The process id keeps test processes running side by side apart. Calls within one process reuse
  // the name, which works because each call removes the directory at its end.
  const fs::path tmp = fs::temp_directory_path() / ("kivo_tasks_e2e_" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  const std::string out = (tmp / "out").string(), err = (tmp / "err").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Files rather than pipes take the output, so the child cannot block on a full pipe while this
  // process is still waiting for it.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Ran r;
  pid_t pid = 0;
  if (posix_spawn(&pid, KIVO_BIN, &fa, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal is reported the way shells do it: signal 11 gives 128 + 11 = 139.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = slurp(out);
  r.err = slurp(err);
  fs::remove_all(tmp);
  return r;
}

// The elapsed time is the one member that differs from run to run.
std::string masked(const std::string& json) {
  // The pattern expects exactly one space after the colon. Only the program's output passes
  // through here, so the expected JSON has to be stored with `"durationMs": 0`.
  return std::regex_replace(json, std::regex(R"("durationMs": [0-9]+)"), "\"durationMs\": 0");
}

// Numbers compare within 1e-9 (relative and absolute), every other
// character exactly; `where` names the first difference.
bool same_tokens(const std::string& a, const std::string& b, std::string& where) {
  static const std::regex number(R"(-?[0-9]+(\.[0-9]+)?(e-?[0-9]+)?)");
  // Splits into alternating text and number pieces, numbers marked with '#': "x=1.5;" becomes
  // "x=", "#1.5", ";". Empty text pieces are kept, so numbers sit at the odd positions in both
  // lists.
  auto tokens = [&](const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    for (auto it = std::sregex_iterator(s.begin(), s.end(), number); it != std::sregex_iterator(); ++it) {
      out.push_back(s.substr(at, static_cast<size_t>(it->position()) - at));
      out.push_back("#" + it->str());
      at = static_cast<size_t>(it->position() + it->length());
    }
    out.push_back(s.substr(at));
    return out;
  };
  const auto ta = tokens(a), tb = tokens(b);
  if (ta.size() != tb.size()) {
    where = "token count " + std::to_string(ta.size()) + " vs " + std::to_string(tb.size());
    return false;
  }
  for (size_t i = 0; i < ta.size(); ++i) {
    if (ta[i] == tb[i]) continue;
    if (ta[i][0] == '#' && tb[i][0] == '#') {
      const double x = std::stod(ta[i].substr(1)), y = std::stod(tb[i].substr(1));
      // Below magnitude 1 the bound is 1e-9 absolute, above it is relative: two values near
      // 2000000 may differ by 0.002.
      if (std::fabs(x - y) <= 1e-9 * std::max({1.0, std::fabs(x), std::fabs(y)})) continue;
    }
    where = "`" + ta[i] + "` vs `" + tb[i] + "`";
    return false;
  }
  return true;
}

TEST(TasksCommand, TextAndJsonAtEveryJobCount) {
  const std::string doc = (kDir / "plant.kivo").string();
  const std::string text = slurp(kDir / "plant.txt");
  const std::string json = slurp(kDir / "plant.json");
  std::string first_text, first_json;
  for (const char* jobs : {"1", "8"}) {
    SCOPED_TRACE(jobs);
    const Ran t = kivo({"tasks", doc, "--jobs", jobs});
    EXPECT_EQ(t.code, 0) << t.err;
    std::string where;
    EXPECT_TRUE(same_tokens(t.out, text, where)) << where << "\n" << t.out;
    const Ran j = kivo({"tasks", doc, "--json", "--jobs", jobs});
    EXPECT_EQ(j.code, 0) << j.err;
    EXPECT_TRUE(same_tokens(masked(j.out), json, where)) << where << "\n" << j.out;
    // The job count never changes a digit.
    if (first_text.empty()) {
      // The run with one job comes first and becomes the reference. The run with eight jobs must
      // then equal it exactly, without the tolerance granted against the stored files.
      first_text = t.out;
      first_json = masked(j.out);
    } else {
      EXPECT_EQ(t.out, first_text);
      EXPECT_EQ(masked(j.out), first_json);
    }
  }
}

TEST(TasksCommand, AFailingTaskStopsTheCommand) {
  const std::string doc = (kDir / "failing.kivo").string();
  for (const char* jobs : {"1", "8"}) {
    SCOPED_TRACE(jobs);
    const Ran t = kivo({"tasks", doc, "--jobs", jobs});
    EXPECT_EQ(t.code, 1);
    EXPECT_EQ(t.out, slurp(kDir / "failing.txt"));
    // Notes may come before the error; from the first "error: " on, the rest of stderr has to
    // match the stored text completely.
    const size_t at = t.err.find("error: ");
    ASSERT_NE(at, std::string::npos) << t.err;
    EXPECT_EQ(t.err.substr(at), slurp(kDir / "failing.err"));
    // JSON mode prints nothing of a failing run.
    const Ran j = kivo({"tasks", doc, "--json", "--jobs", jobs});
    EXPECT_EQ(j.code, 1);
    EXPECT_EQ(j.out, "");
  }
}

TEST(TasksCommand, NoTaskAfterTheEmptyEnvelope) {
  const Ran j = kivo({"tasks", (kDir / "empty.kivo").string(), "--json"});
  EXPECT_EQ(j.code, 1);
  // The envelope says "ok": true although the command fails, so a caller has to look at the exit
  // code to notice that nothing ran.
  EXPECT_EQ(j.out, "{\n  \"apiVersion\": \"kivo.tasks/v1\",\n  \"ok\": true,\n  \"tasks\": []\n}\n");
  EXPECT_NE(j.err.find("error: no matching task (during `kivo tasks` execution)"), std::string::npos) << j.err;
  const Ran t = kivo({"tasks", (kDir / "empty.kivo").string()});
  EXPECT_EQ(t.code, 1);
  EXPECT_EQ(t.out, "");
}

}  // namespace
