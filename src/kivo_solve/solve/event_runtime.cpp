// Event runtime: compilation of the events, the evaluation primitives, the
// firing at the start time, the scheduled-time clamp and the chattering guard.
#include "kivo_solve/solve/event_runtime.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "kivo_eval/eval.hpp"
#include "kivo_solve/solve/init.hpp"

namespace kivo_solve::solve::event_runtime {

using kivo_core::err;
using kivo_core::Result;
using kivo_core::rexpr::Kind;
using kivo_eval::tape::EvalTape;
using kivo_flat::flat::types::ActionKind;
using kivo_flat::flat::types::EventTrigger;
using kivo_flat::flat::types::VarRole;

namespace {

// Start value for the firing times: an event or atom that has not fired lies infinitely far in the
// past.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// The result is in the order that `contains` needs for its binary search.
std::vector<SymId> sorted_unique(std::vector<SymId> syms) {
  std::sort(syms.begin(), syms.end());
  syms.erase(std::unique(syms.begin(), syms.end()), syms.end());
  return syms;
}

bool contains(std::span<const SymId> sorted, SymId s) { return std::binary_search(sorted.begin(), sorted.end(), s); }

// The comparison operator named by a two-argument call, if it is one.
std::optional<CmpOp> comparison_call(const kivo_core::rexpr::Call& c) {
  // Both spellings of the four order relations are recognised. Equality tests and calls with
  // another number of arguments are not comparisons here.
  if (c.args.size() != 2) return std::nullopt;
  const std::string& n = c.name;
  if (n == "<" || n == "lt") return CmpOp(CmpOp::Lt);
  if (n == "<=" || n == "le") return CmpOp(CmpOp::Le);
  if (n == ">" || n == "gt") return CmpOp(CmpOp::Gt);
  if (n == ">=" || n == "ge") return CmpOp(CmpOp::Ge);
  return std::nullopt;
}

// Whether the comparison g = lhs - rhs holds, with a band of EVENT_TIME_EPS.
bool comparison_holds(CmpOp op, double g) {
  // Strict relations need g to clear the band, the others accept anything inside it: g = 0 fails
  // Lt and Gt but satisfies Le and Ge. A NaN satisfies none.
  switch (op) {
    case CmpOp::Lt: return g < -EVENT_TIME_EPS;
    case CmpOp::Le: return g <= EVENT_TIME_EPS;
    case CmpOp::Gt: return g > EVENT_TIME_EPS;
    case CmpOp::Ge: return g >= -EVENT_TIME_EPS;
  }
  return false;
}

SolveError eval_error(kivo_eval::EvalError e) { return SolveError(SolveError::Eval{std::move(e)}); }

void sort_unique(std::vector<uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// A symbol below `nsym` or a constant as a guard side.
std::optional<CompiledGuard::Leaf> leaf_of(const RExpr& e, size_t nsym) {
  // Constants carry their value and no slot; a symbol carries its slot in env, and its value field
  // is unused.
  if (const auto* c = e.get_if<kivo_core::rexpr::Const>()) return CompiledGuard::Leaf{CompiledGuard::Leaf::kNoSlot, c->value};
  if (const auto* b = e.get_if<kivo_core::rexpr::Bool>())
    return CompiledGuard::Leaf{CompiledGuard::Leaf::kNoSlot, b->value ? 1.0 : 0.0};
  if (const auto* s = e.get_if<kivo_core::rexpr::Sym>(); s && s->sym.index() < nsym)
    return CompiledGuard::Leaf{static_cast<uint32_t>(s->sym.index()), 0.0};
  return std::nullopt;
}

// The unknowns of each symbol (normally at most one), to list the unknowns an
// expression reads.
class UnknownsBySymbol {
 public:
  // Builds linked lists in two arrays: first_ holds a symbol's lowest unknown and next_ the
  // following one. Filling from the back keeps each list ascending. If unknowns 0 and 2 share a
  // symbol, its first_ is 0, next_[0] is 2 and next_[2] ends the list.
  explicit UnknownsBySymbol(const Flat& flat) : first_(flat.symbols.size(), kNone), next_(flat.vars.size(), kNone) {
    for (size_t i = flat.vars.size(); i-- > 0;) {
      const size_t s = flat.vars[i].sym.index();
      if (s >= first_.size()) continue;
      next_[i] = first_[s];
      first_[s] = static_cast<uint32_t>(i);
    }
  }
  // Appends the unknowns whose symbols `e` mentions (unsorted, repeats kept).
  void add_reads(const RExpr& e, std::vector<uint32_t>& out) const {
    e.for_each_sym([&](SymId s) {
      if (s.index() >= first_.size()) return;
      for (uint32_t i = first_[s.index()]; i != kNone; i = next_[i]) out.push_back(i);
    });
  }

 private:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> first_;
  std::vector<uint32_t> next_;
};

}  // namespace

// Time is what remains after the other three tests. Code that walks time_events reads the Time
// alternative without checking it, so a new kind of trigger needs its own test here.
TriggerKind trigger_kind(const FlatEvent& ev) {
  if (ev.trigger.get_if<EventTrigger::Compare>()) return TriggerKind::Comparison;
  if (ev.trigger.get_if<EventTrigger::Condition>()) return TriggerKind::Compound;
  if (ev.trigger.get_if<EventTrigger::ClockTick>()) return TriggerKind::Clock;
  return TriggerKind::Time;
}

void PreValues::set(SymId s, double v) {
  const size_t i = s.index();
  // Grows on demand; the slots in between are marked as not set.
  if (i >= value_.size()) {
    value_.resize(i + 1, 0.0);
    has_.resize(i + 1, 0);
  }
  value_[i] = v;
  has_[i] = 1;
}

std::optional<double> PreValues::get(SymId s) const {
  const size_t i = s.index();
  // Keeps "not stored" apart from a stored 0.0, which inject_pre_scratch relies on to report a
  // missing snapshot.
  if (i >= has_.size() || !has_[i]) return std::nullopt;
  return value_[i];
}

// `syms` must be sorted, since each lookup is a binary search.
bool expr_uses_any_sym(const RExpr& e, std::span<const SymId> syms) {
  if (syms.empty()) return false;
  bool found = false;
  e.for_each_sym([&](SymId s) {
    if (!found && contains(syms, s)) found = true;
  });
  return found;
}

// Appends the comparisons a compound condition is made of, in written order. For and(x < 1, not(y
// > 2)) these are x < 1 and y > 2.
void collect_compound_atoms(uint32_t event, const RExpr& expr, std::span<const SymId> pre_syms,
                            std::vector<CompoundAtom>& atoms) {
  // Children are pushed last-first so that they are met left to right.
  std::vector<const RExpr*> stack{&expr};
  while (!stack.empty()) {
    const RExpr* e = stack.back();
    stack.pop_back();
    switch (e->kind()) {
      case Kind::Call: {
        const auto& c = *e->get_if<kivo_core::rexpr::Call>();
        // Nothing below noEvent becomes an atom, so its comparisons get no guard.
        if (c.name == "noEvent") break;
        if (const auto op = comparison_call(c)) {
          // A comparison on a pre() symbol is left out: that side comes from a stored snapshot,
          // not from the current unknowns.
          if (expr_uses_any_sym(c.args[0], pre_syms) || expr_uses_any_sym(c.args[1], pre_syms)) break;
          atoms.push_back(CompoundAtom{c.args[0], c.args[1], event, *op});
          // The sides of a comparison are not searched for further comparisons.
          break;
        }
        for (auto it = c.args.rbegin(); it != c.args.rend(); ++it) stack.push_back(&*it);
        break;
      }
      case Kind::Neg:
      case Kind::Add:
      case Kind::Sub:
      case Kind::Mul:
      case Kind::Div:
      case Kind::Pow:
      case Kind::IfElse:
        for (size_t i = e->arity(); i-- > 0;) stack.push_back(&kivo_core::rexpr::child_at(*e, i));
        break;
      default:  // constants, booleans, symbols and derivatives
        break;
    }
  }
}

// Sorts the pre() bindings by where their symbols are used. A binding may go to the condition, the
// actions, both or neither, while all_pre keeps the full list. Without a condition, the actions
// get them all.
void split_pre_bindings(const FlatEvent& ev, PreBindings& cond_pre, PreBindings& action_pre, PreBindings& all_pre) {
  cond_pre.clear();
  action_pre.clear();
  all_pre.assign(ev.pre_values.begin(), ev.pre_values.end());
  const auto* cond = ev.trigger.get_if<EventTrigger::Condition>();
  if (!cond) {
    action_pre = all_pre;
    return;
  }
  const std::vector<SymId> cond_syms = sorted_unique(env::vars_of(cond->expr));
  std::vector<SymId> action_syms;
  for (const auto& a : ev.actions) env::walk(a.value, action_syms);
  action_syms = sorted_unique(std::move(action_syms));
  for (const auto& b : ev.pre_values) {
    if (contains(cond_syms, b.first)) cond_pre.push_back(b);
    if (contains(action_syms, b.first)) action_pre.push_back(b);
  }
}

// Compiles each event once, then evaluates the compound conditions at the start point. The
// parameters must be in env before that, and the pre() snapshots of the conditions must exist, or
// the evaluation fails.
Result<EventRuntime, SolveError> EventRuntime::create(const Flat& flat, std::span<const double> y0, double t0) {
  EventRuntime rt;
  const size_t nsym = flat.symbols.size();
  const size_t nvar = flat.vars.size();
  constexpr int64_t kNone = -1;
  // If several unknowns share a symbol, the last one is the target of actions; by_sym in contrast
  // lists them all as reads.
  std::vector<int64_t> unknown_of(nsym, kNone);
  rt.is_state.assign(nvar, false);
  for (size_t i = 0; i < nvar; ++i) {
    const size_t s = flat.vars[i].sym.index();
    if (s < nsym) unknown_of[s] = static_cast<int64_t>(i);
    rt.is_state[i] = flat.vars[i].role == VarRole::State;
  }
  auto unknown = [&](SymId s) -> std::optional<uint32_t> {
    if (s.index() >= nsym || unknown_of[s.index()] == kNone) return std::nullopt;
    return static_cast<uint32_t>(unknown_of[s.index()]);
  };
  const UnknownsBySymbol by_sym(flat);
  auto guard_of = [&](const RExpr& lhs, const RExpr& rhs) {
    CompiledGuard g{EvalTape::compile(RExpr::sub(lhs, rhs)), {}, std::nullopt};
    // When both sides are plain symbols or constants, run_guard can subtract two values and skip
    // the tape.
    const auto l = leaf_of(lhs, nsym), r = leaf_of(rhs, nsym);
    if (l && r) g.leaves.emplace(*l, *r);
    by_sym.add_reads(lhs, g.reads);
    by_sym.add_reads(rhs, g.reads);
    sort_unique(g.reads);
    return g;
  };

  rt.events.reserve(flat.events.size());
  for (uint32_t k = 0; k < flat.events.size(); ++k) {
    const FlatEvent& ev = flat.events[k];
    CompiledEvent ce;
    for (const auto& a : ev.actions) {
      const auto target = unknown(a.target);
      // One entry per action, empty when the target is not an unknown, so that an action and its
      // target share an index.
      ce.targets.push_back(target);
      // An action of a kind other than Assign counts as touching the state whatever its target; an
      // assignment counts only when its target is a state.
      if (a.kind != ActionKind::Assign || (target && rt.is_state[*target])) ce.affects_state = true;
    }
    if (ev.source_state) ce.enable_var = unknown(*ev.source_state);
    split_pre_bindings(ev, ce.cond_pre, ce.action_pre, ce.all_pre);
    for (const auto& a : ev.actions) by_sym.add_reads(a.value, ce.action_reads);
    sort_unique(ce.action_reads);
    for (const auto& b : ev.pre_values) by_sym.add_reads(b.second, ce.pre_reads);
    sort_unique(ce.pre_reads);
    switch (trigger_kind(ev)) {
      case TriggerKind::Comparison: {
        // Each event enters exactly one of the four index lists, and the loops over a list read
        // the matching trigger alternative unchecked.
        rt.cmp_events.push_back(k);
        const auto& c = *ev.trigger.get_if<EventTrigger::Compare>();
        ce.guard = guard_of(c.lhs, c.rhs);
        break;
      }
      case TriggerKind::Clock: rt.clock_events.push_back(k); break;
      case TriggerKind::Time: rt.time_events.push_back(k); break;
      case TriggerKind::Compound: {
        rt.compound_events.push_back(k);
        std::vector<SymId> pre_syms;
        for (const auto& b : ev.pre_values) pre_syms.push_back(b.first);
        pre_syms = sorted_unique(std::move(pre_syms));
        const RExpr& cond = ev.trigger.get_if<EventTrigger::Condition>()->expr;
        // Atoms of all events share one array. Starting at this mark gives each new atom its guard
        // at the same index of atom_guards.
        const size_t first_atom = rt.atoms.size();
        collect_compound_atoms(k, cond, pre_syms, rt.atoms);
        for (size_t j = first_atom; j < rt.atoms.size(); ++j)
          rt.atom_guards.push_back(guard_of(rt.atoms[j].lhs, rt.atoms[j].rhs));
        by_sym.add_reads(cond, ce.cond_reads);
        sort_unique(ce.cond_reads);
        break;
      }
    }
    if (!ev.actions.empty() && ev.actions[0].target.index() < nsym)
      ce.label = flat.symbols.dotted(ev.actions[0].target);
    // zeno_event_id recognises this fallback by its exact form, so both must use the same format.
    if (ce.label.empty()) ce.label = fmt::format("ev#{}", k);
    ce.excl_group = ev.chain_id;
    ce.priority = ev.priority;
    ce.immediate = ev.immediate;
    rt.events.push_back(std::move(ce));
  }

  const size_t nev = rt.events.size();
  rt.cond_value.assign(nev, 0.0);
  rt.last_fire.assign(nev, kNegInf);
  rt.atom_last.assign(rt.atoms.size(), kNegInf);
  rt.consumed.assign(nev, 1);
  rt.fires_here.assign(nev, 0);
  rt.u0_ref.assign(y0.begin(), y0.end());
  rt.env.assign(nsym, 0.0);
  // Parameters are copied only here. The load functions write just unknowns and the time, so later
  // calls find the parameters still in place.
  for (const auto& [sym, value] : flat.params)
    if (sym.index() < nsym) rt.env[sym.index()] = value;
  rt.env_der.assign(nsym, 0.0);
  rt.scan_scratch.assign(nvar, 0.0);
  rt.action_scratch.assign(nvar, 0.0);

  // Snapshots come before the evaluation below, which injects them and reports an error for a
  // missing one.
  for (uint32_t e : rt.compound_events) KIVO_TRY(rt.snapshot_event_pre(flat, e, rt.events[e].cond_pre, y0, t0, true));
  for (uint32_t e : rt.compound_events) {
    auto v = rt.eval_discrete_scratch(flat, e, y0, t0);
    if (!v.ok()) return err(std::move(v).error());
    rt.cond_value[e] = *v;
  }
  return rt;
}

// Writes every unknown that y covers, for expressions that have no list of reads.
void EventRuntime::load_env(const Flat& flat, std::span<const double> y, double t) {
  const size_t m = std::min(y.size(), flat.vars.size());
  for (size_t i = 0; i < m; ++i) {
    const size_t s = flat.vars[i].sym.index();
    if (s < env.size()) env[s] = y[i];
  }
  if (flat.time && flat.time->index() < env.size()) env[flat.time->index()] = t;
}

// Writes only the listed unknowns, so other slots keep whatever an earlier call left there. The
// list must therefore cover every unknown the evaluated expression reads.
void EventRuntime::load_reads(const Flat& flat, std::span<const uint32_t> reads, std::span<const double> y, double t) {
  const size_t m = std::min(y.size(), flat.vars.size());
  for (uint32_t i : reads) {
    if (i >= m) continue;
    const size_t s = flat.vars[i].sym.index();
    if (s < env.size()) env[s] = y[i];
  }
  if (flat.time && flat.time->index() < env.size()) env[flat.time->index()] = t;
}

// Evaluates on env as it stands; the caller has to load the unknowns and inject pre() values
// first.
Result<double, SolveError> EventRuntime::eval_loaded(const Flat& flat, const RExpr& e) const {
  const kivo_eval::Env ev{env, env_der, kivo_eval::RuntimeContext::capture(flat.foreign_objects)};
  auto v = kivo_eval::eval(e, ev);
  if (!v.ok()) return err(eval_error(std::move(v).error()));
  return *v;
}

// Two leaves are subtracted directly, which cannot fail. False comes only from the tape, and its
// error then waits in tape_scratch_.
bool EventRuntime::run_guard(const CompiledGuard& g, const kivo_eval::Env& ev, double& value) {
  if (g.leaves) {
    auto side = [&](const CompiledGuard::Leaf& leaf) {
      return leaf.slot == CompiledGuard::Leaf::kNoSlot ? leaf.value : env[leaf.slot];
    };
    value = side(g.leaves->first) - side(g.leaves->second);
    return true;
  }
  return tape_scratch_.try_run(g.diff, ev, value);
}

// Moves the stored error out, so it is to be called once, directly after a failed run_guard.
SolveError EventRuntime::guard_error() { return eval_error(std::move(tape_scratch_.error)); }

Result<double, SolveError> EventRuntime::event_guard(const Flat& flat, uint32_t e, std::span<const double> y,
                                                     double t) {
  // Only comparison events have their guard compiled; e has to be one of cmp_events.
  const CompiledGuard& g = events[e].guard;
  load_reads(flat, g.reads, y, t);
  double v = 0.0;
  if (!run_guard(g, kivo_eval::Env{env, env_der, kivo_eval::RuntimeContext::capture(flat.foreign_objects)}, v))
    return err(guard_error());
  return v;
}

Result<double, SolveError> EventRuntime::eval_pair_buf(const Flat& flat, const RExpr& lhs, const RExpr& rhs,
                                                      std::span<const double> y, double t) {
  // An arbitrary pair has no list of reads, so the whole environment is loaded. The left side is
  // evaluated first and its error takes precedence.
  load_env(flat, y, t);
  auto l = eval_loaded(flat, lhs);
  if (!l.ok()) return l;
  auto r = eval_loaded(flat, rhs);
  if (!r.ok()) return r;
  return *l - *r;
}

Result<double, SolveError> EventRuntime::eval_condition_loaded(const Flat& flat, uint32_t e) {
  const auto* cond = flat.events[e].trigger.get_if<EventTrigger::Condition>();
  if (!cond) return 0.0;
  // Injected after the unknowns are loaded, so the snapshot values are the ones the condition
  // sees.
  KIVO_TRY(inject_pre_scratch(flat, e, events[e].cond_pre, true));
  return eval_loaded(flat, cond->expr);
}

Result<double, SolveError> EventRuntime::eval_discrete_scratch(const Flat& flat, uint32_t e,
                                                              std::span<const double> y, double t) {
  // Events without a condition yield 0 and leave env alone.
  if (!flat.events[e].trigger.get_if<EventTrigger::Condition>()) return 0.0;
  load_reads(flat, events[e].cond_reads, y, t);
  return eval_condition_loaded(flat, e);
}

Result<void, SolveError> EventRuntime::store_pre(const Flat& flat, const PreBindings& bindings, bool into_conds) {
  // Evaluated in full before anything is stored, so a failure stores nothing.
  pre_scratch_.clear();
  for (const auto& b : bindings) {
    auto v = eval_loaded(flat, b.second);
    if (!v.ok()) return err(std::move(v).error());
    pre_scratch_.push_back(*v);
  }
  // Conditions and actions have separate tables, so a snapshot taken for firing does not overwrite
  // the values that a condition compares with.
  PreValues& into = into_conds ? pre_conds : pre_actions;
  for (size_t i = 0; i < bindings.size(); ++i) into.set(bindings[i].first, pre_scratch_[i]);
  return {};
}

Result<void, SolveError> EventRuntime::snapshot_pre_into(const Flat& flat, const PreBindings& bindings,
                                                        std::span<const double> y, double t, bool into_conds) {
  if (bindings.empty()) return {};
  load_env(flat, y, t);
  return store_pre(flat, bindings, into_conds);
}

// pre_reads covers the sources of all the event's bindings, so one list serves cond_pre,
// action_pre and all_pre alike.
Result<void, SolveError> EventRuntime::snapshot_event_pre(const Flat& flat, uint32_t e, const PreBindings& bindings,
                                                         std::span<const double> y, double t, bool into_conds) {
  if (bindings.empty()) return {};
  load_reads(flat, events[e].pre_reads, y, t);
  return store_pre(flat, bindings, into_conds);
}

// Copies snapshots into the slots of the pre() symbols. A symbol without a snapshot is an error,
// because a silent 0 would look like a real value.
Result<void, SolveError> EventRuntime::inject_pre_scratch(const Flat& flat, uint32_t e, const PreBindings& bindings,
                                                         bool from_conds) {
  const PreValues& from = from_conds ? pre_conds : pre_actions;
  for (const auto& b : bindings) {
    const auto v = from.get(b.first);
    if (!v)
      return err(SolveError(SolveError::Structure{fmt::format(
          "pre snapshot missing for `{}` in event `{}` — the event was applied without snapshotting its pre() "
          "sources; refusing the silent 0.0 fallback",
          b.second.render(flat.symbols), events[e].label)}));
    if (b.first.index() < env.size()) env[b.first.index()] = *v;
  }
  return {};
}

// Actions run in written order and each sees the results of those before it, while pre() keeps the
// snapshot. With x = 1, the action x := x + 1 makes a following y := x give 2, but y := pre(x)
// give 1. A failure leaves the earlier writes in u.
Result<void, SolveError> EventRuntime::apply_event_actions_scratch(const Flat& flat, uint32_t e, std::span<double> u,
                                                                  double t) {
  const FlatEvent& ev = flat.events[e];
  const CompiledEvent& ce = events[e];
  for (size_t a = 0; a < ev.actions.size(); ++a) {
    // Reloaded for each action because the previous one may have changed u.
    load_reads(flat, ce.action_reads, u, t);
    KIVO_TRY(inject_pre_scratch(flat, e, ce.action_pre, false));
    auto v = eval_loaded(flat, ev.actions[a].value);
    if (!v.ok()) return err(std::move(v).error());
    // The value is computed even when the target is no unknown; it is then dropped, but an
    // evaluation error still counts.
    if (a < ce.targets.size() && ce.targets[a] && *ce.targets[a] < u.size()) u[*ce.targets[a]] = *v;
  }
  return {};
}

namespace {

// The key of IEEE total order: larger keys order later.
int64_t total_order_key(double v) {
  int64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  // Negative numbers have bit patterns that grow with magnitude, so all bits but the sign are
  // flipped to reverse them. -0.0 gets the key -1, just below the 0 of +0.0. NaNs get a place too,
  // which keeps the sort order consistent.
  return bits < 0 ? bits ^ std::numeric_limits<int64_t>::max() : bits;
}

}  // namespace

Result<bool, SolveError> EventRuntime::apply_arbitrated_excl(const Flat& flat, double t, std::span<double> u,
                                                            std::span<const uint32_t> due,
                                                            std::vector<uint32_t>& taken_groups,
                                                            std::vector<uint32_t>& fired, bool& affects) {
  if (due.empty()) return false;
  std::vector<uint32_t> order(due.begin(), due.end());
  // Highest priority first; among equal priorities the event declared earlier goes first.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const int64_t ka = total_order_key(events[a].priority);
    const int64_t kb = total_order_key(events[b].priority);
    if (ka != kb) return ka > kb;
    return a < b;
  });
  bool any = false;
  for (uint32_t e : order) {
    const CompiledEvent& ce = events[e];
    // The first event of a group to fire shuts out the rest. The caller owns the list, so the
    // exclusion lasts as long as the caller keeps it.
    if (ce.excl_group &&
        std::find(taken_groups.begin(), taken_groups.end(), *ce.excl_group) != taken_groups.end())
      continue;
    // Read from the current u, so an event applied earlier in this pass can switch off a later
    // one. An event skipped here does not take its group.
    if (ce.enable_var && *ce.enable_var < u.size() && u[*ce.enable_var] <= 0.5) continue;
    KIVO_TRY(apply_event_actions_scratch(flat, e, u, t));
    if (ce.excl_group) taken_groups.push_back(*ce.excl_group);
    if (ce.affects_state) affects = true;
    fired.push_back(e);
    any = true;
  }
  return any;
}

// Fires in rounds, since the actions of one round can make further comparisons true. An event
// fires at most once, and an exclusive group at most once over all rounds.
Result<bool, SolveError> EventRuntime::fire_initial_events(const Flat& flat, const Causal& causal, double t0,
                                                          std::vector<double>& y) {
  std::vector<bool> done(events.size(), false);
  std::vector<uint32_t> groups;
  std::vector<uint32_t> fired;
  bool any = false;
  for (int round = 1; round <= kInitialFiringRounds; ++round) {
    std::vector<uint32_t> due;
    for (uint32_t e : time_events) {
      if (done[e]) continue;
      const double at = flat.events[e].trigger.get_if<EventTrigger::Time>()->at;
      if (std::abs(t0 - at) < EVENT_CLAMP_TOL) due.push_back(e);
    }
    for (uint32_t e : cmp_events) {
      if (done[e]) continue;
      auto g = event_guard(flat, e, y, t0);
      if (!g.ok()) return err(std::move(g).error());
      // The test is whether the comparison holds now, not whether it was crossed: one that is
      // already true at the start fires.
      if (comparison_holds(flat.events[e].trigger.get_if<EventTrigger::Compare>()->op, *g)) due.push_back(e);
    }
    if (due.empty()) break;
    // The round works on a copy, so an error leaves y as the last complete round left it.
    std::vector<double> u = y;
    // Snapshots for all due events are taken before any action runs, so pre() means the value
    // before the round, whichever event goes first.
    for (uint32_t e : due) KIVO_TRY(snapshot_event_pre(flat, e, events[e].all_pre, u, t0, false));
    bool affects = false;
    auto applied = apply_arbitrated_excl(flat, t0, u, due, groups, fired, affects);
    if (!applied.ok()) return err(std::move(applied).error());
    // Due events that were all disabled or excluded changed nothing, and another round would find
    // the same.
    if (!*applied) break;
    for (uint32_t e : fired) done[e] = true;
    // The guards of the next round read the re-evaluated unknowns, not the raw results of the
    // actions.
    auto re = causal.reeval(flat, u, DerivRule{}, t0);
    if (!re.ok()) return err(std::move(re).error());
    y = std::move(*re);
    any = true;
  }
  // Compound events are not fired here. Their stored condition values date from before the firing,
  // so they are taken again from the new y.
  if (any) {
    for (uint32_t e : compound_events) {
      KIVO_TRY(snapshot_event_pre(flat, e, events[e].cond_pre, y, t0, true));
      auto v = eval_discrete_scratch(flat, e, y, t0);
      if (!v.ok()) return err(std::move(v).error());
      cond_value[e] = *v;
    }
  }
  return any;
}

// The earliest scheduled time after t, or nothing when no clock or time event lies ahead.
std::optional<double> EventRuntime::next_clamp(const Flat& flat, double t) const {
  std::optional<double> best;
  auto offer = [&](double c) {
    // Times within EVENT_TIME_EPS of t are refused, so the instant just handled is not offered
    // again.
    if (c > t + EVENT_TIME_EPS && (!best || c < *best)) best = c;
  };
  for (uint32_t e : clock_events) {
    const auto& c = *flat.events[e].trigger.get_if<EventTrigger::ClockTick>();
    const double s = c.start, p = c.interval;
    // Written as a negation so that a NaN interval is skipped along with zero and negative ones.
    if (!(p > 0.0)) continue;
    // Number of the next tick, not below 0, so a clock yet to start offers its start. With start
    // 0.5 and interval 2, t = 3 gives floor(1.25) + 1 = 2 and the tick 4.5; t = 0 gives 0 and the
    // tick 0.5.
    const double k = std::max(0.0, std::floor((t - s) / p) + 1.0);
    double cand = s + k * p;
    // Rounding can place the tick on t itself or within the tolerance; the one after it is then
    // taken.
    if (cand <= t + EVENT_TIME_EPS) cand = s + (k + 1.0) * p;
    offer(cand);
  }
  for (uint32_t e : time_events) offer(flat.events[e].trigger.get_if<EventTrigger::Time>()->at);
  return best;
}

void EventRuntime::update_u0_ref(std::span<const double> y) { u0_ref.assign(y.begin(), y.end()); }

FiredTimes EventRuntime::snapshot_fired() const { return {last_fire, atom_last}; }

// Takes the pair in the order snapshot_fired returns it: events first, atoms second.
void EventRuntime::restore_fired(const FiredTimes& fired) {
  last_fire = fired.first;
  atom_last = fired.second;
}

ZenoEventId EventRuntime::zeno_event_id(uint64_t idx) const {
  // An event with a real label is reported under it; one with the fallback label, or an index out
  // of range, appears as "#" and its number.
  if (idx < events.size() && events[idx].label != fmt::format("ev#{}", idx)) return ZenoEventId{idx, events[idx].label};
  return ZenoEventId{idx, fmt::format("#{}", idx)};
}

Result<void, SolveError> ZenoTracker::record(double t, std::span<const uint32_t> fired, const EventRuntime& rt) {
  const double previous = last_t;
  last_t = t;
  // Compared with the previous firing, not the first of the series, so a run of firings each
  // closer than the tolerance keeps counting even as t creeps forward.
  if (std::abs(t - previous) < EVENT_TIME_EPS) {
    ++count;
    for (uint32_t e : fired) events.push_back(rt.zeno_event_id(e));
    // EVENT_ZENO_MAX firings in a row are accepted and the next one fails, with the events of the
    // whole series in the error.
    if (count > EVENT_ZENO_MAX) return err(SolveError(SolveError::Zeno{t, count, events}));
    return {};
  }
  // A firing at a distinct time starts a new series and is its first member.
  count = 1;
  events.clear();
  for (uint32_t e : fired) events.push_back(rt.zeno_event_id(e));
  return {};
}

Result<void, SolveError> ZenoTracker::record_instant(double t, std::span<const uint32_t> crossing,
                                                    const InstantOutcome& outcome, const EventRuntime& rt) {
  // The crossing events are recorded when there are any; otherwise those that fired stand in for
  // them.
  return record(t, crossing.empty() ? std::span<const uint32_t>(outcome.fired) : crossing, rt);
}

Result<std::vector<double>, SolveError> event_algebraic_refresh(const Flat& flat, const Causal& causal,
                                                                std::span<const double> y_prev,
                                                                std::span<const double> y,
                                                                std::span<const double> reference, double t,
                                                                std::span<const double> pre_sources,
                                                                const DerivRule& rule) {
  auto r = init::consistent_algebraic_event_at(flat, y_prev, y, reference, t, pre_sources);
  // Only a solver that did not converge leads to the causal form; other errors go straight to the
  // caller. If the causal form fails as well, the original error is returned, as it describes the
  // actual problem.
  if (r.ok() || !r.error().is<SolveError::NoConvergence>()) return r;
  auto fallback = causal.reeval(flat, y, rule, t);
  if (fallback.ok()) return fallback;
  return r;
}

Result<void, SolveError> event_algebraic_refresh_into(const Flat& flat, const Causal& causal,
                                                      const init::AlgebraicPart& part,
                                                      std::span<const double> y_prev, std::vector<double>& y,
                                                      std::span<const double> reference, double t,
                                                      std::span<const double> pre_sources, const DerivRule& rule) {
  // On a failure y is untouched, so the causal form starts from the
  // post-event values.
  auto r = init::consistent_algebraic_event_into(flat, part, y_prev, y, reference, t, pre_sources);
  if (r.ok() || !r.error().is<SolveError::NoConvergence>()) return r;
  auto fallback = causal.reeval(flat, y, rule, t);
  if (!fallback.ok()) return r;
  // y is replaced only once the causal form has succeeded.
  y = std::move(*fallback);
  return {};
}

const init::AlgebraicPart& EventRuntime::algebraic_part(const Flat& flat) {
  // The key is the model's address and its numbers of unknowns and equations. The cached part
  // therefore holds only while roles and equations stay unchanged between calls, and the returned
  // reference shows new contents after a rebuild.
  if (algebraic_flat_ != &flat || algebraic_vars_ != flat.vars.size() || algebraic_eqs_ != flat.eqs.size()) {
    algebraic_ = init::AlgebraicPart::of(flat);
    algebraic_flat_ = &flat;
    algebraic_vars_ = flat.vars.size();
    algebraic_eqs_ = flat.eqs.size();
  }
  return algebraic_;
}

}  // namespace kivo_solve::solve::event_runtime
