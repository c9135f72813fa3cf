/*
 * These tests write small registries into a temporary folder and compare parsed rows and rendered
 * findings with exact expected values. One test covers the row format and its line numbers. The
 * other runs the presence audit and then the closure audit into one shared findings list, so it
 * also fixes the order in which the codes come out.
 */
#include "kivo_schema/registry.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kivo_schema::registry {
namespace {

namespace fs = std::filesystem;

// The folder name joins the process id and the running test's name, which keeps tests and parallel
// processes apart. It can be created just inside a running test, since current_test_info() is null
// elsewhere.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("kivo_reg_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left.
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  // Replaces an existing file. Binary mode keeps `\r\n` as written, and the temporary stream
  // closes at the end of the statement, so the text is on disk before a parse follows.
  void write(const fs::path& rel, const std::string& text) const {
    fs::create_directories((path / rel).parent_path());
    std::ofstream(path / rel, std::ios::binary) << text;
  }
};

TEST(Registry, ParseRows) {
  TempDir d;
  d.write("registry.tsv", "# c\n\n  g:a:1 \t lib/a.kivo \t x \r\nlast\tp");
  auto rows = parse_registry(d.path / "registry.tsv");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows.value(), (std::vector<RegistryEntry>{{"g:a:1", "lib/a.kivo \t x", 3}, {"last", "p", 4}}));
  d.write("registry.tsv", "g:a:1\tp\n\n  no tab here \n");
  auto bad = parse_registry(d.path / "registry.tsv");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(to_text(bad.error()), "registry line 3: expected `name<TAB>relpath`, got `no tab here`");
}

TEST(Registry, Audits) {
  TempDir d;
  d.write("r1/registry.tsv", "g:a:1\ta.kivo\ng:m:1\tmissing.kivo\n");
  d.write("r1/a.kivo", "<kivo/>");
  d.write("r2/registry.tsv", "g:b:1\tb.kivo\nbroken\n");
  fs::create_directories(d.path / "r3");
  std::vector<fs::path> roots = {d.path / "r1", d.path / "r2", d.path / "r3"};
  Findings f;
  ValidationSummary s;
  check_registry_presence(roots, "x.kivo", f, s);
  // `g:m:1` is passed twice but reported once. `g:b:1` stands in r2 above the broken line and
  // still counts as unlisted, while the base name is silent without being listed.
  check_registry_closure(roots, {"g:a:1", "g:m:1", "g:b:1", "g:m:1", "base:units:0.1"}, "x.kivo", f, s,
                         {"base:units:0.1"});
  std::vector<std::string> got;
  for (const auto& x : f) got.push_back(validate::to_text(x));
  std::string r2 = (d.path / "r2").string(), r3 = (d.path / "r3").string(), r1 = (d.path / "r1").string();
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "warning: F13[]: libroot `" + r3 + "` has no `registry.tsv`; `<use>` resolution is in "
                "recursive-fallback mode (name-only) at x.kivo:libroot=" + r3 +
                    " — add a `registry.tsv` (`name<TAB>relpath`) to enable strict closure; until then, `<use>` "
                    "references are not audited",
                "error: F15[]: `registry.tsv` is malformed: registry line 2: expected `name<TAB>relpath`, got "
                "`broken` at x.kivo:registry=" + r2 + "/registry.tsv:2 — fix the registry (one row per line: "
                "`<group>:<name>:<ver>\\t<relpath>`); the libroot cannot be loaded until this passes",
                "error: F14[]: registry row `g:m:1` → `missing.kivo` does not exist on disk (libroot `" + r1 +
                    "`) at x.kivo:<use library=\"g:m:1\"> — fix the registry's relative path, or restore the "
                    "missing file",
                "error: F12[]: `<use library=\"g:b:1\">` is not listed in any provided libroot's `registry.tsv` at "
                "x.kivo:<use library=\"g:b:1\"> — add the library to one libroot's `registry.tsv` "
                "(`<group>:<lib>:<ver>\\t<relpath>`), pass a libroot that lists it, or remove the `<use>`"}));
  // The errors are one each of F15, F14 and F12.
  EXPECT_EQ(s.errors, 3u);
  EXPECT_EQ(s.warnings, 1u);
  // No registry at all: nothing audited.
  Findings none;
  check_registry_closure({d.path / "r3"}, {"g:z:1"}, "x.kivo", none, s, {});
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace kivo_schema::registry
