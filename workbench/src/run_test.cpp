// The run handler against fake `kivo` scripts.
#include "run.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <sstream>
#include <thread>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "json.hpp"
#include "test_support.hpp"

namespace kivo_vantle {
namespace {

using testing::leftover_run_folders;
using testing::write_script;

// The hash is a fixed filler, not the digest of the script, so a test can check that the reply
// repeats the configured value. Scripts take the action as $1 and the document's path as $2.
VantleConfig fake(const std::string& name, const std::string& body) {
  VantleConfig c;
  c.program_path = write_script(name, body);
  c.found = true;
  c.program_hash = std::string(64, 'a');
  return c;
}

// Runs the request in this process and parses the reply. A reply that is no JSON object is
// recorded as a failure with its raw text, but the caller goes on: fatal assertions need a void
// function. Text that does not parse comes back as a default JsonValue.
JsonValue reply_of(const std::string& body, const VantleConfig& config) {
  std::string text = handle_run(body, config);
  auto v = parse_json(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v ? *v : JsonValue{};
}

// Flattens a member to text so that one EXPECT_EQ serves strings, numbers and booleans. "<absent>"
// keeps a missing member apart from one that is null, but the string "true" and the boolean true
// look the same here.
std::string member(const JsonValue& v, const char* key) {
  const JsonValue* m = v.find(key);
  if (!m) return "<absent>";
  if (m->is_string()) return m->text;
  if (m->is_number()) return json_number(m->number);
  if (m->is_bool()) return m->boolean ? "true" : "false";
  if (m->kind == JsonValue::Kind::Null) return "null";
  return "<composite>";
}

TEST(RunHandler, FixedReplies) {
  VantleConfig echo = fake("echo-kivo", "echo \"$@\"\n");
  VantleConfig missing;
  missing.program_hash = "";
  const std::string invalid = R"({"ok":false,"error":"Invalid JSON request body"})";
  EXPECT_EQ(handle_run("[1,2]", echo), invalid);
  EXPECT_EQ(handle_run("\"text\"", echo), invalid);
  EXPECT_EQ(handle_run("", echo), invalid);
  EXPECT_EQ(handle_run("{\"action\":", echo), invalid);
  EXPECT_EQ(handle_run(R"({"action":"Solve","source":"<kivo/>"})", echo),
            R"({"ok":false,"exit_code":1,"stderr":"Unsupported action"})");
  EXPECT_EQ(leftover_run_folders(), 0);

  // With no program found, even the unsupported "Solve" gets the 127 reply, though the same action
  // gets "Unsupported action" when a program is there. The search result is therefore judged
  // before the action, and the source is still hashed.
  for (const char* action : {"check", "solve", "simulate", "Solve"}) {
    SCOPED_TRACE(action);
    std::string body = std::string(R"({"action":")") + action + R"(","source":"abc"})";
    std::string text = handle_run(body, missing);
    std::string head =
        R"({"ok":false,"exit_code":127,"duration_ms":0,"command":"","stdout":"","stderr":")"
        "未找到 kivo 可执行文件，请将 kivo.exe / kivo 放置于 kivo-vantle 同级目录或设置 KIVO_BIN。"
        R"(","kivo_bin_sha256":"","input_sha256":")" + sha256_hex("abc") + R"(","timestamp_utc":")";
    EXPECT_EQ(text.substr(0, head.size()), head);
    // The stamp changes from run to run, so it is checked by length alone: 20 characters, one
    // quote and one brace make 22.
    EXPECT_EQ(text.size(), head.size() + 22);  // the time stamp, its quote and the brace
  }
}

TEST(RunHandler, RequestMembersClampsAndDefaults) {
  struct Case {
    std::string body;
    std::string action, tspan;
    uint64_t steps;
    int timeout;
  };
  // Fractions are cut, not rounded (2.7 gives 2, 10.9 gives 10), and numbers in strings are
  // accepted. Negative steps become 0, 1e30 stops at 4294967295, and values of the wrong type,
  // such as steps true or action 7, leave the default. The timeout is pulled into 2..120. The
  // bound kMaxSteps is not applied at this stage; handle_run refuses such a request later.
  const Case cases[] = {
      {"{}", "check", "", 100, 30},
      {R"({"steps":0,"timeout_sec":1})", "check", "", 0, 2},
      {R"({"steps":-5,"timeout_sec":500})", "check", "", 0, 120},
      {R"({"steps":0.4,"timeout_sec":10.9})", "check", "", 0, 10},
      {R"({"steps":2.7,"timeout_sec":"7"})", "check", "", 2, 7},
      {R"({"steps":"50","tspan":"  0,5  "})", "check", "0,5", 50, 30},
      {R"({"steps":true,"tspan":"   ","action":7})", "check", "", 100, 30},
      {R"({"steps":1e30})", "check", "", 4294967295u, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The parsed value is dereferenced directly, so a new case must hold valid JSON.
    RunRequest r = read_run_request(*parse_json(c.body));
    EXPECT_EQ(r.action, c.action);
    EXPECT_EQ(r.tspan, c.tspan);
    EXPECT_EQ(r.steps, c.steps);
    EXPECT_EQ(r.timeout_sec, c.timeout);
  }
}

TEST(RunHandler, FileNamesAreCleaned) {
  struct Case {
    std::optional<std::string> in;
    const char* out;
  };
  // Each replaced character yields one underscore, not one per byte: the two Chinese characters
  // take six bytes in UTF-8 but give "__". Dots stay while slashes go, which keeps "../../evil" a
  // single path component. The suffix test is case-sensitive, so "model.KIVO" gains a second
  // ending, while "d.kivo" does not.
  const Case cases[] = {
      {"../../evil", ".._.._evil.kivo"}, {"模型.kivo", "__.kivo"},    {"", ".kivo"},
      {"model.KIVO", "model.KIVO.kivo"}, {std::nullopt, "model.kivo"}, {"a b/c\\d.kivo", "a_b_c_d.kivo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(sanitize_filename(c.in), c.out);
  }
}

TEST(RunHandler, ArgumentsAndDisplayCommands) {
  // The fake prints one argument per line and the document it was given.
  VantleConfig echo = fake("args-kivo", "for a in \"$@\"; do echo \"[$a]\"; done\ncat \"$2\"\n");
  struct Case {
    std::string body, command, args;
  };
  // The command shown to the user differs from the real arguments: it names the bare file instead
  // of its full path and leaves out --json. That flag goes to solve and simulate but not to check.
  // A blank tspan or steps of 0 drops its option altogether, so the program's own default applies.
  const Case cases[] = {
      {R"({"source":"doc","filename":"../x"})", "kivo check .._x.kivo", "[check]\n[DIR/.._x.kivo]\ndoc"},
      {R"({"action":"solve","source":"S"})", "kivo solve model.kivo", "[solve]\n[DIR/model.kivo]\n[--json]\nS"},
      {R"({"action":"simulate","tspan":" 0,5 ","steps":2.7})", "kivo simulate model.kivo --tspan 0,5 --steps 2",
       "[simulate]\n[DIR/model.kivo]\n[--tspan]\n[0,5]\n[--steps]\n[2]\n[--json]\n"},
      {R"({"action":"simulate","tspan":"  ","steps":0})", "kivo simulate model.kivo",
       "[simulate]\n[DIR/model.kivo]\n[--json]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    JsonValue r = reply_of(c.body, echo);
    EXPECT_EQ(member(r, "ok"), "true");
    EXPECT_EQ(member(r, "command"), c.command);
    std::string out = member(r, "stdout");
    // The run folder's name is random in its last part; show it as DIR.
    size_t start = out.find('/');
    // The first slash in the output begins the absolute document path, and the first one after the
    // folder's prefix ends the folder name. What lies between is replaced by DIR. The action
    // printed before the path must therefore contain no slash.
    size_t end = out.find('/', out.find("tovn-kivo-vantle-"));
    ASSERT_NE(start, std::string::npos);
    std::string folder = out.substr(start, end - start);
    // The handler runs inside the test process, so the process id in the folder name is the test's
    // own.
    EXPECT_NE(folder.find("/tovn-kivo-vantle-" + std::to_string(::getpid()) + "-"), std::string::npos);
    out.replace(start, end - start, "DIR");
    EXPECT_EQ(out, c.args);
    EXPECT_EQ(member(r, "input_sha256").size(), 64u);
  }
  EXPECT_EQ(leftover_run_folders(), 0);
}

TEST(RunHandler, FullReplyOfAFailingCheck) {
  // Standard error is searched first, but its tag has no closing bracket and does not count. The
  // search then falls through to standard output and finds KIVO-P110 there.
  VantleConfig c = fake("check-kivo",
                        "echo '    summary: errors=1 warnings=0 models=1 systems=1 types=0 portTypes=0 units=0 "
                        "functions=0 five_level=BAD'\necho '[KIVO-V001 unclosed' >&2\necho '[KIVO-P110] bad port' \n"
                        "exit 1\n");
  std::string text = handle_run(R"({"action":"check","source":"x"})", c);
  JsonValue r = *parse_json(text);
  std::string expected_tail =
      R"("error_code":"KIVO-P110","check_summary":{"errors":1,"warnings":0,"models":1,"systems":1,"types":0,)"
      R"("portTypes":0,"units":0,"functions":0,"five_level":"BAD"},"solve_meta":null,"steady_vars":[],"series":null,)"
      R"("output_truncated":false})";
  // The duration and the time stamp vary, so the reply is compared at its two ends, which also
  // fixes the order of the members there. A check leaves the solve and simulate members null or
  // empty, but present.
  EXPECT_EQ(text.substr(text.size() - expected_tail.size()), expected_tail);
  const std::string head = R"({"ok":false,"action":"check","exit_code":1,"duration_ms":)";
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(member(r, "stderr"), "[KIVO-V001 unclosed\n");
  EXPECT_EQ(member(r, "timed_out"), "false");
  EXPECT_EQ(member(r, "kivo_bin_sha256"), std::string(64, 'a'));
}

TEST(RunHandler, ParsedSolveAndSimulateReplaceTheRawOutput) {
  VantleConfig c = fake("json-kivo",
                        "if [ \"$1\" = solve ]; then\n"
                        "  echo '{\"system\":\"P\",\"unknowns\":2,\"meta\":{\"residual\":null},\"values\":"
                        "[{\"path\":\"a.x\",\"unit\":\"m\",\"value\":1.5}]}'\n"
                        "else\n"
                        "  echo '{\"system\":\"P\",\"columns\":[\"a.x\"],\"t\":[0,1],\"rows\":[[1],[2]]}'\n"
                        "fi\n");
  // The raw JSON is replaced by a readable table. The fake's meta holds nothing but a null
  // residual, so newton, 0 iterations and 0.0 ms are the defaults filled in for missing members.
  // The count of 2 unknowns comes from its own member, not from the single value listed.
  JsonValue s = reply_of(R"({"action":"solve"})", c);
  EXPECT_EQ(member(s, "stdout"),
            "system: P (2 unknowns, method=newton, iterations=0, residual=null, engine=0.0 ms)\n"
            "  a.x                              1.50000000e0  [m]\n");
  ASSERT_TRUE(s.find("solve_meta")->is_object());
  EXPECT_EQ(member(*s.find("solve_meta"), "residual"), "null");
  EXPECT_EQ(s.find("steady_vars")->items.size(), 1u);
  EXPECT_EQ(member(s, "series"), "null");

  JsonValue m = reply_of(R"({"action":"simulate"})", c);
  ASSERT_TRUE(m.find("series")->is_object());
  // Two times and two rows were printed, hence two steps.
  EXPECT_EQ(member(*m.find("series"), "step_count"), "2");
  EXPECT_EQ(member(m, "solve_meta"), "null");
}

TEST(RunHandler, LongOutputIsCutWithANote) {
  // 300,000 bytes of standard output from a check: the first 200,000 kept.
  VantleConfig c = fake("long-kivo", "printf 'x'; head -c 299999 /dev/zero | tr '\\0' 'y'\n");
  JsonValue r = reply_of(R"({"action":"check"})", c);
  std::string out = member(r, "stdout");
  EXPECT_EQ(out.size(), 200000 + std::string("\n... [output truncated: 300000 total bytes]").size());
  EXPECT_EQ(out.substr(200000), "\n... [output truncated: 300000 total bytes]");

  // The text is 4 bytes long, with the accented letter in bytes 2 and 3. A limit of 2 would split
  // it, so the cut falls back to 1 byte; a limit of 3 keeps it whole. The literal is written in
  // two pieces because a hex escape would otherwise swallow the "b" as another digit.
  EXPECT_EQ(truncate_output("a\xC3\xA9" "b", 2), "a\n... [output truncated: 4 total bytes]");
  EXPECT_EQ(truncate_output("a\xC3\xA9" "b", 3), "a\xC3\xA9\n... [output truncated: 4 total bytes]");
  EXPECT_EQ(truncate_output("abc", 3), "abc");
  // The text fits the limit, yet the note appears because the total says that 4997 bytes were
  // already dropped before this call.
  EXPECT_EQ(truncate_output("abc", 10, 5000), "abc\n... [output truncated: 5000 total bytes]");
}

// Reads the state letter from Linux's /proc stat line. The process name stands in parentheses and
// may itself contain one, so the search runs from the right; the state follows after one space. A
// zombie counts as dead, since a killed orphan can linger until its new parent reaps it.
bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

TEST(RunHandler, TimeOutKillsTheWholeGroup) {
  const std::string pid_file = (testing::scratch_dir() / "grandchild.pid").string();
  // The background sleep stays in the script's process group, so it dies only if the whole group
  // is signalled and not just the direct child. Its pid goes to a file because the reply cannot
  // carry it.
  VantleConfig c = fake("slow-kivo", "echo partial >&2\nsleep 30 &\necho $! > " + pid_file + "\nsleep 30\n");
  JsonValue r = reply_of(R"({"action":"solve","timeout_sec":1})", c);
  EXPECT_EQ(member(r, "exit_code"), "124");
  EXPECT_EQ(member(r, "timed_out"), "true");
  EXPECT_EQ(member(r, "ok"), "false");
  // The requested limit of 1 second is raised to the minimum of 2, which shows both in the
  // duration and in the message.
  EXPECT_GE(r.find("duration_ms")->number, 2000);
  EXPECT_LT(r.find("duration_ms")->number, 4000);
  EXPECT_EQ(member(r, "stderr"), "partial\n\n[timeout] Process exceeded 2s limit and was terminated.");
  EXPECT_EQ(member(r, "solve_meta"), "null");
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  // The signal takes effect asynchronously, so the grandchild gets up to about a second (100 polls
  // of 10 ms) to disappear.
  for (int i = 0; i < 100 && process_alive(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(process_alive(grandchild));
  EXPECT_EQ(leftover_run_folders(), 0);
}

TEST(RunHandler, ABackgroundChildDoesNotHoldTheReply) {
  // The sleep inherits the output pipes and keeps them open after the script exits. A handler that
  // read to end of file would answer after 30 seconds; the reply must follow the child's exit
  // instead.
  VantleConfig c = fake("bg-kivo", "sleep 30 &\necho done\n");
  auto start = std::chrono::steady_clock::now();
  JsonValue r = reply_of(R"({"action":"check"})", c);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(member(r, "stdout"), "done\n");
  EXPECT_LT(ms, 5000);
}

TEST(RunHandler, SpawnFailureAndSignals) {
  VantleConfig c = fake("not-exec", "echo never\n");
  ::chmod(c.program_path.c_str(), 0644);
  JsonValue r = reply_of(R"({"action":"check"})", c);
  EXPECT_EQ(member(r, "exit_code"), "-1");
  EXPECT_EQ(member(r, "stderr"), "Failed to spawn " + c.program_path + ": Permission denied");
  EXPECT_EQ(member(r, "stdout"), "");

  // Death by a signal is reported as 128 plus its number, as shells do: 128 + 9 = 137.
  VantleConfig k = fake("killed-kivo", "kill -9 $$\n");
  EXPECT_EQ(member(reply_of(R"({"action":"check"})", k), "exit_code"), "137");
}

TEST(RunHandler, ConcurrentRunsUseTheirOwnFoldersAtMostFourAtOnce) {
  // Each fake run marks its start and end in a shared log; at most four may
  // overlap, the others wait for a free place.
  const std::string log = (testing::scratch_dir() / "overlap.log").string();
  std::filesystem::remove(log);
  // The start mark is written after the run got its place and the end mark before it gives it up.
  // The logged overlap can therefore fall short of the true one but never exceed it, so the limit
  // check below does not fail by chance.
  VantleConfig c = fake("dir-kivo", "echo + >> " + log + "\nsleep 0.3\necho - >> " + log + "\ndirname \"$2\"\n");
  std::vector<std::string> folders(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < folders.size(); ++i) {
    // The index is captured by value because the loop changes it; each thread then writes its own
    // element, so the vector needs no lock.
    threads.emplace_back([&, i] { folders[i] = member(reply_of(R"({"action":"check"})", c), "stdout"); });
  }
  for (auto& t : threads) t.join();
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(std::unique(folders.begin(), folders.end()), folders.end());
  for (const auto& f : folders) EXPECT_NE(f.find("tovn-kivo-vantle-"), std::string::npos) << f;
  EXPECT_EQ(leftover_run_folders(), 0);
  std::ifstream in(log);
  std::string mark;
  int depth = 0, deepest = 0, starts = 0;
  // Replays the log as a counter: "+ + - +" gives depths 1, 2, 1, 2 and a deepest value of 2.
  while (in >> mark) {
    depth += mark == "+" ? 1 : -1;
    starts += mark == "+";
    deepest = std::max(deepest, depth);
  }
  EXPECT_EQ(starts, 6);
  EXPECT_LE(deepest, kMaxConcurrentRuns);
  EXPECT_GT(deepest, 1);  // they did run side by side
}

}  // namespace
}  // namespace kivo_vantle

namespace kivo_vantle {
namespace {

TEST(RunHandler, TheChildWorksInTheRunsOwnFolder) {
  // Relative outputs land in the run's folder, never in the workbench's own.
  VantleConfig c = fake("cwd-kivo", "pwd -P\ndirname \"$2\"\necho out > relative-output.txt\nls\n");
  JsonValue r = reply_of(R"({"action":"check","filename":"m.kivo"})", c);
  std::string out = member(r, "stdout");
  std::istringstream lines(out);
  std::string cwd, folder, listing;
  std::getline(lines, cwd);
  std::getline(lines, folder);
  // A listing contains no NUL byte, so this reads all the remaining lines at once, newlines
  // included.
  std::getline(lines, listing, '\0');
  // The script prints its physical directory, so the scratch path is resolved through symbolic
  // links before the two are compared.
  EXPECT_EQ(cwd, std::filesystem::canonical(testing::scratch_dir()).string() +
                     folder.substr(folder.rfind('/')));
  EXPECT_NE(folder.find("tovn-kivo-vantle-"), std::string::npos) << out;
  EXPECT_EQ(listing, "m.kivo\nrelative-output.txt\n");
  EXPECT_FALSE(std::filesystem::exists("relative-output.txt"));
  EXPECT_EQ(leftover_run_folders(), 0);
}

TEST(RunHandler, ADetachedGrandchildHoldsNeitherTheReplyNorThePlace) {
  // A process in a session of its own escapes the group kill and keeps both
  // pipes open; the reply comes at the child's end (or the limit) all the same.
  const std::string pid_file = (testing::scratch_dir() / "detached.pid").string();
  struct Case {
    const char* name;
    const char* detached;  // what the detached process runs
    std::string tail;      // what the child does after starting it
    const char* body;
    int max_ms;
  };
  // The time limits leave a margin over the child's own end: about at once for the first and third
  // case, 2 seconds for the second. The third never lets the pipe run dry, so a reader that waits
  // for a quiet moment would not stop.
  const Case cases[] = {
      {"detached-exit", "sleep 30", "echo done\n", R"({"action":"check"})", 1500},
      {"detached-limit", "sleep 30", "echo done\nsleep 30\n", R"({"action":"check","timeout_sec":2})", 3500},
      // One that keeps writing as fast as it can.
      {"detached-writer", "yes >&2", "echo done\n", R"({"action":"check"})", 2000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A pid left from the previous case would end the script's wait loop too early and give the
    // test a stale process to kill.
    std::filesystem::remove(pid_file);
    // The inner shell writes its pid and then uses exec, so the pid stays valid for the
    // long-running command. The script waits for that file before going on, which ensures the
    // process is already in its own session when the group is killed.
    VantleConfig c = fake(k.name, "setsid sh -c 'echo $$ > " + pid_file + "; exec " + k.detached + "' &\n" +
                                      "while [ ! -s " + pid_file + " ]; do sleep 0.01; done\n" + k.tail);
    auto start = std::chrono::steady_clock::now();
    JsonValue r = reply_of(k.body, c);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(ms, k.max_ms);
    EXPECT_EQ(member(r, "stdout"), "done\n");
    std::ifstream in(pid_file);
    pid_t detached = 0;
    in >> detached;
    ASSERT_GT(detached, 0);
    ::kill(detached, SIGKILL);
  }
  // All four places are free again: four runs side by side finish at once.
  VantleConfig quick = fake("quick-kivo", "sleep 0.2\necho ok\n");
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < kMaxConcurrentRuns; ++i) threads.emplace_back([&] { reply_of(R"({"action":"check"})", quick); });
  for (auto& t : threads) t.join();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(), 1000);
}

// On Linux the value is in KiB. It is a high-water mark that never falls, so a difference shows
// just the growth beyond any earlier peak. Child processes are not included.
long peak_rss_kb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(RunHandler, OutputCutByTheCaptureCapIsAFailedRun) {
  // 70 MB of a simulate result that exits 0: the kept part is no result.
  VantleConfig c = fake("flood-kivo", "printf '{\"system\":\"S\",\"columns\":[\"x\"],\"t\":['\n"
                                      "head -c 70000000 /dev/zero | tr '\\0' '1'\necho done-on-stderr >&2\n");
  long before = peak_rss_kb();
  JsonValue r = reply_of(R"({"action":"simulate","steps":2000})", c);
  long grown_mb = (peak_rss_kb() - before) / 1024;
  // The exit code stays 0 as the child gave it, but ok turns false: success needs complete output
  // as well.
  EXPECT_EQ(member(r, "ok"), "false");
  EXPECT_EQ(member(r, "exit_code"), "0");
  EXPECT_EQ(member(r, "output_truncated"), "true");
  EXPECT_EQ(member(r, "series"), "null");
  std::string err = member(r, "stderr");
  EXPECT_EQ(err.substr(0, err.find('\n')),
            "[output truncated] Standard output exceeded 64 MiB (70000035 bytes); the result is incomplete and was not read.");
  EXPECT_NE(err.find("done-on-stderr"), std::string::npos);
  std::string out = member(r, "stdout");
  const std::string note = "\n... [output truncated: 70000035 total bytes]";
  EXPECT_EQ(out.substr(out.size() - note.size()), note);
  EXPECT_EQ(out.size(), kReplyStdoutLimit + note.size());
  // The kept 64 MiB and the reply built from it, not a copy per stage (a
  // 70 MB output once grew the process by over 700 MB); the margin covers
  // the reader threads' own allocations.
  EXPECT_LT(grown_mb, 160) << grown_mb;

  // Under the cap nothing is marked.
  VantleConfig small = fake("small-kivo", "echo fine\n");
  EXPECT_EQ(member(reply_of(R"({"action":"check"})", small), "output_truncated"), "false");
}

TEST(RunHandler, StepsAreBoundedByTheServer) {
  VantleConfig c = fake("steps-kivo", "echo \"$@\"\n");
  struct Case {
    const char* body;
    std::string stderr_text;
  };
  // The bound is inclusive and is applied after conversion, so the string "2001" is refused like a
  // number. It concerns simulate alone; a check with a million steps runs normally.
  for (const Case& k : {Case{R"({"action":"simulate","steps":2000})", ""},
                        Case{R"({"action":"simulate","steps":"2001"})", "Steps 2001 exceed the limit of 2000"},
                        Case{R"({"action":"simulate","steps":1000000})", "Steps 1000000 exceed the limit of 2000"},
                        Case{R"({"action":"check","steps":1000000})", ""}}) {
    SCOPED_TRACE(k.body);
    JsonValue r = reply_of(k.body, c);
    EXPECT_EQ(member(r, "stderr"), k.stderr_text);
    EXPECT_EQ(member(r, "ok"), k.stderr_text.empty() ? "true" : "false");
  }
}

TEST(RunHandler, StandardErrorAfterATimeOutIsCutLikeAnyOther) {
  VantleConfig c = fake("noisy-slow-kivo", "head -c 300000 /dev/zero | tr '\\0' 'e' >&2\nsleep 30\n");
  JsonValue r = reply_of(R"({"action":"check","timeout_sec":2})", c);
  EXPECT_EQ(member(r, "timed_out"), "true");
  // The output is cut first and the timeout message is added afterwards, so the message survives
  // however much the child wrote.
  EXPECT_EQ(member(r, "stderr"), std::string(kReplyStderrLimit, 'e') + "\n... [output truncated: 300000 total bytes]" +
                                     "\n[timeout] Process exceeded 2s limit and was terminated.");
}

// Runs of a fake `kivo` that wait until the gate file exists.
struct GatedRuns {
  // Creating this file releases all the waiting scripts at once.
  std::string gate = (testing::scratch_dir() / "gate").string();
  std::string log = (testing::scratch_dir() / "gated.log").string();
  VantleConfig config;
  std::vector<std::thread> threads;
  std::vector<std::string> replies;

  // The replies are sized beforehand because threads write into them by index, and growth would
  // move the elements. Both files must go before the first start: an old gate would let runs
  // straight through, and old log lines would inflate started().
  GatedRuns() : replies(16) {
    std::filesystem::remove(gate);
    std::filesystem::remove(log);
    config = fake("gated-kivo", "echo start >> " + log + "\nwhile [ ! -e " + gate + " ]; do sleep 0.01; done\necho ran\n");
  }
  // The id is put into the JSON unescaped, so it must be plain text. The thread keeps a pointer to
  // this object, which must not move while runs are in progress.
  void start(size_t i, const std::string& id, std::function<bool()> gone = {}) {
    threads.emplace_back([this, i, id, gone] {
      replies[i] = handle_run(R"({"action":"check","run_id":")" + id + "\"}", config, gone);
    });
  }
  // Counts starts since construction, not runs in flight; a finished or killed run stays counted.
  int started() {
    std::ifstream in(log);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) ++n;
    return n;
  }
  // Gives up silently after about 5 seconds, as wait_state does, so callers check the result
  // themselves where it matters.
  void wait_started(int n) {
    for (int i = 0; i < 500 && started() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void wait_state(const std::string& id, const std::string& state) {
    for (int i = 0; i < 500 && run_queue_state(id) != state; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Opens the gate before joining, or the threads would wait for their runs to time out. This also
  // covers a test that leaves early, since destroying a joinable thread ends the process.
  ~GatedRuns() {
    std::ofstream(gate).put('x');
    for (auto& t : threads) t.join();
  }
};

TEST(RunQueue, WaitingRunsKnowHowManyAreAhead) {
  GatedRuns g;
  for (size_t i = 0; i < 4; ++i) g.start(i, "r" + std::to_string(i));
  g.wait_started(4);
  g.start(4, "fifth");
  // The fifth run must be seen in line before the sixth is started; two threads launched together
  // could queue in either order. "ahead" counts waiting runs alone, so it is 0 here despite four
  // running.
  g.wait_state("fifth", R"({"state":"waiting","ahead":0,"running":4})");
  g.start(5, "sixth");
  g.wait_state("sixth", R"({"state":"waiting","ahead":1,"running":4})");
  EXPECT_EQ(run_queue_state("fifth"), R"({"state":"waiting","ahead":0,"running":4})");
  EXPECT_EQ(run_queue_state("sixth"), R"({"state":"waiting","ahead":1,"running":4})");
  EXPECT_EQ(run_queue_state("r2"), R"({"state":"running"})");
  EXPECT_EQ(run_queue_state("nobody"), R"({"state":"unknown"})");
  EXPECT_EQ(run_queue_state(""), R"({"state":"unknown"})");
  EXPECT_EQ(handle_queue(R"({"run_id":"sixth"})"), R"({"state":"waiting","ahead":1,"running":4})");
  EXPECT_EQ(handle_queue("[]"), R"({"ok":false,"error":"Invalid JSON request body"})");
  EXPECT_EQ(g.started(), 4);
  std::ofstream(g.gate).put('x');
  for (auto& t : g.threads) t.join();
  // The threads are already joined, and the destructor would otherwise join them a second time,
  // which throws.
  g.threads.clear();
  for (size_t i = 0; i < 6; ++i) EXPECT_NE(g.replies[i].find("\"stdout\":\"ran\\n\""), std::string::npos) << i;
  // A finished run is forgotten, so its id reads the same as one never seen.
  EXPECT_EQ(run_queue_state("sixth"), R"({"state":"unknown"})");
  EXPECT_EQ(g.started(), 6);
}

TEST(RunQueue, RunsWhoseClientWentAwayAreEnded) {
  GatedRuns g;
  // A running run: its child is killed soon after the client goes.
  std::atomic<bool> gone{false};
  g.start(0, "abandoned", [&] { return gone.load(); });
  for (size_t i = 1; i < 4; ++i) g.start(i, "r" + std::to_string(i));
  g.wait_started(4);
  // A waiting run whose client has gone leaves the line and never starts.
  std::atomic<bool> waiter_gone{false};
  g.start(4, "waiter", [&] { return waiter_gone.load(); });
  g.wait_state("waiter", R"({"state":"waiting","ahead":0,"running":4})");
  waiter_gone = true;
  // The gate is still shut and all four places are taken, so the waiter can leave the line only
  // because its client is gone.
  g.wait_state("waiter", R"({"state":"unknown"})");
  EXPECT_EQ(run_queue_state("waiter"), R"({"state":"unknown"})");

  auto start = std::chrono::steady_clock::now();
  gone = true;
  g.wait_state("abandoned", R"({"state":"unknown"})");
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(), 1000);
  EXPECT_EQ(run_queue_state("abandoned"), R"({"state":"unknown"})");
  // Its place went to the next run in line.
  g.start(5, "next");
  // Four first starts plus this one make 5. The waiter adds no line to the log; had it run too,
  // the count would reach 6.
  g.wait_started(5);
  EXPECT_EQ(g.started(), 5);
  std::ofstream(g.gate).put('x');
  // The flags are declared after the fixture and so are destroyed before it. Joining here keeps
  // the run threads from asking a callback whose flag no longer exists.
  for (auto& t : g.threads) t.join();
  g.threads.clear();
  EXPECT_EQ(g.replies[4], R"({"ok":false,"error":"client gone"})");
  EXPECT_EQ(g.replies[5].find("\"stdout\":\"ran\\n\"") != std::string::npos, true);
  EXPECT_EQ(g.replies[0].find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(leftover_run_folders(), 0);
}

}  // namespace
}  // namespace kivo_vantle
