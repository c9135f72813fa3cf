// Causal Newton solve and its optional Jacobian check.
#include "kivo_solve/solve/causal_newton.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "kivo_core/num_format.hpp"
#include "kivo_core/sink.hpp"
#include "kivo_solve/solve/newton.hpp"
#include "kivo_solve/solve/symbolic/symjac.hpp"

namespace kivo_solve::solve::causal {

using kivo_core::err;
using kivo_core::Result;

namespace {

// Compares the symbolic Jacobian at x0 with forward differences.
Result<void, SolveError> jacobian_check(const Flat& flat, const Causal& causal, const symbolic::SymJac& jac,
                                        const std::vector<double>& x0, std::span<const double> base,
                                        const DerivApprox& approx, double t) {
  // An empty optional means there is no dense symbolic Jacobian to compare; the check is then
  // skipped and counts as passed.
  auto dense = jac.dense(x0, 1.0, 0.0);
  if (!dense) return {};
  if (!dense->ok()) return err(std::move(*dense).error());
  const auto& j = **dense;
  auto r0 = causal.eval(flat, x0, base, approx, t);
  if (!r0) return err(std::move(r0).error());
  const auto& f0 = r0->second;
  kivo_core::sink::linef("[jac] rows={} cols={}", f0.size(), x0.size());
  std::vector<double> xp = x0;
  for (std::size_t c = 0; c < x0.size(); ++c) {
    // The added 1 keeps the step nonzero at x = 0: it is 1e-7 there and 3e-7 at x = 2.
    const double h = (std::abs(x0[c]) + 1.0) * 1e-7;
    xp[c] = x0[c] + h;
    auto rp = causal.eval(flat, xp, base, approx, t);
    // Restored by copying, not by subtracting h, so that no rounding is left behind and the next
    // column again differs from x0 in one entry only.
    xp[c] = x0[c];
    if (!rp) return err(std::move(rp).error());
    const auto& fp = rp->second;
    // The row count is capped by all three sizes, so a shape mismatch cannot read past the end of
    // a vector.
    for (std::size_t i = 0; i < std::min(j.size(), f0.size()) && i < fp.size(); ++i) {
      const double fd = (fp[i] - f0[i]) / h;
      const double sym = c < j[i].size() ? j[i][c] : 0.0;
      // The tolerance is absolute near zero and relative for large slopes: 1e-4 at fd = 0, 1e-2 at
      // fd = 99.
      if (std::abs(fd - sym) > (std::abs(fd) + 1.0) * 1e-4) {
        const std::string roweq =
            i < causal.residual_rows.size() ? fmt::format("Some({})", causal.residual_rows[i]) : "None";
        kivo_core::sink::linef("[jac] row {} col {}: symbolic {} fd {}  roweq={}", i, c, kivo_core::Sci{sym, 6},
                               kivo_core::Sci{fd, 6}, roweq);
      }
    }
  }
  // Mismatches are only printed. The check fails solely when an evaluation fails, so a wrong entry
  // does not stop the solve.
  return {};
}

}  // namespace

// Newton iterates on the torn unknowns alone, while `start` stays the base vector from which each
// evaluation fills in the full set of values. Entry i of x0, of the bounds and of the Jacobian
// columns therefore means unknown causal.torn[i].
Result<std::vector<double>, SolveError> newton_causal_opts(const Flat& flat, const Causal& causal,
                                                           std::span<const double> start, const DerivApprox& approx,
                                                           double t, bool scaled) {
  std::vector<double> x0;
  x0.reserve(causal.torn.size());
  for (uint32_t k : causal.torn) {
    if (k >= start.size())
      return err(SolveError(SolveError::Structure{fmt::format(
          "causal Newton: start vector holds {} values, torn unknown at position {}", start.size(), k)}));
    x0.push_back(start[k]);
  }
  // `inc` may refer to storage owned by `cow`, so `cow` has to stay alive for as long as `inc` is
  // read.
  const IncidenceCow cow = causal.incidence_cow(flat);
  const auto& inc = incidence_of(cow);
  const auto pattern = kivo_numeric::RowLists::of(inc);

  // Built once from the start vector; the optional check and the solver callback below share this
  // object.
  const auto jac = symbolic::SymJac::build(flat, causal, start, approx, t);
  // Only the presence of the variable counts, so an empty value also turns the check on.
  if (std::getenv("KIVO_JAC_CHECK")) {
    auto checked = jacobian_check(flat, causal, jac, x0, start, approx, t);
    if (!checked) return err(std::move(checked).error());
  }

  std::vector<newton::Bound> bounds;
  if (!flat.bounds.empty()) {
    bounds.reserve(causal.torn.size());
    for (uint32_t k : causal.torn) {
      // An unknown without bounds still gets a default entry, which keeps the list aligned with
      // causal.torn.
      const auto* b = k < flat.vars.size() ? flat.bounds.get(flat.vars[k].sym) : nullptr;
      bounds.push_back(b ? newton::Bound{b->first, b->second} : newton::Bound{});
    }
  }

  newton::NewtonResidualFn residual = [&](std::span<const double> x) {
    return causal.eval(flat, x, start, approx, t);
  };
  newton::NewtonJacobianFn jacobian =
      [&](std::span<const double> x) -> Result<std::optional<std::vector<newton::Triplet>>, SolveError> {
    auto tr = jac.triplets(x, 1.0, 0.0);
    // No triplets is a success with an empty optional, kept distinct from an evaluation error,
    // which ends in the error branch below.
    if (!tr) return std::optional<std::vector<newton::Triplet>>();
    if (!tr->ok()) return err(std::move(*tr).error());
    std::vector<newton::Triplet> out;
    out.reserve((*tr)->size());
    for (const auto& [r, c, v] : **tr) out.push_back({r, c, v});
    return std::optional<std::vector<newton::Triplet>>(std::move(out));
  };
  auto solved = newton::newton_with_bounds(
      std::move(x0), residual, newton::PatternRows(pattern), scaled, jacobian, false,
      bounds.empty() && flat.bounds.empty() ? std::nullopt : std::optional<newton::Bounds>(newton::Bounds(bounds)));
  if (solved) return solved;
  SolveError e = std::move(solved).error();
  // The solver numbers rows by residual position, so names need a second lookup: with
  // residual_rows = {0, 3}, row 1 is named after equation 3. An index out of range at either stage
  // gives an empty name.
  return err(std::move(e).with_row_names([&](uint64_t k) -> std::optional<std::string> {
    if (k >= causal.residual_rows.size() || causal.residual_rows[k] >= flat.eqs.size()) return std::string();
    return flat.eqs[causal.residual_rows[k]].render(flat.symbols);
  }));
}

Result<std::vector<double>, SolveError> newton_causal(const Flat& flat, const Causal& causal,
                                                      std::span<const double> start, const DerivApprox& approx,
                                                      double t) {
  return newton_causal_opts(flat, causal, start, approx, t, false);
}

}  // namespace kivo_solve::solve::causal
