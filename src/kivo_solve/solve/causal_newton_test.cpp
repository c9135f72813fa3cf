/*
 * A small model with one state and one torn loop is solved from a full start vector, and the tests
 * look at the result, the printed Jacobian check and the row names in an error. The model and its
 * plan are built by hand, so the positions of unknowns and equations are fixed by the order of
 * declaration.
 */
#include "kivo_solve/solve/causal_newton.hpp"

#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

#include "kivo_core/sink.hpp"
#include "kivo_structure/test_support.hpp"

namespace kivo_solve::solve::causal {
namespace {

using namespace kivo_structure::test_support;
using kivo_structure::causal::CausalBlock;
using kivo_structure::causal::CausalStep;

// s' = -s (steady: s = 0) and a loop torn at c: a = 2c, b = a + c,
// b² + c = 10, whose root from c = 2 is c = 1.
struct Loop {
  Flat f;
  SymId s, a, b, c, p;
  CausalPlan plan;
  Loop() {
    // Declaration order sets the positions used in the start and result vectors: s 0, a 1, b 2, c
    // 3. The parameter p takes none.
    s = var(f, "s", VarRole::State);
    a = var(f, "a");
    b = var(f, "b");
    c = var(f, "c");
    p = param(f, "p", 10.0);
    f.push_eq(eq(RExpr::der(s), RExpr::neg(S(s))));
    f.push_eq(eq(S(a), RExpr::mul(C(2), S(c))));
    f.push_eq(eq(S(b), RExpr::add(S(a), S(c))));
    f.push_eq(eq(RExpr::add(RExpr::mul(S(b), S(b)), S(c)), S(p)));
    // The last field is the equation index. The assignment of a comes before that of b, which
    // reads it.
    plan.steps = {
        CausalStep{std::nullopt, RExpr::constant(1.0), s, 0},
        CausalStep{0, std::nullopt, std::nullopt, 3},
        CausalStep{0, RExpr::mul(C(2), S(c)), a, 1},
        CausalStep{0, RExpr::add(S(a), S(c)), b, 2},
    };
    plan.blocks = {CausalBlock{{3}, {c}}};
  }
};

TEST(CausalNewton, SolvesTheTornLoopPlainAndScaled) {
  Loop m;
  const Causal cf = Causal::of(m.f, m.plan);
  const std::vector<double> start{0.5, 0, 0, 2.0};
  for (bool scaled : {false, true}) {
    SCOPED_TRACE(scaled);
    auto r = newton_causal_opts(m.f, cf, start, DerivApprox{}, 0.0, scaled);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->size(), 4u);
    EXPECT_NEAR((*r)[0], 0.0, 1e-10);
    // Substituting a and b leaves 9c² + c = 10, with roots 1 and -10/9; the start at 2 leads to
    // the first.
    EXPECT_NEAR((*r)[3], 1.0, 1e-10);
    EXPECT_NEAR((*r)[1], 2.0, 1e-9);
    EXPECT_NEAR((*r)[2], 3.0, 1e-9);
  }
}

TEST(CausalNewton, JacobianCheckPrintsOnlyItsSizeWhenCorrect) {
  Loop m;
  const Causal cf = Causal::of(m.f, m.plan);
  setenv("KIVO_JAC_CHECK", "", 1);
  kivo_core::sink::Capture cap;
  auto r = newton_causal(m.f, cf, std::vector<double>{0.5, 0, 0, 2.0}, DerivApprox{}, 0.0);
  // Unset before the assertions, since a failing ASSERT returns at once and would leave the
  // variable set for later tests.
  unsetenv("KIVO_JAC_CHECK");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(cap.lines(), std::vector<std::string>{"[jac] rows=2 cols=2"});
}

TEST(CausalNewton, NonFiniteStartNamesTheEquations) {
  Loop m;
  const Causal cf = Causal::of(m.f, m.plan);
  auto r = newton_causal(m.f, cf, std::vector<double>{0.5, 0, 0, std::nan("")}, DerivApprox{}, 0.0);
  ASSERT_FALSE(r.ok());
  const auto* nf = r.error().get_if<SolveError::NonFiniteResidual>();
  ASSERT_NE(nf, nullptr);
  ASSERT_EQ(nf->rows.size(), 1u);
  // The NaN in c reaches only the loop residual; the state row stays finite. Residual row 1 is
  // equation 3.
  EXPECT_EQ(nf->rows[0].first, 1u);
  ASSERT_EQ(nf->names.size(), 1u);
  EXPECT_EQ(nf->names[0], m.f.eqs[3].render(m.f.symbols));
}

}  // namespace
}  // namespace kivo_solve::solve::causal
