// The per-run event machinery that every transient integration with events
// drives: the flat model's events compiled once, the firing at the start
// time, the next scheduled time a step must not jump over, crossing
// detection and location inside an accepted step, everything that happens at
// one event instant, and the chattering guard beside it.
//
// Calling contract of an integrator:
//  1. With consistent start values y0 at t0: `EventRuntime::create`.
//  2. `fire_initial_events`; when it answers true, `update_u0_ref` with the
//     new values. Create a `ZenoTracker`.
//  3. Before each step from t: `next_clamp`; a time before the planned step
//     end (and before the end of the run) shortens the step to end there.
//  4. After each accepted step (t0, y0) -> (t1, y1): `scan_step`. On a
//     crossing (y_e, t_e, events) cut the step back to t_e, keep y_prev = y_e
//     and call `dispatch_instant(t_e, y_e, y_prev, rule, events, true, true)`;
//     without one call `dispatch_instant(t1, y1, copy of y1, rule, {}, true,
//     true)` so that time and clock events due at t1 are applied.
//  5. Take the post-event point as the current point, record it, and call
//     `ZenoTracker::record` with the crossing's events (or `fired` when there
//     was no crossing).
//  6. When the outcome reports `applied`, restart the integration from the
//     post-event point (multistep history and order start afresh); its
//     algebraic unknowns are already consistent.
//  7. Any error ends the run unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_core/rexpr.hpp"
#include "kivo_core/tuning.hpp"
#include "kivo_eval/tape.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_solve/solve/causal.hpp"
#include "kivo_solve/solve/env.hpp"
#include "kivo_solve/solve/init.hpp"
#include "kivo_solve/solve/rhs.hpp"
#include "kivo_solve/solve/types.hpp"

namespace kivo_solve::solve::event_runtime {

using kivo_core::RExpr;
using kivo_core::SymId;
using kivo_flat::flat::types::CmpOp;
using kivo_flat::flat::types::Flat;
using kivo_flat::flat::types::FlatEvent;
using types::ZenoEventId;

// How an evaluation of the causal form obtains state derivatives: `None`
// (zero), `BackwardEuler` {h, previous row} or `Bdf2`.
using DerivRule = env::DerivApprox;

// Tuning constants of the event runtime, from the central registry.
// Chattering window; margin of scheduled times after t; hold band of
// comparisons; snapping of event times to the step end; simultaneity window.
inline constexpr double EVENT_TIME_EPS = kivo_core::tuning::EVENT_TIME_EPS;
// Clock tick test on the phase (t - S) / P.
inline constexpr double EVENT_PERIOD_TOL = kivo_core::tuning::EVENT_PERIOD_TOL;
// Match of a time event at an instant: |t - T| < EVENT_CLAMP_TOL.
inline constexpr double EVENT_CLAMP_TOL = kivo_core::tuning::EVENT_CLAMP_TOL;
// Coincident instants in a row before the run stops (the next one fails).
inline constexpr uint64_t EVENT_ZENO_MAX = kivo_core::tuning::EVENT_ZENO_MAX;

// Fixed limits of the runtime.
inline constexpr int kInitialFiringRounds = 16;
inline constexpr int kScanIntervals = 32;
inline constexpr int kRefineIterations = 60;
inline constexpr int kImmediateRounds = 20;
inline constexpr int kCompoundRounds = 20;

// Previous-value bindings: a pre symbol and the expression whose value
// before the event it holds.
using PreBindings = std::vector<std::pair<SymId, RExpr>>;

enum class TriggerKind : uint8_t { Comparison, Compound, Clock, Time };

// A comparison compiled for repeated evaluation: lhs - rhs as one tape and
// the unknowns it reads (indices into `Flat::vars`, ascending). Loading only
// those unknowns before a run gives the value a full load would give.
struct CompiledGuard {
  // A side that is a symbol or a constant: its environment slot, or kNoSlot
  // with its value.
  struct Leaf {
    static constexpr uint32_t kNoSlot = std::numeric_limits<uint32_t>::max();
    uint32_t slot = kNoSlot;
    double value = 0.0;
  };

  kivo_eval::tape::EvalTape diff;
  std::vector<uint32_t> reads;
  // When both sides are leaves the difference is taken without the tape.
  std::optional<std::pair<Leaf, Leaf>> leaves;
};

// The trigger kind of a flat event.
TriggerKind trigger_kind(const FlatEvent& ev);

// One flat event, compiled; same index as in `Flat::events`.
struct CompiledEvent {
  // The unknown carrying the enabling symbol; the event is skipped while its
  // value is 0.5 or less (NaN does not block).
  std::optional<uint32_t> enable_var;
  // Per action, the unknown it writes; absent when the target is not an
  // unknown (the value is computed and dropped).
  std::vector<std::optional<uint32_t>> targets;
  // Bindings whose pre symbol occurs in the compound condition.
  PreBindings cond_pre;
  // Compound event: bindings whose pre symbol occurs in an action value;
  // any other event: all bindings.
  PreBindings action_pre;
  PreBindings all_pre;
  // The first action target's dotted path, or "ev#<index>".
  std::string label;
  std::optional<uint32_t> excl_group;
  double priority = 0.0;
  // A re-initialisation, or a write to a State unknown.
  bool affects_state = false;
  bool immediate = false;
  // The guard of a comparison event (empty for any other kind).
  CompiledGuard guard;
  // The unknowns read by the compound condition, by the action values and by
  // the previous-value expressions, each ascending.
  std::vector<uint32_t> cond_reads;
  std::vector<uint32_t> action_reads;
  std::vector<uint32_t> pre_reads;
};

// A comparison inside a compound condition whose crossing is located during
// a step.
struct CompoundAtom {
  RExpr lhs;
  RExpr rhs;
  uint32_t event = 0;
  CmpOp op;
};

// An integrator's continuous output over one accepted step: unknown i (an
// index into `Flat::vars`) at a time t strictly inside the step, or nullopt
// where it keeps no polynomial for that unknown.
using StepPath = std::function<std::optional<double>(std::size_t i, double t)>;

// A located crossing: the unknowns at the event, its time and the
// comparison events that fire there (ascending).
struct StepCrossing {
  std::vector<double> y;
  double t = 0.0;
  std::vector<uint32_t> events;
};

// What one instant did: events in the order applied, whether anything was
// applied, and whether states were touched.
struct InstantOutcome {
  std::vector<uint32_t> fired;
  bool applied = false;
  bool states_touched = false;
};

// Previous values by pre symbol (a slot per symbol, with a presence flag).
class PreValues {
 public:
  void set(SymId s, double v);
  std::optional<double> get(SymId s) const;

 private:
  std::vector<double> value_;
  std::vector<uint8_t> has_;
};

// Copies of the last reported crossing times of the events and of the atoms.
using FiredTimes = std::pair<std::vector<double>, std::vector<double>>;

struct EventRuntime {
  std::vector<CompiledEvent> events;
  std::vector<uint32_t> cmp_events;
  std::vector<uint32_t> compound_events;
  std::vector<uint32_t> time_events;
  std::vector<uint32_t> clock_events;
  std::vector<CompoundAtom> atoms;
  // The compiled comparison of each atom, in `atoms` order.
  std::vector<CompiledGuard> atom_guards;
  std::vector<bool> is_state;
  std::vector<double> cond_value;
  std::vector<uint32_t> deferred;
  std::vector<double> last_fire;
  std::vector<double> atom_last;
  std::vector<double> u0_ref;
  std::vector<double> env;
  std::vector<double> env_der;
  std::vector<double> scan_scratch;
  std::vector<double> action_scratch;
  PreValues pre_actions;
  PreValues pre_conds;
  // Re-arming of comparison events at crossing instants, one entry per
  // event. `consumed`: the event fired at the last crossing instant and its
  // guard moved into its firing side both before and after that instant,
  // so the edge is spent until the guard leaves again. `fires_here`: how
  // often the event fired at the current instant.
  std::vector<uint8_t> consumed;
  std::vector<uint32_t> fires_here;
  // The time of the last crossing instant.
  double last_instant = -std::numeric_limits<double>::infinity();

  // Compiles the events of `flat`, captures the compound conditions'
  // previous values at (y0, t0) and their values there.
  static kivo_core::Result<EventRuntime, SolveError> create(const Flat& flat, std::span<const double> y0, double t0);

  // Applies the time events due at t0 and the comparisons that hold there,
  // in up to 16 rounds; y becomes the post-event values. True when some
  // event fired. Clock and compound events never fire here.
  kivo_core::Result<bool, SolveError> fire_initial_events(const Flat& flat, const Causal& causal, double t0,
                                                          std::vector<double>& y);

  // The next scheduled event time strictly after t + EVENT_TIME_EPS.
  std::optional<double> next_clamp(const Flat& flat, double t) const;

  // The earliest crossing inside the accepted step (t0, y0) -> (t1, y1).
  // Between the ends the state is the integrator's own continuous output
  // `path` where it gives one, else the straight line between the ends.
  kivo_core::Result<std::optional<StepCrossing>, SolveError> scan_step(const Flat& flat, double t0,
                                                                       std::span<const double> y0, double t1,
                                                                       std::span<const double> y1,
                                                                       const StepPath* path = nullptr);

  // Applies everything that happens at the instant t; y changes in place.
  kivo_core::Result<InstantOutcome, SolveError> dispatch_instant(const Flat& flat, const Causal& causal, double t,
                                                                 std::vector<double>& y,
                                                                 std::span<const double> y_prev, const DerivRule& rule,
                                                                 std::span<const uint32_t> crossing, bool with_clocks,
                                                                 bool with_compound);

  void update_u0_ref(std::span<const double> y);
  FiredTimes snapshot_fired() const;
  void restore_fired(const FiredTimes& fired);
  ZenoEventId zeno_event_id(uint64_t idx) const;

  // Evaluation primitives. Each loads the environment with (y, t) first.

  // lhs - rhs.
  kivo_core::Result<double, SolveError> eval_pair_buf(const Flat& flat, const RExpr& lhs, const RExpr& rhs,
                                                      std::span<const double> y, double t);
  // The compound condition of event e (0.0 for any other kind, unevaluated).
  kivo_core::Result<double, SolveError> eval_discrete_scratch(const Flat& flat, uint32_t e,
                                                              std::span<const double> y, double t);
  // Evaluates all bindings at (y, t) and stores them into `pre_conds` or
  // `pre_actions`; on a failure nothing is stored.
  kivo_core::Result<void, SolveError> snapshot_pre_into(const Flat& flat, const PreBindings& bindings,
                                                        std::span<const double> y, double t, bool into_conds);
  // Writes the stored previous values of the bindings into the environment;
  // a missing one is an error, never a silent 0.
  kivo_core::Result<void, SolveError> inject_pre_scratch(const Flat& flat, uint32_t e, const PreBindings& bindings,
                                                         bool from_conds);
  // Runs the actions of event e in order on u; each sees the writes before
  // it. On a failure earlier writes stay.
  kivo_core::Result<void, SolveError> apply_event_actions_scratch(const Flat& flat, uint32_t e, std::span<double> u,
                                                                  double t);
  // Applies the due events by priority (descending, ties by index), at most
  // one per exclusive group, skipping disabled ones. True when one applied.
  kivo_core::Result<bool, SolveError> apply_arbitrated_excl(const Flat& flat, double t, std::span<double> u,
                                                            std::span<const uint32_t> due,
                                                            std::vector<uint32_t>& taken_groups,
                                                            std::vector<uint32_t>& fired, bool& affects);

 private:
  // After a crossing instant, from the values before its events and after:
  // which comparison events stay spent and how often each fired at this
  // instant.
  kivo_core::Result<void, SolveError> rearm_after_instant(const Flat& flat, std::span<const double> y_before,
                                                          std::span<const double> y, double t,
                                                          std::span<const uint32_t> crossing);
  // Per event: whether its guard, when on its threshold at (y, t), moves
  // into its firing side (or not at all) along the states' rates; true for
  // every other event and when the rates are not known.
  kivo_core::Result<std::vector<uint8_t>, SolveError> moving_in(const Flat& flat, std::span<const double> y,
                                                               double t);
  void load_env(const Flat& flat, std::span<const double> y, double t);
  // Loads only the listed unknowns of y (and the time): enough for an
  // expression that reads no other unknown.
  void load_reads(const Flat& flat, std::span<const uint32_t> reads, std::span<const double> y, double t);
  kivo_core::Result<double, SolveError> eval_loaded(const Flat& flat, const RExpr& e) const;
  // lhs - rhs of a compiled guard on the loaded environment into `value`;
  // false on a failure, which `guard_error` then returns.
  bool run_guard(const CompiledGuard& g, const kivo_eval::Env& ev, double& value);
  SolveError guard_error();
  // The guard of comparison event e at (y, t).
  kivo_core::Result<double, SolveError> event_guard(const Flat& flat, uint32_t e, std::span<const double> y, double t);
  // The compound condition of event e on the loaded environment, with its
  // previous values written in first.
  kivo_core::Result<double, SolveError> eval_condition_loaded(const Flat& flat, uint32_t e);
  // snapshot_pre_into for event e's bindings, loading only what they read.
  kivo_core::Result<void, SolveError> snapshot_event_pre(const Flat& flat, uint32_t e, const PreBindings& bindings,
                                                         std::span<const double> y, double t, bool into_conds);
  // Evaluates the bindings on the loaded environment and stores them.
  kivo_core::Result<void, SolveError> store_pre(const Flat& flat, const PreBindings& bindings, bool into_conds);

  struct EventCandidate {
    double t;
    uint32_t event;
  };
  struct AtomCandidate {
    double t;
    uint32_t atom;
  };

  // Scratch space kept across calls.
  kivo_eval::tape::TapeScratch tape_scratch_;
  std::vector<double> pre_scratch_;
  std::vector<EventCandidate> event_cands_;
  std::vector<AtomCandidate> atom_cands_;
  // Entries of y an event's actions may write, with their values before.
  std::vector<std::pair<uint32_t, double>> written_;
  // The algebraic unknowns and derivative-free rows of the model last
  // dispatched, found at its first re-solve and kept with the model's
  // address and sizes.
  init::AlgebraicPart algebraic_;
  const Flat* algebraic_flat_ = nullptr;
  size_t algebraic_vars_ = 0;
  size_t algebraic_eqs_ = 0;

  const init::AlgebraicPart& algebraic_part(const Flat& flat);

  // The model as an ordinary differential equation of its states, built at
  // the first crossing instant that needs it, with the model's address;
  // `rates_unavailable_` once building it failed.
  std::optional<rhs::ExplicitRhs> rates_;
  const Flat* rates_flat_ = nullptr;
  bool rates_unavailable_ = false;
  std::vector<double> rates_values_;
  // The unknowns a short way along their rates from (y, t), or nothing when
  // the rates are not known there.
  std::optional<std::vector<double>> along_rates(const Flat& flat, std::span<const double> y, double t, double dt);
};

// Splits an event's bindings into those of its compound condition and those
// of its actions (every binding for a non-compound event); all bindings are
// copied to `all_pre`. Each list keeps the binding order.
void split_pre_bindings(const FlatEvent& ev, PreBindings& cond_pre, PreBindings& action_pre, PreBindings& all_pre);

// Appends the locatable comparisons of a compound condition, depth first,
// left to right. Nothing inside noEvent(...) and no comparison that reads a
// pre symbol becomes an atom. `pre_syms` is sorted.
void collect_compound_atoms(uint32_t event, const RExpr& expr, std::span<const SymId> pre_syms,
                            std::vector<CompoundAtom>& atoms);

// Whether the expression mentions any symbol of the sorted list (false for
// an empty list).
bool expr_uses_any_sym(const RExpr& e, std::span<const SymId> syms);

// The algebraic unknowns re-solved at t with the post-event states held;
// when that does not converge, the causal form re-evaluated from y.
kivo_core::Result<std::vector<double>, SolveError> event_algebraic_refresh(
    const Flat& flat, const Causal& causal, std::span<const double> y_prev, std::span<const double> y,
    std::span<const double> reference, double t, std::span<const double> pre_sources, const DerivRule& rule);
// The same on y in place, with the model's algebraic part found beforehand;
// y is left as it is when there is nothing to re-solve.
kivo_core::Result<void, SolveError> event_algebraic_refresh_into(const Flat& flat, const Causal& causal,
                                                                 const init::AlgebraicPart& part,
                                                                 std::span<const double> y_prev,
                                                                 std::vector<double>& y,
                                                                 std::span<const double> reference, double t,
                                                                 std::span<const double> pre_sources,
                                                                 const DerivRule& rule);

// The chattering guard: stops a run when more than EVENT_ZENO_MAX recorded
// instants in a row each lie within EVENT_TIME_EPS of the one before.
struct ZenoTracker {
  std::vector<ZenoEventId> events;
  double last_t = -std::numeric_limits<double>::infinity();
  uint64_t count = 0;

  kivo_core::Result<void, SolveError> record(double t, std::span<const uint32_t> fired, const EventRuntime& rt);
  // Records an instant after its dispatch: the crossing's events, or the
  // events the dispatch applied when the crossing named none.
  kivo_core::Result<void, SolveError> record_instant(double t, std::span<const uint32_t> crossing,
                                                     const InstantOutcome& outcome, const EventRuntime& rt);
};

}  // namespace kivo_solve::solve::event_runtime
