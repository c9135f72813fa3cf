#include "kivo_solve/solve/time_integration.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "kivo_core/num_text.hpp"
#include "kivo_core/profile.hpp"
#include "kivo_core/sink.hpp"
#include "kivo_flat/flat/fold_params.hpp"
#include "kivo_flat/flat/inits_start.hpp"
#include "kivo_solve/solve/causal_newton.hpp"
#include "kivo_solve/solve/env.hpp"
#include "kivo_solve/solve/event_runtime.hpp"
#include "kivo_solve/solve/failure_report.hpp"
#include "kivo_solve/solve/init.hpp"
#include "kivo_structure/lowering.hpp"
#include "kivo_structure/pantelides.hpp"

namespace kivo_solve::solve::time_integration {

using kivo_core::err;
using kivo_core::Result;
using kivo_flat::flat::types::VarRole;
using event_runtime::DerivRule;
using event_runtime::EventRuntime;
using event_runtime::InstantOutcome;
using event_runtime::StepCrossing;
using event_runtime::ZenoTracker;

uint64_t attempt_budget(uint64_t n) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t per_interval = n > kMax / EVENT_BUDGET_PER_STEP ? kMax : n * EVENT_BUDGET_PER_STEP;
  return std::max(EVENT_BUDGET_MIN, per_interval);
}

std::optional<uint64_t> output_points(uint64_t n, uint64_t keep_every) {
  const uint64_t k = std::max<uint64_t>(keep_every, 1);
  const uint64_t ends = n / k + (n % k != 0 ? 1 : 0);
  if (ends == std::numeric_limits<uint64_t>::max()) return std::nullopt;
  return ends + 1;
}

bool span_ok(double t0, double t1) { return std::isfinite(t0) && std::isfinite(t1) && t1 > t0; }

Result<std::vector<double>, SolveError> complete_start(const Flat& lowered, std::span<const double> start) {
  const size_t nv = lowered.vars.size();
  if (start.size() > nv)
    return err(SolveError(
        SolveError::Structure{fmt::format("simulate: start vector has {} values for {} unknowns", start.size(), nv)}));
  std::vector<double> y(start.begin(), start.end());
  y.reserve(nv);
  for (size_t i = start.size(); i < nv; ++i) y.push_back(lowered.vars[i].start);
  return y;
}

Result<Flat, SolveError> lower_for_simulation(const Flat& flat) {
  auto lowered = kivo_structure::lowering::lower_impl(flat);
  if (!lowered) return err(SolveError(SolveError::Structure{kivo_structure::lowering::to_text(lowered.error())}));
  Flat out = std::move(lowered->flat);
  kivo_flat::flat::fold_params::fold_known_params(out);
  return out;
}

SolveError no_state_left(const Flat& flat, std::size_t structural_index, std::string_view method) {
  std::string rows;
  if (auto p = kivo_structure::pantelides::pantelides(flat, 20); p.ok())
    for (const auto& [e, d] : p->diff)
      if (e < p->n_original && e < flat.eqs.size())
        rows += fmt::format("{}equation {} `{}`", rows.empty() ? "" : ", ", e, flat.eqs[e].render(flat.symbols));
  return SolveError::Structure{fmt::format(
      "{}: the model has structural index {}; index reduction differentiated {} and left no state to integrate; "
      "simulate it on the default path or with --method bdf",
      method, structural_index, rows.empty() ? std::string("its constraints") : rows)};
}

namespace {

bool retryable(const SolveError& e) {
  return e.is<SolveError::NoConvergence>() || e.is<SolveError::Singular>() ||
         e.is<SolveError::NonFiniteResidual>() || e.is<SolveError::Eval>();
}

std::vector<double> start_values(const Flat& model) {
  std::vector<double> s;
  s.reserve(model.vars.size());
  for (const auto& v : model.vars) s.push_back(v.start);
  return s;
}

// The consistent start: y0, then the "D = 0" evaluation of the causal form,
// with the algebraic re-solve as its fallback. Returns (y0, chosen row).
Result<std::pair<std::vector<double>, std::vector<double>>, SolveError> consistent_start(
    const Flat& model, const Causal& causal, double t0, std::optional<std::span<const double>> start) {
  std::vector<double> y0;
  if (start) {
    KIVO_TRY_ASSIGN(y0, complete_start(model, *start));
  } else {
    kivo_core::profile::Stage stage("sim/init_consistent");
    KIVO_TRY_ASSIGN(y0, init::init_consistent(model, start_values(model), t0));
  }
  const DerivRule zero{};
  std::vector<double> vals;
  KIVO_TRY_ASSIGN(vals, causal.reeval(model, y0, zero, t0));
  if (!env::all_finite(vals)) {
    std::vector<double> seed = start_values(model);
    kivo_flat::flat::inits::propagate_connected_inits_into(model, seed);
    std::vector<double> solved;
    {
      kivo_core::profile::Stage stage("sim/init_consistent_fallback");
      KIVO_TRY_ASSIGN(solved, init::consistent_algebraic_init(model, seed));
    }
    std::vector<double> w;
    KIVO_TRY_ASSIGN(w, causal.reeval(model, solved, zero, t0));
    if (env::all_finite(w)) {
      vals = std::move(w);
    } else {
      kivo_core::sink::line(fmt::format(
          "warning: `D = 0` initialisation is infeasible at t={} (the model has no steady solution at t0); using "
          "the consistent-initialisation row instead",
          kivo_core::number_text(t0)));
      vals = y0;
    }
  }
  // The algebraic unknowns of the chosen row are re-solved on the rows free
  // of derivatives with the states held, as the other integrators start, so
  // the first stored row is consistent (the "D = 0" evaluation leaves an
  // unknown it iterates on at its start value). A model with nothing to
  // re-solve, or whose re-solve fails, keeps the row: the first step's
  // Newton solve then starts from it as before.
  const bool has_algebraic = std::any_of(model.vars.begin(), model.vars.end(),
                                         [](const auto& v) { return v.role == VarRole::Algebraic; });
  if (has_algebraic && model.state_inits.empty()) {
    auto solved = init::consistent_algebraic_at(model, vals, t0, vals);
    if (solved.ok() && env::all_finite(*solved)) vals = std::move(solved).value();
  }
  if (std::getenv("KIVO_CAUSAL_DUMP") != nullptr)
    for (const auto& line : failure_report::init_table(model, y0, vals)) kivo_core::sink::line(line);
  return std::make_pair(std::move(y0), std::move(vals));
}

// One run of the loop; the state lives for the call only.
class Run {
 public:
  Run(const Flat& model, const Causal& causal, double t0, double t1, uint64_t n, const SimBudget& budget,
      SimProgress& progress, kivo_numeric::trajectory::PointSink* sink)
      : model_(model),
        causal_(causal),
        t0_(t0),
        t1_(t1),
        n_(n),
        budget_(budget),
        progress_(progress),
        dt_((t1 - t0) / static_cast<double>(n)),
        k_save_(budget.keep_every()),
        initial_attempts_(attempt_budget(n)),
        attempts_(initial_attempts_) {
    for (uint32_t i = 0; i < model.vars.size(); ++i)
      if (model.vars[i].role == VarRole::State) state_idx_.push_back(i);
    for (uint32_t u : causal.torn)
      if (u < model.vars.size() && model.vars[u].role == VarRole::Algebraic) torn_alg_.push_back(u);
    traj_.sink = sink;
  }

  Result<Trajectory, SolveError> go(std::optional<std::span<const double>> start) {
    std::pair<std::vector<double>, std::vector<double>> rows;
    KIVO_TRY_ASSIGN(rows, consistent_start(model_, causal_, t0_, start));
    progress_.init_rows = rows;
    std::vector<double> y = std::move(rows.second);

    KIVO_TRY(output_budget());
    traj_.steps = n_;

    // The first row is stored once the initial events have acted on it.
    KIVO_TRY_ASSIGN(rt_, EventRuntime::create(model_, y, t0_));
    bool fired = false;
    KIVO_TRY_ASSIGN(fired, rt_.fire_initial_events(model_, causal_, t0_, y));
    if (fired) rt_.update_u0_ref(y);
    traj_.push(t0_, y);
    y_old_ = y;
    y_prev_ = std::move(y);
    t_ = t0_;
    h_mem_ = dt_;
    KIVO_TRY(intervals());
    return std::move(traj_);
  }

  // Picks up from a consistent row at from.t: no start of its own and no
  // initial events; the output rows are those of the grid from t0.
  Result<ResumedRun, SolveError> resume(std::span<const double> row, const Resume& from, const StepWatch& watch) {
    std::vector<double> y;
    KIVO_TRY_ASSIGN(y, complete_start(model_, row));
    KIVO_TRY(output_budget());
    traj_.steps = n_;
    KIVO_TRY_ASSIGN(rt_, EventRuntime::create(model_, y, from.t));
    traj_.push(from.t, y);
    deriv_.assign(y.size(), 0.0);
    y_old_ = y;
    y_prev_ = std::move(y);
    t_ = from.t;
    h_mem_ = dt_;
    k_ = from.done;
    attempts_ = from.attempts;
    h_next_ = from.h0;
    watch_ = &watch;
    KIVO_TRY(intervals());
    ResumedRun out;
    out.rows = std::move(traj_);
    out.last_is_output = !stopped_ || stop_stored_;
    out.last_deriv = std::move(deriv_);
    out.next = Resume{t_, k_, attempts_, h_next_};
    return out;
  }

 private:
  // The output intervals from k_ on, until the last or until the watch ends
  // the run.
  Result<void, SolveError> intervals() {
    while (k_ < n_ && !stopped_) {
      const double interval_end = k_ + 1 == n_ ? t1_ : t0_ + static_cast<double>(k_ + 1) * dt_;
      double target = interval_end;
      bool at_clamp = false;
      if (auto tc = rt_.next_clamp(model_, t_); tc && *tc < interval_end) {
        target = *tc;
        at_clamp = true;
      }
      if (!(target > t_)) {
        // An interval that round-off left without length.
        KIVO_TRY(end_interval());
        continue;
      }
      if (attempts_ == 0) return err(budget_error());
      KIVO_TRY(segment(target, at_clamp));
    }
    return {};
  }

  double t_last() const { return t0_ + static_cast<double>(n_) * dt_; }

  // The output budget, tested once before any step.
  Result<void, SolveError> output_budget() const {
    const auto needed = output_points(n_, k_save_);
    if (!needed || *needed > budget_.max_points)
      return err(SolveError(SolveError::TrajectoryBudget{t0_, t_last(), needed.value_or(UINT64_MAX),
                                                         static_cast<uint64_t>(budget_.max_points), true}));
    return {};
  }

  SolveError budget_error() const {
    return SolveError::EventBudget{t_, initial_attempts_, std::nullopt};
  }

  Result<void, SolveError> store(double t, const std::vector<double>& row) {
    if (traj_.size() >= budget_.max_points)
      return err(SolveError(SolveError::TrajectoryBudget{t0_, t_last(), static_cast<uint64_t>(traj_.size()),
                                                         static_cast<uint64_t>(budget_.max_points)}));
    traj_.push(t, row);
    return {};
  }

  // Counts an output interval ended at t_ and stores its row when due.
  Result<void, SolveError> end_interval() {
    if (traj_.size() >= budget_.max_points)
      return err(SolveError(SolveError::TrajectoryBudget{t0_, t_last(), static_cast<uint64_t>(traj_.size()),
                                                         static_cast<uint64_t>(budget_.max_points)}));
    ++k_;
    if (k_ == n_ || k_ % k_save_ == 0) traj_.push(t_, y_prev_);
    return {};
  }

  DerivRule rule(double h, double h_prev) const {
    if (fresh_) return DerivRule::BackwardEuler{h, y_prev_};
    return DerivRule::Bdf2{h, h_prev, y_prev_, y_old_};
  }

  // Up to three Newton attempts from `from`; the error of the first when all
  // fail.
  Result<std::vector<double>, SolveError> newton(const DerivRule& r, double t_new,
                                                 const std::vector<double>& from) const {
    auto first = causal::newton_causal_opts(model_, causal_, from, r, t_new, false);
    if (first.ok()) return first;
    auto second = causal::newton_causal_opts(model_, causal_, from, r, t_new, true);
    if (second.ok()) return second;
    bool nudge = false;
    for (uint32_t u : torn_alg_) nudge = nudge || from[u] == 0.0;
    if (nudge) {
      std::vector<double> guess = from;
      for (uint32_t u : torn_alg_)
        if (guess[u] == 0.0) guess[u] = 0.001;
      auto third = causal::newton_causal_opts(model_, causal_, guess, r, t_new, true);
      if (third.ok()) return third;
    }
    return first;
  }
  Result<std::vector<double>, SolveError> newton(const DerivRule& r, double t_new) const {
    return newton(r, t_new, y_prev_);
  }

  // Root-mean-square over the states of (a - b) / w, with the
  // w = atol + rtol * max(|y_prev|, |y_new|) of the BDF core's norm.
  double weighted_norm(std::span<const double> a, std::span<const double> b, const std::vector<double>& y_new) const {
    double sum = 0.0;
    for (uint32_t i : state_idx_) {
      const double w = kStepAtol + kStepRtol * std::fmax(std::abs(y_prev_[i]), std::abs(y_new[i]));
      const double e = (a[i] - b[i]) / w;
      sum += e * e;
    }
    const double v = std::sqrt(sum / static_cast<double>(state_idx_.size()));
    return std::isfinite(v) ? v : std::numeric_limits<double>::infinity();
  }

  // The weighted local error of the step from t_ to t_new (1 = at the
  // tolerance). A BDF2 step with three back points since the last restart
  // is measured against the quadratic extrapolation of those points (the
  // Milne estimate); a backward-Euler step, and the first BDF2 step after it,
  // against two steps of half the length (step doubling). A half step whose
  // Newton solve fails counts as an error too large.
  double local_error(const std::vector<double>& y_new, double h, double h_prev, double t_new) {
    if (state_idx_.empty()) return 0.0;
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const double t_half = t_ + h / 2;
    if (!fresh_ && since_restart_ >= 2 && t_old2_ < t_old_ && t_old_ < t_) {
      const double h1 = t_ - t_old_;
      const double h2 = t_old_ - t_old2_;
      // Lagrange weights of the three back points at t_new.
      const double l2 = (t_new - t_old_) * (t_new - t_) / ((t_old2_ - t_old_) * (t_old2_ - t_));
      const double l1 = (t_new - t_old2_) * (t_new - t_) / ((t_old_ - t_old2_) * (t_old_ - t_));
      const double l0 = (t_new - t_old2_) * (t_new - t_old_) / ((t_ - t_old2_) * (t_ - t_old_));
      predicted_.resize(y_new.size());
      for (uint32_t i : state_idx_) predicted_[i] = l2 * y_old2_[i] + l1 * y_old_[i] + l0 * y_prev_[i];
      // The step's own error and the extrapolation's, both per unit of the
      // third derivative: their share of the difference is the step's.
      const double own = h * h * (h + h1) * (h + h1) / (2 * h + h1);
      const double extrap = h * (h + h1) * (h + h1 + h2);
      return own / (own + extrap) * weighted_norm(y_new, predicted_, y_new);
    }
    if (!(t_half > t_) || !(t_half < t_new)) return 0.0;
    const DerivRule first_half = fresh_ ? DerivRule(DerivRule::BackwardEuler{h / 2, y_prev_})
                                        : DerivRule(DerivRule::Bdf2{h / 2, h_prev, y_prev_, y_old_});
    auto mid = newton(first_half, t_half);
    if (!mid.ok() || !env::all_finite(*mid)) return kInf;
    const DerivRule second_half = fresh_ ? DerivRule(DerivRule::BackwardEuler{h / 2, *mid})
                                         : DerivRule(DerivRule::Bdf2{h / 2, h / 2, *mid, y_prev_});
    auto end = newton(second_half, t_new, *mid);
    if (!end.ok() || !env::all_finite(*end)) return kInf;
    // The full step's error is 2 (first order) or 4/3 (second order) times
    // its distance from the two half steps.
    return (fresh_ ? 2.0 : 4.0 / 3.0) * weighted_norm(y_new, *end, y_new);
  }

  // The result of a step that is not finite and cannot be shortened.
  SolveError non_finite(const std::vector<double>& y_new) const {
    SolveError::NonFiniteResidual e;
    for (size_t i = 0; i < y_new.size(); ++i)
      if (!std::isfinite(y_new[i])) {
        e.rows.emplace_back(i, y_new[i]);
        e.names.push_back(model_.symbols.dotted(model_.vars[i].sym));
      }
    return SolveError(std::move(e));
  }

  // Whether the watch ends the run at the point just reached (t_, y_prev_);
  // when it does, the point is the run's last row, stored as such unless
  // `stored` says it already is.
  bool watch_stops(bool stored) {
    if (watch_ == nullptr || !(*watch_)(t_, y_prev_, deriv_)) return false;
    stopped_ = true;
    stop_stored_ = stored;
    if (!stored) traj_.push(t_, y_prev_);
    return true;
  }

  // Shifts the back points before y_prev_ becomes the point just reached.
  void push_history() {
    std::swap(y_old2_, y_old_);
    t_old2_ = t_old_;
    t_old_ = t_;
    since_restart_ = step_fresh_ ? 1 : since_restart_ + 1;
  }

  // Steps from t_ to `target`, the end of the current output interval or a
  // scheduled event time before it.
  Result<void, SolveError> segment(double target, bool at_clamp) {
    const double h_full = target - t_;
    double remaining = h_full;
    uint64_t substeps = 0;
    bool halved = false;
    double h_last = 0.0;
    while (true) {
      // The step the last accepted one proposes, or the whole remainder.
      double h = h_next_ > 0.0 && h_next_ < remaining ? h_next_ : remaining;
      const double h_prev = substeps == 0 ? h_mem_ : h_last;
      --attempts_;
      double t_new = 0.0;
      std::vector<double> y_new;
      std::optional<StepCrossing> crossing;
      double step_error = 0.0;
      {
        kivo_core::profile::Stage stage("sim/newton+step");
        while (true) {
          const DerivRule r = rule(h, h_prev);
          t_new = remaining <= h ? target : t_ + h;
          auto solved = newton(r, t_new);
          const bool can_halve = h > 1e-12 && t_ + h / 2 > t_;
          if (!solved.ok()) {
            if (retryable(solved.error()) && can_halve) {
              if (attempts_ <= 1) return err(budget_error());
              h /= 2;
              --attempts_;
              halved = true;
              continue;
            }
            progress_.last_ok_t = t_;
            progress_.failed_target_t = t_new;
            return err(std::move(solved).error());
          }
          y_new = std::move(solved).value();
          if (!env::all_finite(y_new)) {
            if (!can_halve) return err(non_finite(y_new));
            if (attempts_ < 2) return err(budget_error());
            h /= 2;
            --attempts_;
            halved = true;
            continue;
          }
          step_error = can_halve && budget_.error_test ? local_error(y_new, h, h_prev, t_new) : 0.0;
          if (step_error > 1.0) {
            if (attempts_ < 2) return err(budget_error());
            h /= 2;
            --attempts_;
            halved = true;
            continue;
          }
          break;
        }
        step_fresh_ = fresh_;
        // The next step grows with the error's margin (third-order error),
        // at most to twice this one; a run with no halving keeps the grid.
        const double grow = step_error > 0.0 ? std::clamp(0.9 * std::cbrt(1.0 / step_error), 1.0, 2.0) : 2.0;
        h_next_ = halved || h < h_full ? grow * h : 0.0;
        if (h <= budget_.step_floor && h < h_full) {
          ++floor_run_;
          if (floor_run_ >= budget_.floor_streak)
            return err(SolveError(SolveError::StepCollapse{t_, h, budget_.step_floor, floor_run_}));
        } else {
          floor_run_ = 0;
        }
        if (!rt_.events.empty()) {
          // A BDF2 step's continuous output is the quadratic through its two
          // back points and the new one; a backward-Euler step's is the line.
          const double t_old = t_ - h_prev;
          const event_runtime::StepPath quadratic = [&](std::size_t i, double at) -> std::optional<double> {
            if (i >= y_old_.size() || i >= y_new.size()) return std::nullopt;
            const double l_old = (at - t_) * (at - t_new) / ((t_old - t_) * (t_old - t_new));
            const double l_prev = (at - t_old) * (at - t_new) / ((t_ - t_old) * (t_ - t_new));
            const double l_new = (at - t_old) * (at - t_) / ((t_new - t_old) * (t_new - t_));
            return l_old * y_old_[i] + l_prev * y_prev_[i] + l_new * y_new[i];
          };
          const bool bdf2 = !fresh_ && h_prev > 0.0 && t_old < t_;
          KIVO_TRY_ASSIGN(crossing, rt_.scan_step(model_, t_, y_prev_, t_new, y_new, bdf2 ? &quadratic : nullptr));
        }
      }
      remaining -= h;

      if (!crossing) {
        InstantOutcome out;
        if (!rt_.events.empty()) {
          const std::vector<double> pre = y_new;
          KIVO_TRY_ASSIGN(out, rt_.dispatch_instant(model_, causal_, t_new, y_new, pre, rule(h, h_prev), {}, true,
                                                    true));
        }
        if (watch_ != nullptr) {
          // The derivatives the step's own rule gives, before the back
          // points move.
          const DerivRule r = rule(h, h_prev);
          for (uint32_t i : state_idx_) deriv_[i] = env::state_derivative(r, y_new, i);
        }
        fresh_ = out.applied || out.states_touched;
        h_mem_ = t_new - t_;
        push_history();
        y_old_ = std::move(y_prev_);
        y_prev_ = std::move(y_new);
        t_ = t_new;
        h_last = h;
        remaining = target - t_new;
        if (t_new < target) {
          ++substeps;
          if (watch_stops(false)) return {};
          if (attempts_ == 0) return err(budget_error());
          continue;
        }
        if (!at_clamp) {
          const std::size_t stored = traj_.size();
          KIVO_TRY(end_interval());
          watch_stops(traj_.size() > stored);
          return {};
        }
        // A scheduled instant inside the interval: its post-event row is
        // kept when it changed something; the interval goes on.
        if (out.applied) KIVO_TRY(store(t_, y_prev_));
        watch_stops(out.applied);
        return {};
      }

      StepCrossing c = std::move(*crossing);
      const double cut = c.t - t_;
      const DerivRule r_cut = rule(cut > 0.0 ? cut : h, h_prev);
      const std::vector<double> pre = c.y;
      InstantOutcome out;
      KIVO_TRY_ASSIGN(out, rt_.dispatch_instant(model_, causal_, c.t, c.y, pre, r_cut, c.events, true, true));
      KIVO_TRY(store(c.t, c.y));
      h_mem_ = cut > 0.0 ? cut : h;
      push_history();
      y_old_ = std::move(y_prev_);
      y_prev_ = std::move(c.y);
      t_ = c.t;
      fresh_ = out.applied || out.states_touched || !c.events.empty();
      h_last = h;
      KIVO_TRY(zeno_.record_instant(c.t, c.events, out, rt_));
      if (c.t >= target) {
        if (!at_clamp) ++k_;
        return {};
      }
      remaining = target - c.t;
      ++substeps;
      if (attempts_ == 0) return err(budget_error());
    }
  }

  const Flat& model_;
  const Causal& causal_;
  const double t0_;
  const double t1_;
  const uint64_t n_;
  const SimBudget& budget_;
  SimProgress& progress_;
  const double dt_;
  const uint64_t k_save_;
  const uint64_t initial_attempts_;
  uint64_t attempts_;
  std::vector<uint32_t> state_idx_;
  std::vector<uint32_t> torn_alg_;

  Trajectory traj_;
  EventRuntime rt_;
  ZenoTracker zeno_;
  std::vector<double> y_prev_;
  std::vector<double> y_old_;
  // The point before y_old_ and the times of y_old_ and y_old2_; the
  // accepted steps since the last restart; whether the step just taken was
  // a restart's backward-Euler step; scratch for the extrapolated point.
  std::vector<double> y_old2_;
  double t_old_ = -std::numeric_limits<double>::infinity();
  double t_old2_ = -std::numeric_limits<double>::infinity();
  uint64_t since_restart_ = 0;
  bool step_fresh_ = true;
  std::vector<double> predicted_;
  // The size the next step tries first, 0 for the whole remaining interval.
  double h_next_ = 0.0;
  double t_ = 0.0;
  double h_mem_ = 0.0;
  bool fresh_ = true;
  // The watch of a resumed run, whether it ended the run and whether its
  // last point is an output row; the state derivatives of the last step.
  const StepWatch* watch_ = nullptr;
  bool stopped_ = false;
  bool stop_stored_ = true;
  std::vector<double> deriv_;
  uint64_t floor_run_ = 0;
  uint64_t k_ = 0;
};

}  // namespace

Result<Trajectory, SolveError> simulate_from_with_plan(const Flat& model, const Causal& causal, double t0, double t1,
                                                       uint64_t n, std::optional<std::span<const double>> start,
                                                       const SimBudget& budget, SimProgress& progress,
                                                       kivo_numeric::trajectory::PointSink* sink) {
  if (n == 0)
    return err(SolveError(SolveError::NotSquare{model.eqs.size(), model.vars.size()}));
  if (!span_ok(t0, t1)) return err(SolveError(SolveError::Structure{std::string(kSpanText)}));
  Run run(model, causal, t0, t1, n, budget, progress, sink);
  return run.go(start);
}

Result<ResumedRun, SolveError> resume_with_plan(const Flat& model, const Causal& causal, double t0, double t1,
                                                uint64_t n, std::span<const double> row, const Resume& from,
                                                const StepWatch& watch, const SimBudget& budget,
                                                SimProgress& progress) {
  if (n == 0) return err(SolveError(SolveError::NotSquare{model.eqs.size(), model.vars.size()}));
  if (!span_ok(t0, t1) || !(from.t >= t0) || !(from.t < t1) || from.done >= n)
    return err(SolveError(SolveError::Structure{std::string(kSpanText)}));
  Run run(model, causal, t0, t1, n, budget, progress, nullptr);
  return run.resume(row, from, watch);
}

}  // namespace kivo_solve::solve::time_integration
