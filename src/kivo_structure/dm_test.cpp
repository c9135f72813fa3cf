#include "kivo_structure/dm.hpp"

#include <gtest/gtest.h>

namespace kivo_structure::dm {
namespace {

using Rows = std::vector<std::vector<std::size_t>>;
using Idx = std::vector<std::size_t>;
using Blocks = std::vector<std::vector<std::pair<std::size_t, std::size_t>>>;

TEST(DmDecompose, EmptySystem) {
  const DmDecomposition d = dm_decompose(0, 0, {});
  EXPECT_EQ(d, DmDecomposition{});
}

TEST(DmDecompose, AugmentsAndOrdersBlocks) {
  // Equation 0 mentions unknowns 0 and 1, equation 1 only unknown 0.
  const DmDecomposition d = dm_decompose(2, 2, Rows{{0, 1}, {0}});
  EXPECT_EQ(d.eq_match, (std::vector<std::optional<std::size_t>>{1, 0}));
  EXPECT_EQ(d.var_match, (std::vector<std::optional<std::size_t>>{1, 0}));
  EXPECT_EQ(d.matching_size, 2u);
  EXPECT_EQ(d.well_eqs, (Idx{0, 1}));
  EXPECT_EQ(d.well_vars, (Idx{0, 1}));
  EXPECT_TRUE(d.over_eqs.empty() && d.under_eqs.empty() && d.over_vars.empty() && d.under_vars.empty());
  EXPECT_EQ(d.blocks, (Blocks{{{1, 0}}, {{0, 1}}}));
}

TEST(DmDecompose, OverAndUnderConstrainedParts) {
  // Two equations on one unknown.
  const DmDecomposition over = dm_decompose(2, 1, Rows{{0}, {0}});
  EXPECT_EQ(over.eq_match[0], 0u);
  EXPECT_FALSE(over.eq_match[1]);
  EXPECT_EQ(over.over_eqs, (Idx{0, 1}));
  EXPECT_EQ(over.over_vars, (Idx{0}));
  EXPECT_TRUE(over.well_eqs.empty() && over.under_eqs.empty() && over.blocks.empty());
  EXPECT_EQ(over.matching_size, 1u);

  // One equation on two unknowns.
  const DmDecomposition under = dm_decompose(1, 2, Rows{{0, 1}});
  EXPECT_EQ(under.eq_match[0], 0u);
  EXPECT_EQ(under.under_vars, (Idx{0, 1}));
  EXPECT_EQ(under.under_eqs, (Idx{0}));
  EXPECT_TRUE(under.well_eqs.empty() && under.over_eqs.empty());

  // An empty row is unmatched and over-constrained; entries of n_vars or more
  // and missing rows change nothing.
  const DmDecomposition empty_row = dm_decompose(3, 2, Rows{{0, 7}, {}});
  EXPECT_EQ(empty_row.over_eqs, (Idx{1, 2}));
  EXPECT_EQ(empty_row.well_eqs, (Idx{0}));
  EXPECT_EQ(empty_row.under_vars, (Idx{1}));
}

TEST(DmDecompose, CyclesAndChains) {
  const DmDecomposition cycle = dm_decompose(2, 2, Rows{{0, 1}, {1, 0}});
  EXPECT_EQ(cycle.blocks, (Blocks{{{0, 0}, {1, 1}}}));
  const DmDecomposition chain = dm_decompose(2, 2, Rows{{0}, {1, 0}});
  EXPECT_EQ(chain.blocks, (Blocks{{{0, 0}}, {{1, 1}}}));
}

TEST(DmDecompose, LongAugmentingPathsWithoutRecursion) {
  // Row i mentions columns i and i+1, the last row only column 0: the greedy
  // start leaves one augmenting path through every row.
  const std::size_t n = 100000;
  Rows rows(n);
  for (std::size_t i = 0; i + 1 < n; ++i) rows[i] = {i, i + 1};
  rows[n - 1] = {0};
  const DmDecomposition d = dm_decompose(n, n, rows);
  EXPECT_EQ(d.matching_size, n);
  EXPECT_EQ(d.well_eqs.size(), n);
}

}  // namespace
}  // namespace kivo_structure::dm
