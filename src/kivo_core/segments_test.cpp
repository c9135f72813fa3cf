#include "kivo_core/segments.hpp"

#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using kivo_core::Segments;

// Long texts live on the heap of their own, short ones inside the string:
// both must survive every move between the inline slot and the heap block.
const std::vector<std::vector<std::string>> kLists = {
    {},
    {"p"},
    {std::string(100, 'x')},
    {"a", ""},
    {"a", std::string(64, 'b'), "c", "d", "e", "f", "g", "h", "i"},
};

TEST(Segments, CopiesMovesAndGrowthKeepTheTexts) {
  for (const auto& want : kLists) {
    SCOPED_TRACE(want.size());
    Segments built;
    for (const auto& s : want) built.push_back(s);
    EXPECT_EQ(built, want);
    EXPECT_EQ(built.size(), want.size());
    EXPECT_EQ(built.empty(), want.empty());
    EXPECT_EQ(built.to_vector(), want);
    const std::span<const std::string> view = built;
    EXPECT_TRUE(std::equal(view.begin(), view.end(), want.begin(), want.end()));

    Segments copy = built;
    EXPECT_EQ(copy, built);
    Segments moved = std::move(copy);
    EXPECT_EQ(moved, want);
    EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from list is empty
    copy.push_back("again");    // and usable
    EXPECT_EQ(copy, (std::vector<std::string>{"again"}));

    // Assignment over lists of every other length, both ways.
    for (const auto& other : kLists) {
      Segments target(other);
      target = built;
      EXPECT_EQ(target, want);
      Segments source(want);
      Segments into(other);
      into = std::move(source);
      EXPECT_EQ(into, want);
    }
  }
}

TEST(Segments, PopAndClearLeaveARightList) {
  Segments s{"a", "b", "c"};
  s.pop_back();
  EXPECT_EQ(s, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.back(), "b");
  s.clear();
  EXPECT_TRUE(s.empty());
  s.emplace_back(3, 'z');
  EXPECT_EQ(s.front(), "zzz");
}

}  // namespace
