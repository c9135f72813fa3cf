/*
 * Solves one steady model repeatedly while its parameters change. create lowers the model, builds
 * the problem and fills two indexes: name to symbol, and parameter to the rows mentioning it.
 * set_param follows them from name to rows, stores the value in both the problem and the lowered
 * model, then refolds rows before the problem rebuilds from them. solve picks a start and hands it
 * to solve_from, which records the result when Newton converges.
 */
#include "kivo_solve/solve/reuse.hpp"

#include <limits>

#include "kivo_flat/flat/fold_params.hpp"
#include "kivo_solve/solve/init.hpp"
#include "kivo_solve/solve/newton.hpp"
#include "kivo_solve/solve/steady_fns.hpp"
#include "kivo_structure/lowering.hpp"

namespace kivo_solve::solve::reuse {

using kivo_core::err;
using kivo_core::Result;
namespace fold = kivo_flat::flat::fold_params;

// With 10 rows the limit is 40: 7 rows × 6 parameters = 42 rebuilds everything, 6 × 6 = 36 does
// not.
bool full_rebuild(uint64_t rows, uint64_t params, uint64_t eqs) {
  uint64_t product = 0;
  if (__builtin_mul_overflow(rows, params, &product)) return true;
  uint64_t limit = 0;
  // Here the product fits in 64 bits while 4 × eqs does not, so the product is certainly the
  // smaller.
  if (__builtin_mul_overflow(eqs, uint64_t{4}, &limit)) return false;
  return product > limit;
}

Result<ReusableSteady, SolveError> ReusableSteady::create(const Flat& flat) {
  auto lowered = kivo_structure::lowering::lower_impl(flat);
  if (!lowered)
    return err(SolveError(SolveError::Structure{kivo_structure::lowering::to_text(lowered.error())}));
  ReusableSteady s;
  s.lowered = std::move(lowered->flat);
  if (auto c = init::check_structure(s.lowered); !c) return err(std::move(c).error());
  auto problem = FullProblem::build(s.lowered, false, false);
  if (!problem) return err(std::move(problem).error());
  s.problem = std::move(*problem);

  const auto& symbols = s.lowered.symbols;
  s.name_index.reserve(symbols.size());
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const SymId id(static_cast<uint32_t>(i));
    std::string name;
    for (const auto& part : symbols.path(id)) {
      if (!name.empty()) name += "__";
      name += part;
    }
    // Where two paths join to the same text, the later symbol keeps the name.
    s.name_index.insert_or_assign(std::move(name), id);
  }
  for (const auto& v : s.lowered.vars) s.unknown_syms.insert(v.sym);
  for (uint32_t i = 0; i < s.lowered.eqs.size(); ++i) {
    s.lowered.eqs[i].for_each_sym([&](SymId sym) {
      if (s.lowered.params.get(sym) == nullptr) return;
      auto& rows = s.param_rows[sym];
      // Rows are visited in ascending order, so comparing with the last entry is enough to store a
      // row once even if it repeats the parameter.
      if (rows.empty() || rows.back() != i) rows.push_back(i);
    });
  }
  return s;
}

bool ReusableSteady::set_param(std::string_view flat_name, double value) {
  if (name_index.empty()) return false;
  auto it = name_index.find(std::string(flat_name));
  if (it == name_index.end()) return false;
  const SymId sym = it->second;
  if (sym.index() < problem.base_values.size()) problem.base_values[sym.index()] = value;
  // Must precede the folding below, which reads the values from lowered.params.
  lowered.params.insert_or_assign(sym, value);
  auto rows = param_rows.find(sym);
  if (rows == param_rows.end()) return true;
  if (full_rebuild(rows->second.size(), lowered.params.size(), lowered.eqs.size())) {
    fold::fold_known_params(lowered);
    problem.rebuild_all_sym(lowered);
    return true;
  }
  // Each row is folded with the parameters it mentions only, so the cost
  // follows the row, not the parameter count.
  kivo_flat::flat::types::OrderedMap<SymId, double> mentioned;
  for (uint32_t r : rows->second) {
    mentioned.clear();
    lowered.eqs[r].for_each_sym([&](SymId p) {
      if (const double* v = lowered.params.get(p)) mentioned.insert_or_assign(p, *v);
    });
    // Folding restarts from the unfolded row, so it needs the current value of every parameter in
    // that row, not just the changed one.
    lowered.folded_eqs[r] = fold::fold_known_params_one(lowered.eqs[r], mentioned, unknown_syms);
  }
  // Runs after the loop, once all affected folded rows hold the new value.
  problem.rebuild_rows_sym(lowered, rows->second);
  return true;
}

Result<std::optional<std::vector<double>>, SolveError> ReusableSteady::solve_from(std::span<const double> start) {
  if (start.size() != problem.unknowns.size())
    return err(SolveError(SolveError::NotSquare{problem.unknowns.size(), start.size()}));
  const steady_fns::FullSystemFns fns(problem, lowered);
  auto r = newton::newton_with_iters(std::vector<double>(start.begin(), start.end()), fns.residual,
                                     newton::PatternRows(fns.pattern), false, fns.jacobian, false,
                                     newton::NEWTON_MAX_ITERS);
  if (!r) {
    // Non-convergence is a successful call with an empty result; last_solution and last_iters keep
    // their earlier values.
    if (r.error().is<SolveError::NoConvergence>()) return std::optional<std::vector<double>>();
    return err(std::move(r).error());
  }
  last_iters = r->second;
  // Copied before the next statement moves the vector out.
  last_solution = r->first;
  return std::optional<std::vector<double>>(std::move(r->first));
}

Result<std::optional<std::vector<double>>, SolveError> ReusableSteady::solve() {
  // A copy, so the span passed on does not refer to last_solution, which solve_from overwrites.
  const std::vector<double> start = last_solution ? *last_solution : problem.x0;
  return solve_from(start);
}

}  // namespace kivo_solve::solve::reuse
