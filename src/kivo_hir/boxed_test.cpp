// The one-pointer fields of resolved records: empty ones hold no storage,
// copies are deep, and values read back as the standard types.
#include "kivo_hir/boxed.hpp"

#include <gtest/gtest.h>

#include "kivo_hir/records.hpp"

namespace kivo_hir {
namespace {

TEST(Boxed, ListCopiesAreDeepAndEmptyListsHoldNothing) {
  static_assert(sizeof(BoxedList<PathId>) == sizeof(void*) && sizeof(OptText) == sizeof(void*));
  BoxedList<PathId> a;
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a, std::vector<PathId>{});
  a.push_back(PathId(3));
  a.push_back(PathId(1));
  // The copy must have storage of its own, so pushing into b leaves a with its two entries, 3 and
  // 1.
  BoxedList<PathId> b = a;
  b.push_back(PathId(7));
  EXPECT_EQ(a, (std::vector<PathId>{PathId(3), PathId(1)}));
  EXPECT_EQ(b.size(), 3u);
  EXPECT_EQ(b[2], PathId(7));
  // Assigning an empty vector brings a filled list back to the empty state, which compares equal
  // to a default-built list.
  b = std::vector<PathId>{};
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b, BoxedList<PathId>{});
  const std::vector<PathId>& read = a;
  EXPECT_EQ(read.size(), 2u);
}

TEST(Boxed, OptionalTextReadsAsOptional) {
  Instance inst;
  EXPECT_FALSE(inst.count);
  inst.count = "2";
  inst.condition = std::optional<std::string>("false");
  Instance copy = inst;
  // The original is cleared after copying, so copy still reading "2" proves that the text was
  // cloned and not shared.
  inst.count = std::nullopt;
  EXPECT_FALSE(inst.count.has_value());
  ASSERT_TRUE(copy.count);
  EXPECT_EQ(*copy.count, "2");
  EXPECT_EQ(std::optional<std::string>(copy.condition), std::optional<std::string>("false"));
  EXPECT_TRUE(copy.is_statically_excluded());
  // Without the "false" condition the instance no longer counts as excluded.
  inst.condition = std::nullopt;
  EXPECT_FALSE(inst.is_statically_excluded());
}

}  // namespace
}  // namespace kivo_hir
