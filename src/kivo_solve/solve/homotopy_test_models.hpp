// Small models shared by the tests of the continuation strategies.
#pragma once

#include <optional>

#include "kivo_structure/causal.hpp"
#include "kivo_structure/test_support.hpp"

namespace kivo_solve::solve::test_models {

using namespace kivo_structure::test_support;
using kivo_structure::causal::CausalBlock;
using kivo_structure::causal::CausalPlan;
using kivo_structure::causal::CausalStep;

// x³ + x − 10 = 0, root 2.
inline Flat cubic(double start) {
  Flat f;
  const SymId x = var(f, "x", VarRole::Algebraic, start);
  f.push_eq(RExpr::sub(RExpr::add(RExpr::mul(S(x), RExpr::mul(S(x), S(x))), S(x)), C(10)));
  return f;
}

// a = 2c, b = a + c assigned; the loop torn at c with b² + c = 10, whose
// root from c = 2 is c = 1 (a = 2, b = 3).
struct Loop {
  Flat f;
  SymId a, b, c;
  CausalPlan plan;
  Loop() {
    a = var(f, "a");
    b = var(f, "b");
    c = var(f, "c");
    f.push_eq(eq(S(a), RExpr::mul(C(2), S(c))));
    f.push_eq(eq(S(b), RExpr::add(S(a), S(c))));
    f.push_eq(eq(RExpr::add(RExpr::mul(S(b), S(b)), S(c)), C(10)));
    plan.steps = {
        CausalStep{0, std::nullopt, std::nullopt, 2},
        CausalStep{0, RExpr::mul(C(2), S(c)), a, 0},
        CausalStep{0, RExpr::add(S(a), S(c)), b, 1},
    };
    plan.blocks = {CausalBlock{{2}, {c}}};
  }
};

}  // namespace kivo_solve::solve::test_models
