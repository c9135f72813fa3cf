/*
 * Checks how rows and unknowns are grouped into components, and how a causal plan is charged to
 * them, on small hand-built models. The rows are numbered by the order in which they are pushed,
 * and the expected lists refer to those numbers. One test also damages a valid plan to show which
 * messages the check gives and in what order.
 */
#include "kivo_structure/component_plan.hpp"

#include <gtest/gtest.h>

#include "kivo_structure/test_support.hpp"

namespace kivo_structure::component_plan {
namespace {

using namespace kivo_structure::test_support;
using causal::CausalBlock;
using causal::CausalPlan;
using causal::CausalStep;

// Turns success into an empty list, so a test can compare the messages directly in either case.
std::vector<std::string> check_messages(const ComponentPlan& p, const Flat& f) {
  auto r = p.check(f);
  return r.ok() ? std::vector<std::string>{} : r.error();
}

TEST(ComponentPlan, BlocksRowsAndInterfaces) {
  Flat f;
  const SymId p = var(f, "pipe1.p"), m = var(f, "pipe1.m"), x = var(f, "x");
  const SymId a = var(f, "pipe1.a"), b = var(f, "pipe1.b"), c = var(f, "pipe2.c");
  const SymId k = param(f, "k", 1.0);
  f.push_eq(eq(S(p), RExpr::mul(S(k), S(m))));                 // 0: pipe1 (with a parameter)
  f.push_eq(eq(S(k), C(1)));                                   // 1: orphan
  f.push_eq(RExpr::sub(RExpr::add(S(a), S(b)), S(c)));         // 2: connection
  f.push_eq(eq(RExpr::der(x), S(x)));                          // 3: x, through a derivative
  f.push_eq(RExpr::sub(RExpr::add(S(a), S(x)), S(c)));         // 4: connection again
  const ComponentPlan plan_ = plan(f);
  ASSERT_EQ(plan_.blocks.size(), 3u);
  // The interface has b before a although the row is built as a + b - c: the order is that in
  // which for_each_sym visits the symbols, not the order of `unknowns`.
  EXPECT_EQ(plan_.blocks[0], (ComponentBlock{"pipe1", {0}, {p, m, a, b}, {b, a}}));
  EXPECT_EQ(plan_.blocks[1], (ComponentBlock{"pipe2", {}, {c}, {c}}));
  // Row 3 counts as x's own because the symbol inside the derivative is visited too and has the
  // same owner.
  EXPECT_EQ(plan_.blocks[2], (ComponentBlock{"x", {3}, {x}, {x}}));
  EXPECT_EQ(plan_.connection_rows, (std::vector<std::size_t>{2, 4}));
  EXPECT_EQ(plan_.orphans, (std::vector<std::size_t>{1}));
  EXPECT_TRUE(plan_.check(f).ok());
  EXPECT_EQ(owner_map(plan_).at(c), 1u);

  // Three rules are broken in one copy: row 0 belongs to pipe1 and is now an orphan as well, row
  // 99 does not exist, and x is taken out of its block. Rows 2 and 4 stay valid, so exactly one
  // message per rule is expected.
  ComponentPlan twice = plan_;
  twice.orphans.push_back(0);
  twice.connection_rows.push_back(99);  // from another model: skipped by the claim rule
  twice.blocks[2].unknowns.clear();
  EXPECT_EQ(check_messages(twice, f),
            (std::vector<std::string>{
                "equation 0 is claimed 2 times (blocks/connection_rows/orphans must partition flat.eqs)",
                "unknown `x` is in no block", "coupling row 99 touches no unknown"}));
}

TEST(ComponentPlan, NamesSortBytewise) {
  Flat f;
  const SymId lower = var(f, "a.v"), upper = var(f, "B.v");
  // The path is interned directly to get an empty first segment, which is grouped under "<model>".
  const SymId root = f.symbols.intern(std::vector<std::string>{"", "z"});
  f.vars.push_back({root, VarRole::Algebraic, 0.0});
  const ComponentPlan p = plan(f);
  ASSERT_EQ(p.blocks.size(), 3u);
  // In byte order '<' (0x3C) comes before 'B' (0x42), and 'B' before 'a' (0x61), so upper case
  // sorts ahead of lower case.
  EXPECT_EQ(p.blocks[0].instance, "<model>");
  EXPECT_EQ(p.blocks[1].instance, "B");
  EXPECT_EQ(p.blocks[2].instance, "a");
  EXPECT_EQ(p.blocks[1].unknowns, (std::vector<SymId>{upper}));
  EXPECT_EQ(p.blocks[2].unknowns, (std::vector<SymId>{lower}));

  // With no variables there are no blocks, yet the constant row must still be claimed, and it is
  // as an orphan.
  Flat none;
  none.push_eq(C(1));
  const ComponentPlan q = plan(none);
  EXPECT_TRUE(q.blocks.empty());
  EXPECT_EQ(q.orphans, (std::vector<std::size_t>{0}));
  EXPECT_TRUE(q.check(none).ok());
}

TEST(ComponentPlan, Attribution) {
  Flat f;
  const SymId a = var(f, "pipe1.a"), b = var(f, "pipe1.b"), c = var(f, "pipe2.c");
  const SymId k = param(f, "k", 1.0);
  f.push_eq(eq(S(a), S(b)));                             // 0
  f.push_eq(eq(S(b), RExpr::mul(S(c), S(a))));           // 1: pipe1 unknowns, mentions pipe2
  f.push_eq(eq(S(c), C(2)));                             // 2
  f.push_eq(eq(S(k), C(1)));                             // 3
  const ComponentPlan p = plan(f);
  CausalPlan cp;
  // Only the steps that set c and a name a variable, which gives pipe2 and pipe1 one explicit step
  // each.
  cp.steps = {CausalStep{std::nullopt, C(2), c, 2}, CausalStep{0, std::nullopt, std::nullopt, 1},
              CausalStep{0, S(b), a, 0}, CausalStep{std::nullopt, std::nullopt, std::nullopt, 3}};
  // Block 0 tears b, but its row 1 also mentions c, so it is shared. Block 1 stays within pipe1
  // and is local. Block 2 has only row 3 with the parameter k, so it is counted nowhere.
  cp.blocks = {CausalBlock{{1}, {b}}, CausalBlock{{0}, {a}}, CausalBlock{{3}, {}}};
  const Attribution at = attribute(f, p, cp);
  ASSERT_EQ(at.components.size(), 2u);
  EXPECT_EQ(at.components.at("pipe1"), (BlockAttribution{1, 1, 1}));
  EXPECT_EQ(at.components.at("pipe2"), (BlockAttribution{1, 0, 1}));
  ASSERT_EQ(at.shared.size(), 1u);
  EXPECT_EQ(at.shared[0], (SharedBlock{0, {"pipe1", "pipe2"}, 1}));
}

}  // namespace
}  // namespace kivo_structure::component_plan
