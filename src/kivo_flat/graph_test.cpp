// Tests of the matching, component and order algorithms on small fixtures,
// including the switch of matching procedure at 256 rows and deep graphs.
#include "kivo_flat/graph.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kivo_flat::graph {
namespace {

constexpr std::optional<Index> kNone = std::nullopt;

Matching prefix(const Matching& m, std::size_t k) { return Matching(m.begin(), m.begin() + k); }

TEST(GraphMaxMatching, StatedResults) {
  struct Case {
    const char* name;
    Adjacency rows;
    std::size_t n;
    Matching expected;  // compared on the first expected.size() rows
    std::size_t matched;  // number of matched rows in the whole result
  };
  const Adjacency all01_255(255, {0, 1});
  const Adjacency all01_256(256, {0, 1});
  Adjacency chain_256(256);  // needs one augmenting path through row 0
  chain_256[0] = {0, 1};
  chain_256[1] = {0};
  const Case cases[] = {
      {"row 1 displaces row 0", {{0, 1}, {0}}, 2, {1u, 0u}, 2},
      {"contested single column", {{0}, {0}}, 1, {0u, kNone}, 1},
      {"empty row stays unmatched", {{}, {0}}, 1, {kNone, 0u}, 1},
      {"column index of n or more ignored", {{5, 0}, {1}}, 1, {0u, kNone}, 1},
      {"only out-of-range columns", {{3}}, 2, {kNone}, 0},
      {"no columns at all", {{0}, {1}}, 0, {kNone, kNone}, 0},
      {"first-listed column preferred", {{1, 0}, {2, 1}}, 3, {1u, 2u}, 2},
      // 255 rows still take augmenting paths: row 1 pushes row 0 onto column 1.
      {"255 rows on two columns", all01_255, 2, {1u, 0u, kNone}, 2},
      // From 256 rows the greedy start decides and nothing can augment.
      {"256 rows on two columns", all01_256, 2, {0u, 1u, kNone}, 2},
      {"256 rows with one augmenting path", chain_256, 2, {1u, 0u, kNone}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Matching got = max_matching(c.rows, c.n);
    ASSERT_EQ(got.size(), c.rows.size());
    EXPECT_EQ(prefix(got, c.expected.size()), c.expected);
    std::size_t matched = 0;
    for (const auto& col : got) matched += col.has_value();
    EXPECT_EQ(matched, c.matched);
  }
}

// Hopcroft–Karp must be maximum; single augmenting-path searches from every
// row give the reference size on the same graph.
TEST(GraphMaxMatching, LargeProcedureIsMaximumAndConsistent) {
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const std::size_t m = 300 + seed * 17, n = 280 + seed * 11;
    Adjacency rows(m);
    std::uniform_int_distribution<Index> col(0, static_cast<Index>(n + 3));  // some out of range
    std::uniform_int_distribution<int> degree(0, 3);
    for (auto& r : rows)
      for (int k = degree(rng); k > 0; --k) r.push_back(col(rng));

    std::vector<std::optional<Index>> col_match(n);
    std::vector<Index> visit(n, 0);
    std::size_t reference = 0;
    for (std::size_t r = 0; r < m; ++r)
      reference += try_augment(static_cast<Index>(r), rows, visit, static_cast<Index>(r + 1), col_match);

    const Matching got = max_matching(rows, n);
    std::vector<int> used(n, 0);
    std::size_t matched = 0;
    for (std::size_t r = 0; r < m; ++r) {
      if (!got[r]) continue;
      ++matched;
      ASSERT_LT(*got[r], n);
      EXPECT_NE(std::find(rows[r].begin(), rows[r].end(), *got[r]), rows[r].end());
      EXPECT_EQ(++used[*got[r]], 1);
    }
    EXPECT_EQ(matched, reference);
  }
}

// Row k's only column is held by row 0, whose augmenting path runs through
// every row: the search must not be bounded by the call stack.
TEST(GraphTryAugment, DeepPathOnExplicitStack) {
  const Index k = 200000;
  Adjacency rows(k + 1);
  for (Index r = 0; r < k; ++r) rows[r] = {r, r + 1};
  rows[k] = {0};
  std::vector<std::optional<Index>> col_match(k + 1);
  std::vector<Index> visit(k + 1, 0);
  for (Index r = 0; r <= k; ++r) ASSERT_TRUE(try_augment(r, rows, visit, r + 1, col_match)) << r;
  EXPECT_EQ(col_match[0], std::optional<Index>(k));
  EXPECT_EQ(col_match[k], std::optional<Index>(k - 1));
  EXPECT_EQ(col_match[1], std::optional<Index>(0));
}

TEST(GraphTryAugment, MarksSkipColumnsAndFailureKeepsMatching) {
  // Column 0 already carries the current mark: row 1 may not take it over.
  Adjacency rows = {{0}, {0}};
  std::vector<std::optional<Index>> col_match = {std::optional<Index>(0)};
  std::vector<Index> visit = {7};
  EXPECT_FALSE(try_augment(1, rows, visit, 7, col_match));
  EXPECT_EQ(col_match[0], std::optional<Index>(0));
  // With a fresh mark row 0 has no other column, so the attempt still fails.
  EXPECT_FALSE(try_augment(1, rows, visit, 8, col_match));
  EXPECT_EQ(col_match[0], std::optional<Index>(0));
}

TEST(GraphTarjan, StatedOrders) {
  struct Case {
    const char* name;
    Adjacency succ;
    Components expected;
  };
  const Case cases[] = {
      {"cycle with an exit", {{1}, {2}, {0, 3}, {}}, {{3}, {2, 1, 0}}},
      {"no edges", {{}, {}, {}}, {{0}, {1}, {2}}},
      {"self loop", {{0}, {}}, {{0}, {1}}},
      {"two cycles in a row", {{1}, {0, 2}, {3}, {2}}, {{3, 2}, {1, 0}}},
      {"finished successor ignored", {{1, 2}, {}, {1}}, {{1}, {2}, {0}}},
      {"later roots search only what is left", {{}, {0, 2}, {1}}, {{0}, {2, 1}}},
      {"empty graph", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = tarjan_scc(c.succ);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(GraphTarjan, DeepChainAndRing) {
  const Index n = 200000;
  Adjacency chain(n);
  for (Index v = 0; v + 1 < n; ++v) chain[v] = {v + 1};
  auto got = tarjan_scc(chain);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), n);
  EXPECT_EQ(got->front(), std::vector<Index>{n - 1});
  EXPECT_EQ(got->back(), std::vector<Index>{0});

  chain[n - 1] = {0};  // close the ring: one component, root 0 popped last
  got = tarjan_scc(chain);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().front(), n - 1);
  EXPECT_EQ(got->front().back(), 0u);
}

TEST(GraphTopologicalSort, KahnOrder) {
  struct Case {
    const char* name;
    std::size_t n;
    Adjacency succ;
    std::vector<Index> expected;
  };
  const Case cases[] = {
      {"diamond tail", 4, {{2}, {2}, {3}, {}}, {0, 1, 2, 3}},
      {"cycle hides its nodes", 3, {{1}, {2}, {1}}, {0}},
      {"first in, first out", 4, {{3}, {2}, {}, {}}, {0, 1, 3, 2}},
      {"behind a cycle is missing too", 4, {{}, {2}, {1, 3}, {}}, {0}},
      {"parallel edges counted twice", 2, {{1, 1}, {}}, {0, 1}},
      {"empty", 0, {}, {}},
      {"lists beyond n are not read", 1, {{}, {0}}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(topological_sort(c.n, c.succ), c.expected);
  }
}

}  // namespace
}  // namespace kivo_flat::graph
