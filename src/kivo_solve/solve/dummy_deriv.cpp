/*
 * Reduces a differential-algebraic system to first order by the dummy derivative method, starting
 * from a finished Pantelides analysis. The hidden constraints are appended to the flat equations,
 * and their partials by the first derivatives are compiled once and then evaluated at a given
 * point. Pivoting on that matrix picks one derivative per constraint, and each picked derivative
 * becomes an algebraic unknown of a new flat system. The steps share FirstOrderExpanded: matrix
 * columns follow diff_cols, and the selected numbers are positions in its unknowns.
 */
#include "kivo_solve/solve/dummy_deriv.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "kivo_eval/eval.hpp"

namespace kivo_solve::solve::pantelides {

using kivo_flat::flat::types::VarInfo;
using kivo_flat::flat::types::VarRole;

kivo_core::Result<FirstOrderExpanded, PantelidesError> build_first_order_expanded(const Flat& flat,
                                                                                 const PantelidesResult& analysis) {
  // Right-hand sides of the explicit first-order equations, the first per
  // symbol, taken in ascending symbol order so the expressions built below
  // do not depend on the order of the equations.
  std::vector<std::pair<SymId, RExpr>> rhs;
  {
    std::unordered_set<SymId> seen;
    for (const RExpr& eq : flat.eqs) {
      auto ode = extract_explicit_ode(eq);
      if (ode && seen.insert(ode->first).second) rhs.push_back(std::move(*ode));
    }
    std::sort(rhs.begin(), rhs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  // The highest derivative order that occurs, or 1 without unknowns; below 2 there is nothing to
  // expand.
  uint64_t m = 1;
  if (!analysis.var_max_order.empty())
    m = *std::max_element(analysis.var_max_order.begin(), analysis.var_max_order.end());

  const UnknownSet unknowns(analysis.unknown_syms.begin(), analysis.unknown_syms.end());
  // Holds the derivatives of order 2 and up, keyed by symbol and order, obtained by
  // differentiating the symbol's right-hand side again and again. With x' = v, the entry for (x,
  // 2) is the first derivative of v.
  DerivMap higher;
  if (m >= 2) {
    for (const auto& [x, f] : rhs) {
      RExpr c = f;
      for (uint64_t k = 2; k <= m; ++k) {
        auto d = diff_time_inner(c, unknowns, flat.time);
        if (!d.ok()) return kivo_core::err(std::move(d).error());
        // Entries found earlier are substituted at once, so each step differentiates an expression
        // that is already reduced as far as the map allows.
        c = substitute_derivs(d->simplify(), higher).simplify();
        higher.insert_or_assign({x, uint32_t(k)}, c);
      }
    }
  }

  FirstOrderExpanded fo;
  fo.unknowns = analysis.unknowns;
  fo.unknown_syms = analysis.unknown_syms;
  fo.eqs = flat.eqs;
  // Rows from this index on are the appended constraints; the loop that builds the partials relies
  // on it.
  fo.base_eq_count = flat.eqs.size();
  // A constraint of level 2 or more is brought to first order: where it
  // held a higher derivative of x, the first derivative of x that comes
  // with it is replaced by x's right-hand side. Only those symbols: the
  // first derivatives of the others are what the dummy selection chooses
  // among (replacing them all would leave the acceleration constraint of
  // an explicit pendulum without any derivative).
  std::unordered_map<SymId, const RExpr*> rhs_of;
  // The map points into rhs, which must not change from here on.
  for (const auto& [x, f] : rhs) rhs_of.emplace(x, &f);
  for (const HiddenConstraint& h : analysis.hidden) {
    if (h.level == 0) continue;
    RExpr e = substitute_derivs(h.equation, higher).simplify();
    if (h.level >= 2) {
      DerivMap first_order;
      // The original constraint is searched, not e, because the substitution above has already
      // removed the higher derivatives that are being looked for.
      h.equation.for_each_deriv([&](SymId x, uint32_t k) {
        auto it = rhs_of.find(x);
        if (k >= 2 && it != rhs_of.end() && higher.count({x, k}) != 0) first_order.try_emplace({x, 1}, *it->second);
      });
      e = substitute_derivs(e, first_order).simplify();
    }
    fo.eqs.push_back(std::move(e));
  }

  PositionMap positions;
  for (std::size_t i = 0; i < fo.unknown_syms.size(); ++i) positions.emplace(fo.unknown_syms[i], i);
  // Marks unknowns whose derivative occurs anywhere, including only in an appended constraint, so
  // the scan has to follow the loop above. Collecting by position leaves diff_cols ascending and
  // free of duplicates.
  std::vector<char> flagged(fo.unknown_syms.size(), 0);
  for (const RExpr& e : fo.eqs) {
    e.for_each_deriv([&](SymId s, uint32_t) {
      auto it = positions.find(s);
      if (it != positions.end()) flagged[it->second] = 1;
    });
  }
  for (std::size_t i = 0; i < flagged.size(); ++i)
    if (flagged[i]) fo.diff_cols.push_back(i);

  for (std::size_t r = fo.base_eq_count; r < fo.eqs.size(); ++r) {
    std::vector<std::optional<kivo_eval::tape::EvalTape>>& row = fo.constraint_partials.emplace_back();
    row.reserve(fo.diff_cols.size());
    for (std::size_t c : fo.diff_cols) {
      const RExpr p = partial_wrt_deriv1(fo.eqs[r], fo.unknown_syms[c]).simplify();
      // A partial that simplifies to zero gets no tape; evaluation then leaves its entry at 0.
      if (is_zero(p))
        row.emplace_back(std::nullopt);
      else
        row.emplace_back(kivo_eval::tape::EvalTape::compile(p));
    }
  }
  return fo;
}

DummyJacobian eval_dummy_jacobian(const Flat& flat, const FirstOrderExpanded& fo, double t,
                                  std::span<const double> u, std::span<const double> du) {
  const std::size_t n_syms = flat.symbols.size();
  // These arrays are indexed by symbol, whereas u and du are indexed by position in fo.unknowns;
  // the loop below translates between the two.
  std::vector<double> values(n_syms, 0.0), derivs(n_syms, 0.0);
  for (const auto& [sym, value] : flat.params) values[sym.index()] = value;
  if (flat.time) values[flat.time->index()] = t;
  for (std::size_t j = 0; j < fo.unknowns.size(); ++j) {
    const SymId s = flat.vars[fo.unknowns[j]].sym;
    values[s.index()] = u[j];
    derivs[s.index()] = du[j];
  }
  for (const VarInfo& v : flat.vars)
    if (v.role == VarRole::Discrete) values[v.sym.index()] = v.start;

  const kivo_eval::Env env{values, derivs, kivo_eval::RuntimeContext::capture(flat.foreign_objects)};
  kivo_eval::tape::TapeScratch scratch;
  DummyJacobian out;
  out.reserve(fo.constraint_partials.size());
  for (const auto& tapes : fo.constraint_partials) {
    std::vector<double>& row = out.emplace_back(tapes.size(), 0.0);
    for (std::size_t c = 0; c < tapes.size(); ++c) {
      double value = 0.0;
      // An entry without a tape, or whose tape does not run, stays 0, and a zero cannot become a
      // pivot.
      if (tapes[c] && scratch.try_run(*tapes[c], env, value)) row[c] = value;
    }
  }
  return out;
}

// Gaussian elimination with full pivoting on a copy of the matrix. For the single row {2, 5} the
// pivot is 5, so the second candidate is returned. Candidates must be in the column order of the
// rows.
kivo_core::Result<std::vector<std::size_t>, PantelidesError> select_dummy_columns(
    const DummyJacobian& rows, std::span<const std::size_t> candidates) {
  const std::size_t m = rows.size(), n = candidates.size();
  if (m == 0) return std::vector<std::size_t>{};
  // Each constraint needs a column of its own, so fewer columns than rows cannot work.
  if (n < m) return kivo_core::err(PantelidesError{PantelidesError::DummyRankDeficient{m, m, n}});
  DummyJacobian a = rows;
  std::vector<std::size_t> perm(n);
  for (std::size_t j = 0; j < n; ++j) perm[j] = j;
  for (std::size_t g = 0; g < m; ++g) {
    double best = 0.0;
    std::size_t pr = g, pc = g;
    for (std::size_t r = g; r < m; ++r) {
      for (std::size_t c = g; c < n; ++c) {
        const double v = std::fabs(a[r][c]);
        // The strict comparison also passes over NaN entries, which compare false.
        if (v > best) {
          best = v;
          pr = r;
          pc = c;
        }
      }
    }
    if (best <= 1e-13) return kivo_core::err(PantelidesError{PantelidesError::DummyRankDeficient{g + 1, m, g}});
    std::swap(a[g], a[pr]);
    if (pc != g) {
      // Whole columns are swapped, finished rows included, and perm records which original column
      // now stands at each place. Row swaps need no record, since only columns are returned.
      for (std::vector<double>& row : a) std::swap(row[g], row[pc]);
      std::swap(perm[g], perm[pc]);
    }
    for (std::size_t l = g + 1; l < m; ++l) {
      const double f = a[l][g] / a[g][g];
      a[l][g] = 0.0;
      for (std::size_t c = g + 1; c < n; ++c) a[l][c] -= f * a[g][c];
    }
  }
  std::vector<std::size_t> selection;
  selection.reserve(m);
  for (std::size_t g = 0; g < m; ++g) selection.push_back(candidates[perm[g]]);
  // Sorted so that the result does not depend on the order in which pivots were found.
  std::sort(selection.begin(), selection.end());
  return selection;
}

DummyReducedFlat materialize_dummy_flat(const Flat& flat, const FirstOrderExpanded& fo,
                                        std::span<const std::size_t> selection) {
  DummyReducedFlat out{flat, {}};
  Flat& f = out.flat;
  std::vector<char> selected(fo.unknowns.size(), 0), differentiated(fo.unknowns.size(), 0);
  for (std::size_t s : selection) selected[s] = 1;
  for (std::size_t c : fo.diff_cols) differentiated[c] = 1;
  // An unknown stays a state only if its derivative occurs and was not picked. A picked one turns
  // algebraic because its derivative becomes a separate unknown.
  for (std::size_t i = 0; i < fo.unknowns.size(); ++i)
    f.vars[fo.unknowns[i]].role = selected[i] || !differentiated[i] ? VarRole::Algebraic : VarRole::State;

  DerivMap dummies;
  for (std::size_t s : selection) {
    const SymId x = fo.unknown_syms[s];
    std::vector<std::string> path = f.symbols.path(x);
    // A symbol without a path gets a name made from its number, so the new name still has a stem;
    // x otherwise yields x.dd1.
    if (path.empty()) path.push_back(fmt::format("v{}", x.value));
    path.push_back("dd1");
    const SymId d = f.symbols.intern(std::move(path));
    out.dummy_vars.push_back(f.vars.size());
    f.vars.push_back(VarInfo{d, VarRole::Algebraic, 0.0});
    dummies.insert_or_assign({x, 1}, RExpr::sym(d));
  }
  f.eqs.clear();
  f.eqs.reserve(fo.eqs.size());
  // The replacement covers the base equations as well as the constraints, so one dummy stands for
  // the same derivative throughout.
  for (const RExpr& e : fo.eqs) f.eqs.push_back(substitute_derivs(e, dummies).simplify());
  // The copy of flat still held the folded equations of the old system, so they are replaced along
  // with eqs.
  f.folded_eqs = f.eqs;
  return out;
}

}  // namespace kivo_solve::solve::pantelides
