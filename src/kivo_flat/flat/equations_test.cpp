// Tests of equation pushing and of integral and delay rewriting: the rows in
// their order, auxiliary names and tags, reused declared states, start
// values, clocks and the cross-clock refusal.
#include "kivo_flat/flat/equations.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "kivo_flat/flat/flat_test_support.hpp"
#include "kivo_flat/flat/expand.hpp"
#include "kivo_flat/flat/inits.hpp"
#include "kivo_flat/flat/paths.hpp"

namespace kivo_flat::flat::equations {
namespace {

using namespace test_support;
using kivo_core::SymId;

constexpr std::string_view kDoc = R"(<kivo name="d">
<modelType name="M">
  <parameters><parameter name="k" default="3"/></parameters>
  <variables><variable name="x" initial="5"/><variable name="y"/><variable name="w"/>
    <variable name="integral_w"/><variable name="u"/><variable name="v"/><variable name="s" default="2.5"/>
    <variable name="q" array="2"/></variables>
  <equations><equation>Der(integral_z) = x</equation></equations>
</modelType>
</kivo>)";

struct Fixture : ModelFixture {
  kivo_hir::Model clocked;
  Fixture() : ModelFixture(kDoc) {
    scope = {"a"};
    flat.params.insert_or_assign(flat.symbols.intern({"a", "k"}), 3.0);
    flat.vars.push_back(types::VarInfo{flat.symbols.intern({"a", "integral_w"}), types::VarRole::Algebraic, 0.0});
    add_array(flat, {"a", "q"}, 2);
    clocked = model;
    clocked.clocks = {{"c", 0.1}};
  }
  std::string push(std::string_view lhs, std::string_view rhs, const kivo_hir::Model* m = nullptr) {
    kivo_syntax::ast::Equation eq;
    eq.lhs = expr_of(lhs);
    eq.rhs = expr_of(rhs);
    auto r = push_equation(hir, m ? *m : model, scope, eq, flat);
    EXPECT_EQ(flat.eqs.size(), flat.folded_eqs.size());
    if (!r.ok()) return "error: " + types::to_text(r.error());
    return rows_text(flat);
  }
  std::string var_of(std::string_view dotted) {
    const auto sym = flat.symbols.probe(dotted);
    if (!sym) return "none";
    for (const auto& v : flat.vars) {
      if (v.sym == *sym) return fmt::format("{} {}", types::to_text(v.role), v.start);
    }
    return "no unknown";
  }
};

TEST(PushEquation, RowsInOrder) {
  struct Case {
    const char* lhs;
    const char* rhs;
    const char* want;
  };
  const Case cases[] = {
      {"y", "x + 1", "(a.y - (a.x + 1))"},
      {"y", "integral(x)", "(Der(a.integral__x) - a.x)\n(a.y - a.integral__x)"},
      {"y", "integral(x) + integral(x)",
       "(Der(a.integral__x) - a.x)\n(a.y - (a.integral__x + a.integral__x))"},
      {"y", "integral(2*x)",
       "(Der(a.integral__Mul_Num_2_0___Ref___x) - (2 * a.x))\n(a.y - a.integral__Mul_Num_2_0___Ref___x)"},
      {"y", "integral(w)", "(a.y - a.integral_w)"},
      {"y", "delay(x, 2)", "(Der(a.delay__x) - ((a.x - a.delay__x) / 2))\n(a.y - a.delay__x)"},
      {"y", "delay(x) + integral(x, y)", "(a.y - (delay(a.x) + integral(a.x, a.y)))"},
      {"y", "integral(delay(x, 1))",
       "(Der(a.delay__x) - ((a.x - a.delay__x) / 1))\n(Der(a.integral__Call__delay____Ref___x__) - a.delay__x)\n"
       "(a.y - a.integral__Call__delay____Ref___x__)"},
      {"Der(integral_z)", "x", "(Der(a.integral_z) - a.x)"},
      {"y", "sum(linspace(1, 3, 3))", "(a.y - ((1 + 2) + 3))"},
      {"q", "[x, y]", "(a.q_1 - a.x)\n(a.q_2 - a.y)"},
      {"y", "q[end]", "(a.y - a.q_2)"},
      {"y", "linspace(0, 1, x)",
       "error: linspace: bounds/count (lo=Some(0.0), hi=Some(1.0), n=None) do not all resolve to numbers "
       "(count ≥ 1) — the call would only fail later at eval time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} = {}", c.lhs, c.rhs));
    Fixture fx;
    EXPECT_EQ(fx.push(c.lhs, c.rhs), c.want);
  }
}

TEST(PushEquation, AuxiliaryStatesAndTags) {
  Fixture fx;
  fx.push("y", "integral(x) + delay(x, 2) + delay(s, 1) + delay(k, 1) + delay(2*x, 1)");
  EXPECT_EQ(fx.var_of("a.integral__x"), "State 0");
  EXPECT_EQ(fx.var_of("a.delay__x"), "State 5");
  EXPECT_EQ(fx.var_of("a.delay__s"), "State 2.5");
  EXPECT_EQ(fx.var_of("a.delay__k"), "State 3");
  EXPECT_EQ(fx.var_of("a.delay__Mul_Num_2_0___Ref___x"), "State 0");
  EXPECT_EQ(fx.flat.integrals.size(), 1u);
  EXPECT_EQ(fx.flat.delays.size(), 4u);
  fx.push("y", "integral(w)");
  EXPECT_EQ(fx.var_of("a.integral_w"), "State 0");
  EXPECT_EQ(argument_tag(expr_of("f(aaaaaaaaaa, bbbbbbbbbbbb, cccccccc)")), "Call__f____Ref___aaaaaaa");
  EXPECT_EQ(argument_tag(Expr::str("")), "Str");

  inits::promote_integral_states(fx.model, fx.scope, fx.flat);
  EXPECT_EQ(fx.var_of("a.integral_z"), "State 0");
}

TEST(PushEquation, Clocks) {
  Fixture fx;
  const SymId u = fx.flat.symbols.intern({"a", "u"});
  const SymId v = fx.flat.symbols.intern({"a", "v"});
  const SymId y = fx.flat.symbols.intern({"a", "y"});
  fx.flat.clocks.insert_or_assign(u, types::ClockSpec{0.0, 0.1});
  fx.flat.clocks.insert_or_assign(v, types::ClockSpec{0.0, 0.2});
  fx.flat.clocks.insert_or_assign(y, types::ClockSpec{0.0, 0.7});
  EXPECT_EQ(fx.push("y", "previous(u) + previous(v)"),
            "error: [KIVO-C087] cross-clock mixing: `a` references 2 distinct clocks in one expression without an "
            "explicit hold/sample boundary");
  EXPECT_TRUE(fx.flat.eqs.empty());
  EXPECT_EQ(fx.push("y", "sample(x, sample(0, 0.5))"), "Der(a____smpl_0)\n(a.y - a____smpl_0)");
  EXPECT_EQ(*fx.flat.clocks.get(y), (types::ClockSpec{0.0, 0.5}));
  const SymId w = fx.flat.symbols.intern({"a", "w"});
  fx.push("w", "previous(u)");
  EXPECT_EQ(*fx.flat.clocks.get(w), (types::ClockSpec{0.0, 0.1}));
}

TEST(PushEquation, SystemLevelAuxiliariesMatchTheirRows) {
  Fixture fx;
  fx.scope = {};
  EXPECT_EQ(fx.push("y", "integral(x) + delay(x, 1)"),
            "(Der(integral.x) - x)\n(Der(delay.x) - ((x - delay.x) / 1))\n(y - (integral.x + delay.x))");
  EXPECT_EQ(fx.var_of("integral.x"), "State 0");
  EXPECT_EQ(fx.var_of("delay.x"), "State 5");
}

TEST(PushEquation, SameRowsInEveryRun) {
  auto run = [] {
    Fixture fx;
    fx.push("y", "integral(x) + delay(x, 2) + sum({i * x for i in 1:3})");
    fx.push("q", "[previous(x), randn()]");
    std::vector<std::string> syms;
    for (size_t i = 0; i < fx.flat.symbols.size(); ++i) syms.push_back(fx.flat.symbols.dotted(SymId(uint32_t(i))));
    return rows_text(fx.flat) + "\n" + fmt::format("{}", fmt::join(syms, " "));
  };
  const std::string first = run();
  EXPECT_EQ(run(), first);
}

// A model without complex variables: a complex operator still reaches the
// complex lowering whether it is written in the equation, comes in with an
// inlined function's body or with the derivative of an expression.
constexpr std::string_view kOperatorsDoc = R"(<kivo name="d">
<functions>
  <function name="part"><inputs><input name="p"/><input name="q"/></inputs><body>imag(complex(p, q))</body></function>
  <function name="twice"><inputs><input name="p"/></inputs><body>2 * p</body></function>
</functions>
<modelType name="M">
  <variables><variable name="x"/><variable name="y"/><variable name="u"/></variables>
</modelType>
</kivo>)";

TEST(PushEquation, ComplexOperatorsWithoutComplexVariables) {
  struct Case {
    const char* lhs;
    const char* rhs;
    const char* want;
  };
  const Case cases[] = {
      {"y", "x + exp(u)", "(m.y - (m.x + exp(m.u)))"},
      {"y", "imag(complex(x, u))", "(m.y - m.u)"},
      {"y", "part(x, u) + 1", "(m.y - (m.u + 1))"},
      {"y", "twice(x)", "(m.y - (2 * m.x))"},
      {"y", "Der(x)", "(m.y - Der(m.x))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} = {}", c.lhs, c.rhs));
    ModelFixture fx(kOperatorsDoc);
    kivo_syntax::ast::Equation eq;
    eq.lhs = expr_of(c.lhs);
    eq.rhs = expr_of(c.rhs);
    ASSERT_TRUE(push_equation(fx.hir, fx.model, fx.scope, eq, fx.flat).ok());
    EXPECT_EQ(fx.flat.eqs.size(), fx.flat.folded_eqs.size());
    EXPECT_EQ(rows_text(fx.flat), c.want);
  }
}

TEST(PushEquation, EmptyScopeAndUnchangedCaller) {
  Fixture fx;
  kivo_syntax::ast::Equation eq;
  eq.lhs = expr_of("y");
  eq.rhs = expr_of("integral(x)");
  const auto before = eq.rhs.identity();
  ASSERT_TRUE(push_equation(fx.hir, fx.model, fx.scope, eq, fx.flat).ok());
  EXPECT_EQ(eq.rhs.identity(), before);
}

// An instance the row templates are tried on: its path and the paths of
// the members interned, in this order, when it begins.
struct TemplateInstance {
  std::vector<std::string> scope;
  std::vector<std::vector<std::string>> members;
};

// The flat model after the equations of `m` are pushed for each instance in
// turn, through row templates (`reuse`) or each resolved afresh, with the
// text of its rows and then its symbols; `length` lists one constant as
// carrying a length first.
std::pair<std::string, Flat> pushed_for_instances(const kivo_hir::Hir& doc, const kivo_hir::Model& m,
                                                  const std::vector<TemplateInstance>& instances, bool reuse,
                                                  bool length = false) {
  Flat flat;
  if (length) flat.const_lengths.add(kivo_core::RExpr::constant(7.0), 1);
  RowTemplates templates;
  for (const TemplateInstance& inst : instances) {
    const size_t first_sym = flat.symbols.size();
    for (const auto& p : inst.members) flat.symbols.intern(p);
    for (const auto& eq : m.equations) {
      auto r = reuse ? templates.push(doc, m, inst.scope, first_sym, eq, flat)
                     : push_equation(doc, m, inst.scope, eq, flat);
      EXPECT_TRUE(r.ok());
    }
  }
  std::vector<std::string> syms;
  for (size_t i = 0; i < flat.symbols.size(); ++i) syms.push_back(flat.symbols.dotted(SymId(uint32_t(i))));
  return {rows_text(flat) + "\n" + fmt::format("{}", fmt::join(syms, " ")), std::move(flat)};
}

// Rows re-used from an earlier instance name each instance's own symbols,
// and the flat model ends as it would had every equation been resolved:
// members at the offsets of the first instance, members interned in
// another order, a symbol of another path at a member's offset, a deeper
// instance path and an instance lacking a member.
TEST(RowTemplates, ReusedRowsMatchRowsResolvedAfresh) {
  const auto doc = hir_of(R"(<kivo name="d"><modelType name="M">
    <variables><variable name="x"/><variable name="y"/></variables>
    <equations><equation>y = x + 1</equation><equation>Der(x) = y * x - 2</equation></equations>
    </modelType></kivo>)");
  const kivo_hir::Model& m = model_named(doc, "M");
  const std::vector<TemplateInstance> instances = {
      {{"a"}, {{"a", "x"}, {"a", "y"}}},
      {{"b"}, {{"b", "x"}, {"b", "y"}}},
      {{"c"}, {{"c", "x"}, {"c", "y"}}},
      {{"e"}, {{"e", "y"}, {"e", "x"}}},
      {{"k"}, {{"other", "x"}, {"k", "x"}, {"k", "y"}}},
      {{"g", "h"}, {{"g", "h", "x"}, {"g", "h", "y"}}},
      {{"f"}, {{"f", "x"}}},
      {{"c2"}, {{"c2", "x"}, {"c2", "y"}}},
  };
  auto run = [&](bool reuse) { return pushed_for_instances(doc, m, instances, reuse).first; };
  const std::string fresh = run(false);
  EXPECT_EQ(run(true), fresh);
  EXPECT_NE(fresh.find("(Der(k.x) - ((k.y * k.x) - 2))"), std::string::npos) << fresh;
  EXPECT_NE(fresh.find("(g.h.y - (g.h.x + 1))"), std::string::npos) << fresh;
  EXPECT_NE(fresh.find("(e.y - (e.x + 1))"), std::string::npos) << fresh;
}

// Every step a re-used row is built from (numbers, truth values, symbols,
// derivatives of both orders, negation and the five binary operations),
// over instances that hold all members, lack one that only a later
// equation names, or lack one the first equation names. With a constant
// listed as carrying a length, the numbers of re-used rows are nodes of
// their own, never the first instance's.
TEST(RowTemplates, EveryStepOfReusedRowsMatchesRowsResolvedAfresh) {
  const auto doc = hir_of(R"(<kivo name="d"><modelType name="M">
    <variables><variable name="x"/><variable name="y"/><variable name="z"/></variables>
    <equations><equation>y = -x / 2 ^ x + 1.5</equation><equation>Der(x) = y * (x - 2)</equation>
    <equation>z = -(Der(y) - z) / (y ^ 3)</equation><equation>x = true</equation></equations>
    </modelType></kivo>)");
  const kivo_hir::Model& m = model_named(doc, "M");
  const std::vector<TemplateInstance> instances = {
      {{"a"}, {{"a", "x"}, {"a", "y"}, {"a", "z"}}}, {{"b"}, {{"b", "x"}, {"b", "y"}, {"b", "z"}}},
      {{"c"}, {{"c", "x"}, {"c", "y"}}},             {{"d"}, {{"d", "y"}}},
      {{"e"}, {{"e", "z"}, {"e", "y"}, {"e", "x"}}}, {{"f"}, {{"f", "x"}, {"f", "y"}, {"f", "z"}}},
  };
  for (const bool lengths : {false, true}) {
    SCOPED_TRACE(lengths ? "a constant carries a length" : "no constant carries a length");
    const auto [fresh, fresh_flat] = pushed_for_instances(doc, m, instances, false, lengths);
    const auto [reused, reused_flat] = pushed_for_instances(doc, m, instances, true, lengths);
    EXPECT_EQ(reused, fresh);
    EXPECT_NE(fresh.find("(f.z - (-(Der(f.y) - f.z) / (f.y^3)))"), std::string::npos) << fresh;
    EXPECT_NE(fresh.find("(Der(e.x) - (e.y * (e.x - 2)))"), std::string::npos) << fresh;
    // The first row of instance b (whose rows are kept for re-use) and of
    // instance f: the number 1.5 is one node shared by both only while no
    // constant carries a length.
    ASSERT_EQ(reused_flat.eqs.size(), fresh_flat.eqs.size());
    const auto& first = kivo_core::rexpr::child_at(reused_flat.eqs[m.equations.size()], 1);
    const auto& last = kivo_core::rexpr::child_at(reused_flat.eqs[reused_flat.eqs.size() - 4], 1);
    ASSERT_EQ(first.arity(), 2u);
    ASSERT_EQ(last.arity(), 2u);
    const bool shared = kivo_core::rexpr::child_at(first, 1).identity() == kivo_core::rexpr::child_at(last, 1).identity();
    EXPECT_EQ(shared, !lengths);
  }
}

// ---- push_equations: the same flat model with and without workers ----

// A model of 40 variables (enough for the name index), an array q and one
// function.
std::string workers_doc() {
  std::string vars;
  for (int i = 1; i <= 40; ++i) vars += fmt::format(R"(<variable name="u{}"/>)", i);
  vars += R"(<variable name="q" array="2000"/>)";
  return fmt::format(R"(<kivo name="d">
<functions><function name="twice"><inputs><input name="p"/></inputs><body>2 * p</body></function></functions>
<modelType name="M">
  <parameters><parameter name="k" default="3"/></parameters>
  <variables>{}</variables>
</modelType>
</kivo>)",
                     vars);
}

// Equation i of a long list: mostly rows over declared members, with now
// and then one that a worker cannot resolve without changing the flat
// model (an undeclared name, a normal draw, an inlined function, the
// derivative of an expression, an integral), and the equations of
// `special` at their positions.
std::vector<kivo_syntax::ast::Equation> long_list(size_t n,
                                                  const std::vector<std::pair<size_t, std::string>>& special) {
  std::vector<kivo_syntax::ast::Equation> eqs;
  for (size_t i = 0; i < n; ++i) {
    const size_t a = i % 40 + 1, b = (i * 7) % 40 + 1, c = (i * 13) % 40 + 1;
    std::string text = fmt::format("u{} = (u{} - 2 * u{} + u{}) * k + exp(u{})", a, b, a, c, a);
    if (i % 97 == 5) text = fmt::format("u{} = ghost{} + u{}", a, i % 3, b);
    if (i % 211 == 17) text = fmt::format("u{} = randn() + u{}", a, b);
    if (i % 307 == 29) text = fmt::format("u{} = twice(u{})", a, b);
    if (i % 401 == 31) text = fmt::format("u{} = Der(u{} * u{})", a, b, c);
    if (i % 503 == 37) text = fmt::format("u{} = integral(u{})", a, b);
    if (i % 89 == 3) text = fmt::format("u{} = Der(u{}) - time", a, b);
    for (const auto& [at, t] : special)
      if (at == i) text = t;
    const size_t eq_at = text.find(" = ");
    kivo_syntax::ast::Equation eq;
    eq.lhs = expr_of(text.substr(0, eq_at));
    eq.rhs = expr_of(text.substr(eq_at + 3));
    eqs.push_back(std::move(eq));
  }
  return eqs;
}

// Everything push_equations adds to the flat model, as text, after pushing
// `eqs` for the instance "a" the way an instance expansion does: its
// members declared, the model's name index pushed and their symbols noted.
using Push = std::function<kivo_core::Result<void, FlatError>(ModelFixture&)>;
std::string pushed_by(const Push& push, size_t array = 0) {
  ModelFixture fx(workers_doc());
  fx.scope = {"a"};
  const size_t first_sym = fx.flat.symbols.size();
  for (const auto& v : fx.model.vars) fx.flat.symbols.intern({"a", v.name});
  fx.flat.params.insert_or_assign(fx.flat.symbols.intern({"a", "k"}), 3.0);
  if (array != 0) add_array(fx.flat, {"a", "q"}, array);
  paths::ModelNameIndexGuard guard(paths::push_model_name_index(fx.model));
  paths::note_member_syms(fx.scope, fx.model, fx.flat.symbols, first_sym);
  auto r = push(fx);
  EXPECT_EQ(fx.flat.eqs.size(), fx.flat.folded_eqs.size());
  std::vector<std::string> syms;
  for (size_t i = 0; i < fx.flat.symbols.size(); ++i) syms.push_back(fx.flat.symbols.dotted(SymId(uint32_t(i))));
  std::vector<std::string> clocks;
  for (const auto& [sym, clock] : fx.flat.clocks)
    clocks.push_back(fmt::format("{}@{}/{}", fx.flat.symbols.dotted(sym), clock.start, clock.interval));
  return fmt::format("{}\nrows {}\n{}\nsymbols {}\nclocks {}\ndraws {} integrals {} vars {} warnings {}",
                     r.ok() ? "ok" : "error: " + types::to_text(r.error()), fx.flat.eqs.size(), rows_text(fx.flat),
                     fmt::join(syms, " "), fmt::join(clocks, " "), fx.flat.rng_counter, fx.flat.integrals.size(),
                     fx.flat.vars.size(), fx.flat.warnings.size());
}

std::string pushed_with(size_t workers, const std::vector<kivo_syntax::ast::Equation>& eqs, bool with_array) {
  return pushed_by(
      [&](ModelFixture& fx) { return push_equations(fx.hir, fx.model, fx.scope, eqs, fx.flat, workers); },
      with_array ? 2 : 0);
}

TEST(PushEquations, WorkersLeaveTheFlatModelAsOneThreadDoes) {
  struct Case {
    const char* name;
    size_t n;
    std::vector<std::pair<size_t, std::string>> special;
    bool with_array = false;
  };
  const std::vector<Case> cases = {
      {"rows and fallbacks", 3000, {}},
      {"an undeclared name taken up by later rows", 3000, {{10, "u1 = late + 1"}, {2500, "u2 = late * u3"}}},
      {"an error in a late equation", 3000, {{2901, "u4 = linspace(0, 1, u5)"}}},
      {"an error in the first equation", 600, {{0, "u4 = linspace(0, 1, u5)"}}},
      {"a clock from a late sample", 3000, {{2000, "u6 = sample(u7, sample(0, 0.5))"}, {2400, "u8 = previous(u6)"}}},
      {"a cross-clock error after a clock", 1500,
       {{700, "u6 = sample(u7, sample(0, 0.5))"}, {701, "u9 = sample(u10, sample(0, 0.25))"},
        {900, "u11 = previous(u6) + previous(u9)"}}},
      {"an array in the flat model", 1200, {{300, "u1 = q[2] + u2"}, {500, "q = [u1, u2]"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto eqs = long_list(c.n, c.special);
    const std::string alone = pushed_with(1, eqs, c.with_array);
    for (size_t workers : {2u, 5u}) EXPECT_EQ(pushed_with(workers, eqs, c.with_array), alone) << workers;
  }
  // The fixtures reach what they are meant to: symbols added on the way,
  // draws, an error and a clock.
  EXPECT_NE(pushed_with(1, long_list(3000, {}), false).find(" ghost2 "), std::string::npos);
  EXPECT_NE(pushed_with(1, long_list(3000, {}), false).find("draws 15 "), std::string::npos);
  EXPECT_EQ(pushed_with(3, long_list(3000, {{2901, "u4 = linspace(0, 1, u5)"}}), false).rfind("error: linspace", 0),
            0u);
  EXPECT_NE(pushed_with(3, long_list(3000, {{2000, "u6 = sample(u7, sample(0, 0.5))"}}), false).find("clocks a.u6@0/0.5"),
            std::string::npos);
}

// A loop's equations over an array, resolved ahead on workers: element
// references, references past the array's end from the middle on (the
// first of them adds a symbol, and the workers stop there), an undeclared
// name in every iteration, and an error in a late iteration.
TEST(PushEquations, LoopEquationsWithWorkersAsOnOneThread) {
  struct Case {
    const char* name;
    std::vector<std::string> body;
    size_t array;      // elements of q
    const char* want;  // found in what one thread pushes
  };
  const std::vector<Case> cases = {
      {"elements",
       {"q[i] = (q[i-1] - 2 * q[i] + q[i+1]) * k + exp(q[i])", "u1 = q[i] * u2"},
       2000,
       "(a.q_1999 - ((((a.q_1998 - (2 * a.q_1999)) + a.q_2000) * a.k) + exp(a.q_1999)))"},
      {"past the end from the middle on", {"q[i] = q[2 * i] - q[i-1]", "u2 = q[i]"}, 2000,
       "(a.q_1001 - ([](a.q, 2002) - a.q_1000))"},
      {"an undeclared name", {"q[i] = q[i-1] + ghost"}, 2000, "(a.q_1999 - (a.q_1998 + ghost))"},
      {"a late error", {"q[i] = q[i-1] * k", "u1 = linspace(0, 1, min(2, 1990 - i))"}, 2000,
       "(a.q_1990 - (a.q_1989 * a.k))\nsymbols"},
  };
  const auto values = expand::for_tokens("2..1999", {});
  ASSERT_TRUE(values.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivo_syntax::ast::EqFor loop;
    loop.var = "i";
    for (const std::string& text : c.body) {
      const size_t eq_at = text.find(" = ");
      kivo_syntax::ast::Equation eq;
      eq.lhs = expr_of(text.substr(0, eq_at));
      eq.rhs = expr_of(text.substr(eq_at + 3));
      loop.body.push_back(std::move(eq));
    }
    auto with = [&](size_t workers) {
      return pushed_by(
          [&](ModelFixture& fx) {
            return push_loop_equations(fx.hir, fx.model, fx.scope, loop, *values, fx.flat, workers);
          },
          c.array);
    };
    const std::string alone = with(1);
    EXPECT_NE(alone.find(c.want), std::string::npos);
    for (size_t workers : {2u, 5u}) EXPECT_EQ(with(workers), alone) << workers;
  }
}

}  // namespace
}  // namespace kivo_flat::flat::equations
