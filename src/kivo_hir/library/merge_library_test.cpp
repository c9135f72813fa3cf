// Library roots end to end on the fixture roots under tests/fixtures/libroots,
// plus registry reading, folder walks and the unknown-library hints.
#include "kivo_hir/library/merge.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

#include <fmt/format.h>

namespace kivo_hir::library {
namespace {

namespace ast = kivo_syntax::ast;
namespace fs = std::filesystem;

// `KIVO_TEST_FIXTURES` has to be defined as a path string at build time. The root names in the
// case table below are sub-folders of the folder returned here.
fs::path fixtures() {
  return fs::path(KIVO_TEST_FIXTURES) / "libroots";
}

// Works for any node type that can be default-constructed and has an assignable `name`; every
// other field keeps its default.
template <class T>
T named(const std::string& name) {
  T t;
  t.name = name;
  return t;
}

// Keeps document order, so comparing the result with a list checks the order of merging as well as
// which types arrived.
std::vector<std::string> type_names(const ast::Document& d) {
  std::vector<std::string> out;
  for (const auto& t : d.types) out.push_back(t.name);
  return out;
}

TEST(LibraryMergeRoots, FixtureRoots) {
  const fs::path fx = fixtures();
  const auto at = [&](const char* name) { return (fx / name).string(); };
  // The later fields have defaults, so a row can stop after the last one it needs. An empty
  // `want_error` selects the success checks, and then only `want_types` and the unit are looked
  // at.
  struct Case {
    const char* label;
    std::vector<std::string> roots;
    std::vector<std::string> uses;
    std::vector<std::string> own_types;
    std::vector<std::string> want_types = {};  // when the merge succeeds
    std::string want_error = "";          // empty: success
    // For messages that end in text from further down, such as a parse failure: only the start is
    // compared, and something must follow it.
    bool error_is_prefix = false;
    // Tells which document supplied `ThermoOnly` when two registries offer one; left unset, the
    // unit is not checked.
    std::optional<std::string> thermo_only_unit = std::nullopt;
  };
  // This pattern is an ordinary string and not a literal at the call, so the rows pass it through
  // `fmt::runtime` to skip fmt's compile-time format check.
  const std::string unknown = "library: `<use library=\"{}\">` is not provided by any libroot registry";
  // The two rows with the same id in both registries differ only in root order. With `registry`
  // first, `ThermoOnly` has unit `K` and `Temperature` leads the list; reversed, `ThermoOnly`
  // comes first with unit `s`. `SecondOnly` arrives both times, so the second registry's document
  // is merged too and loses only the names already taken.
  const Case cases[] = {
      {"registry root, uses followed, own type wins", {"registry"}, {"grp:thermo:1.0"}, {"Temperature"},
       {"Temperature", "ThermoOnly", "ValveOpening09"}, "", false, "K"},
      {"same id in two registries, first root first", {"registry", "registry_second"}, {"grp:thermo:1.0"}, {},
       {"Temperature", "ThermoOnly", "SecondOnly", "ValveOpening09"}, "", false, "K"},
      {"same id in two registries, reversed", {"registry_second", "registry"}, {"grp:thermo:1.0"}, {},
       {"ThermoOnly", "SecondOnly", "Temperature", "ValveOpening09"}, "", false, "s"},
      {"use cycle ends", {"registry"}, {"grp:cycle-a:1", "grp:cycle-a:1"}, {}, {"FromA", "FromB"}},
      {"repeated id: later line wins", {"repeated"}, {"grp:dup:1"}, {}, {"FromSecond"}},
      {"plain root: sorted walk, bad and foreign files skipped", {"plain"}, {"grp:unlisted:1"}, {},
       {"PlainA", "PlainB"}},
      {"plain root merged before registries", {"registry", "plain"}, {"grp:thermo:1.0"}, {},
       {"PlainA", "PlainB", "Temperature", "ThermoOnly", "ValveOpening09"}},
      {"no roots, no uses", {}, {}, {"Own"}, {"Own"}},
      {"no roots, a use: no hint", {}, {"grp:a:1"}, {}, {}, fmt::format(fmt::runtime(unknown), "grp:a:1")},
      {"no roots, built-in base ids count as provided", {}, {"qelvo.base:units:0.1", "qelvo.base:common:0.1"}, {},
       {}},
      {"no roots, built-in id beside an unknown one", {}, {"qelvo.base:units:0.1", "grp:a:1"}, {}, {},
       fmt::format(fmt::runtime(unknown), "grp:a:1")},
      {"line without a tab", {"no_tab"}, {}, {}, {},
       fmt::format("library: registry {}: line 3: expected `name<TAB>relpath`", (fx / "no_tab/registry.tsv").string())},
      {"versions hint", {"registry"}, {"grp:valves:2.0"}, {}, {},
       fmt::format(fmt::runtime(unknown), "grp:valves:2.0") +
           "; available version(s) of `grp:valves`: 0.10, 0.9 — did you mean `grp:valves:0.9`?"},
      {"closest hint", {"registry"}, {"grp:thermos:1.0"}, {}, {},
       fmt::format(fmt::runtime(unknown), "grp:thermos:1.0") + "; closest known library: `grp:thermo:1.0` — did you mean it?"},
      {"known libraries hint", {"registry"}, {"zzzzzzzzzz"}, {}, {},
       fmt::format(fmt::runtime(unknown), "zzzzzzzzzz") +
           "; known libraries: grp:broken:1, grp:cycle-a:1, grp:cycle-b:1, grp:missing:1, grp:thermo:1.0"},
      {"registry document that does not parse", {"registry"}, {"grp:broken:1"}, {}, {},
       fmt::format("library: parse {}: ", (fx / "registry/broken.kivo").string()), true},
      {"registry document that is missing", {"registry"}, {"grp:missing:1"}, {}, {},
       fmt::format("library: parse {}: ", (fx / "registry/not_there.kivo").string()), true},
      {"plain root that does not exist", {"no_such_root"}, {}, {}, {},
       fmt::format("library: read {}: No such file or directory", (fx / "no_such_root").string())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ast::Document doc;
    doc.uses = c.uses;
    for (const auto& n : c.own_types) {
      ast::TypeDef t;
      t.name = n;
      // Marks the document's own types: the `Temperature` check further down expects this unit to
      // survive the merge.
      t.unit = "K";
      doc.types.push_back(t);
    }
    std::vector<fs::path> roots;
    for (const auto& r : c.roots) roots.push_back(at(r.c_str()));
    auto r = merge_libroots(doc, roots);
    if (c.want_error.empty()) {
      // A failed ASSERT leaves the whole test, so later rows do not run. The streamed `r.error()`
      // is evaluated only on failure, when there is an error to read.
      ASSERT_TRUE(r.ok()) << to_text(r.error());
      EXPECT_EQ(type_names(doc), c.want_types);
      EXPECT_EQ(doc.uses, c.uses);  // uses are never changed
      if (c.thermo_only_unit) {
        // Finding no `ThermoOnly` would check nothing here; its presence is already covered by the
        // comparison with `want_types`.
        for (const auto& t : doc.types) {
          if (t.name == "ThermoOnly") {
            EXPECT_EQ(t.unit, c.thermo_only_unit);
          }
        }
      }
      for (const auto& t : doc.types) {
        // Rows without own types are skipped, because their `Temperature` comes from a library and
        // need not have the unit set above.
        if (t.name == "Temperature" && !c.own_types.empty()) {
          EXPECT_EQ(t.unit, std::optional<std::string>("K"));
        }
      }
    } else {
      ASSERT_FALSE(r.ok());
      const std::string got = to_text(r.error());
      if (c.error_is_prefix) {
        // `substr` shortens the count when the message is shorter than the prefix, so a short
        // message fails the comparison instead of throwing.
        EXPECT_EQ(got.substr(0, c.want_error.size()), c.want_error);
        EXPECT_GT(got.size(), c.want_error.size());
      } else {
        EXPECT_EQ(got, c.want_error);
      }
    }
  }
}

TEST(LibraryMergeRoots, PlainRootBringsPortTypesAndUnits) {
  ast::Document doc;
  // This document uses no library at all, so whatever it holds afterwards came in through the
  // plain root alone.
  ASSERT_TRUE(merge_libroots(doc, {fixtures() / "plain"}).ok());
  // ASSERT, not EXPECT, because the next lines index the vector and must not run when it is empty.
  ASSERT_EQ(doc.port_types.size(), 1u);
  EXPECT_EQ(doc.port_types[0].name, "RawPort");
  ASSERT_EQ(doc.port_types[0].vars.size(), 1u);
  EXPECT_EQ(doc.port_types[0].vars[0].role, ast::Role::Flow);
  ast::Document reg;
  reg.uses = {"grp:thermo:1.0"};
  ASSERT_TRUE(merge_libroots(reg, {fixtures() / "registry"}).ok());
  ASSERT_EQ(reg.units.size(), 1u);
  EXPECT_EQ(reg.units[0].name, "bar");
  EXPECT_EQ(reg.units[0].scale, 1e5);
}

// A fresh folder under the test temporary folder, removed at the end.
struct TempDir {
  fs::path path;
  // The process id keeps test processes running side by side apart. Within one process the name
  // must differ between live objects, since the constructor first deletes whatever the path holds.
  explicit TempDir(const std::string& name) : path(fs::path(testing::TempDir()) / ("kivo_library_" + name + "_" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() {
    // The overload with an error code reports failure without a filesystem exception; one leaving
    // a destructor would end the program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories((path / rel).parent_path());
    // Binary mode keeps `\r\n` and `\n` exactly as the case gives them. The temporary stream
    // closes at the end of the statement, so the file is complete before a test reads it.
    std::ofstream(path / rel, std::ios::binary) << text;
  }
};

TEST(LibraryMergeRoots, ReadRegistry) {
  struct Case {
    const char* label;
    std::string text;
    std::map<std::string, std::string> want;
    std::string want_error;  // message after "library: registry <path>: "
  };
  // The rows fix the order of trimming and splitting. `\tpath.kivo` loses its tab to the trim and
  // is then malformed, while `  a:1 \t x\ty.kivo  ` splits at the first tab only, giving id `a:1`
  // and a path that still contains a tab. Comments and blank lines count towards the line number
  // in errors.
  const Case cases[] = {
      {"line feeds", "a:1\tx.kivo\nb:1\ty/z.kivo\n", {{"a:1", "x.kivo"}, {"b:1", "y/z.kivo"}}, ""},
      {"carriage returns", "a:1\tx.kivo\r\nb:1\ty/z.kivo\r\n", {{"a:1", "x.kivo"}, {"b:1", "y/z.kivo"}}, ""},
      {"trimmed parts, inner tab kept", "  a:1 \t x\ty.kivo  \n", {{"a:1", "x\ty.kivo"}}, ""},
      {"last line wins", "a:1\tx.kivo\na:1\ty.kivo", {{"a:1", "y.kivo"}}, ""},
      {"comments and blanks", "# c\n\n   \n#x\ty\n", {}, ""},
      {"leading tab is trimmed away", "\tpath.kivo\n", {}, "line 1: expected `name<TAB>relpath`"},
      {"trailing tab is trimmed away", "# c\nid:1\t\n", {}, "line 2: expected `name<TAB>relpath`"},
      {"line three counts comment and blank", "# c\n\nid:1\n", {}, "line 3: expected `name<TAB>relpath`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Reusing one name is fine here: the folder is removed at the end of each round, before the
    // next object is built.
    TempDir dir("registry");
    dir.write("registry.tsv", c.text);
    auto r = read_registry(dir.path / "registry.tsv");
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.ok()) << to_text(r.error());
      EXPECT_EQ(r.value(), c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(to_text(r.error()),
                fmt::format("library: registry {}: {}", (dir.path / "registry.tsv").string(), c.want_error));
    }
  }
  TempDir dir("registry_utf8");
  // The byte 0xFF cannot occur in UTF-8, so the read itself must fail with `Io`, although the line
  // has a well-formed id, tab and path. The escape ends at the dot, which is not a hex digit.
  dir.write("registry.tsv", "a:1\t\xFF.kivo\n");
  auto r = read_registry(dir.path / "registry.tsv");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().get_if<LibraryError::Io>() != nullptr);
}

TEST(LibraryMergeRoots, CollectXmlDoesNotLoopOnLinks) {
  TempDir dir("walk");
  dir.write("b.kivo", "x");
  dir.write("a/c.xml", "x");
  // Left out of the expected list, because the extension must match in lower case.
  dir.write("a/d.KIVO", "x");
  // For a file named `..kivo` the standard library gives the extension `.kivo`, since only a
  // leading dot is ignored; the file therefore counts.
  dir.write("a/..kivo", "x");
  fs::create_directory_symlink(dir.path, dir.path / "a" / "back");  // a link to an outer folder
  fs::create_directory_symlink(dir.path / "a", dir.path / "z");     // a second way into a
  std::vector<fs::path> out;
  ASSERT_TRUE(collect_xml(dir.path, out).ok());
  std::vector<std::string> rel;
  // `lexically_relative` compares path text without resolving links, so files reached through `z`
  // stay under `z/` and do not turn into `a/` paths.
  for (const auto& p : out) rel.push_back(p.lexically_relative(dir.path).string());
  // Files of `a` are expected twice, once more through `z`: only a folder still being walked is
  // barred, not one already finished.
  EXPECT_EQ(rel, (std::vector<std::string>{"a/..kivo", "a/c.xml", "b.kivo", "z/..kivo", "z/c.xml"}));
}

TEST(LibraryMergeRoots, SuggestLibrary) {
  struct Case {
    const char* id;
    std::vector<std::string> known;
    std::optional<std::string> want;
  };
  // Versions are listed once each in text order, so `0.10` stands before `0.9`, and the last one
  // is proposed. Six known ids are cut to five, and `q:zzzzzzzzzzzz` lists only the ids that share
  // its `q:` part.
  const Case cases[] = {
      {"grp:a:1", {}, std::nullopt},
      {"grp:valves:2.0", {"grp:valves:0.9", "grp:valves:0.10", "grp:valves:0.9"},
       "available version(s) of `grp:valves`: 0.10, 0.9 — did you mean `grp:valves:0.9`?"},
      {"grp:valve:1.0", {"grp:valves:1.0"}, "closest known library: `grp:valves:1.0` — did you mean it?"},
      {"abcdefgh", {"a:1", "b:1", "c:1", "d:1", "e:1", "f:1"}, "known libraries: a:1, b:1, c:1, d:1, e:1"},
      {"q:zzzzzzzzzzzz", {"a:1", "q:x:1", "q:y:1"}, "known libraries: q:x:1, q:y:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(suggest_library(c.id, c.known), c.want);
  }
}

TEST(LibraryMergeRoots, MergeLibraryKeepsFirst) {
  ast::Document doc;
  doc.types.push_back(named<ast::TypeDef>("T"));
  doc.uses = {"x"};
  ast::Document lib;
  lib.types = {named<ast::TypeDef>("T"), named<ast::TypeDef>("U"), named<ast::TypeDef>("U")};
  // Marks the first `U`, so the test can tell which of the two equal names was kept.
  lib.types[1].doc = "first";
  lib.units = {named<ast::UnitDef>("m")};
  lib.uses = {"y"};
  lib.name = "Lib";
  merge_library(doc, lib);
  EXPECT_EQ(type_names(doc), (std::vector<std::string>{"T", "U"}));
  EXPECT_EQ(doc.types[1].doc, "first");
  EXPECT_EQ(doc.units.size(), 1u);
  EXPECT_EQ(doc.uses, (std::vector<std::string>{"x"}));
  // The library's name and uses must not leak into the target; the empty name shows that nothing
  // overwrote it.
  EXPECT_EQ(doc.name, "");
}

}  // namespace
}  // namespace kivo_hir::library
