// The result of one transient run: the time axis, one row-major series per
// family of network quantities, switching events, timings and LU statistics.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace kivo_emt::solver {

// Rows of equal width stored one after the other, or, for a run that keeps
// only what its summary prints, the latest row with the first row and the
// running extremes of every column (memory independent of the step count).
struct Series {
  std::size_t width = 0;
  std::vector<double> values;

  std::size_t rows() const { return row_count_; }
  bool keeps_rows() const { return keep_rows_; }
  // Row access needs the stored rows.
  std::span<const double> row(std::size_t k) const { return {values.data() + k * width, width}; }
  double at(std::size_t k, std::size_t col) const { return values[k * width + col]; }
  // Appends one row of `width` zeros, returning its storage.
  std::span<double> push_row() {
    ++row_count_;
    if (keep_rows_) {
      values.resize(values.size() + width);
      return {values.data() + values.size() - width, width};
    }
    if (row_count_ > 1) fold_latest();
    values.assign(width, 0.0);
    return {values.data(), width};
  }
  void reserve_rows(std::size_t n) { values.reserve((keep_rows_ ? n : 1) * width); }
  // From now on keep only the first and latest rows and the extremes; call
  // before the first row.
  void summarise_only() {
    keep_rows_ = false;
    first_.clear();
    lo_.assign(width, std::numeric_limits<double>::infinity());
    hi_.assign(width, -std::numeric_limits<double>::infinity());
  }

  // Column summaries in either mode; not-a-number values are left out of
  // the extremes (an empty column gives +inf and -inf).
  double first(std::size_t col) const {
    if (keep_rows_ || row_count_ == 1) return values[col];
    return first_[col];
  }
  double last(std::size_t col) const { return keep_rows_ ? at(row_count_ - 1, col) : values[col]; }
  double max(std::size_t col) const { return extreme(col, false); }
  double min(std::size_t col) const { return extreme(col, true); }

 private:
  // Folds the latest row (still in `values`) into the first row and the extremes.
  void fold_latest() {
    if (row_count_ == 2) first_ = values;
    for (std::size_t c = 0; c < width; ++c) {
      const double v = values[c];
      if (std::isnan(v)) continue;
      lo_[c] = std::min(lo_[c], v);
      hi_[c] = std::max(hi_[c], v);
    }
  }
  double extreme(std::size_t col, bool low) const {
    double m = low ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    auto take = [&](double v) {
      if (!std::isnan(v)) m = low ? std::min(m, v) : std::max(m, v);
    };
    if (keep_rows_) {
      for (std::size_t r = 0; r < row_count_; ++r) take(at(r, col));
      return m;
    }
    if (row_count_ == 0) return m;
    take(low ? lo_[col] : hi_[col]);
    take(values[col]);  // the latest row is not folded yet
    return m;
  }

  std::size_t row_count_ = 0;  // also counts rows of width 0
  bool keep_rows_ = true;
  std::vector<double> first_, lo_, hi_;
};

struct SolveResult {
  std::vector<double> t;
  Series node_v;    // nodes 1 .. node_rows
  Series l_i;       // every LBranch, the machines' own included
  Series r_i;
  Series rl_i;
  Series cs_i;
  Series src_i;     // current each voltage source drives into its node a
  Series tf_i;
  Series sm_delta;  // angle used by the step, before its update
  Series sm_omega;
  Series sm_pe;
  Series pv_inj;    // three phase currents per inverter
  Series pv_p;
  std::vector<bool> pv_clipped;
  Series bess_inj;
  Series bess_p;
  std::vector<bool> bess_clipped;
  Series im_omega;
  Series im_te;
  Series im_slip;
  Series im_i;
  std::vector<std::pair<std::uint64_t, double>> switch_events;  // (step, event time)
  std::vector<double> per_step_us;
  std::vector<std::uint64_t> lu_factor_steps;
  Series shunt_i;
  Series zip_p;
  Series zip_q;
  std::uint64_t points = 0;
  double dt = 0.0;
  std::uint64_t dim = 0;
  double assemble_us = 0.0;
  double solve_us = 0.0;
  double total_us = 0.0;
  std::uint64_t symbolics = 1;
  double stamp_us = 0.0;
  std::uint64_t lu_numeric_factorizations = 0;
  std::uint64_t lu_solves = 0;
  double lu_t_factor_us = 0.0;
  double lu_t_solve_us = 0.0;
  double lu_t_compare_us = 0.0;
  double lu_dirty_rate = 0.0;
  double zip_us = 0.0;
  double update_us = 0.0;
  double record_us = 0.0;
  double lu_t_validate_us = 0.0;
  double lu_t_rhs_copy_us = 0.0;
  double lu_t_triangular_us = 0.0;
  double lu_t_copy_out_us = 0.0;
  bool lu_reuse = false;
};

}  // namespace kivo_emt::solver
