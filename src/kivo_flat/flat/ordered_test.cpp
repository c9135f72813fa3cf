// Tests of the insertion-ordered containers: order under erase, re-insert,
// compaction, copy, transparent path lookup, and random operation sequences
// checked against a simple reference model.
#include "kivo_flat/flat/ordered.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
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

// The reference model: entries in insertion order in a vector (an erased
// entry is removed, a re-inserted key goes last), values looked up in a
// std::map of keys to values.
struct Model {
  std::vector<int> order;
  std::map<int, int> values;
  void set(int k, int v) {
    if (values.insert_or_assign(k, v).second) order.push_back(k);
  }
  bool put_if_absent(int k, int v) {
    if (!values.emplace(k, v).second) return false;
    order.push_back(k);
    return true;
  }
  bool erase(int k) {
    if (values.erase(k) == 0) return false;
    order.erase(std::find(order.begin(), order.end(), k));
    return true;
  }
};

// Checks order, size, every present key's value and some absent keys.
template <class M>
void expect_same(const M& m, const Model& model, int key_range) {
  ASSERT_EQ(m.size(), model.order.size());
  ASSERT_EQ(m.empty(), model.order.empty());
  ASSERT_EQ(keys_of(m), model.order);
  for (int k = -1; k <= key_range; ++k) {
    const auto it = model.values.find(k);
    const int* got = m.get(k);
    if (it == model.values.end()) {
      ASSERT_EQ(got, nullptr) << "key " << k;
      ASSERT_FALSE(m.contains(k)) << "key " << k;
      ASSERT_TRUE(m.find(k) == m.end()) << "key " << k;
    } else {
      ASSERT_NE(got, nullptr) << "key " << k;
      ASSERT_EQ(*got, it->second) << "key " << k;
      ASSERT_EQ(m.count(k), 1u) << "key " << k;
      ASSERT_EQ(m.find(k)->first, k);
    }
  }
}

TEST(OrderedMapModel, RandomOperationsMatchReference) {
  struct Case {
    const char* label;
    uint32_t seed;
    int key_range;  // keys drawn from [0, key_range)
    int ops;
    int erase_percent;
    int check_every;  // full comparison after every n-th operation
  };
  const std::vector<Case> cases = {
      {"few keys, many collisions of insert and erase", 1, 8, 400, 40, 1},
      {"growth across several table sizes, few erases", 2, 3000, 4000, 5, 97},
      {"erase-heavy: repeated compaction and re-insert", 3, 200, 3000, 55, 7},
      {"balanced churn", 4, 600, 5000, 35, 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::mt19937 rng(c.seed);
    std::uniform_int_distribution<int> key(0, c.key_range - 1);
    std::uniform_int_distribution<int> pct(0, 99);
    OrderedMap<int, int> m;
    Model model;
    for (int n = 0; n < c.ops; ++n) {
      const int k = key(rng);
      const int v = n;
      const int p = pct(rng);
      if (p < c.erase_percent) {
        ASSERT_EQ(m.erase(k), model.erase(k) ? 1u : 0u);
      } else if (p < c.erase_percent + (100 - c.erase_percent) / 3) {
        const auto r = m.try_emplace(k, v);
        ASSERT_EQ(r.second, model.put_if_absent(k, v));
        ASSERT_EQ(r.first->first, k);
        ASSERT_EQ(r.first->second, model.values.at(k));
      } else if (p % 2 == 0) {
        m[k] = v;
        model.set(k, v);
      } else {
        const auto r = m.insert_or_assign(k, v);
        ASSERT_EQ(r.first->second, v);
        model.set(k, v);
      }
      if (n % c.check_every == 0) expect_same(m, model, c.key_range);
    }
    expect_same(m, model, c.key_range);

    // A copy and a moved-to map answer the same; the moved-from map is empty
    // and usable.
    const OrderedMap<int, int> copy = m;
    expect_same(copy, model, c.key_range);
    OrderedMap<int, int> moved = std::move(m);
    expect_same(moved, model, c.key_range);
    EXPECT_TRUE(m.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(m.get(0), nullptr);
    m.insert_or_assign(7, 70);
    EXPECT_EQ(keys_of(m), std::vector<int>{7});

    // Clearing keeps the map usable for a fresh fill.
    moved.clear();
    expect_same(moved, Model{}, c.key_range);
    moved.insert_or_assign(3, 30);
    moved.insert_or_assign(1, 10);
    EXPECT_EQ(keys_of(moved), (std::vector<int>{3, 1}));
    EXPECT_EQ(moved.at(1), 10);
  }
}

// Keys whose hashes agree in every low bit land in one probe run; erasing
// from the middle of the run must leave the later ones findable.
TEST(OrderedMapModel, CollidingHashesSurviveEraseInsideARun) {
  struct SameHash {
    size_t operator()(int) const noexcept { return 42; }
  };
  OrderedMap<int, int, SameHash> m;
  for (int k = 0; k < 12; ++k) m.insert_or_assign(k, k);
  for (int k : {3, 0, 11, 6}) ASSERT_EQ(m.erase(k), 1u);
  const std::vector<int> left = {1, 2, 4, 5, 7, 8, 9, 10};
  EXPECT_EQ(keys_of(m), left);
  for (int k = 0; k < 12; ++k) {
    SCOPED_TRACE(k);
    const bool present = std::find(left.begin(), left.end(), k) != left.end();
    EXPECT_EQ(m.contains(k), present);
    if (present) {
      EXPECT_EQ(m.at(k), k);
    }
  }
  m.insert_or_assign(3, 33);
  EXPECT_EQ(m.at(3), 33);
  EXPECT_EQ(keys_of(m).back(), 3);
}

// Integer keys entered in runs (dense, or spread by a fixed step as the
// symbols of one kind are across instances) stay findable through growth
// and erasure, in insertion order.
TEST(OrderedMapModel, KeysInArithmeticRunsStayFindable) {
  for (int step : {1, 2, 4, 5, 16, 64, 1000}) {
    SCOPED_TRACE(step);
    OrderedMap<int, int> m;
    std::vector<int> order;
    for (int i = 0; i < 5000; ++i) {
      m.insert_or_assign(i * step + 3, i);
      order.push_back(i * step + 3);
    }
    for (int i = 0; i < 5000; i += 3) ASSERT_EQ(m.erase(i * step + 3), 1u);
    std::vector<int> left;
    for (int i = 0; i < 5000; ++i) {
      const int k = i * step + 3;
      const bool present = i % 3 != 0;
      ASSERT_EQ(m.contains(k), present) << k;
      if (present) {
        ASSERT_EQ(m.at(k), i);
        left.push_back(k);
      }
      ASSERT_FALSE(m.contains(k + 1 + (step > 1 ? 0 : 5000 * step))) << k;
    }
    EXPECT_EQ(keys_of(m), left);
  }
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
