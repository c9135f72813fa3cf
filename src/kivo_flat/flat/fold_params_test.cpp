// Tests of parameter folding: what is substituted, what stays, the count.
#include "kivo_flat/flat/fold_params.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "kivo_flat/diff/diff_test_support.hpp"

namespace kivo_flat::flat::fold_params {
namespace {

using namespace kivo_flat::diff::testing;
using types::VarInfo;

struct Model {
  Flat flat;
  SymId x, y, p, q;
  Model() {
    x = flat.symbols.intern("x");
    y = flat.symbols.intern("y");
    p = flat.symbols.intern("p");
    q = flat.symbols.intern("q");
    flat.vars = {VarInfo{x}, VarInfo{y}};
  }
  RExpr S(SymId s) const { return RExpr::sym(s); }
  std::string text(const RExpr& e) const { return e.render(flat.symbols); }
};

TEST(FoldParams, SubstitutesValuesWithoutEvaluating) {
  Model m;
  m.flat.params.insert({m.p, 3.0});
  m.flat.params.insert({m.y, 9.0});  // an unknown with a value stays a symbol
  struct Case {
    RExpr row;
    std::string folded;
    uint64_t count;
  };
  const std::vector<Case> cases = {
      {mul(m.S(m.p), C(2)), "(3 * 2)", 1},
      {sub(m.S(m.x), m.S(m.y)), "(x - y)", 0},
      {add(add(m.S(m.p), mul(m.S(m.p), m.S(m.p))), RExpr::der(m.p)), "((3 + (3 * 3)) + Der(p))", 3},
      {call("f", {m.S(m.p), m.S(m.q)}), "f(3, q)", 1},
      {RExpr::opaque_derivative("g", {m.S(m.p)}, m.p, 0), "D0(g(3) / Der(p))", 1},
      {ite(call(">", {m.S(m.p), C(1)}), m.S(m.x), m.S(m.p)), "ifelse(>(3, 1), x, 3)", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(m.text(c.row));
    Flat f = m.flat;
    f.push_eq(c.row);
    EXPECT_EQ(fold_known_params(f), c.count);
    ASSERT_EQ(f.folded_eqs.size(), 1u);
    EXPECT_EQ(m.text(f.folded_eqs[0]), c.folded);
    EXPECT_EQ(m.text(f.eqs[0]), m.text(c.row));  // eqs is never changed
    // The one-row form agrees with the whole-model fold.
    OrderedSet<SymId> keep;
    for (const auto& v : f.vars) keep.insert(v.sym);
    EXPECT_EQ(fold_known_params_one(c.row, f.params, keep), f.folded_eqs[0]);
  }
  // The product of two constants stays a product.
  Flat f = m.flat;
  f.push_eq(mul(m.S(m.p), C(2)));
  fold_known_params(f);
  EXPECT_TRUE(f.folded_eqs[0].is<kivo_core::rexpr::Mul>());
}

TEST(FoldParams, RowListsAndRepeatedRuns) {
  Model m;
  m.flat.params.insert({m.p, std::nan("")});
  // Rows appended to eqs directly have no folded copy yet: the list grows.
  m.flat.eqs.push_back(sub(m.S(m.x), m.S(m.p)));
  m.flat.eqs.push_back(m.S(m.y));
  EXPECT_EQ(fold_known_params(m.flat), 1u);
  ASSERT_EQ(m.flat.folded_eqs.size(), 2u);
  const auto* c = m.flat.folded_eqs[0].get_if<kivo_core::rexpr::Sub>()->right.get_if<kivo_core::rexpr::Const>();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(std::isnan(c->value));
  // Running again starts from eqs and gives the same count.
  EXPECT_EQ(fold_known_params(m.flat), 1u);

  // A longer folded list keeps its surplus rows; an empty eqs folds nothing.
  Flat g;
  g.folded_eqs = {C(7)};
  EXPECT_EQ(fold_known_params(g), 0u);
  ASSERT_EQ(g.folded_eqs.size(), 1u);
  EXPECT_EQ(g.folded_eqs[0], C(7));

  // Without parameters every folded row equals its row.
  Model e;
  e.flat.push_eq(add(e.S(e.x), e.S(e.p)));
  e.flat.folded_eqs[0] = C(0);
  EXPECT_EQ(fold_known_params(e.flat), 0u);
  EXPECT_EQ(e.flat.folded_eqs[0], e.flat.eqs[0]);
}

// Parameters of one value give rows that share its constant node; values
// that only compare equal (0 and -0) or never do (NaN) keep their own bits.
TEST(FoldParams, EqualValuesShareTheirConstant) {
  Model m;
  const SymId r = m.flat.symbols.intern("r"), s = m.flat.symbols.intern("s");
  const SymId u = m.flat.symbols.intern("u");
  m.flat.params.insert({m.p, 2.0});
  m.flat.params.insert({m.q, 2.0});
  m.flat.params.insert({r, -0.0});
  m.flat.params.insert({s, 0.0});
  m.flat.params.insert({u, std::nan("")});
  for (const SymId k : {m.p, m.q, r, s, u}) m.flat.push_eq(mul(m.S(k), m.S(m.x)));
  EXPECT_EQ(fold_known_params(m.flat), 5u);
  const auto factor = [&](size_t i) { return m.flat.folded_eqs[i].get<kivo_core::rexpr::Mul>().left; };
  EXPECT_EQ(factor(0).identity(), factor(1).identity());
  EXPECT_EQ(m.text(m.flat.folded_eqs[1]), "(2 * x)");
  EXPECT_NE(factor(2).identity(), factor(3).identity());
  EXPECT_TRUE(std::signbit(factor(2).get<kivo_core::rexpr::Const>().value));
  EXPECT_FALSE(std::signbit(factor(3).get<kivo_core::rexpr::Const>().value));
  EXPECT_TRUE(std::isnan(factor(4).get<kivo_core::rexpr::Const>().value));
}

}  // namespace
}  // namespace kivo_flat::flat::fold_params
