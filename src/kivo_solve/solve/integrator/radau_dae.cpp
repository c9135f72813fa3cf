#include "kivo_solve/solve/integrator/radau_dae.hpp"

#include <algorithm>
#include <cmath>
#include <future>
#include <string>
#include <system_error>
#include <unordered_map>

#include "kivo_core/profile.hpp"
#include "kivo_core/tuning.hpp"
#include "kivo_numeric/par.hpp"
#include "kivo_numeric/sparse_lu.hpp"
#include "kivo_solve/solve/causal.hpp"
#include "kivo_solve/solve/event_runtime.hpp"
#include "kivo_solve/solve/high_index.hpp"
#include "kivo_solve/solve/init.hpp"
#include "kivo_solve/solve/integrator/bdf_reduce.hpp"
#include "kivo_solve/solve/integrator/bdf_relay.hpp"
#include "kivo_solve/solve/integrator/chord_rhs.hpp"
#include "kivo_structure/causal.hpp"
#include "kivo_solve/solve/time_integration.hpp"
#include "kivo_structure/lowering.hpp"

namespace kivo_solve::solve::integrator::radau_dae {

namespace {

using kivo_core::err;
using kivo_core::Result;
using kivo_flat::flat::types::VarRole;
using kivo_numeric::Triplet;
using Position = std::pair<std::size_t, std::size_t>;
using Rows = std::vector<std::vector<double>>;

std::size_t uf_find(std::span<std::size_t> parent, std::size_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

SolveError structure(std::string text) { return SolveError(SolveError::Structure{std::move(text)}); }

// Relative step of the forward differences, on the unknown's size or the
// absolute tolerance `floor` below which it counts as zero: a step far above
// a small state (1e-6 on 1e-10) makes the quotient of a quadratic term wrong
// by more than the iteration matrix can absorb.
constexpr double kFdStep = 1e-6;
double fd_step(double x, double floor) { return std::max(std::abs(x), floor) * kFdStep; }

enum class Strategy { DenseFd, DenseSymbolic, SparseSymbolic, SparseColored };

// From this many states on, the state Jacobian's colouring is made beside
// the chord right-hand side's programs.
constexpr std::size_t kColoringBesideMin = kivo_core::tuning::PAR_DIFF_MIN;
// From this many states on, making a row takes long enough for handing the
// rows to a sink on a helper thread to pay.
constexpr std::size_t kRelayMinStates = kivo_core::tuning::PAR_DIFF_MIN;

}  // namespace

void uf_union(std::span<std::size_t> parent, std::size_t a, std::size_t b) {
  const std::size_t ra = uf_find(parent, a);
  const std::size_t rb = uf_find(parent, b);
  if (ra != rb) parent[rb] = ra;
}

StateJacColoring infer_state_jac_coloring(const Flat& model, std::span<const std::size_t> states, std::size_t n) {
  const std::size_t rows_n = model.eqs.size();
  std::vector<std::size_t> algebraics;
  for (std::size_t i = 0; i < model.vars.size(); ++i)
    if (model.vars[i].role == VarRole::Algebraic) algebraics.push_back(i);
  const std::size_t a = algebraics.size();

  std::unordered_map<SymId, std::size_t> var_of;
  var_of.reserve(model.vars.size());
  for (std::size_t i = 0; i < model.vars.size(); ++i) var_of[model.vars[i].sym] = i;
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> state_pos(model.vars.size(), kNone), alg_pos(model.vars.size(), kNone);
  for (std::size_t k = 0; k < n; ++k) state_pos[states[k]] = k;
  for (std::size_t m = 0; m < a; ++m) alg_pos[algebraics[m]] = m;
  auto position = [&](const std::vector<std::size_t>& pos, SymId s) {
    auto it = var_of.find(s);
    return it == var_of.end() ? kNone : pos[it->second];
  };

  std::vector<std::size_t> parent(rows_n + n + a);
  for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
  std::vector<bool> has_der(n, false);
  std::vector<std::vector<std::size_t>> row_cols(rows_n);
  for (std::size_t e = 0; e < rows_n; ++e) {
    auto& cols = row_cols[e];
    model.eqs[e].for_each_sym([&](SymId s) {
      if (const std::size_t k = position(state_pos, s); k != kNone) cols.push_back(k);
      if (const std::size_t m = position(alg_pos, s); m != kNone) uf_union(parent, e, rows_n + n + m);
    });
    model.eqs[e].for_each_deriv([&](SymId s, uint32_t) {
      const std::size_t k = position(state_pos, s);
      if (k == kNone) return;
      has_der[k] = true;
      uf_union(parent, e, rows_n + k);
    });
    std::sort(cols.begin(), cols.end());
    cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
  }

  // The states referred to by each connected group of rows, keyed by root.
  std::vector<std::vector<std::size_t>> groups(parent.size());
  std::vector<bool> has_group(parent.size(), false);
  for (std::size_t e = 0; e < rows_n; ++e) {
    const std::size_t r = uf_find(parent, e);
    has_group[r] = true;
    groups[r].insert(groups[r].end(), row_cols[e].begin(), row_cols[e].end());
  }
  for (auto& g : groups) {
    std::sort(g.begin(), g.end());
    g.erase(std::unique(g.begin(), g.end()), g.end());
  }

  std::vector<std::size_t> all(n);
  for (std::size_t k = 0; k < n; ++k) all[k] = k;
  std::vector<std::vector<std::size_t>> state_rows(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::vector<std::size_t> row;
    if (!has_der[k]) {
      row = all;
    } else {
      const std::size_t r = uf_find(parent, rows_n + k);
      row = has_group[r] ? groups[r] : all;
    }
    auto at = std::lower_bound(row.begin(), row.end(), k);
    if (at == row.end() || *at != k) row.insert(at, k);
    state_rows[k] = std::move(row);
  }
  return state_jac::coloring_of_rows(std::move(state_rows), n);
}

namespace {

// The colouring of the state Jacobian that a segment in `mode` takes its
// difference quotients with: none for a dense or symbolic Jacobian, or
// where sparse differences do not pay. It reads the model and the
// right-hand side, the causal blocks of which it may make.
//
// Without a right-hand side to lend its causal order the colouring makes
// the order of the model's rows itself, which is the right-hand side's:
// both come from the same incidence through the same function.
std::optional<StateJacColoring> coloring_unless_symbolic(const Flat& model, ExplicitRhs* rhs,
                                                         std::span<const std::size_t> states, std::size_t n,
                                                         RadauJacobianMode mode) {
  if (mode == RadauJacobianMode::DenseFiniteDifference) return std::nullopt;
  if (mode != RadauJacobianMode::Sparse && n < RADAU_SPARSE_MIN_STATES) return std::nullopt;
  // The causal dependency pattern where the model allows one, else the
  // conservative union over shared algebraic unknowns.
  std::optional<StateJacColoring> coloring = state_jac::causal_state_jac_coloring(model, states, n, rhs);
  if (!coloring) coloring = infer_state_jac_coloring(model, states, n);
  if (mode == RadauJacobianMode::Sparse || state_jac::sparse_pays(*coloring, n)) return coloring;
  return std::nullopt;
}

std::optional<StateJacColoring> differenced_coloring(const Flat& model, ExplicitRhs& rhs,
                                                     std::span<const std::size_t> states, std::size_t n,
                                                     RadauJacobianMode mode) {
  if (rhs.state_jac_pattern) return std::nullopt;
  return coloring_unless_symbolic(model, &rhs, states, n, mode);
}

// A segment whose right-hand side calls go through `chord`, which is over
// `rhs` and as a new object would be; `coloring` is differenced_coloring's
// for `mode`, and `analysed`, when given, the sparse core's analysis of its
// pattern.
Result<std::pair<Trajectory, RadauRunStats>, SolveError> segment_on(
    chord_rhs::ChordRhs& chord, const Flat& model, ExplicitRhs& rhs, std::vector<double>& values,
    std::span<const SymId> state_syms, std::span<const double> x0, double t0, double t1, const RadauOptions& opts,
    RadauJacobianMode mode, std::optional<StateJacColoring> coloring,
    std::optional<kivo_numeric::radau::IterationAnalysis> analysed = std::nullopt) {
  const std::size_t n = state_syms.size();
  const std::optional<std::vector<Position>> symbolic = rhs.state_jac_pattern;

  Strategy strategy = Strategy::DenseFd;
  if (mode == RadauJacobianMode::DenseFiniteDifference) {
    strategy = Strategy::DenseFd;
  } else if (symbolic) {
    strategy = (mode == RadauJacobianMode::Sparse || n >= RADAU_SPARSE_MIN_STATES) ? Strategy::SparseSymbolic
                                                                                  : Strategy::DenseSymbolic;
  } else if (coloring) {
    strategy = Strategy::SparseColored;
  }

  uint64_t fd_evals = 0;
  const double fd_floor = opts.abstol > 0.0 && opts.abstol < 1.0 ? opts.abstol : 1.0;
  auto write_states = [&](std::span<const double> x) {
    for (std::size_t i = 0; i < n; ++i) values[state_syms[i].index()] = x[i];
  };
  // The right-hand side takes the states from x and reads only the
  // discrete values and the algebraic starts from the table, so the states
  // are not written into it first.
  const kivo_numeric::radau::RhsFn f = [&](double t, std::span<const double> x) -> Result<std::vector<double>, std::string> {
    auto d = chord.deriv(model, t, x, values);
    if (!d.ok()) return err(d.error().text());
    return std::move(d).value();
  };
  auto symbolic_triplets = [&](double t, std::span<const double> x) -> Result<std::vector<Triplet>, std::string> {
    write_states(x);
    auto j = rhs.eval_state_jac_triplets(model, t, x, values);
    if (!j.ok()) return err(j.error().text());
    return std::move(j).value();
  };

  Result<std::pair<Trajectory, RadauStats>, std::string> core = err(std::string());
  switch (strategy) {
    case Strategy::DenseFd: {
      const kivo_numeric::radau::DenseJacFn jac = [&](double t, std::span<const double> x) -> Result<Rows, std::string> {
        auto f0 = f(t, x);
        if (!f0.ok()) return err(std::move(f0).error());
        ++fd_evals;
        Rows m(n, std::vector<double>(n, 0.0));
        std::vector<double> xp(x.begin(), x.end());
        for (std::size_t i = 0; i < n; ++i) {
          const double d = fd_step(x[i], fd_floor);
          xp[i] = x[i] + d;
          auto f1 = f(t, xp);
          xp[i] = x[i];
          if (!f1.ok()) return err(std::move(f1).error());
          ++fd_evals;
          for (std::size_t r = 0; r < n; ++r) m[r][i] = ((*f1)[r] - (*f0)[r]) / d;
        }
        return m;
      };
      core = kivo_numeric::radau::integrate_radau_with_stats(f, jac, x0, t0, t1, opts);
      break;
    }
    case Strategy::DenseSymbolic: {
      const kivo_numeric::radau::DenseJacFn jac = [&](double t, std::span<const double> x) -> Result<Rows, std::string> {
        auto tr = symbolic_triplets(t, x);
        if (!tr.ok()) return err(std::move(tr).error());
        Rows m(n, std::vector<double>(n, 0.0));
        for (const auto& e : *tr)
          if (e.row < n && e.col < n) m[e.row][e.col] += e.value;
        return m;
      };
      core = kivo_numeric::radau::integrate_radau_with_stats(f, jac, x0, t0, t1, opts);
      break;
    }
    case Strategy::SparseSymbolic:
      core = kivo_numeric::radau::integrate_radau_sparse_with_stats(f, symbolic_triplets, *symbolic, x0, t0, t1, opts);
      break;
    case Strategy::SparseColored: {
      // A Jacobian that does not move is differenced once, with steps on the
      // unit scale (an affine right-hand side has no truncation error, and
      // the larger step keeps the quotients clear of round-off); the core
      // keeps its entries for every later request, so its iteration matrix
      // repeats wherever the step size does.
      const bool constant = chord.constant_state_jacobian();
      state_jac::ColoredDifferences differences(*coloring, n, constant ? 1.0 : fd_floor);
      const kivo_numeric::radau::SparseJacFn jac =
          [&](double t, std::span<const double> x) -> Result<std::vector<Triplet>, std::string> {
        return differences(f, t, x, fd_evals);
      };
      if (analysed)
        core = kivo_numeric::radau::integrate_radau_sparse_analysed(f, jac, std::move(*analysed), x0, t0, t1, opts,
                                                                    constant);
      else
        core = kivo_numeric::radau::integrate_radau_sparse_with_stats(f, jac, coloring->pattern, x0, t0, t1, opts,
                                                                      constant);
      break;
    }
  }
  if (!core.ok()) return err(structure(std::move(core).error()));

  auto [traj, cs] = std::move(core).value();
  RadauRunStats stats{cs.accepted, cs.rejected, cs.rhs_evals, cs.jac_evals, cs.factorizations, cs.linear_solves};
  stats.fd_rhs_evals = fd_evals;
  switch (strategy) {
    case Strategy::DenseFd: break;
    case Strategy::DenseSymbolic:
    case Strategy::SparseSymbolic: stats.jac_nnz = symbolic->size(); break;
    case Strategy::SparseColored:
      stats.jac_nnz = coloring->pattern.size();
      stats.jac_colors = coloring->ncolors;
      break;
  }
  stats.sparse = strategy == Strategy::SparseSymbolic || strategy == Strategy::SparseColored;
  return std::pair{std::move(traj), stats};
}

}  // namespace

Result<std::pair<Trajectory, RadauRunStats>, SolveError> integrate_radau_segment(
    const Flat& model, ExplicitRhs& rhs, std::vector<double>& values, std::span<const std::size_t> states,
    std::span<const SymId> state_syms, std::span<const double> x0, double t0, double t1, const RadauOptions& opts,
    RadauJacobianMode mode) {
  chord_rhs::ChordRhs chord(rhs, model);
  return segment_on(chord, model, rhs, values, state_syms, x0, t0, t1, opts, mode,
                    differenced_coloring(model, rhs, states, state_syms.size(), mode));
}

namespace {

// What one run prepares before integrating: the lowered model, its states,
// the start row and the value table.
struct Prepared {
  Flat model;
  std::vector<std::size_t> states;
  std::vector<SymId> state_syms;
  std::vector<double> y;       // every unknown, vars order
  std::vector<double> values;  // one slot per symbol
  bool resolve = false;        // the algebraic unknowns of y are still to be solved
};

bool has_algebraic(const Flat& f) {
  return std::any_of(f.vars.begin(), f.vars.end(), [](const auto& v) { return v.role == VarRole::Algebraic; });
}

// Whether no right-hand side of `f` with n states can have a symbolic state
// Jacobian: that takes no algebraic unknowns and, per state, an explicit
// row Der(x) - g or Der(x) alone.
bool never_symbolic(const Flat& f, std::size_t n) {
  using kivo_core::rexpr::Der;
  using kivo_core::rexpr::Sub;
  if (has_algebraic(f)) return true;
  std::size_t explicit_rows = 0;
  for (const auto& row : f.eqs) {
    const auto* d = row.get_if<Der>();
    if (const auto* s = row.get_if<Sub>()) d = s->left.get_if<Der>();
    if (d != nullptr && d->order == 1) ++explicit_rows;
  }
  return explicit_rows < n;
}

Result<Prepared, SolveError> prepare(const Flat& flat, const pantelides::AsIsMatching& as_is, double t0, double t1,
                                     std::optional<std::span<const double>> y0,
                                     const row_watch::ModelHandover& handover) {
  if (!(t0 < t1) || !std::isfinite(t0) || !std::isfinite(t1)) return err(structure("tspan end must exceed start"));
  const bool had_states =
      std::any_of(flat.vars.begin(), flat.vars.end(), [](const auto& v) { return v.role == VarRole::State; });
  bool taken = false;
  auto lowered = row_watch::lower_for_one_step(flat, as_is, handover, taken);
  if (!lowered.ok()) return err(structure(kivo_structure::lowering::to_text(lowered.error())));
  Prepared p;
  const std::size_t index = lowered->structural_index;
  // The lowering's matching already shows a regular structure; otherwise
  // the check runs and names what is missing or redundant.
  const bool regular = lowered->structurally_regular;
  p.model = std::move(lowered).value().flat;
  const Flat& m = p.model;
  if (!regular) {
    auto checked = kivo_core::profile::timed("verify/solve", [&] { return init::check_structure(m); });
    if (!checked.ok()) return err(std::move(checked).error());
  }
  for (std::size_t i = 0; i < m.vars.size(); ++i)
    if (m.vars[i].role == VarRole::State) p.states.push_back(i);
  if (p.states.empty()) {
    // A model taken over is the lowered one now.
    if (had_states) return err(time_integration::no_state_left(taken ? m : flat, index, "radau"));
    return err(SolveError(SolveError::NotSquare{m.eqs.size(), m.vars.size()}));
  }

  if (y0 && y0->size() == m.vars.size()) {
    p.y.assign(y0->begin(), y0->end());
    for (std::size_t i = 0; i < m.vars.size(); ++i)
      if (m.vars[i].role == VarRole::Discrete) p.y[i] = m.vars[i].start;
    p.resolve = true;
  } else {
    std::vector<double> start(m.vars.size());
    for (std::size_t i = 0; i < m.vars.size(); ++i) start[i] = m.vars[i].start;
    auto c = init::init_consistent(m, start, t0);
    if (!c.ok()) return err(std::move(c).error());
    p.y = std::move(c).value();
    p.resolve = m.state_inits.empty();
  }
  return p;
}

// The algebraic unknowns of the start solved with everything else held, on
// the model the integrator runs (without its trivial rows, whose unknowns
// follow from the kept ones), then the value table of the start.
Result<void, SolveError> finish_start(Prepared& p, double t0) {
  const Flat& m = p.model;
  if (p.resolve && has_algebraic(m)) {
    auto a = init::consistent_algebraic_at(m, p.y, t0, p.y);
    if (a.ok()) {
      p.y = std::move(a).value();
    } else if (!a.error().is<SolveError::NotSquare>()) {
      return err(std::move(a).error());
    }
  }
  p.values.assign(m.symbols.size(), 0.0);
  for (std::size_t i = 0; i < m.vars.size(); ++i) p.values[m.vars[i].sym.index()] = p.y[i];
  p.state_syms.clear();
  for (std::size_t i : p.states) p.state_syms.push_back(m.vars[i].sym);
  return {};
}

// The full row of point k of a segment into `row`: its state row written
// into the value table and completed by the right-hand side; the table
// keeps the point's values.
Result<void, SolveError> fill_row(const Flat& model, chord_rhs::ChordRhs& chord, std::vector<double>& values,
                                  std::span<const SymId> state_syms, const Trajectory& seg, std::size_t k,
                                  std::vector<double>& row) {
  const auto& x = seg.y[k];
  for (std::size_t i = 0; i < state_syms.size(); ++i) values[state_syms[i].index()] = x[i];
  auto r = chord.full_into(model, seg.t[k], x, values);
  if (!r.ok()) return err(structure(r.error().text()));
  row.resize(model.vars.size());
  for (std::size_t i = 0; i < model.vars.size(); ++i) row[i] = values[model.vars[i].sym.index()];
  return {};
}

// The full row of every point of a segment; the table keeps the last
// point's values.
Result<std::vector<std::vector<double>>, SolveError> full_rows(const Flat& model, chord_rhs::ChordRhs& chord,
                                                               std::vector<double>& values,
                                                               std::span<const SymId> state_syms,
                                                               const Trajectory& seg) {
  std::vector<std::vector<double>> rows;
  rows.reserve(seg.t.size());
  for (std::size_t k = 0; k < seg.t.size(); ++k) {
    rows.emplace_back();
    auto filled = fill_row(model, chord, values, state_syms, seg, k, rows.back());
    if (!filled.ok()) return err(std::move(filled).error());
  }
  return rows;
}

std::vector<double> states_of(const std::vector<double>& values, std::span<const SymId> state_syms) {
  std::vector<double> x(state_syms.size());
  for (std::size_t i = 0; i < state_syms.size(); ++i) x[i] = values[state_syms[i].index()];
  return x;
}

// A colouring made ahead of the right-hand side for a model whose
// right-hand side has no symbolic state Jacobian, with the sparse core's
// analysis of its pattern.
struct ColoringAhead {
  std::optional<StateJacColoring> coloring;
  std::optional<kivo_numeric::radau::IterationAnalysis> analysis;
};

ColoringAhead coloring_ahead(const Flat& model, std::span<const std::size_t> states, std::size_t n,
                             RadauJacobianMode mode) {
  ColoringAhead made;
  made.coloring = coloring_unless_symbolic(model, nullptr, states, n, mode);
  if (made.coloring) made.analysis = kivo_numeric::radau::analyse_iteration(made.coloring->pattern, n);
  return made;
}

// With `sink_apart` the rows of a large model reach `sink` on a helper
// thread, each while the next one is made.
Result<std::pair<Trajectory, RadauRunStats>, SolveError> run_without_events(Prepared& p, double t0, double t1,
                                                                           const RadauOptions& opts,
                                                                           RadauJacobianMode mode, PointSink* sink,
                                                                           bool sink_apart) {
  const std::vector<double> x0 = states_of(p.values, p.state_syms);
  // The colouring and the chord right-hand side only read the model and
  // the right-hand side. For a large model whose right-hand side cannot
  // have a symbolic state Jacobian a helper makes the colouring, and the
  // analysis of the iteration matrix over its pattern, from the model alone
  // while this thread makes the right-hand side and the chord's programs.
  const std::size_t n = p.state_syms.size();
  const bool beside_ok = n >= kColoringBesideMin && kivo_numeric::par::effective_threads() > 1;
  std::future<ColoringAhead> ahead;
  if (beside_ok && never_symbolic(p.model, n)) {
    try {
      ahead = std::async(std::launch::async, [&p, n, mode] { return coloring_ahead(p.model, p.states, n, mode); });
    } catch (const std::system_error&) {
      // Without a thread the colouring follows below.
    }
  }
  auto rhs = [&] {
    kivo_core::profile::Stage stage("radau/rhs");
    return ExplicitRhs::create(p.model);
  }();
  if (!rhs.ok()) return err(std::move(rhs).error());
  // One chord right-hand side serves the integration and, restarted, the
  // output rows.
  std::optional<chord_rhs::ChordRhs> chord;
  auto seg = [&] {
    kivo_core::profile::Stage stage("radau/integrate");
    // Otherwise the helper makes the colouring while this thread builds
    // the chord's programs, once the causal blocks that both read are made.
    std::future<std::optional<StateJacColoring>> beside;
    if (beside_ok && !ahead.valid()) {
      rhs->causal_blocks();
      try {
        beside = std::async(std::launch::async,
                            [&] { return differenced_coloring(p.model, *rhs, p.states, n, mode); });
      } catch (const std::system_error&) {
        // Without a thread the colouring follows on this one.
      }
    }
    chord.emplace(*rhs, p.model);
    if (ahead.valid()) {
      ColoringAhead made = ahead.get();
      if (rhs->state_jac_pattern) made = ColoringAhead{};
      return segment_on(*chord, p.model, *rhs, p.values, p.state_syms, x0, t0, t1, opts, mode,
                        std::move(made.coloring), std::move(made.analysis));
    }
    std::optional<StateJacColoring> coloring =
        beside.valid() ? beside.get() : differenced_coloring(p.model, *rhs, p.states, n, mode);
    return segment_on(*chord, p.model, *rhs, p.values, p.state_syms, x0, t0, t1, opts, mode, std::move(coloring));
  }();
  if (!seg.ok()) return err(std::move(seg).error());
  const RadauRunStats& st = seg->second;
  kivo_core::profile::note("radau/stats", "accepted={} rejected={} rhs={} jac={} fd_rhs={} fact={} solves={}",
                           st.accepted, st.rejected, st.rhs_evals, st.jac_evals, st.fd_rhs_evals, st.factorizations,
                           st.linear_solves);
  kivo_core::profile::Stage stage("radau/output");
  chord->restart();
  Trajectory out;
  out.steps = seg->first.steps;
  if (sink != nullptr) {
    // Each row goes out as it is completed; only the segment's state rows
    // are held.
    std::optional<bdf_relay::PointRelay> relay;
    if (sink_apart && p.state_syms.size() >= kRelayMinStates) relay.emplace(*sink);
    out.sink = relay ? static_cast<PointSink*>(&*relay) : sink;
    std::vector<double> row;
    for (std::size_t k = 0; k < seg->first.t.size(); ++k) {
      auto filled = fill_row(p.model, *chord, p.values, p.state_syms, seg->first, k, row);
      if (!filled.ok()) return err(std::move(filled).error());
      out.push(seg->first.t[k], row);
    }
    if (relay) relay->finish();
    out.sink = sink;
    return std::pair{std::move(out), seg->second};
  }
  auto rows = full_rows(p.model, *chord, p.values, p.state_syms, seg->first);
  if (!rows.ok()) return err(std::move(rows).error());
  out.t = seg->first.t;
  out.y = std::move(rows).value();
  return std::pair{std::move(out), seg->second};
}


void write_row(const Flat& model, std::span<const double> row, std::vector<double>& values) {
  for (std::size_t i = 0; i < model.vars.size(); ++i) values[model.vars[i].sym.index()] = row[i];
}


// Segments between event instants: each ends at the next scheduled event
// time or the end of the span, or is cut at the first crossing found in its
// accepted steps; the events of every instant are applied before the next
// segment starts afresh from the post-event row.
Result<std::pair<Trajectory, RadauRunStats>, SolveError> run_with_events(Prepared& p, double t0, double t1,
                                                                        const RadauOptions& opts,
                                                                        RadauJacobianMode mode, PointSink* sink) {
  namespace er = event_runtime;
  const Flat& model = p.model;
  auto plan = kivo_structure::causal::causalize_unchecked(model);
  if (!plan.ok()) return err(structure(std::move(plan).error()));
  const Causal causal = Causal::of(model, *plan);
  auto created = er::EventRuntime::create(model, p.y, t0);
  if (!created.ok()) return err(std::move(created).error());
  er::EventRuntime& rt = *created;
  auto changed = rt.fire_initial_events(model, causal, t0, p.y);
  if (!changed.ok()) return err(std::move(changed).error());
  if (*changed) rt.update_u0_ref(p.y);
  write_row(model, p.y, p.values);
  auto rhs = ExplicitRhs::create(model);
  if (!rhs.ok()) return err(std::move(rhs).error());
  // Every segment and every segment's rows start the chord right-hand side
  // afresh.
  chord_rhs::ChordRhs chord(*rhs, model);

  Trajectory out;
  out.sink = sink;
  out.push(t0, p.y);
  RadauRunStats total;
  constexpr std::size_t kNotState = static_cast<std::size_t>(-1);
  std::vector<std::size_t> state_of_var(model.vars.size(), kNotState);
  for (std::size_t i = 0; i < p.states.size(); ++i) state_of_var[p.states[i]] = i;
  er::ZenoTracker zeno;
  double t = t0;
  std::vector<double>& y = p.y;
  uint64_t iterations = 0;
  while (t1 - er::EVENT_TIME_EPS > t) {
    if (++iterations > RADAU_EVENT_LOOP_MAX)
      return err(SolveError(SolveError::EventBudget{t, RADAU_EVENT_LOOP_MAX, std::nullopt}));
    const std::optional<double> clamp = rt.next_clamp(model, t);
    const double t_end = clamp ? std::min(*clamp, t1) : t1;
    const std::vector<double> x = states_of(p.values, p.state_syms);
    RadauOptions seg_opts = opts;
    if (seg_opts.h0 > 0.0 && seg_opts.h0 > t_end - t) seg_opts.h0 = t_end - t;
    chord.restart();
    auto seg = segment_on(chord, model, *rhs, p.values, p.state_syms, x, t, t_end, seg_opts, mode,
                          differenced_coloring(model, *rhs, p.states, p.state_syms.size(), mode));
    if (!seg.ok()) return err(std::move(seg).error());
    add_segment_stats(total, seg->second);
    out.steps += seg->first.steps;
    chord.restart();
    auto computed = full_rows(model, chord, p.values, p.state_syms, seg->first);
    if (!computed.ok()) return err(std::move(computed).error());
    const std::vector<std::vector<double>>& rows = *computed;
    const std::vector<double>& ts = seg->first.t;
    const std::size_t m = ts.size();

    // Each step's continuous output for the scan: the cubic Hermite
    // polynomial of every state through both ends and the state derivatives
    // there (exact for a falling body, fourth order in general); the other
    // unknowns stay on the straight line.
    auto derivative_at = [&](double at, std::span<const double> row) -> Result<std::vector<double>, SolveError> {
      std::vector<double> xs(p.states.size());
      for (std::size_t i = 0; i < p.states.size(); ++i) xs[i] = row[p.states[i]];
      write_row(model, row, p.values);
      auto d = rhs->deriv(model, at, xs, p.values);
      if (!d.ok()) return err(structure(d.error().text()));
      return std::move(d).value();
    };
    std::optional<er::StepCrossing> crossing;
    std::vector<double> d_lo, d_hi;
    if (m >= 2 && (!rt.cmp_events.empty() || !rt.atoms.empty())) {
      auto d = derivative_at(ts[0], y);
      if (!d.ok()) return err(std::move(d).error());
      d_lo = std::move(d).value();
    }
    for (std::size_t k = 0; k + 1 < m && !crossing; ++k) {
      if (k >= 1) out.push(ts[k], rows[k]);
      const std::span<const double> from = k == 0 ? std::span<const double>(y) : std::span<const double>(rows[k]);
      std::optional<er::StepPath> path;
      if (!d_lo.empty()) {
        auto d = derivative_at(ts[k + 1], rows[k + 1]);
        if (!d.ok()) return err(std::move(d).error());
        d_hi = std::move(d).value();
        const double t_lo = ts[k], h = ts[k + 1] - ts[k];
        const std::span<const double> to(rows[k + 1]);
        path = [&, from, to, t_lo, h](std::size_t i, double at) -> std::optional<double> {
          if (i >= state_of_var.size() || state_of_var[i] == kNotState) return std::nullopt;
          const std::size_t s = state_of_var[i];
          const double th = (at - t_lo) / h, th2 = th * th, th3 = th2 * th;
          return (2 * th3 - 3 * th2 + 1) * from[i] + (th3 - 2 * th2 + th) * h * d_lo[s] +
                 (-2 * th3 + 3 * th2) * to[i] + (th3 - th2) * h * d_hi[s];
        };
      }
      auto scanned = rt.scan_step(model, ts[k], from, ts[k + 1], rows[k + 1], path ? &*path : nullptr);
      if (!scanned.ok()) return err(std::move(scanned).error());
      crossing = std::move(scanned).value();
      d_lo.swap(d_hi);
    }

    std::vector<double> v;
    double t_next = t_end;
    std::vector<uint32_t> found;
    if (crossing) {
      v = std::move(crossing->y);
      t_next = crossing->t;
      found = std::move(crossing->events);
    } else {
      v = m > 0 ? rows.back() : y;
    }
    const std::vector<double> before = v;
    auto outcome = rt.dispatch_instant(model, causal, t_next, v, before, er::DerivRule{}, found, true, true);
    if (!outcome.ok()) return err(std::move(outcome).error());
    out.push(t_next, v);
    if (crossing) {
      auto recorded = zeno.record_instant(t_next, found, *outcome, rt);
      if (!recorded.ok()) return err(std::move(recorded).error());
    }
    write_row(model, v, p.values);
    y = std::move(v);
    t = t_next;
  }
  return std::pair{std::move(out), total};
}

// The states of `model` into `p`.
void refresh_states_of(const Flat& model, Prepared& p) {
  p.states.clear();
  p.state_syms.clear();
  for (std::size_t i = 0; i < model.vars.size(); ++i) {
    if (model.vars[i].role != VarRole::State) continue;
    p.states.push_back(i);
    p.state_syms.push_back(model.vars[i].sym);
  }
}

// The states of the prepared model, found again once rows have left it.
void refresh_states(Prepared& p) { refresh_states_of(p.model, p); }

Result<std::pair<Trajectory, RadauRunStats>, SolveError> run_radau(const Flat& flat, double t0, double t1,
                                                                  const RadauOptions& opts,
                                                                  std::optional<std::span<const double>> y0,
                                                                  RadauJacobianMode mode, PointSink* sink,
                                                                  const row_watch::ModelHandover& handover,
                                                                  bool sink_apart) {
  // A model of index above 1 runs through the re-selecting driver, which
  // holds its points: they go to the sink after it. Rows that match the
  // unknowns as they stand have index 1 at most and are not handed over.
  const pantelides::AsIsMatching as_is = pantelides::match_as_is(flat);
  if (!as_is.matched)
    if (auto handed = pantelides::high_index_radau(flat, t0, t1, opts, y0)) {
      if (sink != nullptr && *handed) kivo_numeric::trajectory::hand_over_held((*handed)->first, *sink);
      return std::move(*handed);
    }
  auto prepared = [&] {
    kivo_core::profile::Stage stage("radau/prepare");
    return prepare(flat, as_is, t0, t1, y0, handover);
  }();
  if (!prepared.ok()) return err(std::move(prepared).error());
  Prepared& p = *prepared;
  // The integrator runs on the model without its trivial rows; every stored
  // row gets the eliminated unknowns back, before it reaches the caller's
  // sink or after the run.
  // The kept values of the consistent start are consistent for the reduced
  // model as well.
  const bdf_reduce::BdfReduction reduction = [&] {
    kivo_core::profile::Stage stage("radau/reduce");
    return bdf_reduce::reduce_trivial_rows(p.model);
  }();
  std::optional<bdf_reduce::BdfExpansion> expansion;
  std::optional<bdf_reduce::ExpandedRows> expanded;
  PointSink* out_sink = sink;
  if (!reduction.empty()) {
    expansion.emplace(p.model, reduction);
    p.y = expansion->project(p.y);
    refresh_states(p);
    if (sink != nullptr) {
      expanded.emplace(*expansion, reduction.full_vars.size(), *sink);
      out_sink = &*expanded;
    }
  }
  if (auto started = [&] {
        kivo_core::profile::Stage stage("radau/start");
        return finish_start(p, t0);
      }();
      !started.ok())
    return err(std::move(started).error());
  // Rebuilding a row that runs tapes stays on this thread.
  const bool apart = sink_apart && sink != nullptr && !(expanded && expanded->runs_tapes());
  auto run = p.model.events.empty() ? run_without_events(p, t0, t1, opts, mode, out_sink, apart)
                                    : run_with_events(p, t0, t1, opts, mode, out_sink);
  if (run.ok() && sink != nullptr) run->first.sink = sink;
  if (run.ok() && expansion && sink == nullptr) expansion->expand(run->first);
  return run;
}

}  // namespace

void add_segment_stats(RadauRunStats& total, const RadauRunStats& seg) {
  total.accepted += seg.accepted;
  total.rejected += seg.rejected;
  total.rhs_evals += seg.rhs_evals;
  total.jac_evals += seg.jac_evals;
  total.factorizations += seg.factorizations;
  total.linear_solves += seg.linear_solves;
  total.fd_rhs_evals += seg.fd_rhs_evals;
  total.jac_nnz = std::max(total.jac_nnz, seg.jac_nnz);
  total.jac_colors = std::max(total.jac_colors, seg.jac_colors);
  total.sparse = total.sparse || seg.sparse;
}

Result<std::pair<row_watch::RowRun, RadauRunStats>, SolveError> simulate_radau_until(
    const Flat& model, double t0, double t1, const RadauOptions& opts, std::span<const double> start,
    const row_watch::RowStop& stop) {
  Prepared p;
  p.y.assign(start.begin(), start.end());
  refresh_states_of(model, p);
  p.values.assign(model.symbols.size(), 0.0);
  for (std::size_t i = 0; i < model.vars.size(); ++i) p.values[model.vars[i].sym.index()] = p.y[i];
  auto rhs = ExplicitRhs::create(model);
  if (!rhs.ok()) return err(std::move(rhs).error());
  row_watch::RowWatch watch(model, *rhs, t0, start, stop);
  const kivo_numeric::trajectory::StepStop step_stop = watch.step_stop();
  RadauOptions o = opts;
  o.stop = &step_stop;
  const std::vector<double> x0 = states_of(p.values, p.state_syms);
  auto seg = integrate_radau_segment(model, *rhs, p.values, p.states, p.state_syms, x0, t0, t1, o,
                                     RadauJacobianMode::Auto);
  if (!seg.ok()) return err(std::move(seg).error());
  if (watch.failure) return err(std::move(*watch.failure));
  watch.run.rows.steps = seg->first.steps;
  return std::pair{std::move(watch.run), seg->second};
}

Result<std::pair<Trajectory, RadauRunStats>, SolveError> simulate_radau_with_mode(
    const Flat& flat, double t0, double t1, const RadauOptions& opts, std::optional<std::span<const double>> y0,
    RadauJacobianMode mode) {
  return run_radau(flat, t0, t1, opts, y0, mode, nullptr, {}, false);
}

Result<std::pair<Trajectory, RadauRunStats>, SolveError> simulate_radau_with_mode_into(
    const Flat& flat, double t0, double t1, const RadauOptions& opts, std::optional<std::span<const double>> y0,
    RadauJacobianMode mode, PointSink& sink, const row_watch::ModelHandover& handover, bool sink_apart) {
  return run_radau(flat, t0, t1, opts, y0, mode, &sink, handover, sink_apart);
}

Result<Trajectory, SolveError> simulate_radau(const Flat& flat, double t0, double t1, const RadauOptions& opts,
                                              std::optional<std::span<const double>> y0) {
  auto r = simulate_radau_with_mode(flat, t0, t1, opts, y0, RadauJacobianMode::Auto);
  if (!r.ok()) return err(std::move(r).error());
  return std::move(r->first);
}

}  // namespace kivo_solve::solve::integrator::radau_dae
