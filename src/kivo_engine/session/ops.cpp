/*
 * Keeps one model ready for repeated steady solves and, if an equation contains a derivative, for
 * simulations. The flat model, the steady solver and the DAE cache each hold the parameters, so a
 * change has to reach all that exist. Injected states collect in `pending_` and are laid over the
 * guess of a solve and the start row of a simulation. The end row of a simulation is the base of
 * the next one's start. Injected states are numbered by solved unknown, rows by flat variable, and
 * `var_index_` leads from a symbol to its column.
 */
#include "kivo_engine/session/ops.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include <fmt/core.h>

#include "kivo_core/num_text.hpp"
#include "kivo_core/text.hpp"
#include "kivo_engine/roots.hpp"
#include "kivo_flat/diff/presence.hpp"
#include "kivo_flat/flat/fold_params.hpp"
#include "kivo_solve/solve/env.hpp"
#include "kivo_solve/solve/stats.hpp"
#include "kivo_solve/solve/time_integration.hpp"
#include "kivo_structure/lowering.hpp"

namespace kivo_engine::session::ops {

namespace {

using kivo_core::err;
using kivo_core::number_text;
using kivo_flat::flat::types::VarRole;

constexpr const char* kClosed = "session: closed";
constexpr const char* kNoCache = "session: dynamic document has no DAE cache (internal invariant violated)";

Status refuse(std::string text) { return err(std::move(text)); }

// The path components joined with "__", the name the steady solver knows.
std::string flat_name_of(std::string_view path) {
  // Turns "tank.level" into "tank__level". Each dot adds one character, so the extra 8 cover eight
  // dots without regrowth.
  std::string out;
  out.reserve(path.size() + 8);
  for (char c : path) {
    if (c == '.') {
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

// An empty list yields true, so the caller tests for emptiness itself.
bool all_exact_zero(const std::vector<double>& v) {
  for (double x : v) {
    if (x != 0.0) return false;  // NaN is no zero
  }
  return true;
}

}  // namespace

// Builds everything from one flat model. The steps depend on order: the lowered model is read for
// names before the DAE cache takes it, and the flat model is moved into the session last.
kivo_core::Result<Session, std::string> Session::create(uint64_t doc_hash, Flat flat) {
  bool dynamic = false;
  for (const auto& row : flat.eqs) {
    if (kivo_flat::diff::has_deriv(row)) {
      dynamic = true;
      break;
    }
  }
  // Parameters stay symbols in everything built for a dynamic document, so
  // that they can be changed without recompiling.
  if (dynamic) flat.folded_eqs = flat.eqs;

  // Has to follow the replacement of the folded equations, because the DAE cache is built from
  // this lowered result.
  auto lowered = kivo_structure::lowering::lower_impl(flat);
  if (!lowered.ok()) {
    return err(fmt::format("session: lower_to_index1: {}", kivo_structure::lowering::to_text(lowered.error())));
  }
  Session s;
  for (const auto& v : lowered->flat.vars) {
    // Leaving out Discrete unknowns gives the same numbering that steady_root_select uses for its
    // direct root.
    if (v.role == VarRole::Discrete) continue;
    // The size before the push is the position that the unknown gets in `solved_`, `solved_paths_`
    // and later `start_`.
    const auto index = static_cast<uint32_t>(s.solved_.size());
    s.solved_.push_back(v.sym);
    s.solved_paths_.push_back(lowered->flat.symbols.dotted(v.sym));
    s.solved_index_.try_emplace(s.solved_paths_.back(), index);
  }
  if (dynamic) {
    // Moves the lowered model away, so the loop above must have collected symbols and paths by
    // now.
    auto cache = kivo_solve::solve::simulate::DaeCache::from_lowered(std::move(lowered->flat));
    if (!cache.ok()) return err(fmt::format("session: build DAE cache: {}", cache.error().text()));
    s.dae_.emplace(std::move(*cache));
  }
  s.var_index_.reserve(flat.vars.size());
  // Backwards, so that the lowest column remains if a symbol occurs more than once.
  for (std::size_t i = flat.vars.size(); i-- > 0;) s.var_index_[flat.vars[i].sym] = static_cast<uint32_t>(i);
  s.start_.reserve(s.solved_.size());
  for (SymId sym : s.solved_) {
    const auto it = s.var_index_.find(sym);
    // Unknowns that lowering added have no declared start and begin at 0.0.
    s.start_.push_back(it == s.var_index_.end() ? 0.0 : flat.vars[it->second].start);
  }
  auto steady = kivo_solve::solve::ReusableSteady::create(flat);
  if (!steady.ok()) return err(fmt::format("session: build ReusableSteady: {}", steady.error().text()));
  s.steady_.emplace(std::move(*steady));
  s.flat_ = std::move(flat);
  s.doc_hash_ = doc_hash;
  s.dynamic_ = dynamic;
  return s;
}

// Changes nothing, so a batch can be checked completely before its first write. A symbol that
// exists but is missing from `params` is reported as a variable.
kivo_core::Result<SymId, std::string> Session::check_param(std::string_view path, double value) const {
  if (!std::isfinite(value)) {
    return err(fmt::format("session: parameter `{}` got a non-finite value ({}); refuse to poison the cache", path,
                           number_text(value)));
  }
  const auto sym = flat_.symbols.probe(path);
  if (!sym) {
    return err(fmt::format("session: `{}` is not a declared parameter (no such symbol in this document)", path));
  }
  if (!flat_.params.contains(*sym)) {
    return err(fmt::format("session: `{}` is not a declared parameter (it is a variable; use set_state)", path));
  }
  return *sym;
}

// Asks the simulation cache whether it would take the parameter, without setting it.
Status Session::check_dae_param(std::string_view path, SymId sym) const {
  if (!dae_) return refuse(kNoCache);
  if (!dae_->can_set_param(sym)) {
    return refuse(
        fmt::format("session: `{}` is not a parameter of the simulation cache (variables use set_state)", path));
  }
  return kivo_core::Ok{};
}

// Call this once the solvers have taken the values. Root selection builds its own solvers from
// `flat_`, so a value missing there would make it judge a different model.
void Session::record_params(const std::vector<std::pair<SymId, double>>& applied) {
  for (const auto& [sym, value] : applied) {
    flat_.params.insert_or_assign(sym, value);
    params_[sym] = value;
  }
}

Status Session::apply_steady_param(std::string_view path, double value) {
  if (closed()) return refuse(kClosed);
  const std::string name = flat_name_of(path);
  if (!steady_->set_param(name, value)) {
    return refuse(fmt::format("session: `{}` is not in the lowered cache (flattened `{}`)", path, name));
  }
  return kivo_core::Ok{};
}

// check_param reads only `flat_`, which close() keeps, so it can run ahead of the closed test.
Status Session::set_param(std::string_view path, double value) {
  auto sym = check_param(path, value);
  if (!sym.ok()) return refuse(std::move(sym).error());
  if (closed()) return refuse(kClosed);
  if (!dynamic_) {
    KIVO_TRY(apply_steady_param(path, value));
    record_params({{*sym, value}});
    // A steady document works with folded equations, which need refreshing after a change. A
    // dynamic one keeps its parameters as symbols there and skips this.
    kivo_flat::flat::fold_params::fold_known_params(flat_);
    return kivo_core::Ok{};
  }
  // The simulation cache is asked before the steady solver is written, so a parameter it does not
  // know leaves both unchanged.
  KIVO_TRY(check_dae_param(path, *sym));
  KIVO_TRY(apply_steady_param(path, value));
  if (!dae_->set_param(*sym, value)) {
    return refuse(fmt::format(
        "session: `{}`: simulation cache rejected a value it accepted during validation (internal invariant)", path));
  }
  record_params({{*sym, value}});
  return kivo_core::Ok{};
}

// Checks every path and value before the first write. If a path is listed twice, the later value
// is the one recorded.
Status Session::set_params_many(const PathValues& entries) {
  if (closed()) return refuse(kClosed);
  std::vector<std::pair<SymId, double>> valid;
  valid.reserve(entries.size());
  for (const auto& [path, value] : entries) {
    auto sym = check_param(path, value);
    if (!sym.ok()) return refuse(std::move(sym).error());
    // The loop returns at the first bad entry, so `valid[i]` always belongs to `entries[i]`; the
    // cache check below relies on that.
    valid.emplace_back(*sym, value);
  }
  if (!dynamic_) {
    for (const auto& [path, value] : entries) KIVO_TRY(apply_steady_param(path, value));
    record_params(valid);
    kivo_flat::flat::fold_params::fold_known_params(flat_);
    return kivo_core::Ok{};
  }
  if (!dae_) return refuse(kNoCache);
  for (std::size_t i = 0; i < entries.size(); ++i) KIVO_TRY(check_dae_param(entries[i].first, valid[i].first));
  for (const auto& [path, value] : entries) KIVO_TRY(apply_steady_param(path, value));
  std::size_t accepted = 0;
  for (const auto& [sym, value] : valid) accepted += dae_->set_param(sym, value) ? 1 : 0;
  if (accepted != valid.size()) {
    return refuse("session: simulation cache rejected a value it accepted during validation (internal invariant)");
  }
  record_params(valid);
  return kivo_core::Ok{};
}

// Goes from path to solved position and from there to the flat column, whose role decides. The
// result is the solved position, not the column. An unknown added by lowering has no column and is
// refused.
kivo_core::Result<uint32_t, std::string> Session::state_index(std::string_view path) const {
  const auto it = solved_index_.find(std::string(path));
  if (it == solved_index_.end()) {
    return err(fmt::format("session: `{}` is not a solved unknown (state path expected)", path));
  }
  const auto col = var_index_.find(solved_[it->second]);
  if (col == var_index_.end() || flat_.vars[col->second].role != VarRole::State) {
    return err(fmt::format("session: `{}` is not a state variable; set_state only injects states", path));
  }
  return it->second;
}

kivo_core::Result<std::pair<uint32_t, double>, std::string> Session::check_state(std::string_view path,
                                                                                 double value) const {
  if (!std::isfinite(value)) {
    return err(fmt::format("session: state `{}` got a non-finite value ({})", path, number_text(value)));
  }
  auto index = state_index(path);
  if (!index.ok()) return err(std::move(index).error());
  return std::pair<uint32_t, double>(*index, value);
}

// Builds a row with one value per flat variable in three layers: the last simulation's end row or
// else the declared starts, then the pending states, then `extra`. Later layers win: a pending 2
// and an extra 3 for the same state give 3.
std::vector<double> Session::start_row(std::span<const std::pair<uint32_t, double>> extra) const {
  const std::size_t width = flat_.vars.size();
  std::vector<double> row;
  if (sim_end_ && sim_end_->size() == width) {
    row = *sim_end_;
  } else {
    row.reserve(width);
    for (const auto& v : flat_.vars) row.push_back(v.start);
  }
  auto put = [&](uint32_t index, double value) {
    if (index >= solved_.size()) return;
    const auto col = var_index_.find(solved_[index]);
    if (col != var_index_.end()) row[col->second] = value;
  };
  for (const auto& [index, value] : pending_) put(index, value);
  for (const auto& [index, value] : extra) put(index, value);
  return row;
}

// Evaluates the model at the start row with the injections and, only if that fails, at the row
// without them. It refuses when the first is not finite but the second is. `paths` runs parallel
// to `extra` and serves the message alone.
Status Session::check_takeable(std::span<const std::pair<uint32_t, double>> extra,
                               std::span<const std::string_view> paths) const {
  // Without a simulation cache there is no model to evaluate here, so a steady document passes.
  if (!dae_ || extra.empty()) return kivo_core::Ok{};
  // Finite values of the model at a row, read as the start of a simulation is.
  auto finite_from = [&](const std::vector<double>& row) {
    // An error from either call counts the same as a value that is not finite.
    auto full = kivo_solve::solve::time_integration::complete_start(dae_->model, row);
    if (!full.ok()) return false;
    auto values = dae_->causal.reeval(dae_->model, *full, kivo_solve::solve::env::DerivApprox{}, 0.0);
    return values.ok() && std::all_of(values->begin(), values->end(), [](double v) { return std::isfinite(v); });
  };
  // Only the injections are judged: a model that is not finite at its own
  // start is left to the simulation.
  if (finite_from(start_row(extra)) || !finite_from(start_row({}))) return kivo_core::Ok{};
  std::string named;
  for (std::size_t i = 0; i < extra.size() && i < paths.size(); ++i) {
    named += fmt::format("{}`{}` = {}", i == 0 ? "" : ", ", paths[i], kivo_core::text::debug_number(extra[i].second));
  }
  return refuse(fmt::format(
      "session: state {} cannot be taken: the model does not evaluate to finite values from it (refused, nothing "
      "changed)",
      named));
}

// `pending_` is written only after all checks, so a refused value leaves an earlier injection of
// that state in place.
Status Session::set_state(std::string_view path, double value) {
  if (closed()) return refuse(kClosed);
  auto entry = check_state(path, value);
  if (!entry.ok()) return refuse(std::move(entry).error());
  const std::pair<uint32_t, double> one[] = {*entry};
  const std::string_view named[] = {path};
  if (auto taken = check_takeable(one, named); !taken.ok()) return taken;
  pending_[entry->first] = entry->second;
  return kivo_core::Ok{};
}

// The entries are judged together in one row, so values that evaluate only in combination can be
// injected here though not one by one. For a repeated state the last value counts, both in that
// row and in `pending_`.
Status Session::set_states_many(const PathValues& entries) {
  if (closed()) return refuse(kClosed);
  std::vector<std::pair<uint32_t, double>> valid;
  std::vector<std::string_view> named;
  valid.reserve(entries.size());
  named.reserve(entries.size());
  for (const auto& [path, value] : entries) {
    auto entry = check_state(path, value);
    if (!entry.ok()) return refuse(std::move(entry).error());
    valid.push_back(*entry);
    named.push_back(path);
  }
  if (auto taken = check_takeable(valid, named); !taken.ok()) return taken;
  for (const auto& [index, value] : valid) pending_[index] = value;
  return kivo_core::Ok{};
}

// The next simulation starts from the declared values again. The steady solver and the solve
// counters are untouched, so a warm session stays warm.
Status Session::clear_state() {
  if (closed()) return refuse(kClosed);
  pending_.clear();
  sim_end_.reset();
  return kivo_core::Ok{};
}

kivo_core::Result<SessionOutcome, std::string> Session::solve() {
  if (closed()) return err(std::string(kClosed));
  // The counters rise only at the end of a successful solve, so after a failed first attempt the
  // next one is cold again.
  const bool first = cold_solves_ + warm_solves_ == 0;
  const std::size_t n = solved_.size();

  std::optional<std::vector<double>> guess;
  // A first solve starts from the declared values. A later one with pending states starts from the
  // last solution, if its length fits, and one without them leaves the start to the solver.
  if (first) {
    guess = start_;
  } else if (!pending_.empty()) {
    const auto& kept = steady_->last_solution;
    guess = kept && kept->size() == n ? *kept : start_;
  }
  if (guess) {
    // An all-zero guess becomes 0.1 throughout. This comes before the pending states are laid over
    // it, so an injected 0 stays 0.
    if (!guess->empty() && all_exact_zero(*guess)) guess->assign(guess->size(), 0.1);
    for (const auto& [index, value] : pending_) {
      if (index < n) (*guess)[index] = value;
    }
  }

  // Clears the statistics so that the figures read after the run belong to it.
  kivo_solve::solve::stats::reset_solve_stats();
  auto run = guess ? steady_->solve_from(*guess) : steady_->solve();
  if (!run.ok()) return err(fmt::format("session: solve: {}", run.error().text()));
  if (!run->has_value()) {
    return err(std::string(
        "session: solve did not converge (residual above tolerance); the previous solution is NOT returned"));
  }
  std::vector<double> values = std::move(**run);
  if (values.size() != n) return err(fmt::format("session: solver returned {} values for {} unknowns", values.size(), n));

  uint32_t iterations = steady_->last_iters;
  // Read before root selection, which may run a solve of its own and replace these figures.
  const auto stats = kivo_solve::solve::stats::last_solve_stats();
  double residual = stats.residual;
  double tolerance = stats.tol;

  // Only the first solve goes through root selection. Pending states override the declared starts
  // here, so the root is judged against the values the caller injected.
  if (first) {
    std::vector<double> declared;
    declared.reserve(flat_.vars.size());
    for (const auto& v : flat_.vars) declared.push_back(v.start);
    for (const auto& [index, value] : pending_) {
      if (index >= n) continue;
      const auto col = var_index_.find(solved_[index]);
      if (col != var_index_.end()) declared[col->second] = value;
    }
    auto choice = roots::steady_root_select(flat_, values, residual, declared);
    // Returning here leaves both counters alone, so the next solve faces root selection again.
    if (!choice.ok()) return err(std::move(choice).error());
    if (choice->has_value()) {
      roots::RootChoice& c = **choice;
      values = std::move(c.values);
      residual = c.residual;
      tolerance = c.tolerance;
      iterations = c.iterations;
    }
    ++cold_solves_;
  } else {
    ++warm_solves_;
  }
  last_iters_ = iterations;

  SessionOutcome out;
  out.values.reserve(n);
  for (std::size_t i = 0; i < n && i < values.size(); ++i) out.values.emplace_back(solved_paths_[i], values[i]);
  out.residual = residual;
  out.tolerance = tolerance;
  out.iterations = iterations;
  out.warm = !first;
  return out;
}

kivo_core::Result<SessionTrajectory, std::string> Session::simulate(double t0, double t1, uint64_t steps) {
  if (closed()) return err(std::string(kClosed));
  if (!dynamic_) {
    return err(std::string(
        "session: document has no differential equations (`Der`); simulate needs a dynamic model — use solve for a "
        "steady fixed point"));
  }
  // The difference is tested too: −1e308 and 1e308 are both finite, but their distance overflows
  // to infinity.
  if (!std::isfinite(t0) || !std::isfinite(t1) || !std::isfinite(t1 - t0)) {
    return err(fmt::format("session: simulate tspan ({}, {}) must be finite", number_text(t0), number_text(t1)));
  }
  if (t0 >= t1) {
    return err(fmt::format("session: simulate tspan ({}, {}) must have t1 > t0", number_text(t0), number_text(t1)));
  }
  if (steps == 0) return err(std::string("session: simulate needs steps >= 1"));

  const std::size_t width = flat_.vars.size();
  const std::vector<double> start = start_row({});
  // A pending state alone makes even the first run count as continued, since it must start from
  // the assembled row. Otherwise the cache uses its own start.
  const bool continued = sim_end_.has_value() || !pending_.empty();
  if (!dae_) return err(std::string(kNoCache));

  auto run = continued ? dae_->simulate_from(t0, t1, steps, std::span<const double>(start))
                       : dae_->simulate_dae_opts(t0, t1, steps, kivo_numeric::trajectory::SimBudget{});
  if (!run.ok()) return err(fmt::format("session: simulate: {}", run.error().text()));
  const auto& traj = *run;
  if (traj.y.empty()) return err(std::string("session: simulate returned an empty trajectory"));
  // Every row must have the full width, as the columns are read by flat index below and the end
  // row is reused by start_row.
  for (const auto& row : traj.y) {
    if (row.size() != width) {
      return err(fmt::format("session: simulate returned {} values per row for {} flat variables", row.size(), width));
    }
  }
  // Stored after all checks, so a failed run keeps the earlier end row.
  sim_end_ = traj.y.back();
  ++sim_calls_;
  // Larger step counts are capped at the 32-bit maximum instead of wrapping round.
  last_steps_ = static_cast<uint32_t>(std::min<uint64_t>(steps, UINT32_MAX));

  SessionTrajectory out;
  out.t = traj.t;
  out.series.reserve(width);
  // Turns rows per time point into one series per variable: 3 rows of 2 values become 2 series of
  // 3.
  for (std::size_t c = 0; c < width; ++c) {
    std::vector<double> column;
    column.reserve(traj.y.size());
    for (const auto& row : traj.y) column.push_back(row[c]);
    out.series.emplace_back(flat_.symbols.dotted(flat_.vars[c].sym), std::move(column));
  }
  out.steps = traj.steps;
  out.continued = continued;
  return out;
}

// Simulates from the current start row without moving the session forward. The end row is copied
// before the run and put back afterwards, also when the run fails, while the call counter and last
// step count still change.
kivo_core::Result<SessionTrajectory, std::string> Session::predict(double horizon, uint64_t steps) {
  if (!(std::isfinite(horizon) && horizon > 0.0)) {
    return err(fmt::format("session: predict horizon must be finite and > 0 (got {})", number_text(horizon)));
  }
  std::optional<std::vector<double>> kept = sim_end_;
  auto out = simulate(0.0, horizon, steps);
  sim_end_ = std::move(kept);
  return out;
}

// Releases the solvers and all injected or recorded values. The flat model and the name tables
// remain, so path checks still find their symbols.
void Session::close() {
  steady_.reset();
  dae_.reset();
  pending_.clear();
  params_.clear();
  sim_end_.reset();
}

}  // namespace kivo_engine::session::ops
