// A resident session over one compiled document: parameters are written
// into solvers built once, state injections start every later solve and
// simulation, steady solves start warm, and simulations continue from the
// end state of the last run. Every refusal is a text beginning "session: "
// (a first solve also passes root-selection texts through unchanged); a
// refused operation leaves the session usable.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_solve/solve/reuse.hpp"
#include "kivo_solve/solve/simulate.hpp"

namespace kivo_engine::session::ops {

using kivo_core::SymId;
using kivo_flat::flat::types::Flat;

using Status = kivo_core::Result<void, std::string>;
using PathValues = std::vector<std::pair<std::string, double>>;

// Result of a steady solve: one value per solved unknown, in their order.
struct SessionOutcome {
  PathValues values;
  double residual = 0.0;
  double tolerance = 0.0;
  uint32_t iterations = 0;
  bool warm = false;
};

// Result of a simulation: one series per unknown of the flat model, in
// `flat.vars` order (or, after select_series, the series asked for).
struct SessionTrajectory {
  std::vector<double> t;
  std::vector<std::pair<std::string, std::vector<double>>> series;
  uint64_t steps = 0;
  bool continued = false;
};

// The changeable state of a session, as snapshot() copies it.
struct SessionSnapshot {
  uint64_t doc_hash = 0;
  PathValues params;                              // sorted by path, ascending bytes
  std::optional<std::vector<double>> sim_end;
  std::vector<std::pair<uint64_t, double>> state;  // sorted by index
  uint64_t cold_solves = 0;
  uint64_t warm_solves = 0;
  uint64_t sim_calls = 0;
  uint32_t last_steps = 0;
};

class Session {
 public:
  // Takes the flat model over; on failure the text, and no session.
  static kivo_core::Result<Session, std::string> create(uint64_t doc_hash, Flat flat);

  Status set_param(std::string_view path, double value);
  Status set_params_many(const PathValues& entries);
  Status apply_steady_param(std::string_view path, double value);
  Status set_state(std::string_view path, double value);
  Status set_states_many(const PathValues& entries);
  kivo_core::Result<uint32_t, std::string> state_index(std::string_view path) const;
  Status clear_state();
  kivo_core::Result<SessionOutcome, std::string> solve();
  kivo_core::Result<SessionTrajectory, std::string> simulate(double t0, double t1, uint64_t steps);
  kivo_core::Result<SessionTrajectory, std::string> predict(double horizon, uint64_t steps);
  void close();

  // Also on a closed session; changes nothing.
  SessionSnapshot snapshot() const;
  // The whole snapshot is checked before anything changes.
  Status restore(const SessionSnapshot& snap);
  // Refuses an empty list, a repeated path, or a path that is no unknown of
  // the document. No closed check.
  Status validate_observe(const std::vector<std::string>& paths) const;

  bool closed() const { return !steady_.has_value(); }
  bool dynamic() const { return dynamic_; }
  uint64_t doc_hash() const { return doc_hash_; }
  std::size_t unknowns() const { return solved_.size(); }
  std::size_t pending_states() const { return pending_.size(); }
  uint64_t cold_solves() const { return cold_solves_; }
  uint64_t warm_solves() const { return warm_solves_; }
  uint64_t sim_calls() const { return sim_calls_; }
  uint32_t last_steps() const { return last_steps_; }
  uint32_t last_iters() const { return last_iters_; }
  const std::optional<std::vector<double>>& sim_end() const { return sim_end_; }
  const Flat& flat() const { return flat_; }
  // The dotted paths of the solved unknowns.
  const std::vector<std::string>& solved_paths() const { return solved_paths_; }

 private:
  Session() = default;

  // The value and symbol checks shared by one parameter and a batch.
  kivo_core::Result<SymId, std::string> check_param(std::string_view path, double value) const;
  Status check_dae_param(std::string_view path, SymId sym) const;
  void record_params(const std::vector<std::pair<SymId, double>>& applied);
  kivo_core::Result<std::pair<uint32_t, double>, std::string> check_state(std::string_view path, double value) const;
  // The row a simulation starts from: the kept end state or the start
  // values, with the pending injections and then `extra` put in.
  std::vector<double> start_row(std::span<const std::pair<uint32_t, double>> extra) const;
  // Refuses injections from which the model does not evaluate to finite
  // values, so that the simulation never replaces them silently.
  Status check_takeable(std::span<const std::pair<uint32_t, double>> extra,
                        std::span<const std::string_view> paths) const;

  std::optional<kivo_solve::solve::ReusableSteady> steady_;
  Flat flat_;
  std::vector<SymId> solved_;
  std::vector<std::string> solved_paths_;
  std::unordered_map<std::string, uint32_t> solved_index_;  // first entry of each path
  std::vector<double> start_;
  std::optional<kivo_solve::solve::simulate::DaeCache> dae_;
  std::optional<std::vector<double>> sim_end_;
  std::map<uint32_t, double> pending_;
  std::unordered_map<SymId, uint32_t> var_index_;
  std::unordered_map<SymId, double> params_;
  uint64_t doc_hash_ = 0;
  uint64_t cold_solves_ = 0;
  uint64_t warm_solves_ = 0;
  uint64_t sim_calls_ = 0;
  uint32_t last_steps_ = 0;
  uint32_t last_iters_ = 0;
  bool dynamic_ = false;
};

// Keeps only the named series, in the order asked; the examples of a
// missing path are the names still left, sorted, at most 12.
kivo_core::Result<SessionTrajectory, std::string> select_series(SessionTrajectory traj,
                                                                const std::vector<std::string>& paths);

}  // namespace kivo_engine::session::ops

namespace kivo_engine::session {
using ops::select_series;
using ops::Session;
using ops::SessionOutcome;
using ops::SessionSnapshot;
using ops::SessionTrajectory;
}  // namespace kivo_engine::session
