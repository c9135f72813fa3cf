/*
 * Turns a flattened equation system into compiled tapes and evaluates the state derivatives from
 * them. create sorts the unknowns by role, compiles one tape per residual row and then settles on
 * a route: one tape per state when the equations all have the shape Der(x) = f, or else a Newton
 * solve for the algebraic values and state derivatives together. deriv follows that choice, and
 * full hands out the value table deriv leaves behind. The members values, derivs and stack are
 * working storage shared by these calls, so their contents belong to the latest evaluation.
 */
#include "kivo_solve/solve/rhs.hpp"

#include <algorithm>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unordered_map>

#include "kivo_core/tuning.hpp"
#include "kivo_eval/registry.hpp"
#include "kivo_flat/diff/presence.hpp"
#include "kivo_numeric/par.hpp"
#include "kivo_solve/solve/newton.hpp"

namespace kivo_solve::solve::rhs {

namespace {

using kivo_core::err;
using kivo_core::Result;
using kivo_core::RExpr;
using kivo_core::SymId;
using kivo_flat::flat::types::VarRole;

// From this many rows on, the rows' incidence and tapes are made on
// several threads.
constexpr std::size_t kRowParMin = kivo_core::tuning::PAR_DIFF_MIN;

// The stack grown with zeros to the tape's depth.
std::span<double> stack_for(std::vector<double>& stack, const EvalTape& tape) {
  // The buffer grows but does not shrink, so a shallow tape reuses the room of a deeper one.
  // Growth may move the storage, which is why callers ask for the span again before each tape
  // instead of keeping one.
  if (stack.size() < tape.max_depth) stack.resize(tape.max_depth, 0.0);
  return stack;
}

// Works in place and cannot lower depth, so calls over several tape lists can be chained to get
// the overall maximum.
void raise_depth(uint32_t& depth, std::span<const JacTape> tapes) {
  for (const auto& t : tapes) depth = std::max(depth, t.tape.max_depth);
}

// The derivative expression of the explicit equation Der(x) = f (written
// Der(x) alone or Der(x) - f) and the state x, or nothing for any other shape.
std::optional<std::pair<SymId, RExpr>> explicit_candidate(const RExpr& row) {
  using kivo_core::rexpr::Der;
  using kivo_core::rexpr::Sub;
  if (const auto* d = row.get_if<Der>()) {
    // A row that is just Der(x) means Der(x) = 0, hence the constant 0 as derivative expression.
    if (d->order == 1) return std::pair{d->sym, RExpr::constant(0.0)};
    return std::nullopt;
  }
  if (const auto* s = row.get_if<Sub>()) {
    // Matches the left operand alone: Der(x) - x*y gives {x, x*y}, while x*y - Der(x) gives
    // nothing.
    const auto* d = s->left.get_if<Der>();
    if (d != nullptr && d->order == 1) return std::pair{d->sym, s->right};
  }
  return std::nullopt;
}

// Evaluates (row, column, tape) entries into triplets.
Result<std::vector<Triplet>, SolveError> eval_entries(std::span<const JacTape> tapes, const kivo_eval::Env& env,
                                                      std::vector<double>& stack) {
  std::vector<Triplet> out;
  out.reserve(tapes.size());
  for (const auto& e : tapes) {
    auto v = e.tape.run_slice(env, stack_for(stack, e.tape));
    // The first tape that fails ends the evaluation, and the triplets collected so far are
    // dropped.
    if (!v.ok()) return err(SolveError(SolveError::Eval{std::move(v).error()}));
    out.push_back(Triplet{e.row, e.col, *v});
  }
  return out;
}

}  // namespace

Result<ExplicitRhs, SolveError> ExplicitRhs::create(const Flat& flat) {
  ExplicitRhs r;
  std::vector<std::size_t> discrete;
  // The walk follows vars, so states and algebraics come out in ascending position, and whatever
  // is numbered by state or by algebraic unknown inherits that order.
  for (std::size_t i = 0; i < flat.vars.size(); ++i) {
    switch (flat.vars[i].role) {
      case VarRole::State: r.states.push_back(i); break;
      case VarRole::Algebraic: r.algebraics.push_back(i); break;
      case VarRole::Discrete: discrete.push_back(i); break;
    }
  }
  const std::size_t n_x = r.states.size();
  const std::size_t n_a = r.algebraics.size();
  // Two states and one algebraic unknown need exactly three equations. Discrete unknowns take no
  // part because their values are read from the caller's table.
  if (n_x + n_a != flat.eqs.size()) return err(SolveError(SolveError::NotSquare{flat.eqs.size(), n_x + n_a}));

  // symbol -> position in vars (a later unknown of the same symbol wins).
  std::unordered_map<SymId, std::size_t> var_of;
  var_of.reserve(flat.vars.size());
  for (std::size_t i = 0; i < flat.vars.size(); ++i) var_of[flat.vars[i].sym] = i;
  std::vector<std::ptrdiff_t> alg_pos(flat.vars.size(), -1), state_pos(flat.vars.size(), -1);
  for (std::size_t m = 0; m < n_a; ++m) alg_pos[r.algebraics[m]] = static_cast<std::ptrdiff_t>(m);
  for (std::size_t k = 0; k < n_x; ++k) state_pos[r.states[k]] = static_cast<std::ptrdiff_t>(k);
  // Gives -1 for a symbol that is no unknown, such as a parameter, and also for an unknown of
  // another role, because each position table is filled for one role and holds -1 elsewhere.
  auto lookup = [&](const std::vector<std::ptrdiff_t>& pos, SymId s) -> std::ptrdiff_t {
    auto it = var_of.find(s);
    return it == var_of.end() ? -1 : pos[it->second];
  };

  // Each row's incidence and residual tape, on several threads for a large
  // model: rows are independent and come back in order.
  struct RowParts {
    std::vector<std::size_t> cols;
    EvalTape tape;
  };
  auto parts = kivo_numeric::par::par_map_min(flat.eqs.size(), kRowParMin, [&](std::size_t e) {
    RowParts out;
    auto& cols = out.cols;
    // A state that appears by value adds no column here: during a solve it is a given input, and
    // its derivative is the unknown.
    flat.eqs[e].for_each_sym([&](SymId s) {
      const auto m = lookup(alg_pos, s);
      if (m >= 0) cols.push_back(static_cast<std::size_t>(m));
    });
    // Derivative columns follow the algebraic ones: with n_a = 2, the derivative of state 1 is
    // column 3. The order of the derivative is ignored, so a second derivative marks the same
    // column.
    flat.eqs[e].for_each_deriv([&](SymId s, uint32_t) {
      const auto k = lookup(state_pos, s);
      if (k >= 0) cols.push_back(n_a + static_cast<std::size_t>(k));
    });
    // std::unique removes neighbouring duplicates only, so the sort must come first. A row that
    // mentions columns 3, 0 and 0 ends up with {0, 3}.
    std::sort(cols.begin(), cols.end());
    cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
    out.tape = EvalTape::compile(flat.eqs[e]);
    return out;
  });
  r.incidence.reserve(parts.size());
  r.residual_tapes.reserve(parts.size());
  // The parts are in equation order, so incidence[e] and residual_tapes[e] both describe
  // flat.eqs[e].
  for (RowParts& part : parts) {
    r.incidence.push_back(std::move(part.cols));
    r.residual_tapes.push_back(std::move(part.tape));
  }
  parts = {};

  std::vector<RExpr> candidates;
  // With an algebraic unknown present the explicit route is ruled out. Without one, there are as
  // many rows as states, and each state looks for a row of its own.
  if (n_a == 0) {
    std::vector<std::optional<RExpr>> slots(n_x);
    for (const auto& row : flat.eqs) {
      auto cand = explicit_candidate(row);
      if (!cand) continue;
      const auto k = lookup(state_pos, cand->first);
      // The first row found for a state keeps the slot. Because rows and states are equal in
      // number, a second row for the same state leaves another slot empty, and the model takes the
      // general route.
      if (k < 0 || slots[static_cast<std::size_t>(k)]) continue;
      // deriv collects its results in a separate vector and does not write them to derivs, so an f
      // that reads another derivative would not see the value for the current x.
      if (kivo_flat::diff::has_deriv(cand->second)) continue;
      slots[static_cast<std::size_t>(k)] = std::move(cand->second);
    }
    // With no states at all this holds too, so explicit_tapes becomes an empty list, which is
    // different from being absent.
    if (std::all_of(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); })) {
      candidates.reserve(n_x);
      std::vector<EvalTape> tapes;
      tapes.reserve(n_x);
      for (auto& s : slots) {
        // The tape has to be compiled before the expression is moved into candidates, where it is
        // kept for building the state Jacobian.
        tapes.push_back(EvalTape::compile(*s));
        candidates.push_back(std::move(*s));
      }
      r.explicit_tapes = std::move(tapes);
    }
  }

  // At most one of the two Jacobians is built. Its absence is no error in create: the general
  // solve then passes an empty callback to Newton, and eval_state_jac_triplets reports a Structure
  // error.
  if (!r.explicit_tapes) {
    r.implicit_jac_tapes = rhs_jac::build_explicit_jac_tapes(flat, r.algebraics, r.states, r.incidence);
  } else if (auto sj = rhs_jac::build_direct_state_jac_tapes(flat, r.states, candidates)) {
    r.state_jac_tapes = std::move(sj->tapes);
    r.state_jac_pattern = std::move(sj->pattern);
  }

  // One stack serves all tapes, so it is sized for the deepest. Depths of 3, 7 and 5 give 7
  // entries.
  uint32_t depth = 0;
  if (r.explicit_tapes)
    for (const auto& t : *r.explicit_tapes) depth = std::max(depth, t.max_depth);
  if (r.implicit_jac_tapes) raise_depth(depth, *r.implicit_jac_tapes);
  if (r.state_jac_tapes) raise_depth(depth, *r.state_jac_tapes);
  for (const auto& t : r.residual_tapes) depth = std::max(depth, t.max_depth);
  r.stack.assign(depth, 0.0);

  const std::size_t n_sym = flat.symbols.size();
  // Slots are symbol indexes into values and derivs, whereas states and algebraics are positions
  // in flat.vars. The two numberings must not be mixed.
  for (std::size_t i : r.states) r.state_slots.push_back(flat.vars[i].sym.index());
  for (std::size_t i : r.algebraics) r.algebraic_slots.push_back(flat.vars[i].sym.index());
  for (std::size_t i : discrete) r.discrete_slots.push_back(flat.vars[i].sym.index());
  // A parameter whose symbol lies beyond the symbol table has no slot in values and is left out,
  // which keeps load_values within bounds.
  for (const auto& [sym, value] : flat.params)
    if (sym.index() < n_sym) r.fixed_values.emplace_back(sym.index(), value);
  if (flat.time && flat.time->index() < n_sym) r.time_slot = flat.time->index();
  r.symbol_count = n_sym;
#if defined(__GLIBC__)
  // A large model's build leaves much freed memory behind (the rows'
  // derivative trees, the workers' scratch): it goes back to the system
  // before the integration makes its own tables.
  if (flat.eqs.size() >= kRowParMin) malloc_trim(0);
#endif
  return r;
}

// The flag is set before the attempt, so a failed decomposition is not tried again and later calls
// return null at once. The pointer refers to storage inside this object and must not outlive it.
const kivo_structure::causal::BltResult* ExplicitRhs::causal_blocks() {
  if (!blocks_made_) {
    blocks_made_ = true;
    const std::size_t n = algebraics.size() + states.size();
    kivo_flat::graph::Adjacency rows(incidence.size());
    for (std::size_t e = 0; e < incidence.size(); ++e) {
      rows[e].reserve(incidence[e].size());
      for (std::size_t c : incidence[e]) rows[e].push_back(static_cast<kivo_flat::graph::Index>(c));
    }
    auto blt = kivo_structure::causal::blt_blocks(rows, n);
    if (blt.ok()) blocks_ = std::move(blt).value();
  }
  return blocks_ ? &*blocks_ : nullptr;
}

// The table size doubles as the sign that the tables exist, so later calls cost one comparison and
// leave the contents alone.
void ExplicitRhs::ensure_tables() {
  if (values.size() == symbol_count) return;
  values.assign(symbol_count, 0.0);
  derivs.assign(symbol_count, 0.0);
}

// Writes parameters, time, states and discrete values in that order, so a later group wins where
// two share a slot. Algebraic slots are not touched. x needs a value for each state, and full is
// indexed by symbol slot, not by position in vars.
void ExplicitRhs::load_values(double t, std::span<const double> x, std::span<const double> full) {
  ensure_tables();
  for (const auto& [slot, value] : fixed_values) values[slot] = value;
  if (time_slot) values[*time_slot] = t;
  for (std::size_t k = 0; k < state_slots.size(); ++k) values[state_slots[k]] = x[k];
  for (std::size_t s : discrete_slots) values[s] = full[s];
}

Result<std::vector<double>, SolveError> ExplicitRhs::deriv(const Flat& flat, double t, std::span<const double> x,
                                                           std::span<const double> full) {
  if (!explicit_tapes) return solve_general(flat, t, x, full);
  load_values(t, x, full);
  const kivo_eval::Env env{values, derivs, kivo_eval::RuntimeContext::capture(flat.foreign_objects)};
  std::vector<double> out;
  out.reserve(explicit_tapes->size());
  for (const auto& tape : *explicit_tapes) {
    auto v = tape.run_slice(env, stack_for(stack, tape));
    if (!v.ok()) return err(SolveError(SolveError::Eval{std::move(v).error()}));
    out.push_back(*v);
  }
  return out;
}

// Solves for z, which holds the algebraic values followed by the state derivatives, with up to
// three Newton attempts. The residual writes z into the tables, runs the row tapes and returns the
// derivatives beside the row values.
Result<std::vector<double>, SolveError> ExplicitRhs::solve_general(const Flat& flat, double t,
                                                                   std::span<const double> x,
                                                                   std::span<const double> full) {
  const std::size_t n_a = algebraics.size();
  const std::size_t n_x = states.size();
  ensure_tables();
  // load_values skips the algebraic slots, so without this they would still hold the previous
  // call's solution.
  std::fill(values.begin(), values.end(), 0.0);
  load_values(t, x, full);

  // Derivative guesses start at 0 and algebraic guesses come from the caller's table. With n_a = 2
  // and n_x = 1 the layout is {z0, z1, x0'}.
  std::vector<double> start(n_a + n_x, 0.0);
  for (std::size_t m = 0; m < n_a; ++m) start[m] = full[algebraic_slots[m]];

  // The working set of the solve, borrowed in turn by the residual function
  // and the Jacobian callback.
  struct SolveScratch {
    // The members are moved in here and are empty until the end of the function moves them back,
    // so a return added in between would lose them.
    std::vector<double> values, derivs, last_values, stack;
  } sc{std::move(values), std::move(derivs), std::vector<double>(symbol_count, 0.0), std::move(stack)};
  std::fill(sc.derivs.begin(), sc.derivs.end(), 0.0);

  auto put = [&](std::span<const double> z) {
    for (std::size_t k = 0; k < n_x; ++k) sc.derivs[state_slots[k]] = z[n_a + k];
    for (std::size_t m = 0; m < n_a; ++m) sc.values[algebraic_slots[m]] = z[m];
  };
  const newton::NewtonResidualFn residual =
      [&](std::span<const double> z) -> Result<newton::StateResidual, SolveError> {
    put(z);
    const kivo_eval::Env env{sc.values, sc.derivs, kivo_eval::RuntimeContext::capture(flat.foreign_objects)};
    std::vector<double> f;
    f.reserve(residual_tapes.size());
    for (const auto& tape : residual_tapes) {
      auto v = tape.run_slice(env, stack_for(sc.stack, tape));
      if (!v.ok()) return err(SolveError(SolveError::Eval{std::move(v).error()}));
      f.push_back(*v);
    }
    // Saved after all rows have succeeded, so a trial point with a failing tape does not get in.
    // The Jacobian callback also writes sc.values, and this copy is not affected by that.
    std::copy(sc.values.begin(), sc.values.end(), sc.last_values.begin());
    std::vector<double> d(n_x);
    for (std::size_t k = 0; k < n_x; ++k) d[k] = sc.derivs[state_slots[k]];
    return newton::StateResidual{std::move(d), std::move(f)};
  };
  newton::NewtonJacobianFn jacobian;
  if (implicit_jac_tapes)
    jacobian = [&](std::span<const double> z) -> Result<std::optional<std::vector<Triplet>>, SolveError> {
      put(z);
      const kivo_eval::Env env{sc.values, sc.derivs, kivo_eval::RuntimeContext::capture(flat.foreign_objects)};
      auto tr = eval_entries(*implicit_jac_tapes, env, sc.stack);
      if (!tr.ok()) return err(std::move(tr).error());
      return std::optional<std::vector<Triplet>>(std::move(tr).value());
    };

  const auto pattern_lists = kivo_numeric::RowLists::of(incidence);
  const newton::PatternRows pattern(pattern_lists);
  auto result = newton::newton_with(start, residual, pattern, false, jacobian, false);
  // The second attempt uses the same start and changes only the flag passed to newton_with.
  if (!result.ok()) {
    auto second = newton::newton_with(start, residual, pattern, true, jacobian, false);
    if (second.ok()) {
      result = std::move(second);
    } else if (std::any_of(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(n_a),
                           [](double v) { return v == 0.0; })) {
      std::vector<double> nudged = start;
      // Only algebraic guesses that are exactly 0 move: {0, 2.5} becomes {0.001, 2.5}, and
      // derivative guesses stay 0. A term such as z*z has slope 0 at z = 0 but 0.002 at the nudged
      // point.
      for (std::size_t m = 0; m < n_a; ++m)
        if (nudged[m] == 0.0) nudged[m] = 0.001;
      auto third = newton::newton_with(std::move(nudged), residual, pattern, true, jacobian, false);
      // When this attempt fails as well, the caller gets the error of the first one.
      if (third.ok()) result = std::move(third);
    }
  }
  // After a success the table comes from the last complete residual evaluation. After a failure it
  // holds the point tried last.
  values = result.ok() ? std::move(sc.last_values) : std::move(sc.values);
  derivs = std::move(sc.derivs);
  stack = std::move(sc.stack);
  return result;
}

Result<std::vector<double>, SolveError> ExplicitRhs::full(const Flat& flat, double t, std::span<const double> x,
                                                          std::span<const double> full_values) {
  auto d = deriv(flat, t, x, full_values);
  if (!d.ok()) return err(std::move(d).error());
  // deriv has just filled this table, in the general form including the algebraic values found by
  // the solve.
  return values;
}

Result<std::vector<Triplet>, SolveError> ExplicitRhs::eval_state_jac_triplets(const Flat& flat, double t,
                                                                              std::span<const double> x,
                                                                              std::span<const double> full) {
  // The tables are loaded before the check below, so they change even when the call ends in the
  // Structure error.
  load_values(t, x, full);
  if (!state_jac_tapes)
    return err(SolveError(SolveError::Structure{"symbolic state Jacobian requested when unavailable"}));
  // State Jacobian tapes come from expressions without derivatives, so the contents of derivs do
  // not influence the result.
  const kivo_eval::Env env{values, derivs, kivo_eval::RuntimeContext::capture(flat.foreign_objects)};
  return eval_entries(*state_jac_tapes, env, stack);
}

}  // namespace kivo_solve::solve::rhs
