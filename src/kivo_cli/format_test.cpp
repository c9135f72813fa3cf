// Tests of the format command's parser, pipeline verdicts and outcome
// forms, and of the folder check with its cache.
#include "kivo_cli/format.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kivo_migrate/report.hpp"

namespace kivo::format {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line ends as stored. A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Rows with several mistakes pin which check wins. The first row lacks an input and also combines
// --in-place with -o, and the missing input is reported; in the row with --nope and -o the unknown
// flag comes before the missing path.
TEST(FormatArgs, UsageChecksInOrder) {
  struct Case {
    std::vector<std::string> words;
    std::string starts;  // the usage error's beginning, or "ok:" + output
  };
  const Case cases[] = {
      {{"--in-place", "-o", "x"}, "`format` requires <in.kivo>"},
      {{"m.kivo", "--in-place", "-o", "x", "--check"}, "`format` --in-place and -o are mutually exclusive"},
      {{"m.kivo", "--check", "-o", "x"}, "`format` --check is read-only and cannot be combined with -o"},
      {{"m.kivo", "--check", "--in-place"}, "`format` --check is read-only and cannot be combined with --in-place"},
      {{"dir", "--incremental"}, "`format` --incremental requires --check"},
      {{"m.kivo", "-o"}, "`-o` requires a path argument (during `kivo format` flag parse)"},
      {{"m.kivo", "--nope", "-o"}, "unknown flag `--nope` for `format` (during `kivo format` flag parse) — `--nope` is"},
      {{"m.kivo", "--"}, "unknown flag `--` for `format`"},
      {{"a", "b"}, "`format` takes exactly one positional <in.kivo>, got extra `b`"},
      {{"m.kivo", "-o", "--json"}, "ok:--json"},
      {{"m.kivo", "--no-cache", "--include-machine-contracts", "--backup"}, "ok:-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.starts);
    const FormatArgResult r = parse_format_args(c.words);
    if (const auto* req = std::get_if<FormatRequest>(&r)) {
      EXPECT_EQ("ok:" + req->output.value_or("-"), c.starts);
      // In the row that ends in -o --json, the second word is the path of the first, so output is
      // "--json" and the json switch stays off.
      EXPECT_FALSE(req->json);
    } else {
      ASSERT_TRUE(std::holds_alternative<UsageError>(r));
      EXPECT_TRUE(std::get<UsageError>(r).text.starts_with(c.starts)) << std::get<UsageError>(r).text;
    }
  }
  // Help wins even as the word after -o, unlike --json above, so it has to be looked for before -o
  // takes its argument.
  EXPECT_TRUE(std::holds_alternative<HelpRequested>(parse_format_args(std::vector<std::string>{"-o", "--help"})));
  EXPECT_EQ(std::get<BadArgs>(run_format(std::vector<std::string>{"-h"}).kind).message,
            "help requested; see `kivo format --help`");
}

TEST(FormatOutcome, FormsAndExitCodes) {
  // An empty err also matches an outcome without stderr text, since value_or("") makes the two
  // alike; an empty json skips the JSON check, as in the batch row.
  struct Case {
    FormatOutcome o;
    int exit;
    std::string text, err, json;
  };
  const std::vector<ManualSite> sites = {{"<bind>", "why", 3, 5}, {"<x>", "r2", 9, 1}};
  BatchCheck batch;
  batch.total = 8;
  batch.needs_rewrite = 1;
  // Seven errors exceed what the text lists: p0 to p4 are printed and the other 7 - 5 = 2 become
  // the closing line.
  for (int i = 0; i < 7; ++i) batch.errors.emplace_back("p" + std::to_string(i), "stat failed: x");
  const Case cases[] = {
      {{Formatted{"doc", 0, 0, true}}, 0, "format: already canonical (0 rewrites, 0 manual actions)\n", "",
       "{\n  \"already_canonical\": true,\n  \"manual_actions\": 0,\n  \"parse_after_ok\": true,\n  \"rewrites\": 0,\n  "
       "\"status\": \"ok\"\n}"},
      {{Formatted{"doc", 3, 0, false}}, 0, "format: rewritten (3 rewrites, 0 manual actions)\n", "",
       "{\n  \"already_canonical\": false,\n  \"manual_actions\": 0,\n  \"parse_after_ok\": true,\n  \"rewrites\": 3,\n  "
       "\"status\": \"ok\"\n}"},
      {{NeedsRewrite{4}}, 1, "check: would rewrite 4 site(s) — run `kivo format <file>` to apply", "",
       "{\n  \"rewrites\": 4,\n  \"status\": \"needs_rewrite\"\n}"},
      {{ManualActionsRequired{sites}}, 2,
       "manual-actions: 2 site(s) require human handling\n  3:5 `<bind>` — why\n  9:1 `<x>` — r2\n",
       "error: 2 manual action(s) required — migrate does not auto-rewrite these (R-1 §④: no silent content loss). See "
       "the per-site list below; address by hand and re-run `kivo format`. First site: line 3:5 `<bind>` — why",
       "{\n  \"n_sites\": 2,\n  \"sites\": [\n    {\n      \"column\": 5,\n      \"found\": \"<bind>\",\n      \"line\": 3,\n"
       "      \"reason\": \"why\"\n    },\n    {\n      \"column\": 1,\n      \"found\": \"<x>\",\n      \"line\": 9,\n"
       "      \"reason\": \"r2\"\n    }\n  ],\n  \"status\": \"manual_actions_required\"\n}"},
      {{Failed{"m", "a"}}, 1, "error: m", "error: m — a", "{\n  \"advice\": \"a\",\n  \"message\": \"m\",\n  \"status\": \"error\"\n}"},
      {{BadArgs{"b"}}, 2, "error: b", "error: b", "{\n  \"message\": \"b\",\n  \"status\": \"bad_args\"\n}"},
      {{batch}, 1,
       "batch-check: total=8 cached=0 rechecked=0 pass=0 needs_rewrite=1 manual=0 excluded_machine_contracts=0 errors=7\n"
       "  error: p0 — stat failed: x\n  error: p1 — stat failed: x\n  error: p2 — stat failed: x\n"
       "  error: p3 — stat failed: x\n  error: p4 — stat failed: x\n  … 2 more errors\n",
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.o.exit_code(), c.exit);
    EXPECT_EQ(c.o.text(), c.text);
    EXPECT_EQ(c.o.stderr_text().value_or(""), c.err);
    if (!c.json.empty()) {
      EXPECT_EQ(render_format_json(c.o), c.json);
    }
  }
  BatchCheck manual;
  manual.manual = 1;
  EXPECT_EQ(FormatOutcome{manual}.exit_code(), 2);
  EXPECT_EQ(FormatOutcome{BatchCheck{}}.exit_code(), 0);
}

// One report is changed step by step, so each assertion depends on the edits above it and their
// order matters. The last argument of format_verdict selects check mode: false yields the new
// text, true only the number of rewrites.
TEST(FormatVerdict, PipelineSteps) {
  kivo_migrate::report::MigrationReport r;
  r.source = "m.kivo";
  r.parse_before_ok = r.parse_after_ok = true;
  r.sites.resize(2);
  r.rewritten = "new";
  r.before.n_models = 1;
  const auto message = [](const FormatOutcome& o) { return std::get<Failed>(o.kind).message; };
  EXPECT_EQ(message(format_verdict(r, "old", false)),
            "semantic counts diverged (during `kivo format` step 4 — semantics invariant): before=SemanticCounts { "
            "n_models: 1, n_params: 0, n_vars: 0, n_equations: 0, n_connections: 0, n_crosslinks: 0, n_ports: 0, "
            "n_units: 0 } after=SemanticCounts { n_models: 0, n_params: 0, n_vars: 0, n_equations: 0, n_connections: "
            "0, n_crosslinks: 0, n_ports: 0, n_units: 0 }");
  r.parse_before_ok = false;  // legacy input: no comparison
  EXPECT_EQ(std::get<Formatted>(format_verdict(r, "old", false).kind).text, "new");
  EXPECT_EQ(std::get<NeedsRewrite>(format_verdict(r, "old", true).kind).rewrites, 2u);
  // A rewrite that changes no byte leaves the document canonical.
  EXPECT_TRUE(std::get<Formatted>(format_verdict(r, "new", true).kind).already_canonical);
  // Manual actions outrank a rewrite: the report still holds two sites and changed text, yet the
  // verdict lists the action.
  r.manual_actions.push_back({"<bind>", "why", 1, 2, {0, 1}});
  EXPECT_EQ(std::get<ManualActionsRequired>(format_verdict(r, "old", false).kind).sites[0].column, 2u);
  // A document with manual actions does not parse: still a manual verdict.
  r.parse_after_ok = false;
  EXPECT_EQ(std::get<ManualActionsRequired>(format_verdict(r, "old", true).kind).sites.size(), 1u);
  r.manual_actions.clear();
  EXPECT_TRUE(message(format_verdict(r, "old", false))
                  .starts_with("rewritten document does not parse with the canonical-only parser (during `kivo format` "
                               "step 3 — parse-validation): 2 rewrites applied"));
}

// Small inputs for three verdicts: the first passes, the second, with models in place of
// modelTypes, needs a rewrite, and the third needs a manual action.
constexpr const char* kCanonical = "<kivo name=\"d\"><modelTypes/></kivo>";
constexpr const char* kLegacy = "<kivo name=\"d\"><models/></kivo>";
constexpr const char* kManual = "<kivo name=\"d\"><bind/></kivo>";

// Gives each test its own scratch folder, with the documents under tree and the cache file beside
// it, outside the walk. The cache path travels through a process-wide environment variable, so two
// of these tests must not run at once in one process.
class Batch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kivo_fmt_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tree");
    cache_ = (dir_ / "cache.json").string();
    ::setenv("KIVO_FMT_CACHE", cache_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KIVO_FMT_CACHE");
    fs::remove_all(dir_);
  }
  std::string put(const std::string& rel, const std::string& text) {
    const fs::path p = dir_ / "tree" / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a check reads it. Existing content is replaced.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // Runs the folder check without the flag parser. The include argument is the reverse of
  // exclude_machine_contracts, and an outcome other than BatchCheck makes std::get throw.
  BatchCheck check(bool no_cache = false, bool include = false, size_t workers = 2) {
    FormatRequest r;
    r.input = (dir_ / "tree").string();
    r.check = r.incremental = true;
    r.no_cache = no_cache;
    r.exclude_machine_contracts = !include;
    return std::get<BatchCheck>(run_batch_check_with(r, workers).kind);
  }
  fs::path dir_;
  std::string cache_;
};

TEST_F(Batch, EmptyFolderCreatesAnEmptyCache) {
  const FormatOutcome o{check()};
  EXPECT_EQ(o.text(),
            "batch-check: total=0 cached=0 rechecked=0 pass=0 needs_rewrite=0 manual=0 excluded_machine_contracts=0 "
            "errors=0\n");
  EXPECT_EQ(o.exit_code(), 0);
  EXPECT_EQ(slurp(cache_), "{\n  \"entries\": {},\n  \"version\": 1\n}");
}

TEST_F(Batch, VerdictsCacheAndReruns) {
  put("a.kivo", kCanonical);
  put("b/legacy.kivo", kLegacy);
  put("b/manual.kivo", kManual);
  // An incomplete document counts as needs_rewrite, not as an error: the expected 2 is this file
  // plus b/legacy.kivo, and 1 pass + 2 + 1 manual gives the total of 4.
  put("broken.kivo", "<kivo");
  put("notes.txt", kLegacy);
  BatchCheck first = check();
  EXPECT_EQ(FormatOutcome{first}.text(),
            "batch-check: total=4 cached=0 rechecked=4 pass=1 needs_rewrite=2 manual=1 excluded_machine_contracts=0 "
            "errors=0\n");
  const std::string cache_text = slurp(cache_);
  // The inode is compared as well as the bytes, because replacing the file with identical text
  // would otherwise go unnoticed.
  struct stat before {};
  ::stat(cache_.c_str(), &before);
  // Unchanged: all from the cache, the file not rewritten.
  BatchCheck second = check();
  EXPECT_EQ(second.cached, 4u);
  EXPECT_EQ(second.rechecked, 0u);
  EXPECT_EQ(second.needs_rewrite, 2u);
  struct stat after {};
  ::stat(cache_.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(slurp(cache_), cache_text);
  // One document changed: only it is re-examined.
  put("b/legacy.kivo", std::string(kCanonical) + "\n");
  // The new text has 36 bytes against 31 before, so the size differs from the cached one even if
  // the file time has not moved.
  BatchCheck third = check();
  EXPECT_EQ(third.rechecked, 1u);
  EXPECT_EQ(third.pass, 2u);
  // The same verdicts on one worker and on eight, with or without the cache.
  const BatchCheck one = check(true, false, 1), eight = check(true, false, 8);
  EXPECT_EQ(FormatOutcome{one}.text(), FormatOutcome{eight}.text());
  EXPECT_EQ(one.pass, third.pass);
}

TEST_F(Batch, CacheFileRules) {
  const std::string doc = put("a.kivo", kCanonical);
  // Entries are keyed by canonical path; if the temporary folder is itself reached through a link,
  // the plain path would not match.
  const std::string key = fs::canonical(doc).string();
  struct stat st {};
  ::stat(doc.c_str(), &st);
  // This must equal the file's time to the nanosecond. Otherwise the document would be examined
  // anew and pass, and the stored exit code 5 would not be seen.
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  std::ofstream(cache_) << "{\"version\": 7, \"entries\": {\"" << key << "\": {\"mtime_ns\": " << mtime
                        << ", \"size\": " << st.st_size << ", \"exit_code\": 5}, \"/elsewhere.kivo\": 3}}";
  BatchCheck b = check();
  ASSERT_EQ(b.errors.size(), 1u);
  // The entry is still a hit, as cached shows; its unknown code becomes an error instead of
  // causing a new examination.
  EXPECT_EQ(b.errors[0].second, "unexpected exit code 5");
  EXPECT_EQ(b.cached, 1u);
  // Entries of other documents stay; the version is kept.
  FmtCache c = parse_cache(slurp(cache_));
  EXPECT_EQ(c.version, 7u);
  // The stored value was the bare number 3, not an object, yet the key survives and reads as exit
  // code 1.
  EXPECT_EQ(c.entries.at("/elsewhere.kivo").exit_code, 1);
  // --no-cache: re-examined, and the file keeps only this run's entries.
  b = check(true);
  EXPECT_EQ(b.rechecked, 1u);
  EXPECT_EQ(b.pass, 1u);
  c = parse_cache(slurp(cache_));
  // Version 7 is not carried over, since a run without the cache does not start from the old
  // file's content.
  EXPECT_EQ(c.version, 1u);
  ASSERT_EQ(c.entries.size(), 1u);
  EXPECT_EQ(c.entries.begin()->first, key);
  EXPECT_EQ(c.entries.begin()->second.exit_code, 0);
  // Garbage reads as an empty cache.
  EXPECT_TRUE(parse_cache("[1,2]").entries.empty());
  EXPECT_EQ(parse_cache("{\"version\": -3}").version, 1u);
  // A cache nested past the bound is not parsed at all.
  const std::string deep = "{\"version\": 7, \"entries\": {\"k\": " + std::string(300, '[') + std::string(300, ']') + "}}";
  // The text is well-formed JSON, so parsing it would have given version 7; the default of 1 shows
  // the refusal.
  EXPECT_EQ(parse_cache(deep).version, 1u);
  // A blank variable falls back to the working folder.
  ::setenv("KIVO_FMT_CACHE", "   ", 1);
  EXPECT_EQ(cache_location(), (fs::current_path() / ".kivo-fmt-cache.json").string());
}

TEST_F(Batch, StatFailuresAndExclusions) {
  // The links have no target, so the walk finds their names but stat fails. Seven again exceed the
  // five errors that the text lists.
  for (int i = 0; i < 7; ++i) fs::create_symlink(dir_ / "missing", dir_ / "tree" / ("dangling" + std::to_string(i) + ".kivo"));
  put("vendor/v.kivo", kLegacy);
  put("sub/perf/p.kivo", kLegacy);
  put("sub/fixtures/f.kivo", kLegacy);
  put("bad_negative_case.kivo", kLegacy);
  // This folder and the next two are passed over without being counted, even when machine
  // contracts are included: 8 + 4 contract files gives the 12 below.
  put(".git/g.kivo", kLegacy);
  put("node_modules/n.kivo", kLegacy);
  put("target/t.kivo", kLegacy);
  put("sub/.hidden.kivo", kCanonical);
  BatchCheck b = check();
  EXPECT_EQ(b.excluded_machine_contracts, 4u);
  EXPECT_EQ(b.total, 8u);
  EXPECT_EQ(b.errors.size(), 7u);
  EXPECT_EQ(b.errors[0].second, "stat failed: No such file or directory (os error 2)");
  // A document whose stat fails still counts as rechecked.
  EXPECT_EQ(b.rechecked, 8u);
  EXPECT_EQ(b.pass, 1u);
  const std::string text = FormatOutcome{b}.text();
  EXPECT_NE(text.find("\n  … 2 more errors\n"), std::string::npos) << text;
  EXPECT_EQ(render_format_json(FormatOutcome{b}).find("dangling6"), render_format_json(FormatOutcome{b}).rfind("dangling6"));
  b = check(false, true);
  EXPECT_EQ(b.excluded_machine_contracts, 0u);
  EXPECT_EQ(b.total, 12u);
  // A fixtures folder matches only below another folder, converted also at the start of the path.
  // A folder with negative in its name does not match, though the file bad_negative_case.kivo
  // above does.
  EXPECT_TRUE(is_machine_contract_path("fixtures/a.kivo") == false);
  EXPECT_TRUE(is_machine_contract_path("x/fixtures/a.kivo"));
  EXPECT_TRUE(is_machine_contract_path("converted/a.kivo"));
  EXPECT_FALSE(is_machine_contract_path("a/negative.txt/b.kivo"));
}

TEST_F(Batch, UnlistableFolderIsAnError) {
  if (::geteuid() == 0) GTEST_SKIP() << "every folder is listable for root";
  put("ok.kivo", kCanonical);
  fs::create_directories(dir_ / "tree" / "closed");
  fs::permissions(dir_ / "tree" / "closed", fs::perms::none);
  BatchCheck b = check();
  // Access is restored before the first ASSERT, which leaves the test on failure, because TearDown
  // could not remove a closed folder.
  fs::permissions(dir_ / "tree" / "closed", fs::perms::owner_all);
  ASSERT_EQ(b.errors.size(), 1u);
  EXPECT_TRUE(b.errors[0].second.starts_with("list failed: ")) << b.errors[0].second;
  // The folder that cannot be listed is counted like a document, next to ok.kivo.
  EXPECT_EQ(b.total, 2u);
  EXPECT_EQ(b.rechecked, 2u);
  EXPECT_EQ(FormatOutcome{b}.exit_code(), 1);
}

TEST_F(Batch, LinkCyclesAndDeepTreesEndTheWalk) {
  put("a/b/c.kivo", kCanonical);
  // The link points to its own ancestor, so following it would reach the same document again as
  // a/b/loop/b/c.kivo, and so on without end.
  fs::create_directory_symlink(dir_ / "tree" / "a", dir_ / "tree" / "a" / "b" / "loop");
  std::vector<fs::path> found;
  walk_kivo(dir_ / "tree", found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].filename(), "c.kivo");
  FormatRequest r;
  r.input = (dir_ / "tree" / "a" / "b" / "c.kivo").string();
  r.check = r.incremental = true;
  EXPECT_TRUE(std::get<BadArgs>(run_batch_check(r).kind).message.starts_with("`format` --incremental requires <dir>"));
}

}  // namespace
}  // namespace kivo::format
