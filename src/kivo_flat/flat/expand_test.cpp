// Tests of the expansion helpers: reductions, index templates, pinned
// symbols, loop tokens and their messages, loop-variable substitution and
// the per-cell rows of domain equations.
#include "kivo_flat/flat/expand.hpp"

#include <gtest/gtest.h>

#include "kivo_flat/flat/flat_test_support.hpp"

namespace kivo_flat::flat::expand {
namespace {

using namespace test_support;
namespace sx = kivo_core::surface_expr;

// Exercises each expansion helper on small hand-built inputs and compares mostly rendered text, so
// the nesting of parentheses and the order of operands are checked along with the values. Symbols
// are interned in a Flat and rendered through the same table, which turns ids back into names. The
// domain cases go through MolFixture, which keeps the hir, the model and the Flat that receives
// the rows. Rows pile up in that Flat, so each domain case builds its own fixture before it counts
// them.
TEST(Reduction, Shapes) {
  Flat flat;
  const SymId a = flat.symbols.intern({"a"}), b = flat.symbols.intern({"b"}), c = flat.symbols.intern({"c"});
  const std::vector<SymId> three{a, b, c};
  const std::vector<SymId> none;
  auto text = [&](const char* name, const std::vector<SymId>& e) { return reduction(name, e).render(flat.symbols); };
  EXPECT_EQ(text("sum", three), "((a + b) + c)");
  EXPECT_EQ(text("sum", none), "0");
  EXPECT_EQ(text("sum", {a}), "a");
  EXPECT_EQ(text("product", three), "((a * b) * c)");
  EXPECT_EQ(text("product", none), "1");
  EXPECT_EQ(text("mean", none), "(0 / 1)");
  EXPECT_EQ(text("mean", three), "(((a + b) + c) / 3)");
  EXPECT_EQ(text("size", three), "3");
  EXPECT_EQ(text("max", {a}), "max(a)");
  EXPECT_EQ(text("min", none), "min()");
}

TEST(TemplateIndex, Values) {
  EXPECT_EQ(template_index(expr_of("i+2"), 3), 5);
  EXPECT_EQ(template_index(expr_of("2-i"), 3), -1);
  // Another name and a product both give nullopt, which keeps "not an index template" apart from
  // an index that happens to be 0 or negative.
  EXPECT_EQ(template_index(expr_of("j"), 3), std::nullopt);
  EXPECT_EQ(template_index(expr_of("2.9"), 3), 2);
  EXPECT_EQ(template_index(expr_of("i*2"), 3), std::nullopt);
  EXPECT_EQ(template_index(Expr::num(1e300), 0), INT64_MAX);
}

TEST(SubstituteSym, PinsValuesAndDerivatives) {
  Flat flat;
  const SymId x = flat.symbols.intern({"x"}), y = flat.symbols.intern({"y"});
  RExpr e = RExpr::add(RExpr::mul(RExpr::der(x), RExpr::sym(x)), RExpr::sym(y));
  substitute_sym(e, x, 5.0);
  // Pinning replaces leaves and simplifies nothing: the product with the zero derivative stays in
  // the tree as (0 * 5).
  EXPECT_EQ(e.render(flat.symbols), "((0 * 5) + y)");
  // A Der built with order 2 becomes 0 as well, not just the first-order one.
  RExpr d2 = RExpr::der(y, 2);
  substitute_sym(d2, y, 1.0);
  EXPECT_EQ(d2.render(flat.symbols), "0");
}

TEST(ForTokens, RangesSetsAndMessages) {
  types::OrderedMap<std::string, std::vector<std::string>> sets;
  sets.insert_or_assign("phases", std::vector<std::string>{"a", "b", "c"});
  // Folds both outcomes into one string, the tokens joined by spaces or the message after "error:
  // ", so each case below is a single comparison.
  auto tokens = [&](std::string_view range) {
    auto r = for_tokens(range, sets);
    if (!r) return "error: " + types::to_text(r.error());
    std::vector<std::string> out;
    for (const Expr& e : *r) out.push_back(sx::to_text(e));
    return fmt::format("{}", fmt::join(out, " "));
  };
  // Blanks around the range are ignored, and both bounds belong to it.
  EXPECT_EQ(tokens("  1..3 "), "1 2 3");
  EXPECT_EQ(tokens("3..3"), "3");
  EXPECT_EQ(tokens("-2..0"), "-2 -1 0");
  EXPECT_EQ(tokens("phases"), "a b c");
  EXPECT_EQ(tokens("3..1"),
            "error: <for in=…>: range \"3..1\": lower bound 3 > upper bound 1 (would expand to zero equations)");
  EXPECT_EQ(tokens("a..3"),
            "error: <for in=…>: range \"a..3\": lower bound must be an integer literal (parameterised bounds are "
            "not expanded yet)");
  EXPECT_EQ(tokens("1..n"),
            "error: <for in=…>: range \"1..n\": upper bound must be an integer literal (parameterised bounds are "
            "not expanded yet)");
  // The range splits at its first "..", leaving "1" and "2..3"; the second part is no integer, so
  // the upper bound is blamed.
  EXPECT_EQ(tokens("1..2..3"),
            "error: <for in=…>: range \"1..2..3\": upper bound must be an integer literal (parameterised bounds "
            "are not expanded yet)");
  EXPECT_EQ(tokens("foo"),
            "error: <for in=…>: range \"foo\": neither `lo..hi` integer literals nor a declared ordered set");
  // The count is hi - lo + 1, here 99999999999. The range stands inside the quotes of the prefix
  // because this is a Structure error, whose text is printed as it is, not a BadForRange.
  EXPECT_EQ(tokens("1..99999999999"),
            "error: <for in=\"1..99999999999\">: count 99999999999 exceeds the limit of 16777216 elements that "
            "flattening can generate");
}

TEST(SubstituteRef, LoopVariable) {
  // The k used as an index is replaced too, while k.x has two segments and stays.
  EXPECT_EQ(sx::to_text(substitute_ref(expr_of("k + x[k] + k.x"), "k", Expr::num(2))), "((2 + x[2]) + k.x)");
  const Expr comp = Expr::comprehension(expr_of("k"), "i", Expr::num(1), Expr::num(2));
  // Comparing identities shows that the very same node comes back, not an equal copy.
  EXPECT_EQ(substitute_ref(comp, "k", Expr::num(2)).identity(), comp.identity());
}

// A model with the variable T distributed over the domain "line".
struct MolFixture {
  kivo_hir::Hir hir;
  kivo_hir::Model model;
  Flat flat;
  std::vector<std::string> prefix{"pipe"};
  // Without intervals the variable still names the domain "line", but the hir declares no such
  // domain.
  explicit MolFixture(std::optional<uint64_t> intervals) {
    kivo_hir::Var t;
    t.name = "T";
    t.extras().dist = std::vector<std::string>{"line"};
    model.name = "Pipe";
    model.vars.push_back(t);
    if (intervals) {
      kivo_syntax::ast::Domain d;
      d.name = "line";
      d.intervals = *intervals;
      hir.domains.push_back(d);
      // The 0 is the position in hir.domains of the domain pushed just above.
      hir.domain_by_name.insert_or_assign("line", 0);
    }
  }
  Result<bool, FlatError> push(std::string_view lhs, std::string_view rhs) {
    kivo_syntax::ast::Equation eq;
    eq.lhs = expr_of(lhs);
    eq.rhs = expr_of(rhs);
    return mol_expand(hir, model, prefix, eq, flat);
  }
};

TEST(MolExpand, OneRowPerCell) {
  MolFixture fx(10);
  auto r = fx.push("Der(@{i})", "@{i-1} - @{i}");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  // 10 intervals give 11 cells, numbered 1 to 11. In cell 1 the index i-1 is 0, which becomes the
  // inlet name T_in instead of T_0.
  ASSERT_EQ(fx.flat.eqs.size(), 11u);
  EXPECT_EQ(fx.flat.eqs.front().render(fx.flat.symbols), "(Der(pipe.T_1) - (pipe.T_in - pipe.T_1))");
  EXPECT_EQ(fx.flat.eqs.back().render(fx.flat.symbols), "(Der(pipe.T_11) - (pipe.T_10 - pipe.T_11))");
  // folded_eqs grows in step with eqs, one entry per row.
  EXPECT_EQ(fx.flat.folded_eqs.size(), 11u);

  MolFixture unknown(std::nullopt);
  ASSERT_TRUE(unknown.push("Der(@{i})", "@{i-1}").ok());
  // With the domain undeclared, a single row for cell 1 is pushed.
  EXPECT_EQ(rows_text(unknown.flat), "(Der(pipe.T_1) - pipe.T_in)");

  MolFixture plain(10);
  // No cell placeholder in the equation: the answer is false, which is not an error, and no row is
  // pushed.
  auto p = plain.push("x", "1");
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(*p);
  EXPECT_TRUE(plain.flat.eqs.empty());

  // 2^40 intervals mean 2^40 + 1 = 1099511627777 cells. The limit is checked before the first row
  // is pushed, so eqs is still empty after the error.
  MolFixture huge(uint64_t{1} << 40);
  auto h = huge.push("Der(@{i})", "0");
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(types::to_text(h.error()),
            "domain `line`: count 1099511627777 exceeds the limit of 16777216 elements that flattening can "
            "generate");
  EXPECT_TRUE(huge.flat.eqs.empty());
}

}  // namespace
}  // namespace kivo_flat::flat::expand
