/*
 * Judges a steady root in stages, from cheap to costly. Size and residual are tested first; then
 * the model is lowered and one tiny DAE step from the declared values gives a reference row. The
 * direct root is compared with that row value by value, and only a runaway value starts a second
 * steady solve from the row. That second root must stay near both the row and the declared values,
 * or the answer is an error.
 */
#include "kivo_engine/roots.hpp"

#include <cmath>
#include <utility>

#include <fmt/core.h>

#include "kivo_core/num_format.hpp"
#include "kivo_solve/solve/reuse.hpp"
#include "kivo_solve/solve/simulate.hpp"
#include "kivo_solve/solve/stats.hpp"
#include "kivo_structure/lowering.hpp"

namespace kivo_engine::roots {

namespace {

using kivo_core::Sci;
using kivo_core::SymId;
using kivo_flat::flat::types::VarRole;

using Answer = kivo_core::Result<std::optional<RootChoice>, std::string>;

Answer stands() { return std::optional<RootChoice>{}; }
Answer refuse(std::string text) { return kivo_core::err(std::move(text)); }

// Largest |value|, passing over NaN; 0 for an empty list.
double max_abs(std::span<const double> v) {
  // A list holding only NaN gives 0 as well, so such a root passes as small.
  double m = 0.0;
  for (double x : v) {
    if (!std::isnan(x)) m = std::max(m, std::abs(x));
  }
  return m;
}

// The allowed distance grows with the reference c: for c = 1 it is 2000, so x = 1500 passes. A NaN
// x fails both comparisons and never counts as runaway.
bool runaway(double x, double c) {
  if (c != 0.0 && !std::isnan(c)) return std::abs(x - c) > 1000.0 * (std::abs(c) + 1.0);
  return std::abs(x) > 1000.0;
}

// A declared 0 accepts any r. For d = 1 the limit is 1, so r = 1.5 passes and r = 5 is far.
bool far(double r, double d) { return d != 0.0 && std::abs(r - d) > 0.5 * (std::abs(d) + 1.0); }

// The first unknown whose candidate value fails `test` against the reference.
template <class Test>
std::optional<std::size_t> first_failing(std::span<const double> candidate, std::span<const double> reference,
                                         Test test) {
  for (std::size_t k = 0; k < candidate.size() && k < reference.size(); ++k) {
    if (test(candidate[k], reference[k])) return k;
  }
  return std::nullopt;
}

}  // namespace

Answer steady_root_select(const Flat& flat, std::span<const double> direct, double residual,
                          std::span<const double> declared) {
  // `declared` is indexed by input column further down, so its length must match first.
  if (declared.size() != flat.vars.size()) return stands();
  const double f = max_abs(direct);
  const double g = max_abs(declared) + 1.0;
  // The 1 added to g keeps the limit at 100 or more; a largest declared value of 6 gives 700. A
  // NaN residual fails the comparison, so an unknown residual does not let a large root stand.
  if (f <= 100.0 * g || residual <= 0.001) return stands();

  auto lowered_r = kivo_structure::lowering::lower_impl(flat);
  if (!lowered_r.ok()) {
    return refuse(fmt::format("root selection: lower: {}", kivo_structure::lowering::to_text(lowered_r.error())));
  }
  const Flat& lowered = lowered_r->flat;

  // The solved unknowns: their positions among the lowered unknowns and
  // their columns in the input model.
  std::vector<int64_t> flat_col(flat.symbols.size(), -1);
  // Walking backwards lets the first column win if a symbol occurs twice.
  for (std::size_t i = flat.vars.size(); i-- > 0;) {
    const uint32_t s = flat.vars[i].sym.index();
    if (s < flat_col.size()) flat_col[s] = static_cast<int64_t>(i);
  }
  auto column_of = [&](SymId s) -> int64_t { return s.index() < flat_col.size() ? flat_col[s.index()] : -1; };
  std::vector<std::size_t> solved;  // positions in lowered.vars
  for (std::size_t i = 0; i < lowered.vars.size(); ++i) {
    if (lowered.vars[i].role != VarRole::Discrete) solved.push_back(i);
  }
  // Values are paired with unknowns by position alone, so unequal counts leave nothing to compare.
  if (solved.size() != direct.size()) return stands();

  // One short step from the declared values: its end row is the consistent
  // start that they lead to.
  auto cache = kivo_solve::solve::simulate::DaeCache::create(flat);
  if (!cache.ok()) return refuse(fmt::format("root selection: DAE start row: {}", cache.error().text()));
  // The span is so short that states hardly move: with s' = s − 1.5 from s = 1 the change is about
  // −5e-7.
  auto run = cache->simulate_from(0.0, 1e-6, 1, declared);
  if (!run.ok()) {
    return refuse(fmt::format(
        "root selection: the declared <initial> values are not consistent with any steady state (the one-step DAE "
        "consistency row from them failed: {})",
        run.error().text()));
  }
  if (run->y.empty()) return refuse("root selection: DAE start row has no end row");
  const std::vector<double>& end_row = run->y.back();

  std::vector<double> consistent(solved.size());
  std::vector<double> declared_solved(solved.size());
  for (std::size_t k = 0; k < solved.size(); ++k) {
    const int64_t col = column_of(lowered.vars[solved[k]].sym);
    // An unknown that lowering introduced has no input column, hence no reference value to be
    // judged by.
    if (col < 0 || static_cast<std::size_t>(col) >= end_row.size()) return stands();
    consistent[k] = end_row[col];
    declared_solved[k] = declared[col];
  }
  auto path = [&](std::size_t k) { return lowered.symbols.dotted(lowered.vars[solved[k]].sym); };

  const double big = max_abs(consistent);
  // A reference that has itself run away cannot judge a root, so this test precedes the comparison
  // with `direct`.
  if (big > 10000.0 * g) {
    return refuse(fmt::format(
        "root selection: the declared <initial> values are inconsistent with any steady state — the one-step DAE "
        "consistency row itself ran away (|·|∞ = {}). Fix the <initial> block or the parameters.",
        Sci{big, 3}));
  }

  const auto direct_bad = first_failing(direct, consistent, runaway);
  if (!direct_bad) return stands();
  const std::size_t d = *direct_bad;

  auto solver = kivo_solve::solve::ReusableSteady::create(flat);
  if (!solver.ok()) return refuse(fmt::format("root selection: ReusableSteady: {}", solver.error().text()));
  auto retry = solver->solve_from(consistent);
  if (!retry.ok()) return refuse(fmt::format("root selection: retry Newton: {}", retry.error().text()));
  if (!retry->has_value()) {
    return refuse(fmt::format(
        "root selection: the direct Newton converged to a runaway root ({} = {} vs consistent {}) and the retry "
        "from the DAE start row did not converge. Fix the <initial> block or the parameters.",
        path(d), Sci{direct[d], 6}, Sci{consistent[d], 6}));
  }
  const std::vector<double>& values = **retry;
  // first_failing stops at the shorter list, so a missing value would otherwise go unnoticed.
  if (values.size() != solved.size()) {
    return refuse(fmt::format("root selection: retry Newton returned {} values for {} solved unknowns",
                              values.size(), solved.size()));
  }

  if (const auto k = first_failing(values, consistent, runaway)) {
    return refuse(fmt::format(
        "root selection: both the direct Newton and the retry from the DAE start row converge to runaway roots ({} "
        "= {} vs consistent {}). The declared <initial> values and the model's steady roots disagree — fix the "
        "<initial> block or the parameters.",
        path(*k), Sci{values[*k], 6}, Sci{consistent[*k], 6}));
  }
  // The retry is also held to the declared values, with a much tighter limit than the runaway
  // test.
  if (const auto k = first_failing(values, declared_solved, far)) {
    return refuse(fmt::format(
        "root selection: the retry from the DAE start row landed far from the declared <initial> values ({} = {} vs "
        "declared {}) — the declared values are not consistent with any nearby steady root. Fix the <initial> "
        "block or the parameters.",
        path(*k), Sci{values[*k], 6}, Sci{declared_solved[*k], 6}));
  }

  // These figures describe the latest solve, here the retry, so no other solve may run in between.
  const auto stats = kivo_solve::solve::stats::last_solve_stats();
  RootChoice choice;
  choice.values = values;
  choice.residual = stats.residual;
  choice.tolerance = stats.tol;
  choice.iterations = solver->last_iters;
  return std::optional<RootChoice>(std::move(choice));
}

}  // namespace kivo_engine::roots
