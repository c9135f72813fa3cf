// Value environments: one value and one time derivative per symbol of a flat
// model, built from the unknowns, the parameters, the time and a rule for the
// derivatives of states; pre-value substitution in event equations.
#pragma once

#include <span>
#include <variant>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_core/rexpr.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_solve/solve/types.hpp"

namespace kivo_solve::solve::env {

using kivo_core::RExpr;
using kivo_core::SymId;
using kivo_flat::flat::types::Flat;

// How time derivatives of state unknowns are estimated. The lists are
// indexed like the flat model's unknowns and borrowed for one call.
struct DerivApprox {
  struct None {};
  struct BackwardEuler {
    double h = 0.0;
    std::span<const double> prev;
  };
  struct Bdf2 {
    double h = 0.0;
    double h_prev = 0.0;
    std::span<const double> prev;
    std::span<const double> prev2;
  };
  std::variant<None, BackwardEuler, Bdf2> v;

  DerivApprox() = default;
  DerivApprox(None n) : v(n) {}
  DerivApprox(BackwardEuler b) : v(b) {}
  DerivApprox(Bdf2 b) : v(b) {}

  // The factor with which a first time derivative of a state enters a
  // partial derivative: 0, 1/h, or (2r+1)/((r+1)h) with r = h/h_prev.
  double shift() const;
};

// Values and derivative values, both indexed by SymId and as long as the
// symbol table.
struct ValueEnv {
  std::vector<double> values;
  std::vector<double> derivs;
};

ValueEnv env_at(const Flat& flat, std::span<const double> x, const DerivApprox& approx, double t);

// The time derivative the rule gives unknown i of x, a state (0 under None).
double state_derivative(const DerivApprox& approx, std::span<const double> x, size_t i);

// The expression with every pre(e) replaced by the value of e in the
// environment of `x` (the values just before the event) at time t.
kivo_core::Result<RExpr, SolveError> substitute_pre_at(const Flat& flat, const RExpr& e, std::span<const double> x,
                                                       double t);

// The symbols the expression mentions, in written order, repeats kept.
std::vector<SymId> vars_of(const RExpr& e);

// Appends the symbols of `e` to `out` in the order of vars_of.
void walk(const RExpr& e, std::vector<SymId>& out);

bool all_finite(std::span<const double> v);

}  // namespace kivo_solve::solve::env

namespace kivo_solve::solve::ddm {
// Euclidean norm, summed in index order.
double norm2(std::span<const double> v);
}  // namespace kivo_solve::solve::ddm

namespace kivo_solve::solve {
using env::DerivApprox;
}
