// BDF simulation of a flat model: the entry that lowers the model, builds
// its residual tapes, Jacobian pattern and colouring, and runs the plain BDF
// core or, for models with events, the step loop with event detection,
// dispatch and restarts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_core/rexpr.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_solve/solve/integrator/bdf.hpp"

namespace kivo_solve::solve::integrator::bdf_sim {

using bdf::BdfOptions;
using bdf::BdfStats;
using bdf::EvalTape;
using bdf::Position;
using bdf::Trajectory;
using kivo_numeric::trajectory::PointSink;
using kivo_flat::flat::types::Flat;

using BdfRun = kivo_core::Result<std::pair<Trajectory, BdfStats>, SolveError>;

// What the entry prepares from the lowered model for the BDF paths.
struct BdfPrepared {
  std::vector<std::size_t> continuous;  // positions in `vars` of the non-discrete unknowns
  std::unique_ptr<bool[]> is_diff_flags;  // per continuous unknown: a state
  std::vector<std::size_t> slots;       // per continuous unknown: its symbol's table index
  std::vector<std::vector<std::size_t>> rows;  // per residual row: its ascending columns
  std::vector<Position> pattern;               // sorted by row, then column
  std::vector<std::vector<std::size_t>> color_groups;
  std::vector<std::vector<Position>> color_entries;
  // What the iteration matrix is assembled from: the rows with fixed
  // coefficients give `fixed`, and only the other rows are coloured for the
  // difference quotients (groups and entries as above).
  std::vector<std::vector<std::size_t>> quotient_groups;
  std::vector<std::vector<Position>> quotient_entries;
  std::vector<bdf::FixedEntry> fixed;
  std::vector<EvalTape> tapes;  // one per residual row
  // The tapes as one program: a residual in one run, bit-identical to the
  // tapes one by one.
  kivo_eval::tape::RowProgram program;
  // The tapes went once the program held every row (see
  // prepare_bdf_releasing_rows): `tapes` is empty.
  bool tapes_in_program = false;
  std::optional<std::size_t> time_slot;

  std::span<const bool> is_diff() const { return {is_diff_flags.get(), continuous.size()}; }
  // Whether the program holds every row, so that it runs in place of the
  // tapes.
  bool whole_program() const { return tapes_in_program || program.rows() == tapes.size(); }
};

// The residual and iteration-matrix functions of one run over the prepared
// tapes, with the run's base table and scratch. The functions refer to this
// object, which must stay in place while they are used.
class BdfTapeFunctions {
 public:
  BdfTapeFunctions(const Flat& flat, const BdfPrepared& prepared, std::vector<double> base);
  // The same, and when the functions gather the program's reads (see
  // reads_prepared_rows) their copy is made from the preparation's own
  // program, which is left empty, rather than copied from it.
  struct TakeProgram {};
  BdfTapeFunctions(const Flat& flat, BdfPrepared& prepared, std::vector<double> base, TakeProgram);
  BdfTapeFunctions(const BdfTapeFunctions&) = delete;
  BdfTapeFunctions& operator=(const BdfTapeFunctions&) = delete;

  // One f64 per symbol: parameters and the discrete unknowns in force.
  const std::vector<double>& base() const { return base_; }
  // Sets one entry of the base table.
  void set_base(std::size_t index, double value);
  // Frees the base table (one entry per symbol of the model) when the
  // functions run a gathered copy of the row program, whose own tables
  // hold every entry it reads: `base()` is then empty and `set_base`
  // updates those entries alone. False, changing nothing, when the
  // functions read the base table itself.
  bool release_base();
  // Whether the functions read the preparation's tapes and row program;
  // false once they run a gathered copy of the program of their own.
  bool reads_prepared_rows() const { return program_ != &gathered_; }

  bdf::ResidualFn residual;
  bdf::JacobianFn jacobian;
  // The same functions into the caller's storage.
  bdf::BdfFunctionsInto into;

 private:
  // The value tables of each function hold the base table everywhere but at
  // the time slot and the unknowns' slots, and zero derivatives but at the
  // differential unknowns' slots (nothing else writes them), so a call
  // writes only t, y and y'.
  void load(std::vector<double>& values, std::vector<double>& derivs, double t, std::span<const double> y,
            std::span<const double> yp) const;
  // Gathers what the row program reads into tables of its own: unknown i
  // at entry i, then the time, then every other symbol read (parameters,
  // discrete values) in order of first read. The tables then hold a few
  // entries per row instead of one per symbol of the model, and a call
  // writes y and y' in one contiguous pass; both functions then run over
  // the one pair of tables (r_values_, r_derivs_). Returns false (and
  // changes nothing) when a read or a slot lies outside the symbol table.
  bool gather_reads();
  BdfTapeFunctions(const Flat& flat, const BdfPrepared& prepared, std::vector<double> base, BdfPrepared* take);

  std::vector<double> base_;
  bool base_released_ = false;
  const Flat& flat_;
  const BdfPrepared& prep_;
  // The preparation whose program the gathered copy is made from, when
  // the caller gives it.
  BdfPrepared* take_ = nullptr;
  // The pattern's size, the most entries an iteration matrix has (the
  // pattern itself may go once the linear solver has analysed it).
  std::size_t entries_ = 0;
  kivo_eval::tape::TapeScratch scratch_;
  std::vector<double> r_values_, r_derivs_, j_values_, j_derivs_, y_work_, yp_work_, f0_, f1_;
  // The program the functions run, the unknowns' slots and the time's slot
  // in its tables: prepared's own, or the gathered copy with the entry of
  // each symbol it reads, as (symbol, entry) in symbol order.
  static constexpr uint32_t kNotRead = UINT32_MAX;
  const kivo_eval::tape::RowProgram* program_ = nullptr;
  std::span<const std::size_t> slots_;
  std::optional<std::size_t> time_at_;
  kivo_eval::tape::RowProgram gathered_;
  std::vector<std::size_t> gathered_slots_;
  std::vector<std::pair<uint32_t, uint32_t>> entry_of_;
};

// The base table of a run: 0, parameter values, and the discrete unknowns'
// values taken from x (one entry per unknown of `vars`).
std::vector<double> bdf_base_table(const Flat& flat, std::span<const double> x);

// Simulates the model from t0 to t1 with variable-order BDF. Each row of the
// trajectory holds every unknown of the lowered model in its `vars` order; a
// start vector is used when it has one entry per unknown of the lowered model.
BdfRun simulate_bdf_with_stats(const Flat& flat, double t0, double t1, const BdfOptions& options,
                               std::optional<std::span<const double>> start);
// The same run handing every stored point (a row over the lowered model's
// `vars`) to `sink` as it is made; the returned trajectory then holds no
// points, only their count and the step count.
BdfRun simulate_bdf_with_stats_into(const Flat& flat, double t0, double t1, const BdfOptions& options,
                                    std::optional<std::span<const double>> start, PointSink& sink);
kivo_core::Result<Trajectory, SolveError> simulate_bdf(const Flat& flat, double t0, double t1,
                                                       const BdfOptions& options,
                                                       std::optional<std::span<const double>> start);

// The BDF step loop for a lowered model with events: consistent start,
// initial events, time-event clamps, crossing location inside accepted
// steps, event dispatch, re-initialisation and restarts at order 1.
// The start vector over `vars`: the given one when it has one value per
// unknown, else the declared starts made consistent (algebraic unknowns
// solved from the starting states).
kivo_core::Result<std::vector<double>, SolveError> bdf_start_vector(const Flat& flat, double t0,
                                                                    std::optional<std::span<const double>> start);
// The two halves of the made-consistent start: the declared starts with the
// declared initial values applied, and then, for a model without declared
// state initials, its algebraic unknowns solved from the starting states
// (a model whose derivative-free rows do not match them keeps x).
kivo_core::Result<std::vector<double>, SolveError> bdf_declared_start(const Flat& flat, double t0);
kivo_core::Result<std::vector<double>, SolveError> bdf_algebraic_start(const Flat& flat, double t0,
                                                                       std::vector<double> x);

// With a sink the stored points go to it instead of the trajectory.
BdfRun simulate_bdf_with_events(const Flat& flat, double t0, double t1, const BdfOptions& options,
                                std::optional<std::span<const double>> start, const BdfPrepared& prepared,
                                PointSink* sink = nullptr);

// The hand-over of models whose structural index exceeds 1 to the
// solve-time index reduction. It answers nothing when the model's index is
// at most 1 or its analysis fails; the entry then goes on through lowering.
// Until that path is installed nothing is handed over. When it answers
// nothing, `screen` says what its matching of the rows as they stand showed,
// so the lowering need not search again.
struct IndexScreen {
  bool matched_as_is = false;  // the rows match the unknowns without differentiation
  bool regular_as_is = false;  // that matching also gives each continuous unknown a row
  bool first_state_derivatives = false;  // every derivative is a first one of a state alone
};
using HighIndexBdfFn = std::optional<BdfRun> (*)(const Flat& flat, double t0, double t1, const BdfOptions& options,
                                                 std::optional<std::span<const double>> start, IndexScreen& screen);
void set_high_index_bdf(HighIndexBdfFn fn);
HighIndexBdfFn high_index_bdf();

// Lowered-model preparation shared by the BDF paths (exposed for tests).
BdfPrepared prepare_bdf(const Flat& lowered);
// prepare_bdf for a run that reads the rows' trees no more: each row's tree
// leaves `eqs` and `folded_eqs` (both end empty) as soon as its tape is
// made, the nodes' memory goes back to the system before the tapes are
// joined into one program, and once the program holds every row the tapes
// go as well (`tapes_in_program`).
BdfPrepared prepare_bdf_releasing_rows(Flat& lowered);

// The coefficients (column, dF/dy, dF/dy') of a row that is affine in the
// unknowns with coefficients built from numbers and parameters alone, merged
// per column in ascending column order; none for any other row (calls,
// conditionals, time, discrete unknowns, products of unknowns). `column_of`
// maps a symbol index to its continuous unknown (or to n and beyond when it
// is none); derivatives of unknowns that are not states count nothing, as in
// the residual, where they read 0.
struct RowCoefficient {
  std::size_t col = 0;
  double dy = 0.0;
  double dyp = 0.0;
};
std::optional<std::vector<RowCoefficient>> fixed_row_coefficients(const kivo_core::rexpr::RExpr& row,
                                                                  std::span<const std::size_t> column_of,
                                                                  std::span<const bool> is_diff,
                                                                  std::span<const bool> is_param,
                                                                  std::span<const double> param_values);

}  // namespace kivo_solve::solve::integrator::bdf_sim
