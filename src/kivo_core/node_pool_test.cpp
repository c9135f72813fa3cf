// Trees built on one thread and dropped on others: every node goes back to
// a pool exactly once and shared subtrees outlive the handles dropped.
#include "kivo_core/node_pool.hpp"
#include "kivo_core/rexpr.hpp"
#include "kivo_core/surface_expr.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace kivo_core {
namespace {

// Under AddressSanitizer the pools hand out heap blocks of their own and
// hold no slabs, so there are no reserved bytes to count.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_WITHOUT_SLABS() GTEST_SKIP() << "the pools hold no slabs under AddressSanitizer"
#else
#define SKIP_WITHOUT_SLABS() (void)0
#endif

RExpr chain(uint32_t n, const RExpr& shared) {
  RExpr e = shared;
  for (uint32_t i = 0; i < n; ++i) e = RExpr::add(std::move(e), RExpr::constant(i));
  return e;
}

TEST(NodePool, TreesCrossThreadsAndSharedSubtreesSurvive) {
  const RExpr shared = RExpr::mul(RExpr::sym(SymId(1)), RExpr::constant(2.0));
  const uint64_t print = shared.fingerprint();
  for (int round = 0; round < 3; ++round) {
    // Four builders hand their trees to four droppers.
    std::vector<std::vector<RExpr>> built(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < built.size(); ++t)
      threads.emplace_back([&, t] {
        for (uint32_t i = 0; i < 60; ++i) built[t].push_back(chain(50 + i, shared));
      });
    for (auto& th : threads) th.join();
    threads.clear();
    for (size_t t = 0; t < built.size(); ++t)
      threads.emplace_back([&, t] {
        std::vector<RExpr> mine = std::move(built[(t + 1) % built.size()]);
        for (RExpr& e : mine) {
          RExpr copy = e;
          e = RExpr();
        }
      });
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(shared.fingerprint(), print);
  EXPECT_EQ(chain(3, shared), chain(3, shared));
}

TEST(NodePool, DeepSurfaceTreeDroppedOnAnotherThread) {
  Expr e = Expr::ref({"x"});
  for (int i = 0; i < 100'000; ++i) e = Expr::neg(std::move(e));
  std::thread([tree = std::move(e)]() mutable { tree = Expr(); }).join();
  const Expr fresh = Expr::add(Expr::num(1.0), Expr::ref({"y"}));
  EXPECT_EQ(to_text(fresh), "(1 + y)");
}

// Blocks of a size no node type has, each marked with its own number.
constexpr std::size_t kOddBlock = 232;

std::vector<std::uint64_t*> take_blocks(std::size_t n) {
  std::vector<std::uint64_t*> blocks;
  for (std::size_t i = 0; i < n; ++i) {
    auto* b = static_cast<std::uint64_t*>(node_pool::pool_of_size<kOddBlock>().allocate());
    for (std::size_t w = 0; w < kOddBlock / 8; ++w) b[w] = i * 1000 + w;
    blocks.push_back(b);
  }
  return blocks;
}

// Slabs whose blocks are all free go back, wherever the blocks were
// released; a slab with a block in use stays with its contents intact, and
// the pool serves new blocks after a release.
TEST(NodePool, ReleasedSlabsAreThoseWithNoBlockInUse) {
  SKIP_WITHOUT_SLABS();
  node_pool::Pool& pool = node_pool::pool_of_size<kOddBlock>();
  node_pool::release_free_slabs();
  const std::size_t before = pool.reserved_bytes();
  // Several slabs' worth, released on another thread: its blocks reach the
  // shared depot when it ends.
  std::vector<std::uint64_t*> blocks = take_blocks(20'000);
  const std::size_t grown = pool.reserved_bytes();
  ASSERT_GT(grown, before);
  std::vector<std::uint64_t*> kept;
  std::vector<std::size_t> kept_index;
  for (std::size_t i = 0; i < blocks.size(); i += 6'000) {
    kept.push_back(blocks[i]);
    kept_index.push_back(i);
  }
  std::thread([&] {
    for (std::size_t i = 0; i < blocks.size(); ++i)
      if (i % 6'000 != 0) pool.deallocate(blocks[i]);
  }).join();
  EXPECT_GT(node_pool::release_free_slabs(), 0u);
  const std::size_t held = pool.reserved_bytes();
  EXPECT_LT(held, grown);
  EXPECT_GT(held, before);
  for (std::size_t k = 0; k < kept.size(); ++k)
    for (std::size_t w = 0; w < kOddBlock / 8; ++w) ASSERT_EQ(kept[k][w], kept_index[k] * 1000 + w);

  // New blocks come from the slabs that stayed or from fresh ones.
  std::vector<std::uint64_t*> again = take_blocks(20'000);
  for (std::size_t i = 0; i < again.size(); i += 997)
    for (std::size_t w = 0; w < kOddBlock / 8; ++w) ASSERT_EQ(again[i][w], i * 1000 + w);
  for (std::uint64_t* b : again) pool.deallocate(b);
  for (std::uint64_t* b : kept) pool.deallocate(b);
  node_pool::release_free_slabs();
  EXPECT_EQ(pool.reserved_bytes(), before);
}

// A large network's worth of blocks taken on several threads at once (past
// the point where new slabs come on huge pages): no two blocks share bytes,
// and all the slabs go back once the blocks are released.
TEST(NodePool, ManySlabsTakenOnThreadsAtOnceStayApart) {
  SKIP_WITHOUT_SLABS();
  node_pool::Pool& pool = node_pool::pool_of_size<kOddBlock>();
  node_pool::release_free_slabs();
  const std::size_t before = pool.reserved_bytes();
  for (int round = 0; round < 2; ++round) {
    constexpr std::size_t kThreads = 4;
    constexpr std::size_t kPerThread = 40'000;  // some 37 MB in all
    std::vector<std::vector<std::uint64_t*>> taken(kThreads);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (std::size_t i = 0; i < kPerThread; ++i) {
          auto* b = static_cast<std::uint64_t*>(pool.allocate());
          for (std::size_t w = 0; w < kOddBlock / 8; ++w) b[w] = (t * kPerThread + i) * 64 + w;
          taken[t].push_back(b);
        }
      });
    for (auto& th : threads) th.join();
    ASSERT_GE(pool.reserved_bytes() - before, kThreads * kPerThread * kOddBlock);
    for (std::size_t t = 0; t < kThreads; ++t)
      for (std::size_t i = 0; i < kPerThread; ++i)
        for (std::size_t w = 0; w < kOddBlock / 8; ++w)
          ASSERT_EQ(taken[t][i][w], (t * kPerThread + i) * 64 + w) << "thread " << t << " block " << i;
    for (auto& list : taken)
      for (std::uint64_t* b : list) pool.deallocate(b);
    node_pool::release_free_slabs();
    EXPECT_EQ(pool.reserved_bytes(), before) << "round " << round;
  }
}

// Trees dropped after a release take no memory the release gave back.
TEST(NodePool, TreesBuiltAfterAReleaseStayWhole) {
  const RExpr shared = RExpr::mul(RExpr::sym(SymId(3)), RExpr::constant(4.0));
  std::vector<RExpr> rows;
  for (uint32_t i = 0; i < 2'000; ++i) rows.push_back(chain(40, shared));
  std::vector<RExpr> kept;
  for (std::size_t i = 0; i < rows.size(); i += 250) kept.push_back(rows[i]);
  const uint64_t print = kept.front().fingerprint();
  rows.clear();
  node_pool::release_free_slabs();
  for (const RExpr& k : kept) EXPECT_EQ(k.fingerprint(), print);
  for (uint32_t i = 0; i < 2'000; ++i) rows.push_back(chain(40, shared));
  for (const RExpr& r : rows) EXPECT_EQ(r, kept.front());
}

}  // namespace
}  // namespace kivo_core

namespace {

using kivo_core::node_pool::RefCount;

struct TNode {
  RefCount refs{1};
  int id = 0;
  std::vector<const TNode*> kids;
};

struct Forest {
  std::vector<std::unique_ptr<TNode>> all;
  TNode* make(int id) {
    all.push_back(std::make_unique<TNode>());
    all.back()->id = id;
    return all.back().get();
  }
};

// The destruction order of a plain heap-allocated stack, the behaviour the
// pooled release must keep.
std::vector<int> reference_order(const TNode* root, std::vector<int> pending_refs) {
  std::vector<int> order;
  std::vector<const TNode*> stack{root};
  while (!stack.empty()) {
    const TNode* cur = stack.back();
    stack.pop_back();
    order.push_back(cur->id);
    for (const TNode* k : cur->kids)
      if (--pending_refs[static_cast<std::size_t>(k->id)] == 0) stack.push_back(k);
  }
  return order;
}

std::vector<int> released_order(const TNode* root) {
  std::vector<int> order;
  kivo_core::node_pool::release_tree(
      root, [](const TNode& n) { return !n.kids.empty(); },
      [](TNode& n, auto&& take) {
        for (const TNode* k : n.kids) take(k);
        n.kids.clear();
      },
      [&order](const TNode* n) { order.push_back(n->id); });
  return order;
}

// Wide and deep trees, with nodes also held from outside: every node held
// only through the root is freed exactly once, in the order of a plain stack,
// however many wait at once; the shared ones survive with one owner fewer.
TEST(NodePool, ReleaseTreeFreesInStackOrderPastItsInlineEntries) {
  for (const int width : {1, 3, 63, 64, 65, 200}) {
    Forest f;
    int next = 0;
    TNode* root = f.make(next++);
    std::vector<TNode*> level{root};
    for (int depth = 0; depth < 3; ++depth) {
      std::vector<TNode*> below;
      for (TNode* parent : level)
        for (int k = 0; k < (depth == 0 ? width : 2); ++k) {
          TNode* c = f.make(next++);
          parent->kids.push_back(c);
          below.push_back(c);
        }
      level = below;
    }
    // Every seventh leaf is also held elsewhere.
    std::vector<int> refs(static_cast<std::size_t>(next), 1);
    std::vector<TNode*> shared;
    for (std::size_t i = 0; i < level.size(); i += 7) {
      level[i]->refs.store(2);
      refs[static_cast<std::size_t>(level[i]->id)] = 2;
      shared.push_back(level[i]);
    }
    const std::vector<int> want = reference_order(root, refs);
    const std::vector<int> got = released_order(root);
    EXPECT_EQ(got, want) << "width " << width;
    EXPECT_EQ(got.size(), static_cast<std::size_t>(next) - shared.size()) << "width " << width;
    for (const TNode* s : shared) EXPECT_EQ(s->refs.load(), 1u) << "width " << width;
  }
}

}  // namespace
