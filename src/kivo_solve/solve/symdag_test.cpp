/*
 * Builds small expressions, interns them into a SymDag and checks sharing, folding and evaluation.
 * Trees go in through intern_tree and come back through to_expr, so results can be compared as
 * plain RExpr values. Folding yields a separate graph with its own ids, so roots are read back
 * through the returned list. Evaluation runs on a SymDagTable, whose entries refer to nodes of its
 * own graph and decide which of them are needed.
 */
#include "kivo_solve/solve/symdag.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kivo_solve::solve::symdag {
namespace {

RExpr S(uint32_t i) { return RExpr::sym(SymId{i}); }
RExpr C(double v) { return RExpr::constant(v); }

TEST(SymDag, InterningSharesEqualNodes) {
  SymDag d;
  // Keys compare bit patterns, not values: 0.0 and -0.0 are equal as doubles yet get two nodes,
  // while a NaN, unequal to itself, is still found again.
  EXPECT_NE(d.intern_num(0.0), d.intern_num(-0.0));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(d.intern_num(nan), d.intern_num(nan));
  const RExpr e = RExpr::add(RExpr::call("sin", {S(0)}), RExpr::mul(S(1), C(2)));
  const NodeId a = d.intern_tree(e);
  const size_t n = d.size();
  EXPECT_EQ(d.intern_tree(e), a);
  EXPECT_EQ(d.size(), n);
  // The add and its two operand visits make 3, although both operands are one node.
  auto [xx, count] = d.intern_tree_counted(RExpr::add(S(0), S(0)));
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(d.node(xx).a, d.node(xx).b);
  EXPECT_EQ(d.to_expr(a), e);
  // A sub-graph used twice expands to two copies.
  const NodeId sq = d.intern_bin(BinOp::Mul, a, a);
  EXPECT_EQ(d.to_expr(sq), RExpr::mul(e, e));
  const RExpr opaque = RExpr::opaque_derivative("cp", {S(0), C(1)}, SymId{0}, 2);
  EXPECT_EQ(d.to_expr(d.intern_tree(opaque)), opaque);
  // The opaque node sits below a negation, so looking at the root alone would not find it.
  EXPECT_TRUE(d.mentions_opaque(std::vector<NodeId>{d.intern_tree(RExpr::neg(opaque))}));
  EXPECT_FALSE(d.mentions_opaque(std::vector<NodeId>{sq}));
}

TEST(SymDag, CompactFoldTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    RExpr in, out;
  };
  // Children fold before their parents: (x + 0) * 1 first becomes x * 1, then x. Several rows pin
  // what must stay unfolded, such as 2^3, 1/0, a double negation and x - x.
  const std::vector<Case> cases = {
      {RExpr::mul(S(0), C(0)), C(0.0)},
      {RExpr::mul(C(nan), C(-0.0)), C(0.0)},
      {RExpr::sub(C(0), S(0)), RExpr::neg(S(0))},
      {RExpr::pow(S(0), C(0)), C(1.0)},
      {RExpr::pow(C(2), C(3)), RExpr::pow(C(2), C(3))},
      {RExpr::div(C(1), C(0)), RExpr::div(C(1), C(0))},
      {RExpr::div(C(0), S(1)), C(0.0)},
      {RExpr::neg(RExpr::neg(S(0))), RExpr::neg(RExpr::neg(S(0)))},
      {RExpr::add(RExpr::mul(C(2), C(3)), S(0)), RExpr::add(C(6), S(0))},
      {RExpr::mul(RExpr::add(S(0), C(0)), C(1)), S(0)},
      {RExpr::call("f", {RExpr::sub(C(5), C(2))}), RExpr::call("f", {C(3)})},
      {RExpr::sub(S(0), S(0)), RExpr::sub(S(0), S(0))},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    SymDag d;
    const NodeId root = d.intern_tree(cases[i].in);
    auto [f, roots] = d.compact_fold(std::vector<NodeId>{root});
    ASSERT_EQ(roots.size(), 1u);
    const RExpr got = f.to_expr(roots[0]);
    EXPECT_EQ(got, cases[i].out);
    // Unused node fields stay 0, so this check also holds for roots that are not numbers.
    EXPECT_FALSE(std::signbit(f.node(roots[0]).num));  // a folded zero is +0.0
  }
  // Repeated roots keep their positions; unreachable nodes are dropped; a
  // graph without symbols folds with placeholder base 0.
  SymDag d;
  const NodeId a = d.intern_tree(RExpr::add(C(1), C(2)));
  const NodeId b = d.intern_tree(RExpr::mul(C(4), C(0.5)));
  d.intern_tree(RExpr::call("unused", {C(7)}));
  auto [f, roots] = d.compact_fold(std::vector<NodeId>{a, b, a});
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0], roots[2]);
  EXPECT_EQ(f.to_expr(roots[0]), C(3));
  EXPECT_EQ(f.to_expr(roots[1]), C(2));
  // Of eight interned nodes only the constants 3 and 2 remain.
  EXPECT_EQ(f.size(), 2u);
}

TEST(SymDagTable, EvaluatesNeededNodesOnceAndSharesErrors) {
  SymDagTable t;
  SymDag& d = t.dag;
  // Row 0: if c then (1/0 call) else x*x; row 1: -(bad(x)) + x, bad(x) * 2.
  const NodeId x = d.intern_sym(SymId{0});
  const NodeId c = d.intern_sym(SymId{1});
  const NodeId bad = d.intern_call("nosuch", {x});
  const NodeId xx = d.intern_bin(BinOp::Mul, x, x);
  // IfElse has no intern helper, so the node is filled by hand; fields left at their defaults keep
  // its key equal to that of any identical node.
  Node ite;
  ite.kind = NodeKind::IfElse;
  ite.a = c;
  ite.b = bad;
  ite.c = xx;
  const NodeId cond = d.intern(ite);
  const NodeId neg = d.intern_neg(bad);
  const NodeId sum = d.intern_bin(BinOp::Add, neg, x);
  const NodeId twice = d.intern_bin(BinOp::Mul, bad, d.intern_num(2));
  t.entries = {{{0, cond}}};
  // Symbol 1 is the condition, so its 0.0 selects the else branch, 3 * 3 = 9.
  std::vector<double> vals{3.0, 0.0}, ders{0.0, 0.0};
  DagScratch scratch;
  auto v = t.eval_entries(kivo_eval::Env::bare(vals, ders), scratch);
  EXPECT_EQ(v.values[cond], 9.0);
  EXPECT_TRUE(v.errors.empty());  // the then-branch never ran
  EXPECT_EQ(v.visits, 4u);        // c, x, x*x, cond
  vals[1] = std::numeric_limits<double>::quiet_NaN();  // NaN takes the then branch
  v = t.eval_entries(kivo_eval::Env::bare(vals, ders), scratch);
  EXPECT_TRUE(std::isnan(v.values[cond]));
  ASSERT_EQ(v.errors.size(), 1u);
  // The error arose in the call, and the conditional reports it as its own.
  EXPECT_EQ(v.error_of(d, cond)->text, "nosuch");

  t.entries = {{{0, sum}}, {{0, twice}, {1, x}}};
  v = t.eval_entries(kivo_eval::Env::bare(vals, ders), scratch);
  // Both rows depend on the failing call, yet its error is recorded once and four nodes refer to
  // it.
  EXPECT_EQ(v.errors.size(), 1u);
  for (NodeId id : {bad, neg, sum, twice}) {
    EXPECT_TRUE(std::isnan(v.values[id]));
    EXPECT_EQ(v.error_of(d, id)->kind, kivo_eval::EvalError::Kind::UnknownFunction);
  }
  EXPECT_FALSE(v.error_of(d, x).has_value());
  EXPECT_EQ(v.visits, 6u);  // x, bad, neg, sum, 2, twice
  // With no conditional among these entries, no branch is skipped and the reachable count equals
  // the visits.
  EXPECT_EQ(t.entry_reachable(), 6u);

  // An opaque derivative can be stored and rebuilt, but evaluating it yields an error carrying its
  // name.
  const NodeId op = d.intern_tree(RExpr::opaque_derivative("cp", {S(0)}, SymId{0}, 0));
  t.entries = {{{0, op}}};
  v = t.eval_entries(kivo_eval::Env::bare(vals, ders), scratch);
  EXPECT_EQ(v.error_of(d, op)->kind, kivo_eval::EvalError::Kind::OpaqueDerivative);
  EXPECT_EQ(v.error_of(d, op)->text, "cp");
}

TEST(SymDag, DeepSumsNeedNoCallStack) {
  RExpr e = S(0);
  // Each pass nests the previous sum as the left operand, giving a tree about 20000 levels deep.
  for (int i = 0; i < 20000; ++i) e = RExpr::add(e, RExpr::mul(S(1), C(i)));
  SymDag d;
  const NodeId root = d.intern_tree(e);
  EXPECT_EQ(d.to_expr(root), e);
  auto [f, roots] = d.compact_fold(std::vector<NodeId>{root});
  // The ids in roots stay valid because the graph is moved whole, without renumbering.
  SymDagTable t{std::move(f), {{{0, roots[0]}}}};
  std::vector<double> vals{1.0, 1.0}, ders{0, 0};
  DagScratch scratch;
  auto v = t.eval_entries(kivo_eval::Env::bare(vals, ders), scratch);
  // With both symbols at 1 the sum is 1 + (0 + 1 + ... + 19999) = 199990001; every partial sum is
  // a small integer, so exact comparison works.
  EXPECT_EQ(v.values[roots[0]], 1.0 + 19999.0 * 20000.0 / 2);
}

}  // namespace
}  // namespace kivo_solve::solve::symdag
