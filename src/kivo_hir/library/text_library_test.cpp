// Trimming, UTF-8 checks and the edit distance of library merging.
#include "kivo_hir/library/text.hpp"

#include <gtest/gtest.h>

namespace kivo_hir::library {
namespace {

TEST(LibraryText, TrimUnicode) {
  struct Case {
    std::string_view in, want;
  };
  // The second row needs multi-byte steps at both ends, two bytes in front and three behind. Text
  // made only of spaces trims to empty.
  const Case cases[] = {
      {"  a b\t", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},  // no-break space, ideographic space
      {"\t\r\n", ""},
      {"温度", "温度"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(trim_unicode(c.in), c.want);
  }
}

TEST(LibraryText, ValidUtf8) {
  struct Case {
    std::string_view in;
    bool want;
  };
  // C0 AF is an overlong form of 0x2F, E2 82 lacks its third byte, and ED A0 80 decodes to the
  // surrogate D800.
  const Case cases[] = {
      {"abc", true}, {"m/s\xC2\xB2", true}, {"\xFF", false}, {"\xC0\xAF", false},
      {"\xE2\x82", false}, {"\xED\xA0\x80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(valid_utf8(c.in), c.want);
  }
}

TEST(LibraryText, Levenshtein) {
  struct Case {
    std::string_view a, b;
    size_t want;
  };
  // Going from kitten to sitting takes two substitutions and one insertion.
  const Case cases[] = {
      {"", "", 0},           {"abc", "", 3},        {"kitten", "sitting", 3},
      {"grp:valve:1.0", "grp:valves:1.0", 1},     {"温度", "温差", 1},  // per character, not byte
      {"flaw", "lawn", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(levenshtein(c.a, c.b), c.want);
    // Swapping the arguments turns insertions into deletions, so the distance must stay the same.
    EXPECT_EQ(levenshtein(c.b, c.a), c.want);
  }
}

}  // namespace
}  // namespace kivo_hir::library
