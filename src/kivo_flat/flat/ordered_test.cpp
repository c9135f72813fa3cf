// Tests of the insertion-ordered containers: order under erase, re-insert,
// compaction, copy and transparent path lookup.
#include "kivo_flat/flat/ordered.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo_flat::flat::ordered {
namespace {

template <class M>
std::vector<int> keys_of(const M& m) {
  std::vector<int> out;
  for (const auto& kv : m) out.push_back(kv.first);
  return out;
}

TEST(OrderedMapOrder, InsertEraseReinsert) {
  struct Op {
    char what;  // 'i' insert-or-assign, 'e' erase
    int key;
  };
  struct Case {
    const char* label;
    std::vector<Op> ops;
    std::vector<int> keys;
  };
  const std::vector<Case> cases = {
      {"insertion order, not key order", {{'i', 5}, {'i', 1}, {'i', 3}}, {5, 1, 3}},
      {"assign keeps the place", {{'i', 5}, {'i', 1}, {'i', 5}}, {5, 1}},
      {"erase keeps the others", {{'i', 5}, {'i', 1}, {'i', 3}, {'e', 1}}, {5, 3}},
      {"re-insert goes last", {{'i', 5}, {'i', 1}, {'i', 3}, {'e', 5}, {'i', 5}}, {1, 3, 5}},
      {"erase absent", {{'i', 2}, {'e', 9}}, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OrderedMap<int, int> m;
    for (const auto& op : c.ops) {
      if (op.what == 'i') m.insert_or_assign(op.key, op.key * 10);
      else m.erase(op.key);
    }
    EXPECT_EQ(keys_of(m), c.keys);
    EXPECT_EQ(m.size(), c.keys.size());
    for (int k : c.keys) EXPECT_EQ(m.at(k), k * 10);
  }
}

TEST(OrderedMapOrder, CompactionKeepsOrderAndLookups) {
  OrderedMap<int, int> m;
  for (int i = 0; i < 100; ++i) m.insert_or_assign(i, i);
  for (int i = 0; i < 100; ++i) {
    if (i % 3 != 0) m.erase(i);
  }
  std::vector<int> expected;
  for (int i = 0; i < 100; i += 3) expected.push_back(i);
  EXPECT_EQ(keys_of(m), expected);
  for (int k : expected) {
    SCOPED_TRACE(k);
    ASSERT_NE(m.get(k), nullptr);
    EXPECT_EQ(*m.get(k), k);
  }
  EXPECT_FALSE(m.contains(1));

  OrderedMap<int, int> copy;
  copy = m;
  m.insert_or_assign(0, -1);
  EXPECT_EQ(copy.at(0), 0);
  EXPECT_EQ(keys_of(copy), expected);
}

TEST(OrderedMapOrder, PathKeysFoundByBorrowedSpan) {
  OrderedMap<Path, int, PathHash, PathEq> m;
  m.insert_or_assign(Path{"a", "b"}, 1);
  m.insert_or_assign(Path{"ab"}, 2);
  const std::vector<std::string> probe = {"a", "b", "c"};
  std::span<const std::string> s(probe);
  ASSERT_NE(m.get_as(s.first(2)), nullptr);
  EXPECT_EQ(*m.get_as(s.first(2)), 1);
  EXPECT_EQ(m.get_as(s.first(1)), nullptr);
  EXPECT_EQ(m.get_as(s), nullptr);
}

TEST(OrderedSetOrder, InsertionOrder) {
  OrderedSet<int> s;
  EXPECT_TRUE(s.insert(4));
  EXPECT_TRUE(s.insert(2));
  EXPECT_FALSE(s.insert(4));
  EXPECT_TRUE(s.insert(9));
  s.erase(2);
  std::vector<int> got(s.begin(), s.end());
  EXPECT_EQ(got, (std::vector<int>{4, 9}));
}

}  // namespace
}  // namespace kivo_flat::flat::ordered
