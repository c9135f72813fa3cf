/*
 * Packs small nested lists and reads them back through lists() and the view's iterator, then
 * checks that a row is overwritten only by one of equal length.
 */
#include "kivo_numeric/row_lists.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace kivo_numeric {
namespace {

using Lists = std::vector<std::vector<uint32_t>>;

Lists read_back(RowListsView v) {
  Lists out;
  for (const auto row : v) out.emplace_back(row.begin(), row.end());
  return out;
}

TEST(RowLists, KeepsEveryRowInOrderWithEmptyRows) {
  for (const Lists& lists : {Lists{}, Lists{{}}, Lists{{3, 1}, {}, {0}, {}}, Lists{{}, {7, 7, 2}}}) {
    const RowLists packed = RowLists::of(lists);
    EXPECT_EQ(packed.size(), lists.size());
    EXPECT_EQ(packed.lists(), lists);
    EXPECT_EQ(read_back(packed), lists);
    std::size_t total = 0;
    for (const auto& row : lists) total += row.size();
    EXPECT_EQ(packed.view().entries(), total);
  }
  // A default view points at kNoRowsStart, whose single start gives size() 1 - 1 = 0.
  const RowListsView none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.begin(), none.end());
}

TEST(RowLists, OverwritesRowsOfTheSameLengthOnly) {
  RowLists packed = RowLists::of(Lists{{0, 1}, {2}, {3, 4, 5}});
  const std::vector<uint32_t> two = {9, 8};
  packed.overwrite_row(0, two);
  EXPECT_EQ(packed.lists(), (Lists{{9, 8}, {2}, {3, 4, 5}}));
  // Row 1 lies between starts 2 and 3, so it holds one column against the two given.
  EXPECT_THROW(packed.overwrite_row(1, two), std::logic_error);
  // Row 3 equals size(), so the range check throws before start_[4], past the four starts, is
  // read.
  EXPECT_THROW(packed.overwrite_row(3, two), std::logic_error);
  EXPECT_EQ(packed.lists(), (Lists{{9, 8}, {2}, {3, 4, 5}}));
}

}  // namespace
}  // namespace kivo_numeric
