// Tests of expression and call resolution: the variant table, labels,
// fields, array elements, derivatives, draws, set operators, reductions and
// inlined document functions, each as an exact rendered tree.
#include "kivo_flat/flat/resolve.hpp"

#include <gtest/gtest.h>

#include "kivo_flat/flat/flat_test_support.hpp"

namespace kivo_flat::flat::resolve {
namespace {

using namespace test_support;
using kivo_core::SymId;

// The name b is both a variable here and a label of the set S that Fixture adds, z0 is an array
// without elements, and g calls f, so inlining g has to inline f as well.
constexpr std::string_view kDoc = R"(<kivo name="d">
<functions>
  <function name="f"><inputs><input name="u"/><input name="w"/></inputs><body>u*w + 1</body></function>
  <function name="g"><inputs><input name="x"/></inputs><body>f(x, 2)</body></function>
</functions>
<modelType name="M">
  <parameters><parameter name="p"/><parameter name="k"/></parameters>
  <variables><variable name="x"/><variable name="y"/><variable name="b"/>
    <variable name="v" array="3"/><variable name="z0" array="0"/></variables>
</modelType>
</kivo>)";

// Fills the flat model by hand with parameters, arrays and one ordered set. Variables such as x
// get no symbol here; the first expression that names one interns it, and the symbol counts below
// rely on that.
struct Fixture : ModelFixture {
  Fixture() : ModelFixture(kDoc) {
    flat.time = flat.symbols.intern({"t"});
    // As a parameter, p has the derivative 0 in Der(p * x), while x keeps Der(m.x).
    flat.params.insert_or_assign(flat.symbols.intern({"m", "p"}), 2.0);
    flat.params.insert_or_assign(flat.symbols.intern({"m", "k"}), 1.0);
    add_array(flat, {"m", "v"}, 3);
    add_array(flat, {"m", "z0"}, 0);
    // A label resolves to its position counted from 1, so b becomes 2, v[c] becomes m.v_3 and
    // sum(v[a:b]) adds elements 1 and 2.
    flat.sets.insert_or_assign("S", std::vector<std::string>{"a", "b", "c"});
  }
  std::string text(std::string_view src) {
    return resolve(hir, flat, expr_of(src), scope, model).render(flat.symbols);
  }
};

// All cases share one fixture, so a row must hold whatever symbols earlier rows interned. In IN(x,
// S) the bound 3.5 is the set's size 3 plus one half. In f(x) the missing second argument leaves w
// unbound, and it appears without the m prefix.
TEST(Resolve, ExactTrees) {
  Fixture fx;
  struct Case {
    const char* src;
    const char* want;
  };
  const Case cases[] = {
      {"x + 1", "(m.x + 1)"},
      {"-x^2 / y", "((-m.x^2) / m.y)"},
      {"if x > 0 then x else y", "ifelse(>(m.x, 0), m.x, m.y)"},
      {"time", "t"},
      {"undeclared.name", "undeclared.name"},
      // A label wins over a variable of the same name.
      {"b", "2"},
      {"\"abc\"", "str()"},
      {"[1, 2; 3, 4]", "[](1, 2, 3, 4)"},
      {"(x + y).z", ".((m.x + m.y), z)"},
      {"v[2]", "m.v_2"},
      {"v[c]", "m.v_3"},
      {"v(2)", "m.v_2"},
      {"v[k]", "[](m.v, m.k)"},
      {"v(7)", "v(7)"},
      {"Der(Der(x))", "D2(m.x)"},
      {"Der(Der(Der(x)))", "D3(m.x)"},
      {"Der(x, y)", "Der(m.x, m.y)"},
      {"Der(p * x)", "((0 * m.x) + (m.p * Der(m.x)))"},
      {"Der(if x > 0 then x else y)", "Der(ifelse(>(m.x, 0), m.x, m.y))"},
      {"sum(v)", "((m.v_1 + m.v_2) + m.v_3)"},
      {"sum(v[2:3])", "(m.v_2 + m.v_3)"},
      {"sum(v[a:b])", "(m.v_1 + m.v_2)"},
      {"sum(v[0:2])", "sum([](m.v, :(0, 2)))"},
      {"sum(v[3:2])", "sum([](m.v, :(3, 2)))"},
      {"sum(v[1:4])", "sum([](m.v, :(1, 4)))"},
      {"product(v)", "((m.v_1 * m.v_2) * m.v_3)"},
      {"product(z0)", "1"},
      {"mean(z0)", "(0 / 1)"},
      {"mean(v)", "(((m.v_1 + m.v_2) + m.v_3) / 3)"},
      {"size(v)", "3"},
      {"max(v)", "max(m.v_1, m.v_2, m.v_3)"},
      {"min(x)", "min(m.x)"},
      {"CARD(S)", "3"},
      {"CARD(T)", "0"},
      {"IN(\"a\", S)", "1"},
      {"IN(\"z\", S)", "0"},
      {"IN(c, S)", "1"},
      {"IN(x, S)", "ifelse(<(m.x, 0.5), 0, ifelse(<(m.x, 3.5), 1, 0))"},
      {"IN(x, T)", "IN(m.x, T)"},
      {"IN(x)", "IN(m.x)"},
      {"f(x, y)", "((m.x * m.y) + 1)"},
      {"g(y)", "((m.y * 2) + 1)"},
      {"f(x)", "((m.x * w) + 1)"},
      {"sin(x) + pre(y)", "(sin(m.x) + pre(m.y))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(fx.text(c.src), c.want);
  }
}

TEST(Resolve, RepeatableAndInternsInTextOrder) {
  Fixture fx;
  const size_t before = fx.flat.symbols.size();
  const Expr e = expr_of("q1 * q2 + f(q3, x)");
  const RExpr first = resolve(fx.hir, fx.flat, e, fx.scope, fx.model);
  // The four new symbols are q1, q2, q3 and m.x, numbered as they are met from left to right; the
  // call's arguments come in argument order, so q3 precedes m.x.
  ASSERT_EQ(fx.flat.symbols.size(), before + 4);
  EXPECT_EQ(fx.flat.symbols.dotted(SymId(static_cast<uint32_t>(before))), "q1");
  EXPECT_EQ(fx.flat.symbols.dotted(SymId(static_cast<uint32_t>(before + 2))), "q3");
  EXPECT_EQ(fx.flat.symbols.dotted(SymId(static_cast<uint32_t>(before + 3))), "m.x");
  // Every name is interned by now, so a second pass yields an equal tree and adds no symbol.
  const RExpr second = resolve(fx.hir, fx.flat, e, fx.scope, fx.model);
  EXPECT_EQ(first, second);
  EXPECT_EQ(fx.flat.symbols.size(), before + 4);
}

TEST(Resolve, RandnDrawsAreNumberedPerFlatModel) {
  Fixture fx;
  // The first two draws of every flat model, as exact values.
  EXPECT_EQ(fmt::format("{} {}", randn_draw(1), randn_draw(2)), "1.0941859423360978 -0.5017161495946453");
  // The left call must take draw 1 and the right one draw 2, which leaves the counter at 2.
  const RExpr r = resolve(fx.hir, fx.flat, expr_of("randn() + randn()"), fx.scope, fx.model);
  EXPECT_EQ(fx.flat.rng_counter, 2u);
  EXPECT_EQ(r, RExpr::add(RExpr::constant(randn_draw(1)), RExpr::constant(randn_draw(2))));
  EXPECT_NE(randn_draw(1), randn_draw(2));
  // The counter belongs to the flat model, so a new one starts at draw 1 again.
  Fixture again;
  EXPECT_EQ(resolve(again.hir, again.flat, expr_of("randn()"), again.scope, again.model),
            RExpr::constant(randn_draw(1)));
  // With an argument, randn is kept as an ordinary call.
  EXPECT_EQ(fx.text("randn(1)"), "randn(1)");
}

// A state with no known symbol gets the direct path under the scope. A single match one level
// deeper is taken instead, but two such matches, as for s3, are ambiguous and fall back to the
// direct path, which adds one symbol.
TEST(Resolve, ActiveStateLookup) {
  Fixture fx;
  EXPECT_EQ(fx.text("activeState(s1)"), "m.s1.active");  // interned candidate
  fx.flat.symbols.intern({"m", "sm", "s2", "active"});
  EXPECT_EQ(fx.text("activeState(s2)"), "m.sm.s2.active");
  fx.flat.symbols.intern({"m", "a1", "s3", "active"});
  fx.flat.symbols.intern({"m", "a2", "s3", "active"});
  const size_t before = fx.flat.symbols.size();
  EXPECT_EQ(fx.text("activeState(s3)"), "m.s3.active");
  EXPECT_EQ(fx.flat.symbols.size(), before + 1);
  EXPECT_EQ(fx.text("activeState(1)"), "0");
}

// At 100000 nested negations, a walk that recursed once per level could exhaust the call stack.
// Only the root's kind is compared.
TEST(Resolve, DeepExpressionsDoNotUseTheCallStack) {
  Fixture fx;
  Expr e = Expr::ref({"x"});
  for (int i = 0; i < 100000; ++i) e = Expr::neg(std::move(e));
  const RExpr r = resolve(fx.hir, fx.flat, e, fx.scope, fx.model);
  EXPECT_EQ(r.kind(), kivo_core::rexpr::Kind::Neg);
}

TEST(Render, StructuralDebugText) {
  EXPECT_EQ(render(expr_of("a.b + 1")), R"(Add(Ref(["a", "b"]), Num(1.0)))");
}

}  // namespace
}  // namespace kivo_flat::flat::resolve
