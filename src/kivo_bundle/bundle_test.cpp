// Tests of bundle planning, writing and verification on small folders of
// documents and registries written by the tests.
#include "kivo_bundle/bundle.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kivo_bundle/files.hpp"
#include "kivo_bundle/gzip.hpp"
#include "kivo_bundle/manifest.hpp"
#include "kivo_bundle/sha.hpp"
#include "kivo_bundle/tar.hpp"
#include "kivo_bundle/verify.hpp"

namespace kivo_bundle {
namespace {

namespace fs = std::filesystem;

// Gives the smallest document these tests need, with repeated identifiers kept as repeated
// elements so that plan has to collapse them.
std::string doc_with_uses(const std::vector<std::string>& uses) {
  std::string s = "<kivo xmlns=\"https://qelvo.org/kivo/v1\" name=\"d\">";
  for (const auto& u : uses) s += "<use library=\"" + u + "\"/>";
  return s + "</kivo>";
}

// Gives each test an empty folder of its own and a fixed build time. The process id and the test
// name in the folder name keep parallel runs apart, and the fixed time is what lets two archives
// be compared byte for byte.
class Bundle : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kivo_bundle_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("KIVO_BUNDLE_BUILD_TIME", "2026-01-01T00:00:00Z", 1);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    ::unsetenv("KIVO_BUNDLE_BUILD_TIME");
  }
  // Binary mode keeps the bytes as given, which the size and digest checks rely on. The temporary
  // stream closes at the end of its statement, so the file is complete when the path is returned.
  std::string put(const std::string& rel, const std::string& text) {
    const fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // Builds the path without creating anything, so tests can also name files that do not exist.
  std::string at(const std::string& rel) const { return (dir_ / rel).string(); }
  // Returns "ok" when planning succeeds, so an unexpected success shows up as a plain mismatch
  // with the expected message.
  std::string error_of(const BuildArgs& a) {
    auto r = plan(a);
    return r.ok() ? "ok" : r.error().render();
  }
  fs::path dir_;
};

// Two folders holding the same files give the same archive bytes.
TEST_F(Bundle, ReproducibleAcrossRunsAndFolders) {
  std::string bytes[2];
  for (int k = 0; k < 2; ++k) {
    // The two bases differ in name and depth, so a source path leaking into the archive would make
    // the bytes differ.
    const std::string base = k == 0 ? "one" : "two/deeper";
    // One library is used twice, and the uses are not in sorted order; the plan must still list
    // two libraries, base first.
    put(base + "/app/plant.kivo", doc_with_uses({"org:pumps:1", "org:base:2", "org:pumps:1"}));
    // Covers a comment, a blank line and spaces around both columns.
    put(base + "/lib/registry.tsv", "# comment\n\norg:pumps:1\tpumps/v1/pumps.kivo\norg:base:2 \t base.kivo \n");
    put(base + "/lib/pumps/v1/pumps.kivo", "<kivo>pumps</kivo>");
    put(base + "/lib/base.kivo", "<kivo>base</kivo>");
    auto p = plan({at(base + "/app/plant.kivo"), {at(base + "/lib")}, "", std::nullopt});
    ASSERT_TRUE(p.ok()) << p.error().render();
    bytes[k] = *archive_bytes(*p);
    EXPECT_EQ(p->manifest.entry, "model/plant.kivo");
    ASSERT_EQ(p->manifest.libraries.size(), 2u);
    EXPECT_EQ(p->manifest.libraries[0].gav, "org:base:2");
    EXPECT_EQ(p->manifest.libraries[0].path, "libs/org__base__2/base.kivo");
    EXPECT_EQ(p->manifest.libraries[1].path, "libs/org__pumps__1/pumps.kivo");
    std::vector<std::string> paths;
    for (const auto& [path, data] : p->members) paths.push_back(path);
    EXPECT_EQ(paths, (std::vector<std::string>{"libs/org__base__2/base.kivo", "libs/org__pumps__1/pumps.kivo",
                                               "manifest.json", "model/plant.kivo", "registry.tsv"}));
    // Index 4 is registry.tsv, last in path order. Its lines are sorted and name archive paths,
    // not the spaced source lines.
    EXPECT_EQ(p->members[4].second,
              "org:base:2\tlibs/org__base__2/base.kivo\norg:pumps:1\tlibs/org__pumps__1/pumps.kivo\n");
  }
  EXPECT_EQ(bytes[0], bytes[1]);
}

TEST_F(Bundle, NoUsesGiveTwoFilesAndAnEmptyRegistry) {
  const std::string entry = put("m.kivo", doc_with_uses({}));
  // Roots without a registry are fine when nothing is used.
  auto p = plan({entry, {at("nowhere")}, "", std::nullopt});
  ASSERT_TRUE(p.ok()) << p.error().render();
  // With no libs/ member, manifest.json sorts first, since "ma" comes before "mo".
  const std::string m = p->members[0].second;
  EXPECT_EQ(p->members[0].first, "manifest.json");
  // The whole text is compared because spacing and key order are part of the bytes that get
  // hashed.
  EXPECT_EQ(m, "{\n"
               "  \"format\": \"kivo.bundle/v1\",\n"
               "  \"entry\": \"model/m.kivo\",\n"
               "  \"created_at\": \"2026-01-01T00:00:00Z\",\n"
               "  \"engine_version\": \"1.9.4\",\n"
               "  \"libraries\": [],\n"
               "  \"files\": [\n"
               "    {\n"
               "      \"path\": \"model/m.kivo\",\n"
               "      \"size\": " + std::to_string(doc_with_uses({}).size()) + ",\n"
               "      \"sha256\": \"" + sha256_hex(doc_with_uses({})) + "\"\n"
               "    },\n"
               "    {\n"
               "      \"path\": \"registry.tsv\",\n"
               "      \"size\": 0,\n"
               "      \"sha256\": \"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"\n"
               "    }\n"
               "  ]\n"
               "}");
  EXPECT_EQ(p->members[2].second, "");
  // A line is the digest, two spaces and the path, in ascending path order.
  EXPECT_EQ(p->sums, sha256_hex(m) + "  manifest.json\n" + sha256_hex(doc_with_uses({})) + "  model/m.kivo\n" +
                         sha256_hex("") + "  registry.tsv\n");
  // Written and verified.
  const std::string out = at("out/sub/m.kivob");
  auto built = build({entry, {}, out, std::nullopt});
  ASSERT_TRUE(built.ok()) << built.error().render();
  auto v = verify(out);
  ASSERT_TRUE(v.ok()) << v.error().render();
  EXPECT_EQ(v->format, "kivo.bundle/v1");
  EXPECT_EQ(v->entry, "model/m.kivo");
  // The count covers the members other than SHA256SUMS: the manifest, the entry and the registry.
  // The manifest itself lists two.
  EXPECT_EQ(v->files, 3u);
  EXPECT_EQ(v->libraries, 0u);
}

TEST_F(Bundle, PlanningFailures) {
  // One entry serves nearly all cases; the roots below differ in what is wrong with them.
  const std::string entry = put("m.kivo", doc_with_uses({"g:a:1"}));
  put("r1/registry.tsv", "z:z:9\tz.kivo\n");
  put("r2/registry.tsv", "g:a:1\n");
  put("r3/registry.tsv", "g:a:1\t../outside.kivo\n");
  put("r4/registry.tsv", "g:a:1\tmissing.kivo\n");
  put("r5/registry.tsv", "g:a:1\tlink.kivo\n");
  put("outside.kivo", "<kivo/>");
  // The registered path looks harmless as text, so this gets past the check of the written path
  // and must be stopped when the located file is checked.
  fs::create_symlink(at("outside.kivo"), at("r5/link.kivo"));
  // The name exists but is a folder, which must be reported like a missing registry.
  fs::create_directories(at("r6/registry.tsv"));
  struct Case {
    const char* name;
    BuildArgs args;
    std::string message;
  };
  // Messages are compared in full, including the registry line number. The missing library case
  // has two roots and expects the path under r4, because a file found nowhere is reported against
  // the first root.
  const Case cases[] = {
      {"no roots", {entry, {}, "", std::nullopt},
       "`<use library=\"g:a:1\">` 在给定的库根里找不到\n—— 查过的 registry.tsv：\n—— 已登记的 GAV：（无）\n修法：-L "
       "指向包含该库的库根，或把 `<use>` 改成已登记的版本"},
      {"not registered", {entry, {at("r1")}, "", std::nullopt},
       "`<use library=\"g:a:1\">` 在给定的库根里找不到\n—— 查过的 registry.tsv：" + at("r1/registry.tsv") +
           "\n—— 已登记的 GAV：z:z:9\n修法：-L 指向包含该库的库根，或把 `<use>` 改成已登记的版本"},
      {"line without a tab", {entry, {at("r2")}, "", std::nullopt},
       at("r2/registry.tsv") + ":1 不是 `GAV<TAB>相对路径` 两列 —— registry.tsv 的格式固定两列"},
      {"a registry folder", {entry, {at("r6")}, "", std::nullopt},
       "库根 " + at("r6") + " 下没有 registry.tsv —— 打包要靠它把 `<use library=\"…\">` 的 GAV 解析成文件；修法：-L 指向含 "
       "registry.tsv 的库根，或先跑 `kivo check -L " + at("r6") + "` 确认库根选对了"},
      {"dot-dot path", {entry, {at("r3")}, "", std::nullopt},
       at("r3/registry.tsv") + ":1 的相对路径 `../outside.kivo` 指向库根之外 —— 库文件必须在库根之内"},
      {"a link out of the root", {entry, {at("r5")}, "", std::nullopt},
       at("r5/registry.tsv") + ":1 的相对路径 `link.kivo` 指向库根之外 —— 库文件必须在库根之内"},
      {"missing library file", {entry, {at("r4"), at("r1")}, "", std::nullopt},
       "读库文件 " + at("r4/missing.kivo") + ": No such file or directory (os error 2)"},
      {"entry missing", {at("none.kivo"), {}, "", std::nullopt},
       "读不了入口文档 " + at("none.kivo") + " —— 打包前它必须能被引擎解析；先跑 `kivo check " + at("none.kivo") +
           "` 看诊断: xml: read " + at("none.kivo") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    // All cases share one assertion, so this name is what tells a failing one apart.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.args), c.message);
  }
}

TEST_F(Bundle, RegistryOrderAndMemberPathClashes) {
  // The first registration wins across lines and roots; a file is taken
  // from the first root that holds it.
  const std::string entry = put("m.kivo", doc_with_uses({"g:a:1"}));
  // r1 does not register g:a:1 but holds a file at the path that r2 registers for it.
  put("r1/registry.tsv", "z:z:1\tz.kivo\n");
  put("r1/first/a.kivo", "from r1");
  put("r2/registry.tsv", "g:a:1\tfirst/a.kivo\ng:a:1\tsecond/a.kivo\n");
  put("r2/first/a.kivo", "from r2");
  put("r3/registry.tsv", "g:a:1\tthird/a.kivo\n");
  put("r3/third/a.kivo", "from r3");
  // r2 supplies the path, taken from its first line for g:a:1, and r1 supplies the file, being the
  // first root with first/a.kivo. The later lines, in r2 and in r3, have no effect.
  auto p = plan({entry, {at("r1"), at("r2"), at("r3")}, "", std::nullopt});
  ASSERT_TRUE(p.ok()) << p.error().render();
  EXPECT_EQ(p->members[0].second, "from r1");
  // With r3 in front its registration wins, so the path becomes third/a.kivo and r2's copies are
  // not looked at.
  p = plan({entry, {at("r3"), at("r2")}, "", std::nullopt});
  ASSERT_TRUE(p.ok()) << p.error().render();
  EXPECT_EQ(p->members[0].second, "from r3");
  // Two identifiers on one member path; an identifier that escapes libs/.
  const std::string clash = put("c.kivo", doc_with_uses({"a:b:1", "a__b__1"}));
  put("r9/registry.tsv", "a:b:1\tx.kivo\na__b__1\tx.kivo\n../x:y:1\tx.kivo\n");
  // The message names a:b:1 first because the closure is sorted and ':' comes before '_'.
  EXPECT_EQ(error_of({clash, {at("r9")}, "", std::nullopt}),
            "两个库落到同一个成员路径 `libs/a__b__1/x.kivo`：a:b:1 与 a__b__1");
  // Colons become "__" but the leading "../" stays, so the member path check has to refuse the
  // folder.
  const std::string escape = put("e.kivo", doc_with_uses({"../x:y:1"}));
  EXPECT_EQ(error_of({escape, {at("r9")}, "", std::nullopt}),
            "bundle 成员路径不安全：`libs/../x__y__1/x.kivo` —— 不得是绝对路径，不得含空段、`.`、`..`、反斜杠或控制字符");
  const std::string escape2 = put("f.kivo", doc_with_uses({"../up"}));
  put("r4/registry.tsv", "../up\tx.kivo\n");
  EXPECT_EQ(error_of({escape2, {at("r4")}, "", std::nullopt}),
            "bundle 成员路径不安全：`libs/../up/x.kivo` —— 不得是绝对路径，不得含空段、`.`、`..`、反斜杠或控制字符");
}

TEST(Manifest, NestingBeyondTheBoundIsRefusedBeforeParsing) {
  // The text before the arrays is 11 bytes and the object is level one. The 256th bracket
  // therefore opens level 257 and stands at byte 11 + 255 = 266, the offset in the message.
  const std::string deep = "{\"format\": " + std::string(300, '[') + std::string(300, ']') + "}";
  const auto r = read_manifest(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "nesting deeper than 256 arrays and objects (at byte 266)");
  // At the bound itself the text is parsed and judged on its fields.
  const std::string at_bound = "{\"format\": " + std::string(255, '[') + std::string(255, ']') + "}";
  const auto ok_depth = read_manifest(at_bound);
  ASSERT_FALSE(ok_depth.ok());
  // Reading still fails, so what is tested is that the error is not the nesting one.
  EXPECT_EQ(ok_depth.error().find("nesting"), std::string::npos) << ok_depth.error();
}

// Many entries read in one linear pass: a callback parse would rescan the
// `files` array at the end of each entry.
TEST(Manifest, ManyEntriesAreRead) {
  Manifest m;
  m.format = "kivo.bundle/v1";
  m.entry = "model/m.kivo";
  m.files.resize(5'000);
  // The size equals the index, so the last entry must come back with 4999, which shows that
  // entries keep their order and values.
  for (size_t i = 0; i < m.files.size(); ++i) m.files[i] = {fmt::format("model/f{}.kivo", i), i, std::string(64, 'a')};
  const auto back = read_manifest(manifest_json(m));
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_EQ(back->files.size(), m.files.size());
  EXPECT_EQ(back->files.back().path, "model/f4999.kivo");
  EXPECT_EQ(back->files.back().size, 4'999u);
  // A repeat inside one entry is still found among them all.
  std::string text = manifest_json(m);
  // The search from the end hits the last entry, which then has two `path` keys. Both names are
  // six characters with their quotes.
  text.replace(text.rfind("\"size\""), 6, "\"path\"");
  EXPECT_EQ(read_manifest(text).error(), "duplicate field `path`");
}

TEST_F(Bundle, BuildTimeText) {
  // The pinned text wins although SetUp has set the variable.
  EXPECT_EQ(*build_time_text(std::string("pinned")), "pinned");
  ::setenv("KIVO_BUNDLE_BUILD_TIME", "", 1);
  // Set but empty counts as set, so the clock is not used.
  EXPECT_EQ(*build_time_text(std::nullopt), "");
  ::unsetenv("KIVO_BUNDLE_BUILD_TIME");
  // The seconds vary from run to run, so just the fixed start and end are checked.
  const std::string t = *build_time_text(std::nullopt);
  EXPECT_TRUE(t.starts_with("@")) << t;
  EXPECT_TRUE(t.ends_with("（未固定：可复现构建请传 --build-time 或 KIVO_BUNDLE_BUILD_TIME）")) << t;
}

// Archives changed after writing fail at the step that sees the change.
TEST_F(Bundle, VerifyCatchesTampering) {
  const std::string entry = put("m.kivo", doc_with_uses({"g:a:1"}));
  put("r/registry.tsv", "g:a:1\ta.kivo\n");
  put("r/a.kivo", "<kivo>lib</kivo>");
  auto p = plan({entry, {at("r")}, "", std::nullopt});
  ASSERT_TRUE(p.ok()) << p.error().render();
  const std::string sha_m = sha256_hex(p->members[2].second);
  // Rebuilds an archive from edited members.
  const auto repack = [](std::vector<std::pair<std::string, std::string>> ms) {
    std::vector<tar::Entry> e;
    for (const auto& [path, data] : ms) e.push_back({path, data});
    return gzip::compress(*tar::write_tar(e));
  };
  // The cases below use these positions: 0 is SHA256SUMS, 1 the library, 2 the manifest, 3 the
  // entry and 4 the registry. A change in the member order would send their edits to the wrong
  // member.
  std::vector<std::pair<std::string, std::string>> good = {{"SHA256SUMS", p->sums}};
  for (const auto& m : p->members) good.push_back(m);
  // Works on a fresh copy of `good`, so the cases do not affect each other.
  const auto edited = [&](auto&& f) {
    auto ms = good;
    f(ms);
    return repack(ms);
  };
  // Recomputes the checksums over everything after position 0, so an edited manifest passes them
  // and the later manifest checks are reached. It must run last in an edit, with SHA256SUMS still
  // in front.
  const auto set_sums = [&](auto& ms) {
    std::vector<SumLine> lines;
    for (size_t i = 1; i < ms.size(); ++i) lines.push_back({ms[i].first, ms[i].second});
    ms[0].second = sums_text(lines);
  };
  const std::string archive = *archive_bytes(*p);
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  const std::string lib_sha = sha256_hex("<kivo>lib</kivo>");
  // One flipped bit in the middle of the compressed data. The error it causes depends on where it
  // lands, so it is kept out of the table and tested below for failure alone.
  std::string flipped = archive;
  flipped[flipped.size() / 2] ^= 0x01;
  const std::string bomb = gzip::compress(std::string(2048, 'a'));
  // Cases without set_sums leave the recorded checksums stale, while those with it test the
  // manifest. The truncated case cuts eight bytes, the length of the gzip trailer.
  const Case cases[] = {
      {"plain tar", *tar::write_tar({}), "x 不是合法的 gzip —— 包可能被截断: incorrect header check"},
      {"truncated", archive.substr(0, archive.size() - 8), "x 不是合法的 gzip —— 包可能被截断: unexpected end of file"},
      {"trailing bytes", archive + "junk", "x 不是合法的 gzip —— 包可能被截断: trailing bytes after the gzip stream"},
      {"a library byte changed", edited([](auto& ms) { ms[1].second = "<kivo>lIb</kivo>"; }),
       "`libs/g__a__1/a.kivo` 的 sha256 不符：SHA256SUMS 写 " + lib_sha + "，实际 " + sha256_hex("<kivo>lIb</kivo>") +
           " —— 包被改过"},
      {"an added member", edited([](auto& ms) { ms.push_back({"zzz", "x"}); }),
       "`zzz` 在包里但没登记进 SHA256SUMS —— 有人塞了东西进来"},
      {"a removed member", edited([](auto& ms) { ms.erase(ms.begin() + 1); }),
       "SHA256SUMS 登记了 `libs/g__a__1/a.kivo`，但包里没有这个文件 —— 包不完整"},
      {"a removed member and its line", edited([&](auto& ms) { ms.erase(ms.begin() + 1); set_sums(ms); }),
       "manifest.files 有 3 条，包里除 manifest.json 与 SHA256SUMS 外有 2 个文件 —— 清单与内容对不上"},
      {"upper-case digest", edited([&](auto& ms) {
         std::string s = ms[0].second;
         // Upper-cases the 64 digits of the library's digest in place. The value is the same, yet
         // the case expects a mismatch, because digests are compared as text.
         for (size_t i = s.find(lib_sha), k = 0; k < 64; ++k) s[i + k] = static_cast<char>(std::toupper(s[i + k]));
         ms[0].second = s;
       }),
       "`libs/g__a__1/a.kivo` 的 sha256 不符：SHA256SUMS 写 " + [&] {
         std::string u = lib_sha;
         for (char& c : u) c = static_cast<char>(std::toupper(c));
         return u;
       }() + "，实际 " + lib_sha + " —— 包被改过"},
      {"another format", edited([&](auto& ms) {
         auto& m = ms[2].second;
         // The new name is as long as the old one, and set_sums then hides the edit from the
         // checksums, leaving the format check to find it.
         m.replace(m.find("kivo.bundle/v1"), 14, "kivo.bundle/v2");
         set_sums(ms);
       }),
       "包格式是 `kivo.bundle/v2`，本工具只认 `kivo.bundle/v1` —— 不做「尽力而为」的兼容"},
      {"no manifest", edited([](auto& ms) { ms.erase(ms.begin() + 2); }), "包里没有 manifest.json —— 不是 kivob"},
      {"no sums", edited([](auto& ms) { ms.erase(ms.begin()); }), "包里没有 SHA256SUMS —— 无法自证完整"},
      {"sums not utf-8", edited([](auto& ms) { ms[0].second += "\xC3"; }), "incomplete utf-8 byte sequence from index " +
                                                                             std::to_string(p->sums.size())},
      {"manifest lists itself", edited([&](auto& ms) {
         auto& m = ms[2].second;
         // The entry path occurs twice in the manifest. Searching with the following "size" key
         // picks the one in the files list rather than the `entry` field, and the 14 replaced
         // characters are just the quoted path.
         m.replace(m.find("\"model/m.kivo\",\n      \"size\""), 14, "\"manifest.json\"");
         set_sums(ms);
       }),
       "manifest.files 不该登记 manifest.json 自己（自指哈希）"},
      {"manifest missing a member", edited([&](auto& ms) {
         auto& m = ms[2].second;
         // Renaming the key leaves the required field absent; the expected error is about that,
         // not about the unknown name.
         m.replace(m.find("\"engine_version\""), 16, "\"engine\"");
         set_sums(ms);
       }),
       "manifest.json 解析失败: missing field `engine_version`"},
      {"manifest repeats a member", edited([&](auto& ms) {
         auto& m = ms[2].second;
         // The renamed key makes a second `entry`, and the repeat is reported ahead of the
         // engine_version that is now absent.
         m.replace(m.find("\"engine_version\""), 16, "\"entry\"");
         set_sums(ms);
       }),
       "manifest.json 解析失败: duplicate field `entry`"},
      {"digest differs from the manifest", edited([&](auto& ms) {
         auto& m = ms[2].second;
         // Changes the library's digest in the manifest alone. SHA256SUMS still matches the real
         // bytes, so the two records disagree.
         m.replace(m.find(lib_sha), 64, std::string(64, '0'));
         set_sums(ms);
       }),
       "`libs/g__a__1/a.kivo` 在清单里写 " + std::string(64, '0') + "，SHA256SUMS 写 " + lib_sha + " —— 两处台账打架"},
      {"an unsafe member path", edited([](auto& ms) { ms.push_back({"../evil", "x"}); }),
       "bundle 成员路径不安全：`../evil` —— 不得是绝对路径，不得含空段、`.`、`..`、反斜杠或控制字符"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify_bytes(c.bytes, "x");
    // Must stop the test here, because the next line reads the error, which exists only on
    // failure.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().render(), c.message);
  }
  EXPECT_FALSE(verify_bytes(flipped, "x").ok());
  // The 2048 bytes pass the limit of 1024 given as the third argument, and the message quotes that
  // limit.
  EXPECT_EQ(verify_bytes(bomb, "x", 1024).error().render(), "x 解压后超过 1024 字节 —— 不像是模型包");
  // Still sound: an edited size, a directory entry, the untouched archive.
  const std::string size_edit = edited([&](auto& ms) {
    auto& m = ms[2].second;
    // The library text is 16 bytes long and its entry comes first in the files list, so this edit
    // lands there.
    m.replace(m.find("\"size\": 16"), 10, "\"size\": 99");
    set_sums(ms);
  });
  EXPECT_TRUE(verify_bytes(size_edit, "x").ok());
  std::string with_dir = *tar::write_tar({{"libs", ""}});
  // Byte 156 of a tar header is the type flag, and '5' marks a directory.
  with_dir[156] = '5';
  std::string tar_good;
  {
    std::vector<tar::Entry> e;
    for (const auto& [path, data] : good) e.push_back({path, data});
    tar_good = *tar::write_tar(e);
  }
  // Keeps just the 512-byte header, since the end blocks of the small tar would otherwise come
  // before the real members.
  EXPECT_TRUE(verify_bytes(gzip::compress(with_dir.substr(0, 512) + tar_good), "x").ok());
  auto v = verify_bytes(archive, "x");
  ASSERT_TRUE(v.ok()) << v.error().render();
  // The library, the manifest, the entry and the registry; SHA256SUMS is again left out.
  EXPECT_EQ(v->files, 4u);
  EXPECT_EQ(v->libraries, 1u);
  (void)sha_m;
}

}  // namespace
}  // namespace kivo_bundle
