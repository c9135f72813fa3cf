/*
 * Checks the lowering from its text and expression helpers up to the full driver, on small models
 * built by hand. Most tests push rows and unknowns into a Flat, run lower_impl and compare route,
 * counters, rows and roles; the matched route is also called directly with a hand-filled
 * Pantelides result. Rows are compared as whole expression trees and failures as complete
 * messages, so a change in operand order, row order or wording shows up here. Rows written with eq
 * have the residual form left - right, the shape the routes recognize as a definition.
 */
#include "kivo_structure/lowering.hpp"

#include <gtest/gtest.h>

#include "kivo_flat/diff/time.hpp"
#include "kivo_flat/structure.hpp"
#include "kivo_structure/alg.hpp"
#include "kivo_structure/test_support.hpp"

namespace kivo_structure::lowering {
namespace {

using namespace kivo_structure::test_support;

RExpr D(SymId s, uint32_t k = 1) { return RExpr::der(s, k); }

// Success maps to a fixed text, so two results can be compared by this one string whether they
// succeeded or failed.
std::string error_text(const kivo_core::Result<Lowered, LoweringError>& r) {
  return r.ok() ? std::string("ok") : to_text(r.error());
}

TEST(LoweringTexts, FailureAndNames) {
  LoweringFailure f;
  f.stage = LoweringStage::Pantelides;
  f.equation = 4;
  f.message = "pantelides: maxiters exceeded on equation 4";
  // An empty original_index is printed as unknown, while an empty variable is left out of the text
  // altogether.
  EXPECT_EQ(to_text(f), "lowering[pantelides] original_index=<unknown> equation=4: pantelides: maxiters exceeded on equation 4");
  // Positional initialization: the values follow the member order of LoweringFailure, where the
  // stage comes last.
  f = LoweringFailure{2, std::nullopt, "m", std::string("a.b"), LoweringStage::DummyLowering};
  EXPECT_EQ(to_text(f), "lowering[dummy-lowering] original_index=2 variable=`a.b`: m");
  EXPECT_EQ(to_text(LoweringError{LoweringError::Balance{3, 2, 6}}),
            "lowering[balance]: 3 states + 2 algebraic ≠ 6 equations");

  kivo_core::sym::Symbols syms;
  // Seventeen symbols take the ids 0 to 16, so the empty path gets id 17 and the expected fallback
  // name is known.
  for (int i = 0; i < 17; ++i) syms.intern(std::to_string(i));
  const SymId empty = syms.intern(std::vector<std::string>{});
  ASSERT_EQ(empty.value, 17u);
  EXPECT_EQ(display_name(syms, empty), "symbol#17");
  EXPECT_EQ(display_name(syms, syms.intern({"pipe", "p"})), "pipe.p");
}

TEST(LoweringHelpers, DerivSubstitutionAndRetained) {
  Flat f;
  const SymId x = var(f, "x"), a = var(f, "a");
  const SymId p = param(f, "p", 1.0);
  // Interned but neither an unknown nor a parameter, so it must drop out of the retained set
  // below.
  const SymId loose = f.symbols.intern("loose");
  // The derivative sits in one branch of a conditional only; the search has to look into branches.
  EXPECT_TRUE(has_deriv(RExpr::if_else(S(a), C(0), D(x))));
  EXPECT_FALSE(has_deriv(RExpr::call("sin", {S(x), S(a)})));
  // A row that is no subtraction has no right side, so the constant 0 is expected.
  EXPECT_EQ(explicit_ode_rhs(D(x)), C(0));
  EXPECT_EQ(explicit_ode_rhs(eq(D(x), RExpr::add(S(a), S(p)))), RExpr::add(S(a), S(p)));

  SubstMap m;
  // The key includes the order: D(x, 2) is replaced while D(x, 1) in the same row stays.
  m.emplace(NodeKey{x, 2}, S(a));
  EXPECT_EQ(substitute_map(RExpr::add(D(x, 1), D(x, 2)), m), RExpr::add(D(x, 1), S(a)));
  // Deep rows are substituted without recursion.
  RExpr deep = D(x, 2);
  // Builds a left-nested sum 50000 levels deep, with the mapped derivative at the very bottom; a
  // recursive walk could exhaust the stack.
  for (int i = 0; i < 50000; ++i) deep = RExpr::add(deep, C(1));
  EXPECT_FALSE(has_deriv(substitute_map(deep, m)));

  f.declared_dimensionless.insert(a);
  f.declared_dimensionless.insert(p);
  f.declared_dimensionless.insert(loose);
  auto kept = retained_builtin_scalars(f, f.vars);
  EXPECT_TRUE(kept.contains(a));
  EXPECT_TRUE(kept.contains(p));
  EXPECT_FALSE(kept.contains(loose));
}

TEST(Lowering, QuickPathBalanceAndOde) {
  // An empty model balances as 0 = 0 and reports index 1 with no work done.
  Flat none;
  auto q = lower_impl(none);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->route, LoweringRoute::NotNeeded);
  EXPECT_EQ(q->structural_index, 1u);
  EXPECT_EQ(q->final_equations, 0u);

  Flat bal;
  const SymId s1 = var(bal, "s1", VarRole::State);
  var(bal, "s2", VarRole::State);
  var(bal, "s3", VarRole::State);
  var(bal, "a1");
  var(bal, "a2");
  // The discrete unknown must stay out of the count. Were it included, 3 + 2 + 1 would equal the
  // six rows and the imbalance would go unnoticed.
  var(bal, "d", VarRole::Discrete);
  bal.push_eq(eq(D(s1), C(1)));
  for (int i = 0; i < 5; ++i) bal.push_eq(C(0));
  EXPECT_EQ(error_text(lower_impl(bal)), "lowering[balance]: 3 states + 2 algebraic ≠ 6 equations");

  Flat ode;
  const SymId x = var(ode, "x", VarRole::State);
  // Already explicit and first order, so the rows must come back unchanged.
  ode.push_eq(eq(D(x), RExpr::call("sin", {S(x)})));
  auto o = lower_impl(ode);
  ASSERT_TRUE(o.ok()) << error_text(o);
  EXPECT_EQ(o->route, LoweringRoute::NotNeeded);
  EXPECT_EQ(o->flat.eqs, ode.eqs);
  EXPECT_EQ(o->differentiations, 0u);
}

// The lowering vouches for a regular structure only where the structure
// check's own matching of the lowered model is perfect: a row matched to a
// discrete unknown, a row reaching its unknown only through an opaque
// derivative, or a differentiated model leave the question to the check.
TEST(Lowering, StructurallyRegularAgreesWithTheStructureCheck) {
  struct Case {
    const char* name;
    // A plain function pointer suffices because the builder lambdas capture nothing.
    void (*build)(Flat&);
    bool regular;
  };
  const Case cases[] = {
      {"ode with algebraic unknowns",
       [](Flat& f) {
         const SymId x = var(f, "x", VarRole::State), a = var(f, "a"), b = var(f, "b");
         f.push_eq(eq(D(x), RExpr::sub(S(a), S(x))));
         f.push_eq(eq(S(a), RExpr::mul(C(2), S(b))));
         f.push_eq(eq(S(b), RExpr::call("sin", {S(x)})));
       },
       true},
      {"row matched to a discrete unknown leaves one unknown unmatched",
       [](Flat& f) {
         // The counts balance with x and a against two rows, but no row mentions a: the second row
         // can be matched only to x or the discrete d.
         const SymId x = var(f, "x", VarRole::State);
         var(f, "a");
         const SymId d = var(f, "d", VarRole::Discrete);
         f.push_eq(eq(D(x), RExpr::neg(S(x))));
         f.push_eq(eq(S(d), S(x)));
       },
       false},
      {"unknown reached only through an opaque derivative",
       [](Flat& f) {
         // Two states and two rows balance as well, yet y occurs in no row outside the opaque
         // derivative.
         const SymId x = var(f, "x", VarRole::State), y = var(f, "y", VarRole::State);
         f.push_eq(eq(D(x), RExpr::neg(S(x))));
         f.push_eq(RExpr::sub(RExpr::opaque_derivative("g", {S(x)}, y, 1), C(1)));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flat f;
    c.build(f);
    auto lowered = lower_impl(f);
    ASSERT_TRUE(lowered.ok()) << error_text(lowered);
    EXPECT_EQ(lowered->structurally_regular, c.regular);
    // The check runs on the lowered model, since that is the model the flag speaks about.
    const auto d = kivo_flat::structure::diagnose(lowered->flat);
    // In these cases the check finds a fault exactly where the lowering
    // does not vouch for the structure.
    EXPECT_EQ(d.unmatched_unknowns.empty() && d.unmatched_equations.empty(), c.regular);
  }
}

// A caller that gives up its model gets the same lowering as one that
// keeps it, on every route and every failure.
TEST(Lowering, GivenUpModelLowersLikeAKeptOne) {
  struct Case {
    const char* name;
    void (*build)(Flat&);
  };
  const Case cases[] = {
      {"no derivatives",
       [](Flat& f) {
         const SymId a = var(f, "a");
         f.push_eq(eq(S(a), C(2)));
       }},
      {"ode with algebraic unknowns",
       [](Flat& f) {
         const SymId x = var(f, "x", VarRole::State), a = var(f, "a");
         f.push_eq(eq(D(x), RExpr::sub(S(a), S(x))));
         f.push_eq(eq(S(a), RExpr::call("sin", {S(x)})));
       }},
      {"derivative of an algebraic unknown",
       [](Flat& f) {
         const SymId x = var(f, "x", VarRole::State), y = var(f, "y");
         // This row defines y explicitly, so the Der(y) below can be rewritten before index
         // reduction.
         f.push_eq(eq(S(y), RExpr::mul(C(2), S(x))));
         f.push_eq(eq(D(y), C(1)));
       }},
      {"constraint on a state",
       [](Flat& f) {
         const SymId x = var(f, "x", VarRole::State), y = var(f, "y");
         const SymId p = param(f, "p", 2.0);
         f.push_eq(eq(D(x), S(y)));
         f.push_eq(eq(S(x), S(p)));
       }},
      {"second order",
       [](Flat& f) {
         const SymId x = var(f, "x", VarRole::State, 1.0);
         f.push_eq(RExpr::add(D(x, 2), S(x)));
       }},
      {"unbalanced",
       [](Flat& f) {
         const SymId x = var(f, "x", VarRole::State);
         // The extra unknown makes 1 state + 1 algebraic against one row, which fails the balance.
         var(f, "a");
         f.push_eq(eq(D(x), C(1)));
       }},
      {"both routes fail",
       [](Flat& f) {
         const SymId x = var(f, "x", VarRole::State);
         f.push_eq(eq(D(x, 9), S(x)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flat f;
    c.build(f);
    auto kept = lower_impl(f);
    // The temporary copy selects the overload that takes over its model and leaves f intact.
    auto given = lower_impl(Flat(f));
    ASSERT_EQ(error_text(given), error_text(kept));
    // Both calls failed with the same text, so there is no model to compare.
    if (!kept.ok()) continue;
    EXPECT_EQ(given->route, kept->route);
    EXPECT_EQ(given->structural_index, kept->structural_index);
    EXPECT_EQ(given->differentiations, kept->differentiations);
    EXPECT_EQ(given->dummy_count, kept->dummy_count);
    EXPECT_EQ(given->original_equations, kept->original_equations);
    EXPECT_EQ(given->final_equations, kept->final_equations);
    EXPECT_EQ(given->structurally_regular, kept->structurally_regular);
    EXPECT_EQ(given->flat.eqs, kept->flat.eqs);
    EXPECT_EQ(given->flat.folded_eqs, kept->flat.folded_eqs);
    EXPECT_EQ(given->flat.vars, kept->flat.vars);
    EXPECT_EQ(given->flat.symbols.size(), kept->flat.symbols.size());
  }
}

TEST(Lowering, PrePassReplacesDerivativeOfAlgebraic) {
  Flat f;
  const SymId x = var(f, "x", VarRole::State), y = var(f, "y");
  f.push_eq(eq(S(y), RExpr::mul(C(2), S(x))));
  f.push_eq(eq(D(y), C(1)));
  auto r = lower_impl(f);
  ASSERT_TRUE(r.ok()) << error_text(r);
  // The expected row is computed with the same solver and differentiator instead of being written
  // out: y = 2x gives the time derivative of 2x, and Der(y) - 1 becomes that derivative minus 1.
  const auto def = alg::solve_for(f.eqs[0], y);
  ASSERT_TRUE(def);
  const auto expected = kivo_flat::diff::differentiate(*def, {x, y});
  ASSERT_TRUE(expected);
  EXPECT_EQ(r->flat.eqs[1], eq(*expected, C(1)));
  EXPECT_EQ(r->flat.folded_eqs, r->flat.eqs);
  EXPECT_EQ(r->route, LoweringRoute::NotNeeded);

  // Without a definition of y the rows reach Pantelides unchanged.
  EXPECT_EQ(reduce_algebraic_derivatives(f).eqs[1], eq(*expected, C(1)));
  Flat g;
  const SymId u = var(g, "u"), v = var(g, "v");
  // u appears only in a product with v, which gives the pre-pass no explicit definition, so Der(u)
  // has to survive.
  g.push_eq(eq(RExpr::mul(S(u), S(v)), C(1)));
  g.push_eq(eq(D(u), S(v)));
  EXPECT_EQ(reduce_algebraic_derivatives(g).eqs, g.eqs);
}

TEST(Lowering, ConstraintThatMatchedWouldDropGoesDummy) {
  Flat f;
  const SymId x = var(f, "x", VarRole::State), y = var(f, "y");
  const SymId p = param(f, "p", 2.0);
  f.push_eq(eq(D(x), S(y)));
  // x is a state fixed to a parameter. Its row has to be differentiated to determine Der(x), and
  // the matched route would then keep the derivative and lose x = p.
  f.push_eq(eq(S(x), S(p)));
  auto r = lower_impl(f);
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_EQ(r->route, LoweringRoute::Dummy);
  EXPECT_EQ(r->dummy_count, 1u);
  EXPECT_EQ(r->structural_index, 2u);
  EXPECT_EQ(r->differentiations, 1u);
  const Flat& out = r->flat;
  const SymId dd = *out.symbols.probe("x.dd1");
  // The two given rows plus one differentiated row stand against x, y and the dummy x.dd1. All
  // three are algebraic, because no derivative is left.
  ASSERT_EQ(out.eqs.size(), 3u);
  EXPECT_EQ(out.eqs[0], eq(S(dd), S(y)));
  EXPECT_EQ(out.eqs[1], eq(S(x), S(p)));
  EXPECT_FALSE(has_deriv(out.eqs[2]));
  ASSERT_EQ(out.vars.size(), 3u);
  for (const auto& v : out.vars) EXPECT_EQ(v.role, VarRole::Algebraic);
}

TEST(Lowering, SecondOrderStateGetsAChain) {
  Flat f;
  const SymId x = var(f, "x", VarRole::State, 1.0);
  const SymId d = var(f, "mode", VarRole::Discrete, 3.0);
  // Only D^2(x) is mentioned and it becomes a dummy, so the chain has order 2: x.dd1 is its state
  // and x.dd2 the algebraic unknown on top.
  f.push_eq(RExpr::add(D(x, 2), S(x)));
  f.state_inits.push_back({x, 0.25});
  // Two entries for x: the later 0.5 must win and become the start of x.dd1, while x keeps its own
  // start of 1.0.
  f.state_inits.push_back({x, 0.5});
  f.declared_init.insert(x);
  auto r = lower_impl(f);
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_EQ(r->route, LoweringRoute::Dummy);
  const Flat& out = r->flat;
  const SymId c1 = *out.symbols.probe("x.dd1"), d2 = *out.symbols.probe("x.dd2");
  ASSERT_EQ(out.eqs.size(), 3u);
  EXPECT_EQ(out.eqs[0], RExpr::add(S(d2), S(x)));
  EXPECT_EQ(out.eqs[1], eq(D(c1), S(d2)));
  EXPECT_EQ(out.eqs[2], eq(D(x), S(c1)));
  ASSERT_EQ(out.vars.size(), 4u);
  EXPECT_EQ(out.vars[0], (VarInfo{x, VarRole::State, 1.0}));
  EXPECT_EQ(out.vars[1], (VarInfo{d, VarRole::Discrete, 3.0}));
  EXPECT_EQ(out.vars[2], (VarInfo{c1, VarRole::State, 0.5}));
  EXPECT_EQ(out.vars[3], (VarInfo{d2, VarRole::Algebraic, 0.0}));
  // x had a recorded value, so its chain state counts as declared too.
  EXPECT_TRUE(out.declared_init.contains(c1));
  EXPECT_TRUE(out.state_inits.empty());
  // intern_dd needs a table it can change; interning x.dd1 once more must give the existing
  // symbol.
  kivo_core::sym::Symbols t = out.symbols;
  EXPECT_EQ(intern_dd(t, x, 1), c1);
}

TEST(Lowering, DeclaredInitialValueIsKeptAsState) {
  // Der(a) + Der(b) = 1 with a = b: one of a, b stays a state. Without a
  // preference the lower node (a) is kept; a declared initial value on b
  // (priority 10) keeps b instead.
  for (const bool prefer_b : {false, true}) {
    SCOPED_TRACE(prefer_b);
    Flat f;
    const SymId a = var(f, "a", VarRole::State), b = var(f, "b", VarRole::State);
    f.push_eq(eq(RExpr::add(D(a), D(b)), C(1)));
    f.push_eq(eq(S(a), S(b)));
    if (prefer_b) f.declared_init.insert(b);
    auto r = lower_impl(f);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(r->route, LoweringRoute::Dummy);
    EXPECT_EQ(r->dummy_count, 1u);
    const Flat& out = r->flat;
    const SymId kept = prefer_b ? b : a, dropped = prefer_b ? a : b;
    // The dummy stands for the derivative of the unknown that is no longer a state.
    const SymId dd = *out.symbols.probe(prefer_b ? "a.dd1" : "b.dd1");
    ASSERT_EQ(out.vars.size(), 3u);
    // Position 0 holds a and position 1 holds b, because the given unknowns keep their order in
    // the result.
    EXPECT_EQ(out.vars[kept == a ? 0 : 1].role, VarRole::State);
    EXPECT_EQ(out.vars[dropped == a ? 0 : 1].role, VarRole::Algebraic);
    EXPECT_EQ(out.vars[2], (VarInfo{dd, VarRole::Algebraic, 0.0}));
  }
}

TEST(Lowering, MatchedRouteKeepsDefinitions) {
  // Der(x) - v and Der(v) + x are kept; Der(x, 2) in the third row is
  // order-reduced through the definition of Der(x), then Der(x) becomes v
  // and Der(v) becomes -x.
  Flat f;
  const SymId x = var(f, "x", VarRole::State), v = var(f, "v", VarRole::State), w = var(f, "w");
  const SymId d = var(f, "mode", VarRole::Discrete);
  f.push_eq(eq(D(x), S(v)));
  f.push_eq(eq(D(v), RExpr::neg(S(x))));
  f.push_eq(eq(S(w), RExpr::add(D(x, 2), D(x))));
  // Filled by hand to reach this route directly. No row is marked as differentiated, so all three
  // assigned rows are kept.
  Pantelides p;
  p.eqs = f.eqs;
  p.n_original = 3;
  p.assign = {0, 1, 2};
  auto r = lower_matched(p, f);
  ASSERT_TRUE(r.ok()) << to_text(r.error());
  const Flat& out = r.value();
  ASSERT_EQ(out.eqs.size(), 3u);
  EXPECT_EQ(out.eqs[0], f.eqs[0]);
  EXPECT_EQ(out.eqs[1], f.eqs[1]);
  // Kept rows that are not definitions are simplified at the end, hence the simplify on the
  // expected side.
  EXPECT_EQ(out.eqs[2], eq(S(w), RExpr::add(RExpr::neg(S(x)), S(v))).simplify());
  EXPECT_EQ(out.folded_eqs, out.eqs);
  EXPECT_EQ(out.vars[0].role, VarRole::State);
  EXPECT_EQ(out.vars[1].role, VarRole::State);
  EXPECT_EQ(out.vars[2].role, VarRole::Algebraic);
  EXPECT_EQ(out.vars[3], (VarInfo{d, VarRole::Discrete, 0.0}));

  // One kept row too few: the imbalance is reported before any other check.
  p.assign = {0, 2};
  EXPECT_EQ(to_text(lower_matched(p, f).error()),
            "lowering[matched-lowering] original_index=<unknown>: matched reassembly imbalanced: 1 states + 2 "
            "algebraic ≠ 2 equations");
  // Der(y, 2) of a symbol without a definition.
  p.assign = {0, 1, 2};
  // Only the rows in p change; f still supplies the unknowns and the symbol names.
  p.eqs[2] = eq(S(w), D(w, 2));
  EXPECT_EQ(to_text(lower_matched(p, f).error()),
            "lowering[matched-lowering] original_index=<unknown> variable=`w`: no explicit first-order definition "
            "for Der(w); D^2(w) cannot be order-reduced");
}

TEST(Lowering, BothRoutesFail) {
  Flat f;
  const SymId x = var(f, "x", VarRole::State);
  // The matched route has no definition of Der(x) to reduce D^9(x) with. The dummy route builds no
  // chain for order 9 and ends with x and eight dummies against one row. The message has to report
  // both failures.
  f.push_eq(eq(D(x, 9), S(x)));
  auto r = lower_impl(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(error_text(r),
            "lowering[dummy-lowering] original_index=1: dummy reassembly imbalanced: 0 states + 9 algebraic ≠ 1 "
            "equations (matched route first failed: lowering[matched-lowering] original_index=<unknown> "
            "variable=`x`: no explicit first-order definition for Der(x); D^9(x) cannot be order-reduced)");
}

TEST(Lowering, PantelidesRoundLimit) {
  // Row 4 holds a at q while row 3 fixes Der(a): every differentiation of
  // the pair fails again, until the round limit.
  Flat f;
  std::vector<SymId> b;
  for (int i = 0; i < 3; ++i) b.push_back(var(f, fmt::format("b{}", i), VarRole::State));
  const SymId a = var(f, "a", VarRole::State), z = var(f, "z");
  const SymId q = param(f, "q", 0.0);
  // z appears in this row alone, so it evens out the count of five unknowns and five rows while a
  // remains fixed twice by the last two rows.
  f.push_eq(eq(D(b[0]), RExpr::add(S(b[0]), S(z))));
  for (int i = 1; i < 3; ++i) f.push_eq(eq(D(b[i]), S(b[i])));
  f.push_eq(eq(D(a), C(1)));
  f.push_eq(eq(S(a), S(q)));
  EXPECT_EQ(error_text(lower_impl(f)),
            "lowering[pantelides] original_index=<unknown> equation=4: pantelides: maxiters exceeded on equation 4");
}

}  // namespace
}  // namespace kivo_structure::lowering
