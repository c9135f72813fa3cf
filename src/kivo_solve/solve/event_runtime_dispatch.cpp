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
using kivo_flat::flat::types::EventTrigger;

namespace {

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
  return out;
}

}  // namespace kivo_solve::solve::event_runtime
