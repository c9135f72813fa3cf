// The RC ladder models shared by the implicit integrators' tests and
// benchmark: x_i' = (N+1)^2 (x_{i-1} - 2 x_i + x_{i+1}) with x_0 = x_{N+1} = 0
// and x_i(0) = sin(pi i/(N+1)). In `Ladder` with `algebraic` each stage's
// second difference is an algebraic unknown z_i (x_i' = (N+1)^2 z_i,
// z_i = x_{i-1} - 2 x_i + x_{i+1}); `AliasLadder` writes the ladder as a
// circuit is flattened: node voltages u_i = x_i, branch currents
// j_i = (N+1)^2 (u_{i-1} - u_i) and x_i' = j_i - j_{i+1}, so that every row
// is joined to its neighbours through shared algebraic unknowns.
#pragma once

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "kivo_flat/flat/types.hpp"

namespace kivo_solve::solve::integrator::radau_dae::fixture {

// A new unknown of the model, named by one path segment.
inline kivo_core::SymId add_var(kivo_flat::flat::Flat& f, const std::string& name,
                                kivo_flat::flat::types::VarRole role, double start) {
  const kivo_core::SymId s = f.symbols.intern(std::vector<std::string>{name});
  f.vars.push_back(kivo_flat::flat::types::VarInfo{s, role, start});
  return s;
}

// The states x_1 ... x_n of a ladder, each started on the slowest mode.
inline std::vector<kivo_core::SymId> ladder_states(kivo_flat::flat::Flat& f, std::size_t n) {
  std::vector<kivo_core::SymId> x;
  for (std::size_t i = 1; i <= n; ++i)
    x.push_back(add_var(f, "x" + std::to_string(i), kivo_flat::flat::types::VarRole::State,
                        std::sin(std::numbers::pi * static_cast<double>(i) / static_cast<double>(n + 1))));
  return x;
}

// x0' = a, x1' = a, a = x2, x2' = x2: x0' and x1' draw on a, which the
// rows of both share.
inline kivo_flat::flat::Flat shared_algebraic() {
  using kivo_core::RExpr;
  using kivo_flat::flat::types::VarRole;
  kivo_flat::flat::Flat f;
  const auto x0 = add_var(f, "x0", VarRole::State, 0.0);
  const auto x1 = add_var(f, "x1", VarRole::State, 0.0);
  const auto x2 = add_var(f, "x2", VarRole::State, 0.0);
  const auto a = add_var(f, "a", VarRole::Algebraic, 0.0);
  auto row = [](RExpr l, RExpr r) { return RExpr::sub(std::move(l), std::move(r)); };
  f.eqs = {row(RExpr::der(x0), RExpr::sym(a)), row(RExpr::der(x1), RExpr::sym(a)), row(RExpr::sym(a), RExpr::sym(x2)),
           row(RExpr::der(x2), RExpr::sym(x2))};
  return f;
}

// x' = v with x = sin(t): index 2, whose reduction leaves no state.
inline kivo_flat::flat::Flat index_two_on_time() {
  using kivo_core::RExpr;
  using kivo_flat::flat::types::VarRole;
  kivo_flat::flat::Flat f;
  f.time = f.symbols.intern("t");
  const auto x = add_var(f, "x", VarRole::State, 0.0);
  const auto v = add_var(f, "v", VarRole::Algebraic, 0.0);
  f.push_eq(RExpr::sub(RExpr::der(x), RExpr::sym(v)));
  f.push_eq(RExpr::sub(RExpr::sym(x), RExpr::call("sin", {RExpr::sym(*f.time)})));
  return f;
}

// The exact value of x_{i+1} at time t on a ladder of n stages: the slowest
// mode alone, which is the start.
inline double ladder_exact(std::size_t n, std::size_t i, double t) {
  const double m = static_cast<double>(n + 1);
  const double s = std::sin(std::numbers::pi / (2.0 * m));
  return std::sin(std::numbers::pi * static_cast<double>(i + 1) / m) * std::exp(-4.0 * m * m * s * s * t);
}

struct Ladder {
  kivo_flat::flat::Flat f;
  std::vector<kivo_core::SymId> x, z;
  std::size_t n = 0;

  Ladder(std::size_t n_, bool algebraic) : n(n_) {
    using kivo_core::RExpr;
    using kivo_flat::flat::types::VarRole;
    const double g = static_cast<double>((n + 1) * (n + 1));
    auto var = [&](const std::string& name, VarRole role, double start) { return add_var(f, name, role, start); };
    x = ladder_states(f, n);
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

  double exact(std::size_t i, double t) const { return ladder_exact(n, i, t); }
};

struct AliasLadder {
  kivo_flat::flat::Flat f;
  std::vector<kivo_core::SymId> x, u, j;
  std::size_t n = 0;

  explicit AliasLadder(std::size_t n_) : n(n_) {
    using kivo_core::RExpr;
    using kivo_flat::flat::types::VarRole;
    const double g = static_cast<double>((n + 1) * (n + 1));
    auto var = [&](const std::string& name, VarRole role, double start) { return add_var(f, name, role, start); };
    x = ladder_states(f, n);
    for (std::size_t i = 1; i <= n; ++i) u.push_back(var("u" + std::to_string(i), VarRole::Algebraic, 0.0));
    for (std::size_t i = 1; i <= n + 1; ++i) j.push_back(var("j" + std::to_string(i), VarRole::Algebraic, 0.0));
    for (std::size_t i = 0; i < n; ++i) f.push_eq(RExpr::sub(RExpr::sym(u[i]), RExpr::sym(x[i])));
    for (std::size_t i = 0; i <= n; ++i) {
      RExpr drop = i == 0 ? RExpr::neg(RExpr::sym(u[0]))
                   : i == n ? RExpr::sym(u[n - 1])
                            : RExpr::sub(RExpr::sym(u[i - 1]), RExpr::sym(u[i]));
      f.push_eq(RExpr::sub(RExpr::sym(j[i]), RExpr::mul(RExpr::constant(g), drop)));
    }
    for (std::size_t i = 0; i < n; ++i)
      f.push_eq(RExpr::sub(RExpr::der(x[i]), RExpr::sub(RExpr::sym(j[i]), RExpr::sym(j[i + 1]))));
  }

  double exact(std::size_t i, double t) const { return ladder_exact(n, i, t); }
};

}  // namespace kivo_solve::solve::integrator::radau_dae::fixture
