// The run handler against fake `kivo` scripts.
#include "run.hpp"

#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "json.hpp"
#include "test_support.hpp"

namespace kivo_vantle {
namespace {

using testing::leftover_run_folders;
using testing::write_script;

VantleConfig fake(const std::string& name, const std::string& body) {
  VantleConfig c;
  c.program_path = write_script(name, body);
  c.found = true;
  c.program_hash = std::string(64, 'a');
  return c;
}

JsonValue reply_of(const std::string& body, const VantleConfig& config) {
  std::string text = handle_run(body, config);
  auto v = parse_json(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v ? *v : JsonValue{};
}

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

  for (const char* action : {"check", "solve", "simulate", "Solve"}) {
    SCOPED_TRACE(action);
    std::string body = std::string(R"({"action":")") + action + R"(","source":"abc"})";
    std::string text = handle_run(body, missing);
    std::string head =
        R"({"ok":false,"exit_code":127,"duration_ms":0,"command":"","stdout":"","stderr":")"
        "未找到 kivo 可执行文件，请将 kivo.exe / kivo 放置于 kivo-vantle 同级目录或设置 KIVO_BIN。"
        R"(","kivo_bin_sha256":"","input_sha256":")" + sha256_hex("abc") + R"(","timestamp_utc":")";
    EXPECT_EQ(text.substr(0, head.size()), head);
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
    size_t end = out.find('/', out.find("tovn-kivo-vantle-"));
    ASSERT_NE(start, std::string::npos);
    std::string folder = out.substr(start, end - start);
    EXPECT_NE(folder.find("/tovn-kivo-vantle-" + std::to_string(::getpid()) + "-"), std::string::npos);
    out.replace(start, end - start, "DIR");
    EXPECT_EQ(out, c.args);
    EXPECT_EQ(member(r, "input_sha256").size(), 64u);
  }
  EXPECT_EQ(leftover_run_folders(), 0);
}

TEST(RunHandler, FullReplyOfAFailingCheck) {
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

  EXPECT_EQ(truncate_output("a\xC3\xA9" "b", 2), "a\n... [output truncated: 4 total bytes]");
  EXPECT_EQ(truncate_output("a\xC3\xA9" "b", 3), "a\xC3\xA9\n... [output truncated: 4 total bytes]");
  EXPECT_EQ(truncate_output("abc", 3), "abc");
  EXPECT_EQ(truncate_output("abc", 10, 5000), "abc\n... [output truncated: 5000 total bytes]");
}

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

TEST(RunHandler, TimeOutKillsTheWholeGroup) {
  const std::string pid_file = (testing::scratch_dir() / "grandchild.pid").string();
  VantleConfig c = fake("slow-kivo", "echo partial >&2\nsleep 30 &\necho $! > " + pid_file + "\nsleep 30\n");
  JsonValue r = reply_of(R"({"action":"solve","timeout_sec":1})", c);
  EXPECT_EQ(member(r, "exit_code"), "124");
  EXPECT_EQ(member(r, "timed_out"), "true");
  EXPECT_EQ(member(r, "ok"), "false");
  EXPECT_GE(r.find("duration_ms")->number, 2000);
  EXPECT_LT(r.find("duration_ms")->number, 4000);
  EXPECT_EQ(member(r, "stderr"), "partial\n\n[timeout] Process exceeded 2s limit and was terminated.");
  EXPECT_EQ(member(r, "solve_meta"), "null");
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  for (int i = 0; i < 100 && process_alive(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(process_alive(grandchild));
  EXPECT_EQ(leftover_run_folders(), 0);
}

TEST(RunHandler, ABackgroundChildDoesNotHoldTheReply) {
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

  VantleConfig k = fake("killed-kivo", "kill -9 $$\n");
  EXPECT_EQ(member(reply_of(R"({"action":"check"})", k), "exit_code"), "137");
}

TEST(RunHandler, ConcurrentRunsUseTheirOwnFoldersAtMostFourAtOnce) {
  // Each fake run marks its start and end in a shared log; at most four may
  // overlap, the others wait for a free place.
  const std::string log = (testing::scratch_dir() / "overlap.log").string();
  std::filesystem::remove(log);
  VantleConfig c = fake("dir-kivo", "echo + >> " + log + "\nsleep 0.3\necho - >> " + log + "\ndirname \"$2\"\n");
  std::vector<std::string> folders(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < folders.size(); ++i) {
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
