// Trees built on one thread and dropped on others: every node goes back to
// a pool exactly once and shared subtrees outlive the handles dropped.
#include "kivo_core/rexpr.hpp"
#include "kivo_core/surface_expr.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kivo_core {
namespace {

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

}  // namespace
}  // namespace kivo_core
