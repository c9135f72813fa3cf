// The result of one transient run: the time axis, one row-major series per
// family of network quantities, switching events, timings and LU statistics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kivo_emt::solver {

// Rows of equal width stored one after the other.
struct Series {
  std::size_t width = 0;
  std::vector<double> values;

  std::size_t rows() const { return row_count_; }
  std::span<const double> row(std::size_t k) const { return {values.data() + k * width, width}; }
  double at(std::size_t k, std::size_t col) const { return values[k * width + col]; }
  // Appends one row of `width` values, returning its storage.
  std::span<double> push_row() {
    ++row_count_;
    values.resize(values.size() + width);
    return {values.data() + values.size() - width, width};
  }
  void reserve_rows(std::size_t n) {
    values.reserve(n * width);
  }

 private:
  std::size_t row_count_ = 0;  // also counts rows of width 0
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
