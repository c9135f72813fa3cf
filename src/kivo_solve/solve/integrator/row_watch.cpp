/*
 * Lowers a model for a one-step integrator, then turns its accepted state vectors into full rows.
 * Matching facts choose the lowering route, and a handover can spare the model copy. During the
 * run one value table carries each step through the right-hand side, and the caller's test sees
 * the finished row.
 */
#include "kivo_solve/solve/integrator/row_watch.hpp"

#include <utility>

namespace kivo_solve::solve::integrator::row_watch {

namespace {

kivo_structure::lowering::MatchedAsIs told(const pantelides::AsIsMatching& as_is) {
  return {as_is.every_row_mentions && !as_is.opaque_derivatives, as_is.first_state_derivatives};
}

}  // namespace

kivo_core::Result<kivo_structure::lowering::Lowered, kivo_structure::lowering::LoweringError> lower_for_one_step(
    const Flat& flat, const pantelides::AsIsMatching& as_is) {
  namespace lowering = kivo_structure::lowering;
  if (!as_is.matched) return lowering::lower_impl(flat);
  // The explicit copy leaves the caller's model intact, since this lowering consumes its argument.
  return lowering::lower_impl(Flat(flat), told(as_is));
}

kivo_core::Result<kivo_structure::lowering::Lowered, kivo_structure::lowering::LoweringError> lower_for_one_step(
    const Flat& flat, const pantelides::AsIsMatching& as_is, const ModelHandover& handover, bool& taken) {
  namespace lowering = kivo_structure::lowering;
  // Only rows that match as they stand are lowered from a model of the
  // run's own; the others go through the index analysis on the caller's.
  Flat* given = as_is.matched && handover.give_up ? handover.give_up() : nullptr;
  // A pointer to some other model counts as not taken, and the copying route is used.
  taken = given == &flat;
  // Once taken, `flat` is moved from even if lowering fails, so check `taken` before reading it
  // again.
  auto lowered = taken ? lowering::lower_impl(std::move(*given), told(as_is)) : lower_for_one_step(flat, as_is);
  if (lowered.ok() && handover.released) handover.released();
  return lowered;
}

RowWatch::RowWatch(const Flat& model, ExplicitRhs& rhs, double t0, std::span<const double> start,
                   const RowStop& stop)
    : model_(model), rhs_(rhs), stop_(stop), values_(model.symbols.size(), 0.0), row_(start.begin(), start.end()) {
  for (std::size_t i = 0; i < model.vars.size() && i < start.size(); ++i) values_[model.vars[i].sym.index()] = start[i];
  run.rows.push(t0, row_);
  run.last_deriv.assign(model.vars.size(), 0.0);
}

// The closure holds `this`, so the watch must outlive it and stay at the same address.
StepStop RowWatch::step_stop() {
  return [this](double t, std::span<const double> x) {
    const std::vector<std::size_t>& states = rhs_.states;
    for (std::size_t k = 0; k < states.size() && k < x.size(); ++k)
      values_[model_.vars[states[k]].sym.index()] = x[k];
    auto full = rhs_.full(model_, t, x, values_);
    if (!full.ok()) {
      failure = SolveError(SolveError::Structure{full.error().text()});
      // True also ends the run on failure, so callers must check `failure`; rows and derivatives
      // stay at the previous point.
      return true;
    }
    values_ = std::move(full).value();
    auto d = rhs_.deriv(model_, t, x, values_);
    if (!d.ok()) {
      failure = SolveError(SolveError::Structure{d.error().text()});
      return true;
    }
    for (std::size_t i = 0; i < model_.vars.size(); ++i) row_[i] = values_[model_.vars[i].sym.index()];
    std::fill(run.last_deriv.begin(), run.last_deriv.end(), 0.0);
    // With three unknowns, states {0, 2} and d = {5, 7} give {5, 0, 7}.
    for (std::size_t k = 0; k < states.size() && k < d->size(); ++k) run.last_deriv[states[k]] = (*d)[k];
    run.rows.push(t, row_);
    return stop_(t, row_, run.last_deriv);
  };
}

}  // namespace kivo_solve::solve::integrator::row_watch
