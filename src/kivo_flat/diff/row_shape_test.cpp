// Tests of row shapes: which rows share one, which have none, and that the
// compiled partials of one row of a shape, renamed to another row's symbols,
// are that row's compiled partials.
#include "kivo_flat/diff/row_shape.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "kivo_flat/diff/diff_test_support.hpp"
#include "kivo_eval/tape.hpp"
#include "kivo_flat/diff/row.hpp"

namespace kivo_flat::diff::row_shape {
namespace {

using namespace testing;

class RowShapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeExterns& f = FakeExterns::install();
    f.names.insert("ext");
    f.properties.insert("prop");
  }
  Syms s;
};

using Row3 = std::function<RExpr(RExpr, RExpr, RExpr)>;

// Rows written over three symbols and taken once over (x, y, z) and once over
// (u, v, w): one shape, and the second row's compiled partials are the first
// row's renamed, instruction for instruction.
TEST_F(RowShapeTest, RowsOfOneShapeTakeEachOthersPartials) {
  const std::vector<std::pair<const char*, Row3>> rows = {
      {"difference stencil",
       [](RExpr a, RExpr b, RExpr c) {
         return add(mul(add(sub(a, mul(C(2.0), b)), c), C(1002001.0)), call("exp", {b}));
       }},
      {"quotient and powers",
       [](RExpr a, RExpr b, RExpr c) { return sub(add(div(a, mul(b, b)), pow(c, C(3.0))), pow(a, b)); }},
      {"repeated symbol and calls",
       [](RExpr a, RExpr b, RExpr c) { return add(tanh_of(mul(a, b)), div(call("sqrt", {c}), neg(a))); }},
      {"conditional",
       [](RExpr a, RExpr b, RExpr c) { return ite(call("lt", {a, b}), mul(a, c), sub(c, b)); }},
  };
  const std::vector<SymId> first{s.x, s.y, s.z}, second{s.u, s.v, s.w};
  for (const auto& [name, make] : rows) {
    SCOPED_TRACE(name);
    const RExpr a = make(s.X(), s.Y(), s.Z()), b = make(s.U(), s.V(), s.W());
    Shape sa, sb;
    ASSERT_TRUE(shape_of(a, first, sa));
    ASSERT_TRUE(shape_of(b, second, sb));
    EXPECT_EQ(sa.tokens, sb.tokens);
    EXPECT_EQ(sa.hash, sb.hash);
    EXPECT_EQ(sa.slots, first);
    EXPECT_EQ(sb.slots, second);
    const auto pa = partial::partials_row(a, first, 0.0);
    const auto pb = partial::partials_row(b, second, 0.0);
    ASSERT_EQ(pa.size(), pb.size());
    std::vector<uint32_t> from, to;
    for (size_t k = 0; k < sa.slots.size(); ++k) {
      from.push_back(sa.slots[k].value);
      to.push_back(sb.slots[k].value);
    }
    for (size_t i = 0; i < pa.size(); ++i) {
      ASSERT_TRUE(pa[i] && pb[i]);
      const auto want = kivo_eval::tape::EvalTape::compile(pb[i]->simplify());
      const auto got = kivo_eval::tape::EvalTape::compile(pa[i]->simplify()).renamed(from, to);
      EXPECT_TRUE(got.ops() == std::vector<kivo_eval::tape::TapeOp>(want.ops().begin(), want.ops().end())) << "column " << i;
      EXPECT_TRUE(got.consts() == std::vector<double>(want.consts().begin(), want.consts().end())) << "column " << i;
      // The read limit follows the new identifiers: a table that ends before
      // w is too short for exactly the tapes that read w.
      const std::vector<double> all(s.size()), short_of_w(s.w.value);
      EXPECT_TRUE(got.reads_inside(kivo_eval::Env::bare(all, {}))) << "column " << i;
      EXPECT_EQ(got.reads_inside(kivo_eval::Env::bare(short_of_w, {})),
                want.reads_inside(kivo_eval::Env::bare(short_of_w, {})))
          << "column " << i;
    }
  }
}

// Rows that look alike but differ in a constant's bits, in which symbols
// repeat, in the columns or their order, or in a call's name.
TEST_F(RowShapeTest, RowsThatDifferHaveDifferentShapes) {
  struct Case {
    const char* name;
    RExpr a;
    std::vector<SymId> ca;
    RExpr b;
    std::vector<SymId> cb;
  };
  const std::vector<Case> cases = {
      {"constant", add(mul(s.X(), C(2.0)), s.Y()), {s.x, s.y}, add(mul(s.U(), C(3.0)), s.V()), {s.u, s.v}},
      {"signed zero", add(s.X(), C(0.0)), {s.x}, add(s.U(), C(-0.0)), {s.u}},
      {"repeated symbol", add(mul(s.X(), s.X()), s.Y()), {s.x, s.y}, add(mul(s.U(), s.W()), s.V()), {s.u, s.v, s.w}},
      {"repeat against a parameter", add(mul(s.X(), s.X()), s.Y()), {s.x, s.y}, add(mul(s.U(), s.P()), s.V()), {s.u, s.v}},
      {"column order", add(s.X(), mul(C(2.0), s.Y())), {s.x, s.y}, add(s.U(), mul(C(2.0), s.V())), {s.v, s.u}},
      {"fewer columns", mul(s.X(), s.Y()), {s.x, s.y}, mul(s.U(), s.V()), {s.u}},
      {"call name", call("sin", {s.X()}), {s.x}, call("sinh", {s.U()}), {s.u}},
      {"operator", sub(s.X(), s.Y()), {s.x, s.y}, add(s.U(), s.V()), {s.u, s.v}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shape sa, sb;
    ASSERT_TRUE(shape_of(c.a, c.ca, sa));
    ASSERT_TRUE(shape_of(c.b, c.cb, sb));
    EXPECT_NE(sa.tokens, sb.tokens);
  }
}

// Rows whose partials depend on more than their shape, or that mention too
// many symbols, or whose columns they do not mention, have none.
TEST_F(RowShapeTest, RowsWithoutAShape) {
  RExpr wide = s.X();
  std::vector<SymId> many{s.x};
  for (size_t i = 0; i < kMaxSlots; ++i) {
    many.push_back(s.table.intern("wide" + std::to_string(i)));
    wide = add(wide, RExpr::sym(many.back()));
  }
  RExpr just_wide = s.X();
  for (size_t i = 1; i < kMaxSlots; ++i) just_wide = add(just_wide, RExpr::sym(many[i]));
  struct Case {
    const char* name;
    RExpr row;
    std::vector<SymId> cols;
    bool has;
  };
  const std::vector<Case> cases = {
      {"time derivative", sub(RExpr::der(s.x), s.Y()), {s.x, s.y}, false},
      {"external function", add(call("ext", {s.X()}), s.Y()), {s.x, s.y}, false},
      {"property function", call("prop", {s.X()}), {s.x}, false},
      {"opaque derivative", RExpr::opaque_derivative("f", {s.X()}, s.x, 1), {s.x}, false},
      {"too many symbols", wide, many, false},
      {"as many symbols as slots", just_wide, std::vector<SymId>(many.begin(), many.begin() + kMaxSlots), true},
      {"column not in the row", add(s.X(), s.Y()), {s.x, s.z}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shape sh;
    EXPECT_EQ(shape_of(c.row, c.cols, sh), c.has);
  }
}

// The tokens taken without the hash are shape_of's, the row is refused
// exactly when shape_of refuses it, and hashing the tokens gives shape_of's
// hash: rows compared by tokens first and hashed after land on the same key
// as rows hashed at once. The reused Shape also shows that nothing of the
// previous row is left behind.
TEST_F(RowShapeTest, TokensAloneAgreeWithTheShape) {
  struct Case {
    const char* name;
    RExpr row;
    std::vector<SymId> cols;
  };
  const std::vector<Case> cases = {
      {"difference stencil", add(mul(add(sub(s.X(), mul(C(2.0), s.Y())), s.Z()), C(1002001.0)), call("exp", {s.Y()})),
       {s.x, s.y, s.z}},
      {"conditional", ite(call("lt", {s.X(), s.Y()}), mul(s.X(), s.Z()), sub(s.Z(), s.Y())), {s.x, s.y, s.z}},
      {"long call name", call("a_function_name_of_many_words", {s.U(), neg(s.V())}), {s.v, s.u}},
      {"leaf", s.W(), {s.w}},
      {"time derivative", sub(RExpr::der(s.x), s.Y()), {s.x, s.y}},
      {"external function", add(call("ext", {s.X()}), s.Y()), {s.x, s.y}},
      {"column not in the row", add(s.X(), s.Y()), {s.x, s.z}},
  };
  Shape tokens_only;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shape full;
    const bool has = shape_of(c.row, c.cols, full);
    ASSERT_EQ(shape_tokens(c.row, c.cols, tokens_only), has);
    if (!has) continue;
    EXPECT_EQ(tokens_only.tokens, full.tokens);
    EXPECT_EQ(tokens_only.slots, full.slots);
    EXPECT_EQ(tokens_only.hash, 0u);
    EXPECT_EQ(tokens_hash(tokens_only.tokens), full.hash);
  }
}

}  // namespace
}  // namespace kivo_flat::diff::row_shape
