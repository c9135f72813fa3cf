/*
 * Runs the build path from C text to cached library against the real `cc`, in temporary cache
 * folders. Pure helpers (error texts, job counts, argument vectors) are checked by value, the
 * builds by what they leave on disk and by how many processes were started. The sharded test also
 * loads two libraries and compares their numbers. Changes to PATH, TMPDIR and the time limit are
 * made inside `in_fresh_process`, so they do not reach later tests; the parallel level is set and
 * unset in place.
 */
#include "kivo_codegen/build.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "kivo_codegen/load.hpp"
#include "kivo_codegen/process.hpp"
#include "kivo_codegen/test_support.hpp"

namespace kivo_codegen::build {
namespace {

namespace fs = std::filesystem;
using namespace kivo_codegen::test;

// A file that cannot be opened gives an empty string, because the iterator of a failed stream
// equals the end iterator. The hung-compiler test relies on this when a /proc entry has vanished.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t utf8_chars(const std::string& s) {
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped, so each character counts once: in
  // C3 A9, C3 counts and A9 does not.
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}

// Looks at direct children only, and throws when `dir` does not exist, so the callers also depend
// on the entry folder having been made.
bool has_build_folder(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".kivo_aot_build.")) return true;
  return false;
}

TEST(Build, ErrorTexts) {
  EXPECT_EQ(to_text(error::CompilerNotFound{}), "AOT build: system C compiler (`cc`) not found or not runnable");
  EXPECT_EQ(to_text(error::CompilerFailed{1, "x.c:1: error"}),
            "AOT build: `cc` returned 1\n--- stderr (first 4 KiB) ---\nx.c:1: error");
  EXPECT_EQ(to_text(error::Io{"No such file"}), "AOT build: I/O error: No such file");
}

TEST(Build, StderrIsCutAtCharacters) {
  std::string wide;
  for (int i = 0; i < 5000; ++i) wide += "\xC3\xA9";  // é
  EXPECT_EQ(utf8_chars(lossy_prefix(wide, 4096)), 4096u);
  // The limit counts characters, not bytes: 4096 two-byte characters take 8192 bytes.
  EXPECT_EQ(lossy_prefix(wide, 4096).size(), 8192u);
  // The literal is split because `c` is a hexadecimal digit and would otherwise be read as part of
  // the `\xff` escape.
  EXPECT_EQ(lossy_prefix("ab\xff" "c", 4096), "ab\xEF\xBF\xBD" "c");
  EXPECT_EQ(lossy_prefix("abc", 2), "ab");
}

TEST(Build, ParallelJobs) {
  const struct {
    std::string value;
    std::optional<size_t> jobs;
  } cases[] = {{" +6 ", 6}, {"12", 12}, {"0", std::nullopt}, {"", std::nullopt}, {"  ", std::nullopt},
               {"4x", std::nullopt}, {"-3", std::nullopt}, {"+", std::nullopt},
               {"99999999999999999999999", std::nullopt}};
  // The quotes in the message keep the empty and blank values visible when a case fails.
  for (const auto& k : cases) EXPECT_EQ(parse_jobs(k.value), k.jobs) << "'" << k.value << "'";
  EXPECT_EQ(worker_count(16, 20), 8u);
  EXPECT_EQ(worker_count(16, 3), 3u);
  // No units still gives one worker, so the count never drops to zero.
  EXPECT_EQ(worker_count(16, 0), 1u);
  EXPECT_EQ(worker_count(2, 20), 2u);
  ::setenv("CMAKE_BUILD_PARALLEL_LEVEL", " +6 ", 1);
  EXPECT_EQ(parallel_job_count(), 6u);
  ::setenv("CMAKE_BUILD_PARALLEL_LEVEL", "4x", 1);
  EXPECT_EQ(parallel_job_count(), std::max(1u, std::thread::hardware_concurrency()));
  ::unsetenv("CMAKE_BUILD_PARALLEL_LEVEL");
}

TEST(Build, CommandLines) {
  using V = std::vector<std::string>;
  // `-x c` applies to the inputs after it, and `-x none` returns to detection by suffix, so a
  // library that follows is not read as C source.
  EXPECT_EQ(cc_single_args("e/libkivo_aot.c", "e/x.so", std::nullopt),
            (V{"-O2", "-ffp-contract=off", "-fno-builtin-pow", "-fPIC", "-shared", "-x", "c", "-o", "e/x.so",
               "e/libkivo_aot.c", "-x", "none", "-lm"}));
  // The provider brings the define, its own path and an rpath to its folder, which lets the loader
  // find it at run time.
  EXPECT_EQ(cc_single_args("a.c", "a.so", fs::path("/p/libprov.so")),
            (V{"-O2", "-ffp-contract=off", "-fno-builtin-pow", "-fPIC", "-shared", "-x", "c", "-DKIVO_AOT_LINK_PROPS",
               "-o", "a.so", "a.c", "-x", "none", "/p/libprov.so", "-Wl,-rpath,/p", "-lm"}));
  // An object compile gets the define but neither the provider's path nor an rpath, since those
  // matter only to the link.
  EXPECT_EQ(cc_object_args("t/u.c", "t/unit_0.o", "t", true),
            (V{"-O2", "-ffp-contract=off", "-fno-builtin-pow", "-fPIC", "-c", "-I", "t", "-DKIVO_AOT_LINK_PROPS", "-x",
               "c", "-o", "t/unit_0.o", "t/u.c"}));
  // A bare `libprov.so` has no parent folder, so no rpath is passed.
  EXPECT_EQ(cc_link_args({"a.o", "b.o"}, "out.so", fs::path("libprov.so")),
            (V{"-shared", "-o", "out.so", "a.o", "b.o", "libprov.so", "-lm"}));
}

TEST(Build, SingleFileBuildIsReusedUntilItsEntryChanges) {
  const TempCache tmp;
  const Flat f = chain_model(4);
  const CacheKey key = CacheKey::from_flat(f);
  const std::string text = *c_emit::emit(f);
  const auto first = compile_to_so_at(tmp.dir(), text, key);
  ASSERT_TRUE(first.ok()) << to_text(first.error());
  const CachePaths& p = *first;
  EXPECT_EQ(slurp(p.c_path), text);
  EXPECT_EQ(slurp(p.marker_path), cache::marker_text(key));
  EXPECT_TRUE(digest_matches(p));
  struct stat st {};
  ASSERT_EQ(::stat(p.dir.c_str(), &st), 0);
  // The mask drops the file-type bits that `st_mode` also holds.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Only the library, its source, its digest record and the marker remain.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(p.dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 4u);

  // An unchanged count of started processes shows that the second call was served from the cache
  // without running the compiler.
  const uint64_t started = process::started_count();
  ASSERT_TRUE(compile_to_so_at(tmp.dir(), text, key).ok());
  EXPECT_EQ(process::started_count(), started);

  const struct {
    const char* what;
    void (*spoil)(const CachePaths&);
  } spoils[] = {
      {"marker one byte off", [](const CachePaths& q) { std::ofstream(q.marker_path, std::ios::app) << "x"; }},
      {"marker missing", [](const CachePaths& q) { fs::remove(q.marker_path); }},
      {"digest record missing", [](const CachePaths& q) { fs::remove(q.digest_path); }},
      {"library replaced", [](const CachePaths& q) { std::ofstream(q.so_path, std::ios::app) << "tail"; }},
  };
  // Each round starts from a whole entry, because the rebuild in the round before repaired it; the
  // cases therefore do not build on each other's damage.
  for (const auto& s : spoils) {
    SCOPED_TRACE(s.what);
    s.spoil(p);
    const uint64_t before = process::started_count();
    ASSERT_TRUE(compile_to_so_at(tmp.dir(), text, key).ok());
    // One file is compiled and linked in a single run, so a rebuild adds exactly one process.
    EXPECT_EQ(process::started_count(), before + 1);
    EXPECT_TRUE(marker_matches(p, key));
    EXPECT_TRUE(digest_matches(p));
  }
}

TEST(Build, CompilerErrorsAreReportedCut) {
  const TempCache tmp;
  std::string bad;
  // Each function uses its own undeclared name, so the compiler has enough separate errors to
  // report to pass the 4096-character cut.
  for (int i = 0; i < 400; ++i) bad += "int f" + std::to_string(i) + "(void) { return undeclared_" + std::to_string(i) + "; }\n";
  const CacheKey key{1, 4, 2, 3, 4};
  const auto r = compile_to_so_at(tmp.dir(), bad, key);
  ASSERT_FALSE(r.ok());
  const auto* failed = std::get_if<error::CompilerFailed>(&r.error());
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->code, 1);
  EXPECT_EQ(utf8_chars(failed->stderr_text), 4096u);
  // A failed result carries no paths, so they are worked out again from the same folder and key.
  const CachePaths p = cache::cache_layout(tmp.dir(), key);
  // The source stays after a failure, but without a library and marker the entry cannot pass for a
  // finished one.
  EXPECT_TRUE(fs::exists(p.c_path));
  EXPECT_FALSE(fs::exists(p.so_path));
  EXPECT_FALSE(fs::exists(p.marker_path));
}

TEST(Build, MissingCompiler) {
  in_fresh_process([] {
    const TempCache tmp;
    ::setenv("PATH", "/nonexistent-kivo-path", 1);
    const auto r = compile_to_so_at(tmp.dir(), "int x;\n", CacheKey{1, 4, 2, 3, 4});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(to_text(r.error()), "AOT build: system C compiler (`cc`) not found or not runnable");
  });
}

// A compiler still running at its limit is stopped with everything it
// started (here a child that holds the output pipe open), and the build
// reports the limit.
TEST(Build, AHungCompilerIsStoppedWithItsProcessGroup) {
  in_fresh_process([] {
    const TempCache tmp;
    const fs::path bin = tmp.dir() / "bin";
    fs::create_directory(bin);
    const fs::path pid_file = tmp.dir() / "child.pid";
    // The background sleep inherits the script's output pipe and `$!` is its process id; the
    // second sleep keeps `cc` itself running past the limit.
    std::ofstream(bin / "cc") << "#!/bin/sh\nsleep 30 &\necho $! > " << pid_file.string() << "\nsleep 30\n";
    fs::permissions(bin / "cc", fs::perms::owner_all);
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("KIVO_CC_TIMEOUT_MS", "200", 1);
    const auto start = std::chrono::steady_clock::now();
    const auto r = compile_to_so_at(tmp.dir(), "int x;\n", CacheKey{1, 4, 2, 3, 4});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), BuildError(error::CompilerTimedOut{200}));
    // Five seconds is far above the 200 ms limit and far below the 30 s sleeps, so waiting for
    // either sleep to end would fail here.
    EXPECT_LT(took, std::chrono::seconds(5));
    // The compiler's own child is gone (or a zombie awaiting its new parent).
    const std::string child = slurp(pid_file);
    ASSERT_FALSE(child.empty());
    // The id is cut at the newline that `echo` wrote, or the path would not name a process.
    const fs::path stat = "/proc/" + child.substr(0, child.find('\n')) + "/stat";
    bool gone = false;
    // Polls for at most 200 times 10 ms, about two seconds, since the child may take a moment to
    // disappear after the build returns.
    for (int i = 0; i < 200 && !gone; ++i) {
      const std::string st = slurp(stat);
      // In the stat line the state letter follows the command name in parentheses, so `) Z ` marks
      // a zombie.
      gone = st.empty() || st.find(") Z ") != std::string::npos;
      if (!gone) ::usleep(10000);
    }
    EXPECT_TRUE(gone);
  });
}

TEST(Build, CompilerTimeLimitSetting) {
  in_fresh_process([] {
    ::unsetenv("KIVO_CC_TIMEOUT_MS");
    EXPECT_EQ(compiler_time_limit().value(), kDefaultCompilerMs);
    ::setenv("KIVO_CC_TIMEOUT_MS", "1500", 1);
    EXPECT_EQ(compiler_time_limit().value(), 1500u);
    // An empty value is an error, unlike an unset variable, which gives the default.
    for (const char* bad : {"0", "", "12s", "-5", "99999999999999999999999"}) {
      ::setenv("KIVO_CC_TIMEOUT_MS", bad, 1);
      const auto r = compiler_time_limit();
      ASSERT_FALSE(r.ok()) << bad;
      EXPECT_EQ(to_text(r.error()),
                fmt::format("AOT build: I/O error: KIVO_CC_TIMEOUT_MS must be a whole number of milliseconds above 0, "
                            "got \"{}\"",
                            bad));
    }
  });
  EXPECT_EQ(to_text(error::CompilerTimedOut{200}),
            "AOT build: `cc` did not finish within 200 ms and was stopped with its process group; the generated C may "
            "be too large for the compiler — raise the limit with KIVO_CC_TIMEOUT_MS");
}

TEST(Build, CacheFolderMustBePrivate) {
  const TempCache tmp;
  const CacheKey key{5, 4, 6, 7, 8};
  ::chmod(tmp.dir().c_str(), 0777);
  auto r = compile_to_so_at(tmp.dir(), "int x;\n", key);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(to_text(r.error()),
            "AOT build: I/O error: cache folder `" + tmp.dir().string() + "` is not private to this user (owner or mode)");
  ::chmod(tmp.dir().c_str(), 0700);
  // An entry folder planted as a link to elsewhere is refused too.
  const fs::path elsewhere = tmp.dir() / "elsewhere";
  fs::create_directory(elsewhere);
  const CachePaths p = cache::cache_layout(tmp.dir(), key);
  fs::create_directory_symlink(elsewhere, p.dir);
  // The cache folder is back at 0700 by now, so only the planted link can cause this refusal, and
  // the message names the entry folder instead of the cache folder.
  r = compile_to_so_at(tmp.dir(), "int x;\n", key);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(to_text(r.error()),
            "AOT build: I/O error: cache folder `" + p.dir.string() + "` is not private to this user (owner or mode)");
  // Nothing was written through the link before the refusal.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(Build, DefaultFolderIsMadePrivate) {
  in_fresh_process([] {
    // `mkdtemp` replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/kivo_codegen_tmpdir_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    ::setenv("TMPDIR", tmpl, 1);
    ::unsetenv("KIVO_AOT_CACHE");
    const fs::path dir = cache::default_cache_dir();
    EXPECT_EQ(dir, fs::path(tmpl) / ("kivo-aot-cache-v4-" + std::to_string(::geteuid())));
    const auto r = compile_to_so("int kivo_x;\n", CacheKey{1, 4, 1, 1, 1});
    EXPECT_TRUE(r.ok());
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::remove_all(tmpl);
  });
}

TEST(Build, ShardedBuildMatchesTheSingleFile) {
  const TempCache tmp;
  // 30 rows in shards of 8: four units (the last of 6 rows).
  const Flat f = chain_model(30);
  // Calls the inner function with a shard size of 8, so `rows_per_shard` does not decide whether
  // this small model is split.
  const auto program = c_emit::EmittedProgram(*c_emit::emit_sharded_inner(f, 8));
  // The dispatcher is a unit too: (30 + 7) / 8 = 4 shards, plus one.
  ASSERT_EQ(std::get<c_emit::Sharded>(program).units.size(), 5u);
  ::setenv("CMAKE_BUILD_PARALLEL_LEVEL", "8", 1);
  const auto sharded = compile_program_to_so_at(tmp.dir(), program, CacheKey{1, 4, 0, 0, 0});
  ::unsetenv("CMAKE_BUILD_PARALLEL_LEVEL");
  ASSERT_TRUE(sharded.ok()) << to_text(sharded.error());
  EXPECT_FALSE(fs::exists(sharded->c_path));
  EXPECT_FALSE(has_build_folder(sharded->dir));
  // A key of its own gives this build a separate entry; with the sharded key it could be answered
  // by the library just built.
  const auto single = compile_to_so_at(tmp.dir(), *c_emit::emit(f), CacheKey{2, 4, 0, 0, 0});
  ASSERT_TRUE(single.ok());
  const auto incid = c_emit::compute_row_incidences(f);
  // Summed over the row incidences, as the emitter does for its own sparse count, so the buffers
  // below match what the library writes.
  uint64_t nnz = 0;
  for (const auto& i : incid) nnz += i.size();
  const load::Layout layout{30, 30, 30, nnz};
  auto a = load::Loaded::open(sharded->so_path, layout);
  auto b = load::Loaded::open(single->so_path, layout);
  ASSERT_TRUE(a.ok() && b.ok());
  std::vector<double> env(30);
  for (size_t i = 0; i < env.size(); ++i) env[i] = 0.25 + 0.001 * static_cast<double>(i);
  std::vector<double> ra(30), rb(30), sa(nnz), sb(nnz), da(900), db(900);
  ASSERT_TRUE(a->call_residual(env, ra).ok());
  ASSERT_TRUE(b->call_residual(env, rb).ok());
  ASSERT_TRUE(*a->call_partial_sparse(env, sa));
  ASSERT_TRUE(*b->call_partial_sparse(env, sb));
  ASSERT_TRUE(a->call_partial(env, da).ok());
  ASSERT_TRUE(b->call_partial(env, db).ok());
  // Compared without a tolerance: both forms write their statements through the same functions,
  // and the exact flags keep the compiler from contracting them differently.
  EXPECT_EQ(ra, rb);
  EXPECT_EQ(sa, sb);
  EXPECT_EQ(da, db);
  // Checks one row against a known value, since two equally wrong libraries would pass the
  // comparisons above: env[3] is 0.25 + 0.003 = 0.253, and the row is its square less 4.
  EXPECT_EQ(ra[3], 0.253 * 0.253 - 4.0);
}

TEST(Build, FailingUnitLeavesNothing) {
  const TempCache tmp;
  c_emit::Sharded program;
  program.header_name = "kivo_aot_common.h";
  program.header = "#define KIVO_OK 1\n";
  // Only unit 2 is malformed and the others compile, so the failure has to be picked out from
  // among good units.
  for (int i = 0; i < 5; ++i) {
    program.units.emplace_back("unit" + std::to_string(i) + ".c",
                               "#include \"kivo_aot_common.h\"\n" +
                                   (i == 2 ? std::string("int broken( {\n") : "int ok" + std::to_string(i) + " = KIVO_OK;\n"));
  }
  const CacheKey key{3, 4, 0, 0, 0};
  const auto r = compile_program_to_so_at(tmp.dir(), c_emit::EmittedProgram(program), key);
  ASSERT_FALSE(r.ok());
  const auto* failed = std::get_if<error::CompilerFailed>(&r.error());
  ASSERT_NE(failed, nullptr);
  // The reported text must come from the failing unit, so it has to name that file.
  EXPECT_NE(failed->stderr_text.find("unit2.c"), std::string::npos) << failed->stderr_text;
  const CachePaths p = cache::cache_layout(tmp.dir(), key);
  EXPECT_FALSE(fs::exists(p.so_path));
  EXPECT_FALSE(fs::exists(p.marker_path));
  EXPECT_FALSE(has_build_folder(p.dir));
}

TEST(Build, SquaresCallPow) {
  // cc would fold pow(x, 2.0) into x * x where the evaluator calls pow.
  const TempCache tmp;
  const Flat f = model(1, {0}, {RExpr::sub(RExpr::pow(s(0), c(2.0)), c(2.0))});
  const auto built = compile_to_so_at(tmp.dir(), *c_emit::emit(f), CacheKey::from_flat(f));
  ASSERT_TRUE(built.ok());
  // Lists the symbols the library expects from elsewhere; a `pow` folded into a multiplication
  // would leave no such entry.
  const auto nm = process::run("nm", {"-D", "--undefined-only", built->so_path.string()});
  ASSERT_TRUE(nm.ok());
  EXPECT_NE(nm->out.find(" pow"), std::string::npos) << nm->out;
}

}  // namespace
}  // namespace kivo_codegen::build
