/*
 * Runs the loader on small documents written to a scratch folder and checks the model set, the
 * system picked, the observe cells and the wording of errors. Two shared snippets, one of types
 * and one of a tank model with two systems, are joined into most of the valid documents. Two tests
 * guard the loader's use of the text: one overwrites it as soon as that is allowed, the other
 * compares loads with one thread and with several. The second changes KIVO_THREADS for the process
 * and puts it back at the end.
 */
#include "kivo_cli/loader.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_core/sink.hpp"
#include "kivo_flat/flat/driver.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo::loader {
namespace {

namespace fs = std::filesystem;

// A scratch folder per test, removed afterwards.
class Loader : public ::testing::Test {
 protected:
  // The test's name is part of the folder's name, so tests of one run do not overwrite each
  // other's files.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kivo_cli_loader_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a test loads it. Writing the same name again replaces the content.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // The text is local and gone once this returns, so what the tests read from the result must not
  // depend on it.
  Result<ResolvedDocument, Error> load(const std::string& path, std::vector<std::string> roots = {}) {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return load_and_resolve(path, text, roots);
  }

  fs::path dir_;
};

// Puts the body inside the root element unchecked, so a test can pass content that the loader must
// refuse.
std::string doc(const std::string& body) {
  return R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="d">)" + body + "</kivo>";
}

// Needs the types of `kTypes` placed before it. The tank has a case for each kind of observe name:
// a parameter with a unit and one without, a scalar, an array and a port. Its four equations fix
// h, inlet.q and the two elements of arr.
const char* kTwoSystems = R"(
  <modelTypes>
    <modelType name="Tank">
      <parameters><parameter name="area" type="Area" default="2"/><parameter name="len" default="3"/></parameters>
      <variables>
        <variable name="h" type="Level"/>
        <variable name="arr" array="2"/>
      </variables>
      <ports><port name="inlet" portType="Flow"/></ports>
      <equations><equation>h = area</equation><equation>inlet.q = 1</equation>
        <equation>arr[1] = 1</equation><equation>arr[2] = 2</equation></equations>
    </modelType>
  </modelTypes>
  <systems>
    <system name="Plant"><instances><instance name="tank" type="Tank"/></instances></system>
    <system name="Second"><instances><instance name="tank" type="Tank"/></instances></system>
  </systems>)";

// Used alone it makes a document without any system; placed before the tank model it keeps the
// section order that the source checks expect.
const char* kTypes = R"(
  <variableTypes><type name="Area" unit="m^2"/><type name="Level" unit="m"/></variableTypes>
  <portTypes><portType name="Flow"><variables><portVariable name="q" portRole="flow"/></variables></portType></portTypes>)";

TEST_F(Loader, PickSystemAndObserveCells) {
  const std::string path = write("plant.kivo", doc(std::string(kTypes) + kTwoSystems));
  auto loaded = load(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().render();
  const kivo_hir::Hir& hir = loaded->hir;

  auto first = pick_system(hir, std::nullopt);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->name, "Plant");
  auto named = pick_system(hir, std::string("Second"));
  ASSERT_TRUE(named.ok());
  EXPECT_EQ((*named)->name, "Second");
  // Names are compared exactly, so the lower-case spelling must fail rather than fall back to the
  // first system.
  auto wrong_case = pick_system(hir, std::string("plant"));
  ASSERT_FALSE(wrong_case.ok());
  EXPECT_TRUE(wrong_case.error().render().starts_with(
      "no system named 'plant' (during system pick — solve/simulate/inspect entry) — `--system plant` (or `-s "
      "plant`)"));

  // The first star opens the result and the second follows the pointer into the model set, which
  // `loaded` keeps alive for the rest of the test.
  const kivo_hir::Model& system = **first;
  auto flat = kivo_flat::flat::flatten(hir, system, {});
  ASSERT_TRUE(flat.ok()) << kivo_flat::flat::types::to_text(flat.error());
  const auto& vars = flat->vars;
  // Looks the expected index up by symbol, so the test does not depend on the order in which
  // flattening lists the unknowns.
  auto position_of = [&](std::initializer_list<std::string_view> path) {
    const auto sym = flat->symbols.lookup(path);
    // A path without a symbol skips the loop and ends in the failure below, like a symbol that is
    // not among the unknowns.
    for (size_t i = 0; sym && i < vars.size(); ++i) {
      if (vars[i].sym == *sym) return i;
    }
    ADD_FAILURE() << "no unknown";
    return size_t{0};
  };
  // Each name pairs with the entry of `want` at the same index, so both lists must be changed
  // together.
  const std::vector<std::string> names = {"t",          "tank",         "tank.h",      "tank.h.extra",
                                          "tank.area",  "tank.arr",     "tank.inlet.q", "tank.inlet",
                                          "nobody.h",   "tank.missing", "tank.len"};
  const auto cells = resolve_observe_paths(names, system, hir, *flat, vars);
  ASSERT_EQ(cells.size(), names.size());
  using namespace observe_cell;
  // `tank` and `tank.inlet` stop short of a variable, and `tank.arr` is an array, so none of them
  // has a cell. `tank.h.extra` equals `tank.h` because parts after the variable are ignored. `len`
  // declares no type, so its value 3 comes without a unit.
  const ObserveCell want[] = {
      Time{},
      NotFound{},
      Unknown{position_of({"tank", "h"})},
      Unknown{position_of({"tank", "h"})},
      Known{std::string("m^2"), 2.0},
      NotFound{},
      Unknown{position_of({"tank", "inlet", "q"})},
      NotFound{},
      NotFound{},
      NotFound{},
      Known{std::nullopt, 3.0},
  };
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(cells[i].first, names[i]);
    EXPECT_EQ(cells[i].second, want[i]) << names[i];
  }
}

// A document of types alone loads without error; only the choice of a system fails.
TEST_F(Loader, DocumentWithoutSystems) {
  const std::string path = write("lib.kivo", doc(kTypes));
  auto loaded = load(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().render();
  auto r = pick_system(loaded->hir, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().render().starts_with("document has no <system> (during system pick — default target"));
}

TEST_F(Loader, ProjectManifestRefused) {
  const std::string with_refs = write(
      "p.kivo",
      R"(<project name="P"><systems><systemRef name="a" src="a.kivo" system="S"/><systemRef name="b" src="b.kivo"/></systems></project>)");
  auto r = load(with_refs);
  ASSERT_FALSE(r.ok());
  const std::string text = r.error().render();
  EXPECT_TRUE(text.starts_with(
      "`<project>` 文档是工程清单（SPEC §6.8），本身没有可求解的 `<system>`：`a` → a.kivo (system `S`) · `b` → "
      "b.kivo\n"))
      << text;
  // The path of the manifest has to appear in the suggested command, ready to be run.
  EXPECT_NE(text.find("`kivo tasks " + with_refs + "` 派发"), std::string::npos);

  // Without references the message must say so rather than leave an empty list.
  const std::string empty = write("e.kivo", R"(<project name="P"/>)");
  r = load(empty);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().render().find("：（清单未声明任何 <systemRef>）\n"), std::string::npos);
}

TEST_F(Loader, LibraryUses) {
  // The built-in base libraries load without any root.
  const std::string base = write(
      "base.kivo", doc(R"(<use library="qelvo.base:units:0.1"/>)" + std::string(kTypes) + kTwoSystems));
  auto ok = load(base);
  ASSERT_TRUE(ok.ok()) << ok.error().render();

  // A use no root provides fails with every root named, the good ones too.
  fs::create_directories(dir_ / "good");
  // A registry with only a comment makes this a proper root that offers nothing, unlike `missing`,
  // which is never created.
  std::ofstream(dir_ / "good" / "registry.tsv") << "# empty\n";
  const std::string other = write("other.kivo", doc(R"(<use library="grp:none:1"/>)" + std::string(kTypes)));
  auto bad = load(other, {(dir_ / "good").string(), (dir_ / "missing").string()});
  ASSERT_FALSE(bad.ok());
  const std::string text = bad.error().render();
  EXPECT_TRUE(text.starts_with(
      "merge_libroots (during L0 source load) — the `-L|--libroot` set `[\"" + (dir_ / "good").string() + "\", \"" +
      (dir_ / "missing").string() + "\"]` could not be merged"))
      << text;
  // The library's own error must follow the general advice after a blank line.
  EXPECT_NE(text.find("re-run the solve.\n\nlibrary: "), std::string::npos);
}

// The caller may wipe the text once the loader says it is read: what the
// model set holds is then the same as when the text stays.
TEST_F(Loader, TextMayBeWipedOnceRead) {
  const std::string path = write("plant.kivo", doc(std::string(kTypes) + kTwoSystems));
  // Reduces a model set to names and equation counts, copied into strings of its own, so that two
  // sets can be compared and a mismatch is readable. A name still viewing the wiped text would
  // show up as a run of # signs.
  const auto summary = [](const kivo_hir::Hir& hir) {
    std::vector<std::string> out;
    for (const kivo_hir::Model& m : hir.models) {
      out.push_back(m.name + " eqs=" + std::to_string(m.equations.size()));
      for (const kivo_hir::Var& v : m.vars) out.push_back(m.name + "." + v.name);
      for (const kivo_hir::Var& v : m.params) out.push_back(m.name + "." + v.name);
    }
    return out;
  };
  auto kept = load(path);
  ASSERT_TRUE(kept.ok()) << kept.error().render();

  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The tree is asked to borrow the text rather than copy it, the case where wiping the text too
  // early would do harm. The string must therefore stay in place until the load has read it.
  auto tree = kivo_syntax::xml::Tree::parse(text, {.borrow_text = true});
  ASSERT_TRUE(tree.ok());
  int calls = 0;
  // The document built is said first, the text read through after.
  std::vector<std::string> events;
  auto wiped = load_and_resolve(
      path, text, {}, std::move(tree).value(), KeepDocument::No,
      [&] {
        ++calls;
        events.emplace_back("read");
        // Overwrites in place and keeps the length, so a later read of the text would find wrong
        // characters without leaving the buffer.
        std::fill(text.begin(), text.end(), '#');
      },
      [&] { events.emplace_back("parsed"); });
  ASSERT_TRUE(wiped.ok()) << wiped.error().render();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(events, (std::vector<std::string>{"parsed", "read"}));
  EXPECT_EQ(summary(wiped->hir), summary(kept->hir));
  EXPECT_FALSE(summary(kept->hir).empty());

  // A load that stops before the source checks pass never says so.
  for (const std::string& bad : {std::string("<kivo"), doc(R"(<modelTypes><modelType name="M"><variables>)"
                                                           R"(<variable name="e"/></variables></modelType></modelTypes>)")}) {
    SCOPED_TRACE(bad);
    // The load above left the count at 1, so it is set back before each refused text.
    calls = 0;
    int parsed = 0;
    auto r = load_and_resolve(path, bad, {}, std::nullopt, KeepDocument::No, [&] { ++calls; }, [&] { ++parsed; });
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(calls, 0);
    // A text that does not parse builds no document to say so of.
    if (bad == "<kivo") {
      EXPECT_EQ(parsed, 0);
    }
    // The other text may be refused after its document is built, so one call is allowed here but
    // not a second.
    EXPECT_LE(parsed, 1);
  }
}

// The source checks read the text beside the parse when threads are
// allowed: failures, their texts and the warnings printed are those of a
// load on one thread, for documents the checks refuse, warn about, pass
// and that do not parse.
TEST_F(Loader, SourceChecksBesideTheParse) {
  // The first three texts are used by index further down, so new ones belong after them.
  const std::vector<std::string> texts = {
      doc(R"(<modelTypes><modelType name="M"><variables><variable name="e"/></variables></modelType></modelTypes>)"
          R"(<units/>)"),
      doc(R"(<modelTypes><modelType name="M"><parameters><parameter name="seed"/></parameters></modelType>)"
          R"(</modelTypes><systems><system name="S"><instances><instance name="m" type="M"/></instances>)"
          R"(</system></systems>)"),
      doc(R"(<modelTypes><modelType name="M"><variables><variable name="x"/></variables></modelType></modelTypes>)"),
      doc(std::string(kTypes) + kTwoSystems),
      "<kivo",
  };
  // Joins the result and the printed lines into one string, so a single comparison covers both.
  // The file has the same name on each call, because messages can contain the path and would
  // otherwise differ between runs.
  const auto outcome = [&](const std::string& text, const char* threads) {
    setenv("KIVO_THREADS", threads, 1);
    // Has to exist before the load starts, so that the warnings printed meanwhile land in it.
    kivo_core::sink::Capture lines;
    auto r = load(write("doc.kivo", text));
    std::string out = r.ok() ? "ok\n" : "error: " + r.error().render() + "\n";
    return out + lines.text();
  };
  const char* before = std::getenv("KIVO_THREADS");
  // Copied at once, because later changes to the environment may invalidate the pointer. After
  // this, `before` only tells whether the variable was set.
  const std::string kept = before ? before : "";
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 160));
    const std::string alone = outcome(text, "1");
    for (const char* threads : {"2", "4"}) EXPECT_EQ(outcome(text, threads), alone) << threads;
  }
  // Equal outcomes would also pass if the checks reported nothing. These three lines make sure
  // that the first texts really produce the findings they are there for.
  EXPECT_NE(outcome(texts[0], "4").find("`<units>` appears after `<modelTypes>`"), std::string::npos);
  EXPECT_NE(outcome(texts[1], "4").find("random source seed must have explicit type"), std::string::npos);
  EXPECT_NE(outcome(texts[2], "4").find("warning: verify_src[I6]"), std::string::npos);
  // An unset variable and an empty one are different states, so each is restored in its own way.
  if (before) {
    setenv("KIVO_THREADS", kept.c_str(), 1);
  } else {
    unsetenv("KIVO_THREADS");
  }
}

TEST_F(Loader, ParseFailureCarriesContext) {
  const std::string path = write("broken.kivo", "<kivo");
  auto r = load(path);
  ASSERT_FALSE(r.ok());
  const std::string text = r.error().render();
  EXPECT_TRUE(text.starts_with("parse (during L0 source load) — `parse_file` is the XML parser."));
  EXPECT_NE(text.find("(canonical: `https://qelvo.org/kivo/v1`); (c)"), std::string::npos);
  // The colon and space after the context show that the parser's own message follows it.
  EXPECT_NE(text.find("included by the parser itself.: "), std::string::npos);
}

}  // namespace
}  // namespace kivo::loader
