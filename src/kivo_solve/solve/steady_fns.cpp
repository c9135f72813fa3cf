#include "kivo_solve/solve/steady_fns.hpp"

#include "kivo_solve/solve/homotopy.hpp"

namespace kivo_solve::solve::steady_fns {

using kivo_core::Result;

kivo_numeric::RowLists pattern_rows(const std::vector<std::vector<uint32_t>>& incidence) {
  return homotopy::detail::pattern_rows(incidence);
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
    if (!r) return std::optional<std::vector<newton::Triplet>>();
    if (!r->ok()) return kivo_core::err(std::move(*r).error());
    return std::optional<std::vector<newton::Triplet>>(std::move(out));
  };
}

newton::NewtonResidualFn causal_residual(const Causal& causal, const Flat& flat, std::span<const double> base) {
  return [&causal, &flat, base](std::span<const double> t) { return causal.eval(flat, t, base, DerivApprox{}, 0.0); };
}

newton::NewtonJacobianFn causal_jacobian(const symbolic::SymJac& jac) {
  return [&jac](std::span<const double> t) { return homotopy::detail::jacobian_answer(jac.triplets(t, 1.0, 0.0)); };
}

FullSystemFns::FullSystemFns(const FullProblem& problem, const Flat& flat)
    : pattern(problem.incidence) {
  values.reserve(flat.symbols.size());
  residual = full_residual(problem, flat, values);
  jacobian = full_jacobian(problem, flat, values);
}

std::vector<double> torn_values(const Causal& causal, std::span<const double> full) {
  std::vector<double> out;
  out.reserve(causal.torn.size());
  for (uint32_t k : causal.torn) out.push_back(k < full.size() ? full[k] : 0.0);
  return out;
}

}  // namespace kivo_solve::solve::steady_fns
