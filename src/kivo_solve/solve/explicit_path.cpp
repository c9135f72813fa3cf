/*
 * Integrates the states of a lowered model over a time span with error-controlled steps and
 * records rows of its unknowns. go() settles consistent initial values, lets initial events act,
 * then loops: shorten the step for a scheduled time or the span end, evaluate the stages, accept
 * or retry, handle events, store. At the top of the loop x_ must hold the states at t, k[0] their
 * derivatives there, and full_ the symbol table that rows are read from. Code that changes a state
 * outside the stages has to bring all three back into agreement.
 */
#include "kivo_solve/solve/explicit_path.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kivo_core/num_text.hpp"
#include "kivo_core/profile.hpp"
#include "kivo_solve/solve/causal.hpp"
#include "kivo_solve/solve/event_runtime.hpp"
#include "kivo_solve/solve/init.hpp"
#include "kivo_solve/solve/rhs.hpp"
#include "kivo_solve/solve/time_integration.hpp"
#include "kivo_structure/causal.hpp"

namespace kivo_solve::solve::explicit_path {

using kivo_core::err;
using kivo_core::Result;
using kivo_flat::flat::types::VarRole;
using event_runtime::DerivRule;
using event_runtime::EventRuntime;
using event_runtime::InstantOutcome;
using event_runtime::StepCrossing;
using rhs::ExplicitRhs;

namespace {

// Stage nodes and the stage weights on k1..k6 (row s holds the weights of
// stage s + 2; the last row gives the new value).
constexpr double kC[7] = {0.0, 1.0 / 5.0, 3.0 / 10.0, 4.0 / 5.0, 8.0 / 9.0, 1.0, 1.0};
// Zeros right of column s in row s are padding that the stage loop does not read. The last row
// equals kFifth, so the seventh stage is evaluated at the new value itself and can serve as the
// next step's first.
constexpr double kA[6][6] = {
    {1.0 / 5.0, 0, 0, 0, 0, 0},
    {3.0 / 40.0, 9.0 / 40.0, 0, 0, 0, 0},
    {44.0 / 45.0, -56.0 / 15.0, 32.0 / 9.0, 0, 0, 0},
    {19372.0 / 6561.0, -25360.0 / 2187.0, 64448.0 / 6561.0, -212.0 / 729.0, 0, 0},
    {9017.0 / 3168.0, -355.0 / 33.0, 46732.0 / 5247.0, 49.0 / 176.0, -5103.0 / 18656.0, 0},
    {35.0 / 384.0, 0.0, 500.0 / 1113.0, 125.0 / 192.0, -2187.0 / 6784.0, 11.0 / 84.0},
};

// One run over one model. It keeps references to the model and the budget, which must outlive it,
// and go() appends to states_, so an object serves a single call.
class Run {
 public:
  Run(const Flat& model, double t0, double t1, uint64_t n, const SimBudget& budget,
      kivo_numeric::trajectory::PointSink* sink)
      : model_(model), t0_(t0), t1_(t1), n_(n), budget_(budget), sink_(sink) {}

  Result<Trajectory, SolveError> go() {
    KIVO_TRY(kivo_core::profile::timed("verify/solve", [&] { return init::check_structure(model_); }));
    for (uint32_t i = 0; i < model_.vars.size(); ++i)
      if (model_.vars[i].role == VarRole::State) states_.push_back(i);
    if (!time_integration::span_ok(t0_, t1_)) return err(SolveError(SolveError::Structure{std::string(kSpanText)}));
    // A model with no state is refused even when its counts match, as with one equation for one
    // algebraic unknown.
    if (states_.empty()) return err(SolveError(SolveError::NotSquare{model_.eqs.size(), model_.vars.size()}));

    std::vector<double> guess;
    guess.reserve(model_.vars.size());
    for (const auto& v : model_.vars) guess.push_back(v.start);
    std::vector<double> y0;
    KIVO_TRY_ASSIGN(y0, init::init_consistent(model_, guess, t0_));

    full_.assign(model_.symbols.size(), 0.0);
    write_unknowns(y0);
    read_states();
    const double span = t1_ - t0_;
    // The first step is span / n, kept between 1e-6 and the span: span 10 with n = 100 gives 0.1,
    // n = 0 counts as 1, and a span of 1e-7 is taken whole.
    h0_ = std::min(span, std::max(span / static_cast<double>(std::max<uint64_t>(n_, 1)), 1e-6));

    auto plan = kivo_structure::causal::causalize_unchecked(model_);
    if (!plan) return err(SolveError(SolveError::Structure{std::move(plan).error()}));
    const Causal causal = Causal::of(model_, *plan);
    EventRuntime rt;
    KIVO_TRY_ASSIGN(rt, EventRuntime::create(model_, y0, t0_));
    {
      std::vector<double> y = y0;
      bool fired = false;
      KIVO_TRY_ASSIGN(fired, rt.fire_initial_events(model_, causal, t0_, y));
      if (fired) {
        write_unknowns(y);
        read_states();
      }
    }
    ExplicitRhs f;
    KIVO_TRY_ASSIGN(f, ExplicitRhs::create(model_));

    Trajectory traj;
    traj.sink = sink_;
    {
      std::vector<double> table;
      KIVO_TRY_ASSIGN(table, f.full(model_, t0_, x_, full_));
      traj.push(t0_, unknowns_of(table));
    }
    std::vector<double> k[7];
    KIVO_TRY_ASSIGN(k[0], f.deriv(model_, t0_, x_, full_));

    const size_t nx = states_.size();
    const uint64_t keep = budget_.keep_every();
    std::vector<double> stage(nx);
    std::vector<double> y7(nx);
    uint64_t attempts = kMaxAttempts;
    uint64_t steps = 0;
    uint64_t floor_run = 0;
    event_runtime::ZenoTracker zeno;
    double t = t0_;
    double h = h0_;
    while (t < t1_) {
      // Rejected tries use up attempts too, so a run that goes on shrinking its step is also
      // bounded here.
      if (attempts == 0) return err(SolveError(SolveError::EventBudget{t, kMaxAttempts, std::nullopt}));
      --attempts;
      double step = h;
      bool cut = false;
      // A scheduled time strictly inside the step becomes its end. From t = 0 with h = 1 and an
      // event at 0.3, the step is 0.3; growth by 5 then proposes 1.5, which the span end at 1 cuts
      // to 0.7.
      if (auto tc = rt.next_clamp(model_, t); tc && t < *tc && *tc < t + step) {
        step = *tc - t;
        cut = true;
      }
      if (t + step > t1_) {
        step = t1_ - t;
        cut = true;
      }
      if (cut) h = step;

      for (int s = 1; s < 7; ++s) {
        // The last pass writes the new value to y7, which leaves k[6] as the derivative at the
        // step's end.
        std::vector<double>& target = s == 6 ? y7 : stage;
        for (size_t i = 0; i < nx; ++i) {
          double sum = 0.0;
          for (int j = 0; j < s; ++j) sum += kA[s - 1][j] * k[j][i];
          target[i] = x_[i] + h * sum;
        }
        KIVO_TRY_ASSIGN(k[s], f.deriv(model_, t + kC[s] * h, target, full_));
      }

      double err_max = 0.0;
      for (size_t i = 0; i < nx; ++i) {
        double e = 0.0;
        for (int j = 0; j < 7; ++j) e += kErrorWeights[j] * k[j][i];
        // At |x| = 1 the scale is 2e-8, so an error of 2e-8 gives ratio 1, the largest that passes
        // the test. The worst state decides for the whole step.
        const double ratio = std::abs(h * e) / (kTol + kTol * std::max(std::abs(x_[i]), std::abs(y7[i])));
        // An overflowed or undefined stage must not pass as a zero error.
        if (std::isnan(ratio) || ratio > err_max) err_max = std::isnan(ratio) ? INFINITY : ratio;
      }
      // err_max = 32 gives 0.9 * 0.5 = 0.45, so the retry takes 45% of the step. An infinite error
      // gives the lower bound 0.2.
      const double factor = err_max == 0.0 ? 5.0 : std::min(5.0, std::max(0.2, 0.9 * std::pow(err_max, -0.2)));
      // A retry leaves t, x_ and k[0] untouched, so the first stage stays valid for the smaller
      // step.
      if (err_max > 1.0 && h > kMinStep) {
        h = std::max(factor * h, kMinStep);
        continue;
      }
      // A non-finite estimate gets this far only when h is no larger than kMinStep; at larger
      // steps it was rejected above.
      if (!std::isfinite(err_max))
        return err(SolveError(SolveError::Structure{
            fmt::format("simulate_explicit: non-finite error estimate at t = {}, h = {}", kivo_core::number_text(t),
                        kivo_core::number_text(h))}));

      const double t_new = t + h;
      std::vector<double> row;
      if (rt.events.empty()) {
        x_ = y7;
        std::swap(k[0], k[6]);
        KIVO_TRY_ASSIGN(full_, f.full(model_, t_new, x_, full_));
        row = unknowns_of(full_);
        t = t_new;
      } else {
        // Taken before full_ is replaced, because the scan needs the rows at both ends of the
        // step.
        const std::vector<double> y_old = unknowns_of(full_);
        std::vector<double> full_new;
        KIVO_TRY_ASSIGN(full_new, f.full(model_, t_new, y7, full_));
        std::vector<double> y_new = unknowns_of(full_new);
        std::optional<StepCrossing> crossing;
        KIVO_TRY_ASSIGN(crossing, rt.scan_step(model_, t, y_old, t_new, y_new));
        const DerivRule zero{};
        if (crossing) {
          StepCrossing c = std::move(*crossing);
          // dispatch_instant works on c.y, so the values from before the event are copied first.
          const std::vector<double> pre = c.y;
          InstantOutcome out;
          KIVO_TRY_ASSIGN(out, rt.dispatch_instant(model_, causal, c.t, c.y, pre, zero, c.events, true, true));
          // An event that keeps firing at one instant would otherwise step
          // in place until a budget runs out.
          KIVO_TRY(zeno.record_instant(c.t, c.events, out, rt));
          write_unknowns(c.y);
          read_states();
          // The run resumes at the crossing and not at the step's end, so y7 and k[6] are dropped
          // and the first stage is evaluated anew from the post-event states.
          KIVO_TRY_ASSIGN(k[0], f.deriv(model_, c.t, x_, full_));
          row = std::move(c.y);
          t = c.t;
        } else {
          x_ = y7;
          const std::vector<double> pre = y_new;
          InstantOutcome out;
          KIVO_TRY_ASSIGN(out, rt.dispatch_instant(model_, causal, t_new, y_new, pre, zero, {}, true, true));
          // Applied actions make the seventh stage stale. Without them the table and the stage
          // already computed are reused.
          if (out.applied) {
            write_unknowns(y_new);
            read_states();
            KIVO_TRY_ASSIGN(k[0], f.deriv(model_, t_new, x_, full_));
          } else {
            full_ = std::move(full_new);
            std::swap(k[0], k[6]);
          }
          row = std::move(y_new);
          t = t_new;
        }
      }

      // The step must also be below the first one to count, so a run that starts at this size is
      // not stopped for it. A step that fails either test restarts the streak.
      if (h < h0_ && h <= budget_.step_floor) {
        ++floor_run;
        if (floor_run >= budget_.floor_streak)
          return err(SolveError(SolveError::StepCollapse{t, h, budget_.step_floor, floor_run}));
      } else {
        floor_run = 0;
      }
      ++steps;
      // Tested on each accepted step before thinning, so a full trajectory stops the run even when
      // this step would not be stored.
      if (traj.size() >= budget_.max_points)
        return err(SolveError(SolveError::TrajectoryBudget{t0_, t1_, static_cast<uint64_t>(traj.size()),
                                                           static_cast<uint64_t>(budget_.max_points)}));
      // With keep = 3 and 10 steps, the start row is followed by steps 3, 6, 9 and 10.
      if (steps % keep == 0 || t >= t1_) traj.push(t, std::move(row));
      h = std::max(factor * h, kMinStep);
    }
    traj.steps = steps;
    return traj;
  }

 private:
  void write_unknowns(const std::vector<double>& y) {
    for (size_t i = 0; i < model_.vars.size() && i < y.size(); ++i) full_[model_.vars[i].sym.index()] = y[i];
  }
  void read_states() {
    x_.resize(states_.size());
    for (size_t k = 0; k < states_.size(); ++k) x_[k] = full_[model_.vars[states_[k]].sym.index()];
  }
  std::vector<double> unknowns_of(const std::vector<double>& table) const {
    std::vector<double> row;
    row.reserve(model_.vars.size());
    for (const auto& v : model_.vars) row.push_back(table[v.sym.index()]);
    return row;
  }

  const Flat& model_;
  const double t0_;
  const double t1_;
  const uint64_t n_;
  const SimBudget& budget_;
  kivo_numeric::trajectory::PointSink* sink_;
  // Indices into model_.vars; entry k belongs to x_[k] and to component k of each stage.
  std::vector<uint32_t> states_;
  // Values by symbol index, not by position among the unknowns; write_unknowns and unknowns_of
  // translate between the two.
  std::vector<double> full_;
  std::vector<double> x_;
  double h0_ = 0.0;
};

}  // namespace

Result<Trajectory, SolveError> simulate_explicit(const Flat& flat, double t0, double t1, uint64_t n) {
  return simulate_explicit_opts(flat, t0, t1, n, SimBudget{});
}

Result<Trajectory, SolveError> simulate_explicit_opts(const Flat& flat, double t0, double t1, uint64_t n,
                                                      const SimBudget& budget) {
  Flat lowered;
  KIVO_TRY_ASSIGN(lowered, time_integration::lower_for_simulation(flat));
  return simulate_explicit_with_lowered(lowered, t0, t1, n, budget);
}

Result<Trajectory, SolveError> simulate_explicit_with_lowered(const Flat& lowered, double t0, double t1, uint64_t n,
                                                              const SimBudget& budget,
                                                              kivo_numeric::trajectory::PointSink* sink) {
  Run run(lowered, t0, t1, n, budget, sink);
  return run.go();
}

}  // namespace kivo_solve::solve::explicit_path
