#include "kivo_schema/line_index.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kivo_schema/folder_walk.hpp"

namespace kivo_schema {
namespace {

using LC = std::optional<std::pair<size_t, size_t>>;

TEST(LineIndex, BothRoutesAgree) {
  std::string text = "ab\ncd";
  struct Case {
    std::string text;
    size_t offset;
    LC want;
  };
  const Case cases[] = {
      {"ab\ncd", 0, LC{{1, 1}}}, {"ab\ncd", 2, LC{{1, 3}}}, {"ab\ncd", 3, LC{{2, 1}}},
      {"ab\ncd", 5, LC{{2, 3}}}, {"ab\ncd", 6, std::nullopt}, {"", 0, LC{{1, 1}}},
      {"\xC3\xA9z", 2, LC{{1, 2}}}, {"a\r\nb", 1, LC{{1, 2}}}, {"a\r\nb", 3, LC{{2, 1}}},
      {"a\r\nb", 2, LC{{1, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " @" + std::to_string(c.offset));
    EXPECT_EQ(line_col(c.text, c.offset), c.want);
    auto scope = line_index_scope(c.text);
    EXPECT_EQ(line_col(c.text, c.offset), c.want);
  }
}

TEST(LineIndex, ScopesNestAndRecogniseTextByIdentity) {
  std::string a = "x\ny\nz", b = "q\n";
  auto sa = line_index_scope(a);
  std::string copy = a;
  EXPECT_EQ(line_col(copy, 4), LC({3, 1}));  // the walk route on an equal copy
  {
    auto sb = line_index_scope(b);
    EXPECT_EQ(line_col(b, 2), LC({2, 1}));
    EXPECT_EQ(line_col(a, 2), LC({2, 1}));
  }
  uint64_t before = scan_bytes();
  EXPECT_EQ(line_col(a, 4), LC({3, 1}));
  EXPECT_EQ(scan_bytes() - before, 0u);  // answered by the index: the line start is the offset
}

// A document on one long line: every lookup deep in the line must agree with
// the walk and stay bounded, or a finding per element makes the check
// quadratic in the line's length.
TEST(LineIndex, ColumnsDeepInOneLongLine) {
  std::string text = "first line\n";
  for (int i = 0; i < 5000; ++i) text += i % 3 == 0 ? "\xC3\xA9<g>" : "<g>";
  for (const size_t offset : {size_t{11}, size_t{12}, size_t{75}, size_t{139}, size_t{4096}, size_t{9001},
                              text.size() - 1, text.size()}) {
    SCOPED_TRACE(offset);
    const auto walked = walk_line_col(text, offset);
    auto scope = line_index_scope(text);
    const uint64_t before = scan_bytes();
    EXPECT_EQ(line_col(text, offset), LC(walked));
    EXPECT_LT(scan_bytes() - before, 2 * LineIndex::kStride);
  }
}

TEST(FolderWalk, PicksDocumentsAndSurvivesLinkLoops) {
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / ("kivo_walk_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / ".git");
  fs::create_directories(root / "sub");
  for (const char* n : {"a.kivo", "b.xml", "c.KIVO", ".hidden.kivo", "d.kivo~", "sub/e.kivo", ".git/f.kivo"})
    std::ofstream(root / n) << "<kivo/>";
  fs::create_directory_symlink(root, root / "sub" / "loop");
  std::vector<fs::path> got;
  ASSERT_TRUE(collect_kivo_files(root, got).ok());
  sort_paths(got);
  std::vector<fs::path> want = {root / "a.kivo", root / "b.xml", root / "sub" / "e.kivo"};
  EXPECT_EQ(got, want);
  std::vector<fs::path> none;
  auto r = collect_kivo_files(root / "missing", none);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().render(), "read_dir " + (root / "missing").string() + ": No such file or directory");
  fs::remove_all(root);
}

TEST(LineIndex, ColumnsOnALongLineAreCountedFromTheNearestMark) {
  std::string text = "x\n";
  for (int i = 0; i < 5000; ++i) text += "\xC3\xA9" "ab";  // é a b: two bytes, then two
  auto scope = line_index_scope(text);
  for (size_t offset = 0; offset <= text.size(); offset += 7) {
    if (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) continue;
    SCOPED_TRACE(offset);
    const LC want(walk_line_col(text, offset));
    const uint64_t before = scan_bytes();
    EXPECT_EQ(line_col(text, offset), want);
    // Two partial strides at most, however far along the line.
    EXPECT_LE(scan_bytes() - before, 2 * LineIndex::kStride);
  }
}

}  // namespace
}  // namespace kivo_schema
