// Component Newton solve: pattern, templates and the symbolic LU analysis
// are built once; each step evaluates the template partials and refactors.
#include "kivo_structure/component.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "kivo_core/num_format.hpp"
#include "kivo_flat/diff/template.hpp"
#include "kivo_numeric/sparse_lu.hpp"

namespace kivo_structure::component {

using kivo_flat::flat::types::VarRole;

std::string eval_error_debug(const kivo_eval::EvalError& e) {
  using K = kivo_eval::EvalError::Kind;
  // The preset name covers a kind value that matches no case, since the switch has no default.
  std::string_view name = "UnknownFunction";
  switch (e.kind) {
    case K::UnknownFunction: name = "UnknownFunction"; break;
    case K::OpaqueDerivative: name = "OpaqueDerivative"; break;
    case K::Extern: name = "Extern"; break;
    case K::PfoBodyExpr: name = "PfoBodyExpr"; break;
    case K::Property: name = "Property"; break;
    case K::BuiltinDomain: name = "BuiltinDomain"; break;
  }
  std::string out(name);
  out += "(\"";
  // Quotes and backslashes get a leading backslash, so the text cannot end the quoted part early:
  // a"b is written as a\"b.
  for (char c : e.text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

// These positions fix the column order for the whole solve: entry k is the place in `vars` of the
// unknown held in x[k]. Discrete variables are left out because they keep their start value.
std::vector<std::size_t> solve_columns(const Flat& flat) {
  std::vector<std::size_t> cols;
  for (std::size_t i = 0; i < flat.vars.size(); ++i)
    if (flat.vars[i].role != VarRole::Discrete) cols.push_back(i);
  return cols;
}

// The result is indexed by symbol id, not by column. A symbol that is neither a parameter nor a
// variable keeps 0.0, and an id beyond the symbol table is ignored. When a symbol turns up in more
// than one source the last write counts, so discrete start values win over parameters. A short x
// leaves the remaining columns at zero.
std::vector<double> values_of(const Flat& flat, std::span<const std::size_t> columns,
                              std::span<const double> x) {
  std::vector<double> v(flat.symbols.size(), 0.0);
  auto put = [&](kivo_core::SymId s, double val) {
    if (s.value < v.size()) v[s.value] = val;
  };
  for (const auto& [s, val] : flat.params) put(s, val);
  for (std::size_t k = 0; k < columns.size() && k < x.size(); ++k) put(flat.vars[columns[k]].sym, x[k]);
  for (const auto& var : flat.vars)
    if (var.role == VarRole::Discrete) put(var.sym, var.start);
  return v;
}

namespace {

// Evaluates the folded rows into a buffer owned by the caller, so the line search can reuse one
// vector for all its trials. On an error `out` already has its new size but is only partly
// refreshed, so its contents must not be used.
kivo_core::Result<void, std::string> residual_into(const Flat& flat, std::span<const std::size_t> columns,
                                                   std::span<const double> x, std::span<const double> derivs,
                                                   std::vector<double>& out) {
  const std::vector<double> vals = values_of(flat, columns, x);
  const kivo_eval::Env env{vals, derivs, kivo_eval::RuntimeContext::capture(flat.foreign_objects)};
  out.resize(flat.folded_eqs.size());
  for (std::size_t i = 0; i < flat.folded_eqs.size(); ++i) {
    auto r = kivo_eval::eval(flat.folded_eqs[i], env);
    if (!r) return kivo_core::err("residual: " + eval_error_debug(r.error()));
    out[i] = r.value();
  }
  return {};
}

}  // namespace

kivo_core::Result<std::vector<double>, std::string> residual(const Flat& flat,
                                                             std::span<const std::size_t> columns,
                                                             std::span<const double> x) {
  // One zero per symbol, which is how every time derivative comes to count as zero.
  const std::vector<double> derivs(flat.symbols.size(), 0.0);
  std::vector<double> out;
  auto r = residual_into(flat, columns, x, derivs, out);
  if (!r) return kivo_core::err(std::move(r).error());
  return out;
}

double residual_norm(std::span<const double> r) {
  double m = 0.0;
  for (double v : r) {
    // The check has to come before std::max, because std::max(m, NaN) returns m and would silently
    // drop the NaN.
    if (std::isnan(v)) return v;
    m = std::max(m, std::fabs(v));
  }
  return m;
}

// Succeeds with the unknowns in solve_columns order, the number of linear steps taken and the
// final residual norm. Every failure comes back as text: a non-square model, an evaluation or LU
// error, a non-finite step, a stalled line search or the step limit.
kivo_core::Result<ComponentSolution, std::string> component_solve(const Flat& flat) {
  const std::vector<std::size_t> columns = solve_columns(flat);
  const std::size_t n = columns.size();
  // The later loops read f[k] for every k below n, and f has one entry per folded row, so the two
  // counts must agree before anything is built.
  if (n != flat.folded_eqs.size())
    return kivo_core::err(fmt::format("not square: {} unknowns vs {} equations", n, flat.folded_eqs.size()));

  // Only solved unknowns get a column. Parameters and discrete symbols are not found here, so they
  // drop out of the incidence and act as constants in the Jacobian.
  std::unordered_map<kivo_core::SymId, std::size_t> colmap;
  for (std::size_t k = 0; k < n; ++k) colmap[flat.vars[columns[k]].sym] = k;
  std::vector<std::vector<std::size_t>> incidence(flat.eqs.size());
  for (std::size_t r = 0; r < flat.eqs.size(); ++r) {
    auto& row = incidence[r];
    flat.eqs[r].for_each_sym([&](kivo_core::SymId s) {
      auto it = colmap.find(s);
      if (it != colmap.end()) row.push_back(it->second);
    });
    // Sorting and removing duplicates gives each column at most once per row, in ascending order,
    // so the pattern holds one position per matrix entry.
    std::sort(row.begin(), row.end());
    row.erase(std::unique(row.begin(), row.end()), row.end());
  }
  const auto plan = kivo_flat::diff::templates::build_template_plan(flat, incidence, columns);

  std::vector<kivo_numeric::sparse_lu::Position> pattern;
  for (std::size_t r = 0; r < incidence.size(); ++r)
    for (std::size_t c : incidence[r]) pattern.push_back({r, c});
  auto lu_r = kivo_numeric::sparse_lu::SparseLu::new_with_ordering(n, pattern, false);
  if (!lu_r) return kivo_core::err("sparse LU: " + lu_r.error());
  auto lu = std::move(lu_r).value();

  std::vector<double> x(n);
  for (std::size_t k = 0; k < n; ++k) x[k] = flat.vars[columns[k]].start;
  // At an all-zero point the partials of a product such as x*y vanish, so the start moves to 0.1
  // everywhere. One non-zero start is enough to keep all start values as given, including the
  // zeros.
  if (std::all_of(x.begin(), x.end(), [](double v) { return v == 0.0; })) std::fill(x.begin(), x.end(), 0.1);

  const std::vector<double> derivs(flat.symbols.size(), 0.0);
  std::vector<double> f, trial_f, trial(n), rhs(n);
  {
    auto r = residual_into(flat, columns, x, derivs, f);
    if (!r) return kivo_core::err(std::move(r).error());
  }
  double norm = residual_norm(f);
  // The tolerance is fixed from the starting residual and does not shrink later: a start norm of 0
  // gives 1e-10, a norm of 999 gives 1e-7. A NaN norm makes it NaN, and the comparison below is
  // then false.
  const double tol = 1e-10 * (1.0 + norm);
  std::vector<kivo_numeric::Triplet> triplets;
  triplets.reserve(pattern.size());
  for (std::size_t steps = 0;;) {
    // Tested before any linear solve, so a start that is already a root returns with zero steps.
    if (tol > norm) return ComponentSolution{std::move(x), steps, norm};
    const std::vector<double> vals = values_of(flat, columns, x);
    triplets.clear();
    for (std::size_t k = 0; k < n; ++k) {
      auto row = plan.eval_row(k, vals);
      if (!row) return kivo_core::err("eval: " + eval_error_debug(row.error()));
      for (const auto& [c, v] : row.value()) triplets.push_back({k, c, v});
    }
    // The Newton step dx solves J * dx = -f, with f belonging to the current x.
    for (std::size_t k = 0; k < n; ++k) rhs[k] = -f[k];
    auto dx_r = lu.solve(triplets, rhs);
    if (!dx_r) return kivo_core::err("LU solve: " + dx_r.error());
    const std::vector<double>& dx = dx_r.value();
    ++steps;
    // A non-finite entry would make every trial below non-finite too, so it is reported here
    // instead of as a stall.
    if (std::any_of(dx.begin(), dx.end(), [](double v) { return !std::isfinite(v); }))
      return kivo_core::err(std::string("non-finite Newton step"));
    bool accepted = false;
    double factor = 1.0;
    const std::size_t m = std::min(x.size(), dx.size());
    // Tries the full step first, then halves it, down to 1/2048 at the twelfth trial. For x^0.2 at
    // x = 1 the step is -5, so the trials are -4, -1.5, -0.25 and then 0.375, the first with a
    // real value.
    for (int t = 0; t < 12; ++t, factor *= 0.5) {
      trial = x;
      for (std::size_t i = 0; i < m; ++i) trial[i] = x[i] + factor * dx[i];
      auto r = residual_into(flat, columns, trial, derivs, trial_f);
      if (!r) return kivo_core::err(std::move(r).error());
      const double tn = residual_norm(trial_f);
      // Only a strict decrease is accepted. A NaN or infinite trial just leads to a smaller step,
      // whereas an evaluation error above ends the solve.
      if (std::isfinite(tn) && tn < norm) {
        // Both swaps belong together: f must remain the residual at x, since the next right-hand
        // side is built from it without a new evaluation.
        std::swap(x, trial);
        std::swap(f, trial_f);
        norm = tn;
        accepted = true;
        break;
      }
    }
    if (!accepted) return kivo_core::err(fmt::format("Newton stalled at residual {}", kivo_core::Sci{norm, 3}));
    if (steps == 100)
      return kivo_core::err(fmt::format("no convergence after {} iterations (residual {})", 100, kivo_core::Sci{norm, 3}));
  }
}

}  // namespace kivo_structure::component
