/*
 * Takes a flat model through lowering, a structure check and a causal plan into the time-stepping
 * loop, then decides what a failed run turns into. Only NoConvergence leads to the explicit path,
 * and only if no event is triggered by a comparison or a condition; otherwise the error is rebuilt
 * to name those events. The loop records how far it came in a SimProgress, which the rebuilt error
 * and the failure report read afterwards, so one object has to accompany a run to its end.
 * DaeCache does the preparation once and repeats only the loop.
 */
#include "kivo_solve/solve/simulate.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "kivo_core/profile.hpp"
#include "kivo_solve/solve/explicit_path.hpp"
#include "kivo_solve/solve/failure_report.hpp"
#include "kivo_solve/solve/high_index.hpp"
#include "kivo_solve/solve/init.hpp"
#include "kivo_solve/solve/time_integration.hpp"
#include "kivo_structure/causal.hpp"
#include "kivo_structure/lowering.hpp"

namespace kivo_solve::solve::simulate {

using kivo_core::err;
using kivo_core::Result;
using kivo_flat::flat::types::EventTrigger;
using kivo_flat::flat::types::FlatEvent;

namespace {

SolveError not_square(const Flat& f) { return SolveError::NotSquare{f.eqs.size(), f.vars.size()}; }
SolveError bad_span() { return SolveError::Structure{std::string(time_integration::kSpanText)}; }

// Reports a failure of a reporting entry and hands it on.
SimResult reported(SimResult r, const Flat& lowered, const SimProgress& progress) {
  // Prints only for a failure and returns the error unchanged, so callers still get the full error
  // value.
  if (r.ok()) return r;
  std::optional<failure_report::StartRows> rows;
  // The start rows reach the report only if the run got far enough to record them.
  if (progress.init_rows) rows = failure_report::StartRows{progress.init_rows->first, progress.init_rows->second};
  failure_report::print_failure("simulate", r.error(), rows, lowered);
  return r;
}

// The loop for a model whose causal form already exists. It omits the structure check and the
// planning, so the pair must come from DaeCache::from_lowered, which did both.
SimResult run_loop(const Flat& lowered, const Causal& causal, double t0, double t1, uint64_t n, StartVector start,
                   const SimBudget& budget, SimProgress& progress) {
  if (n == 0) return err(not_square(lowered));
  if (!time_integration::span_ok(t0, t1)) return err(bad_span());
  return time_integration::simulate_from_with_plan(lowered, causal, t0, t1, n, start, budget, progress);
}

SolveError skips_events(const SkippedEvents& s, double t0, double t1, uint64_t n, const SolveError& error,
                        const SimProgress& progress) {
  SolveError::NoConvergenceSkipsEvents out;
  out.labels = s.labels;
  // If no step was accepted, the failure is placed at the start time.
  out.t = progress.last_ok_t.value_or(t0);
  // The nominal step, for example (2 - 0) / 10 = 0.2. The lower bound of 1 keeps n = 0 from
  // dividing by zero.
  out.dt = (t1 - t0) / static_cast<double>(std::max<uint64_t>(n, 1));
  out.total = s.total;
  out.skipped = s.skipped;
  if (const auto* nc = error.get_if<SolveError::NoConvergence>()) {
    out.newton = types::NewtonFail{nc->m, nc->iters, nc->f0, nc->residual};
  } else {
    // Without Newton figures the residuals become NaN, which cannot be taken for measured values
    // as 0 could.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    out.newton = types::NewtonFail{0, 0, nan, nan};
  }
  return out;
}

}  // namespace

SimResult simulate_dae(const Flat& flat, double t0, double t1, uint64_t n) {
  return simulate_dae_opts(flat, t0, t1, n, SimBudget{});
}

namespace {

SimResult run_dae_opts(const Flat& flat, double t0, double t1, uint64_t n, const SimBudget& budget,
                       kivo_numeric::trajectory::PointSink* sink) {
  // A model of index above 1 without events runs through the re-selecting
  // driver, whose dummy derivatives follow the solution where a fixed
  // choice from lowering turns singular.
  if (auto handed = pantelides::high_index_default(flat, t0, t1, n, budget, sink)) {
    // This branch returns before `reported` is reached, so it prints for itself, with the model as
    // given because no lowered one exists yet.
    if (!handed->ok()) failure_report::print_failure("simulate", handed->error(), std::nullopt, flat);
    return std::move(*handed);
  }
  // The lambda limits the profile stage to the lowering; in the function body it would stay open
  // during the whole run.
  Result<Flat, SolveError> lowered = [&] {
    kivo_core::profile::Stage stage("sim/lower");
    return time_integration::lower_for_simulation(flat);
  }();
  if (!lowered) return err(std::move(lowered).error());
  SimProgress progress;
  SimResult r = simulate_from_impl_with_lowered(*lowered, t0, t1, n, std::nullopt, budget, progress, sink);
  if (!r.ok() && r.error().is<SolveError::NoConvergence>()) {
    // The failed run may already have handed over points, and the explicit path starts again from
    // t0. Without the discard the sink would hold the beginning of one run followed by another. It
    // is done even if the recovery is then refused.
    if (sink != nullptr) sink->discard();
    r = explicit_recovery(*lowered, t0, t1, n, std::move(r).error(), budget, progress, sink);
  }
  return reported(std::move(r), *lowered, progress);
}

}  // namespace

SimResult simulate_dae_opts(const Flat& flat, double t0, double t1, uint64_t n, const SimBudget& budget) {
  return run_dae_opts(flat, t0, t1, n, budget, nullptr);
}

SimResult simulate_dae_opts_into(const Flat& flat, double t0, double t1, uint64_t n, const SimBudget& budget,
                                 kivo_numeric::trajectory::PointSink& sink) {
  return run_dae_opts(flat, t0, t1, n, budget, &sink);
}

SimResult simulate_dae_core(const Flat& flat, double t0, double t1, uint64_t n) {
  return simulate_dae_core_opts(flat, t0, t1, n, SimBudget{});
}

SimResult simulate_dae_core_opts(const Flat& flat, double t0, double t1, uint64_t n, const SimBudget& budget) {
  SimProgress progress;
  SimResult r = simulate_from_impl(flat, t0, t1, n, std::nullopt, budget, progress);
  // Any other error would not be cured by changing the integrator, so it goes back as it is.
  if (r.ok() || !r.error().is<SolveError::NoConvergence>()) return r;
  // Events are looked up in `flat` and not in a lowered copy, because the explicit path below is
  // given that same model.
  if (auto skipped = skipped_by_explicit(flat)) return err(skips_events(*skipped, t0, t1, n, r.error(), progress));
  return explicit_path::simulate_explicit_opts(flat, t0, t1, n, budget);
}

SimResult simulate_from(const Flat& flat, double t0, double t1, uint64_t n, StartVector start) {
  SimProgress progress;
  return simulate_from_impl(flat, t0, t1, n, start, SimBudget{}, progress);
}

SimResult simulate_from_impl(const Flat& flat, double t0, double t1, uint64_t n, StartVector start,
                             const SimBudget& budget, SimProgress& progress) {
  // Both argument checks come before the lowering, so a bad call is turned away without that work.
  if (n == 0) return err(not_square(flat));
  if (!time_integration::span_ok(t0, t1)) return err(bad_span());
  Flat lowered;
  KIVO_TRY_ASSIGN(lowered, time_integration::lower_for_simulation(flat));
  return simulate_from_impl_with_lowered(lowered, t0, t1, n, start, budget, progress);
}

SimResult simulate_from_impl_with_lowered(const Flat& lowered, double t0, double t1, uint64_t n, StartVector start,
                                          const SimBudget& budget, SimProgress& progress,
                                          kivo_numeric::trajectory::PointSink* sink) {
  // The checks are repeated because run_dae_opts calls this function directly, without passing
  // through simulate_from_impl.
  if (n == 0) return err(not_square(lowered));
  if (!time_integration::span_ok(t0, t1)) return err(bad_span());
  // The structure has to be checked first, as the plan below is built by causalize_unchecked.
  KIVO_TRY(init::check_structure(lowered));
  Causal causal;
  KIVO_TRY_ASSIGN(causal, build_causal_plan(lowered));
  return time_integration::simulate_from_with_plan(lowered, causal, t0, t1, n, start, budget, progress, sink);
}

Result<Causal, SolveError> build_causal_plan(const Flat& lowered) {
  kivo_core::profile::Stage stage("sim/causalize");
  auto plan = kivo_structure::causal::causalize_unchecked(lowered);
  if (!plan) return err(SolveError(SolveError::Structure{std::move(plan).error()}));
  return Causal::of(lowered, *plan);
}

SimResult explicit_recovery(const Flat& lowered, double t0, double t1, uint64_t n, SolveError error,
                            const SimBudget& budget, const SimProgress& progress,
                            kivo_numeric::trajectory::PointSink* sink) {
  // The refusal comes before any explicit step, so a trajectory with events left out is never
  // returned as a success.
  if (auto skipped = skipped_by_explicit(lowered)) return err(skips_events(*skipped, t0, t1, n, error, progress));
  return explicit_path::simulate_explicit_with_lowered(lowered, t0, t1, n, budget, sink);
}

std::optional<SkippedEvents> skipped_by_explicit(const Flat& model) {
  SkippedEvents out;
  out.total = model.events.size();
  for (uint32_t k = 0; k < model.events.size(); ++k) {
    const auto& trigger = model.events[k].trigger;
    // Time and clock events are not counted, since they do not stand in the way of the explicit
    // path.
    if (!trigger.get_if<EventTrigger::Compare>() && !trigger.get_if<EventTrigger::Condition>()) continue;
    ++out.skipped;
    // Only the labels are capped. With six such events, `skipped` is 6 while four labels are kept.
    if (out.labels.size() < 4) out.labels.push_back(event_label(model, k));
  }
  // No value means that the explicit path may run; callers test just for presence.
  if (out.skipped == 0) return std::nullopt;
  return out;
}

std::string event_label(const Flat& model, uint32_t index) {
  const FlatEvent& ev = model.events[index];
  std::string name;
  // The range check keeps a target without an entry in the symbol table from being looked up; such
  // an event is named by its index, as in "ev#2 (time)".
  if (!ev.actions.empty() && ev.actions[0].target.index() < model.symbols.size())
    name = model.symbols.dotted(ev.actions[0].target);
  if (name.empty()) name = fmt::format("ev#{}", index);
  const char* kind = "time";
  if (ev.trigger.get_if<EventTrigger::Compare>()) kind = "continuous";
  else if (ev.trigger.get_if<EventTrigger::Condition>()) kind = "discrete";
  else if (ev.trigger.get_if<EventTrigger::ClockTick>()) kind = "periodic";
  return fmt::format("{} ({})", name, kind);
}

Result<DaeCache, SolveError> DaeCache::create(const Flat& flat) {
  Result<kivo_structure::lowering::Lowered, kivo_structure::lowering::LoweringError> lowered = [&] {
    kivo_core::profile::Stage stage("sim/lower");
    return kivo_structure::lowering::lower_impl(flat);
  }();
  if (!lowered)
    return err(SolveError(SolveError::Structure{kivo_structure::lowering::to_text(lowered.error())}));
  return from_lowered(std::move(lowered->flat));
}

Result<DaeCache, SolveError> DaeCache::from_lowered(Flat lowered) {
  // Replaces the folded rows by those that still hold parameter symbols, so a later set_param
  // takes effect without a new lowering. This must precede the check and the plan, which are to
  // see the same rows as the runs.
  lowered.folded_eqs = lowered.eqs;
  KIVO_TRY(init::check_structure(lowered));
  Causal causal;
  KIVO_TRY_ASSIGN(causal, build_causal_plan(lowered));
  DaeCache cache;
  // `lowered` is given away only now, after the plan has been built from it.
  cache.model = std::move(lowered);
  cache.causal = std::move(causal);
  return cache;
}

bool DaeCache::can_set_param(SymId sym) const {
  if (model.params.find(sym) == model.params.end()) return false;
  for (const auto& v : model.vars)
    if (v.sym == sym) return false;
  return true;
}

bool DaeCache::set_param(SymId sym, double value) {
  // As can_set_param demands an existing entry, the write below can only replace a value and never
  // add a parameter. All tests come before the write, so a refusal leaves the model as it was.
  if (!std::isfinite(value) || model.params.empty() || !can_set_param(sym)) return false;
  model.params.insert_or_assign(sym, value);
  return true;
}

SimResult DaeCache::simulate_dae(double t0, double t1, uint64_t n) const {
  return simulate_dae_opts(t0, t1, n, SimBudget{});
}

SimResult DaeCache::simulate_dae_opts(double t0, double t1, uint64_t n, const SimBudget& budget) const {
  SimProgress progress;
  // Starts at the loop with the stored causal form; nothing is lowered or planned again, which is
  // the gain of the cache over the free function.
  SimResult r = run_loop(model, causal, t0, t1, n, std::nullopt, budget, progress);
  if (!r.ok() && r.error().is<SolveError::NoConvergence>())
    r = explicit_recovery(model, t0, t1, n, std::move(r).error(), budget, progress);
  return reported(std::move(r), model, progress);
}

SimResult DaeCache::simulate_from(double t0, double t1, uint64_t n, StartVector start) const {
  return simulate_from(t0, t1, n, start, SimBudget{});
}

SimResult DaeCache::simulate_from(double t0, double t1, uint64_t n, StartVector start,
                                  const SimBudget& budget) const {
  // The progress is dropped on return, because this entry neither recovers nor reports.
  SimProgress progress;
  return run_loop(model, causal, t0, t1, n, start, budget, progress);
}

}  // namespace kivo_solve::solve::simulate
