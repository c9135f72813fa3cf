// Tests of the insertion-ordered name table: walks follow first entry, not
// hashing, and the two ways of entering a key keep their rules.
#include "kivo_hir/name_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo_hir {
namespace {

std::vector<std::string> keys(const NameMap<std::string, int>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

TEST(NameMapTest, WalkFollowsFirstEntry) {
  // Many keys, so that any hash-table order would differ from entry order.
  NameMap<std::string, int> m;
  std::vector<std::string> want;
  for (int i = 0; i < 500; ++i) {
    const std::string k = "k" + std::to_string((i * 7919) % 1000);
    want.push_back(k);
    m.insert_or_assign(k, i);
  }
  EXPECT_EQ(keys(m), want);
}

TEST(NameMapTest, EnteringRules) {
  NameMap<std::string, int> m;
  m.insert_or_assign("b", 1);
  m.insert_or_assign("a", 2);
  m.insert_or_assign("b", 3);            // later wins, place kept
  EXPECT_FALSE(m.try_emplace("a", 4));   // first wins
  EXPECT_TRUE(m.try_emplace("c", 5));
  EXPECT_EQ(keys(m), (std::vector<std::string>{"b", "a", "c"}));
  struct Case {
    const char* key;
    const int* want;
  };
  const int three = 3, two = 2, five = 5;
  const std::vector<Case> cases = {{"b", &three}, {"a", &two}, {"c", &five}, {"d", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const int* got = m.find(std::string_view(c.key));
    ASSERT_EQ(got == nullptr, c.want == nullptr);
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
  EXPECT_EQ(m.size(), 3u);
}

TEST(NameMapTest, PositionTableFindsEveryNameOfALargeList) {
  std::vector<std::string> names;
  for (int i = 0; i < 20000; ++i) names.push_back("v" + std::to_string(i));
  const auto name_at = [&](uint32_t i) { return std::string_view(names[i]); };
  PositionTable t;
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_TRUE(t.insert(names[i], static_cast<uint32_t>(i), name_at).second);
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(t.find(names[i], name_at), i);
  EXPECT_EQ(t.find("v20000", name_at), PositionTable::kAbsent);
  EXPECT_FALSE(t.insert("v7", 0, name_at).second);
}

// A name is found by its bytes alone, whatever follows it in memory: names
// of every length, each unlike the others in one byte anywhere (a high
// byte or NUL too), are entered as views into one text and looked up as
// views into another whose bytes after each name differ.
TEST(NameMapTest, PositionTableFindsNamesOfEveryLengthByTheirBytesAlone) {
  std::vector<std::string> names;
  for (size_t len = 0; len <= 40; ++len) {
    const std::string base(len, 'n');
    names.push_back(base);
    for (size_t at = 0; at < len; ++at)
      for (const char c : {'m', '\x80', '\0'}) {
        std::string other = base;
        other[at] = c;
        names.push_back(other);
      }
  }
  // Each name is written twice, once followed by 'x' bytes and once by 'y'.
  std::string entered, sought;
  std::vector<size_t> at;
  for (const std::string& n : names) {
    at.push_back(entered.size());
    entered += n + std::string(9, 'x');
    sought += n + std::string(9, 'y');
  }
  const auto view = [&](const std::string& text, size_t i) {
    return std::string_view(text).substr(at[i], names[i].size());
  };
  const auto name_at = [&](uint32_t i) { return view(entered, i); };
  PositionTable t;
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_TRUE(t.insert(view(entered, i), static_cast<uint32_t>(i), name_at).second) << i;
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(t.find(view(sought, i), name_at), i) << i;
  EXPECT_EQ(t.find(std::string(41, 'n'), name_at), PositionTable::kAbsent);
}

}  // namespace
}  // namespace kivo_hir
