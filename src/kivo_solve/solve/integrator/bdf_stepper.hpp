// The step rules every variable-order BDF loop shares: one step attempt
// (predictor, iteration-matrix reuse, simplified Newton corrector, error
// test, and the step and order changes after a failure), the order and step
// choice after an accepted step, the start-step estimate and the restart at
// order 1. The loops themselves (the plain core and the one with events)
// decide where a step ends and what happens with an accepted point.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_solve/solve/integrator/bdf.hpp"

namespace kivo_solve::solve::integrator::bdf_stepper {

using bdf::BdfLinearSolver;
using bdf::BdfOptions;
using bdf::BdfPredictor;
using bdf::BdfStats;
using bdf::JacobianFn;
using bdf::ResidualFn;

// The floored tolerances and limits of a run.
struct Effective {
  double abstol = 1e-15;
  double reltol = 1e-15;
  double hmin = 1e-16;
  std::size_t k_max = 1;
};
Effective effective(const BdfOptions& opts);

// Before each attempt: the wall-clock budget of the run and its limit on
// accepted steps.
kivo_core::Result<void, SolveError> check_limits(const BdfOptions& opts,
                                                 std::chrono::steady_clock::time_point clock_start,
                                                 std::size_t steps);
// The failure of a step from t whose end no longer exceeds t.
SolveError no_advance(double t, double h);

// The most accepted points the predictor looks back on.
inline constexpr std::size_t kHistoryLimit = 8;

class BdfStepper {
 public:
  // With `into`, the residuals and iteration matrices of the steps come
  // from its functions, which reuse this stepper's storage; the plain
  // functions give the same values.
  BdfStepper(const ResidualFn& residual, const JacobianFn& jacobian, std::span<const bool> is_diff,
             const BdfOptions& opts, BdfLinearSolver& solver, BdfStats& stats,
             const bdf::BdfFunctionsInto* into = nullptr);

  enum class Attempt { Accepted, Retry };

  // One attempt of the step from the last accepted point (time t) to t_new
  // of size h_eff. Accepted: the corrector converged and the error test
  // passed; y_it, yp_it, err and pred describe the new point. Retry: h,
  // k and the failure bookkeeping are updated for the next attempt. Errors
  // end the run.
  kivo_core::Result<Attempt, SolveError> attempt(double t, double t_new, double h_eff);

  struct Choice {
    std::size_t order = 1;
    double ratio = 1.0;
    std::vector<double> d_cur;
  };
  // Counts the accepted step and chooses the next order and step ratio from
  // the error estimates of the orders k − 1, k and k + 1. Call before the
  // new point is committed (the weights use the last accepted point).
  Choice choose(double h_eff);
  // Makes y_it, yp_it the accepted point and appends it to the history.
  void commit(double t_new);
  // Applies the choice (order, scaled difference) and returns the step
  // factor, limited by the growth cap of the new order.
  double growth(Choice choice);
  // Clears the per-step failure bookkeeping after an accepted step.
  void end_step();

  // The start-step estimate from (y, yp) limited to `cap`; `span` bounds the
  // estimate; with use_h0 a positive `h0` of the options is taken as it is.
  double start_step(double span, double cap, bool use_h0) const;
  // Forgets the history at t_r: the next step starts at order 1 from (t_r,
  // y) with a fresh iteration matrix.
  void restart(double t_r);
  // The history holds the single point (t, y).
  void begin(double t);
  // How many of the newest accepted points hist_y keeps (the times are
  // always kept, the predictor works from its own differences): the
  // continuous output reads up to kHistoryLimit of them; a loop that never
  // asks for it keeps none and predicts its start path from y, which it
  // changes only by accepting a step or by begin. Call before begin.
  void keep_rows(std::size_t count) { rows_kept_ = std::min(count, kHistoryLimit); }

  const Effective& eff() const { return eff_; }

  // The continuous output of the attempt just accepted (before `commit`):
  // unknown j of the continuous vector at time t, on the polynomial of the
  // attempt's order through the new point (t_new, y_it) and the last k
  // accepted points. The node weights are kept for the last t asked.
  double dense_output(double t_new, double t, std::size_t j);

  // State of the run, read and written by the loops.
  std::vector<double> hist_t;
  std::vector<std::vector<double>> hist_y;
  std::vector<double> y, yp;
  std::size_t k = 1;
  double h = 0.0;
  std::size_t steps_at_order = 0;
  std::optional<std::vector<double>> d_prev;
  bool have_factor = false;
  double alpha_j = 0.0;
  std::size_t since_jac = 0;
  std::size_t fail_count = 0;
  bool failed_flag = false;

  // The last attempt.
  BdfPredictor pred;
  std::vector<double> y_it, yp_it;
  double err = 0.0;

 private:
  // The simplified Newton iteration on the corrector equations, from the
  // prediction (its first iterate, which it does not copy). On success
  // esum_ holds the sum of the error test's terms at the final iterate.
  bool corrector(double t_new, double alpha, double c_err, bool fresh);
  // The sums of the norms that weigh the orders k − 1 and k + 1 (0 for an
  // order not weighed), formed with the scaled difference of the new point.
  struct ChoiceSums {
    double down = 0.0;
    double up = 0.0;
  };
  ChoiceSums choice_sums(double s, double p_k, double q, bool down, bool up, std::vector<double>& cur) const;
  template <bool Down, bool Up>
  ChoiceSums choice_pass(double s, double p_k, double q, std::vector<double>& cur) const;
  // Evaluates and factors the iteration matrix at the prediction.
  kivo_core::Result<bool, SolveError> rebuild(double t_new, double alpha);
  // A failed attempt of the corrector or the factorisation: quarter step,
  // and after the third failure of a step order 1.
  void quarter_step(double h_eff);
  // The residual at (t, y, y') into f_, its error text discarded.
  bool residual_into(double t, std::span<const double> y_at, std::span<const double> yp_at);
  // The iteration matrix's entries at (t, y, y') into jac_.
  kivo_core::Result<void, std::string> jacobian_into(double t, std::span<const double> y_at,
                                                     std::span<const double> yp_at, double alpha);

  // The history's divided differences, kept beside hist_t and hist_y.
  bdf::BdfDifferences diffs_;
  std::size_t rows_kept_ = kHistoryLimit;
  const ResidualFn& residual_;
  const JacobianFn& jacobian_;
  const bdf::BdfFunctionsInto* into_;
  std::span<const bool> is_diff_;
  const BdfOptions& opts_;
  BdfLinearSolver& solver_;
  BdfStats& stats_;
  Effective eff_;
  // Storage reused by every iteration: the residual (negated in place into
  // the right-hand side), the correction, the iteration matrix's entries,
  // and the buffer of the next scaled difference.
  std::vector<double> f_, d_;
  std::vector<bdf::Triplet> jac_;
  std::vector<double> spare_diff_;
  // The highest difference of the last prediction, in place (in pred or in
  // diffs_, which keeps it until the next commit), and the error test's sum.
  const double* top_ = nullptr;
  double esum_ = 0.0;
  // Lagrange weights of the continuous output at dense_t_ (node 0 is the
  // new point, node q the q-th last accepted point).
  double dense_t_ = 0.0;
  double dense_t_new_ = 0.0;
  std::size_t dense_nodes_ = 0;
  std::array<double, 8> dense_w_{};
};

}  // namespace kivo_solve::solve::integrator::bdf_stepper
