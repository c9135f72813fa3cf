/*
 * Linearises a flat model at its steady equilibrium and turns the result into a state matrix, its
 * eigenvalues and its modes. `analyze` drives the work: it turns away models it cannot handle,
 * solves for the equilibrium, splits the reduced rows and free columns into differential and
 * algebraic parts, evaluates the Jacobian symbolically or through `fd_jacobian`, and eliminates
 * the algebraic unknowns with `lu_solve`. The order of its checks matters, because later steps
 * index with the positions and counts that earlier ones have established. Evaluations at the
 * equilibrium share the environment built by `eq_env`, two dense vectors indexed by symbol.
 * Failures come back as one ModalError, whose kind selects the message around the detail.
 */
#include "kivo_engine/modal/modal.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "kivo_engine/modal/eig.hpp"
#include "kivo_engine/modal/modes.hpp"
#include "kivo_eval/eval.hpp"
#include "kivo_core/num_text.hpp"
#include "kivo_flat/diff/partial.hpp"
#include "kivo_solve/solve/causal.hpp"
#include "kivo_solve/solve/steady.hpp"
#include "kivo_structure/causal.hpp"
#include "kivo_structure/lowering.hpp"

namespace kivo_engine::modal::modal {

namespace {

using kivo_core::RExpr;
using kivo_core::SymId;
using kivo_flat::flat::types::VarRole;
using kivo_solve::solve::SolveError;
using kivo_solve::solve::symbolic::SymJacStructure;

ModalError error(ModalError::Kind kind, std::string detail = {}) { return ModalError{kind, std::move(detail)}; }

// The symbols s of every Der(s, 1) in the row (opaque derivatives and higher
// orders are not collected), sorted by identifier, repeats removed.
std::vector<SymId> first_order_derivatives(const RExpr& row) {
  std::vector<SymId> out;
  // An explicit stack replaces recursion, so a deeply nested row cannot exhaust the call stack.
  // The pointers refer into `row`, which outlives the walk.
  std::vector<const RExpr*> stack{&row};
  while (!stack.empty()) {
    const RExpr* e = stack.back();
    stack.pop_back();
    if (const auto* d = e->get_if<kivo_core::rexpr::Der>()) {
      if (d->order == 1) out.push_back(d->sym);
      // A derivative node ends its branch whatever its order, so nothing below it is collected.
      continue;
    }
    if (e->is_leaf()) continue;
    for (std::size_t i = 0; i < e->arity(); ++i) stack.push_back(&kivo_core::rexpr::child_at(*e, i));
  }
  // std::unique removes only adjacent repeats, so the sort has to come first. A row such as Der(x)
  // + 2·Der(x) then yields one entry, and `analyze` counts distinct states rather than
  // occurrences.
  std::sort(out.begin(), out.end(), [](SymId a, SymId b) { return a.index() < b.index(); });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The row with every Der(s, 1) replaced by the plain symbol `slot`, so that
// the rate of s can be differentiated like any other symbol.
RExpr with_rate_as_symbol(const RExpr& row, SymId s, SymId slot) {
  // Children arrive already rewritten, so a Der(s, 1) nested inside a product or call is replaced
  // too. Derivatives of other symbols, and other orders of s, pass through unchanged.
  return kivo_core::rexpr::map_postorder<RExpr>(row, [&](const RExpr& node, std::span<RExpr> kids) -> RExpr {
    if (const auto* d = node.get_if<kivo_core::rexpr::Der>(); d && d->sym == s && d->order == 1) {
      return RExpr::sym(slot);
    }
    return kivo_core::rexpr::with_children(node, kids);
  });
}

// ∂F/∂Der(s) of a differential row at the equilibrium (values by symbol, the
// rate of s at 0 in the slot one past the symbol table). The linearised row
// reads c·δDer(s) + Fx·δx + Fy·δy = 0, so the rate is defined only when c is
// a finite non-zero number that does not itself vary with the rate.
kivo_core::Result<double, std::string> rate_coefficient(const Flat& flat, const RExpr& row, SymId s,
                                                        std::vector<double>& values,
                                                        std::span<const double> derivs) {
  // The first index past the symbol table belongs to no existing symbol, so the slot cannot clash
  // with one. This relies on `values` holding exactly one entry per symbol on entry, as `eq_env`
  // returns it; the value pushed below then lands at the slot's index.
  const SymId slot(static_cast<uint32_t>(flat.symbols.size()));
  const std::string name = flat.symbols.dotted(s);
  const RExpr rate_row = with_rate_as_symbol(row, s, slot);
  // For a row C·Der(vc) − i the rewritten form is C·slot − i, and its partial by the slot is C.
  const std::optional<RExpr> coeff = kivo_flat::diff::partial::partial_in(rate_row, slot, 0.0);
  if (!coeff) {
    return kivo_core::err(
        fmt::format("∂F/∂Der({}) has no symbolic form (the rate enters a function without a derivative rule)", name));
  }
  // The test looks for the symbol, not at numbers: Der(x)² + Der(x) + x gives 2·slot + 1, which
  // evaluates to a harmless looking 1 at rate 0 and would pass the value check further down.
  bool varies = false;
  coeff->for_each_sym([&](SymId u) { varies = varies || u == slot; });
  if (varies) {
    return kivo_core::err(fmt::format(
        "∂F/∂Der({}) is not constant: it varies with the rate itself, so the row does not define one linear ODE",
        name));
  }
  // The environment is built after the push so that it covers the slot.
  values.push_back(0.0);
  const kivo_eval::Env env{values, derivs, kivo_eval::RuntimeContext::capture(flat.foreign_objects)};
  auto v = kivo_eval::eval(*coeff, env);
  // Dropped before any return below, because the caller passes the same vector for the next
  // differential row and the slot index depends on its size.
  values.pop_back();
  if (!v.ok()) {
    return kivo_core::err(fmt::format("∂F/∂Der({}) cannot be evaluated: {}", name, kivo_eval::render(v.error())));
  }
  // `analyze` divides by this number when it forms the state matrix, so zero of either sign, NaN
  // and infinities are turned away here.
  if (*v == 0.0 || !std::isfinite(*v)) {
    return kivo_core::err(fmt::format(
        "∂F/∂Der({}) = {} at the equilibrium, so the row does not define the rate of `{}`", name,
        kivo_core::number_text(*v), name));
  }
  return *v;
}

// The total order of 64-bit floats as a signed key: −NaN < −∞ < … < −0.0 <
// +0.0 < … < +∞ < +NaN.
int64_t total_order_key(double v) {
  // The arithmetic shift gives 0 for a clear sign bit and all ones for a set one; the unsigned
  // shift by one then clears the top bit of that mask. Non-negative values keep their bits, while
  // negative ones have all but the sign flipped, which reverses their order, since a larger
  // magnitude has larger bits. So +0.0 maps to 0 and −0.0 to −1. Unlike `<` on doubles, the key
  // also orders NaN consistently, as sorting requires.
  const int64_t bits = std::bit_cast<int64_t>(v);
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

// First position in vars of every symbol; −1 where the symbol is no unknown.
std::vector<int64_t> var_positions(const Flat& flat) {
  std::vector<int64_t> pos(flat.symbols.size(), -1);
  // Walking from the end lets the earliest position overwrite later ones: a symbol listed at 2 and
  // 5 ends up with 2. The condition tests before it decrements, so the unsigned index is fine with
  // no variables at all.
  for (std::size_t i = flat.vars.size(); i-- > 0;) {
    const uint32_t s = flat.vars[i].sym.index();
    if (s < pos.size()) pos[s] = static_cast<int64_t>(i);
  }
  return pos;
}

// A symbol beyond the table gets the same −1 as one that is no unknown, so callers need a single
// test.
int64_t position_of(const std::vector<int64_t>& pos, SymId s) {
  return s.index() < pos.size() ? pos[s.index()] : -1;
}

}  // namespace

// There is no default case, so a kind added to the enum needs its own message here; without one
// the text would be empty. NoStates ignores `detail`.
std::string ModalError::text() const {
  switch (kind) {
    case Kind::NoStates:
      return "modal: the model has no state variables (`role=\"state\"`) — a DAE with no differential states has no "
             "A matrix; add a state or use `kivo solve`";
    case Kind::IndexReduction:
      return fmt::format(
          "modal: the model needs index reduction (Pantelides / dummy derivatives) — the MVP supports index-1 RMS "
          "models only; the reduced variable order would not match the flat equations ({})",
          detail);
    case Kind::Partition:
      return fmt::format("modal: state/algebraic partition is not square: {}", detail);
    case Kind::SingularAlgebraic:
      return fmt::format("modal: singular algebraic block ∂F/∂y at the equilibrium: {}", detail);
    case Kind::Steady:
      return fmt::format("modal: steady-state equilibrium failed: {}", detail);
    case Kind::Eval:
      return fmt::format("modal: Jacobian evaluation failed: {}", detail);
    case Kind::Eigen:
      return fmt::format("modal: eigenvalue computation failed: {}", detail);
    case Kind::Mode:
      return fmt::format("modal: mode shape computation failed: {}", detail);
    case Kind::RateCoefficient:
      return fmt::format("modal: a differential row does not define its state's rate: {}", detail);
  }
  return {};
}

std::pair<std::vector<double>, std::vector<double>> eq_env(const Flat& flat, const std::vector<double>& x) {
  std::vector<double> values(flat.symbols.size(), 0.0);
  std::vector<double> derivs(flat.symbols.size(), 0.0);
  for (const auto& [sym, value] : flat.params) {
    if (sym.index() < values.size()) values[sym.index()] = value;
  }
  // The shorter length bounds the copy. Unknowns without an entry in x keep their parameter value
  // or 0, and surplus entries are ignored.
  const std::size_t n = std::min(x.size(), flat.vars.size());
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t s = flat.vars[i].sym.index();
    if (s < values.size()) values[s] = x[i];
  }
  // Written last, so time reads 0 even if its symbol also occurs among the parameters or unknowns.
  if (flat.time && flat.time->index() < values.size()) values[flat.time->index()] = 0.0;
  return {std::move(values), std::move(derivs)};
}

// Entry [r][c] is the slope of reduced row r by free column c. Derivative values stay 0 on both
// sides of the difference, so the matrix holds no information about the rates; `rate_coefficient`
// supplies that separately.
kivo_core::Result<Matrix, ModalError> fd_jacobian(const Flat& flat, const SymJacStructure& structure,
                                                  const std::vector<double>& x) {
  const std::size_t nrows = structure.rows.size();
  Matrix j(nrows, std::vector<double>(structure.cols.size(), 0.0));
  const std::vector<int64_t> pos = var_positions(flat);
  for (std::size_t c = 0; c < structure.cols.size(); ++c) {
    const SymId col = structure.cols[c];
    // x follows the order of `flat.vars`, not that of the columns, so each column is translated to
    // its variable's position before x is disturbed.
    const int64_t i = position_of(pos, col);
    if (i < 0 || static_cast<std::size_t>(i) >= x.size()) {
      return kivo_core::err(error(ModalError::Kind::Eval,
                                  fmt::format("free unknown `{}` not in vars", flat.symbols.dotted(col))));
    }
    // The added 1 keeps the step above zero near the origin, while large values get a proportional
    // one: x = 0 gives 1e-6 and x = 999 gives 1e-3.
    const double h = (std::abs(x[i]) + 1.0) * 1e-6;
    std::vector<double> xp = x, xm = x;
    xp[i] = x[i] + h;
    xm[i] = x[i] - h;
    const auto [vp, dp] = eq_env(flat, xp);
    const auto [vm, dm] = eq_env(flat, xm);
    const kivo_eval::Env env_p{vp, dp, kivo_eval::RuntimeContext::capture(flat.foreign_objects)};
    const kivo_eval::Env env_m{vm, dm, kivo_eval::RuntimeContext::capture(flat.foreign_objects)};
    for (std::size_t r = 0; r < nrows; ++r) {
      auto plus = kivo_eval::eval(structure.rows[r], env_p);
      if (!plus.ok()) {
        return kivo_core::err(error(ModalError::Kind::Eval,
                                    fmt::format("finite-difference row {}: {}", r, kivo_eval::render(plus.error()))));
      }
      auto minus = kivo_eval::eval(structure.rows[r], env_m);
      if (!minus.ok()) {
        return kivo_core::err(error(
            ModalError::Kind::Eval, fmt::format("finite-difference row {}: {}", r, kivo_eval::render(minus.error()))));
      }
      // The difference spans two steps, hence h + h. For 3·u at u = 0 it is (3e-6 + 3e-6) / 2e-6 =
      // 3. Terms of second order cancel between the two sides.
      j[r][c] = (*plus - *minus) / (h + h);
    }
  }
  return j;
}

double residual_norm_inf(const Flat& flat, const std::vector<double>& x) {
  const auto [values, derivs] = eq_env(flat, x);
  const kivo_eval::Env env{values, derivs, kivo_eval::RuntimeContext::capture(flat.foreign_objects)};
  double worst = 0.0;
  for (const RExpr& row : flat.eqs) {
    auto v = kivo_eval::eval(row, env);
    // The finiteness test has to be explicit: std::max(worst, NaN) returns `worst`, so a NaN row
    // would otherwise go unnoticed.
    if (!v.ok() || !std::isfinite(*v)) return std::numeric_limits<double>::infinity();
    worst = std::max(worst, std::abs(*v));
  }
  return worst;
}

std::optional<Matrix> lu_solve(Matrix a, Matrix b) {
  const std::size_t n = a.size();
  // An empty system counts as solved, not as singular. Returning here also keeps b[0] below from
  // being read when there are no rows.
  if (n == 0) return Matrix{};
  for (const auto& row : a) {
    if (row.size() != n) return std::nullopt;
  }
  if (b.size() != n) return std::nullopt;
  const std::size_t bcols = b[0].size();
  for (const auto& row : b) {
    if (row.size() != bcols) return std::nullopt;
  }
  double scale = 0.0;
  // std::fmax ignores a NaN operand, so a NaN entry leaves the threshold a number. An infinite
  // entry makes it infinite, and then no pivot can exceed it.
  for (const auto& row : a)
    for (double v : row) scale = std::fmax(scale, std::abs(v));
  const double tolerance = std::max(scale, 1.0) * 1e-14;

  for (std::size_t v = 0; v < n; ++v) {
    std::size_t pivot = v;
    // Taking the largest magnitude at or below the diagonal keeps the elimination factors within
    // ±1 and gets past a zero on the diagonal.
    for (std::size_t r = v + 1; r < n; ++r) {
      if (std::abs(a[r][v]) > std::abs(a[pivot][v])) pivot = r;
    }
    // Written as a negated comparison so that a NaN pivot is refused as well; `<=` would let it
    // through.
    if (!(std::abs(a[pivot][v]) > tolerance)) return std::nullopt;
    // Both matrices swap together, so each right-hand row stays with its equation.
    std::swap(a[v], a[pivot]);
    std::swap(b[v], b[pivot]);
    for (std::size_t l = v + 1; l < n; ++l) {
      const double factor = a[l][v] / a[v][v];
      if (factor == 0.0) continue;
      // Starting at the pivot column is enough, as the pivot row already holds zeros to its left.
      for (std::size_t k = v; k < n; ++k) a[l][k] -= factor * a[v][k];
      for (std::size_t k = 0; k < bcols; ++k) b[l][k] -= factor * b[v][k];
    }
  }
  // The second pass clears the entries above the diagonal, last column first, and stops at column
  // 1 because nothing lies above row 0. Its divisors have all passed the pivot test.
  for (std::size_t h = n; h-- > 1;) {
    for (std::size_t l = 0; l < h; ++l) {
      const double factor = a[l][h] / a[h][h];
      if (factor == 0.0) continue;
      for (std::size_t k = h; k < n; ++k) a[l][k] -= factor * a[h][k];
      for (std::size_t k = 0; k < bcols; ++k) b[l][k] -= factor * b[h][k];
    }
  }
  // Only the diagonal of `a` is left, so dividing each row of b yields X. Rows (4, 1 | 9) and (0,
  // 2 | 2) become (4, 0 | 8) and (0, 2 | 2), giving 2 and 1.
  for (std::size_t i = 0; i < n; ++i)
    for (double& v : b[i]) v /= a[i][i];
  return b;
}

kivo_core::Result<ModalResult, ModalError> analyze(const Flat& flat) {
  using Kind = ModalError::Kind;
  // Asked before any lowering or solving, so a purely algebraic model gets this specific message.
  const bool has_state =
      std::any_of(flat.vars.begin(), flat.vars.end(), [](const auto& v) { return v.role == VarRole::State; });
  if (!has_state) return kivo_core::err(error(Kind::NoStates));

  {
    // Lowering serves only as a test here. Its result is dropped and the analysis continues on
    // `flat`, which is valid only if both have the same variables in the same order and equally
    // many equations.
    auto lowered = kivo_structure::lowering::lower_impl(flat);
    if (!lowered.ok()) return kivo_core::err(error(Kind::IndexReduction, kivo_structure::lowering::to_text(lowered.error())));
    const Flat& low = lowered->flat;
    bool same = low.vars.size() == flat.vars.size() && low.eqs.size() == flat.eqs.size();
    for (std::size_t i = 0; same && i < flat.vars.size(); ++i) same = low.vars[i].sym == flat.vars[i].sym;
    if (!same) {
      return kivo_core::err(
          error(Kind::IndexReduction, "lowering changed the variable/equation set (dummy derivatives or reordering)"));
    }
  }

  auto steady = kivo_solve::solve::steady::solve_steady(flat);
  if (!steady.ok()) return kivo_core::err(error(Kind::Steady, steady.error().text()));
  const std::vector<double> x = std::move(steady).value();
  // From here on x[i] is taken as the value of `flat.vars[i]`, so the lengths have to agree.
  if (x.size() != flat.vars.size()) {
    return kivo_core::err(error(Kind::Steady,
                                fmt::format("steady solution has {} values for {} flat variables (index-reduced "
                                            "ordering?)",
                                            x.size(), flat.vars.size())));
  }

  auto plan = kivo_structure::causal::causalize(flat);
  if (!plan.ok()) return kivo_core::err(error(Kind::Partition, plan.error()));
  const kivo_solve::solve::Causal causal = kivo_solve::solve::Causal::of(flat, *plan);
  const SymJacStructure structure = kivo_solve::solve::symbolic::symbolic_jacobian_structure(
      flat, causal, kivo_solve::solve::DerivApprox(kivo_solve::solve::DerivApprox::None{}));

  const std::size_t nrows = structure.rows.size();
  const std::size_t ncols = structure.cols.size();
  if (nrows != ncols) {
    return kivo_core::err(
        error(Kind::Partition, fmt::format("reduced residual has {} rows for {} free unknowns", nrows, ncols)));
  }
  // The model has a state, yet no residual row remains to linearise.
  if (nrows == 0) return kivo_core::err(error(Kind::NoStates));

  const std::vector<int64_t> pos = var_positions(flat);
  // Both lists hold column numbers of the reduced Jacobian, not positions in `flat.vars`; the
  // position is needed only to look up the role.
  std::vector<std::size_t> state_cols, alg_cols;
  for (std::size_t c = 0; c < ncols; ++c) {
    const SymId s = structure.cols[c];
    const int64_t i = position_of(pos, s);
    if (i < 0) {
      return kivo_core::err(
          error(Kind::Partition, fmt::format("free unknown `{}` is not a flat variable", flat.symbols.dotted(s))));
    }
    switch (flat.vars[i].role) {
      case VarRole::State:
        state_cols.push_back(c);
        break;
      case VarRole::Algebraic:
        alg_cols.push_back(c);
        break;
      case VarRole::Discrete:
        return kivo_core::err(error(
            Kind::Partition,
            fmt::format("free unknown `{}` is discrete; discrete variables must be held, not linearised",
                        flat.symbols.dotted(s))));
    }
  }
  // States may exist in the model without one being among the free unknowns.
  if (state_cols.empty()) return kivo_core::err(error(Kind::NoStates));

  std::vector<std::size_t> diff_rows, alg_rows;
  for (std::size_t r = 0; r < nrows; ++r) {
    (kivo_structure::lowering::has_deriv(structure.rows[r]) ? diff_rows : alg_rows).push_back(r);
  }
  // Equal counts make the differential block n×n and the algebraic one m×m. The matching of rows
  // to states further down also relies on there being exactly n differential rows.
  if (diff_rows.size() != state_cols.size() || alg_rows.size() != alg_cols.size()) {
    return kivo_core::err(error(
        Kind::Partition, fmt::format("differential rows {} vs state columns {}; algebraic rows {} vs algebraic "
                                     "columns {}",
                                     diff_rows.size(), state_cols.size(), alg_rows.size(), alg_cols.size())));
  }

  // The Jacobian at the equilibrium, symbolic entries first.
  ModalResult out;
  Matrix j;
  bool symbolic = false;
  if (structure.ok) {
    const auto [values, derivs] = eq_env(flat, x);
    const kivo_eval::Env env{values, derivs, kivo_eval::RuntimeContext::capture(flat.foreign_objects)};
    // The structure lists entries sparsely, so columns it does not mention keep this 0.
    j.assign(nrows, std::vector<double>(ncols, 0.0));
    symbolic = true;
    for (std::size_t r = 0; r < nrows && symbolic; ++r) {
      for (const auto& [c, e] : structure.entries[r]) {
        auto v = kivo_eval::eval(e, env);
        if (!v.ok()) {
          // One failing entry gives up the symbolic route but not the analysis; the reason is kept
          // for the caller.
          out.method_reason = fmt::format("symbolic entry evaluation failed: row {} column {}: {}", r, c,
                                          kivo_eval::render(v.error()));
          symbolic = false;
          break;
        }
        j[r][c] = *v;
      }
    }
  } else {
    out.method_reason = "symbolic Jacobian declined (ok=false: opaque/unsupported derivative)";
  }
  if (symbolic) {
    out.method = "symjac";
  } else {
    // `fd_jacobian` fills a new matrix of its own, so entries written before a failed symbolic
    // evaluation do not survive into the result.
    KIVO_TRY_ASSIGN(j, fd_jacobian(flat, structure, x));
    out.method = "fd";
  }

  // Each differential row carries the derivative of exactly one state.
  const std::size_t n = state_cols.size();
  const std::size_t m = alg_cols.size();
  std::vector<int64_t> state_of_sym(flat.symbols.size(), -1);
  // Gives the state number k by symbol index, −1 elsewhere. The unchecked write is in range
  // because these columns have already passed `position_of`, which answers non-negative only for
  // indices inside the symbol table.
  for (std::size_t k = n; k-- > 0;) state_of_sym[structure.cols[state_cols[k]].index()] = static_cast<int64_t>(k);
  std::vector<bool> taken(n, false);
  std::vector<std::size_t> row_state(diff_rows.size());
  for (std::size_t i = 0; i < diff_rows.size(); ++i) {
    const std::size_t r = diff_rows[i];
    const std::vector<SymId> ders = first_order_derivatives(structure.rows[r]);
    // A row whose derivatives are all of higher order arrives here with a count of 0 and is
    // refused too.
    if (ders.size() != 1) {
      return kivo_core::err(
          error(Kind::Partition, fmt::format("differential row {} carries {} distinct state derivatives; expected "
                                             "exactly one",
                                             r, ders.size())));
    }
    const SymId s = ders[0];
    const int64_t k = s.index() < state_of_sym.size() ? state_of_sym[s.index()] : -1;
    if (k < 0) {
      return kivo_core::err(error(Kind::Partition, fmt::format("differential row {} carries `Der({})` but that "
                                                               "state is not a free column",
                                                               r, flat.symbols.dotted(s))));
    }
    // With n rows for n states and no state taken twice, `row_state` is a permutation, so each row
    // of the blocks and each rate coefficient below gets filled.
    if (taken[k]) {
      return kivo_core::err(error(
          Kind::Partition, fmt::format("state `{}` is carried by more than one differential row", flat.symbols.dotted(s))));
    }
    taken[k] = true;
    row_state[i] = static_cast<std::size_t>(k);
  }

  // Each differential row linearises to c·δDer(s) + Fx·δx + Fy·δy = 0: its
  // state's rate is −(Fx·δx + Fy·δy)/c, with c the row's own coefficient,
  // sign included.
  std::vector<double> rate_coeff(n, 1.0);
  {
    // Not const, because `rate_coefficient` appends a slot to `values` and removes it again.
    auto [values, derivs] = eq_env(flat, x);
    for (std::size_t i = 0; i < diff_rows.size(); ++i) {
      const std::size_t r = diff_rows[i];
      const SymId s = structure.cols[state_cols[row_state[i]]];
      auto c = rate_coefficient(flat, structure.rows[r], s, values, derivs);
      if (!c.ok()) {
        return kivo_core::err(error(Kind::RateCoefficient, fmt::format("differential row {}: {}", r, c.error())));
      }
      // Stored under the state, not the row, to line up with the rows of `fxx`.
      rate_coeff[row_state[i]] = *c;
    }
  }

  Matrix fxx(n, std::vector<double>(n, 0.0)), fxy(n, std::vector<double>(m, 0.0));
  Matrix gyx(m, std::vector<double>(n, 0.0)), gyy(m, std::vector<double>(m, 0.0));
  for (std::size_t i = 0; i < diff_rows.size(); ++i) {
    const auto& row = j[diff_rows[i]];
    // Differential rows are moved into state order so that row p and column p of A mean the same
    // state. Left in equation order, the rows of A would be permuted and its eigenvalues would
    // differ.
    const std::size_t p = row_state[i];
    for (std::size_t k = 0; k < n; ++k) fxx[p][k] = row[state_cols[k]];
    for (std::size_t q = 0; q < m; ++q) fxy[p][q] = row[alg_cols[q]];
  }
  // Algebraic rows may keep their order: permuting `gyx` and `gyy` alike does not change the
  // solution of gyy·X = gyx.
  for (std::size_t i = 0; i < alg_rows.size(); ++i) {
    const auto& row = j[alg_rows[i]];
    for (std::size_t k = 0; k < n; ++k) gyx[i][k] = row[state_cols[k]];
    for (std::size_t q = 0; q < m; ++q) gyy[i][q] = row[alg_cols[q]];
  }

  Matrix a(n, std::vector<double>(n, 0.0));
  if (m > 0) {
    auto xm = lu_solve(gyy, gyx);
    if (!xm) {
      std::string names;
      for (std::size_t q = 0; q < m; ++q) {
        if (q > 0) names += ", ";
        names += flat.symbols.dotted(structure.cols[alg_cols[q]]);
      }
      return kivo_core::err(error(Kind::SingularAlgebraic,
                                  fmt::format("the {0}×{0} algebraic block is singular at the equilibrium "
                                              "(algebraic variables: {1})",
                                              m, names)));
    }
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t k = 0; k < n; ++k) {
        // The algebraic rows give δy = −X·δx, so c·δDer = (−Fxx + Fxy·X)·δx. For rows C·Der(vc) −
        // i and i − (Vs − vc)/R with R = 1e3 and C = 1e-3: Fxx = 0, Fxy = −1 and X = 1e-3, so v =
        // −1e-3, and dividing by c = 1e-3 gives −1.
        double v = -fxx[i][k];
        for (std::size_t q = 0; q < m; ++q) v += fxy[i][q] * (*xm)[q][k];
        a[i][k] = v / rate_coeff[i];
      }
    }
  } else {
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = 0; k < n; ++k) a[i][k] = -fxx[i][k] / rate_coeff[i];
  }

  // A name before `::` is looked up among namespaces and types only, so the local variable does
  // not hide the namespace of the same name. The same holds for `modes` below.
  auto eig = eig::eigenvalues(a);
  if (!eig.ok()) return kivo_core::err(error(Kind::Eigen, eig.error()));
  std::vector<Eigenvalue> lambdas;
  lambdas.reserve(eig->size());
  for (const Complex& c : *eig) lambdas.push_back({c.re, c.im});
  // Descending by real part, then by imaginary part, which puts the positive half of a conjugate
  // pair first when the real parts are identical to the bit. Sorting precedes `modal_modes` so
  // that modes and eigenvalues share their index.
  std::stable_sort(lambdas.begin(), lambdas.end(), [](const Eigenvalue& l, const Eigenvalue& r) {
    const int64_t lr = total_order_key(l.re), rr = total_order_key(r.re);
    if (lr != rr) return lr > rr;
    return total_order_key(l.im) > total_order_key(r.im);
  });

  auto modes = modes::modal_modes(a, lambdas);
  if (!modes.ok()) return kivo_core::err(error(Kind::Mode, modes.error()));

  out.max_real = -std::numeric_limits<double>::infinity();
  out.stable = true;
  // A NaN real part is left out of the maximum but still clears `stable`, since the negated
  // comparison is true for it.
  for (const Eigenvalue& l : lambdas) {
    if (!std::isnan(l.re)) out.max_real = std::max(out.max_real, l.re);
    if (!(l.re < 0.0)) out.stable = false;
  }
  out.equilibrium_residual = residual_norm_inf(flat, x);
  // Names follow the same column lists that ordered A, so states[k] labels its row and column k.
  for (std::size_t k : state_cols) out.states.push_back(flat.symbols.dotted(structure.cols[k]));
  for (std::size_t q : alg_cols) out.algebraic.push_back(flat.symbols.dotted(structure.cols[q]));
  out.eigenvalues = std::move(lambdas);
  out.a_matrix = std::move(a);
  out.modes = std::move(modes).value();
  return out;
}

}  // namespace kivo_engine::modal::modal
