/*
 * Exercises the `tasks` command from its small rules up to a whole run: the job count, the task
 * targets, the choice of a project reference, then prepare and run_tasks over complete documents.
 * Errors are compared as rendered text, so the wording and the context in parentheses are pinned
 * too. Tests that read documents write them into a scratch folder through the TasksFiles fixture.
 * KIVO_JOBS belongs to the whole process, so a test whose outcome depends on it holds a JobsEnv
 * while it calls the command.
 */
#include "kivo_cli/cmd_tasks.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kivo_bundle/sha.hpp"
#include "kivo_cli/dispatch.hpp"

namespace kivo::cmd_tasks {
namespace {

namespace fs = std::filesystem;
using kivo_syntax::ast::Project;
using kivo_syntax::ast::SystemRef;
using kivo_syntax::tasks::Task;
using kivo_syntax::tasks::TaskDoc;

// Sets or clears KIVO_JOBS for one scope and restores what was there.
class JobsEnv {
 public:
  explicit JobsEnv(const char* value) {
    // The old value is copied into a string first, because the pointer from getenv may not outlive
    // the setenv or unsetenv below.
    if (const char* old = std::getenv("KIVO_JOBS")) old_ = old;
    // Null clears the variable, while "" sets it to empty text; effective_jobs answers 1 for the
    // first and an error for the second.
    if (value) {
      ::setenv("KIVO_JOBS", value, 1);
    } else {
      ::unsetenv("KIVO_JOBS");
    }
  }
  // Runs at scope end, even when a fatal assertion returns early. A variable that was absent is
  // removed again, not set to "", which would make later calls fail.
  ~JobsEnv() {
    if (old_) {
      ::setenv("KIVO_JOBS", old_->c_str(), 1);
    } else {
      ::unsetenv("KIVO_JOBS");
    }
  }

 private:
  // Empty when the variable was not set at construction, which differs from holding an empty
  // string.
  std::optional<std::string> old_;
};

// Folds a result into one string so that a table row can expect a count or an error in the same
// field: 4 gives "4", a failure gives "error: " and its text.
std::string jobs_outcome(std::optional<size_t> jobs) {
  auto r = effective_jobs(jobs);
  return r ? std::to_string(*r) : "error: " + r.error().render();
}

// One leading plus is accepted, but blanks around the digits are not trimmed. Zero parses and is
// then refused with a message of its own, also when written "+0".
TEST(TasksJobs, EnvironmentValueAndOverride) {
  const std::string bad = "(expected a positive integer): invalid digit found in string";
  struct Case {
    const char* env;
    std::optional<size_t> jobs;
    std::string want;
  };
  // 18446744073709551616 is 2^64, one more than a 64-bit size_t can hold, so it must be refused
  // and not wrap to 0. The byte 0xff cannot occur in UTF-8, which takes that row to the Unicode
  // error before any parsing.
  const std::vector<Case> cases = {
      {nullptr, std::nullopt, "1"},
      {"+4", std::nullopt, "4"},
      {"4", std::nullopt, "4"},
      {" 4", std::nullopt, "error: KIVO_JOBS ` 4` " + bad},
      {"4 ", std::nullopt, "error: KIVO_JOBS `4 ` " + bad},
      {"-4", std::nullopt, "error: KIVO_JOBS `-4` " + bad},
      {"+", std::nullopt, "error: KIVO_JOBS `+` " + bad},
      {"", std::nullopt, "error: KIVO_JOBS `` (expected a positive integer): cannot parse integer from empty string"},
      {"18446744073709551616", std::nullopt,
       "error: KIVO_JOBS `18446744073709551616` (expected a positive integer): number too large to fit in target "
       "type"},
      {"0", std::nullopt, "error: KIVO_JOBS must be > 0 (1 = serial, the default)"},
      {"+0", std::nullopt, "error: KIVO_JOBS must be > 0 (1 = serial, the default)"},
      {"\xff", std::nullopt, "error: KIVO_JOBS is not valid Unicode"},
      // --jobs wins without the variable being read at all.
      {"oops", 3, "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    // Lives for one pass of the loop, so each row starts from the original environment and not
    // from the previous row's value.
    JobsEnv env(c.env);
    EXPECT_EQ(jobs_outcome(c.jobs), c.want);
  }
}

// The target stays optional because no target and an empty one are different inputs to
// task_targets.
Task task(std::string name, std::optional<std::string> target) {
  Task t;
  t.name = std::move(name);
  t.target = std::move(target);
  return t;
}

// Every row but the last also fills the ranks below the winner with other letters, so a wrong
// precedence shows up as a different letter.
TEST(TasksTargets, FirstRuleThatApplies) {
  const std::optional<std::string> none;
  struct Case {
    std::string what;
    std::optional<std::string> own;
    std::string section;
    std::optional<std::string> system;
    std::optional<std::string> fallback;
    std::string want;
  };
  // Emptiness counts differently by rank: a task's own "" wins and stays "", whereas an empty
  // section target is passed over. With no own target, section "" and system "C", the result is
  // "C".
  const std::vector<Case> cases = {
      {"own target", "A", "B", "C", "D", "A"},
      {"own empty target stays empty", "", "B", "C", "D", ""},
      {"section target", none, "B", "C", "D", "B"},
      {"empty section falls to --system, which beats the reference's system", none, "", "C", "D", "C"},
      {"reference's system", none, "", none, "D", "D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TaskDoc doc;
    doc.target = c.section;
    doc.tasks.push_back(task("t", c.own));
    auto r = task_targets(doc, c.system, c.fallback);
    ASSERT_TRUE(r.ok()) << r.error().render();
    EXPECT_EQ(*r, std::vector<std::string>{c.want});
  }
  // Two of the three tasks lack a target, and the error names 'second', the first of them in
  // document order.
  TaskDoc doc;
  doc.tasks = {task("first", "X"), task("second", none), task("third", none)};
  auto r = task_targets(doc, none, none);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().render().starts_with(
      "task 'second': no target (set target= on <computeTasks> or on the <task>, or pass --system) (during `kivo "
      "tasks` task dispatch) — "))
      << r.error().render();
}

// A scratch folder per test, removed afterwards.
class TasksFiles : public ::testing::Test {
 protected:
  // The process id and the test name make up the folder name, so test processes running side by
  // side do not write into each other's files.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("kivo_cli_tasks_{}_{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    // The stream is a temporary, closed at the end of this statement, so the text is on file
    // before the path is handed on. Binary mode keeps the bytes equal to `text`, which the hash
    // comparisons rely on.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // Only builds the path and creates nothing, so a test can also name a file that must be missing.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

SystemRef ref(std::string name, std::string src, std::optional<std::string> system = std::nullopt) {
  SystemRef r;
  r.name = std::move(name);
  r.src = std::move(src);
  r.system = std::move(system);
  return r;
}

// A single reference is taken whatever the target says. With two, the target must match a
// reference's system or its name, and otherwise the error lists both candidates.
TEST_F(TasksFiles, ProjectReferenceChoice) {
  write("a.kivo", "text of a");
  write("b.kivo", "text of b");
  // No file is written at this path: the function takes the parsed manifest as an argument and
  // uses the path for its parent folder.
  const std::string manifest = path("project.kivo");
  Project two{"P", std::nullopt, std::nullopt, {ref("ra", "a.kivo"), ref("rb", "b.kivo", "SysB")}};
  Project one{"P", std::nullopt, std::nullopt, {ref("rb", "b.kivo", "SysB")}};
  auto doc_with = [](std::string target) {
    TaskDoc d;
    d.target = std::move(target);
    return d;
  };
  // A candidate shows its system only when the reference has one, hence the bare `ra` beside `rb`.
  const std::string listing = "候选：`ra` → a.kivo · `rb` (system `SysB`) → b.kivo\n用 `--source <被引文档> --system "
                              "<系统名>` 显式指定。";
  struct Case {
    std::string what;
    const Project* project;
    std::string target;
    std::string want;  // label, or the error
  };
  const std::string b_path = path("b.kivo");
  const std::vector<Case> cases = {
      {"one reference, target ignored", &one, "Elsewhere", "<project> systemRef `rb` → " + b_path},
      {"one reference, no target", &one, "", "<project> systemRef `rb` → " + b_path},
      {"by system", &two, "SysB", "<project> systemRef `rb` → " + b_path},
      {"by name", &two, "ra", "<project> systemRef `ra` → " + path("a.kivo")},
      {"two, no target",
       &two, "",
       "error: `<project name=\"P\">` 有 2 条 `<systemRef>`，无法唯一决定任务绑定哪个系统（`<computeTasks "
       "target=\"\">`）——" + listing},
      {"two, both miss", &two, "Nope",
       "error: `<project name=\"P\">` 有 2 条 `<systemRef>`，无法唯一决定任务绑定哪个系统（`<computeTasks "
       "target=\"Nope\">`）——" + listing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = project_system_source(*c.project, doc_with(c.target), manifest);
    EXPECT_EQ(r ? r->label : "error: " + r.error().render(), c.want);
  }
  auto r = project_system_source(two, doc_with("SysB"), manifest);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "text of b");
  EXPECT_EQ(r->path, b_path);
  EXPECT_EQ(r->fallback_system, "SysB");
  // `ra` is found by name and has no system, so the fallback stays empty; the matched name must
  // not be taken for a system name.
  auto by_name = project_system_source(two, doc_with("ra"), manifest);
  ASSERT_TRUE(by_name.ok());
  EXPECT_EQ(by_name->fallback_system, std::nullopt);
}

TEST_F(TasksFiles, ProjectReferenceReadsOnlyARegularFile) {
  fs::create_directories(dir_ / "folder.kivo");
  const std::string fifo = path("pipe.kivo");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. A
  // reader that did not look at the file type would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string manifest = path("project.kivo");
  struct Case {
    std::string src;
    std::string cause;
  };
  for (const Case& c : std::vector<Case>{{"missing.kivo", "No such file or directory (os error 2)"},
                                         {"folder.kivo", "not a regular file"},
                                         {"pipe.kivo", "not a regular file"}}) {
    SCOPED_TRACE(c.src);
    Project p{"P", std::nullopt, std::nullopt, {ref("r", c.src)}};
    // An empty TaskDoc is enough, since a lone reference needs no target to be chosen.
    auto r = project_system_source(p, TaskDoc{}, manifest);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().render(), fmt::format("read {} (during `kivo tasks` <project> systemRef `r`) — `src` "
                                              "相对清单文件目录解析；检查该文件是否存在: {}",
                                              path(c.src), c.cause));
  }
  // A manifest path without a folder resolves against the current folder.
  Project p{"P", std::nullopt, std::nullopt, {ref("r", "surely-missing-here.kivo")}};
  // The parent of "project.kivo" is an empty path; the expected "./" shows that it is replaced by
  // the current folder.
  auto r = project_system_source(p, TaskDoc{}, "project.kivo");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().render().starts_with("read ./surely-missing-here.kivo (during")) << r.error().render();
}

// The root element is left open on purpose: each use appends either a task block and the closing
// tag or the closing tag alone.
const char* kSystem = R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="d">
  <modelTypes><modelType name="M"><variables><variable name="x"/></variables>
    <equations><equation>x = 1</equation></equations></modelType></modelTypes>
  <systems><system name="Plant"><instances><instance name="m" type="M"/></instances></system></systems>
)";

// Cuts at the first " — ", where the advice begins, and not at a line break. Without that
// separator find returns npos and substr keeps the whole text.
std::string first_line(const Error& e) {
  const std::string s = e.render();
  return s.substr(0, s.find(" — "));
}

TEST_F(TasksFiles, SourcesAndTheirFailures) {
  const std::string inline_doc =
      std::string(kSystem) + R"(<computeTasks target="Plant"><task name="run" kind="simulate"/></computeTasks></kivo>)";
  const std::string inline_path = write("inline.kivo", inline_doc);
  const std::string bare = R"(<computeTasks target="Plant"><task name="run" kind="simulate"/></computeTasks>)";
  const std::string bare_path = write("tasks.kivo", bare);
  const std::string system_path = write("system.kivo", std::string(kSystem) + "</kivo>");
  // Holds a model type but no system, so it parses as a source and fails only at target
  // resolution.
  write("library.kivo",
        R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="lib"><modelTypes><modelType name="M"/></modelTypes></kivo>)");
  const std::optional<std::string> none;

  // The task document holds its own system.
  auto own = prepare(inline_doc, none, none, inline_path, {}, 2);
  ASSERT_TRUE(own.ok()) << own.error().render();
  EXPECT_EQ(own->source.label, "inline <kivo>");
  EXPECT_EQ(own->source.path, inline_path);
  // The document is its own source here, so the hash covers the task block as well.
  EXPECT_EQ(own->doc_hash, kivo_bundle::sha256_hex(inline_doc));
  EXPECT_EQ(own->targets, std::vector<std::string>{"Plant"});
  EXPECT_EQ(own->jobs, 2u);

  // A bare task block with --source: the hash is the source's.
  auto with_source = prepare(bare, none, system_path, bare_path, {}, 1);
  ASSERT_TRUE(with_source.ok()) << with_source.error().render();
  EXPECT_EQ(with_source->source.label, "--source " + system_path);
  // Only the bytes of system.kivo are hashed, so editing the bare task block leaves this hash
  // unchanged.
  EXPECT_EQ(with_source->doc_hash, kivo_bundle::sha256_hex(std::string(kSystem) + "</kivo>"));

  // Markers inside a comment still make the document its own source; it
  // then fails on its missing systems.
  const std::string commented = "<!-- <kivo> <system> -->" + bare;
  auto in_comment = prepare(commented, none, none, bare_path, {}, 1);
  ASSERT_FALSE(in_comment.ok());
  EXPECT_EQ(first_line(in_comment.error()),
            "system source (inline <kivo>) has no <system> (during `kivo tasks` target resolution)");

  struct Case {
    std::string what;
    std::string text;
    std::optional<std::string> source;
    std::string want;  // the first line of the error
  };
  // The rows stop at different stages: source choice, file read, task parse, source parse and
  // target resolution. The broken.kivo row writes its file while the table is being built.
  const std::vector<Case> cases = {
      {"bare block, no source", bare, none,
       "computeTasks document has no <system> source; pass --source <system.kivo> (during `kivo tasks` source "
       "resolution)"},
      {"unreadable --source", bare, path("nothing.kivo"),
       "read " + path("nothing.kivo") + " (during `kivo tasks --source` file read)"},
      {"task document unparsable", "<computeTasks", none, "parse tasks (during `kivo tasks` entry)"},
      {"source unparsable", bare, write("broken.kivo", "<kivo"),
       "parse system source (--source " + path("broken.kivo") + ") (during `kivo tasks` source parse)"},
      {"library as source", bare, path("library.kivo"),
       "system source (--source " + path("library.kivo") + ") has no <system> (during `kivo tasks` target "
       "resolution)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The text goes in beside bare_path, whose file holds different content in the unparsable row;
    // the parse error there shows that the argument is what gets parsed.
    auto r = prepare(c.text, none, c.source, bare_path, {}, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(first_line(r.error()), c.want);
  }

  // Past the source, targets and job count the batch runs the task, whose
  // missing time span fails the command with the task's error.
  JobsEnv env(nullptr);
  // No job count is passed, so KIVO_JOBS is consulted; it was cleared just above, which gives 1
  // whatever the caller's environment holds.
  auto run = run_tasks(inline_doc, none, none, inline_path, {}, false, std::nullopt);
  ASSERT_FALSE(run.ok());
  const std::string rendered = run.error().render();
  EXPECT_EQ(rendered.substr(0, rendered.find(" — ")), "run task (during `kivo tasks` execution)");
  EXPECT_NE(rendered.find("while executing task `run` (kind=Some(Simulate), target=`Plant`)"), std::string::npos);
  // The task's own error closes the text after a blank line, so the end is pinned separately from
  // the context before it.
  EXPECT_TRUE(rendered.ends_with("\n\ncompute-task 'run' (kind=simulate): <tspan> is required")) << rendered;
}

TEST(TasksText, StateTable) {
  // One inner list per output time, in the order of the names: at the first time tank.h is 1234.5
  // and m.x is 0.001.
  kivo_task::tasks::simulate::StateProjection states{{"tank.h", "m.x"}, {{1234.5, 0.001}, {-2.0, 0.0}}};
  kivo_numeric::trajectory::Trajectory traj;
  // The pushed states are empty because the table takes its values from the projection; the
  // trajectory supplies the times and the step count.
  traj.push(0.0, {});
  traj.push(0.5, {});
  // Differs from the two output times, so a table that counted its own lines would fail.
  traj.steps = 7;
  // Values carry eight decimals and a bare exponent: 1234.5 prints as 1.23450000e3, where printf's
  // %e style would end in e+03.
  EXPECT_EQ(state_table(states, traj),
            "             t          tank.h             m.x\n"
            "      0.000000     1.23450000e3   1.00000000e-3\n"
            "      0.500000    -2.00000000e0    0.00000000e0\n"
            "7 steps\n");
}

TEST_F(TasksFiles, ProjectManifestAsTaskDocument) {
  write("plant.kivo", std::string(kSystem) + "</kivo>");
  const std::string manifest_text =
      R"(<project name="P"><systems><systemRef name="main" src="plant.kivo" system="Plant"/></systems>)"
      R"(<computeTasks><task name="run" kind="simulate"/></computeTasks></project>)";
  const std::string manifest = write("project.kivo", manifest_text);
  // Neither a system nor a source is passed, which leaves the manifest's reference to supply both.
  auto r = prepare(manifest_text, std::nullopt, std::nullopt, manifest, {}, 1);
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_EQ(r->source.label, "<project> systemRef `main` → " + path("plant.kivo"));
  // No target anywhere but the reference's system.
  EXPECT_EQ(r->targets, std::vector<std::string>{"Plant"});
  // plant.kivo has no system called "Other", yet prepare succeeds: the name replaces the
  // reference's system without being looked up at this stage.
  auto overridden = prepare(manifest_text, std::string("Other"), std::nullopt, manifest, {}, 1);
  ASSERT_TRUE(overridden.ok());
  EXPECT_EQ(overridden->targets, std::vector<std::string>{"Other"});
}

}  // namespace
}  // namespace kivo::cmd_tasks
