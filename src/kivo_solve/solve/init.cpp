// Structure check and consistent initialisation.
#include "kivo_solve/solve/init.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <unordered_map>

#include "kivo_core/profile.hpp"
#include "kivo_eval/tape.hpp"
#include "kivo_flat/flat/inits_start.hpp"
#include "kivo_flat/structure.hpp"
#include "kivo_solve/solve/env.hpp"
#include "kivo_flat/diff/row.hpp"
#include "kivo_solve/solve/newton.hpp"

namespace kivo_solve::solve::init {

using kivo_core::err;
using kivo_core::Result;
using kivo_core::SymId;
using kivo_eval::tape::EvalTape;
using kivo_flat::flat::types::VarRole;

// Gates a flat model on its structural matching and solves for consistent values of its unknowns.
// The numeric solves all go through solve_compiled: a caller picks rows and unknowns, CompiledRow
// turns each row into a residual tape plus tapes of its partials, and Newton runs from the current
// vector with the other values held. Event re-solves can share an AlgebraicPart, whose compiled
// rows are filled in on the first solve and then reused, so a part belongs to the model it was
// built from. Rows with pre() bypass that cache and are substituted and compiled on each call.
Result<void, SolveError> check_structure(const Flat& flat) {
  return kivo_core::profile::timed("verify/solve", [&]() -> Result<void, SolveError> {
    const auto d = kivo_flat::structure::diagnose(flat);
    if (d.unmatched_unknowns.empty() && d.unmatched_equations.empty()) return {};
    SolveError::StructurallySingular e;
    for (const auto& u : kivo_flat::structure::explain_unmatched(flat, d.unmatched_unknowns))
      e.missing.push_back(types::UnmatchedUnknown{flat.symbols.dotted(u.sym), u.kind});
    for (uint32_t r : d.unmatched_equations) e.redundant.push_back(flat.eqs[r].render(flat.symbols));
    return err(SolveError(std::move(e)));
  });
}

// The tree is rebuilt from the leaves up, so a derivative deep inside a term becomes 0 first and
// its parents are then rebuilt around it.
RExpr zero_derivatives(const RExpr& e) {
  using kivo_core::rexpr::Kind;
  return kivo_core::rexpr::map_postorder<RExpr>(e, [](const RExpr& node, std::span<RExpr> kids) {
    if (node.kind() == Kind::Der || node.kind() == Kind::OpaqueDerivative) return RExpr::constant(0.0);
    return kivo_core::rexpr::with_children(node, kids);
  });
}

namespace {

bool has_deriv(const RExpr& e) {
  bool any = false;
  e.for_each_deriv([&](SymId, uint32_t) { any = true; });
  return any;
}

}  // namespace

// The temporary vector binds to the rvalue overload, not back to this one, so the caller's span is
// copied and stays untouched.
Result<std::vector<double>, SolveError> init_consistent(const Flat& flat, std::span<const double> x0, double t0) {
  return init_consistent(flat, std::vector<double>(x0.begin(), x0.end()), t0);
}

Result<std::vector<double>, SolveError> init_consistent(const Flat& flat, std::vector<double>&& x0, double t0) {
  std::vector<double> x = std::move(x0);
  // Runs before the early return, so a model without declared initial derivatives gets this pass
  // over its start vector too.
  kivo_flat::flat::inits::propagate_connected_inits_into(flat, x);
  if (flat.state_inits.empty()) return x;
  // Indexed like flat.vars. A state without a declared derivative keeps 0 here, and that 0 is what
  // a kept row reads for it.
  std::vector<double> held(flat.vars.size(), 0.0);
  std::vector<uint32_t> unknowns;
  std::vector<char> listed(flat.vars.size(), 0);
  std::vector<SymId> init_syms;
  // Position of each unknown by symbol, built once: a search per declared
  // derivative would cost states times unknowns.
  std::unordered_map<SymId, uint32_t> position;
  position.reserve(flat.vars.size());
  for (uint32_t k = 0; k < flat.vars.size(); ++k) position.emplace(flat.vars[k].sym, k);  // first wins
  for (const auto& [sym, value] : flat.state_inits) {
    const auto found = position.find(sym);
    if (found == position.end()) continue;
    const uint32_t k = found->second;
    // A variable declared twice becomes one unknown, but the later value overwrites the earlier: 3
    // and then 5 leaves one column with 5 held.
    if (!listed[k]) unknowns.push_back(k);
    listed[k] = 1;
    held[k] = value;
    init_syms.push_back(sym);
  }
  // Algebraic unknowns follow the declared ones. The listed check keeps a variable from entering
  // twice, which would upset the count of rows against unknowns.
  for (uint32_t k = 0; k < flat.vars.size(); ++k)
    if (flat.vars[k].role == VarRole::Algebraic && !listed[k]) {
      unknowns.push_back(k);
      listed[k] = 1;
    }
  std::vector<RExpr> rows;
  // Keeps rows without derivatives and rows naming a declared one. With der(x) = -x + y, der(z) =
  // x, y = 2x and only der(x) declared, the first and third rows stay for the unknowns x and y,
  // while z holds its start value.
  for (const auto& row : flat.eqs) {
    bool any = false, named = false;
    row.for_each_deriv([&](SymId s, uint32_t) {
      any = true;
      if (std::find(init_syms.begin(), init_syms.end(), s) != init_syms.end()) named = true;
    });
    if (!any || named) rows.push_back(row);
  }
  // Compares counts only; equal counts do not prove that the rows determine the unknowns.
  if (rows.size() != unknowns.size()) return err(SolveError(SolveError::NotSquare{rows.size(), unknowns.size()}));
  return solve_init_subsystem(flat, rows, unknowns, x, std::span<const double>(held), t0);
}

namespace {

// Symbol index -> column of the unknowns.
std::map<uint32_t, uint32_t> columns_of(const Flat& flat, std::span<const uint32_t> unknowns) {
  std::map<uint32_t, uint32_t> column;
  for (uint32_t c = 0; c < unknowns.size(); ++c) column.emplace(flat.vars[unknowns[c]].sym.index(), c);
  return column;
}

}  // namespace

// One row compiled for a set of unknowns: its columns, its residual tape and
// the tapes of its symbolic partials (none that simplify to 0).
struct CompiledRow {
  std::vector<uint32_t> cols;
  EvalTape tape;
  // False means no usable symbolic partials, and the list is then empty. An empty list with true
  // means that each partial is 0 or the row has no unknowns.
  bool partials_ok = true;
  std::vector<std::pair<uint32_t, EvalTape>> partials;

  static CompiledRow of(const Flat& flat, const RExpr& eq, const std::map<uint32_t, uint32_t>& column,
                        std::span<const uint32_t> unknowns) {
    CompiledRow out;
    eq.for_each_sym([&](SymId s) {
      if (auto it = column.find(s.index()); it != column.end()) out.cols.push_back(it->second);
    });
    // One symbol can occur several times in a row, so the columns are reduced to one ascending
    // entry each.
    std::sort(out.cols.begin(), out.cols.end());
    out.cols.erase(std::unique(out.cols.begin(), out.cols.end()), out.cols.end());
    out.tape = EvalTape::compile(eq);
    // Built parallel to cols, so that partials[k] below belongs to cols[k].
    std::vector<SymId> syms;
    for (uint32_t c : out.cols) syms.push_back(flat.vars[unknowns[c]].sym);
    auto partials = kivo_flat::diff::partial::partials_row(eq, syms, 0.0);
    for (std::size_t k = 0; k < out.cols.size(); ++k) {
      // One missing partial discards those already compiled, since solve_compiled uses the
      // symbolic Jacobian only when every row is complete.
      if (!partials[k]) {
        out.partials_ok = false;
        out.partials.clear();
        break;
      }
      RExpr simple = partials[k]->simplify();
      // A partial that is constantly 0 gets no tape, but its column stays in cols and so in the
      // sparsity pattern.
      if (auto v = kivo_core::rexpr::const_value(simple); v && *v == 0.0) continue;
      out.partials.emplace_back(out.cols[k], EvalTape::compile(simple));
    }
    return out;
  }
};

// The rows of an algebraic part that hold no pre(), compiled at the first
// re-solve; rows with pre() take the values of the instant and are compiled
// anew each time.
struct AlgebraicPart::Compiled {
  // Covers column and rows. has_pre is filled separately and earlier, because substitution needs
  // it before anything is compiled.
  bool ready = false;
  std::vector<char> has_pre;  // per part row
  std::map<uint32_t, uint32_t> column;
  std::vector<std::optional<CompiledRow>> rows;  // per part row; none for a row with pre()
  std::size_t compilations = 0;
};

// Counts only the rows kept in the cache. Rows with pre() are compiled on each solve without
// raising it, and a part without a cache reports 0.
std::size_t AlgebraicPart::compiled_rows() const { return compiled ? compiled->compilations : 0; }

namespace {

// Uses its own stack instead of recursion, so a deeply nested expression does not deepen the call
// stack. The walk ends at the first call named pre.
bool holds_pre(const RExpr& e) {
  bool found = false;
  std::vector<const RExpr*> stack{&e};
  while (!stack.empty() && !found) {
    const RExpr* n = stack.back();
    stack.pop_back();
    if (const auto* c = n->get_if<kivo_core::rexpr::Call>(); c && c->name == "pre") found = true;
    for (std::size_t i = 0; i < n->arity(); ++i) stack.push_back(&kivo_core::rexpr::child_at(*n, i));
  }
  return found;
}

// Each unknown indexes both x and flat.vars in solve_compiled, so it has to be in range for both.
bool unknowns_fit(const Flat& flat, std::span<const uint32_t> unknowns, std::span<const double> x) {
  for (uint32_t k : unknowns)
    if (k >= x.size() || k >= flat.vars.size()) return false;
  return true;
}

// Newton on compiled rows, holding every value but the unknowns' and the
// optional derivatives.
Result<std::vector<double>, SolveError> solve_compiled(const Flat& flat, std::span<const CompiledRow* const> compiled,
                                                       std::span<const uint32_t> unknowns, std::span<const double> x,
                                                       std::optional<std::span<const double>> derivatives, double t) {
  kivo_numeric::RowLists pattern;
  bool sym_ok = true;
  for (std::size_t i = 0; i < compiled.size(); ++i) {
    pattern.push_row(compiled[i]->cols);
    if (!compiled[i]->partials_ok) sym_ok = false;
  }
  // The symbolic Jacobian, all or nothing.
  struct Entry {
    uint32_t row, col;
    const EvalTape* tape;
  };
  // Entries point at tapes inside the compiled rows, so the caller must keep those rows alive and
  // unmoved until the solve returns.
  std::vector<Entry> entries;
  if (sym_ok)
    for (std::size_t i = 0; i < compiled.size(); ++i)
      for (const auto& [col, tape] : compiled[i]->partials) entries.push_back({static_cast<uint32_t>(i), col, &tape});

  struct Scratch {
    std::vector<double> x, vals, ders;
  } scratch;
  scratch.x.assign(x.begin(), x.end());
  // Tapes read values by symbol index while x is ordered like flat.vars; vals translates between
  // the two. Parameters go in first, then time, then variables, and a symbol in none of these
  // reads as 0.
  scratch.vals.assign(flat.symbols.size(), 0.0);
  for (const auto& [sym, value] : flat.params)
    if (sym.index() < scratch.vals.size()) scratch.vals[sym.index()] = value;
  if (flat.time && flat.time->index() < scratch.vals.size()) scratch.vals[flat.time->index()] = t;
  for (std::size_t k = 0; k < std::min(x.size(), flat.vars.size()); ++k)
    scratch.vals[flat.vars[k].sym.index()] = x[k];
  // Only states take a held derivative. Other symbols read 0, and so do states when no derivatives
  // are passed.
  scratch.ders.assign(flat.symbols.size(), 0.0);
  if (derivatives)
    for (std::size_t k = 0; k < flat.vars.size() && k < derivatives->size(); ++k)
      if (flat.vars[k].role == VarRole::State) scratch.ders[flat.vars[k].sym.index()] = (*derivatives)[k];

  std::vector<double> start(unknowns.size());
  for (std::size_t c = 0; c < unknowns.size(); ++c) start[c] = x[unknowns[c]];

  // Writes a trial point into both orderings. Residual and Jacobian share the scratch, so each
  // must call this before it evaluates; entries outside the unknowns keep their values.
  auto put = [&](std::span<const double> u) {
    for (std::size_t c = 0; c < unknowns.size(); ++c) {
      scratch.x[unknowns[c]] = u[c];
      scratch.vals[flat.vars[unknowns[c]].sym.index()] = u[c];
    }
  };
  newton::NewtonResidualFn residual = [&](std::span<const double> u) -> Result<newton::StateResidual, SolveError> {
    put(u);
    const kivo_eval::Env env{scratch.vals, scratch.ders, kivo_eval::RuntimeContext::capture(flat.foreign_objects)};
    std::vector<double> f;
    f.reserve(compiled.size());
    for (const CompiledRow* row : compiled) {
      auto v = row->tape.eval(env);
      if (!v.ok()) return err(SolveError(SolveError::Eval{std::move(v).error()}));
      f.push_back(*v);
    }
    // Hands back the full variable vector with the trial values filled in, not just u.
    return newton::StateResidual{scratch.x, std::move(f)};
  };
  // Stays empty unless every row has its symbolic partials.
  newton::NewtonJacobianFn jacobian;
  if (sym_ok)
    jacobian = [&](std::span<const double> u) -> Result<std::optional<std::vector<newton::Triplet>>, SolveError> {
      put(u);
      const kivo_eval::Env env{scratch.vals, scratch.ders, kivo_eval::RuntimeContext::capture(flat.foreign_objects)};
      std::vector<newton::Triplet> out;
      out.reserve(entries.size());
      for (const auto& e : entries) {
        auto v = e.tape->eval(env);
        if (!v.ok()) return err(SolveError(SolveError::Eval{std::move(v).error()}));
        out.push_back({e.row, e.col, *v});
      }
      return std::optional<std::vector<newton::Triplet>>(std::move(out));
    };

  const newton::PatternRows rows(pattern);
  // Up to three attempts. The second repeats the same start with the fourth argument switched to
  // true. The third runs only if the start holds an exact 0, where a partial such as 2x of x²
  // vanishes: {0, 2} becomes {0.001, 2}. If all fail, the error of the first attempt is returned.
  auto first = newton::newton_with(start, residual, rows, false, jacobian, false);
  if (first) return first;
  if (auto second = newton::newton_with(start, residual, rows, true, jacobian, false)) return second;
  if (std::any_of(start.begin(), start.end(), [](double v) { return v == 0.0; })) {
    std::vector<double> nudged = start;
    for (double& v : nudged)
      if (v == 0.0) v = 1e-3;
    if (auto third = newton::newton_with(nudged, residual, rows, true, jacobian, false)) return third;
  }
  return first;
}

}  // namespace

Result<std::vector<double>, SolveError> solve_init_subsystem(const Flat& flat, std::span<const RExpr> eqs,
                                                             std::span<const uint32_t> unknowns,
                                                             std::span<const double> x,
                                                             std::optional<std::span<const double>> derivatives,
                                                             double t) {
  // With nothing to solve for, x comes back as it is and eqs are not evaluated.
  if (unknowns.empty()) return std::vector<double>(x.begin(), x.end());
  if (!unknowns_fit(flat, unknowns, x)) return err(SolveError(SolveError::NotSquare{eqs.size(), x.size()}));
  const auto column = columns_of(flat, unknowns);
  std::vector<CompiledRow> rows;
  rows.reserve(eqs.size());
  for (const RExpr& eq : eqs) rows.push_back(CompiledRow::of(flat, eq, column, unknowns));
  // Pointers are taken only after rows is complete, as a growing vector would move its elements.
  std::vector<const CompiledRow*> view;
  view.reserve(rows.size());
  for (const CompiledRow& r : rows) view.push_back(&r);
  return solve_compiled(flat, view, unknowns, x, derivatives, t);
}

// With variables x (state) and y (algebraic) and the rows der(x) = -x + y and y = 2x, both lists
// hold just index 1. The cache is created empty and is shared by copies of the part.
AlgebraicPart AlgebraicPart::of(const Flat& flat) {
  AlgebraicPart part;
  part.compiled = std::make_shared<Compiled>();
  for (uint32_t k = 0; k < flat.vars.size(); ++k)
    if (flat.vars[k].role == VarRole::Algebraic) part.unknowns.push_back(k);
  for (uint32_t r = 0; r < flat.eqs.size(); ++r)
    if (!has_deriv(flat.eqs[r])) part.rows.push_back(r);
  return part;
}

// Builds a new part each time, so no compiled row carries over between calls; repeated solves
// should pass their own part.
Result<std::vector<double>, SolveError> consistent_algebraic_at(const Flat& flat, std::span<const double> x,
                                                                double t, std::span<const double> pre) {
  return consistent_algebraic_at(flat, AlgebraicPart::of(flat), x, t, pre);
}

Result<std::vector<double>, SolveError> consistent_algebraic_at(const Flat& flat, const AlgebraicPart& part,
                                                                std::span<const double> x, double t,
                                                                std::span<const double> pre) {
  // A part without a cache works on a local one that lasts for this call. Otherwise the cache is
  // filled through the shared pointer even though the part is const.
  AlgebraicPart::Compiled local;
  AlgebraicPart::Compiled& cache = part.compiled ? *part.compiled : local;
  // A differing size marks the flags as not yet filled.
  if (cache.has_pre.size() != part.rows.size()) {
    cache.has_pre.resize(part.rows.size());
    for (std::size_t i = 0; i < part.rows.size(); ++i) cache.has_pre[i] = holds_pre(flat.eqs[part.rows[i]]);
  }
  // Rows with pre() take the values of this instant; the first failing one
  // in row order is reported.
  std::vector<RExpr> substituted(part.rows.size());
  // Substitution comes before the size checks, so a failing pre() is reported even when the system
  // is not square.
  for (std::size_t i = 0; i < part.rows.size(); ++i) {
    if (!cache.has_pre[i]) continue;
    auto sub = env::substitute_pre_at(flat, flat.eqs[part.rows[i]], pre, t);
    if (!sub) return err(std::move(sub).error());
    substituted[i] = std::move(sub).value();
  }
  // Tested before the empty case, so rows without unknowns are an error and not a silent success.
  if (part.rows.size() != part.unknowns.size())
    return err(SolveError(SolveError::NotSquare{part.rows.size(), part.unknowns.size()}));
  if (part.unknowns.empty()) return std::vector<double>(x.begin(), x.end());
  if (!unknowns_fit(flat, part.unknowns, x))
    return err(SolveError(SolveError::NotSquare{part.rows.size(), x.size()}));
  // ready is set last, once the columns and every row free of pre() are in place.
  if (!cache.ready) {
    cache.column = columns_of(flat, part.unknowns);
    cache.rows.assign(part.rows.size(), std::nullopt);
    for (std::size_t i = 0; i < part.rows.size(); ++i) {
      if (cache.has_pre[i]) continue;
      cache.rows[i] = CompiledRow::of(flat, flat.eqs[part.rows[i]], cache.column, part.unknowns);
      ++cache.compilations;
    }
    cache.ready = true;
  }
  // Sized up front so that the pointers in view stay valid. With pre() in row 1 of 3, view takes
  // rows 0 and 2 from the cache and row 1 from fresh.
  std::vector<std::optional<CompiledRow>> fresh(part.rows.size());
  std::vector<const CompiledRow*> view(part.rows.size());
  for (std::size_t i = 0; i < part.rows.size(); ++i) {
    if (!cache.rows[i]) {
      fresh[i] = CompiledRow::of(flat, substituted[i], cache.column, part.unknowns);
      view[i] = &*fresh[i];
    } else {
      view[i] = &*cache.rows[i];
    }
  }
  // No derivatives are passed, because the part's rows were chosen for having none.
  return solve_compiled(flat, view, part.unknowns, x, std::nullopt, t);
}

// x is both the start point and the source of the pre() values, at time 0.
Result<std::vector<double>, SolveError> consistent_algebraic_init(const Flat& flat, std::span<const double> x) {
  return consistent_algebraic_at(flat, x, 0.0, x);
}

Result<std::vector<double>, SolveError> consistent_algebraic_event_at(const Flat& flat,
                                                                      std::span<const double> before,
                                                                      std::span<const double> after,
                                                                      std::span<const double> guess, double t,
                                                                      std::span<const double> pre) {
  std::vector<double> y(after.begin(), after.end());
  KIVO_TRY(consistent_algebraic_event_into(flat, AlgebraicPart::of(flat), before, y, guess, t, pre));
  return y;
}

// `after` is assigned only from a solve that succeeded, so on an error it still holds the values
// passed in.
Result<void, SolveError> consistent_algebraic_event_into(const Flat& flat, const AlgebraicPart& part,
                                                         std::span<const double> before, std::vector<double>& after,
                                                         std::span<const double> guess, double t,
                                                         std::span<const double> pre) {
  if (before.size() != after.size() || after.size() != guess.size())
    return err(SolveError(SolveError::NotSquare{before.size(), after.size()}));
  // No algebraic unknown and no derivative-free row: the re-solve would hand
  // back `after` unchanged.
  if (part.empty()) return {};
  // Only discrete and state changes decide how many solves follow; a changed algebraic value sets
  // neither flag.
  bool discrete = false, state = false;
  for (std::size_t k = 0; k < flat.vars.size() && k < before.size(); ++k) {
    const double d = before[k] - after[k];
    if (d == 0.0) continue;  // NaN differences count as changes
    if (flat.vars[k].role == VarRole::Discrete) discrete = true;
    if (flat.vars[k].role == VarRole::State) state = true;
  }
  // Every read of before, guess and pre happens before `after` is written,
  // so the spans may alias it.
  if (!discrete || state) {
    auto only = consistent_algebraic_at(flat, part, after, t, pre);
    if (!only) return err(std::move(only).error());
    after = std::move(*only);
    return {};
  }
  // Only discrete values jumped, so two candidates are computed: one started from `after`, one
  // from the guess.
  auto first = consistent_algebraic_at(flat, part, after, t, pre);
  if (!first) return err(std::move(first).error());
  // Only the algebraic unknowns come from the guess; states and discrete values keep their values
  // after the event.
  std::vector<double> from_guess(after.begin(), after.end());
  for (uint32_t k : part.unknowns)
    if (k < from_guess.size()) from_guess[k] = guess[k];
  auto second = consistent_algebraic_at(flat, part, from_guess, t, pre);
  // A failed second solve is no error, as the first already gave a consistent result.
  if (!second) {
    after = std::move(*first);
    return {};
  }
  // The largest absolute difference from the guess over the algebraic unknowns. For a guess of 1,
  // a first root of -2 lies at 3 and a second root of 2 at 1, so the second is taken; a tie also
  // goes to the second.
  auto distance = [&](const std::vector<double>& s) {
    double m = 0.0;
    for (uint32_t k : part.unknowns)
      if (k < s.size()) {
        const double d = std::abs(s[k] - guess[k]);
        if (d > m) m = d;
      }
    return m;
  };
  after = distance(*second) <= distance(*first) ? std::move(*second) : std::move(*first);
  return {};
}

}  // namespace kivo_solve::solve::init
