// The variable-order BDF core: consistent start, initial step, and the step
// loop from t0 to t1 without events.
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "kivo_core/profile.hpp"
#include "kivo_solve/solve/integrator/bdf.hpp"
#include "kivo_solve/solve/integrator/bdf_stepper.hpp"

namespace kivo_solve::solve::integrator::bdf {

namespace {

SolveError structure(std::string text) { return SolveError(SolveError::Structure{std::move(text)}); }

}  // namespace

kivo_core::Result<std::pair<Trajectory, BdfStats>, SolveError> integrate_bdf_dae_sparse_with_stop(
    const ResidualFn& residual, const JacobianFn& jacobian, std::span<const Position> pattern,
    std::span<const double> y0, std::optional<std::span<const double>> yp0, std::span<const bool> is_diff,
    double t0, double t1, const BdfOptions& opts, const StopFn* stop) {
  // Leaves into, sink and solver_ahead null, so the solver is created inside the call and the
  // points stay in the returned trajectory.
  return integrate_bdf_dae_sparse_with_stop_inner(residual, jacobian, y0, yp0, is_diff, t0, t1, pattern, opts,
                                                  stop);
}

// Checks the input, obtains the linear solver, makes the start consistent, then loops over
// attempt, choose, commit and growth until t1 or a stop. An error return discards the trajectory
// built so far.
kivo_core::Result<std::pair<Trajectory, BdfStats>, SolveError> integrate_bdf_dae_sparse_with_stop_inner(
    const ResidualFn& residual, const JacobianFn& jacobian, std::span<const double> y0,
    std::optional<std::span<const double>> yp0, std::span<const bool> is_diff, double t0, double t1,
    std::span<const Position> pattern, const BdfOptions& opts, const StopFn* stop, const BdfFunctionsInto* into,
    PointSink* sink, std::future<kivo_core::Result<BdfLinearSolver, SolveError>>* solver_ahead) {
  using bdf_stepper::BdfStepper;
  // Written as a negation so that a NaN bound is refused along with an empty or reversed span.
  if (!(t0 < t1)) return kivo_core::err(structure("integrate_bdf: tspan end must exceed start"));
  const std::size_t n = y0.size();
  if (n == 0) return kivo_core::err(structure("integrate_bdf: empty state"));
  if (is_diff.size() != n) {
    return kivo_core::err(
        structure(fmt::format("integrate_bdf: is_diff length {} != state length {}", is_diff.size(), n)));
  }
  // Taken before the solver is obtained, so waiting for its analysis and finding the consistent
  // start both count against the time budget. Taking the result from solver_ahead leaves that
  // future invalid.
  const auto clock_start = std::chrono::steady_clock::now();
  // A caller may have started the same solver's analysis ahead.
  auto made = solver_ahead != nullptr && solver_ahead->valid() ? solver_ahead->get()
                                                               : BdfLinearSolver::create(n, pattern, opts.dense_max);
  if (!made) return kivo_core::err(std::move(made).error());
  BdfLinearSolver solver = std::move(made).value();
  BdfStats stats;
  stats.sparse = !solver.is_dense();
  BdfStepper st(residual, jacobian, is_diff, opts, solver, stats, into);
  // This loop asks for no continuous output: the history keeps no rows.
  st.keep_rows(0);
  const bdf_stepper::Effective& eff = st.eff();
  st.y.assign(y0.begin(), y0.end());
  // A yp0 of any other length is not an error: the derivatives then start at zero.
  if (yp0 && yp0->size() == n) {
    st.yp.assign(yp0->begin(), yp0->end());
  } else {
    st.yp.assign(n, 0.0);
  }

  auto f0 = residual(t0, st.y, st.yp);
  if (!f0) return kivo_core::err(structure(std::move(f0).error()));
  stats.residual_evals = 1;
  // With abstol 1e-8 the threshold is 1e-10, with 1e-12 it is 1e-12. A NaN residual measures +inf
  // and so also enters the iteration.
  if (!f0->empty() && residual_measure(*f0) > std::fmin(eff.abstol, 1e-10)) {
    auto ic = consistent_ic_from(residual, jacobian, solver, t0, st.y, st.yp, is_diff, eff.abstol, eff.reltol,
                                 stats, std::move(f0).value());
    if (!ic) return kivo_core::err(std::move(ic).error());
  }

  const double span = t1 - t0;
  kivo_core::profile::Stage stage("bdf/steps");
  st.h = st.start_step(span, span, true);
  Trajectory traj;
  traj.sink = sink;
  traj.push(t0, st.y);
  st.begin(t0);
  // The slack is relative for large times: t1 = 100 gives 1e-13, t1 = 0.5 gives 1e-15. A span
  // within it yields the start point alone.
  const double t_end = t1 - 1e-15 * std::fmax(std::fabs(t1), 1.0);
  double t = t0;
  bool running = t_end > t0;
  while (running) {
    if (auto lim = bdf_stepper::check_limits(opts, clock_start, stats.steps); !lim)
      return kivo_core::err(std::move(lim).error());
    const double rem = t1 - t;
    // The last step is clipped and lands on t1 exactly: t = 0.75, h = 0.5, t1 = 1 give t_new = 1
    // and h_eff = 0.25.
    const double t_new = st.h >= rem ? t1 : t + st.h;
    // Catches a step too small to change t in double precision, and a NaN step.
    if (!(t_new > t)) return kivo_core::err(bdf_stepper::no_advance(t, st.h));
    const double h_eff = std::fmin(st.h, rem);
    auto a = st.attempt(t, t_new, h_eff);
    if (!a) return kivo_core::err(std::move(a).error());
    // t has not moved, so the next pass checks the limits again and derives t_new from the current
    // st.h.
    if (*a == BdfStepper::Attempt::Retry) continue;

    BdfStepper::Choice choice = st.choose(h_eff);
    st.commit(t_new);
    traj.push(t_new, st.y);
    ++traj.steps;
    // The pointer may be null or the function empty. The stopping point is already stored and
    // counted.
    if (stop && *stop && (*stop)(t_new, st.y, st.yp)) break;
    const double factor = st.growth(std::move(choice));
    // Compares the unclipped step, so one that reached t1 ends the run. Otherwise hmax is applied
    // last and wins over hmin.
    if (st.h < rem) {
      st.h = std::fmax(eff.hmin, st.h * factor);
      if (opts.hmax > 0.0) st.h = std::fmin(st.h, opts.hmax);
    } else {
      running = false;
    }
    st.end_step();
    t = t_new;
    // Also ends the run when only the slack remains, rather than attempting a tiny final step.
    if (!(t_end > t_new)) running = false;
  }
  kivo_core::profile::note("bdf/counts", "steps={} rejected={} newton={} residuals={} jacobians={} factorisations={} solves={}",
                           stats.steps, stats.rejected_steps, stats.newton_iterations, stats.residual_evals,
                           stats.jacobian_evals, stats.factorizations, stats.linear_solves);
  return std::pair<Trajectory, BdfStats>(std::move(traj), stats);
}

}  // namespace kivo_solve::solve::integrator::bdf
