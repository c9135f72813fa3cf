// Everything that happens at one event instant, in phases: the events due at
// the instant (crossings, time events, clock ticks), cascades of immediate
// events, the events deferred from the previous instant, deferring guarded
// transitions to the next instant, and compound events iterated until their
// actions change nothing more; then the algebraic re-solve.
#include <algorithm>
#include <cmath>
#include <utility>

#include "kivo_solve/solve/event_runtime.hpp"

namespace kivo_solve::solve::event_runtime {

using kivo_core::err;
using kivo_core::Result;
using kivo_flat::flat::types::CmpOp;
using kivo_flat::flat::types::EventTrigger;

namespace {

// How far past a crossing instant the guards' motion is judged, relative to
// max(1, |t|): along the rates a first-order step, far below any
// integration step.
constexpr double kProbeStep = 1e-9;

// Whether a clock with start s and period p ticks at t.
bool clock_ticks(double s, double p, double t) {
  if (!(p > 0.0) || s - EVENT_TIME_EPS > t) return false;
  const double k = (t - s) / p;
  return std::abs(k - std::round(k)) < EVENT_PERIOD_TOL;
}

}  // namespace

Result<InstantOutcome, SolveError> EventRuntime::dispatch_instant(const Flat& flat, const Causal& causal, double t,
                                                                 std::vector<double>& y,
                                                                 std::span<const double> y_prev,
                                                                 const DerivRule& rule,
                                                                 std::span<const uint32_t> crossing, bool with_clocks,
                                                                 bool with_compound) {
  const size_t nev = events.size();
  std::vector<bool> handled(nev, false);
  // Membership of the lists below by event index, so that no list is
  // searched once per event.
  constexpr uint8_t kDue = 1, kProcessed = 2, kTakenDeferred = 4;
  std::vector<uint8_t> marks(nev, 0);
  auto mark = [&](std::span<const uint32_t> list, uint8_t flag) {
    for (uint32_t e : list)
      if (e < nev) marks[e] |= flag;
  };
  std::vector<uint32_t> taken;
  InstantOutcome out;
  bool affects = false;

  // Captures the previous values of the events not yet handled in this call.
  auto snapshot_unhandled = [&](std::span<const uint32_t> due, std::span<const double> from) -> Result<void, SolveError> {
    for (uint32_t e : due) {
      if (handled[e]) continue;
      KIVO_TRY(snapshot_event_pre(flat, e, events[e].all_pre, from, t, false));
      handled[e] = true;
    }
    return {};
  };
  auto guard_nonneg = [&](uint32_t e) -> Result<bool, SolveError> {
    auto g = event_guard(flat, e, y, t);
    if (!g.ok()) return err(std::move(g).error());
    return *g >= 0.0;
  };

  // Events due at t; their previous values are those before the instant.
  {
    std::vector<uint32_t> due(crossing.begin(), crossing.end());
    mark(due, kDue);
    auto add = [&](uint32_t e) {
      due.push_back(e);
      marks[e] |= kDue;
    };
    for (uint32_t e : time_events)
      if (!(marks[e] & kDue) && std::abs(t - flat.events[e].trigger.get_if<EventTrigger::Time>()->at) < EVENT_CLAMP_TOL)
        add(e);
    if (with_clocks)
      for (uint32_t e : clock_events) {
        const auto& c = *flat.events[e].trigger.get_if<EventTrigger::ClockTick>();
        if (!(marks[e] & kDue) && clock_ticks(c.start, c.interval, t)) add(e);
      }
    for (uint32_t e : due) {
      KIVO_TRY(snapshot_event_pre(flat, e, events[e].all_pre, y_prev, t, false));
      handled[e] = true;
    }
    auto applied = apply_arbitrated_excl(flat, t, y, due, taken, out.fired, affects);
    if (!applied.ok()) return err(std::move(applied).error());
    if (*applied) {
      out.applied = true;
      mark(due, kProcessed);
    }
  }

  // Immediate events whose guard holds after what was applied so far.
  for (int round = 1; round <= kImmediateRounds; ++round) {
    std::vector<uint32_t> due;
    for (uint32_t e = 0; e < nev; ++e) {
      if (!events[e].immediate || (marks[e] & kProcessed) || trigger_kind(flat.events[e]) != TriggerKind::Comparison)
        continue;
      auto holds = guard_nonneg(e);
      if (!holds.ok()) return err(std::move(holds).error());
      if (*holds) due.push_back(e);
    }
    if (due.empty()) break;
    KIVO_TRY(snapshot_unhandled(due, y));
    auto applied = apply_arbitrated_excl(flat, t, y, due, taken, out.fired, affects);
    if (!applied.ok()) return err(std::move(applied).error());
    if (!*applied) break;
    out.applied = true;
    mark(due, kProcessed);
  }

  // Events deferred by the previous instant.
  const std::vector<uint32_t> taken_deferred = std::exchange(deferred, {});
  mark(taken_deferred, kTakenDeferred);
  {
    KIVO_TRY(snapshot_unhandled(taken_deferred, y));
    auto applied = apply_arbitrated_excl(flat, t, y, taken_deferred, taken, out.fired, affects);
    if (!applied.ok()) return err(std::move(applied).error());
    if (*applied) {
      out.applied = true;
      mark(taken_deferred, kProcessed);
    }
  }

  // Guarded transitions without the immediate flag wait for the next instant.
  for (uint32_t e = 0; e < nev; ++e) {
    const CompiledEvent& ce = events[e];
    if (ce.immediate || !ce.enable_var || (marks[e] & (kProcessed | kTakenDeferred)) ||
        trigger_kind(flat.events[e]) != TriggerKind::Comparison)
      continue;
    auto holds = guard_nonneg(e);
    if (!holds.ok()) return err(std::move(holds).error());
    if (*holds) deferred.push_back(e);
  }

  // Compound events, until a whole round changes no value.
  if (with_compound && !compound_events.empty()) {
    std::vector<bool> active(nev, false);
    bool any_activation = false;
    bool settled = false;
    // An entry that is NaN counts as changed whenever actions run, written
    // or not; the count saves looking at every entry after each event.
    size_t y_nans = static_cast<size_t>(std::count_if(y.begin(), y.end(), [](double v) { return std::isnan(v); }));
    for (int round = 1; round <= kCompoundRounds; ++round) {
      bool activity = false;
      for (uint32_t e : compound_events) {
        const CompiledEvent& ce = events[e];
        const bool group_taken =
            ce.excl_group && std::find(taken.begin(), taken.end(), *ce.excl_group) != taken.end();
        if (group_taken && !active[e]) continue;
        auto v = eval_discrete_scratch(flat, e, y, t);
        if (!v.ok()) return err(std::move(v).error());
        if (*v == 0.0) continue;
        if (!active[e] && !(cond_value[e] <= 0.0)) continue;
        if (!active[e]) {
          if (!any_activation) {
            for (uint32_t c : compound_events)
              KIVO_TRY(snapshot_event_pre(flat, c, events[c].cond_pre, y_prev, t, true));
            any_activation = true;
          }
          KIVO_TRY(snapshot_event_pre(flat, e, ce.action_pre, y, t, false));
          active[e] = true;
        }
        // The actions run on y itself; the entries they may write are kept
        // first (by index, the value before the event) to undo them.
        written_.clear();
        const size_t nact = std::min(flat.events[e].actions.size(), ce.targets.size());
        for (size_t a = 0; a < nact; ++a)
          if (ce.targets[a] && *ce.targets[a] < y.size()) written_.emplace_back(*ce.targets[a], y[*ce.targets[a]]);
        std::stable_sort(written_.begin(), written_.end(),
                         [](const auto& p, const auto& q) { return p.first < q.first; });
        written_.erase(std::unique(written_.begin(), written_.end(),
                                   [](const auto& p, const auto& q) { return p.first == q.first; }),
                       written_.end());
        auto undo = [&] {
          for (const auto& [i, before] : written_) y[i] = before;
        };
        auto applied = apply_event_actions_scratch(flat, e, y, t);
        if (!applied.ok()) {
          undo();
          return err(std::move(applied).error());
        }
        size_t nans_before = 0, nans_after = 0;
        bool differs = false;
        for (const auto& [i, before] : written_) {
          if (!(y[i] == before)) differs = true;
          nans_before += std::isnan(before) ? 1 : 0;
          nans_after += std::isnan(y[i]) ? 1 : 0;
        }
        if (y_nans > nans_before) differs = true;
        if (!differs) {
          undo();
          continue;
        }
        y_nans = y_nans - nans_before + nans_after;
        if (ce.excl_group && !group_taken) taken.push_back(*ce.excl_group);
        if (ce.affects_state) affects = true;
        out.fired.push_back(e);
        activity = true;
        out.applied = true;
      }
      if (!activity) {
        for (uint32_t c : compound_events) {
          auto v = eval_discrete_scratch(flat, c, y, t);
          if (!v.ok()) return err(std::move(v).error());
          cond_value[c] = *v;
        }
        settled = true;
        break;
      }
    }
    if (!settled) {
      std::optional<std::string> culprit;
      for (uint32_t e : compound_events) {
        if (!active[e]) continue;
        auto v = eval_discrete_scratch(flat, e, y, t);
        if (v.ok() && *v != 0.0) {
          culprit = events[e].label;
          break;
        }
      }
      return err(SolveError(SolveError::EventBudget{t, static_cast<uint64_t>(kCompoundRounds), culprit}));
    }
  }

  // Outcome.
  bool states_changed = false;
  const size_t m = std::min({y.size(), y_prev.size(), is_state.size()});
  for (size_t i = 0; i < m && !states_changed; ++i)
    if (is_state[i] && !std::isnan(y[i]) && !std::isnan(y_prev[i]) && y[i] != y_prev[i]) states_changed = true;
  if (out.applied) {
    KIVO_TRY(event_algebraic_refresh_into(flat, causal, algebraic_part(flat), y_prev, y, u0_ref, t, y_prev, rule));
  }
  out.states_touched = affects || states_changed;
  if (!crossing.empty()) KIVO_TRY(rearm_after_instant(flat, y_prev, y, t, crossing));
  return out;
}

std::optional<std::vector<double>> EventRuntime::along_rates(const Flat& flat, std::span<const double> y, double t,
                                                             double dt) {
  if (rates_flat_ != &flat) {
    rates_.reset();
    rates_unavailable_ = false;
    rates_flat_ = &flat;
  }
  if (rates_unavailable_) return std::nullopt;
  if (!rates_) {
    auto built = rhs::ExplicitRhs::create(flat);
    if (!built.ok()) {
      rates_unavailable_ = true;
      return std::nullopt;
    }
    rates_.emplace(std::move(built).value());
  }
  rates_values_.assign(flat.symbols.size(), 0.0);
  for (const auto& [sym, value] : flat.params)
    if (sym.index() < rates_values_.size()) rates_values_[sym.index()] = value;
  for (size_t i = 0; i < flat.vars.size() && i < y.size(); ++i)
    if (flat.vars[i].sym.index() < rates_values_.size()) rates_values_[flat.vars[i].sym.index()] = y[i];
  std::vector<double> x;
  x.reserve(rates_->states.size());
  for (size_t i : rates_->states) x.push_back(i < y.size() ? y[i] : 0.0);
  auto d = rates_->deriv(flat, t, x, rates_values_);
  if (!d.ok() || d->size() != x.size()) return std::nullopt;
  std::vector<double> out(y.begin(), y.end());
  for (size_t j = 0; j < x.size(); ++j)
    if (rates_->states[j] < out.size()) out[rates_->states[j]] += dt * (*d)[j];
  return out;
}

Result<std::vector<uint8_t>, SolveError> EventRuntime::moving_in(const Flat& flat, std::span<const double> y,
                                                                double t) {
  std::vector<uint8_t> in(events.size(), 1);
  std::vector<std::pair<uint32_t, double>> on_threshold;
  for (uint32_t k : cmp_events) {
    auto g = event_guard(flat, k, y, t);
    if (!g.ok()) return err(std::move(g).error());
    if (std::abs(*g) < EVENT_TIME_EPS) on_threshold.emplace_back(k, *g);
  }
  if (on_threshold.empty()) return in;
  const double t_probe = t + kProbeStep * std::max(1.0, std::abs(t));
  const std::optional<std::vector<double>> probe = along_rates(flat, y, t, t_probe - t);
  if (!probe) return in;
  for (const auto& [k, g0] : on_threshold) {
    auto g = event_guard(flat, k, *probe, t_probe);
    if (!g.ok()) continue;  // no verdict: taken as moving on into the firing side
    const CmpOp op = flat.events[k].trigger.get_if<EventTrigger::Compare>()->op;
    in[k] = op == CmpOp::Gt || op == CmpOp::Ge ? *g >= g0 : *g <= g0;
  }
  return in;
}

Result<void, SolveError> EventRuntime::rearm_after_instant(const Flat& flat, std::span<const double> y_before,
                                                           std::span<const double> y, double t,
                                                           std::span<const uint32_t> crossing) {
  const bool same_instant = t == last_instant;
  last_instant = t;
  // The motion of each guard on its threshold by the states' own rates,
  // before the events acted and after: an integrator that cannot resolve
  // the guard any more may report a crossing whose rates point out of the
  // firing side.
  std::vector<uint8_t> in_before, in_after;
  KIVO_TRY_ASSIGN(in_before, moving_in(flat, y_before, t));
  KIVO_TRY_ASSIGN(in_after, moving_in(flat, y, t));
  for (uint32_t k : cmp_events) {
    const bool fired = std::find(crossing.begin(), crossing.end(), k) != crossing.end();
    if (fired) {
      consumed[k] = in_before[k] && in_after[k];
      fires_here[k] = same_instant ? fires_here[k] + 1 : 1;
    } else {
      consumed[k] = consumed[k] && in_after[k];
      if (!same_instant) fires_here[k] = 0;
    }
  }
  return {};
}

}  // namespace kivo_solve::solve::event_runtime
