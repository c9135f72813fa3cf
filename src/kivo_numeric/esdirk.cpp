/*
 * Integrates y' = f(t, y) with adaptive steps of a six-stage Runge-Kutta method whose first stage
 * is explicit and whose other five are solved by Newton iterations. The two entry points at the
 * end wrap a dense or a sparse linear system and run the same Integrator over it. Each attempt
 * makes sure the iteration matrix is factored, solves the stages in order, passes the embedded
 * error through the same factors, and then accepts the step or retries. Jacobian, factors and f at
 * the current point outlive an attempt, so the flags that say what is still valid must follow
 * every change of t, y or h. Failures come back as text.
 */
#include "kivo_numeric/esdirk.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kivo_core/num_text.hpp"
#include "kivo_numeric/lanes.hpp"

namespace kivo_numeric::esdirk {

using kivo_core::err;
using kivo_core::number_text;
using kivo_core::Result;

namespace {

using namespace kivo_numeric::lanes;

constexpr std::size_t kStages = 6;
// The diagonal coefficient of all five implicit stages. Because it is shared, one factorization
// for h·kGamma serves the whole step.
constexpr double kGamma = 1.0 / 4.0;

// Every entry is the double rounding of its fraction.
constexpr std::array<double, kStages> kNodes{0.0, 1.0 / 2.0, 83.0 / 250.0, 31.0 / 50.0, 17.0 / 20.0, 1.0};

// Each row adds up to its node: row 1 gives 1/4 + 1/4 = 1/2, row 2 gives 0.137776 − 0.055776 +
// 0.25 = 0.332 = 83/250. The last row doubles as the solution weights, so the sixth stage value is
// the new state and run() needs no final sum.
constexpr std::array<std::array<double, kStages>, kStages> kA{{
    {0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
    {1.0 / 4.0, kGamma, 0.0, 0.0, 0.0, 0.0},
    {8611.0 / 62500.0, -1743.0 / 31250.0, kGamma, 0.0, 0.0, 0.0},
    {5012029.0 / 34652500.0, -654441.0 / 2922500.0, 174375.0 / 388108.0, kGamma, 0.0, 0.0},
    {15267082809.0 / 155376265600.0, -71443401.0 / 120774400.0, 730878875.0 / 902184768.0,
     2285395.0 / 8070912.0, kGamma, 0.0},
    {82889.0 / 524892.0, 0.0, 15625.0 / 83664.0, 69875.0 / 102672.0, -2260.0 / 8211.0, kGamma},
}};

// The embedded weights; the estimate uses b - b̂ formed from the two roundings.
constexpr std::array<double, kStages> kEmbedded{4586570599.0 / 29645900160.0, 0.0,
                                                178811875.0 / 945068544.0,    814220225.0 / 1159782912.0,
                                                -3700637.0 / 11593932.0,      61727.0 / 225920.0};
// Both weight sets sum to 1, so these differences sum to 0 up to rounding and a constant
// derivative yields almost no error. The second entry is exactly 0, and run() skips that stage.
constexpr std::array<double, kStages> kErrorWeights{
    kA[5][0] - kEmbedded[0], kA[5][1] - kEmbedded[1], kA[5][2] - kEmbedded[2],
    kA[5][3] - kEmbedded[3], kA[5][4] - kEmbedded[4], kA[5][5] - kEmbedded[5]};

// Applies when max_steps is 0. Only accepted steps count towards the limit.
constexpr std::size_t kDefaultStepLimit = 5'000'000;
constexpr int kMaxNewtonIters = 10;
// A stage iteration stops only once the correction it still expects is at
// most this share of the last accepted step's error estimate, or below the
// floor (in units of the weighted tolerance).
constexpr double kStageShare = 0.3;
// Bounds the demand from below: a last error of 1e-6 would ask for 3e-7, and the floor makes it
// 1e-5. After an error of 0.5 the share is 0.15, and the cap of 0.05 in iterate_stage() decides
// instead.
constexpr double kStageFloor = 1e-5;

// The larger of two magnitudes, the other one where one is NaN: fmax
// without the library call.
inline double max_of(double a, double b) { return (b > a || a != a) ? b : a; }

// One squared weighted term of wrms_norm; the maximum skips a NaN operand.
// The per-state passes take two states at a time (kivo_numeric::lanes).
inline double wrms_term(double v, double a, double b, double abstol, double reltol) {
  // The weight follows the larger of the two states. With abstol = 0 and both states 0 it is 0 and
  // the term is not finite, which is why the norms are tested with isfinite before use.
  const double w = abstol + reltol * max_of(std::abs(a), std::abs(b));
  const double q = v / w;
  return q * q;
}

// The sum of wrms_term over v, added in index order.
double wrms_sum(const double* v, const double* a, const double* b, std::size_t n, double abstol, double reltol) {
  double sum = 0.0;
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2)
    sum = add_in_order(sum, wrms_terms(load(v + i), load(a + i), load(b + i), abstol, reltol));
  // An odd length leaves one entry over: for n = 5 the pairs start at 0 and 2, and this loop takes
  // index 4. The other paired passes end the same way.
  for (; i < n; ++i) sum += wrms_term(v[i], a[i], b[i], abstol, reltol);
  return sum;
}

// out[c] += s·v[c] for c < n.
void add_scaled(double* out, double s, const double* v, std::size_t n) {
  std::size_t c = 0;
  for (; c + 2 <= n; c += 2) store(out + c, load(out + c) + both(s) * load(v + c));
  for (; c < n; ++c) out[c] += s * v[c];
}

bool all_finite(std::span<const double> v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

double floor_at(const EsdirkOptions& o, double t) {
  // Without a given hmin the floor grows with |t|, so that a step stays above the spacing of
  // doubles: at t = 1e6 it is 1e-8, where neighbouring doubles are about 1.2e-10 apart.
  return o.hmin > 0.0 ? o.hmin : std::max(std::abs(t), 1.0) * 1e-14;
}

// Root mean square of v_i / sc_i.
double rms_scaled(std::span<const double> v, std::span<const double> sc) {
  double sum = 0.0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double q = v[i] / sc[i];
    sum += q * q;
  }
  return std::sqrt(sum / static_cast<double>(v.size()));
}

std::string nonfinite_rhs_text(double t) { return fmt::format("esdirk: non-finite rhs at t = {}", number_text(t)); }

// How a stage iteration ended.
enum class StageEnd { Converged, NotConverged, CallbackFailed, Fatal };

// What iterate_stage() reports to run(). CallbackFailed may be retried with a smaller step, while
// Fatal ends the run; only these two fill `text`. The iteration count and theta_max decide whether
// the factors are kept for the next step.
struct StageOutcome {
  StageEnd end = StageEnd::Converged;
  int iterations = 0;
  double theta_max = 0.0;
  std::string text;  // the callback's text, or the text that ends the run
};

// The working state of one integration, shared by both stage-system kinds.
template <StageLinearSystem S>
class Integrator {
 public:
  Integrator(const RhsFn& rhs, S& system, std::span<const double> y0, double t0, double t1,
             const EsdirkOptions& o)
      : rhs_(rhs), sys_(system), o_(o), n_(y0.size()), t0_(t0), t1_(t1), y_(y0.begin(), y0.end()) {
    for (auto& k : k_) k.assign(n_, 0.0);
    base_.assign(n_, 0.0);
    z_.assign(n_, 0.0);
    r_.assign(n_, 0.0);
    e_.assign(n_, 0.0);
  }

  // Meant for one call per object: y_ and stats_ are advanced in place, while the time would start
  // again at t0_.
  Result<EsdirkRun, std::string> run();

 private:
  StageOutcome iterate_stage(double h, double ti, double limit);

  // The right-hand side, the system and the options are held by reference and must outlive the
  // integrator; the initial state is copied.
  const RhsFn& rhs_;
  S& sys_;
  const EsdirkOptions& o_;
  std::size_t n_;
  double t0_, t1_;
  std::vector<double> y_;
  std::array<std::vector<double>, kStages> k_;
  // base_ is the known part of the current stage, z_ its iterate, r_ the Newton residual and e_
  // the unfiltered error.
  std::vector<double> base_, z_, r_, e_;
  EsdirkStats stats_;
};

// Solves z = base_ + h·kGamma·f(ti, z). The caller provides base_, a first guess in z_ and a
// factored matrix; on convergence z_ holds the stage value. The matrix may belong to an older
// point or a nearby step, which changes the speed of the iteration but not its solution, since the
// residual uses the present h.
template <StageLinearSystem S>
StageOutcome Integrator<S>::iterate_stage(double h, double ti, double limit) {
  const double hg = h * kGamma;
  StageOutcome out;
  double nrm_prev = 0.0;
  for (int k = 0; k < kMaxNewtonIters; ++k) {
    auto f = rhs_(ti, z_);
    if (!f.ok()) {
      out.end = StageEnd::CallbackFailed;
      out.text = std::move(f).error();
      return out;
    }
    ++stats_.rhs_evals;
    const std::vector<double>& fv = f.value();
    if (fv.size() != n_) {
      out.end = StageEnd::Fatal;
      out.text = fmt::format("esdirk: rhs length {} != state length {}", fv.size(), n_);
      return out;
    }
    // Both lanes start as all ones, and a value that is not finite must clear its lane. Checking
    // during the residual pass saves a second one; r_ may then hold bad values, but the function
    // returns before solving with it.
    Mask finite_f2 = {-1, -1};
    std::size_t i = 0;
    for (; i + 2 <= n_; i += 2) {
      const Lanes f2 = load(fv.data() + i);
      track_finite(finite_f2, f2);
      store(r_.data() + i, both(hg) * f2 - (load(z_.data() + i) - load(base_.data() + i)));
    }
    bool finite_f = all_set(finite_f2);
    for (; i < n_; ++i) {
      finite_f = finite_f && std::isfinite(fv[i]);
      r_[i] = hg * fv[i] - (z_[i] - base_[i]);
    }
    if (!finite_f) {
      out.end = StageEnd::Fatal;
      out.text = nonfinite_rhs_text(ti);
      return out;
    }
    auto delta = sys_.solve(r_);
    if (!delta.ok()) {
      // A failed solve, or a result of the wrong length below, counts as non-convergence, so run()
      // can still refresh the Jacobian or cut the step.
      out.end = StageEnd::NotConverged;
      return out;
    }
    ++stats_.linear_solves;
    const std::vector<double>& d = delta.value();
    if (d.size() != n_) {
      out.end = StageEnd::NotConverged;
      return out;
    }
    // The correction is applied and measured in one pass; a correction that
    // is not finite leaves a stage value that the failed attempt discards.
    Mask finite_d2 = {-1, -1};
    double sum = 0.0;
    for (i = 0; i + 2 <= n_; i += 2) {
      const Lanes d2 = load(d.data() + i);
      track_finite(finite_d2, d2);
      const Lanes z2 = load(z_.data() + i) + d2;
      store(z_.data() + i, z2);
      sum = add_in_order(sum, wrms_terms(d2, load(y_.data() + i), z2, o_.abstol, o_.reltol));
    }
    bool finite_d = all_set(finite_d2);
    for (; i < n_; ++i) {
      finite_d = finite_d && std::isfinite(d[i]);
      z_[i] += d[i];
      sum += wrms_term(d[i], y_[i], z_[i], o_.abstol, o_.reltol);
    }
    if (!finite_d) {
      out.end = StageEnd::NotConverged;
      return out;
    }
    const double nrm = std::sqrt(sum / static_cast<double>(n_));
    // Finite corrections can still overflow when squared or meet a zero weight. A NaN norm would
    // make every comparison below false and let the iteration run on.
    if (!std::isfinite(nrm)) {
      out.end = StageEnd::NotConverged;
      return out;
    }
    out.iterations = k + 1;
    if (nrm <= 1e-12) return out;
    if (k >= 1) {
      // The ratio of successive corrections estimates the contraction rate; at 1 or more the
      // iteration is not closing in.
      const double theta = nrm / std::max(nrm_prev, 1e-30);
      if (theta >= 1.0) {
        out.end = StageEnd::NotConverged;
        return out;
      }
      out.theta_max = std::max(out.theta_max, theta);
      // With a steady rate the corrections still to come add up to theta/(1 − theta)·nrm. Norms of
      // 0.1 and then 0.01 give theta = 0.1 and a rest of about 0.0011.
      if (theta / (1.0 - theta) * nrm <= std::min(0.05, limit)) return out;
      // Gives up early when the rate cannot get there in the iterations left. At k = 1 with theta
      // = 0.9 and nrm = 1 the forecast is 0.9^8/0.1 ≈ 4.3, above 0.5.
      if (k <= 8 && std::pow(theta, 9 - k) / (1.0 - theta) * nrm > 0.5) {
        out.end = StageEnd::NotConverged;
        return out;
      }
    } else if (nrm <= std::min(0.1 * 0.1, limit)) {
      // The first correction has no rate yet, so it must itself be small: at most 0.01, or the
      // limit if that is lower.
      return out;
    }
    nrm_prev = nrm;
  }
  out.end = StageEnd::NotConverged;
  return out;
}

template <StageLinearSystem S>
Result<EsdirkRun, std::string> Integrator<S>::run() {
  KIVO_TRY(validate_inputs(y_, t0_, t1_, o_));
  double t = t0_;
  {
    auto f0 = rhs_(t0_, y_);
    if (!f0.ok()) return err(std::move(f0).error());
    stats_.rhs_evals = 1;
    if (f0.value().size() != n_ || !all_finite(f0.value())) return err(nonfinite_rhs_text(t0_));
    k_[0] = std::move(f0).value();
  }
  // k_[0] holds f_n, the derivative at the current point, between attempts.
  KIVO_TRY_ASSIGN(double h, estimate_initial_step(rhs_, t0_, t1_, y_, k_[0], o_, stats_));

  Trajectory traj;
  traj.t.push_back(t0_);
  traj.y.push_back(y_);
  const auto started = std::chrono::steady_clock::now();
  const std::size_t step_limit = o_.max_steps == 0 ? kDefaultStepLimit : o_.max_steps;
  const double end_tol = 1e-15 * std::max(std::abs(t1_), 1.0);
  // Ten times end_tol, so that rounding in t + h does not leave a sliver before t1_ that needs a
  // step of its own. For t1_ = 100 a step ending within 1e-12 is set exactly on t1_.
  const double snap_tol = 1e-14 * std::max(std::abs(t1_), 1.0);

  // has_jac says that a Jacobian exists, jac_fresh that it was taken at the current point.
  // `reusable` allows the factors, built for step h_f, to serve another step; every failed attempt
  // clears it.
  bool has_jac = false;
  bool jac_fresh = false;
  bool reusable = false;
  bool prev_failed = false;
  bool has_err = false;
  double e_prev = 0.0;
  double h_f = 0.0;

  while (t < t1_) {
    if (o_.max_time > 0.0) {
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
      if (elapsed.count() > o_.max_time) return err(std::string("esdirk: integration exceeded max_time"));
    }
    const double hmin_e = floor_at(o_, t);
    if (t1_ - t <= end_tol) break;
    // The last step is cut to end at t1_, which can take it below hmin_e. It is then treated like
    // any step at the floor.
    h = std::min(h, t1_ - t);
    if (o_.hmax > 0.0 && o_.hmax < h) h = std::min(o_.hmax, t1_ - t);

    // The iteration matrix for this attempt.
    bool factor = true;
    if (!has_jac) {
      KIVO_TRY(sys_.eval_jacobian(t, y_));
      ++stats_.jac_evals;
      has_jac = jac_fresh = true;
    } else if (reusable && h / h_f >= 0.7 && h / h_f <= 1.3) {
      // The factors stay while h is within about 30% of the step they were built for: with h_f =
      // 0.1, h = 0.12 keeps them and 0.14 does not. When they are rebuilt, the old Jacobian is
      // used again; it is renewed only after a failure.
      factor = false;
    }
    if (factor) {
      if (sys_.factor_w(h * kGamma).ok()) {
        ++stats_.factorizations;
        h_f = h;
      } else if (jac_fresh) {
        ++stats_.newton_failures;
        if (h <= hmin_e) {
          return err(fmt::format("esdirk: singular iteration matrix at t = {}, h = {}", number_text(t),
                                 number_text(h)));
        }
        // The Jacobian already belongs to this point, so the step size is all that is left to
        // change.
        h = std::max(h / 2.0, hmin_e);
        prev_failed = true;
        reusable = false;
        continue;
      } else {
        KIVO_TRY(sys_.eval_jacobian(t, y_));
        ++stats_.jac_evals;
        jac_fresh = true;
        KIVO_TRY(sys_.factor_w(h * kGamma));
        ++stats_.factorizations;
        h_f = h;
      }
    }

    // The five implicit stages, each solved on its own. The embedded estimate
    // sees a stage's unconverged part only through W's filter, so a stage is
    // solved well below the error the step is judged by: components far
    // below abstol (a trace species of a stiff kinetics) would otherwise stay
    // unresolved and drive the rest of the solution off.
    const double stage_limit = has_err ? std::max(kStageFloor, kStageShare * e_prev) : 1.0;
    StageOutcome failure;
    bool stages_ok = true;
    int step_iters = 0;
    double step_theta = 0.0;
    for (std::size_t i = 1; i < kStages; ++i) {
      // Collects y + h·Σ a(i,j)·k(j) over the finished stages; for i = 1 that is y + (h/4)·k_[0].
      std::copy(y_.begin(), y_.end(), base_.begin());
      for (std::size_t j = 0; j < i; ++j) {
        const double a = kA[i][j];
        if (a == 0.0) continue;
        add_scaled(base_.data(), a * h, k_[j].data(), n_);
      }
      const double hg = h * kGamma;
      {
        // The first guess takes the previous stage's derivative for this stage's own, so the
        // stages must run in ascending order.
        const double* prev = k_[i - 1].data();
        std::size_t c = 0;
        for (; c + 2 <= n_; c += 2)
          store(z_.data() + c, load(base_.data() + c) + both(hg) * load(prev + c));
        for (; c < n_; ++c) z_[c] = base_[c] + hg * prev[c];
      }
      StageOutcome s = iterate_stage(h, t + kNodes[i] * h, stage_limit);
      if (s.end == StageEnd::Fatal) return err(std::move(s.text));
      if (s.end != StageEnd::Converged) {
        failure = std::move(s);
        stages_ok = false;
        break;
      }
      step_iters = std::max(step_iters, s.iterations);
      step_theta = std::max(step_theta, s.theta_max);
      // The derivative is recovered from the stage equation instead of calling f again. That saves
      // a call, and in a stiff system f would magnify the small error left in z_.
      double* ki = k_[i].data();
      std::size_t c = 0;
      for (; c + 2 <= n_; c += 2)
        store(ki + c, (load(z_.data() + c) - load(base_.data() + c)) / both(hg));
      for (; c < n_; ++c) ki[c] = (z_[c] - base_[c]) / hg;
    }

    if (!stages_ok) {
      ++stats_.newton_failures;
      reusable = false;
      prev_failed = true;
      // A stale Jacobian is the first suspect, so it is renewed and the same h tried again.
      // jac_fresh is then true, and a second failure halves the step. A failed callback goes
      // straight to halving, since a new Jacobian would not change where f is evaluated first.
      if (failure.end == StageEnd::NotConverged && !jac_fresh) {
        KIVO_TRY(sys_.eval_jacobian(t, y_));
        ++stats_.jac_evals;
        jac_fresh = true;
        continue;
      }
      if (h <= hmin_e) {
        if (failure.end == StageEnd::CallbackFailed) return err(std::move(failure.text));
        return err(fmt::format("esdirk: Newton failed to converge at minimum step t = {}, h = {}", number_text(t),
                               number_text(h)));
      }
      h = std::max(h / 2.0, hmin_e);
      continue;
    }

    // The embedded error, filtered through W; z_ holds the sixth stage value.
    std::fill(e_.begin(), e_.end(), 0.0);
    for (std::size_t i = 0; i < kStages; ++i) {
      if (kErrorWeights[i] == 0.0) continue;
      add_scaled(e_.data(), h * kErrorWeights[i], k_[i].data(), n_);
    }
    // Solving with the iteration matrix damps the stiff components, which would otherwise dominate
    // the raw estimate and force tiny steps.
    KIVO_TRY_ASSIGN(auto filtered, sys_.solve(e_));
    ++stats_.linear_solves;
    const double error = wrms_norm(filtered, y_, z_, o_.abstol, o_.reltol);
    if (!std::isfinite(error)) {
      // Shrinking cannot help once at the floor: every new attempt would
      // repeat this one.
      if (h <= hmin_e) {
        return err(fmt::format("esdirk: non-finite error estimate at minimum step t = {}, h = {}", number_text(t),
                               number_text(h)));
      }
      ++stats_.rejected;
      h = std::max(h / 4.0, hmin_e);
      prev_failed = true;
      reusable = false;
      continue;
    }
    // At the floor a step is accepted even with an error above 1, because it cannot be made
    // smaller.
    if (error > 1.0 && h > hmin_e) {
      ++stats_.rejected;
      h = std::max(rejection_factor(error) * h, hmin_e);
      prev_failed = true;
      reusable = false;
      continue;
    }

    // Accepted.
    const double t_new = t + h;
    const double t_next = std::abs(t1_ - t_new) <= snap_tol ? t1_ : t_new;
    // Fails when h is lost in rounding: at t = 1e6 a step of 1e-11 leaves t unchanged, and the
    // loop would never end.
    if (!(t_next > t)) {
      return err(fmt::format("esdirk: step no longer advances time at t = {}, h = {}", number_text(t),
                             number_text(h)));
    }
    t = t_next;
    // z_ holds the sixth stage value, which is the new state. The old state lands in z_, where the
    // next attempt overwrites it before reading.
    y_.swap(z_);
    traj.t.push_back(t);
    traj.y.push_back(y_);
    ++stats_.accepted;
    ++traj.steps;
    // With max_steps = 10 the eleventh accepted step ends the run with an error, and no trajectory
    // is returned.
    if (stats_.accepted > step_limit) return err(std::string("esdirk: step limit exceeded"));
    // A stop is a normal end: the point is already in the trajectory, and f is not called there
    // again.
    if (o_.stop != nullptr && (*o_.stop)(t, y_)) break;
    if (t < t1_) {
      auto f = rhs_(t, y_);
      if (!f.ok()) return err(std::move(f).error());
      ++stats_.rhs_evals;
      if (f.value().size() != n_ || !all_finite(f.value())) return err(nonfinite_rhs_text(t));
      k_[0] = std::move(f).value();
    }

    // Step-size control.
    const double e = std::max(error, 1e-10);
    // The first step, and one that follows a failed attempt, use the current error alone;
    // otherwise the previous error smooths the change. Errors of 0.1 twice in a row give
    // 0.9·1.496·0.794 ≈ 1.07.
    double q = (!has_err || prev_failed) ? 0.9 * std::pow(e, -0.25)
                                         : 0.9 * std::pow(e, -0.175) * std::pow(std::max(e_prev, 1e-10), 0.1);
    e_prev = e;
    has_err = true;
    jac_fresh = false;
    // Slow or long stage iterations show that the matrix no longer fits well, so the next attempt
    // must factor again.
    reusable = step_theta <= 0.25 && step_iters <= 5;
    if (t < t1_) {
      q = std::min(6.0, std::max(0.2, q));
      // A step that succeeded only after a failure does not grow at once, which avoids running
      // into the same failure again.
      if (prev_failed) q = std::min(1.0, q);
      // A change this small gains less than a factorization costs. The factor 1.07 from the
      // example above becomes 1, so h and the factors both stay.
      if (reusable && q >= 0.98 && q <= 1.15) q = 1.0;
      h = std::max(q * h, hmin_e);
      if (o_.hmax > 0.0) h = std::min(o_.hmax, h);
    }
    prev_failed = false;
  }
  return EsdirkRun{std::move(traj), stats_};
}

}  // namespace

// Adds up the counters of several runs. A new counter needs its own line here, or the total will
// miss it.
EsdirkStats& EsdirkStats::operator+=(const EsdirkStats& o) {
  accepted += o.accepted;
  rejected += o.rejected;
  newton_failures += o.newton_failures;
  rhs_evals += o.rhs_evals;
  jac_evals += o.jac_evals;
  factorizations += o.factorizations;
  linear_solves += o.linear_solves;
  return *this;
}

Result<void, std::string> validate_inputs(std::span<const double> y0, double t0, double t1,
                                          const EsdirkOptions& o) {
  if (!(std::isfinite(t0) && std::isfinite(t1)) || t0 >= t1) {
    return err(std::string("esdirk: tspan end must exceed start and be finite"));
  }
  if (y0.empty()) return err(std::string("esdirk: empty state"));
  if (!all_finite(y0)) return err(std::string("esdirk: non-finite initial state"));
  // Zero passes for each of these. In the code above it means an estimated first step for h0, a
  // floor derived from t for hmin, and no limit for hmax and max_time.
  const std::array<std::pair<const char*, double>, 6> floats{{{"h0", o.h0},
                                                              {"hmin", o.hmin},
                                                              {"hmax", o.hmax},
                                                              {"abstol", o.abstol},
                                                              {"reltol", o.reltol},
                                                              {"max_time", o.max_time}}};
  for (const auto& [name, value] : floats) {
    if (!std::isfinite(value) || value < 0.0) {
      return err(fmt::format("esdirk: invalid option {} = {}", name, number_text(value)));
    }
  }
  if (o.abstol == 0.0 && o.reltol == 0.0) return err(std::string("esdirk: abstol and reltol cannot both be zero"));
  return {};
}

// An error of 16 gives 0.9·0.5 = 0.45. An error just above 1 is capped at 0.5, so that the retry
// really differs, and a huge one is held at 0.1.
double rejection_factor(double err) { return std::min(0.5, std::max(0.1, 0.9 * std::pow(err, -0.25))); }

// `a` and `b` must be at least as long as `v`. An empty `v` has no mean and yields NaN.
double wrms_norm(std::span<const double> v, std::span<const double> a, std::span<const double> b, double abstol,
                 double reltol) {
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  const double sum = wrms_sum(v.data(), a.data(), b.data(), v.size(), abstol, reltol);
  return std::sqrt(sum / static_cast<double>(v.size()));
}

// Takes a trial Euler step, estimates from it how fast f changes and picks a step small enough for
// that change. It relies on a non-empty y0 and an f0 of the same length, which run() has checked.
Result<double, std::string> estimate_initial_step(const RhsFn& rhs, double t0, double t1, std::span<const double> y0,
                                                  std::span<const double> f0, const EsdirkOptions& o,
                                                  EsdirkStats& stats) {
  const double span = t1 - t0;
  const double hmin_e = floor_at(o, t0);
  const double hmax_e = o.hmax > 0.0 ? std::min(o.hmax, span) : span;
  // The cap wins over a floor above it. fmin/fmax keep a NaN candidate
  // (from a zero weight) out of the result.
  auto bounded = [hmin_e, hmax_e](double h) { return std::fmin(std::fmax(h, hmin_e), hmax_e); };
  if (o.h0 > 0.0) return bounded(o.h0);

  const std::size_t n = y0.size();
  std::vector<double> sc(n);
  for (std::size_t i = 0; i < n; ++i) sc[i] = o.abstol + o.reltol * std::abs(y0[i]);
  const double d0 = rms_scaled(y0, sc);
  const double d1 = rms_scaled(f0, sc);
  // Aims at moving the state by about 1% of its weighted size: d0 = 1 and d1 = 10 give 0.001,
  // unless a tenth of the span is less.
  double h_a = (d0 < 1e-5 || d1 < 1e-5)
                   ? std::min(0.01 * span, 1e-6)
                   : std::fmax(std::fmin(0.01 * d0 / d1, 0.1 * span), std::min(0.01 * span, 1e-8));
  h_a = std::fmax(h_a, hmin_e);

  std::vector<double> y1(n);
  for (std::size_t i = 0; i < n; ++i) y1[i] = y0[i] + h_a * f0[i];
  auto f1 = rhs(t0 + h_a, y1);
  if (!f1.ok()) return err(std::move(f1).error());
  ++stats.rhs_evals;
  const std::vector<double>& f1v = f1.value();
  // An unusable value at the trial point suggests that the trial went too far, so a tenth of it is
  // returned rather than an error.
  if (f1v.size() != n || !all_finite(f1v)) return bounded(0.1 * h_a);

  std::vector<double> slope(n);
  for (std::size_t i = 0; i < n; ++i) slope[i] = (f1v[i] - f0[i]) / h_a;
  const double d2 = rms_scaled(slope, sc);
  const double dm = std::fmax(d1, d2);
  // The power 1/5 makes dm times the fifth power of the step equal 0.01: dm = 1 gives about 0.4.
  // The result is then held to 100 times the trial step.
  const double h_b = dm <= 1e-15 ? std::max(0.001 * h_a, 1e-6) : std::pow(0.01 / dm, 1.0 / 5.0);
  return bounded(std::fmin(100.0 * h_a, h_b));
}

Result<EsdirkRun, std::string> integrate_esdirk_core(const RhsFn& rhs, DenseStageSystem system,
                                                    std::span<const double> y0, double t0, double t1,
                                                    const EsdirkOptions& options) {
  // The integrator refers to `system`, a parameter taken by value, which lives until this function
  // returns.
  Integrator<DenseStageSystem> integrator(rhs, system, y0, t0, t1, options);
  return integrator.run();
}

Result<EsdirkRun, std::string> integrate_esdirk_sparse_with_stats(const RhsFn& rhs, const TripletFn& jacobian,
                                                                 std::span<const Position> pattern,
                                                                 std::span<const double> y0, double t0, double t1,
                                                                 const EsdirkOptions& options) {
  const std::size_t n = y0.size();
  for (const Position& p : pattern) {
    if (p.first >= n || p.second >= n) {
      return err(fmt::format("esdirk: pattern ({},{}) out of 0..{}", p.first, p.second, n));
    }
  }
  // The pattern with every diagonal position, ascending and each once: a
  // pattern in strict order takes the diagonal in where it falls, any other
  // is sorted.
  std::vector<Position> w_pattern;
  w_pattern.reserve(n + pattern.size());
  // Finds the first neighbours that are not strictly ascending; finding none proves the pattern
  // sorted and free of repeats, so the merge below can skip the sort.
  if (std::adjacent_find(pattern.begin(), pattern.end(), [](const Position& a, const Position& b) {
        return !(a < b);
      }) == pattern.end()) {
    std::size_t next = 0;  // the next row whose diagonal is still to place
    for (const Position& p : pattern) {
      // Places every diagonal that sorts before p. For n = 3 and the pattern (0,1), (2,0) the
      // result is (0,0), (0,1), (1,1), (2,0), and the loop after this one adds (2,2).
      for (; next < p.first || (next == p.first && next < p.second); ++next) w_pattern.emplace_back(next, next);
      // A diagonal position already in the pattern is counted as placed, so it enters only once.
      if (next == p.first && next == p.second) ++next;
      w_pattern.push_back(p);
    }
    for (; next < n; ++next) w_pattern.emplace_back(next, next);
  } else {
    for (std::size_t i = 0; i < n; ++i) w_pattern.emplace_back(i, i);
    w_pattern.insert(w_pattern.end(), pattern.begin(), pattern.end());
    std::sort(w_pattern.begin(), w_pattern.end());
    w_pattern.erase(std::unique(w_pattern.begin(), w_pattern.end()), w_pattern.end());
  }
  KIVO_TRY_ASSIGN(SparseLu lu, SparseLu::new_with_ordering(n, w_pattern, false));
  SparseStageSystem system(n, std::move(lu), jacobian, pattern.size());
  Integrator<SparseStageSystem> integrator(rhs, system, y0, t0, t1, options);
  return integrator.run();
}

}  // namespace kivo_numeric::esdirk
