/*
 * Splits the equations and unknowns of a flat system into over-determined, under-determined and
 * sound parts, then tests the start values against their bounds and evaluates the residuals at the
 * start point. The category and the suggestions are derived from these findings. Structural faults
 * outrank bad start values, and both outrank the error passed in, which therefore sets the
 * category only when the checks before it found nothing. Row numbers refer to flat.eqs and column
 * numbers to the structural unknowns, which is how they become text and names.
 */
#include "kivo_solve/solve/diagnose.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "kivo_flat/structure.hpp"
#include "kivo_solve/solve/residual_diag.hpp"
#include "kivo_structure/dm.hpp"

namespace kivo_solve::solve::diagnose {

namespace {

using kivo_core::SymId;

// Several failures share one word, and a kind not tested here, such as Zeno, falls through to
// "other".
std::string category_of_error(const SolveError& e) {
  using E = SolveError;
  if (e.is<E::NotSquare>() || e.is<E::StructurallySingular>()) return "structurally_singular";
  if (e.is<E::NoConvergence>() || e.is<E::NoConvergenceSkipsEvents>()) return "no_convergence";
  if (e.is<E::Singular>()) return "singular_jacobian";
  if (e.is<E::NonFiniteResidual>() || e.is<E::Eval>()) return "non_finite_initial";
  return "other";
}

// The operands are unsigned, so a plain 1 - 2 would wrap to a huge number; this gives 0.
uint64_t excess(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

}  // namespace

AiDiagnosis build_ai_diagnosis(const Flat& flat, const std::optional<SolveError>& error) {
  AiDiagnosis d;
  // Column c in the incidence and in the decomposition means cols[c]; the count of columns passed
  // below is taken from the same list.
  const std::vector<SymId> cols = kivo_flat::structure::structural_unknowns(flat);
  const auto inc32 = kivo_flat::structure::incidence(flat, kivo_flat::structure::column_map(flat));
  std::vector<std::vector<std::size_t>> inc(inc32.size());
  for (std::size_t r = 0; r < inc32.size(); ++r) inc[r].assign(inc32[r].begin(), inc32[r].end());
  const auto dm = kivo_structure::dm::dm_decompose(flat.eqs.size(), cols.size(), inc);
  const auto name_of_col = [&](std::size_t c) { return flat.symbols.dotted(cols[c]); };

  for (std::size_t r : dm.over_eqs) d.over_constrained_equations.push_back({r, flat.eqs[r].render(flat.symbols)});
  for (std::size_t c : dm.under_vars) d.under_constrained_variables.push_back(name_of_col(c));
  if (!dm.over_eqs.empty()) {
    SingularBlockAttribution b;
    b.equations.assign(dm.over_eqs.begin(), dm.over_eqs.end());
    for (std::size_t c : dm.over_vars) b.variables.push_back(name_of_col(c));
    d.singular_blocks.push_back(std::move(b));
  }
  if (!d.under_constrained_variables.empty()) {
    SingularBlockAttribution b;
    b.equations.assign(dm.under_eqs.begin(), dm.under_eqs.end());
    b.variables = d.under_constrained_variables;
    d.singular_blocks.push_back(std::move(b));
  }

  if (!flat.bounds.empty()) {
    for (const auto& v : flat.vars) {
      const auto* b = flat.bounds.get(v.sym);
      if (b == nullptr) continue;
      const double s = v.start;
      // The finite test is needed because NaN compares false with both limits and would pass. The
      // limits themselves are allowed, and an absent one is not checked.
      const bool bad = !std::isfinite(s) || (b->first && s < *b->first) || (b->second && s > *b->second);
      if (bad) d.out_of_bounds_variables.push_back({flat.symbols.dotted(v.sym), s, b->first, b->second});
    }
  }

  std::vector<double> starts;
  starts.reserve(flat.vars.size());
  for (const auto& v : flat.vars) starts.push_back(v.start);
  bool non_finite_start = false;
  for (auto& r : residual_diag::initial_residual_report_at(flat, starts, 8)) {
    const bool finite = std::isfinite(r.residual);
    // Finite residuals up to 1e-3 in size are dropped; NaN and infinity are kept and also raise
    // the flag that can set the category.
    if (finite && !(std::abs(r.residual) > 1e-3)) continue;
    non_finite_start = non_finite_start || !finite;
    if (r.terms.size() > 5) r.terms.resize(5);
    d.bad_initial_values.push_back({r.eq_index, r.residual, std::move(r.expr), std::move(r.terms)});
  }

  d.equations = flat.eqs.size();
  d.unknowns = cols.size();
  // Cast before subtracting, so 1 unknown and 2 equations give -1 instead of wrapping.
  d.dof = static_cast<int64_t>(d.unknowns) - static_cast<int64_t>(d.equations);
  d.structural_rank = dm.matching_size;

  const bool over = !dm.over_eqs.empty();
  const bool under = !d.under_constrained_variables.empty();
  // Having both kinds of block counts as structurally singular even when the totals of equations
  // and unknowns agree.
  if (over) d.category = under ? "structurally_singular" : "over_constrained";
  else if (under) d.category = "under_constrained";
  else if (!d.out_of_bounds_variables.empty()) d.category = "out_of_bounds";
  else if (non_finite_start) d.category = "non_finite_initial";
  else if (error) d.category = category_of_error(*error);
  else d.category = "well_posed";

  if (over) {
    // The advice names at least one equation to remove, while the excess in brackets stays the raw
    // difference.
    const uint64_t e = excess(dm.over_eqs.size(), dm.over_vars.size());
    d.suggestions.push_back(fmt::format(
        "Remove or relax {} redundant equation(s) in the over-constrained block (excess={}).", std::max<uint64_t>(e, 1), e));
  }
  if (under) {
    // For y + z = 1 this is 2 - 1 = 1. The number covers the whole block, though at most five
    // names are listed.
    const uint64_t deficit = excess(d.under_constrained_variables.size(), dm.under_eqs.size());
    std::string names;
    for (std::size_t k = 0; k < std::min<std::size_t>(5, d.under_constrained_variables.size()); ++k) {
      if (k > 0) names += ", ";
      names += d.under_constrained_variables[k];
    }
    d.suggestions.push_back(
        fmt::format("Add {} equation(s) or fix parameter/boundary values for under-constrained variable(s): {}.",
                    std::max<uint64_t>(deficit, 1), names));
  }
  if (!d.out_of_bounds_variables.empty())
    d.suggestions.push_back(fmt::format("Move initial value(s) of {} variable(s) inside their declared [min, max] bounds.",
                                        d.out_of_bounds_variables.size()));
  if (non_finite_start)
    d.suggestions.push_back(
        "One or more equations evaluate to NaN/Inf at the initial guess (often division by zero or sqrt/ln of a "
        "non-positive value); supply positive physical initial values.");
  // The hint is added whatever category was chosen, so an error still shows behind a structural
  // finding.
  if (error) {
    d.suggestions.push_back(failure_hint(*error));
    if (error->is<SolveError::Singular>() || error->is<SolveError::NoConvergence>())
      d.suggestions.push_back(
          "For cross-phase or strongly nonlinear steady states, retry with `kivo solve --ptc` (Pseudo-Transient "
          "Continuation).");
  }
  return d;
}

}  // namespace kivo_solve::solve::diagnose
