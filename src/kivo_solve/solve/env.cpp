// Value environments, pre-value substitution and symbol lists.
#include "kivo_solve/solve/env.hpp"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "kivo_eval/eval.hpp"

namespace kivo_solve::solve::env {

using namespace kivo_core::rexpr;

// This is the coefficient of x[i] in state_derivative, so the two must change together. For h =
// h_prev = 0.5, r is 1 and the factor is 3 / (2 * 0.5) = 3.
double DerivApprox::shift() const {
  if (const auto* be = std::get_if<BackwardEuler>(&v)) return 1.0 / be->h;
  if (const auto* b2 = std::get_if<Bdf2>(&v)) {
    const double r = b2->h / b2->h_prev;
    return (2 * r + 1) / ((r + 1) * b2->h);
  }
  return 0.0;
}

// Later writes win: an unknown replaces a parameter of the same symbol, and the time replaces
// both. Symbols that get no value stay 0.
ValueEnv env_at(const Flat& flat, std::span<const double> x, const DerivApprox& approx, double t) {
  const size_t n = flat.symbols.size();
  ValueEnv env{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
  for (const auto& [sym, value] : flat.params) env.values[sym.index()] = value;
  // x may be shorter than the list of unknowns; those beyond its end keep their parameter value or
  // 0.
  const size_t m = std::min(x.size(), flat.vars.size());
  for (size_t i = 0; i < m; ++i) env.values[flat.vars[i].sym.index()] = x[i];
  if (flat.time) env.values[flat.time->index()] = t;
  if (std::holds_alternative<DerivApprox::None>(approx.v)) return env;
  for (size_t i = 0; i < flat.vars.size(); ++i) {
    // Derivatives of unknowns that are not states stay 0. Under a rule other than None, x and the
    // rule's lists must reach every state's index, as they are read without a bounds check.
    if (flat.vars[i].role != kivo_flat::flat::types::VarRole::State) continue;
    env.derivs[flat.vars[i].sym.index()] = state_derivative(approx, x, i);
  }
  return env;
}

// The second-order weights allow for unequal steps and sum to 0, so a constant history gives
// derivative 0. With r = 1 they are 1.5, -2 and 0.5; values 3, 2, 1 and h = 0.5 give (4.5 - 4 +
// 0.5) / 0.5 = 2.
double state_derivative(const DerivApprox& approx, std::span<const double> x, size_t i) {
  if (const auto* be = std::get_if<DerivApprox::BackwardEuler>(&approx.v)) return (x[i] - be->prev[i]) / be->h;
  if (const auto* b2 = std::get_if<DerivApprox::Bdf2>(&approx.v)) {
    const double r = b2->h / b2->h_prev;
    return (x[i] * (2 * r + 1) / (r + 1) - b2->prev[i] * (r + 1) + b2->prev2[i] * r * r / (r + 1)) / b2->h;
  }
  return 0.0;
}

kivo_core::Result<RExpr, SolveError> substitute_pre_at(const Flat& flat, const RExpr& e, std::span<const double> x,
                                                       double t) {
  // The value table is built at the first pre() met: most rows have none,
  // and a table per row would make a pass over all rows quadratic.
  std::optional<ValueEnv> venv;
  std::optional<kivo_eval::Env> eval_env;
  // Post-order rewrite on an explicit stack; children are visited left to
  // right, so the first failing pre() in written order is the one reported.
  // A pre() call is evaluated whole and its argument is never descended into.
  struct Frame {
    const RExpr* node;
    // Index of the next child to visit; once it reaches the arity, the results of the children are
    // complete.
    size_t next;
  };
  std::vector<Frame> work{{&e, 0}};
  std::vector<RExpr> results;
  while (!work.empty()) {
    Frame& top = work.back();
    const RExpr& node = *top.node;
    // The name must match exactly, so a call to "Pre" is rebuilt like an ordinary call.
    if (const auto* c = node.get_if<Call>(); c && c->name == "pre") {
      if (c->args.size() != 1)
        return kivo_core::err(SolveError(SolveError::Structure{fmt::format(
            "pre expects exactly one argument in an event equation (got {})", c->args.size())}));
      if (!venv) {
        venv = env_at(flat, x, DerivApprox{}, t);
        eval_env.emplace(kivo_eval::Env{venv->values, venv->derivs,
                                        kivo_eval::RuntimeContext::capture(flat.foreign_objects)});
      }
      auto v = kivo_eval::eval(c->args[0], *eval_env);
      if (!v.ok()) return kivo_core::err(SolveError(SolveError::Eval{std::move(v).error()}));
      results.push_back(RExpr::constant(*v));
      work.pop_back();
      continue;
    }
    const size_t arity = node.arity();
    if (top.next < arity) {
      // The counter advances before the push, because push_back may move the frames and leave
      // `top` dangling. The child pointer refers to the expression tree and stays valid.
      const RExpr* child = &child_at(node, top.next++);
      work.push_back({child, 0});
      continue;
    }
    // The children's results are the last `arity` entries, in written order. They are replaced by
    // the one rebuilt node, so the root's result is all that remains at the end.
    const size_t base = results.size() - arity;
    RExpr rebuilt = arity == 0 ? node : with_children(node, std::span<RExpr>(results.data() + base, arity));
    results.resize(base);
    results.push_back(std::move(rebuilt));
    work.pop_back();
  }
  return std::move(results.back());
}

void walk(const RExpr& e, std::vector<SymId>& out) {
  // Pre-order, children pushed last-first so they are met first-first.
  std::vector<const RExpr*> stack{&e};
  while (!stack.empty()) {
    const RExpr* n = stack.back();
    stack.pop_back();
    switch (n->kind()) {
      case Kind::Const:
      case Kind::Bool:
        break;
      case Kind::Sym:
        out.push_back(n->get_if<Sym>()->sym);
        break;
      case Kind::Der:
        out.push_back(n->get_if<Der>()->sym);
        break;
      // The symbol of differentiation comes before the arguments: the derivative of f(x, z) with
      // respect to y yields y, x, z.
      case Kind::OpaqueDerivative: {
        const auto* o = n->get_if<OpaqueDerivative>();
        out.push_back(o->sym);
        for (size_t i = o->args.size(); i-- > 0;) stack.push_back(&o->args[i]);
        break;
      }
      default:
        for (size_t i = n->arity(); i-- > 0;) stack.push_back(&child_at(*n, i));
        break;
    }
  }
}

std::vector<SymId> vars_of(const RExpr& e) {
  std::vector<SymId> out;
  walk(e, out);
  return out;
}

// An empty list counts as finite.
bool all_finite(std::span<const double> v) {
  for (double d : v)
    if (!std::isfinite(d)) return false;
  return true;
}

}  // namespace kivo_solve::solve::env

namespace kivo_solve::solve::ddm {
double norm2(std::span<const double> v) {
  double s = 0.0;
  for (double d : v) s += d * d;
  return std::sqrt(s);
}
}  // namespace kivo_solve::solve::ddm
