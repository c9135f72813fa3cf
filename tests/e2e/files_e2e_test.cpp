// End-to-end tests of how the commands treat the user's files: an output
// that names an input, icon sources, symbolic links and library roots.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.hpp"

namespace {

using kivo_e2e::Cli;
using kivo_e2e::lines;
using kivo_e2e::Outcome;
using kivo_e2e::slurp;
namespace fs = std::filesystem;

// Every writing command refuses an output that is its input, however the
// path is spelled (as given, "./", a symbolic link, a hard link), and the
// document keeps every byte.
TEST_F(Cli, AnOutputThatIsTheInputIsRefused) {
  // One set of bytes serves as the document, as its copy in `w.dat` and as the yardstick after
  // each run, so a truncated or partly written input shows up as a plain inequality.
  const std::string original = slurp(std::string(KIVO_EXAMPLES) + "/emt-breaker.kivo");
  write("d.kivo", original);
  // The COMTRADE case passes the bare prefix `w`, and the refusal names `w.dat`, so the clash
  // exists only in the derived name. The input therefore has to carry that name.
  write("w.dat", original);
  // The link text is relative and resolves from the link's own folder, so it leads to the `d.kivo`
  // beside it. The hard link on the next line has no target to resolve: it is a second name of the
  // same file, which comparing resolved paths would not reveal.
  fs::create_symlink("d.kivo", dir_ / "alias.kivo");
  fs::create_hard_link(dir_ / "d.kivo", dir_ / "hard.md");
  const std::vector<std::string> emt = {"--analysis", "emt", "--dt", "50us", "--tspan", "0,0.1"};
  auto simulate = [&](const std::string& file, std::vector<std::string> extra) {
    std::vector<std::string> a = {"simulate", file};
    a.insert(a.end(), emt.begin(), emt.end());
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  struct Case {
    std::vector<std::string> args;
    // Spelled as on the command line, not resolved: `./d.kivo` stays `./d.kivo`. The exception is
    // the COMTRADE case, where the prefix `w` is reported as `w.dat`.
    std::string refused;  // the option and output the message names
  };
  const std::vector<Case> cases = {
      {{"codegen", "d.kivo", "-o", "d.kivo"}, "-o d.kivo"},
      {{"codegen", "d.kivo", "--build", "-o", "./d.kivo"}, "-o ./d.kivo"},
      {{"bundle", "d.kivo", "--apply", "-o", "d.kivo"}, "-o d.kivo"},
      {{"bundle", "d.kivo", "--apply", "-o", "alias.kivo"}, "-o alias.kivo"},
      {simulate("d.kivo", {"--export-pscad-csv", "d.kivo"}), "--export-pscad-csv d.kivo"},
      {simulate("w.dat", {"--export-comtrade", "w"}), "--export-comtrade w.dat"},
      {{"export", "d.kivo", "--to", "csv", "-o", "alias.kivo"}, "-o alias.kivo"},
      {{"report", "d.kivo", "--out", "hard.md"}, "--out hard.md"},
      {{"report", "d.kivo", "--csv", "d.kivo"}, "--csv d.kivo"},
      {{"report", "d.kivo", "--plot", (dir_ / "d.kivo").string()}, "--plot " + (dir_ / "d.kivo").string()},
      {{"icon", "d.kivo", "-o", "d.kivo"}, "-o d.kivo"},
      {{"format", "d.kivo", "-o", "alias.kivo"}, "-o alias.kivo"},
  };
  // The cases share one folder and run in order. A case that damages an input also fails the byte
  // checks of the later ones, so the first failure is the one to read.
  for (const Case& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.code, 1) << c.args[0] << " " << c.refused << "\n" << r.err << r.out;
    // Both streams are searched together, which leaves each command free to report on either one.
    EXPECT_NE((r.err + r.out).find("refusing to write " + c.refused + ": it is the input file"), std::string::npos)
        << c.refused << "\n" << r.err << r.out;
    EXPECT_EQ(slurp(dir_ / "d.kivo"), original) << c.refused;
    EXPECT_EQ(slurp(dir_ / "w.dat"), original) << c.refused;
    // `is_symlink` looks at the link itself. Replacing `alias.kivo` by a rename would leave the
    // bytes of `d.kivo` intact and pass the checks above, yet turn the link into a regular file.
    EXPECT_TRUE(fs::is_symlink(dir_ / "alias.kivo")) << c.refused;
  }
  // A COMTRADE record is a `.cfg` and `.dat` pair. The refusal over `w.dat` has to come before the
  // other half is written, or a stray `w.cfg` would remain.
  EXPECT_FALSE(fs::exists(dir_ / "w.cfg"));
  // A different output is written as before.
  const Outcome ok = run({"format", "d.kivo", "-o", "copy.kivo"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_TRUE(fs::exists(dir_ / "copy.kivo"));
}

}  // namespace

// A registry line that leaves its root (a "../" path, an absolute path, or a
// link inside the root to a file outside it) is refused by every command
// with the bundle's message, and the file it names is never read.
TEST_F(Cli, ARegistryPathOutsideItsRootIsRefusedByEveryCommand) {
  // `write` does not create folders, so they must exist before the library files go in.
  fs::create_directories(dir_ / "reg" / "lib");
  const std::string lib = R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="lib">
  <modelTypes><modelType name="M">
    <variables><variable name="x" initial="0"/></variables>
    <equations><equation>x = 1</equation></equations>
  </modelType></modelTypes></kivo>)";
  // The same text goes outside and inside the root. It solves from inside at the end of the test,
  // so a refusal of the outer copy comes from its place and not from its content.
  write("mylib.kivo", lib);
  write("reg/lib/inside.kivo", lib);
  // Resolved from `reg/lib`, the two `..` steps climb through `reg` to the scratch folder, so the
  // link sits inside the root while its file lies outside.
  fs::create_symlink("../../mylib.kivo", dir_ / "reg" / "lib" / "link.kivo");
  // Rewrites `d.kivo` with the given library id. Each call truncates the previous document, so the
  // command line can stay the same for every id.
  auto use = [&](const std::string& id) {
    return write("d.kivo", R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="d">
  <use library=")" + id + R"("/>
  <systems><system name="S"><instances><instance name="m" type="M"/></instances></system></systems></kivo>)");
  };
  write("reg/registry.tsv",
        "# ids\ngrp:up:1\t../mylib.kivo\ngrp:abs:1\t/etc/passwd\ngrp:link:1\tlib/link.kivo\ngrp:ok:1\tlib/inside.kivo\n");
  struct Case {
    std::string id;
    std::string line;
    std::string rel;
  };
  for (const Case& c : std::vector<Case>{{"grp:up:1", "2", "../mylib.kivo"},
                                         {"grp:abs:1", "3", "/etc/passwd"},
                                         {"grp:link:1", "4", "lib/link.kivo"}}) {
    use(c.id);
    // The text says that the relative path points outside the library root and that library files
    // must be inside it. It starts with a space because the location is put in front of it below.
    const std::string message = " 的相对路径 `" + c.rel + "` 指向库根之外 —— 库文件必须在库根之内";
    for (const std::string cmd : {"solve", "check", "bundle"}) {
      std::vector<std::string> args = {cmd, "d.kivo", "-L", "reg"};
      if (cmd == "bundle") args.push_back("--dry-run");
      const Outcome r = run(args);
      EXPECT_NE(r.code, 0) << cmd << " " << c.id << "\n" << r.out << r.err;
      const std::string where = cmd == "bundle" ? "reg/registry.tsv:" + c.line : "line " + c.line;
      EXPECT_NE((r.out + r.err).find(where + message), std::string::npos) << cmd << " " << c.id << "\n"
                                                                            << r.out << r.err;
      // This is how the root entry of `/etc/passwd` usually starts. It would show up if a command
      // read the file and quoted it, for example in a parse error.
      EXPECT_EQ((r.out + r.err).find("root:x:0"), std::string::npos) << cmd;
    }
  }
  // The registry still holds the three refused lines, so this also shows that such a line does no
  // harm until a document uses its id.
  use("grp:ok:1");
  const Outcome ok = run({"solve", "d.kivo", "-L", "reg"});
  EXPECT_EQ(ok.code, 0) << ok.out << ok.err;
}

namespace {

// Icon sources resolve only inside the document's folder or the icon
// library: the SVG holds no byte of a file outside them, and pasted artwork
// holds no script.
TEST_F(Cli, IconSourcesStayInsideTheirRoots) {
  fs::create_directories(dir_ / "proj" / "models" / "art");
  fs::create_directories(dir_ / "proj" / "assets" / "icons" / "water");
  const std::string secret = "<svg><text>SECRET-OUTSIDE-7f3a</text></svg>";
  // Both copies lie above `proj`, the folder the command runs in. The `.svg` one is reached by
  // path and by a link beside the document, the `.kivo` one by a link in the icon library that has
  // a proper icon name.
  write("secret.svg", secret);
  write("secret.kivo", secret);
  write("proj/assets/icons/water/pump.icon.svg", "<svg><circle r=\"2\" onload=\"steal()\"/><script>steal()</script></svg>");
  write("proj/models/art/ok.svg", "<svg><foreignObject><p>x</p></foreignObject><rect width=\"1\"/></svg>");
  // Valid artwork in an allowed folder, so the extension is the one thing left to refuse it for.
  write("proj/models/art/note.txt", "<svg><rect/></svg>");
  fs::create_symlink((dir_ / "secret.svg").string(), dir_ / "proj" / "models" / "art" / "link.svg");
  fs::create_symlink((dir_ / "secret.kivo").string(), dir_ / "proj" / "assets" / "icons" / "water" / "leak.icon.svg");
  // The order matters, since the expected lines below follow it. `art/../../../secret.svg` goes
  // from `models` into `art`, back, then up through `proj` to the scratch folder. The last entry
  // also leaves `models`, but lands in the icon library and is accepted.
  const std::vector<std::string> sources = {
      "/etc/passwd",          (dir_ / "secret.svg").string(), "../../secret.svg", "art/../../../secret.svg",
      "art/link.svg",         "symbol:water/leak",            "art/note.txt",     "art/ok.svg",
      "symbol:water/pump",    "../assets/icons/water/pump.icon.svg",
  };
  std::string icons;
  for (const std::string& s : sources) icons += "<icon src=\"" + s + "\" w=\"1\" h=\"1\"/>";
  write("proj/models/plant.kivo", R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="d">
  <modelTypes><modelType name="P"><annotation>)" + icons + R"(</annotation></modelType></modelTypes></kivo>)");
  const Outcome r = run_in((dir_ / "proj").string(), {"icon", "models/plant.kivo", "-o", "p.svg"});
  // Refused icons do not fail the command: each one becomes a comment in the SVG, and the others
  // are still drawn.
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string svg = slurp(dir_ / "proj" / "p.svg");
  for (const std::string leaked : {"SECRET-OUTSIDE", "root:", "<script", "steal", "onload", "foreignObject", "<p>"})
    EXPECT_EQ(svg.find(leaked), std::string::npos) << leaked << "\n" << svg;
  // Seven refused sources give one line each and three accepted ones give two, a comment and the
  // cleaned artwork, so 13 lines. Paths appear joined to the document's folder, as in
  // `models/../../secret.svg`, without being shortened.
  const std::vector<std::string> want = {
      "    <!-- icon: refused /etc/passwd: an absolute path -->",
      "    <!-- icon: refused " + (dir_ / "secret.svg").string() + ": an absolute path -->",
      "    <!-- icon: refused models/../../secret.svg: outside the document's folder and the icon library -->",
      "    <!-- icon: refused models/art/../../../secret.svg: outside the document's folder and the icon library -->",
      "    <!-- icon: refused models/art/link.svg: outside the document's folder and the icon library -->",
      "    <!-- icon: refused assets/icons/water/leak.icon.svg: outside the document's folder and the icon library -->",
      "    <!-- icon: refused models/art/note.txt: not a regular .svg file -->",
      "    <!-- icon (file: models/art/ok.svg) -->",
      "    <rect width=\"1\"/>",
      "    <!-- icon (symbol:water/pump -> assets/icons/water/pump.icon.svg) -->",
      "    <circle r=\"2\"/>",
      "    <!-- icon (file: models/../assets/icons/water/pump.icon.svg) -->",
      "    <circle r=\"2\"/>",
  };
  const auto got = lines(svg);
  // Guards the iterators below: skipping 4 leading lines and comparing 13 needs at least 17.
  ASSERT_GE(got.size(), 4 + want.size()) << svg;
  EXPECT_EQ(std::vector<std::string>(got.begin() + 4, got.begin() + 4 + static_cast<std::ptrdiff_t>(want.size())), want);
}

}  // namespace

namespace {

// `format --in-place` on a symbolic link writes through it: the file it leads
// to is rewritten (its backup beside it) and the link stays a link.
TEST_F(Cli, FormatInPlaceWritesThroughALink) {
  const std::string legacy = "<kivo name=\"d\"><models/></kivo>";
  fs::create_directories(dir_ / "real");
  write("real/m.kivo", legacy);
  fs::create_symlink("real/m.kivo", dir_ / "link.kivo");
  const Outcome r = run({"format", "link.kivo", "--in-place"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.kivo"));
  // Compares the stored link text, so a link recreated with an absolute or different target fails
  // as well.
  EXPECT_EQ(fs::read_symlink(dir_ / "link.kivo"), "real/m.kivo");
  const std::string formatted = slurp(dir_ / "real" / "m.kivo");
  EXPECT_NE(formatted, legacy);
  // The old `<models/>` element comes out as `<modelTypes/>`, which proves a real conversion and
  // not just changed whitespace.
  EXPECT_NE(formatted.find("<modelTypes/>"), std::string::npos) << formatted;
  EXPECT_EQ(slurp(dir_ / "real" / "m.kivo.bak"), legacy);
  EXPECT_FALSE(fs::exists(dir_ / "link.kivo.bak"));
  // The rollback command must name the real file. Moving a backup onto `link.kivo` would replace
  // the link. `lines` drops the final newline, so `back()` is the last message and not an empty
  // string.
  EXPECT_EQ(lines(r.err).back(), "[format]   rollback:  mv \"real/m.kivo.bak\" \"real/m.kivo\"");
  // No temporary file is left beside either name.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ / "real")) ++entries;
  // The two are `m.kivo` and `m.kivo.bak`.
  EXPECT_EQ(entries, 2u);
}

// A folder walk enters links to folders inside the walked tree but not
// links that lead out of it, and names each one it skips.
TEST_F(Cli, AFolderWalkSkipsLinksOutOfTheTree) {
  const std::string ok = R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="d"/>)";
  fs::create_directories(dir_ / "tree" / "sub");
  fs::create_directories(dir_ / "outside");
  write("tree/sub/a.kivo", ok);
  write("outside/b.kivo", ok);
  // `inner` resolves to `tree/sub`, inside the walked tree, so `a.kivo` is expected under both
  // names. The next two links leave the tree, one to a sibling folder and one to a system folder.
  fs::create_symlink("sub", dir_ / "tree" / "inner");
  fs::create_symlink((dir_ / "outside").string(), dir_ / "tree" / "out");
  fs::create_symlink("/usr", dir_ / "tree" / "usr");
  for (const std::string cmd : {"check", "check-units"}) {
    const Outcome r = run({cmd, "tree", "--json"});
    EXPECT_EQ(r.code, 0) << cmd << r.err;
    EXPECT_NE(r.out.find("tree/inner/a.kivo"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("tree/sub/a.kivo"), std::string::npos) << r.out;
    // The skip notes are expected on standard error, so neither the outer file nor `/usr` may show
    // up in the JSON on standard output.
    EXPECT_EQ(r.out.find("b.kivo"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("/usr"), std::string::npos) << cmd;
    // The note prints the resolved target. `canonical` is needed because the temporary folder may
    // itself be reached through a link.
    EXPECT_NE(r.err.find("note: skipped tree/out: a link to " + fs::canonical(dir_ / "outside").string() +
                         ", outside the walked folder\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("note: skipped tree/usr: a link to /usr, outside the walked folder\n"), std::string::npos)
        << r.err;
  }
  // Keeps the incremental cache in the scratch folder, so the run neither reads nor changes the
  // user's own cache and `TearDown` removes it.
  const Outcome batch = run_in(dir_.string(), {"format", "tree", "--check", "--incremental"},
                               {"KIVO_FMT_CACHE=" + (dir_ / "cache.json").string()});
  EXPECT_EQ(batch.code, 0) << batch.err;
  EXPECT_NE(batch.err.find("note: skipped tree/usr: a link to /usr, outside the walked folder\n"), std::string::npos)
      << batch.err;
  // Two because `a.kivo` counts once through `sub` and once through `inner`, while `b.kivo` is
  // left out. The trailing space keeps a total such as 20 from matching.
  EXPECT_NE(batch.err.find("batch-check: total=2 "), std::string::npos) << batch.err;
  // A plain library root is walked by the same rule: the model behind the
  // link out of it is not merged.
  write("outside/q.kivo", R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="q">
  <modelTypes><modelType name="Q"><variables><variable name="x" initial="0"/></variables>
    <equations><equation>x = 1</equation></equations></modelType></modelTypes></kivo>)");
  write("x.kivo", R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="x">
  <systems><system name="S"><instances><instance name="q" type="Q"/></instances></system></systems></kivo>)");
  const Outcome lib = run({"solve", "x.kivo", "-L", "tree"});
  EXPECT_NE(lib.code, 0) << lib.out;
  EXPECT_NE(lib.err.find("note: skipped tree/out: a link to " + fs::canonical(dir_ / "outside").string()),
            std::string::npos)
      << lib.err;
  // The same document solves once the outer folder is itself the root, so the failure above comes
  // from the skipped link and not from the model.
  EXPECT_EQ(run({"solve", "x.kivo", "-L", "outside"}).code, 0);
}

}  // namespace

namespace {

// A deep power chain (vc ^ 1.0001) ^ 1.0001 ^ ... is emitted as flat C, builds
// in well under a second and agrees with the evaluator.
TEST_F(Cli, CodegenBuildsADeepChainQuickly) {
  std::string chain = "vc";
  // Each pass adds one level of parentheses: `(vc ^ 1.0001)`, then `((vc ^ 1.0001) ^ 1.0001)`, up
  // to 150. The total exponent is about 1.0151, so with `vc` at 1.5 the result stays near 1.509,
  // far from overflow.
  for (int i = 0; i < 150; ++i) chain = "(" + chain + " ^ 1.0001)";
  write("deep.kivo", R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="d">
  <modelTypes><modelType name="M">
    <variables><variable name="vc" initial="1"/><variable name="x" initial="1"/></variables>
    <equations><equation>vc = 1.5</equation><equation>x = )" + chain + R"(</equation></equations>
  </modelType></modelTypes>
  <systems><system name="S"><instances><instance name="m" type="M"/></instances></system></systems></kivo>)");
  const fs::path cache = dir_ / "aot-cache";
  fs::create_directory(cache);
  // `replace` sets the mode to exactly 0700, dropping any group or other bits the umask let
  // through. The folder is new and empty, so no result of an earlier run can shorten the timed
  // build.
  fs::permissions(cache, fs::perms::owner_all, fs::perm_options::replace);
  const auto start = std::chrono::steady_clock::now();
  const Outcome r = run_in(dir_.string(), {"codegen", "deep.kivo", "-o", "deep.c", "--build", "--verify"},
                           {"KIVO_AOT_CACHE=" + cache.string()});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("verified=Some(true)"), std::string::npos) << r.out;
  // The time covers generating, building and verifying. The limit is loose so that a slow machine
  // passes while a build time that explodes with depth still fails.
  EXPECT_LT(took, std::chrono::seconds(20));
  // No line of the C text nests deeper than a few dozen parentheses.
  size_t most = 0, depth = 0;
  for (char ch : slurp(dir_ / "deep.c")) {
    if (ch == '\n') depth = 0;
    // Depth restarts at each newline, and a `)` that closes an earlier line's parenthesis is
    // ignored, so `((a) + b)` peaks at 2. The chain written as one nested expression would reach
    // about 150, well over the limit of 40.
    if (ch == '(') most = std::max(most, ++depth);
    if (ch == ')' && depth > 0) --depth;
  }
  EXPECT_LE(most, 40u);
}

}  // namespace
