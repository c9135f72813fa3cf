/*
 * Checks the entries of Reverse::row by evaluating the returned nodes at a point and comparing
 * them with derivatives worked out by hand. The fixture holds one graph and one Reverse for all
 * rows of a test, so state carried from row to row is exercised too. Further tests cover declined
 * rows, column limits and the derivative factor alpha.
 */
#include "kivo_solve/solve/reverse.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kivo_solve::solve::reverse {
namespace {

RExpr S(uint32_t i) { return RExpr::sym(SymId{i}); }
RExpr C(double v) { return RExpr::constant(v); }

// Unknowns x (symbol 0) and y (symbol 1) in columns 0 and 1; symbol 2 is a
// parameter.
struct Fixture {
  // Must be declared before rev, which binds a reference to it during initialisation.
  SymDag dag;
  Reverse rev{dag};
  std::vector<SymId> unknowns{SymId{0}, SymId{1}};
  std::unordered_map<uint32_t, uint32_t> cols{{0, 0}, {1, 1}};
  std::vector<uint32_t> inc{0, 1};

  std::optional<std::vector<std::pair<uint32_t, NodeId>>> run(const RExpr& e, double alpha = 0.0) {
    return rev.row(e.simplify(), inc, unknowns, cols, alpha, 2);
  }
  // Wraps the node as the single entry of a one-row table and evaluates that; vals and ders are
  // indexed by symbol.
  double value(NodeId id, std::vector<double> vals, std::vector<double> ders = {0, 0, 0}) {
    symdag::SymDagTable t{dag, {{{0, id}}}};
    symdag::DagScratch scratch;
    return t.eval_entries(kivo_eval::Env::bare(vals, ders), scratch).values[id];
  }
};

TEST(Reverse, EntriesMatchHandDerivatives) {
  Fixture fx;
  const RExpr x = S(0), y = S(1), p = S(2);
  const std::vector<double> at{1.5, -0.5, 3.0};
  struct Case {
    RExpr row;
    double dx, dy;
  };
  // At x = 1.5, y = -0.5 the sum is 1, so (x + y)² has both partials 2; counting the shared sum's
  // edges twice would give 4. The exp(p) row has a call whose argument holds no unknown.
  const std::vector<Case> cases = {
      {RExpr::mul(x, x), 3.0, 0.0},
      {RExpr::mul(RExpr::add(x, y), RExpr::add(x, y)), 2.0, 2.0},
      {RExpr::pow(x, C(2)), 3.0, 0.0},
      {RExpr::div(p, y), 0.0, -3.0 / 0.25},
      {RExpr::pow(x, y), -0.5 * std::pow(1.5, -1.5), std::pow(1.5, -0.5) * std::log(1.5)},
      {RExpr::sub(RExpr::call("sin", {RExpr::mul(x, y)}), RExpr::neg(y)), std::cos(-0.75) * -0.5,
       std::cos(-0.75) * 1.5 + 1},
      {RExpr::add(RExpr::call("exp", {p}), x), 1.0, 0.0},
      {p, 0.0, 0.0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto r = fx.run(cases[i].row);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 2u);
    EXPECT_NEAR(fx.value((*r)[0].second, at), cases[i].dx, 1e-12);
    EXPECT_NEAR(fx.value((*r)[1].second, at), cases[i].dy, 1e-12);
  }
}

TEST(Reverse, FoldsCancellationAndDeclines) {
  Fixture fx;
  auto r = fx.run(RExpr::sub(S(0), S(0)));
  ASSERT_TRUE(r.has_value());
  const NodeId root = (*r)[0].second;
  auto [folded, roots] = fx.dag.compact_fold(std::vector<NodeId>{root});
  // The entry must reduce to the literal 0, not merely evaluate to it.
  EXPECT_EQ(folded.to_expr(roots[0]), C(0.0));
  // The condition and both branches are free of unknowns, yet the conditional still declines the
  // whole row.
  EXPECT_FALSE(fx.run(RExpr::add(S(0), RExpr::if_else(S(2), C(1), C(2)))).has_value());
  EXPECT_FALSE(fx.run(RExpr::add(S(0), RExpr::opaque_derivative("cp", {S(2)}, SymId{2}, 0))).has_value());
  // Columns at or beyond the count get no entry.
  const std::vector<uint32_t> wide{0, 1, 5};
  // Calls row directly because run fixes the incidence list. Column 5 is dropped by the count of
  // 2, and y, absent from the row, gets a number node.
  auto w = fx.rev.row(S(0), wide, fx.unknowns, fx.cols, 0.0, 2);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->size(), 2u);
  EXPECT_EQ(fx.dag.node((*w)[1].second).kind, symdag::NodeKind::Num);
}

TEST(Reverse, DerivativeShift) {
  Fixture fx;
  const RExpr row = RExpr::sub(RExpr::der(SymId{0}), RExpr::mul(C(2), S(1)));
  const std::vector<double> at{0, 0, 0};
  auto zero = fx.run(row, 0.0);
  EXPECT_EQ(fx.value((*zero)[0].second, at), 0.0);
  auto shifted = fx.run(row, 4.0);
  EXPECT_EQ(fx.value((*shifted)[0].second, at), 4.0);
  EXPECT_EQ(fx.value((*shifted)[1].second, at), -2.0);
  // The second-order derivative takes no factor alpha, so the entry stays 0.
  auto second = fx.run(RExpr::der(SymId{0}, 2), 4.0);
  EXPECT_EQ(fx.value((*second)[0].second, at), 0.0);
}

}  // namespace
}  // namespace kivo_solve::solve::reverse
