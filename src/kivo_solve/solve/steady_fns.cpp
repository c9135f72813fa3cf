/*
 * Scans a model's rows for derivatives and homotopy calls, and wraps residual and Jacobian
 * evaluation as functions for the Newton method. The scan walks each expression tree with an
 * explicit stack, splits large models into row ranges and merges the ranges' findings. The
 * wrappers hold references to the problem, model, causal form or Jacobian they were made from, so
 * those must outlive them. On the whole-system side, residual and Jacobian also write into one
 * caller-owned buffer, so the two must not run at the same time.
 */
#include "kivo_solve/solve/steady_fns.hpp"

#include "kivo_solve/solve/homotopy.hpp"
#include "kivo_solve/solve/lang_homotopy.hpp"

namespace kivo_solve::solve::steady_fns {

using kivo_core::Result;

kivo_numeric::RowLists pattern_rows(const std::vector<std::vector<uint32_t>>& incidence) {
  return homotopy::detail::pattern_rows(incidence);
}

namespace {

namespace rx = kivo_core::rexpr;
using kivo_core::RExpr;

// One row's facts into `facts`: its derivatives when `deriv` is asked for
// (the walk then ends at the first), its homotopy calls.
void note_row(const RExpr& row, bool deriv, RowFacts& facts, std::vector<const RExpr*>& stack) {
  stack.clear();
  stack.push_back(&row);
  while (!stack.empty()) {
    const RExpr& e = *stack.back();
    stack.pop_back();
    const rx::Kind k = e.kind();
    if (k == rx::Kind::Der || k == rx::Kind::OpaqueDerivative) {
      if (deriv) {
        facts.deriv = true;
        return;
      }
    } else if (k == rx::Kind::Call && lang_homotopy::is_homotopy_call(e)) {
      facts.homotopy = true;
      // While derivatives are still sought the walk goes on, since one may sit under this call or
      // in a later branch.
      if (!deriv) return;
    }
    // Children are pushed last to first so that they are popped in their written order.
    for (std::size_t i = e.arity(); i-- > 0;) {
      const RExpr& child = rx::child_at(e, i);
      // Leaves hold nothing to find, except that a Der must get through even where it counts as a
      // leaf.
      if (!child.is_leaf() || (deriv && child.kind() == rx::Kind::Der)) stack.push_back(&child);
    }
  }
}

// The facts of rows from..to-1: the walk of the range ends at its first
// derivative.
RowFacts range_facts(const Flat& flat, std::size_t from, std::size_t to) {
  // Kept per thread so its capacity serves later ranges; an early return from note_row can leave
  // old pointers in it, which the next call clears.
  thread_local std::vector<const RExpr*> stack;
  RowFacts facts;
  for (std::size_t i = from; i < to && !facts.deriv; ++i) {
    if (i < flat.eqs.size()) note_row(flat.eqs[i], true, facts, stack);
    // A homotopy call already found spares the folded row, but the loop continues because a later
    // row may still hold a derivative.
    if (facts.deriv || facts.homotopy || i >= flat.folded_eqs.size()) continue;
    // A folded row that is the very tree of its row was walked above.
    if (i < flat.eqs.size() && flat.folded_eqs[i].identity() == flat.eqs[i].identity()) continue;
    note_row(flat.folded_eqs[i], false, facts, stack);
  }
  return facts;
}

}  // namespace

RowFacts row_facts(const Flat& flat) {
  // A thread costs about what walking this many rows does: a model of a
  // few times kParMin rows is walked on a few threads, not on every one.
  constexpr std::size_t kParMin = 8192, kRanges = 32, kRowsPerThread = 2048;
  // There can be more folded rows than rows, so the longer list sets the range.
  const std::size_t n = std::max(flat.eqs.size(), flat.folded_eqs.size());
  if (n < kParMin) return range_facts(flat, 0, n);
  // The quotient is at least 4 here, as n is 8192 or more; 9000 rows give at most 4 threads.
  const std::size_t threads = std::min(kivo_numeric::par::default_threads(n), n / kRowsPerThread);
  const auto found = kivo_numeric::par::par_map_with_threads(kRanges, 2, threads, [&](std::size_t k) {
    // Neighbouring ranges share their bound, so no row is missed or walked twice: for 9000 rows
    // the first two are 0..280 and 281..561.
    const RowFacts f = range_facts(flat, n * k / kRanges, n * (k + 1) / kRanges);
    return static_cast<uint8_t>((f.deriv ? 1 : 0) | (f.homotopy ? 2 : 0));
  });
  RowFacts facts;
  for (const uint8_t f : found) {
    // A derivative ends its own range only, so once deriv is set, homotopy tells nothing reliable
    // about the whole model.
    facts.deriv = facts.deriv || (f & 1) != 0;
    facts.homotopy = facts.homotopy || (f & 2) != 0;
  }
  return facts;
}

std::vector<double> start_values(const Flat& flat) {
  std::vector<double> out;
  out.reserve(flat.vars.size());
  for (const auto& v : flat.vars) out.push_back(v.start);
  return out;
}

std::vector<double> perturbed(std::span<const double> x) {
  std::vector<double> out(x.begin(), x.end());
  for (double& v : out)
    if (v == 0.0) v = LADDER_PERTURB;
  return out;
}

newton::NewtonResidualFn full_residual(const FullProblem& problem, const Flat& flat, std::vector<double>& buffer) {
  return [&problem, &flat, &buffer](std::span<const double> x) -> Result<newton::StateResidual, SolveError> {
    auto r = problem.eval_residual(flat, x, buffer, newton::reusable_residual());
    if (!r) return kivo_core::err(std::move(r).error());
    // The state is x itself, which the Newton method then reads in place.
    return newton::StateResidual(std::vector<double>(), std::move(*r));
  };
}


newton::NewtonJacobianFn full_jacobian(const FullProblem& problem, const Flat& flat, std::vector<double>& buffer) {
  if (!problem.sym_ok) return {};
  return [&problem, &flat, &buffer](std::span<const double> x)
             -> kivo_core::Result<std::optional<std::vector<newton::Triplet>>, SolveError> {
    std::vector<newton::Triplet> out = newton::reusable_triplet_entries();
    auto r = problem.eval_triplets_into(flat, x, 1.0, 0.0, buffer, out);
    // An empty optional inside a success means that there is no symbolic answer at this point,
    // which differs from the error returned below.
    if (!r) return std::optional<std::vector<newton::Triplet>>();
    if (!r->ok()) return kivo_core::err(std::move(*r).error());
    return std::optional<std::vector<newton::Triplet>>(std::move(out));
  };
}

newton::NewtonResidualFn causal_residual(const Causal& causal, const Flat& flat, std::span<const double> base) {
  // The span is captured, not its values, so the storage behind `base` must stay alive and unmoved
  // while the function is in use.
  return [&causal, &flat, base](std::span<const double> t) { return causal.eval(flat, t, base, DerivApprox{}, 0.0); };
}

newton::NewtonJacobianFn causal_jacobian(const symbolic::SymJac& jac) {
  return [&jac](std::span<const double> t) { return homotopy::detail::jacobian_answer(jac.triplets(t, 1.0, 0.0)); };
}

FullSystemFns::FullSystemFns(const FullProblem& problem, const Flat& flat)
    : pattern(problem.incidence) {
  // This sets capacity only; the buffer stays empty until an evaluation fills it.
  values.reserve(flat.symbols.size());
  residual = full_residual(problem, flat, values);
  jacobian = full_jacobian(problem, flat, values);
}

std::vector<double> torn_values(const Causal& causal, std::span<const double> full) {
  std::vector<double> out;
  out.reserve(causal.torn.size());
  // A torn index past the end of `full` gives 0.0 rather than a read out of range: torn {2, 0}
  // over {5, 7} gives {0, 5}.
  for (uint32_t k : causal.torn) out.push_back(k < full.size() ? full[k] : 0.0);
  return out;
}

}  // namespace kivo_solve::solve::steady_fns
