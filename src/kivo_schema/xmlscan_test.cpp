#include "kivo_schema/xmlscan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace kivo_schema::xmlscan {
namespace {

TEST(Xmlscan, SkipsDeclarationsCommentsAndCdata) {
  std::string t = "<?xml version=\"1.0\"?><!-- <no> --><kivo a=\"x>y\"><![CDATA[<no>]]><u/></kivo>";
  auto root = scan_tag(t, 0);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "kivo");
  EXPECT_EQ(root->start, t.find("<kivo"));
  EXPECT_EQ(root->end, t.find("\">") + 1);  // the '>' inside quotes does not end the tag
  auto next = scan_tag(t, root->end);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->name, "u");
  EXPECT_TRUE(next->self_closing);
  auto close = scan_tag(t, next->end);
  ASSERT_TRUE(close);
  EXPECT_TRUE(close->is_close);
  EXPECT_EQ(close->name, "kivo");
  EXPECT_FALSE(scan_tag("<!-- unterminated <a>", 0));
  EXPECT_EQ(scan_tag("a < b <c / >", 0)->name, "c");
  EXPECT_TRUE(scan_tag("a < b <c / >", 0)->self_closing);
  EXPECT_EQ(*tag_end("<a x=\"'>\" y='\">'>", 0), 16u);
}

// The name ends at ASCII or multi-byte white space, '/' or '>'; a quote in
// the name opens a quoted run that a '>' inside does not end.
TEST(Xmlscan, ScanTagNameEndAndSelfClosing) {
  struct Case {
    std::string_view text;
    std::string_view name;
    size_t end;
    bool is_close, self_closing;
  };
  const Case cases[] = {
      {"<a>", "a", 2, false, false},
      {"<a/>", "a", 3, false, true},
      {"</a >", "a", 4, true, false},
      {"<a x=\"/\"  />", "a", 11, false, true},
      {"<a x='/'>", "a", 8, false, false},     // the '/' is quoted
      {"<a\"b>c\">", "a\"b", 7, false, false},  // a quote in the name
      {"<a'/>'/>", "a'", 7, false, true},
      {"<a\xC2\xA0" "b/>", "a", 6, false, true},  // no-break space ends the name
      {"<a\xE2\x80\xA8" "b>", "a", 6, false, false},
      {"<\xC2\xA9" "b/>", "\xC2\xA9" "b", 5, false, true},  // a lead byte without white space
      {"<a\xE2\x80>", "a\xE2\x80", 4, false, false},
      {"text <a>", "a", 7, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto tag = scan_tag(c.text, 0);
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->name, c.name);
    EXPECT_EQ(tag->end, c.end);
    EXPECT_EQ(tag->is_close, c.is_close);
    EXPECT_EQ(tag->self_closing, c.self_closing);
  }
  EXPECT_FALSE(scan_tag("<a\"b>", 0));  // the quote in the name never closes
}

TEST(Xmlscan, TagEndSkipsQuotedRuns) {
  struct Case {
    std::string_view text;
    size_t start;
    std::optional<size_t> want;
  };
  const Case cases[] = {
      {"<a>", 0, 2},
      {"<a x=\"1\" y='2'/>", 0, 15},
      {"<a x=\">>\"/> tail", 0, 10},         // '>' inside double quotes
      {"<a x='\">' y=\"'>\">", 0, 16},       // each quote kind inside the other
      {"<a x=\"1\"", 0, std::nullopt},       // no '>' at all
      {"<a x=\"> never closed", 0, std::nullopt},
      {"<a x='>' y=\"'", 0, std::nullopt},   // the last quote never closes
      {"ab<c>", 2, 4},
      {"<a x=\"\">", 0, 7},                   // an empty value
  };
  for (const Case& c : cases) EXPECT_EQ(tag_end(c.text, c.start), c.want) << c.text;
}

TEST(Xmlscan, TopLevelChildren) {
  std::string t = "<kivo><units><unit name=\"m\"/></units><systems/></kivo><after/>";
  auto kids = top_level_children(t);
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids[0], std::make_pair(std::string("units"), t.find("<units")));
  EXPECT_EQ(kids[1], std::make_pair(std::string("systems"), t.find("<systems")));
  EXPECT_TRUE(top_level_children("<kivo/>").empty());
}

TEST(Xmlscan, AttrValueMatchesWholeNamesOutsideValues) {
  struct Case {
    const char* tag;
    const char* name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"<p typename=\"A\" name=\"B\">", "name", "B"},
      {"<p name = \"x\">", "name", "x"},
      {"<p title=\"name='no'\">", "name", std::nullopt},
      {"<p name='a\"b'>", "name", "a\"b"},
      {"<p name=x>", "name", std::nullopt},
      {"<p name=\"\"/>", "name", ""},
      {"<p name=\"&amp;\">", "name", "&amp;"},
      {"<p name=\"unterminated>", "name", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(attr_value(c.tag, c.name), c.want);
  }
}

TEST(Xmlscan, LocCountsCharacters) {
  EXPECT_EQ(loc("ab\ncd", "f", 3), "f:2:1");
  EXPECT_EQ(loc("\xC3\xA9x", "f", 2), "f:1:2");
  EXPECT_EQ(loc("ab", "f", 99), "f:1:3");
}

}  // namespace
}  // namespace kivo_schema::xmlscan
