/*
 * Differentiates model expressions symbolically and compiles the partials that do not vanish into
 * tapes. For the residual rows, map_rexpr_leaves first swaps states and their derivatives for
 * placeholder symbols, so that a derivative can be differentiated against like a plain symbol, and
 * swaps them back before compiling. The state Jacobian works on expressions free of derivatives
 * and skips that detour. Residual rows may be handled on several threads, with their results
 * gathered in row order afterwards.
 */
#include "kivo_solve/solve/rhs_jac.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "kivo_core/tuning.hpp"
#include "kivo_flat/diff/presence.hpp"
#include "kivo_flat/diff/row.hpp"
#include "kivo_numeric/par.hpp"

namespace kivo_solve::solve::rhs_jac {

namespace {

using kivo_core::rexpr::Const;
using kivo_core::rexpr::Der;
using kivo_core::rexpr::Sym;

// Placeholder symbols start this far above the end of the symbol table.
constexpr uint64_t kPlaceholderGap = 16;

// Recognises a literal constant, so an expression that merely evaluates to 0 at run time still
// gets a tape.
bool is_zero_const(const RExpr& e) {
  const auto* c = e.get_if<Const>();
  return c != nullptr && c->value == 0.0;
}

// The simplified partial compiled into a tape, or nothing when it is zero.
std::optional<EvalTape> compile_nonzero(const RExpr& partial,
                                        const std::function<std::optional<RExpr>(const RExpr&)>* restore) {
  // Simplifying has to precede the zero test: the partial of 0*x + w by x is an expression first
  // and becomes the constant 0 here.
  RExpr simple = partial.simplify();
  if (is_zero_const(simple)) return std::nullopt;
  if (restore != nullptr) {
    auto back = map_rexpr_leaves(simple, *restore);
    // The reverse map accepts every leaf.
    if (!back) return std::nullopt;
    simple = std::move(*back);
  }
  return EvalTape::compile(simple);
}

}  // namespace

std::optional<RExpr> map_rexpr_leaves(const RExpr& e,
                                      const std::function<std::optional<RExpr>(const RExpr&)>& leaf) {
  bool failed = false;
  auto out = kivo_core::rexpr::map_postorder<RExpr>(e, [&](const RExpr& node, std::span<RExpr> kids) -> RExpr {
    // Once a leaf has failed, further nodes get an empty expression without another call of leaf.
    // The tree made from them is thrown away below.
    if (failed) return RExpr();
    if (node.is_leaf()) {
      auto r = leaf(node);
      if (!r) {
        failed = true;
        return RExpr();
      }
      return std::move(*r);
    }
    return kivo_core::rexpr::with_children(node, kids);
  });
  if (failed) return std::nullopt;
  return out;
}

std::optional<std::vector<JacTape>> build_explicit_jac_tapes(const Flat& flat, std::span<const std::size_t> algebraics,
                                                             std::span<const std::size_t> states,
                                                             std::span<const std::vector<std::size_t>> incidence) {
  const std::size_t n_a = algebraics.size();
  const std::size_t n_x = states.size();
  // No unknowns means an empty Jacobian, which the caller can tell apart from one that could not
  // be built.
  if (n_a + n_x == 0) return std::vector<JacTape>{};
  const uint64_t n_sym = flat.symbols.size();
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  // The sums are made in 64 bits and checked before the casts to uint32_t below, which would
  // otherwise wrap and let a placeholder collide with a real symbol.
  if (n_sym + kPlaceholderGap > kMax || n_x > kMax) return std::nullopt;
  const uint64_t base = n_sym + kPlaceholderGap;
  // Every placeholder must itself fit a symbol identifier.
  if (base + 2 * static_cast<uint64_t>(n_x) > kMax + 1) return std::nullopt;

  std::unordered_map<SymId, std::size_t> state_pos;
  state_pos.reserve(n_x);
  for (std::size_t k = 0; k < n_x; ++k) state_pos.emplace(flat.vars[states[k]].sym, k);
  // With 10 symbols and 2 states, base is 26: the state values get 26 and 27, their derivatives 28
  // and 29.
  auto state_ph = [&](std::size_t k) { return SymId(static_cast<uint32_t>(base + k)); };
  auto deriv_ph = [&](std::size_t k) { return SymId(static_cast<uint32_t>(base + n_x + k)); };

  std::vector<SymId> cols;
  cols.reserve(n_a + n_x);
  std::unordered_set<SymId> seen;
  for (std::size_t i : algebraics) {
    const SymId s = flat.vars[i].sym;
    // Two algebraic unknowns with one symbol would yield two columns that cannot be told apart, so
    // no Jacobian is built.
    if (!seen.insert(s).second) return std::nullopt;
    cols.push_back(s);
  }
  // Only the derivative placeholders become columns. The state-value placeholders act as constants
  // in the differentiation.
  for (std::size_t k = 0; k < n_x; ++k) cols.push_back(deriv_ph(k));

  const std::function<std::optional<RExpr>(const RExpr&)> forward = [&](const RExpr& leaf) -> std::optional<RExpr> {
    if (const auto* s = leaf.get_if<Sym>()) {
      auto it = state_pos.find(s->sym);
      // Value and derivative of a state become two unrelated symbols. In Der(x)*x the partial by
      // the derivative is then simply the placeholder of x.
      if (it != state_pos.end()) return RExpr::sym(state_ph(it->second));
      return leaf;
    }
    if (const auto* d = leaf.get_if<Der>()) {
      auto it = state_pos.find(d->sym);
      // A derivative of something other than a state, or of an order other than 1, has no column,
      // so the row and with it the whole build is given up.
      if (it == state_pos.end() || d->order != 1) return std::nullopt;
      return RExpr::sym(deriv_ph(it->second));
    }
    return leaf;
  };
  const std::function<std::optional<RExpr>(const RExpr&)> reverse = [&](const RExpr& leaf) -> std::optional<RExpr> {
    const auto* s = leaf.get_if<Sym>();
    if (s == nullptr || s->sym.index() < base) return leaf;
    const uint64_t p = s->sym.index() - base;
    // Undoes the numbering above: with base 26 and 2 states, symbol 27 gives p = 1 and the value
    // of state 1, while 29 gives p = 3 and the derivative of state 1.
    if (p < n_x) return RExpr::sym(flat.vars[states[p]].sym);
    if (p < 2 * static_cast<uint64_t>(n_x)) return RExpr::der(flat.vars[states[p - n_x]].sym, 1);
    return leaf;
  };

  // Each row is differentiated only with respect to its incident columns: a
  // partial with respect to one symbol does not depend on the others, and
  // this keeps the work proportional to the pattern. Rows are independent,
  // so large models differentiate them on several threads; each row's
  // entries come back in row order, as one pass would make them.
  struct RowEntries {
    bool ok = true;
    std::vector<JacTape> entries;
  };
  const std::size_t rows = flat.eqs.size();
  auto per_row = kivo_numeric::par::par_map_min(rows, kivo_core::tuning::PAR_DIFF_MIN, [&](std::size_t row) {
    RowEntries out;
    auto mapped = map_rexpr_leaves(flat.eqs[row], forward);
    if (!mapped) {
      out.ok = false;
      return out;
    }
    // Placed after the mapping, so a row without an incidence list adds no entries but can still
    // fail on an unsupported derivative.
    if (row >= incidence.size()) return out;
    std::vector<SymId> row_cols;
    row_cols.reserve(incidence[row].size());
    for (std::size_t col : incidence[row]) {
      if (col >= cols.size()) {
        out.ok = false;
        return out;
      }
      row_cols.push_back(cols[col]);
    }
    const auto partials = kivo_flat::diff::partial::partials_row(*mapped, row_cols, 0.0);
    for (std::size_t i = 0; i < row_cols.size(); ++i) {
      // Partials are matched to row_cols by position. One that is missing would leave a hole in
      // the Jacobian, so the row is marked as failed instead of being shortened.
      if (i >= partials.size() || !partials[i]) {
        out.ok = false;
        return out;
      }
      auto tape = compile_nonzero(*partials[i], &reverse);
      if (tape) out.entries.push_back(JacTape{row, incidence[row][i], std::move(*tape)});
    }
    return out;
  });
  std::size_t total = 0;
  // Workers can only mark their own row, so the decision for the whole model is made here, before
  // any entry is moved.
  for (const RowEntries& r : per_row) {
    if (!r.ok) return std::nullopt;
    total += r.entries.size();
  }
  std::vector<JacTape> out;
  out.reserve(total);
  for (RowEntries& r : per_row)
    for (JacTape& e : r.entries) out.push_back(std::move(e));
  return out;
}

std::optional<StateJacTapes> build_direct_state_jac_tapes(const Flat& flat, std::span<const std::size_t> states,
                                                          std::span<const RExpr> rhs) {
  const std::size_t n_x = states.size();
  std::vector<SymId> cols;
  cols.reserve(n_x);
  std::unordered_map<SymId, std::size_t> state_pos;
  state_pos.reserve(n_x);
  for (std::size_t k = 0; k < n_x; ++k) {
    cols.push_back(flat.vars[states[k]].sym);
    state_pos.emplace(flat.vars[states[k]].sym, k);
  }

  StateJacTapes out;
  std::vector<std::size_t> used;
  std::vector<SymId> used_syms;
  for (std::size_t row = 0; row < rhs.size(); ++row) {
    const RExpr& f = rhs[row];
    // The columns below cover state values alone, so a dependence that runs through a derivative
    // would be lost.
    if (kivo_flat::diff::has_deriv(f)) return std::nullopt;
    used.clear();
    f.for_each_sym([&](SymId s) {
      auto it = state_pos.find(s);
      if (it != state_pos.end()) used.push_back(it->second);
    });
    // An expression such as x' = 3 mentions no state and leaves its Jacobian row empty.
    if (used.empty()) continue;
    // A state may be reported more than once: x*y + x can give 0, 1, 0, which becomes {0, 1}. The
    // sort also puts the entries of a row in ascending column order.
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    // Only the states the expression mentions are differentiated.
    used_syms.clear();
    for (std::size_t col : used) used_syms.push_back(cols[col]);
    const auto partials = kivo_flat::diff::partial::partials_row(f, used_syms, 0.0);
    for (std::size_t i = 0; i < used.size(); ++i) {
      if (i >= partials.size() || !partials[i]) return std::nullopt;
      auto tape = compile_nonzero(*partials[i], nullptr);
      // A zero partial is left out of tapes and pattern alike, which keeps the two lists in step.
      if (!tape) continue;
      out.tapes.push_back(JacTape{row, used[i], std::move(*tape)});
      out.pattern.emplace_back(row, used[i]);
    }
  }
  return out;
}

}  // namespace kivo_solve::solve::rhs_jac
