/*
 * Solves a steady model with homotopy calls by moving λ from 0 to 1 and using each solution to
 * start the next Newton solve. solve_language_homotopy checks its input, lowers the model once,
 * then rewrites that lowered model for each λ and passes it to solve_homotopy_stage. A stage tries
 * the causal form first and the whole system second, unless size or an environment variable
 * selects the whole system at once. The step in λ follows the iteration count of accepted stages
 * and halves after failures. The residual reported at the end is measured on the λ = 1 model,
 * wherever the path stopped.
 */
#include "kivo_solve/solve/lang_homotopy.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "kivo_eval/eval.hpp"
#include "kivo_solve/solve/causal.hpp"
#include "kivo_solve/solve/env.hpp"
#include "kivo_solve/solve/full_problem.hpp"
#include "kivo_solve/solve/init.hpp"
#include "kivo_solve/solve/newton.hpp"
#include "kivo_solve/solve/steady_fns.hpp"
#include "kivo_solve/solve/symbolic/symjac.hpp"
#include "kivo_structure/causal.hpp"
#include "kivo_structure/lowering.hpp"

namespace kivo_solve::solve::lang_homotopy {

namespace {

using kivo_core::err;
using kivo_core::Result;
using kivo_core::SymId;
namespace rx = kivo_core::rexpr;

constexpr const char* kName = "language homotopy";
constexpr double kInf = std::numeric_limits<double>::infinity();
// Models this large skip the causal form.
constexpr std::size_t kFullSystemMin = 20000;


// A number in plain decimal form, NaN as "NaN" and infinities as "inf".
std::string plain(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{}", v);
}

SolveError structure(std::string text) { return SolveError(SolveError::Structure{std::move(text)}); }

// u0 (over the unknowns of `given`) carried over to the unknowns of
// `lowered` by symbol; an unknown that u0 does not cover keeps its start.
std::vector<double> map_start(const Flat& given, const Flat& lowered, std::span<const double> u0) {
  // With identical variable lists the positions agree and u0 can be copied whole. Otherwise values
  // move by symbol: given [x, y] with u0 [1, 2] and lowered [y, z] yields [2, start of z].
  // Indexing u0 by position in `given` relies on both having the same length, which
  // solve_language_homotopy checks first.
  if (given.vars == lowered.vars) return {u0.begin(), u0.end()};
  std::unordered_map<SymId, std::size_t> at;
  at.reserve(given.vars.size());
  for (std::size_t i = 0; i < given.vars.size(); ++i) at.emplace(given.vars[i].sym, i);
  std::vector<double> out;
  out.reserve(lowered.vars.size());
  for (const auto& v : lowered.vars) {
    auto it = at.find(v.sym);
    out.push_back(it != at.end() ? u0[it->second] : v.start);
  }
  return out;
}

using Stage = Result<std::pair<std::vector<double>, uint32_t>, SolveError>;

// A Newton run that reports success but holds a NaN or infinity counts as failed, so the caller
// moves on to its next attempt.
bool accepted(const Stage& r) { return r.ok() && env::all_finite(r->first); }

// Returns nothing both when the model has no causal plan and when neither Newton run is accepted.
// solve_homotopy_stage treats the two alike and goes on to the whole system.
std::optional<std::pair<std::vector<double>, uint32_t>> causal_attempts(const Flat& m, std::span<const double> x0,
                                                                        uint64_t maxiters) {
  auto plan = kivo_structure::causal::causalize_unchecked(m);
  if (!plan) return std::nullopt;
  const Causal causal = Causal::of(m, *plan);
  const auto cow = causal.incidence_cow(m);
  const auto pattern = steady_fns::pattern_rows(causal::incidence_of(cow));
  const auto jac = symbolic::SymJac::build(m, causal, x0, DerivApprox{}, 0.0);
  const auto residual = steady_fns::causal_residual(causal, m, x0);
  const auto jacobian = steady_fns::causal_jacobian(jac);
  const std::vector<double> t0 = steady_fns::torn_values(causal, x0);
  for (bool scaled : {false, true}) {
    Stage r = newton::newton_with_iters(t0, residual, newton::PatternRows(pattern), scaled, jacobian, false, maxiters);
    if (accepted(r)) return std::move(*r);
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The walk behind expr_has_homotopy on a caller's stack, so that a scan of
// many rows allocates it once; leaves are not pushed.
bool has_homotopy_on(const RExpr& e, std::vector<const RExpr*>& stack) {
  // A hit returns early and leaves pointers into that row's tree on the stack, so they must be
  // dropped before the next row is walked.
  stack.clear();
  stack.push_back(&e);
  while (!stack.empty()) {
    const RExpr* n = stack.back();
    stack.pop_back();
    if (is_homotopy_call(*n)) return true;
    // Pushing children from last to first makes the first child the next one popped.
    for (std::size_t i = n->arity(); i-- > 0;) {
      const RExpr& child = rx::child_at(*n, i);
      if (!child.is_leaf()) stack.push_back(&child);
    }
  }
  return false;
}

}  // namespace

bool is_homotopy_call(const RExpr& e) {
  const auto* c = e.get_if<rx::Call>();
  return c != nullptr && c->name == "homotopy" && c->args.size() == 2;
}

bool expr_has_homotopy(const RExpr& e) {
  std::vector<const RExpr*> stack;
  return has_homotopy_on(e, stack);
}

bool has_homotopy_call(const Flat& flat) {
  // The two row lists may differ in length. Index i runs over the longer one, and each access
  // below is guarded by the size of its own list.
  const std::size_t rows = std::max(flat.eqs.size(), flat.folded_eqs.size());
  return steady_fns::any_row(rows, [&](std::size_t i) {
    // One stack per thread is reused from row to row without being shared between threads.
    thread_local std::vector<const RExpr*> stack;
    if (i < flat.eqs.size() && has_homotopy_on(flat.eqs[i], stack)) return true;
    if (i >= flat.folded_eqs.size()) return false;
    // A folded row that is the very tree of its row was answered above.
    if (i < flat.eqs.size() && flat.folded_eqs[i].identity() == flat.eqs[i].identity()) return false;
    return has_homotopy_on(flat.folded_eqs[i], stack);
  });
}

RExpr rewrite_homotopy_expr(const RExpr& e, double lambda) {
  const double rest = 1.0 - lambda;
  // Children arrive already rewritten, so for a nested call kids[0] and kids[1] hold no homotopy
  // call any more.
  return rx::map_postorder<RExpr>(e, [&](const RExpr& node, std::span<RExpr> kids) {
    if (!is_homotopy_call(node)) return rx::with_children(node, kids);
    // At either end the other argument leaves the tree entirely. Multiplying it by zero instead
    // would let an infinite value there turn the row into NaN.
    if (lambda <= 0.0) return std::move(kids[1]);
    if (lambda >= 1.0) return std::move(kids[0]);
    return RExpr::add(RExpr::mul(RExpr::constant(lambda), std::move(kids[0])),
                      RExpr::mul(RExpr::constant(rest), std::move(kids[1])));
  });
}

Flat specialize_homotopy_flat(const Flat& flat, double lambda) {
  Flat out = flat;
  for (auto& row : out.eqs) row = rewrite_homotopy_expr(row, lambda);
  for (auto& row : out.folded_eqs) row = rewrite_homotopy_expr(row, lambda);
  return out;
}

// The snap to 1 avoids a last sliver of a step caused by rounding: 0.9 + 0.0999999999995 gives 1,
// not 0.9999999999995. It also makes the rewrite pick the pure actual argument.
double next_target(double lambda, double h) { return lambda + h < 0.999999999999 ? lambda + h : 1.0; }

// Few iterations lengthen the step and many shorten it, within a cap of 0.5 and a floor of 1e-4.
// For h = 0.1, k = 3 gives 0.15, k = 6 gives 0.115, k = 10 keeps 0.1 and k = 20 gives 0.07.
double step_after(double h, uint32_t k) {
  if (k <= 4) return std::min(1.5 * h, 0.5);
  if (k <= 8) return std::min(1.15 * h, 0.5);
  if (k <= 14) return h;
  return std::max(0.7 * h, 1e-4);
}

double eval_flat_residual_inf(const Flat& flat, std::span<const double> x) {
  const env::ValueEnv values = env::env_at(flat, x, DerivApprox{}, 0.0);
  const kivo_eval::Env ev{values.values, values.derivs, kivo_eval::RuntimeContext::capture(flat.foreign_objects)};
  double worst = 0.0;
  for (const auto& row : flat.eqs) {
    auto v = kivo_eval::eval(row, ev);
    if (!v.ok() || !std::isfinite(*v)) return kInf;
    worst = std::max(worst, std::abs(*v));
  }
  return worst;
}

Result<std::pair<std::vector<double>, uint32_t>, SolveError> solve_homotopy_stage(const Flat& flat,
                                                                                   std::span<const double> x0,
                                                                                   uint64_t maxiters) {
  if (auto checked = init::check_structure(flat); !checked) return err(std::move(checked).error());
  // Only the presence of the variable counts, so an empty value also selects the whole system.
  const bool full_first = std::getenv("KIVO_FULL_SYSTEM") != nullptr || flat.vars.size() >= kFullSystemMin;
  if (!full_first) {
    if (auto solved = causal_attempts(flat, x0, maxiters)) return std::move(*solved);
  }
  auto built = FullProblem::build(flat, false, false);
  if (!built) return err(std::move(built).error());
  const FullProblem& problem = *built;
  const steady_fns::FullSystemFns fns(problem, flat);
  std::vector<double> start;
  start.reserve(problem.unknowns.size());
  // The unknowns are indices into flat.vars. An index past the end of x0 falls back to the
  // variable's start value.
  for (uint32_t u : problem.unknowns) start.push_back(u < x0.size() ? x0[u] : flat.vars[u].start);
  for (bool scaled : {false, true}) {
    Stage r = newton::newton_with_iters(start, fns.residual, newton::PatternRows(fns.pattern), scaled, fns.jacobian,
                                        false, maxiters);
    if (!accepted(r)) continue;
    // Variables that are not unknowns of the whole system keep their x0 value, and the solved ones
    // are written over it by index.
    std::vector<double> out(x0.begin(), x0.end());
    out.resize(flat.vars.size(), 0.0);
    for (std::size_t c = 0; c < problem.unknowns.size(); ++c) out[problem.unknowns[c]] = r->first[c];
    return std::pair<std::vector<double>, uint32_t>(std::move(out), r->second);
  }
  return err(SolveError(SolveError::NoConvergence{maxiters, kInf, x0.size(), std::numeric_limits<double>::quiet_NaN()}));
}

Result<HomotopyResult, SolveError> solve_language_homotopy(const Flat& flat, std::span<const double> u0,
                                                           const LanguageHomotopyOptions& options) {
  if (u0.size() != flat.vars.size())
    return err(structure(fmt::format("{}: u0.len()={} != vars.len()={}", kName, u0.size(), flat.vars.size())));
  for (std::size_t i = 0; i < u0.size(); ++i)
    if (!std::isfinite(u0[i])) return err(structure(fmt::format("{}: non-finite u0[{}] = {}", kName, i, plain(u0[i]))));
  if (options.maxiters < 1) return err(structure(fmt::format("{}: maxiters must be >= 1", kName)));
  // Written as !(exponent > 0) so that NaN is rejected along with zero and negative values.
  if (const auto* p = std::get_if<HomotopySchedule::Power>(&options.schedule.v))
    if (!(p->exponent > 0.0) || !std::isfinite(p->exponent))
      return err(structure(
          fmt::format("{}: HomotopySchedule::Power exponent={} must be positive finite", kName, plain(p->exponent))));

  auto lowered = kivo_structure::lowering::lower_impl(flat);
  if (!lowered) return err(structure(kivo_structure::lowering::to_text(lowered.error())));
  const Flat& low = lowered->flat;
  // Kept for the whole run because every exit, including those with λ below 1, reports the
  // residual of this model.
  const Flat actual = specialize_homotopy_flat(low, 1.0);
  const std::vector<double> start = map_start(flat, low, u0);
  const uint64_t maxiters = options.maxiters;

  HomotopyResult out;
  double lambda = 0.0;
  auto first = solve_homotopy_stage(specialize_homotopy_flat(low, 0.0), start, maxiters);
  if (!first) {
    // The simplified equations alone may leave an unknown undetermined. A small λ brings the
    // actual equations in and can make the system solvable.
    lambda = 0.001;
    first = solve_homotopy_stage(specialize_homotopy_flat(low, lambda), start, maxiters);
  }
  if (!first) {
    out.x = start;
    out.residual_inf = eval_flat_residual_inf(actual, start);
    return out;
  }

  std::vector<double> cur = std::move(first->first);
  std::optional<std::vector<double>> prev;
  out.path.push_back(cur);
  out.lambdas.push_back(lambda);
  out.stage_iters.push_back(first->second);
  double lambda_prev = lambda;
  const uint64_t steps = std::max<uint64_t>(options.steps, 1);
  // The first step lies between 0.05 and 0.25: 20 steps give 0.05, 10 give 0.1, and 1 gives 0.25.
  double h = std::min(0.25, std::max(0.05, 1.0 / static_cast<double>(steps)));
  // Limits accepted and failed attempts together: 320 for 20 steps, and never fewer than 128.
  const uint64_t budget = std::max<uint64_t>(16 * steps, 128);
  uint64_t attempts = 0;

  while (lambda < 0.999999999999999) {
    const double target = next_target(lambda, h);
    const Flat stage_model = specialize_homotopy_flat(low, target);
    std::optional<Stage> solved;
    if (prev && lambda - lambda_prev > 1e-14) {
      // Extends the line through the last two solutions to the target. With λ going 0, 0.05 and
      // target 0.125, r is 1.5, so the guess is cur + 1.5·(cur − prev). The check above keeps the
      // divisor away from zero.
      const double r = (target - lambda) / (lambda - lambda_prev);
      std::vector<double> guess(cur);
      const std::size_t n = std::min(cur.size(), prev->size());
      for (std::size_t i = 0; i < n; ++i) guess[i] = cur[i] + (cur[i] - (*prev)[i]) * r;
      if (env::all_finite(guess)) {
        solved = solve_homotopy_stage(stage_model, guess, maxiters);
        // A failed solve from the extrapolated guess is discarded, so the same target is tried
        // again from cur before the step is halved.
        if (!solved->ok()) solved.reset();
      }
    }
    if (!solved) solved = solve_homotopy_stage(stage_model, cur, maxiters);

    if (solved->ok()) {
      const uint32_t k = (*solved)->second;
      // prev and lambda_prev must take the old values before cur and lambda are overwritten, or
      // the next extrapolation would have no distance to work with.
      prev = std::move(cur);
      lambda_prev = lambda;
      cur = std::move((*solved)->first);
      lambda = target;
      out.path.push_back(cur);
      out.lambdas.push_back(target);
      out.stage_iters.push_back(k);
      if (target >= 0.999999999999999) {
        out.final_index = out.path.size() - 1;
        break;
      }
      h = step_after(h, k);
    } else {
      // λ and cur stay put, so the next pass aims at a nearer target from the same solution.
      // Starting at h = 0.05, nine failures in a row bring it to about 9.8e-5 and end the run.
      h *= 0.5;
      if (h < 1e-4) {
        out.residual_inf = eval_flat_residual_inf(actual, cur);
        out.x = std::move(cur);
        return out;
      }
    }
    // Running out of attempts leaves final_index empty, which makes the result unconverged below.
    if (++attempts >= budget) break;
  }

  // The residual has to be computed before cur is moved into the result.
  out.residual_inf = eval_flat_residual_inf(actual, cur);
  out.x = std::move(cur);
  out.converged = out.final_index.has_value() && std::isfinite(out.residual_inf);
  return out;
}

}  // namespace kivo_solve::solve::lang_homotopy
