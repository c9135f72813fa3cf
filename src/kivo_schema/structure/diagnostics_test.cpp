/*
 * Builds small flat models by hand and checks how their residuals are classified, which states are
 * reported without an ODE and how the algebraic part is judged. Model interns symbols and
 * registers variables with roles, the short helpers build expression nodes, and each test fills
 * flat.eqs before calling the diagnostics. Expected indices are positions in that list, or in the
 * non-ODE residuals for orphans, so reordering equations changes them. The last test uses very
 * deep expressions to exercise the explicit stacks.
 */
#include "kivo_schema/structure/diagnostics.hpp"

#include <gtest/gtest.h>

#include "kivo_flat/flat/types.hpp"

namespace kivo_schema::structure {
namespace {

using kivo_flat::flat::types::VarInfo;
using kivo_flat::flat::types::VarRole;
using R = RExpr;

struct Model {
  Flat flat;
  SymId add(std::string_view name, VarRole role, std::string_view prefix = "") {
    SymId s = prefix.empty() ? flat.symbols.intern(name) : flat.symbols.intern({prefix, name});
    flat.vars.push_back(VarInfo{s, role, 0.0});
    return s;
  }
  // Only interns the name without adding to vars, so the symbol has no role and counts neither as
  // state nor as algebraic unknown.
  SymId param(std::string_view name) { return flat.symbols.intern(name); }
};

R s(SymId x) { return R::sym(x); }
R d(SymId x) { return R::der(x); }
R c(double v) { return R::constant(v); }

TEST(Diagnostics, OdeResidualRules) {
  Model m;
  SymId x = m.add("x", VarRole::State), y = m.add("y", VarRole::State), u = m.param("u");
  auto pos = sym_positions({x, y});
  Stamps st;
  st.sized(2);
  std::vector<SymId> states{x, y};
  struct Case {
    const char* what;
    R e;
    bool ode;
  };
  // The cases separate linear from nonlinear use of the derivative and constant from
  // state-dependent coefficients. der(x) - der(y) passes through the left-side form alone, while u
  // - der(x)/2 needs the linear split.
  const Case cases[] = {
      {"der(x) - f(x,u)", R::sub(d(x), R::call("f", {s(x), s(u)})), true},
      {"2*der(x) - u", R::sub(R::mul(c(2), d(x)), s(u)), true},
      {"der(x)*m - u", R::sub(R::mul(d(x), s(u)), s(u)), true},
      {"x*der(x) - 1", R::sub(R::mul(s(x), d(x)), c(1)), false},
      {"(2*der(x) + x) - u", R::sub(R::add(R::mul(c(2), d(x)), s(x)), s(u)), true},
      {"der(x) - der(y)", R::sub(d(x), d(y)), true},
      {"der(x)*der(x) - 1", R::sub(R::mul(d(x), d(x)), c(1)), false},
      {"sin(der(x)) - 1", R::sub(R::call("sin", {d(x)}), c(1)), false},
      {"der(x)^2 - 1", R::sub(R::pow(d(x), c(2)), c(1)), false},
      {"u - der(x)/x", R::sub(s(u), R::div(d(x), s(x))), false},
      {"u - der(x)/2", R::sub(s(u), R::div(d(x), c(2))), true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Repeats the two-step test of the internal is_ode_residual, which has internal linkage and
    // cannot be called from here.
    bool local = false;
    if (auto sub = k.e.get_if<kivo_core::rexpr::Sub>()) local = deriv_coeff_local(sub->left).has_value();
    EXPECT_EQ(local || explicit_ode_of_one(k.e, states, pos, st).has_value(), k.ode);
  }
}

TEST(Diagnostics, MissingOdeAndBalance) {
  Model m;
  SymId x = m.add("x", VarRole::State, "pump"), y = m.add("y", VarRole::State);
  m.add("z", VarRole::Algebraic);
  // Residual 0 has coefficient x, so it does not cover x but is still listed as a candidate with a
  // derivative. The other three all cover y.
  m.flat.eqs = {R::sub(R::mul(s(x), d(x)), c(1)), R::sub(d(y), s(y)), R::sub(d(y), c(2)), R::sub(d(y), c(3))};
  auto missing = diagnose_missing_odes(m.flat);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].name, "pump__x");
  EXPECT_EQ(missing[0].candidates, std::vector<size_t>{0});
  EXPECT_EQ(missing[0].with_derivative, std::vector<size_t>{0});
  EXPECT_TRUE(missing[0].local_defs.empty());
  EXPECT_EQ(missing[0].sym, x);
  EXPECT_GT(take_scan_nodes(), 0u);
  // The first call reset the counter and no walk ran in between.
  EXPECT_EQ(take_scan_nodes(), 0u);
  // Three residuals for der(y) against the two states x and y; the algebraic z is not counted.
  EXPECT_EQ(state_ode_balance(m.flat), std::make_pair(size_t{3}, size_t{2}));
}

TEST(Diagnostics, OpaqueDerivativeSymbolIsNotAMention) {
  Model m;
  SymId x = m.add("x", VarRole::State), w = m.add("w", VarRole::State);
  // x appears only as the symbol of the opaque derivative, so it is touched but not mentioned and
  // both its lists stay empty. w is an argument and therefore a mention. The split fails on the
  // opaque node, which leaves x uncovered too.
  m.flat.eqs = {R::sub(R::opaque_derivative("f", {s(w)}, x, 1), c(1))};
  auto missing = diagnose_missing_odes(m.flat);
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_TRUE(missing[0].candidates.empty());
  EXPECT_TRUE(missing[0].with_derivative.empty());
  EXPECT_EQ(missing[1].candidates, std::vector<size_t>{0});
}

TEST(Diagnostics, AlgebraicSquareness) {
  Model m;
  SymId y1 = m.add("y1", VarRole::Algebraic), y2 = m.add("y2", VarRole::Algebraic);
  SymId p = m.param("p");
  // Two residuals for two unknowns, but both name only y1, so equal counts still end in a singular
  // verdict.
  m.flat.eqs = {R::sub(s(y1), s(p)), R::sub(s(y1), R::mul(c(2), s(p)))};
  auto rep = diagnose_algebraic_squareness(m.flat);
  EXPECT_EQ(rep.verdict, SquareVerdict::StructurallySingular);
  EXPECT_EQ(rep.in_no_residual, std::vector<std::string>{"y2"});
  EXPECT_EQ(to_text(rep.verdict), "structurally-singular");
  m.add("y3", VarRole::Algebraic);
  // Now three unknowns face two residuals. Residual 1 names only p, which has no role, and so
  // becomes the orphan.
  m.flat.eqs = {R::sub(s(y1), s(p)), R::sub(s(p), c(1))};
  rep = diagnose_algebraic_squareness(m.flat);
  EXPECT_EQ(rep.verdict, SquareVerdict::UnderSpecified);
  EXPECT_EQ(rep.orphan_residuals, std::vector<size_t>{1});
  EXPECT_TRUE(rep.in_no_residual.empty());
  EXPECT_EQ(rep.alg_names, (std::vector<std::string>{"y1", "y2", "y3"}));
  // Four residuals against three unknowns: over-specified although y3 appears in none of them.
  m.flat.eqs = {R::sub(s(y1), c(1)), R::sub(s(y2), c(1)), R::sub(s(p), c(0)), R::sub(s(y1), s(y2))};
  EXPECT_EQ(diagnose_algebraic_squareness(m.flat).verdict, SquareVerdict::OverSpecified);
  (void)y2;
}

TEST(Diagnostics, DeepRowsDoNotRecurse) {
  Model m;
  SymId x = m.add("x", VarRole::State);
  R e = s(x);
  // Each step wraps the previous expression as the left operand, giving a spine 60000 additions
  // deep.
  for (int i = 0; i < 60000; ++i) e = R::add(e, c(1));
  m.flat.eqs = {R::sub(d(x), e)};
  EXPECT_TRUE(diagnose_missing_odes(m.flat).empty());
  EXPECT_EQ(state_ode_balance(m.flat).first, 1u);
  // An explicit ODE found only by the linear split, on a deep left spine.
  m.flat.eqs = {R::sub(R::add(e, d(x)), c(0))};
  // The left side is a sum, so the cheap form finds nothing and the split runs over the whole
  // spine. The coefficient it builds is just as deep, and is then searched for x.
  EXPECT_EQ(state_ode_balance(m.flat).first, 1u);
}

}  // namespace
}  // namespace kivo_schema::structure
