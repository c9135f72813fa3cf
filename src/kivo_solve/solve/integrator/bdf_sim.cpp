// The BDF simulation entry: lowering, the structural gate, residual tapes,
// Jacobian pattern and colouring, and the choice of the path that runs.
#include "kivo_solve/solve/integrator/bdf_sim.hpp"

#include <algorithm>
#include <atomic>

#include "kivo_core/profile.hpp"
#include "kivo_flat/structure.hpp"
#include "kivo_solve/solve/init.hpp"
#include "kivo_solve/solve/linear.hpp"
#include "kivo_structure/lowering.hpp"

namespace kivo_solve::solve::integrator::bdf_sim {

using kivo_flat::flat::types::VarRole;

namespace {

std::atomic<HighIndexBdfFn> g_high_index{nullptr};

SolveError structure(std::string text) { return SolveError(SolveError::Structure{std::move(text)}); }

}  // namespace

void set_high_index_bdf(HighIndexBdfFn fn) { g_high_index.store(fn); }
HighIndexBdfFn high_index_bdf() { return g_high_index.load(); }

BdfTapeFunctions::BdfTapeFunctions(const Flat& flat, const BdfPrepared& prepared, std::vector<double> base_table)
    : base(std::move(base_table)), flat_(flat), prep_(prepared) {
  const std::size_t syms = base.size();
  const std::size_t n = prep_.continuous.size();
  r_values_.assign(syms, 0.0);
  r_derivs_.assign(syms, 0.0);
  j_values_.assign(syms, 0.0);
  j_derivs_.assign(syms, 0.0);
  y_work_.assign(n, 0.0);
  yp_work_.assign(n, 0.0);
  residual = [this](double t, std::span<const double> y, std::span<const double> yp) {
    return bdf::eval_bdf_tapes(flat_.foreign_objects, t, y, yp, base, prep_.slots, prep_.is_diff(), prep_.time_slot,
                               prep_.tapes, r_values_, r_derivs_);
  };
  jacobian = [this](double t, std::span<const double> y, std::span<const double> yp, double alpha) {
    return bdf::assemble_bdf_colored_jacobian(flat_.foreign_objects, t, y, yp, alpha, base, prep_.slots,
                                              prep_.is_diff(), prep_.time_slot, prep_.tapes, prep_.color_groups,
                                              prep_.color_entries, prep_.pattern.size(), j_values_, j_derivs_,
                                              y_work_, yp_work_);
  };
}

std::vector<double> bdf_base_table(const Flat& flat, std::span<const double> x) {
  std::vector<double> base(flat.symbols.size(), 0.0);
  for (const auto& [sym, value] : flat.params)
    if (sym.index() < base.size()) base[sym.index()] = value;
  for (std::size_t j = 0; j < flat.vars.size(); ++j)
    if (flat.vars[j].role == VarRole::Discrete) base[flat.vars[j].sym.index()] = x[j];
  return base;
}

BdfPrepared prepare_bdf(const Flat& lowered) {
  BdfPrepared p;
  for (std::size_t j = 0; j < lowered.vars.size(); ++j)
    if (lowered.vars[j].role != VarRole::Discrete) p.continuous.push_back(j);
  const std::size_t n = p.continuous.size();
  p.is_diff_flags = std::make_unique<bool[]>(n);
  p.slots.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& v = lowered.vars[p.continuous[i]];
    p.is_diff_flags[i] = v.role == VarRole::State;
    p.slots[i] = v.sym.index();
  }

  // Columns of each row: the continuous unknowns it names, plain or under a
  // time derivative.
  const auto columns = kivo_flat::structure::column_map(lowered);
  const auto incidence = kivo_flat::structure::incidence(lowered, columns);
  p.rows.resize(incidence.size());
  for (std::size_t r = 0; r < incidence.size(); ++r) {
    p.rows[r].assign(incidence[r].begin(), incidence[r].end());
    for (std::size_t c : p.rows[r]) p.pattern.emplace_back(r, c);
  }
  std::sort(p.pattern.begin(), p.pattern.end());
  p.pattern.erase(std::unique(p.pattern.begin(), p.pattern.end()), p.pattern.end());

  const std::vector<uint32_t> colors = linear::color_columns(p.rows, n);
  std::size_t ncolors = 0;
  for (uint32_t c : colors) ncolors = std::max<std::size_t>(ncolors, c + 1);
  p.color_groups.resize(ncolors);
  for (std::size_t c = 0; c < n; ++c) p.color_groups[colors[c]].push_back(c);
  p.color_entries = bdf::build_color_entries(p.rows, colors, ncolors);

  p.tapes.reserve(lowered.eqs.size());
  for (const auto& row : lowered.eqs) p.tapes.push_back(EvalTape::compile(row));
  if (lowered.time) p.time_slot = lowered.time->index();
  return p;
}

BdfRun simulate_bdf_with_stats(const Flat& flat, double t0, double t1, const BdfOptions& options,
                               std::optional<std::span<const double>> start) {
  if (!(t0 < t1)) return kivo_core::err(structure("simulate_bdf: tspan end must exceed start"));
  if (flat.events.empty()) {
    const bool any_algebraic = std::any_of(flat.vars.begin(), flat.vars.end(),
                                           [](const auto& v) { return v.role == VarRole::Algebraic; });
    if (HighIndexBdfFn hand_over = high_index_bdf(); any_algebraic && hand_over) {
      if (auto run = hand_over(flat, t0, t1, options, start)) return std::move(*run);
    }
  }

  auto lowered_r = kivo_structure::lowering::lower_impl(flat);
  if (!lowered_r) return kivo_core::err(structure(kivo_structure::lowering::to_text(lowered_r.error())));
  const Flat& lowered = lowered_r->flat;
  auto gate = kivo_core::profile::timed("verify/solve", [&] { return init::check_structure(lowered); });
  if (!gate) return kivo_core::err(std::move(gate).error());

  BdfPrepared prep = prepare_bdf(lowered);
  const std::size_t n = prep.continuous.size();
  if (n == 0 || n != lowered.eqs.size())
    return kivo_core::err(SolveError(SolveError::NotSquare{lowered.eqs.size(), n}));
  if (!lowered.events.empty()) return simulate_bdf_with_events(lowered, t0, t1, options, start, prep);

  // Algebraic unknowns far from their values (z = x*x with x = 1e11 and z
  // starting at 1) leave their columns below the round-off of the
  // difference quotients in the integrator's own consistent start.
  auto started = bdf_start_vector(lowered, t0, start);
  if (!started) return kivo_core::err(std::move(started).error());
  const std::vector<double> start_values = std::move(started).value();
  std::vector<double> y0(n);
  for (std::size_t i = 0; i < n; ++i) y0[i] = start_values[prep.continuous[i]];
  BdfTapeFunctions fns(lowered, prep, bdf_base_table(lowered, start_values));

  auto run = bdf::integrate_bdf_dae_sparse_with_stop_inner(fns.residual, fns.jacobian, y0, std::nullopt,
                                                           prep.is_diff(), t0, t1, prep.pattern, options, nullptr);
  if (!run) return kivo_core::err(std::move(run).error());
  auto [core, stats] = std::move(run).value();
  Trajectory out;
  out.t = std::move(core.t);
  out.steps = core.steps;
  out.y.reserve(core.y.size());
  for (const auto& row : core.y) {
    std::vector<double> full = start_values;
    for (std::size_t i = 0; i < n; ++i) full[prep.continuous[i]] = row[i];
    out.y.push_back(std::move(full));
  }
  return std::pair<Trajectory, BdfStats>(std::move(out), stats);
}

kivo_core::Result<Trajectory, SolveError> simulate_bdf(const Flat& flat, double t0, double t1,
                                                       const BdfOptions& options,
                                                       std::optional<std::span<const double>> start) {
  auto r = simulate_bdf_with_stats(flat, t0, t1, options, start);
  if (!r) return kivo_core::err(std::move(r).error());
  return std::move(r->first);
}

}  // namespace kivo_solve::solve::integrator::bdf_sim
