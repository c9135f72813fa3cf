// Tests of array and vector equations: pairwise, constant-fill and
// element-by-element rows, vector literals (ragged ones refused), matrix
// products, broadcasting and the element functions.
#include <gtest/gtest.h>

#include "kivo_flat/flat/expand.hpp"
#include "kivo_flat/flat/flat_test_support.hpp"
#include "kivo_flat/flat/sugar.hpp"

namespace kivo_flat::flat::sugar {
namespace {

using namespace test_support;
namespace sx = kivo_core::surface_expr;

// n is a parameter and k a variable, which decides between a constant fill and an ordinary call in
// the zeros and ones cases. The array sizes differ so that a result shows which operand set the
// length.
constexpr std::string_view kDoc = R"(<kivo name="d">
<modelType name="M">
  <parameters><parameter name="n"/></parameters>
  <variables>
    <variable name="x" array="3"/><variable name="y" array="3"/><variable name="w" array="4"/>
    <variable name="z" array="5"/><variable name="v" array="3"/><variable name="yy" array="2"/>
    <variable name="vv" array="2"/><variable name="u" array="3"/><variable name="A" array="2,3"/>
    <variable name="a"/><variable name="b"/><variable name="c"/><variable name="d"/>
    <variable name="e"/><variable name="k"/>
  </variables>
</modelType>
</kivo>)";

struct Fixture : ModelFixture {
  Fixture() : ModelFixture(kDoc) {
    // Gives n a value, so that ones(n) can be evaluated. k gets none.
    flat.params.insert_or_assign(flat.symbols.intern({"m", "n"}), 2.0);
    for (auto [name, count] : {std::pair{"x", 3}, {"y", 3}, {"w", 4}, {"z", 5}, {"v", 3}, {"yy", 2},
                               {"vv", 2}, {"u", 3}}) {
      add_array(flat, {"m", name}, count);
    }
    std::vector<SymId> elems;
    for (int i = 1; i <= 2; ++i) {
      // Row by row: A_1_1 to A_1_3, then A_2_1 to A_2_3.
      for (int j = 1; j <= 3; ++j) elems.push_back(flat.symbols.intern({"m", fmt::format("A_{}_{}", i, j)}));
    }
    flat.arrays.insert_or_assign({"m", "A"}, elems);
    // A is the only array given dimensions here, which is what makes mat_dims accept it and refuse
    // x.
    flat.array_dims.insert_or_assign({"m", "A"}, std::vector<size_t>{2, 3});
  }
  // "array:" or "vector:" with the rows pushed, "unhandled", or the error.
  std::string push(std::string_view lhs, std::string_view rhs) {
    // Both lists are emptied together, so the rows of an earlier case neither show up in the text
    // nor upset the size comparison in the table test.
    flat.eqs.clear();
    flat.folded_eqs.clear();
    kivo_syntax::ast::Equation eq;
    eq.lhs = expr_of(lhs);
    eq.rhs = expr_of(rhs);
    // The array form goes first. A bare array also has a vector length, so in the other order x =
    // y would be reported as a vector equation.
    auto arr = expand_array_equation(hir, model, scope, eq, flat);
    if (!arr) return "error: " + types::to_text(arr.error());
    if (*arr) return "array:\n" + rows_text(flat);
    auto vec = expand_vector_equation(hir, model, scope, eq, flat);
    if (!vec) return "error: " + types::to_text(vec.error());
    if (*vec) return "vector:\n" + rows_text(flat);
    return "unhandled";
  }
};

TEST(VectorEquations, Table) {
  Fixture fx;
  struct Case {
    const char* lhs;
    const char* rhs;
    const char* want;
  };
  // The right side may be longer than the left, as in x = w and [a, b] = [c, d, e], but a shorter
  // literal is an error. The last three cases have a left side without a length, so neither
  // function takes them.
  const Case cases[] = {
      {"x", "y", "array:\n(m.x_1 - m.y_1)\n(m.x_2 - m.y_2)\n(m.x_3 - m.y_3)"},
      {"x", "w", "array:\n(m.x_1 - m.w_1)\n(m.x_2 - m.w_2)\n(m.x_3 - m.w_3)"},
      {"z", "zeros(3)", "array:\n(m.z_1 - 0)\n(m.z_2 - 0)\n(m.z_3 - 0)\n(m.z_4 - 0)\n(m.z_5 - 0)"},
      {"z", "ones(n)", "array:\n(m.z_1 - 1)\n(m.z_2 - 1)\n(m.z_3 - 1)\n(m.z_4 - 1)\n(m.z_5 - 1)"},
      {"x", "zeros(k)", "array:\n(m.x_1 - zeros(m.k))\n(m.x_2 - zeros(m.k))\n(m.x_3 - zeros(m.k))"},
      {"x", "2 * y + a", "array:\n(m.x_1 - ((2 * m.y_1) + m.a))\n(m.x_2 - ((2 * m.y_2) + m.a))\n"
                         "(m.x_3 - ((2 * m.y_3) + m.a))"},
      {"u", "vv * A",
       "array:\n(m.u_1 - ((m.vv_1 * m.A_1_1) + (m.vv_2 * m.A_2_1)))\n"
       "(m.u_2 - ((m.vv_1 * m.A_1_2) + (m.vv_2 * m.A_2_2)))\n(m.u_3 - ((m.vv_1 * m.A_1_3) + (m.vv_2 * m.A_2_3)))"},
      {"[a, b]", "[c, d, e]", "vector:\n(m.a - m.c)\n(m.b - m.d)"},
      {"[a, b, c]", "[d, e]",
       "error: vector literal has 2 element(s) but index 3 was requested — ragged LHS/RHS in a vector "
       "equation; the missing entry was previously zero-padded"},
      {"Der(yy)", "A * v",
       "vector:\n(Der(m.yy_1) - (((m.A_1_1 * m.v_1) + (m.A_1_2 * m.v_2)) + (m.A_1_3 * m.v_3)))\n"
       "(Der(m.yy_2) - (((m.A_2_1 * m.v_1) + (m.A_2_2 * m.v_2)) + (m.A_2_3 * m.v_3)))"},
      {"yy + 1", "vv", "vector:\n((m.yy_1 + 1) - m.vv_1)\n((m.yy_2 + 1) - m.vv_2)"},
      {"[]", "a", "unhandled"},
      {"[a, b; c, d]", "[1, 2; 3, 4]", "unhandled"},
      {"a", "b", "unhandled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} = {}", c.lhs, c.rhs));
    EXPECT_EQ(fx.push(c.lhs, c.rhs), c.want);
    // Holds after the ragged case too, where two rows were pushed before index 3 failed.
    EXPECT_EQ(fx.flat.eqs.size(), fx.flat.folded_eqs.size());
  }
}

TEST(VectorEquations, ElementFunctions) {
  Fixture fx;
  auto len = [&](const char* src) { return vector_len(expr_of(src), fx.scope, fx.model, fx.flat); };
  EXPECT_EQ(len("x"), 3u);
  EXPECT_EQ(len("a + w"), 4u);
  EXPECT_EQ(len("A * v"), 2u);
  EXPECT_EQ(len("vv * A"), 3u);
  // a has no length, so the call takes that of z, the first argument that has one.
  EXPECT_EQ(len("f(a, z)"), 5u);
  // Neither the condition nor b has a length, which leaves the 3 of x from the else branch.
  EXPECT_EQ(len("if a > 0 then b else x"), 3u);
  EXPECT_EQ(len("[1, 2; 3, 4]"), std::nullopt);
  EXPECT_EQ(len("a"), std::nullopt);
  EXPECT_EQ(mat_dims(expr_of("A"), fx.scope, fx.model, fx.flat), (std::pair<uint64_t, uint64_t>{2, 3}));
  EXPECT_EQ(mat_dims(expr_of("x"), fx.scope, fx.model, fx.flat), std::nullopt);
  EXPECT_EQ(sx::to_text(sum_terms({})), "0");
  // at leaves an unresolved index x[2], whereas elementwise below puts in the element symbol
  // m.x_2.
  EXPECT_EQ(sx::to_text(*at(expr_of("x + 1"), 2, fx.scope, fx.model, fx.flat)), "(x[2] + 1)");

  auto elem = [&](const char* src, uint64_t k) {
    auto r = expand::elementwise(expr_of(src), k, fx.flat.arrays, fx.scope, fx.model, fx.flat);
    return r.ok() ? sx::to_text(*r) : "error: " + types::to_text(r.error());
  };
  EXPECT_EQ(elem("x + 1", 2), "(m.x_2 + 1)");
  EXPECT_EQ(elem("a", 2), "a");
  // elementwise counts through a literal with several rows, row after row: the third entry of [1,
  // 2; 3, 4] is 3.
  EXPECT_EQ(elem("[1, 2; 3, 4]", 3), "3");
  // Past the four entries the result is 0 and not an error, unlike a ragged literal in at.
  EXPECT_EQ(elem("[1, 2; 3, 4]", 5), "0");
  // With rows of unequal length the literal stays whole, and only the array inside it is replaced
  // by its second element.
  EXPECT_EQ(elem("[1, x; 3]", 2), "{1,m.x_2;3}");
  // The matrix product comes back with surface indexes, in the same form as at builds it: row 2 of
  // A times the three elements of v, added from the left.
  EXPECT_EQ(elem("A * v", 2), "(((A[2,1] * v[1]) + (A[2,2] * v[2])) + (A[2,3] * v[3]))");
}

}  // namespace
}  // namespace kivo_flat::flat::sugar
