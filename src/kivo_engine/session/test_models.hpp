// Small documents for the session tests and the session benchmark.
#pragma once

#include <cstddef>
#include <string>

#include "kivo_structure/test_support.hpp"

namespace kivo_engine::session::test_models {

using namespace kivo_structure::test_support;

// Dynamic: plant.x' = plant.k · (plant.g − plant.x), plant.y = 2 · plant.x;
// x starts at 1, y at 0; parameters k = 1, g = 2. Steady root x = 2, y = 4.
inline Flat plant() {
  Flat f;
  const SymId x = var(f, "plant.x", VarRole::State, 1.0);
  const SymId y = var(f, "plant.y", VarRole::Algebraic, 0.0);
  const SymId k = f.symbols.intern(std::vector<std::string>{"plant", "k"});
  const SymId g = f.symbols.intern(std::vector<std::string>{"plant", "g"});
  f.params.insert_or_assign(k, 1.0);
  f.params.insert_or_assign(g, 2.0);
  f.push_eq(eq(RExpr::der(x), RExpr::mul(S(k), RExpr::sub(S(g), S(x)))));
  f.push_eq(eq(S(y), RExpr::mul(C(2.0), S(x))));
  return f;
}

// Static: a² = p with a starting at 0 and p = 4; Newton from 0 meets a
// zero derivative, from 0.1 it reaches the root +2.
inline Flat square_root(double p = 4.0) {
  Flat f;
  const SymId a = var(f, "a", VarRole::Algebraic, 0.0);
  const SymId ps = f.symbols.intern(std::vector<std::string>{"p"});
  f.params.insert_or_assign(ps, p);
  f.push_eq(eq(RExpr::mul(S(a), S(a)), S(ps)));
  return f;
}

// Dynamic chain of n states: x0' = k · (g − x0), xi' = k · (x(i−1) − xi);
// every state settles at g.
inline Flat chain(std::size_t n) {
  Flat f;
  const SymId k = f.symbols.intern(std::vector<std::string>{"k"});
  const SymId g = f.symbols.intern(std::vector<std::string>{"g"});
  f.params.insert_or_assign(k, 1.0);
  f.params.insert_or_assign(g, 1.0);
  SymId prev = g;
  for (std::size_t i = 0; i < n; ++i) {
    const SymId x = var(f, "x" + std::to_string(i), VarRole::State, 0.5);
    f.push_eq(eq(RExpr::der(x), RExpr::mul(S(k), RExpr::sub(S(prev), S(x)))));
    prev = x;
  }
  return f;
}

}  // namespace kivo_engine::session::test_models
