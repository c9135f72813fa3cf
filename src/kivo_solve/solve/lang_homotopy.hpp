// The language's `homotopy(actual, simplified)` operator as the steady solver
// uses it: detection, rewriting for a fixed continuation parameter λ, and the
// continuation solve from the simplified model (λ = 0) to the actual one
// (λ = 1).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_core/rexpr.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_solve/solve/types.hpp"

namespace kivo_solve::solve::lang_homotopy {

using kivo_core::RExpr;
using kivo_flat::flat::types::Flat;

// The node is a call named exactly "homotopy" with two arguments.
bool is_homotopy_call(const RExpr& e);
// The expression holds such a call.
bool expr_has_homotopy(const RExpr& e);
// Some row of `eqs` or of `folded_eqs` holds a homotopy call.
bool has_homotopy_call(const Flat& flat);

// A copy with every homotopy call (innermost first) replaced by its
// simplified argument for λ <= 0, its actual argument for λ >= 1, and
// λ·actual + (1 − λ)·simplified otherwise (also for a NaN λ).
RExpr rewrite_homotopy_expr(const RExpr& e, double lambda);
// A copy of the model with `eqs` and `folded_eqs` rewritten for λ.
Flat specialize_homotopy_flat(const Flat& flat, double lambda);

struct HomotopySchedule {
  struct Linear {};
  struct Power {
    double exponent = 1.0;
  };
  std::variant<Linear, Power> v;
};

struct LanguageHomotopyOptions {
  HomotopySchedule schedule;  // validated only; the λ sequence does not depend on it
  uint64_t steps = 20;        // nominal step count; 0 counts as 1
  uint64_t maxiters = 100;    // iteration limit of every Newton solve, at least 1
};

struct HomotopyResult {
  std::optional<uint64_t> final_index;  // position in `path` of the λ = 1 solution
  std::vector<double> x;                // the last accepted solution
  std::vector<std::vector<double>> path;
  std::vector<double> lambdas;
  std::vector<uint32_t> stage_iters;
  double residual_inf = 0.0;  // of the actual model at x; +inf when not finite
  bool converged = false;
};

// Continuation from the simplified model to the actual one. Fails only on
// invalid input or a failed lowering; every other failure is an unconverged
// result. Vectors are over the lowered model's unknowns: u0 is mapped onto
// them by symbol (an unknown u0 does not cover keeps its start value).
kivo_core::Result<HomotopyResult, SolveError> solve_language_homotopy(const Flat& flat, std::span<const double> u0,
                                                                      const LanguageHomotopyOptions& options);

// One stage: the structure check, then Newton on the causal form (plain,
// then equilibrated), then on the whole system. Returns the full variable
// vector and the iteration count.
kivo_core::Result<std::pair<std::vector<double>, uint32_t>, SolveError> solve_homotopy_stage(
    const Flat& flat, std::span<const double> x0, uint64_t maxiters);

// The continuation's step control: the λ tried after λ with step h (exactly
// 1 once λ + h reaches 0.999999999999), and the step after an accepted stage
// of k Newton iterations.
double next_target(double lambda, double h);
double step_after(double h, uint32_t k);

// The largest absolute row of `eqs` at x with derivatives 0 and time 0; +inf
// when a row fails to evaluate or is not finite; 0 without rows.
double eval_flat_residual_inf(const Flat& flat, std::span<const double> x);

}  // namespace kivo_solve::solve::lang_homotopy

namespace kivo_solve::solve::homotopy {
using lang_homotopy::eval_flat_residual_inf;
using lang_homotopy::expr_has_homotopy;
using lang_homotopy::has_homotopy_call;
using lang_homotopy::HomotopyResult;
using lang_homotopy::HomotopySchedule;
using lang_homotopy::LanguageHomotopyOptions;
using lang_homotopy::next_target;
using lang_homotopy::step_after;
using lang_homotopy::rewrite_homotopy_expr;
using lang_homotopy::solve_homotopy_stage;
using lang_homotopy::solve_language_homotopy;
using lang_homotopy::specialize_homotopy_flat;
}  // namespace kivo_solve::solve::homotopy
