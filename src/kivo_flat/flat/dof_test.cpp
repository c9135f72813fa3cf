// Tests of the constant evaluators: literal arithmetic, parameter and label
// lookup without interning, conditions, indexes and dimension counts.
#include "kivo_flat/flat/dof.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_syntax/expr.hpp"

namespace kivo_flat::flat::dof {
namespace {

Expr parse(const std::string& text) {
  auto r = kivo_syntax::expr::parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return *r;
}

kivo_hir::Var decl(std::string name, std::vector<std::string> dims = {}) {
  kivo_hir::Var v;
  v.name = std::move(name);
  v.extras().dims = std::move(dims);
  return v;
}

// An instance "m" of a model with parameters p, k, z, q (q without a known
// value) and the unknown x; N is an ordered set of four labels.
struct Fixture {
  kivo_hir::Model model;
  Flat flat;
  // Names are looked up from inside instance m, so p in a test text means m.p.
  std::vector<std::string> scope{"m"};
  Fixture() {
    for (const char* n : {"p", "k", "z", "q", "half"}) model.params.push_back(decl(n));
    model.vars.push_back(decl("x"));
    flat.params.insert_or_assign(flat.symbols.intern({"m", "p"}), 1.0);
    flat.params.insert_or_assign(flat.symbols.intern({"m", "k"}), 1.6);
    flat.params.insert_or_assign(flat.symbols.intern({"m", "z"}), 0.3);
    flat.params.insert_or_assign(flat.symbols.intern({"m", "half"}), 2.5);
    // q and x get a symbol but no value, so they decline at the parameter table; a name such as
    // nowhere declines earlier, at the symbol lookup.
    flat.symbols.intern({"m", "q"});
    flat.symbols.intern({"m", "x"});
    flat.sets.insert_or_assign("N", std::vector<std::string>{"a", "b", "c", "d"});
  }
};

TEST(ConstEval, LiteralsAndArithmeticOnly) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  // Unary minus binds tighter than the power here: -(1+2)^2 is (-3)^2 = 9. One name anywhere makes
  // the whole text decline, as in 1 + x.
  const Case cases[] = {
      {"2*3", 6.0},  {"true", 1.0},  {"false", 0.0}, {"-(1+2)^2", 9.0}, {"2^0.5", std::sqrt(2.0)},
      {"x", std::nullopt}, {"sin(1)", std::nullopt}, {"if true then 1 else 2", std::nullopt},
      {"1 + x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(const_eval(parse(c.text)), c.want);
  }
  EXPECT_EQ(const_eval(parse("1/0")), std::numeric_limits<double>::infinity());
  // NaN equals nothing, itself included, so it cannot stand in the table above.
  EXPECT_TRUE(std::isnan(*const_eval(parse("0/0"))));
}

TEST(EvalShell, ParametersLabelsAndBuiltins) {
  Fixture fx;
  // Taken before the cases so that the check at the end shows that even failed lookups add no
  // symbol.
  const size_t before = fx.flat.symbols.size();
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  // k is 1.6, so 2*k is 3.2; c is the third label of N; -p + half is -1 + 2.5 = 1.5.
  const Case cases[] = {
      {"p", 1.0},          {"2*k", 3.2},          {"x", std::nullopt},  {"q", std::nullopt},
      {"nowhere", std::nullopt}, {"max(2, p)", 2.0}, {"max(2, x)", std::nullopt}, {"c", 3.0},
      {"nosuchfn(1)", std::nullopt}, {"v[1]", std::nullopt}, {"-p + half", 1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(eval_shell(fx.model, fx.scope, parse(c.text), fx.flat), c.want);
  }
  EXPECT_EQ(fx.flat.symbols.size(), before);
}

TEST(EvalCond, ThreeValued) {
  Fixture fx;
  struct Case {
    const char* text;
    Truth want;
  };
  // z is 0.3 and counts as true, p - 1 is 0 and counts as false. 0/0 is NaN: unequal to itself,
  // yet true as a bare value since it is not 0.
  const Case cases[] = {
      {"p > 0", Truth::True},      {"p < 0", Truth::False},     {"p > q", Truth::Undecidable},
      {"max(1, 2)", Truth::Undecidable}, {"z", Truth::True},    {"p - 1", Truth::False},
      {"true", Truth::True},       {"false", Truth::False},     {"p == 1", Truth::True},
      {"p != 1", Truth::False},    {"p >= 1", Truth::True},     {"p <= 0.5", Truth::False},
      {"x", Truth::Undecidable},   {"0/0 != 0/0", Truth::True}, {"0/0 == 0/0", Truth::False},
      {"0/0", Truth::True},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(eval_cond(fx.model, fx.scope, parse(c.text), fx.flat), c.want);
  }
}

TEST(ConstIndex, NumbersAndLabels) {
  Fixture fx;
  EXPECT_EQ(const_index(Expr::num(3), fx.flat.sets), 3u);
  EXPECT_EQ(const_index(Expr::num(2.9), fx.flat.sets), 2u);
  EXPECT_EQ(const_index(Expr::num(-1), fx.flat.sets), 0u);
  EXPECT_EQ(const_index(Expr::num(std::nan("")), fx.flat.sets), 0u);
  EXPECT_EQ(const_index(Expr::num(1e30), fx.flat.sets), std::numeric_limits<uint64_t>::max());
  // A negated literal is a Neg node, not a number, so it declines where the literal -1 gives 0.
  EXPECT_EQ(const_index(Expr::neg(Expr::num(1)), fx.flat.sets), std::nullopt);
  EXPECT_EQ(const_index(parse("b"), fx.flat.sets), 2u);
  // const_index sees just the sets, so a parameter with a known value still declines.
  EXPECT_EQ(const_index(parse("p"), fx.flat.sets), std::nullopt);
}

TEST(DimCount, SetsValuesAndFallbacks) {
  Fixture fx;
  struct Case {
    const char* text;
    uint64_t want;
  };
  // 2*k is 3.2 and rounds to 3, half is 2.5 and rounds up to 3, 0.4 rounds to 0. The 1 for -2, x,
  // 3 +, 1/0 and 0/0 is the fallback.
  const Case cases[] = {
      {"N", 4}, {"2*k", 3}, {"0.4", 0}, {"-2", 1}, {"x", 1}, {"3 +", 1}, {"half", 3},
      {"-0", 0}, {"1/0", 1}, {"0/0", 1}, {"7", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dim_count(c.text, fx.model, fx.scope, fx.flat), c.want);
  }
  EXPECT_EQ(member_count(fx.model, fx.scope, decl("s"), fx.flat), 1u);
  EXPECT_EQ(member_count(fx.model, fx.scope, decl("v", {"N"}), fx.flat), 4u);
  // 4 labels times 3, the rounded 2*k.
  EXPECT_EQ(member_count(fx.model, fx.scope, decl("m", {"N", "2*k"}), fx.flat), 12u);
}

}  // namespace
}  // namespace kivo_flat::flat::dof
