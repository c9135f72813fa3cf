// The BDF step loop for models with events: a consistent start with the
// initial events applied, steps shortened onto scheduled time events,
// crossings located inside accepted steps, all events of an instant
// dispatched, the unknowns re-initialised and the integrator restarted at
// order 1.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "kivo_solve/solve/causal.hpp"
#include "kivo_solve/solve/event_runtime.hpp"
#include "kivo_solve/solve/init.hpp"
#include "kivo_solve/solve/integrator/bdf_sim.hpp"
#include "kivo_solve/solve/integrator/bdf_stepper.hpp"
#include "kivo_structure/causal.hpp"

namespace kivo_solve::solve::integrator::bdf_sim {

namespace {

using bdf::BdfLinearSolver;
using bdf_stepper::BdfStepper;
using event_runtime::DerivRule;
using event_runtime::EventRuntime;
using event_runtime::ZenoTracker;
using kivo_flat::flat::types::VarRole;

SolveError structure(std::string text) { return SolveError(SolveError::Structure{std::move(text)}); }

// One run of the loop; the members are the run's state.
class EventLoop {
 public:
  EventLoop(const Flat& flat, double t0, double t1, const BdfOptions& opts, const BdfPrepared& prep,
            BdfTapeFunctions& fns, BdfLinearSolver& solver, EventRuntime& rt, const causal::Causal& causal,
            PointSink* sink)
      : flat_(flat),
        t0_(t0),
        t1_(t1),
        span_(t1 - t0),
        opts_(opts),
        prep_(prep),
        fns_(fns),
        solver_(solver),
        rt_(rt),
        causal_(causal),
        st_(fns.residual, fns.jacobian, prep.is_diff(), opts, solver, stats_, &fns.into),
        cont_of_(flat.vars.size(), kNotContinuous) {
    // Inverts prep.continuous: with continuous = {0, 2} and four variables, cont_of_ becomes {0,
    // none, 1, none}. An index outside the variables is skipped.
    for (std::size_t c = 0; c < prep.continuous.size(); ++c)
      if (prep.continuous[c] < cont_of_.size()) cont_of_[prep.continuous[c]] = c;
    traj_.sink = sink;
  }

  // Meant for one call per object: the trajectory is moved out at the end and the counters are not
  // reset.
  BdfRun run(std::vector<double> x);

 private:
  // y at the continuous unknowns of x, and back.
  void gather(std::span<const double> x) {
    // Writes by index, so st_.y must already have one entry per continuous unknown; run sizes it
    // first.
    for (std::size_t i = 0; i < prep_.continuous.size(); ++i) st_.y[i] = x[prep_.continuous[i]];
  }
  // Entries of x that are not continuous keep their values, so discrete results of an event
  // survive the write.
  void scatter(std::span<double> x) const {
    for (std::size_t i = 0; i < prep_.continuous.size(); ++i) x[prep_.continuous[i]] = st_.y[i];
  }
  // The discrete values of x become the constants of the residual rows.
  void refresh_base(std::span<const double> x) {
    // The constants are keyed by symbol index, not by the position j in vars.
    for (std::size_t j = 0; j < flat_.vars.size(); ++j)
      if (flat_.vars[j].role == VarRole::Discrete) fns_.set_base(flat_.vars[j].sym.index(), x[j]);
  }
  // Re-initialises the unknowns at an event point t_e from x, counts the
  // point and records it.
  kivo_core::Result<void, SolveError> event_point(double t_e, std::vector<double>& x, bool crossing);
  // Restarts at order 1 from the event point t_r.
  void restart(double t_r, double h_before, bool jump, bool crossing);

  const Flat& flat_;
  double t0_, t1_, span_;
  const BdfOptions& opts_;
  const BdfPrepared& prep_;
  BdfTapeFunctions& fns_;
  BdfLinearSolver& solver_;
  EventRuntime& rt_;
  const causal::Causal& causal_;
  // Declared before st_, whose constructor receives it and which counts into it during attempts.
  BdfStats stats_;
  BdfStepper st_;
  Trajectory traj_;
  // The continuous index of each unknown of `vars`, for the step's
  // continuous output.
  static constexpr std::size_t kNotContinuous = static_cast<std::size_t>(-1);
  std::vector<std::size_t> cont_of_;
};

// The order matters: the new discrete values must be in the residual before Newton runs on it.
// Newton then changes y' of the differential unknowns and y of the algebraic ones, and scatter
// brings the latter back into x. The differential values stay as the event left them.
kivo_core::Result<void, SolveError> EventLoop::event_point(double t_e, std::vector<double>& x, bool crossing) {
  refresh_base(x);
  gather(x);
  const bdf_stepper::Effective& eff = st_.eff();
  auto ic = bdf::compute_consistent_ic(fns_.residual, fns_.jacobian, solver_, t_e, st_.y, st_.yp, prep_.is_diff(),
                                       eff.abstol, eff.reltol, stats_);
  if (!ic) return ic;
  scatter(x);
  // An event point counts as a step, which keeps the trajectory at one point more than its steps.
  ++stats_.steps;
  ++stats_.event_counters[0];
  if (crossing) ++stats_.event_counters[1];
  // This runs before restart, so st_.k is still the order in use when the event was reached.
  ++stats_.order_counts[std::min<std::size_t>(st_.k, 5)];
  stats_.max_order_used = std::max(stats_.max_order_used, st_.k);
  traj_.push(t_e, x);
  ++traj_.steps;
  return kivo_core::Ok{};
}

// Picks a careful first step after an event. With h_before = 0.2 and a span of 10, a jump allows
// at most min(0.05, 0.1) = 0.05, a crossing without a jump 0.1, and an event at a step end 0.2.
void EventLoop::restart(double t_r, double h_before, bool jump, bool crossing) {
  const bdf_stepper::Effective& eff = st_.eff();
  ++stats_.event_counters[2];
  stats_.last_order = 1;
  const double cap = std::fmax(t1_ - t_r, eff.hmin);
  double h = st_.start_step(span_, cap, false);
  if (jump) {
    h = std::fmin(h, 0.25 * h_before);
    h = std::fmin(h, 0.01 * span_);
  } else {
    h = std::fmin(h, crossing ? 0.5 * h_before : h_before);
  }
  st_.restart(t_r);
  // The floor is applied last, so hmin wins over the bounds above.
  st_.h = std::fmax(h, eff.hmin);
}

// Each pass tries one step and ends in one of four ways: a retry from the same t, a crossing that
// moves t only to the event, an event at the step end, or a plain accepted step. Only the last
// commits the step to the stepper's history.
BdfRun EventLoop::run(std::vector<double> x) {
  const auto clock_start = std::chrono::steady_clock::now();
  const bdf_stepper::Effective& eff = st_.eff();
  const std::size_t n = prep_.continuous.size();
  stats_.sparse = !solver_.is_dense();
  // y' starts from zero, so unless the system is at rest the consistent start has to find the
  // slopes.
  st_.y.assign(n, 0.0);
  st_.yp.assign(n, 0.0);
  gather(x);

  // Evaluated once here and handed on to consistent_ic_from, which then needs no evaluation of its
  // own at the start.
  auto f0 = fns_.residual(t0_, st_.y, st_.yp);
  if (!f0) return kivo_core::err(structure(std::move(f0).error()));
  stats_.residual_evals = 1;
  if (bdf::residual_measure(*f0) > std::fmin(eff.abstol, 1e-10)) {
    auto ic = bdf::consistent_ic_from(fns_.residual, fns_.jacobian, solver_, t0_, st_.y, st_.yp, prep_.is_diff(),
                                      eff.abstol, eff.reltol, stats_, std::move(f0).value());
    if (!ic) return kivo_core::err(std::move(ic).error());
  }
  scatter(x);

  st_.h = st_.start_step(span_, span_, true);
  traj_.push(t0_, x);
  st_.begin(t0_);
  // The margin scales with t1 but not below 1: it is 1e-13 for t1 = 100 and 1e-15 for t1 = 0.5. It
  // keeps the loop from taking a last step of rounding size.
  const double t_end = t1_ - 1e-15 * std::fmax(std::fabs(t1_), 1.0);
  ZenoTracker zeno;
  double t = t0_;
  double h_instant = st_.h;
  std::vector<double> x_new;
  while (t_end > t) {
    if (auto lim = bdf_stepper::check_limits(opts_, clock_start, stats_.steps); !lim)
      return kivo_core::err(std::move(lim).error());

    const std::optional<double> tc = rt_.next_clamp(flat_, t);
    // With t = 1, h = 0.5 and an event at 1.2, the step becomes 0.2 and ends on the event. An
    // event beyond the step, or at the end of the run, shortens nothing.
    const bool clamped = tc && *tc < t_end && *tc < t + st_.h;
    double t_new, h_eff;
    bool final_step = false;
    if (clamped) {
      t_new = *tc;
      h_eff = std::fmax(*tc - t, eff.hmin);
    } else if (st_.h >= t1_ - t) {
      // t1 is assigned directly, since t + (t1 - t) can round to a neighbouring value.
      t_new = t1_;
      h_eff = t1_ - t;
      final_step = true;
    } else {
      t_new = t + st_.h;
      h_eff = st_.h;
    }
    // Catches a step so small that t + h rounds to t, which would otherwise repeat without end.
    if (!(t_new > t)) return kivo_core::err(bdf_stepper::no_advance(t, st_.h));
    // The step before any shortening; both the restart after an event and the growth after a
    // clamped step refer to it.
    const double h_before = st_.h;

    auto a = st_.attempt(t, t_new, h_eff);
    if (!a) return kivo_core::err(std::move(a).error());
    // attempt has already lowered st_.h, so the next pass works out the clamp and the end time
    // anew.
    if (*a == BdfStepper::Attempt::Retry) continue;

    // Starts from x so that the discrete values carry over; only the continuous entries come from
    // the corrector.
    x_new = x;
    for (std::size_t i = 0; i < n; ++i) x_new[prep_.continuous[i]] = st_.y_it[i];
    // Lets the scan read an unknown anywhere inside the step from the stepper's interpolant. Other
    // variables have none, and for them it answers nullopt.
    const event_runtime::StepPath path = [&](std::size_t i, double at) -> std::optional<double> {
      if (i >= cont_of_.size() || cont_of_[i] == kNotContinuous) return std::nullopt;
      return st_.dense_output(t_new, at, cont_of_[i]);
    };
    auto scan = rt_.scan_step(flat_, t, x, t_new, x_new, &path);
    if (!scan) return kivo_core::err(std::move(scan).error());

    if (*scan) {
      // A crossing inside the step: the rest of the step is given up.
      event_runtime::StepCrossing& c = **scan;
      // Copied because dispatch_instant changes c.y, while the values before the event are still
      // needed beside it.
      std::vector<double> pre = c.y;
      auto out = rt_.dispatch_instant(flat_, causal_, c.t, c.y, pre, DerivRule{}, c.events, true, true);
      if (!out) return kivo_core::err(std::move(out).error());
      if (auto z = zeno.record_instant(c.t, c.events, *out, rt_); !z) return kivo_core::err(std::move(z).error());
      x = std::move(c.y);
      if (auto p = event_point(c.t, x, true); !p) return kivo_core::err(std::move(p).error());
      // An event firing again at the instant it left bounds the next step by
      // the step before that instant, not by the shortened one after it.
      if (c.t > t) h_instant = h_before;
      // Suppose a step of 0.2 led to the instant and a jump cut the next to 0.05. If an event
      // fires there again, h_before is 0.05 and would give 0.0125; h_instant is still 0.2 and
      // gives 0.05 again.
      if (out->applied || out->states_touched) {
        restart(c.t, c.t > t ? h_before : h_instant, out->states_touched, true);
      } else {
        // The event changed nothing, so the history and the order are kept.
        st_.h = h_eff;
      }
      // Time moves to the crossing, not to t_new, so the remainder of the step is integrated again
      // from the new state.
      t = c.t;
      continue;
    }

    std::vector<double> pre = x_new;
    // The backward Euler rule needs h_eff and the values at the step start, so x must not be
    // overwritten before this call.
    auto out = rt_.dispatch_instant(flat_, causal_, t_new, x_new, pre, DerivRule::BackwardEuler{h_eff, x}, {}, true,
                                    true);
    if (!out) return kivo_core::err(std::move(out).error());
    if (out->applied) {
      // Events at the step end: the end point is an event point.
      x = x_new;
      if (auto p = event_point(t_new, x, false); !p) return kivo_core::err(std::move(p).error());
      restart(t_new, h_before, out->states_touched, false);
      t = t_new;
      continue;
    }

    // The choice is made while the history still ends at t; commit then adds the new point, and
    // growth turns the choice into a factor.
    BdfStepper::Choice choice = st_.choose(h_eff);
    st_.commit(t_new);
    x.swap(x_new);
    traj_.push(t_new, x);
    ++traj_.steps;
    const double factor = st_.growth(std::move(choice));
    if (!final_step) {
      double h = h_eff * factor;
      // A step cut short for a scheduled event says little about the step the solution allows. Cut
      // from 0.5 to 0.2 with a factor of 2, it would go on with 0.4; this restores 0.5.
      if (clamped) h = std::fmax(h_before, h);
      h = std::fmax(eff.hmin, h);
      // Applied after the floor, so hmax wins if the two conflict; a value of 0 or less means no
      // upper limit.
      if (opts_.hmax > 0.0) h = std::fmin(h, opts_.hmax);
      st_.h = h;
    }
    st_.end_step();
    t = t_new;
  }
  return std::pair<Trajectory, BdfStats>(std::move(traj_), stats_);
}

}  // namespace

// The consistent start vector over `vars`: the given one, or the declared
// starts made consistent.
kivo_core::Result<std::vector<double>, SolveError> bdf_start_vector(const Flat& flat, double t0,
                                                                std::optional<std::span<const double>> start) {
  // A given start is returned as it is. One whose length differs from the number of variables is
  // passed over for the declared starts.
  if (start && start->size() == flat.vars.size()) return std::vector<double>(start->begin(), start->end());
  auto x = bdf_declared_start(flat, t0);
  if (!x) return x;
  return bdf_algebraic_start(flat, t0, std::move(x).value());
}

kivo_core::Result<std::vector<double>, SolveError> bdf_declared_start(const Flat& flat, double t0) {
  std::vector<double> x(flat.vars.size());
  for (std::size_t j = 0; j < flat.vars.size(); ++j) x[j] = flat.vars[j].start;
  return init::init_consistent(flat, std::move(x), t0);
}

kivo_core::Result<std::vector<double>, SolveError> bdf_algebraic_start(const Flat& flat, double t0,
                                                                       std::vector<double> x) {
  const bool any_algebraic = std::any_of(flat.vars.begin(), flat.vars.end(),
                                         [](const auto& v) { return v.role == VarRole::Algebraic; });
  // Solves for the algebraic values only if the model has some and gives no state_inits. A
  // NotSquare error leaves x as it was; other errors are returned.
  if (flat.state_inits.empty() && any_algebraic) {
    auto alg = init::consistent_algebraic_at(flat, x, t0, x);
    if (alg) {
      x = std::move(alg).value();
    } else if (!alg.error().is<SolveError::NotSquare>()) {
      return kivo_core::err(std::move(alg).error());
    }
  }
  return x;
}

// The initial events fire before the residual's constants are built from x, so the discrete values
// they set are in force from the first evaluation.
BdfRun simulate_bdf_with_events(const Flat& flat, double t0, double t1, const BdfOptions& options,
                                std::optional<std::span<const double>> start, const BdfPrepared& prepared,
                                PointSink* sink) {
  auto plan = kivo_structure::causal::causalize_unchecked(flat);
  if (!plan) return kivo_core::err(structure(std::move(plan).error()));
  const causal::Causal causal = causal::Causal::of(flat, *plan);

  auto x0 = bdf_start_vector(flat, t0, start);
  if (!x0) return kivo_core::err(std::move(x0).error());
  std::vector<double> x = std::move(x0).value();

  auto rt = EventRuntime::create(flat, x, t0);
  if (!rt) return kivo_core::err(std::move(rt).error());
  auto fired = rt->fire_initial_events(flat, causal, t0, x);
  if (!fired) return kivo_core::err(std::move(fired).error());
  if (*fired) rt->update_u0_ref(x);

  BdfTapeFunctions fns(flat, prepared, bdf_base_table(flat, x));
  auto solver = bdf::BdfLinearSolver::create(prepared.continuous.size(), prepared.pattern, options.dense_max);
  if (!solver) return kivo_core::err(std::move(solver).error());
  // The loop keeps references to these locals, so they must be declared before it and outlive the
  // run.
  EventLoop loop(flat, t0, t1, options, prepared, fns, *solver, *rt, causal, sink);
  return loop.run(std::move(x));
}

}  // namespace kivo_solve::solve::integrator::bdf_sim
