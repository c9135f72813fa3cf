// The RC ladder model shared by the Radau tests and benchmark:
// x_i' = (N+1)^2 (x_{i-1} - 2 x_i + x_{i+1}) with x_0 = x_{N+1} = 0 and
// x_i(0) = sin(pi i/(N+1)); with `algebraic` each stage's second difference
// is an algebraic unknown z_i (x_i' = (N+1)^2 z_i, z_i = x_{i-1} - 2 x_i + x_{i+1}).
#pragma once

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "kivo_flat/flat/types.hpp"

namespace kivo_solve::solve::integrator::radau_dae::fixture {

struct Ladder {
  kivo_flat::flat::Flat f;
  std::vector<kivo_core::SymId> x, z;
  std::size_t n = 0;

  Ladder(std::size_t n_, bool algebraic) : n(n_) {
    using kivo_core::RExpr;
    using kivo_flat::flat::types::VarRole;
    const double g = static_cast<double>((n + 1) * (n + 1));
    auto var = [&](const std::string& name, VarRole role, double start) {
      const kivo_core::SymId s = f.symbols.intern(std::vector<std::string>{name});
      f.vars.push_back(kivo_flat::flat::types::VarInfo{s, role, start});
      return s;
    };
    for (std::size_t i = 1; i <= n; ++i)
      x.push_back(var("x" + std::to_string(i), VarRole::State,
                      std::sin(std::numbers::pi * static_cast<double>(i) / static_cast<double>(n + 1))));
    if (algebraic)
      for (std::size_t i = 1; i <= n; ++i) z.push_back(var("z" + std::to_string(i), VarRole::Algebraic, 0.0));
    for (std::size_t i = 0; i < n; ++i) {
      RExpr lap = RExpr::mul(RExpr::constant(-2.0), RExpr::sym(x[i]));
      if (i > 0) lap = RExpr::add(RExpr::sym(x[i - 1]), lap);
      if (i + 1 < n) lap = RExpr::add(lap, RExpr::sym(x[i + 1]));
      if (algebraic) {
        f.push_eq(RExpr::sub(RExpr::der(x[i]), RExpr::mul(RExpr::constant(g), RExpr::sym(z[i]))));
        f.push_eq(RExpr::sub(RExpr::sym(z[i]), lap));
      } else {
        f.push_eq(RExpr::sub(RExpr::der(x[i]), RExpr::mul(RExpr::constant(g), lap)));
      }
    }
  }

  // The exact value of x_{i+1} at time t.
  double exact(std::size_t i, double t) const {
    const double m = static_cast<double>(n + 1);
    const double s = std::sin(std::numbers::pi / (2.0 * m));
    return std::sin(std::numbers::pi * static_cast<double>(i + 1) / m) * std::exp(-4.0 * m * m * s * s * t);
  }
};

}  // namespace kivo_solve::solve::integrator::radau_dae::fixture
