// Tests of complementarity marking: exact rows, slack names and starts,
// argument substitution, recorded pairs, and that the slack rows of abs, pos
// and neg describe those functions on both sides of zero.
#include "kivo_flat/flat/mark.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "kivo_eval/eval.hpp"
#include "kivo_flat/diff/diff_test_support.hpp"
#include "kivo_flat/flat/thread_counts_test_support.hpp"

namespace kivo_flat::flat::mark {
namespace {

using namespace kivo_flat::diff::testing;
using types::ComplementarityPair;
using types::VarRole;

// Small system shared by the tests: three unknowns, one of them with a negative start, and the
// parameter c. The order of the intern calls matters, because expected pairs name symbols by
// number: a is 0, b is 1, y is 2, c is 3, and the first symbol added by the pass is 4.
struct Model {
  Flat flat;
  SymId a, b, y, c;
  Model() {
    a = flat.symbols.intern("a");
    b = flat.symbols.intern("b");
    y = flat.symbols.intern("y");
    c = flat.symbols.intern("c");
    flat.vars = {VarInfo{a, VarRole::Algebraic, -2.0}, VarInfo{b, VarRole::Algebraic, 3.0},
                 VarInfo{y, VarRole::Algebraic, 0.5}};
    // c has a value only as a parameter, so start values that use it exercise the fallback from
    // unknowns to parameters.
    flat.params.insert({c, 4.0});
  }
  RExpr S(SymId s) const { return RExpr::sym(s); }
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (const auto& r : flat.eqs) out.push_back(r.render(flat.symbols));
    return out;
  }
  // (name, start) of the unknowns added by the pass.
  std::vector<std::pair<std::string, double>> added(size_t from = 3) const {
    // The default `from` is the number of unknowns that Model creates; it must change with them,
    // as must the loop over roles in the table test.
    std::vector<std::pair<std::string, double>> out;
    for (size_t i = from; i < flat.vars.size(); ++i) {
      out.push_back({flat.symbols.dotted(flat.vars[i].sym), flat.vars[i].start});
    }
    return out;
  }
};

TEST(MarkComplementarity, RowsSlacksAndPairs) {
  using Added = std::vector<std::pair<std::string, double>>;
  // The rows are built by a function of the model because their symbols exist only once a Model
  // does, and each case gets a fresh one.
  struct Case {
    std::string name;
    std::function<std::vector<RExpr>(const Model&)> rows;
    std::vector<std::string> expect_rows;
    Added expect_added;
    std::vector<std::array<uint32_t, 3>> pairs;  // (first, second, kind)
  };
  const std::vector<Case> cases = {
      {"min left of the row",
       [](const Model& m) { return std::vector{sub(call("min", {m.S(m.a), m.S(m.b)}), m.S(m.y))}; },
       {"((a - y) - __mncp_sa_0)", "((b - y) - __mncp_sb_1)", "(__mncp_sa_0 * __mncp_sb_1)"},
       {{"__mncp_sa_0", 0.0}, {"__mncp_sb_1", 3.0}},
       {{0, 1, 0}}},
      {"call on the right is not marked",
       [](const Model& m) { return std::vector{sub(m.S(m.y), call("min", {m.S(m.a), m.S(m.b)}))}; },
       {"(y - min(a, b))"},
       {},
       {}},
      {"bare call has r = 0",
       [](const Model& m) { return std::vector{call("max", {m.S(m.a), m.S(m.b)})}; },
       {"((0 - a) - __mncp_sa_0)", "((0 - b) - __mncp_sb_1)", "(__mncp_sa_0 * __mncp_sb_1)"},
       {{"__mncp_sa_0", 0.0}, {"__mncp_sb_1", 3.0}},
       {{0, 1, 0}}},
      {"non-symbol operand becomes an argument unknown",
       [](const Model& m) {
         // 2 * b starts at 2 * 3 = 6, and the second slack takes its start from the new unknown,
         // hence 6 again. The argument row comes out ahead of y - 1 although its call is in the
         // second row.
         return std::vector{sub(m.S(m.y), C(1)),
                            sub(call("max", {m.S(m.a), mul(C(2), m.S(m.b))}), m.S(m.y))};
       },
       {"(__mncp_arg_0 - (2 * b))", "(y - 1)", "((y - a) - __mncp_sa_0)",
        "((y - __mncp_arg_0) - __mncp_sb_1)", "(__mncp_sa_0 * __mncp_sb_1)"},
       {{"__mncp_arg_0", 6.0}, {"__mncp_sa_0", 0.0}, {"__mncp_sb_1", 6.0}},
       {{0, 4, 0}}},
      {"nested call is substituted but not marked",
       [](const Model& m) {
         // The operand b + c starts at 3 + 4 = 7, with 4 read from the parameters. The call sits
         // inside a product, so no slacks and no pair appear.
         return std::vector{sub(m.S(m.y), mul(C(2), call("min", {m.S(m.a), add(m.S(m.b), m.S(m.c))})))};
       },
       {"(__mncp_arg_0 - (b + c))", "(y - (2 * min(a, __mncp_arg_0)))"},
       {{"__mncp_arg_0", 7.0}},
       {}},
      {"substituted under another call; a row calling neither is kept",
       [](const Model& m) {
         // Only operands of the complementarity calls are replaced: b + c directly under exp stays
         // in the second row.
         return std::vector{sub(m.S(m.y), call("exp", {call("min", {m.S(m.a), add(m.S(m.b), m.S(m.c))})})),
                            sub(m.S(m.y), call("exp", {add(m.S(m.b), m.S(m.c))}))};
       },
       {"(__mncp_arg_0 - (b + c))", "(y - exp(min(a, __mncp_arg_0)))", "(y - exp((b + c)))"},
       {{"__mncp_arg_0", 7.0}},
       {}},
      {"else branch is not searched",
       [](const Model& m) {
         // The then-branch operand -b becomes an unknown starting at -3, while the same kind of
         // operand in the else-branch stays.
         return std::vector{ite(m.S(m.a), call("abs", {neg(m.S(m.b))}), call("abs", {neg(m.S(m.a))}))};
       },
       {"(__mncp_arg_0 - -b)", "ifelse(a, abs(__mncp_arg_0), abs(-a))"},
       {{"__mncp_arg_0", -3.0}},
       {}},
      {"abs, pos and neg, one pair per symbol pair",
       [](const Model& m) {
         // Three rows give two pairs: abs(a) and pos(a) share (a, a), which keeps kind 1 from the
         // first, and neg(b) adds (b, b) with kind 3. The slack starts follow the operand alone: 0
         // for a at -2, and 3 for b at 3.
         return std::vector{sub(call("abs", {m.S(m.a)}), m.S(m.y)), sub(call("pos", {m.S(m.a)}), m.S(m.b)),
                            sub(call("neg", {m.S(m.b)}), m.S(m.y))};
       },
       {"((y - a) - __mncp_sa_0)", "((y + a) - __mncp_sb_1)", "(__mncp_sa_0 * __mncp_sb_1)",
        "((b - a) - __mncp_sa_2)", "(b - __mncp_sb_3)", "(__mncp_sa_2 * __mncp_sb_3)",
        "((y + b) - __mncp_sa_4)", "(y - __mncp_sb_5)", "(__mncp_sa_4 * __mncp_sb_5)"},
       {{"__mncp_sa_0", 0.0}, {"__mncp_sb_1", 0.0}, {"__mncp_sa_2", 0.0}, {"__mncp_sb_3", 0.0},
        {"__mncp_sa_4", 3.0}, {"__mncp_sb_5", 3.0}},
       {{0, 0, 1}, {1, 1, 3}}},
      {"one symbol argument qualifies with x = y",
       [](const Model& m) { return std::vector{sub(call("min", {m.S(m.b)}), m.S(m.y))}; },
       {"((b - y) - __mncp_sa_0)", "((b - y) - __mncp_sb_1)", "(__mncp_sa_0 * __mncp_sb_1)"},
       {{"__mncp_sa_0", 3.0}, {"__mncp_sb_1", 3.0}},
       {{1, 1, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model m;
    for (auto& r : c.rows(m)) m.flat.push_eq(r);
    mark_complementarity(m.flat);
    EXPECT_EQ(m.rows(), c.expect_rows);
    EXPECT_EQ(m.added(), c.expect_added);
    // Must stop the test on a mismatch, since the loop below indexes both lists by the expected
    // size.
    ASSERT_EQ(m.flat.complementarity.size(), c.pairs.size());
    for (size_t i = 0; i < c.pairs.size(); ++i) {
      EXPECT_EQ(m.flat.complementarity[i],
                (ComplementarityPair{SymId(c.pairs[i][0]), SymId(c.pairs[i][1]),
                                     static_cast<uint8_t>(c.pairs[i][2])}));
    }
    EXPECT_EQ(m.flat.folded_eqs, m.flat.eqs);
    for (size_t i = 3; i < m.flat.vars.size(); ++i) EXPECT_EQ(m.flat.vars[i].role, VarRole::Algebraic);
  }
}

// At the true value r = f(x) the slacks read from the rows are both
// non-negative with one of them zero; at a wrong value they are not.
TEST(MarkComplementarity, SlackRowsDescribeAbsPosNeg) {
  struct Fn {
    std::string name;
    double (*f)(double);
  };
  // The 0.5 in min and max has to equal the value given to h below, which is their second operand.
  const std::vector<Fn> fns = {{"abs", [](double x) { return std::fabs(x); }},
                               {"pos", [](double x) { return std::max(x, 0.0); }},
                               {"neg", [](double x) { return std::max(-x, 0.0); }},
                               {"min", [](double x) { return std::min(x, 0.5); }},
                               {"max", [](double x) { return std::max(x, 0.5); }}};
  for (const auto& fn : fns) {
    // The two points lie on either side of both 0 and 0.5, so for every function each slack has
    // its turn at being the zero one.
    for (double x : {-2.5, 1.5}) {
      for (bool truth : {true, false}) {
        SCOPED_TRACE(fmt::format("{}({}) {}", fn.name, x, truth ? "true" : "wrong"));
        Flat f;
        const SymId xs = f.symbols.intern("x"), hs = f.symbols.intern("h"), rs = f.symbols.intern("r");
        f.vars = {VarInfo{xs}, VarInfo{hs}, VarInfo{rs}};
        std::vector<RExpr> args;
        args.reserve(2);
        args.push_back(RExpr::sym(xs));
        if (fn.name == "min" || fn.name == "max") args.push_back(RExpr::sym(hs));
        f.push_eq(sub(call(fn.name, args), RExpr::sym(rs)));
        mark_complementarity(f);
        ASSERT_EQ(f.eqs.size(), 3u);
        // Sized after marking so that the new slack symbols have entries too; these stay 0, which
        // leaves x - r - 0 and the like to evaluate.
        std::vector<double> vals(f.symbols.size(), 0.0), ders(f.symbols.size(), 0.0);
        vals[xs.value] = x;
        vals[hs.value] = 0.5;
        // The wrong value is off by |x| + 1. For abs(-2.5) it is 6 instead of 2.5, giving slacks
        // 8.5 and 3.5 with a nonzero product; for min(1.5, 0.5) it is 3, giving -1.5 and -2.5.
        vals[rs.value] = truth ? fn.f(x) : fn.f(x) + (x < 0 ? -x : x) + 1.0;
        // With both slacks at 0 each slack row gives the slack's value.
        const auto env = kivo_eval::Env::bare(vals, ders);
        const double sa = kivo_eval::eval(f.eqs[0], env).value();
        const double sb = kivo_eval::eval(f.eqs[1], env).value();
        // Comparing with exactly 0 works because all the inputs are multiples of one half, which
        // doubles hold without rounding.
        const bool holds = sa >= 0 && sb >= 0 && sa * sb == 0;
        EXPECT_EQ(holds, truth) << "sa=" << sa << " sb=" << sb;
      }
    }
  }
}

TEST(MarkComplementarity, InitialValueEvaluation) {
  Model m;
  StartValues starts(m.flat.vars, m.flat.params);
  // Interned after `starts` was built, so its number lies past the end of the lookup table and
  // start_of must answer none by the bounds test.
  const SymId unknown = m.flat.symbols.intern("nowhere");
  struct Case {
    RExpr e;
    std::optional<double> v;
  };
  // The cases without a value reach it in different ways: a divisor of 4 - 4, the logarithm of -2,
  // a function the evaluation does not know, a symbol with neither start nor parameter, a
  // derivative, and a quotient 1 / 1e-320 that overflows to infinity.
  const std::vector<Case> cases = {
      {add(m.S(m.a), m.S(m.c)), 2.0},
      {div(m.S(m.b), sub(m.S(m.c), C(4))), std::nullopt},
      {call("ln", {m.S(m.a)}), std::nullopt},
      {call("neg", {m.S(m.a)}), 2.0},
      {call("min", {m.S(m.a), m.S(m.b)}), -2.0},
      {pow(m.S(m.b), C(2)), 9.0},
      {call("sin", {m.S(m.a)}), std::nullopt},
      {RExpr::sym(unknown), std::nullopt},
      {RExpr::der(m.a), std::nullopt},
      {B(true), 1.0},
      {div(C(1), C(1e-320)), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e.render(m.flat.symbols));
    EXPECT_EQ(eval_init_expr(c.e, starts), c.v);
  }
}

TEST(MarkComplementarity, RowsWithoutCallsStayAndFoldedCopyFollows) {
  Model m;
  m.flat.push_eq(sub(m.S(m.a), m.S(m.b)));
  // A folded row that differs from its equation shows that the pass overwrites it even when no
  // call is found.
  m.flat.folded_eqs[0] = C(1);
  // Pushed straight onto eqs, so the folded rows are one short and the pass has to extend them.
  m.flat.eqs.push_back(m.S(m.y));  // no folded copy yet
  mark_complementarity(m.flat);
  EXPECT_EQ(m.rows(), (std::vector<std::string>{"(a - b)", "y"}));
  EXPECT_EQ(m.flat.folded_eqs, m.flat.eqs);
  EXPECT_TRUE(m.flat.complementarity.empty());
}

// Rows enough for the search for a marked call to be split into runs, the
// one call in a row of the last run or in none: at every thread count the
// call is found and marked, and without it every row stays.
TEST(MarkComplementarity, LargeRowSetsFindTheOneCall) {
  const size_t n = 20000;
  for (const bool with_call : {true, false}) {
    SCOPED_TRACE(with_call ? "with a call" : "without");
    // The model is built inside the callback because marking changes it, and every thread count
    // needs the unmarked rows.
    test_support::for_thread_counts([&] {
      Model m;
      for (size_t i = 0; i < n; ++i) m.flat.push_eq(sub(m.S(m.a), m.S(m.b)));
      // Replaces the equation only, so its folded copy is out of date until the pass refreshes it.
      if (with_call) m.flat.eqs[n - 2] = sub(RExpr::call("max", {m.S(m.a), m.S(m.b)}), m.S(m.y));
      mark_complementarity(m.flat);
      // One marked row becomes three, so the total grows by two.
      EXPECT_EQ(m.flat.eqs.size(), with_call ? n + 2 : n);
      EXPECT_EQ(m.flat.complementarity.size(), with_call ? 1u : 0u);
      EXPECT_EQ(m.flat.folded_eqs, m.flat.eqs);
    });
  }
}

}  // namespace
}  // namespace kivo_flat::flat::mark
