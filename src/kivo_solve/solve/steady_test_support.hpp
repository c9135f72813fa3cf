// Test helpers shared by the steady-solver tests.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "kivo_flat/flat/types.hpp"

namespace kivo_solve::solve::steady_test_support {

// Sets an environment variable for the life of the object.
struct EnvVar {
  const char* name;
  EnvVar(const char* n, const char* v) : name(n) { setenv(n, v, 1); }
  ~EnvVar() { unsetenv(name); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;
};

// Bratu's problem u'' + e^u = 0 on (0, 1), u(0) = u(1) = 0, as n difference
// rows (u_{i-1} - 2u_i + u_{i+1})/h^2 + e^{u_i} = 0 over u1 ... un, starting
// from 0: one monolithic block in which every unknown is torn. The
// continuous solution's maximum is 0.1405392144.
inline kivo_flat::flat::types::Flat bratu_flat(std::size_t n) {
  using kivo_core::RExpr;
  using kivo_flat::flat::types::VarInfo;
  using kivo_flat::flat::types::VarRole;
  kivo_flat::flat::types::Flat f;
  std::vector<kivo_core::SymId> u;
  for (std::size_t i = 0; i < n; ++i) {
    u.push_back(f.symbols.intern("u" + std::to_string(i + 1)));
    f.vars.push_back(VarInfo{u.back(), VarRole::Algebraic, 0.0});
  }
  const double inv_h2 = double(n + 1) * double(n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    RExpr lap = RExpr::mul(RExpr::constant(-2.0), RExpr::sym(u[i]));
    if (i > 0) lap = RExpr::add(lap, RExpr::sym(u[i - 1]));
    if (i + 1 < n) lap = RExpr::add(lap, RExpr::sym(u[i + 1]));
    f.push_eq(RExpr::add(RExpr::mul(RExpr::constant(inv_h2), lap), RExpr::call("exp", {RExpr::sym(u[i])})));
  }
  f.folded_eqs = f.eqs;
  return f;
}

}  // namespace kivo_solve::solve::steady_test_support
