// Tests of entering a block's pages ahead of its writes: the bytes stay as
// they were, on every thread count and at every alignment of the block.
#include "kivo_core/huge_pages.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivo_core {
namespace {

TEST(EnterPages, LeavesEveryByteAsItWas) {
  // Big enough to be entered on several threads, with odd margins on both
  // sides so that the range starts and ends inside a page.
  constexpr size_t kBytes = (size_t{9} << 20) + 12345;
  std::vector<unsigned char> block(kBytes + 2 * 8192);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 131 + 7);
  const std::vector<unsigned char> before = block;
  struct Case {
    size_t offset, bytes;
    unsigned threads;
  };
  const Case cases[] = {
      {0, kBytes, 8}, {1, kBytes, 3}, {4095, kBytes - 4095, 2}, {8191, kBytes, 7},
      // Too small or one thread: nothing is done.
      {17, kParallelEntryBytes - 1, 8}, {0, kBytes, 1},
  };
  for (const Case& c : cases) {
    enter_pages(block.data() + c.offset, c.bytes, c.threads);
    EXPECT_EQ(block, before) << c.offset << " " << c.bytes << " " << c.threads;
  }
}

}  // namespace
}  // namespace kivo_core
