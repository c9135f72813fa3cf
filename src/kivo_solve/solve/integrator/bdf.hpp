// Variable-order BDF (orders 1 to 5) for fully implicit systems
// F(t, y, y') = 0: the options and statistics records, the building blocks
// every BDF path shares (residual rows over evaluation tapes, the predictor
// over stored back values, the coloured finite-difference iteration matrix,
// the weighted norm), the linear solver of the iteration matrix, the
// consistent start and the integration core. Nothing here knows models: the
// core takes a residual and an iteration-matrix callback.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_eval/eval.hpp"
#include "kivo_eval/tape.hpp"
#include "kivo_numeric/dense_lu.hpp"
#include "kivo_numeric/equilibrate.hpp"
#include "kivo_numeric/sparse_lu.hpp"
#include "kivo_numeric/trajectory.hpp"
#include "kivo_solve/solve/types.hpp"

namespace kivo_flat::flat::types {
struct Flat;
}  // namespace kivo_flat::flat::types

namespace kivo_solve::solve::integrator::bdf {

using kivo_eval::tape::EvalTape;
using kivo_eval::ForeignObject;
using kivo_numeric::Triplet;
using kivo_numeric::trajectory::PointSink;
using kivo_numeric::trajectory::Trajectory;
// A (row, column) position of the iteration matrix.
using Position = std::pair<std::size_t, std::size_t>;

// Options of every BDF path; the defaults are those of `simulate --method bdf`.
struct BdfOptions {
  double h0 = 0.0;        // initial step when > 0, else chosen by the integrator
  double hmin = 1e-14;    // smallest step (floored at 1e-16)
  double hmax = 0.0;      // largest step when > 0
  double abstol = 1e-8;   // floored at 1e-15
  double reltol = 1e-8;   // floored at 1e-15
  double max_time = 0.0;  // wall-clock budget in seconds when > 0
  std::size_t max_order = 5;  // 0 counts as 1, above 5 as 5
  std::size_t max_steps = 500000;
  std::size_t dense_max = 48;  // largest system solved with dense LU
  // Called once the run holds its own lowered copy of the model, from when
  // on it no longer reads the model it was given: a caller may free it.
  std::function<void()> model_released;
  // Asked once, as the run starts, when set: a caller that gives up the
  // very model it handed to the run returns it, and the lowering takes it
  // over instead of copying it; null (or any other model) keeps it.
  std::function<kivo_flat::flat::types::Flat*()> give_up_model;
  // Set by a caller whose sink may take the points on a helper thread while
  // the run goes on: its take touches nothing the caller or the run reads
  // meanwhile and calls no foreign code. The points then reach it in the
  // same order and with the same values, and all of them have reached it
  // once the run returns.
  bool sink_apart = false;
};

struct BdfStats {
  std::size_t steps = 0;           // accepted steps (event points included)
  std::size_t rejected_steps = 0;  // error-test, corrector and factorisation failures
  std::size_t newton_iterations = 0;
  std::size_t newton_failures = 0;
  std::size_t residual_evals = 0;
  std::size_t jacobian_evals = 0;
  std::size_t factorizations = 0;
  std::size_t linear_solves = 0;
  std::size_t max_order_used = 0;
  std::size_t last_order = 0;
  std::array<std::size_t, 6> order_counts{};  // accepted steps per order; entry 0 stays 0
  // Event points, crossings located inside a step, restarts after events.
  std::array<std::size_t, 3> event_counters{};
  bool sparse = false;
};

// F(t, y, y') -> one value per equation, or an error text.
using ResidualFn = std::function<kivo_core::Result<std::vector<double>, std::string>(
    double, std::span<const double>, std::span<const double>)>;
// (t, y, y', c) -> the non-zero entries of dF/dy + c·dF/dy', or an error text.
using JacobianFn = std::function<kivo_core::Result<std::vector<Triplet>, std::string>(
    double, std::span<const double>, std::span<const double>, double)>;
// The same two functions writing into storage the caller keeps from call to
// call, so that an iteration allocates nothing: the residual into a vector
// of one value per equation, the iteration matrix's entries into a list
// (cleared first).
using ResidualIntoFn = std::function<kivo_core::Result<void, std::string>(
    double, std::span<const double>, std::span<const double>, std::vector<double>&)>;
using JacobianIntoFn = std::function<kivo_core::Result<void, std::string>(
    double, std::span<const double>, std::span<const double>, double, std::vector<Triplet>&)>;
struct BdfFunctionsInto {
  ResidualIntoFn residual;
  JacobianIntoFn jacobian;
};
// Called with every accepted point; true ends the run there.
using StopFn = std::function<bool(double, std::span<const double>, std::span<const double>)>;

// ---------------------------------------------------------------------------
// Shared building blocks

// Residual rows at (t, y, y'): `values` becomes `base` with t at the time slot
// and y at the slots, `derivs` zeros with y' at the slots of differential
// unknowns; then every tape runs in order. The first evaluation error ends
// the call with its display text.
kivo_core::Result<std::vector<double>, std::string> eval_bdf_tapes(
    std::span<const ForeignObject> foreign, double t, std::span<const double> y, std::span<const double> yp,
    std::span<const double> base, std::span<const std::size_t> slots, std::span<const bool> is_diff,
    std::optional<std::size_t> time_slot, std::span<const EvalTape> tapes, std::span<double> values,
    std::span<double> derivs);

struct BdfPredictor {
  std::vector<double> y_pred;          // predicted unknowns at the new time
  std::vector<double> yp_pred;         // predicted derivatives at the new time
  std::vector<double> top_difference;  // highest divided difference used
  std::vector<double> psi;             // distances from the new time to the history times
  double alpha = 0.0;                  // d(y')/dy of the corrector
};

// The Newton divided-difference predictor over the history (oldest first)
// at t_new, of order min(order, history length - 1). A history of one point
// extrapolates the differential unknowns along yp and holds the others.
BdfPredictor build_predictor(std::span<const double> t_hist, std::span<const std::vector<double>> y_hist,
                             std::span<const double> yp, std::span<const bool> is_diff, std::size_t order,
                             double t_new);

// The divided differences of the newest accepted points (at most six, the
// most the predictor of order 5 reads), kept from step to step: a new point
// costs one vector pass per difference instead of the whole triangle, and
// the prediction is the one of `build_predictor` bit for bit (each
// difference is formed from the same two operands in the same order).
class BdfDifferences {
 public:
  // The history holds the single point (t, y).
  void reset(double t, std::span<const double> y);
  // Appends the newest point.
  void push(double t, std::span<const double> y);
  // build_predictor of `order` (at least 1) at t_new over a history of two
  // or more points, into `out` (its vectors are reused); with both copies
  // given, the predicted unknowns and derivatives also go into them in the
  // same pass (the corrector's first iterate).
  void predict(std::size_t order, double t_new, BdfPredictor& out, std::vector<double>* y_copy = nullptr,
               std::vector<double>* yp_copy = nullptr) const;
  // predict without the copy of the highest difference (out.top_difference
  // is left as it is): top(order) gives it in place until the next push.
  void predict_path(std::size_t order, double t_new, BdfPredictor& out) const;
  std::span<const double> top(std::size_t order) const { return d_[std::min(order, t_.size() - 1)]; }
  std::size_t points() const { return t_.size(); }

 private:
  static constexpr std::size_t kKept = 6;
  std::vector<double> t_;               // newest first
  std::vector<std::vector<double>> d_;  // d_[j]: the difference over t_[0..j]
  std::vector<double> spare_;
  void predict_into(std::size_t order, double t_new, BdfPredictor& out, bool with_top, std::vector<double>* y_copy,
                    std::vector<double>* yp_copy) const;
};

// For each colour the (row, column) entries of the pattern whose column has
// that colour, in row order and within a row in the row's column order.
std::vector<std::vector<Position>> build_color_entries(std::span<const std::vector<std::size_t>> rows,
                                                       std::span<const uint32_t> colors, std::size_t ncolors);

// An entry of a row that is affine in the unknowns with fixed coefficients
// (a connection equality, a node's sum of flows, C·v' = i): its value in
// the iteration matrix is dy + alpha·dyp at every point, so it needs no
// difference quotient and its row no place in the colouring.
// The row and column are 32-bit: the run holds one entry per position of
// most rows of a network.
struct FixedEntry {
  uint32_t row = 0;
  uint32_t col = 0;
  double dy = 0.0;   // dF/dy
  double dyp = 0.0;  // dF/dy'
};

// The iteration matrix dF/dy + alpha·dF/dy' by forward differences, one
// perturbed evaluation per colour, followed by the `fixed` entries. A
// perturbed evaluation runs only the rows that colour's entries name (the
// others cannot move). Entries exactly 0 are left out; NaN entries are kept.
kivo_core::Result<std::vector<Triplet>, std::string> assemble_bdf_colored_jacobian(
    std::span<const ForeignObject> foreign, double t, std::span<const double> y, std::span<const double> yp,
    double alpha, std::span<const double> base, std::span<const std::size_t> slots,
    std::span<const bool> is_diff, std::optional<std::size_t> time_slot, std::span<const EvalTape> tapes,
    std::span<const std::vector<std::size_t>> color_groups, std::span<const std::vector<Position>> color_entries,
    std::size_t capacity, std::span<double> values, std::span<double> derivs, std::span<double> y_work,
    std::span<double> yp_work, std::span<const FixedEntry> fixed = {});

// The same matrix into `out`, from value tables that already hold t, y and
// y' at their slots and the base table elsewhere (they hold the same again
// on return): the unperturbed rows run as one `program` over `tapes`, each
// perturbed row as its row of the program. f0 and f1 are scratch.
kivo_core::Result<void, std::string> assemble_bdf_colored_jacobian_into(
    const kivo_eval::Env& env, const kivo_eval::tape::RowProgram& program, kivo_eval::tape::TapeScratch& scratch,
    std::span<const double> y, std::span<const double> yp, double alpha, std::span<const std::size_t> slots,
    std::span<const bool> is_diff, std::span<double> values, std::span<double> derivs,
    std::span<const std::vector<std::size_t>> color_groups, std::span<const std::vector<Position>> color_entries,
    std::span<const FixedEntry> fixed, std::vector<double>& f0, std::vector<double>& f1, std::vector<Triplet>& out);

// std::fmax without the library call, for the per-element passes: the larger
// of a and b, the other one when either is NaN.
inline double max_of(double a, double b) { return (b > a || a != a) ? b : a; }

// One term (v / w)^2 of the weighted norm, w = abstol + reltol·max(|a|, |b|);
// passes that produce v element by element sum these terms in index order
// and finish with rms_of, giving wrms_norm bit for bit.
inline double wrms_term(double v, double a, double b, double abstol, double reltol) {
  const double w = abstol + reltol * max_of(std::fabs(a), std::fabs(b));
  const double q = v / w;
  return q * q;
}
inline double rms_of(double sum, std::size_t n) { return n == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(n)); }

// sqrt(mean((v_i / w_i)^2)) with w_i = abstol + reltol·max(|a_i|, |b_i|), the
// maximum ignoring a NaN operand; 0 for an empty v.
double wrms_norm(std::span<const double> v, std::span<const double> a, std::span<const double> b, double abstol,
                 double reltol);

// ---------------------------------------------------------------------------
// Linear solver of the iteration matrix

// Factors and solves the n × n iteration matrix: dense LU (with row and
// column scaling when row magnitudes spread over more than four decades) up
// to dense_max unknowns, sparse LU over the fixed pattern with Ruiz
// equilibration above. Every solve refines against the unscaled matrix. A
// failed factorisation leaves no usable factors.
class BdfLinearSolver {
 public:
  static kivo_core::Result<BdfLinearSolver, SolveError> create(std::size_t n,
                                                              std::optional<std::span<const Position>> pattern,
                                                              std::size_t dense_max);

  // Callers name each position once; the dense form adds repeats.
  kivo_core::Result<void, SolveError> factor_triplets(std::vector<Triplet> triplets, BdfStats& stats);
  // factor_triplets without taking the list over: the solver keeps what it
  // needs of the values, so the caller may refill the list's storage.
  kivo_core::Result<void, SolveError> factor_entries(std::span<const Triplet> triplets, BdfStats& stats);
  kivo_core::Result<std::vector<double>, SolveError> solve(std::span<const double> rhs, BdfStats& stats) const;
  // solve into x (resized to n), reusing its storage and the solver's own.
  kivo_core::Result<void, SolveError> solve_into(std::span<const double> rhs, std::vector<double>& x,
                                                 BdfStats& stats) const;

  // solve_into for the right-hand side −f, without forming it: NonFinite
  // (nothing solved, nothing counted) when f has a non-finite entry, Failed
  // (counted) when the solve fails, else Solved with x as solve_into gives it.
  enum class Solve { Solved, NonFinite, Failed };
  Solve solve_negated_into(std::span<const double> f, std::vector<double>& x, BdfStats& stats) const;

  bool is_dense() const { return std::holds_alternative<Dense>(form_); }
  std::size_t n() const { return n_; }
  // The scale vectors of the dense form (empty for the sparse form).
  std::span<const double> row_scale() const;
  std::span<const double> col_scale() const;

 private:
  struct Dense {
    std::vector<double> row_scale;
    std::vector<double> col_scale;
    std::vector<double> matrix;  // n·n row-major, unscaled; empty until factored
    std::optional<kivo_numeric::dense_lu::DenseLuFactor> factors;
    // The negated right-hand side of solve_negated_into.
    mutable std::vector<double> negated;
  };
  struct Sparse {
    explicit Sparse(kivo_numeric::sparse_lu::SparseLu made) : lu(std::move(made)) {}
    kivo_numeric::sparse_lu::SparseLu lu;
    // The length of the last triplet list whose positions were learned (0
    // when none is): while callers repeat the list's positions in order
    // (every BDF iteration matrix does), new values go straight into the
    // factorisation's value slots.
    std::size_t listed = 0;
    // Every stored value has a slot in the list: a load overwrites them
    // all, and needs no clearing first.
    bool covers_stored = false;
    // The list's entries grouped by rows, in list order within a row (the
    // order of the triplet residual's subtractions): row i holds entries
    // row_start[i] … row_start[i + 1] − 1; order[p] is the list index of
    // entry p, cols[p] its column and slots[p] its value slot. These tables
    // are the list's positions as well: entry order[p] sits at (i, cols[p]).
    // They are 32-bit, which halves what every solve's residual reads of
    // them.
    std::vector<uint32_t> row_start;
    std::vector<uint32_t> order;
    std::vector<uint32_t> cols;
    std::vector<uint32_t> slots;
    // The list is in row order (order[p] == p, and `order` is left empty):
    // values and slots need no regrouping.
    bool in_row_order = false;
    // A list out of row order keeps its positions in list order as well, so
    // that the next list is compared with it in one pass rather than
    // through `order`.
    std::vector<std::pair<uint32_t, uint32_t>> listed_positions;
    // The unscaled values of the last good factorisation, grouped by rows.
    std::vector<double> values;
    kivo_numeric::equilibrate::RuizEquilibration equilibration;
    std::vector<double> ruiz_work;
    bool factored = false;
    double amax = 0.0;  // the largest |value|, for the refinement test
    // Scratch of the solves: scaled right-hand side, residuals, candidate.
    mutable std::vector<double> b, r, r2, x2;
  };
  BdfLinearSolver(std::size_t n, std::variant<Dense, Sparse> form) : n_(n), form_(std::move(form)) {}

  kivo_core::Result<void, SolveError> factor_dense(Dense& d, std::span<const Triplet> triplets);
  kivo_core::Result<void, SolveError> factor_sparse(Sparse& s, std::span<const Triplet> triplets);
  // Takes the positions of `triplets` as the pattern's list order.
  bool learn_positions(Sparse& s, std::span<const Triplet> triplets) const;
  // Whether `triplets` names the positions of the learned list, in its order.
  static bool same_positions(const Sparse& s, std::span<const Triplet> triplets);
  kivo_core::Result<std::vector<double>, SolveError> solve_dense(const Dense& d, std::span<const double> rhs) const;
  // With Negated the right-hand side is −rhs.
  template <bool Negated>
  Solve solve_sparse(const Sparse& s, std::span<const double> rhs, std::vector<double>& x) const;
  // r = rhs − A·x (−rhs − A·x with Negated) over the unscaled values;
  // returns max |r|. Without storage for r only the maximum is formed.
  template <bool Negated>
  double residual(const Sparse& s, std::span<const double> x, std::span<const double> rhs,
                  std::vector<double>* r) const;
  static bool all_finite(std::span<const double> v);

  std::size_t n_ = 0;
  std::variant<Dense, Sparse> form_;
};

// ---------------------------------------------------------------------------
// Consistent start

// Makes (y, y') consistent at t: solves F = 0 for the derivatives of the
// differential unknowns and the values of the algebraic ones by damped
// Newton (at most 25 iterations). abstol and reltol are the floored
// tolerances of the caller's options.
kivo_core::Result<void, SolveError> compute_consistent_ic(const ResidualFn& residual, const JacobianFn& jacobian,
                                                          BdfLinearSolver& solver, double t, std::span<double> y,
                                                          std::span<double> yp, std::span<const bool> is_diff,
                                                          double abstol, double reltol, BdfStats& stats);

// The same iteration entered with a residual the caller has just evaluated
// (and counted) at (t, y, y').
kivo_core::Result<void, SolveError> consistent_ic_from(const ResidualFn& residual, const JacobianFn& jacobian,
                                                       BdfLinearSolver& solver, double t, std::span<double> y,
                                                       std::span<double> yp, std::span<const bool> is_diff,
                                                       double abstol, double reltol, BdfStats& stats,
                                                       std::vector<double> f);

// The largest magnitude of v, NaN entries skipped, 0 when empty.
double max_magnitude(std::span<const double> v);

// The largest magnitude of v, +inf when an entry is NaN, 0 when empty: the
// measure of how far a residual is from zero.
double residual_measure(std::span<const double> v);

// ---------------------------------------------------------------------------
// Integration core

// Integrates F(t, y, y') = 0 from t0 to t1 from y0 (and yp0 when it has one
// entry per unknown), first making the start consistent. Every accepted step
// is an output point, the consistent start first; `stop`, when given, may
// end the run at an accepted point. With a sink the output points go to it
// as they are accepted instead of the returned trajectory.
kivo_core::Result<std::pair<Trajectory, BdfStats>, SolveError> integrate_bdf_dae_sparse_with_stop(
    const ResidualFn& residual, const JacobianFn& jacobian, std::span<const Position> pattern,
    std::span<const double> y0, std::optional<std::span<const double>> yp0, std::span<const bool> is_diff,
    double t0, double t1, const BdfOptions& opts, const StopFn* stop);

kivo_core::Result<std::pair<Trajectory, BdfStats>, SolveError> integrate_bdf_dae_sparse_with_stop_inner(
    const ResidualFn& residual, const JacobianFn& jacobian, std::span<const double> y0,
    std::optional<std::span<const double>> yp0, std::span<const bool> is_diff, double t0, double t1,
    std::span<const Position> pattern, const BdfOptions& opts, const StopFn* stop,
    const BdfFunctionsInto* into = nullptr, PointSink* sink = nullptr,
    std::future<kivo_core::Result<BdfLinearSolver, SolveError>>* solver_ahead = nullptr);

}  // namespace kivo_solve::solve::integrator::bdf
