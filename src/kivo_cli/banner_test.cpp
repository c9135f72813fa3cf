/*
 * Checks the banner's row widths, the measuring and padding beneath them, and the version and
 * usage texts. Several expectations are exact row counts or positions, so adding a line to the
 * banner or the usage text means changing them here.
 */
#include "kivo_cli/banner.hpp"

#include <gtest/gtest.h>

namespace kivo::banner {
namespace {

// Splits at line feeds and drops them. The text must end in a line feed, which the loop relies on
// to finish; that last one adds no empty row.
std::vector<std::string> rows(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST(Banner, RowsAre78ColumnsWithAndWithoutColours) {
  const std::string plain = banner(false);
  const std::string coloured = banner(true);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[34m╔"), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[1;36m"), std::string::npos);
  const auto p = rows(plain);
  const auto c = rows(coloured);
  ASSERT_EQ(p.size(), 16u);
  ASSERT_EQ(c.size(), p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    EXPECT_EQ(display_width(p[i]), 78u) << p[i];
    EXPECT_EQ(display_width(c[i]), 78u) << c[i];
  }
  EXPECT_TRUE(p.front().starts_with("╔═"));
  EXPECT_TRUE(p.back().starts_with("╚═"));
  // The version is the second to last of 16 rows, just above the bottom border.
  EXPECT_EQ(p[14], frame("v1.9.4"));
}

TEST(Banner, FramePadsByDisplayWidth) {
  struct Case {
    std::string text;
    size_t width;
  };
  // Covers the empty text, wide characters against narrow frame characters, a colour sequence, and
  // an escape without a bracket, where the letter after it still counts.
  const Case cases[] = {
      {"", 0},          {"abc", 3},       {"a·b", 4},         {"（", 2},
      {"█", 2},         {"═║", 2},        {"\x1b[1;36mx\x1b[0m", 1},
      {"\x1b" "x", 1},  {"编译", 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(display_width(c.text), c.width) << c.text;
    EXPECT_EQ(display_width(frame(c.text)), 78u) << c.text;
  }
  // A row of 76 columns or more is written unpadded.
  const std::string wide(80, 'x');
  EXPECT_EQ(frame(wide), "║ " + wide + "║");
  EXPECT_EQ(frame(std::string(75, 'y')), "║ " + std::string(75, 'y') + "║");
}

TEST(Banner, VersionAndUsage) {
  EXPECT_EQ(version_line(), "KIVO v1.9.4");
  const std::string u = usage_text();
  EXPECT_TRUE(u.starts_with(help_header() + "\nusage:\n  kivo check        <file|dir> [--json]"));
  // The default simulate path states the tolerance its steps are held to.
  EXPECT_NE(u.find("local error test (rtol 1e-4, atol 1e-6)"), std::string::npos);
  EXPECT_TRUE(help_header().starts_with("  KIVO — "));
  EXPECT_TRUE(u.ends_with("(examples/syntax/X-use).)\n"));
  // One title line and 25 lines of the usage body.
  EXPECT_EQ(rows(u).size(), 26u);
}

}  // namespace
}  // namespace kivo::banner
