/*
 * Feeds small hand-built systems to build_ai_diagnosis and checks categories, attributions and the
 * exact wording of suggestions. A sound model is used first, so that the error alone decides the
 * category. Structural faults follow without any error, and then bad start values, partly combined
 * with an error to show which of the two wins. Indices and name lists in the expectations depend
 * on the order in which variables and equations are added.
 */
#include "kivo_solve/solve/diagnose.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kivo_structure/test_support.hpp"

namespace kivo_solve::solve::diagnose {
namespace {

using namespace kivo_structure::test_support;
using Strings = std::vector<std::string>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Repeats the builder's sentence word for word, so a change of wording has to be made in both
// places.
const std::string kPtcAdvice =
    "For cross-phase or strongly nonlinear steady states, retry with `kivo solve --ptc` (Pseudo-Transient "
    "Continuation).";

// The equation x = 1 starts at its solution, so the system is square, its residual is zero and the
// diagnosis has nothing to report.
Flat one_unknown() {
  Flat f;
  SymId x = var(f, "x", VarRole::Algebraic, 1.0);
  f.eqs = {eq(S(x), C(1.0))};
  return f;
}

TEST(AiDiagnosis, CategoryFromTheErrorOnAWellPosedModel) {
  const Flat f = one_unknown();
  const AiDiagnosis ok = build_ai_diagnosis(f, std::nullopt);
  EXPECT_EQ(ok.category, "well_posed");
  EXPECT_EQ(ok.dof, 0);
  EXPECT_EQ(ok.equations, 1u);
  EXPECT_EQ(ok.unknowns, 1u);
  EXPECT_EQ(ok.structural_rank, 1u);
  EXPECT_TRUE(ok.singular_blocks.empty() && ok.bad_initial_values.empty() && ok.suggestions.empty());

  struct Case {
    SolveError error;
    std::string category;
    bool ptc_advice;
  };
  // The two no-convergence kinds share a category, but only the plain one earns the extra advice.
  // NotSquare{1, 2} is passed although the model is square: the word follows from the kind of
  // error, not from its numbers.
  const std::vector<Case> cases = {
      {SolveError::NoConvergence{}, "no_convergence", true},
      {SolveError::NoConvergenceSkipsEvents{}, "no_convergence", false},
      {SolveError::Singular{}, "singular_jacobian", true},
      {SolveError::StructurallySingular{}, "structurally_singular", false},
      {SolveError::NotSquare{1, 2}, "structurally_singular", false},
      {SolveError::NonFiniteResidual{}, "non_finite_initial", false},
      {SolveError::Eval{}, "non_finite_initial", false},
      {SolveError::Zeno{}, "other", false},
  };
  for (const auto& c : cases) {
    const AiDiagnosis d = build_ai_diagnosis(f, c.error);
    EXPECT_EQ(d.category, c.category) << c.error.debug();
    // The general hint comes first and the advice after it; the comparison covers the order and
    // the absence of further entries.
    Strings want = {failure_hint(c.error)};
    if (c.ptc_advice) want.push_back(kPtcAdvice);
    EXPECT_EQ(d.suggestions, want) << c.error.debug();
  }
}

TEST(AiDiagnosis, StructuralFaults) {
  Flat over = one_unknown();
  // With x = 1 stated twice, both copies are listed, since structure cannot tell which one is
  // redundant. Two equations on one variable give an excess of 1.
  over.eqs.push_back(eq(S(over.vars[0].sym), C(1.0)));
  const AiDiagnosis o = build_ai_diagnosis(over, std::nullopt);
  EXPECT_EQ(o.category, "over_constrained");
  EXPECT_EQ(o.dof, -1);
  ASSERT_EQ(o.over_constrained_equations.size(), 2u);
  // An equation is stored as its residual, left side minus right side, and printed in that form.
  EXPECT_EQ(o.over_constrained_equations[0].expr, "(x - 1)");
  ASSERT_EQ(o.singular_blocks.size(), 1u);
  EXPECT_EQ(o.singular_blocks[0].variables, Strings{"x"});
  EXPECT_EQ(o.suggestions,
            Strings{"Remove or relax 1 redundant equation(s) in the over-constrained block (excess=1)."});

  Flat under = one_unknown();
  // No equation mentions this variable, while x keeps its own, so only the new name may be
  // reported.
  var(under, "tank.level");
  const AiDiagnosis u = build_ai_diagnosis(under, std::nullopt);
  EXPECT_EQ(u.category, "under_constrained");
  EXPECT_EQ(u.under_constrained_variables, Strings{"tank.level"});
  EXPECT_EQ(u.suggestions, Strings{"Add 1 equation(s) or fix parameter/boundary values for under-constrained "
                                   "variable(s): tank.level."});

  Flat both = over;  // x twice over-determined; y + z = 1 leaves one of them free
  SymId y = var(both, "y");
  SymId z = var(both, "z");
  // Three equations now face three unknowns, so the counts agree and only the split into blocks
  // reveals the fault. The new equation has index 2, behind the two copies of x = 1.
  both.eqs.push_back(eq(RExpr::add(S(y), S(z)), C(1.0)));
  const AiDiagnosis b = build_ai_diagnosis(both, std::nullopt);
  EXPECT_EQ(b.category, "structurally_singular");
  ASSERT_EQ(b.singular_blocks.size(), 2u);
  EXPECT_EQ(b.singular_blocks[0].variables, Strings{"x"});
  EXPECT_EQ(b.singular_blocks[1].equations, std::vector<uint64_t>{2});
  EXPECT_EQ(b.suggestions.size(), 2u);

  Flat seven;
  // Seven unknowns without an equation: the advice counts all 7 but names only the first five.
  for (const char* n : {"a", "b", "c", "d", "e", "f", "g"}) var(seven, n);
  const AiDiagnosis s = build_ai_diagnosis(seven, std::nullopt);
  EXPECT_EQ(s.suggestions, Strings{"Add 7 equation(s) or fix parameter/boundary values for under-constrained "
                                   "variable(s): a, b, c, d, e."});
}

TEST(AiDiagnosis, StartValuesAndStartResiduals) {
  Flat bounded = one_unknown();
  // NaN lies neither below 0 nor above 10, so this passes only if non-finite values are tested
  // separately. The error given below must not displace the bounds category.
  bounded.vars[0].start = kNaN;
  bounded.bounds.insert_or_assign(bounded.vars[0].sym, kivo_flat::flat::types::Bounds{0.0, 10.0});
  const AiDiagnosis b = build_ai_diagnosis(bounded, SolveError::NoConvergence{});
  EXPECT_EQ(b.category, "out_of_bounds");
  ASSERT_EQ(b.out_of_bounds_variables.size(), 1u);
  EXPECT_EQ(b.out_of_bounds_variables[0].variable, "x");
  EXPECT_TRUE(std::isnan(b.out_of_bounds_variables[0].value));
  EXPECT_EQ(b.out_of_bounds_variables[0].min, 0.0);
  EXPECT_EQ(b.out_of_bounds_variables[0].max, 10.0);
  EXPECT_EQ(b.suggestions[0], "Move initial value(s) of 1 variable(s) inside their declared [min, max] bounds.");

  // x/x at x = 0 is NaN; the row category wins over the error's.
  Flat nan;
  SymId x = var(nan, "x", VarRole::Algebraic, 0.0);
  nan.eqs = {RExpr::div(S(x), S(x))};
  const AiDiagnosis n = build_ai_diagnosis(nan, SolveError::Singular{});
  EXPECT_EQ(n.category, "non_finite_initial");
  ASSERT_EQ(n.bad_initial_values.size(), 1u);
  // The advice on NaN, the hint for the error and the retry advice for a singular matrix; no
  // bounds are declared, so none concerns them.
  EXPECT_EQ(n.suggestions.size(), 3u);
  EXPECT_EQ(n.suggestions[0],
            "One or more equations evaluate to NaN/Inf at the initial guess (often division by zero or sqrt/ln of a "
            "non-positive value); supply positive physical initial values.");

  // Residuals of 5e-4 (kept out) and 2e-3 (listed, five of six terms).
  Flat small;
  // The variables start at zero, so the sum begins at -2e-3, above the limit of 1e-3 in size. Its
  // six variables exceed the five terms that may be kept.
  RExpr sum = C(-2e-3);
  for (const char* v : {"u1", "u2", "u3", "u4", "u5", "u6"}) sum = RExpr::add(std::move(sum), S(var(small, v)));
  small.eqs = {RExpr::add(S(small.vars[0].sym), C(5e-4)), sum};
  // The chain u2 = u1 up to u5 = u4 makes six equations for six unknowns, with u6 left to the sum.
  // This keeps the structure sound and adds only zero residuals.
  for (int k = 0; k < 4; ++k) small.eqs.push_back(eq(S(small.vars[k + 1].sym), S(small.vars[k].sym)));
  const AiDiagnosis s = build_ai_diagnosis(small, std::nullopt);
  ASSERT_EQ(s.bad_initial_values.size(), 1u);
  EXPECT_EQ(s.bad_initial_values[0].eq_index, 1u);
  EXPECT_DOUBLE_EQ(s.bad_initial_values[0].residual, -2e-3);
  EXPECT_EQ(s.bad_initial_values[0].terms.size(), 5u);
  // A large but finite start residual is listed without changing the category.
  EXPECT_EQ(s.category, "well_posed");
}

}  // namespace
}  // namespace kivo_solve::solve::diagnose
