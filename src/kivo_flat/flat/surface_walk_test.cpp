// Tests of the unshared copy of surface expressions: equal node for node to
// the original, with the length powers of its numbers, and built of nodes
// of its own.
#include "kivo_flat/flat/surface_walk.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "kivo_flat/flat/flat_test_support.hpp"

namespace kivo_flat::flat::surface_walk {
namespace {

using namespace test_support;
namespace sx = kivo_core::surface_expr;

// Every node of `e`, as the identity its handles share.
std::set<const void*> nodes_of(const Expr& e) {
  std::set<const void*> out;
  std::vector<const Expr*> stack{&e};
  while (!stack.empty()) {
    const Expr* x = stack.back();
    stack.pop_back();
    out.insert(x->identity());
    children_of(*x, stack);
  }
  return out;
}

// The length powers of the numbers of `e` in the order children_of visits.
std::vector<int> powers_of(const Expr& e) {
  std::vector<int> out;
  std::vector<const Expr*> stack{&e};
  while (!stack.empty()) {
    const Expr* x = stack.back();
    stack.pop_back();
    if (x->is<sx::Num>()) out.push_back(x->length_power());
    children_of(*x, stack);
  }
  return out;
}

TEST(UnsharedCopy, EqualAndSharesNoNode) {
  const Expr shared = expr_of("u[i-1] * k");
  const std::vector<Expr> cases = {
      expr_of("(u[i-1] - 2 * u[i] + u[i+1]) * 1e10 + exp(u[i])"),
      expr_of("a.b.c + p.q[2, j] ^ -x"),
      expr_of("if x > 1 then \"on\" else true"),
      expr_of("f()"),
      Expr::array({{Expr::num(1), shared}, {shared, Expr::num(2)}}),
      Expr::array({{}, {}}),
      Expr::field(expr_of("a[1]"), "v"),
      Expr::comprehension(expr_of("x[i] * i"), "i", Expr::num(1), Expr::num(3)),
      // A subtree met twice and numbers that carry a length.
      Expr::add(Expr::mul(shared, Expr::length(0.5, 1)), Expr::div(shared, Expr::length(0.25, 2))),
      Expr::num(4),
  };
  for (const Expr& e : cases) {
    SCOPED_TRACE(sx::to_text(e));
    const Expr copy = unshared_copy(e);
    EXPECT_TRUE(copy == e);
    EXPECT_EQ(sx::to_text(copy), sx::to_text(e));
    EXPECT_EQ(powers_of(copy), powers_of(e));
    const std::set<const void*> mine = nodes_of(e);
    for (const void* n : nodes_of(copy)) EXPECT_FALSE(mine.contains(n));
  }
}

}  // namespace
}  // namespace kivo_flat::flat::surface_walk
