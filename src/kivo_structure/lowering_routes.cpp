// The two reassembly routes of lowering: matched (explicit first-order
// definitions substituted, no new symbols) and dummy-derivative (selected
// derivatives become new algebraic unknowns, higher-order states become
// chains of first-order states).
#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "kivo_flat/diff/time.hpp"
#include "kivo_structure/constraint_sets.hpp"
#include "kivo_structure/lowering.hpp"

namespace kivo_structure::lowering {

using kivo_flat::flat::types::VarRole;

namespace {

// Der(x, 1) alone or Der(x, 1) - r: (x, r).
std::optional<std::pair<SymId, RExpr>> first_order_definition(const RExpr& row) {
  // A lone Der(x, 1) is the residual of Der(x) = 0, so its definition is the constant 0.
  if (const auto* d = row.get_if<kivo_core::rexpr::Der>()) {
    if (d->order == 1) return std::make_pair(d->sym, RExpr::constant(0.0));
    return std::nullopt;
  }
  // The derivative has to be the left operand: Der(x) - v gives (x, v), while v - Der(x) gives
  // nothing and is treated as an ordinary row. The right side may itself hold derivatives.
  if (const auto* s = row.get_if<kivo_core::rexpr::Sub>())
    if (const auto* d = s->left.get_if<kivo_core::rexpr::Der>())
      if (d->order == 1) return std::make_pair(d->sym, s->right);
  return std::nullopt;
}

// original_index stays empty for failures of this route, which their text shows as unknown.
LoweringFailure matched_failure(std::string message, std::optional<std::string> variable = std::nullopt) {
  LoweringFailure f;
  f.stage = LoweringStage::MatchedLowering;
  f.message = std::move(message);
  f.variable = std::move(variable);
  return f;
}

// Discrete unknowns count in neither number, because the balance sets states plus algebraic
// unknowns against the rows.
std::pair<std::size_t, std::size_t> count_roles(std::span<const VarInfo> vars) {
  std::size_t st = 0, al = 0;
  for (const auto& v : vars) {
    if (v.role == VarRole::State) ++st;
    if (v.role == VarRole::Algebraic) ++al;
  }
  return {st, al};
}

std::unordered_set<SymId> states_of(std::span<const VarInfo> vars) {
  std::unordered_set<SymId> out;
  for (const auto& v : vars)
    if (v.role == VarRole::State) out.insert(v.sym);
  return out;
}

// One kept row with its higher derivatives order-reduced through the
// definitions and every defined first derivative replaced. Definitions
// apply by ascending symbol, each once; only those whose Der(x) the row
// still holds are applied, which gives the same row as applying all.
kivo_core::Result<RExpr, LoweringFailure> lower_residual(const RExpr& row, const std::map<SymId, RExpr>& defs,
                                                         const std::unordered_set<SymId>& unknowns,
                                                         const kivo_core::sym::Symbols& symbols,
                                                         std::optional<SymId> time) {
  // Highest derivative order of each symbol in the row; the ordered map makes the reduction below
  // run by ascending symbol.
  std::map<SymId, uint32_t> high;
  row.for_each_deriv([&](SymId s, uint32_t k) {
    auto [it, fresh] = high.try_emplace(s, k);
    if (!fresh) it->second = std::max(it->second, k);
  });
  RExpr r = row;
  for (const auto& [s, k] : high) {
    if (k < 2) continue;
    const std::string name = display_name(symbols, s);
    auto def = defs.find(s);
    if (def == defs.end())
      return kivo_core::err(matched_failure(
          fmt::format("no explicit first-order definition for Der({}); D^{}({}) cannot be order-reduced", name, k,
                      name),
          name));
    // Der(x) = d implies D^k(x) is d differentiated k - 1 times. With Der(x) = v and k = 2 the
    // loop runs once and yields Der(v), which the first-derivative pass below can replace in turn.
    RExpr d = def->second;
    for (uint32_t i = 1; i < k; ++i) {
      auto next = kivo_flat::diff::differentiate(d, unknowns, time);
      if (!next)
        return kivo_core::err(matched_failure(
            fmt::format("the definition of Der({}) is not differentiable (ifelse / unknown function / property "
                        "call); refusing to drop the derivative silently",
                        name),
            name));
      d = std::move(*next);
    }
    SubstMap one;
    // Only the key (s, k) is replaced. Any order above 1 still in the row afterwards is refused by
    // the first_bad_deriv check in lower_matched.
    one.emplace(NodeKey{s, k}, std::move(d));
    r = substitute_map(r, one);
  }
  std::set<SymId> pending;
  // With `after` set, only symbols above the one just applied are queued. Each definition is
  // therefore applied at most once, and the loop ends even for a cycle such as Der(x) = v, Der(v)
  // = Der(x).
  auto collect = [&](const RExpr& e, std::optional<SymId> after) {
    e.for_each_deriv([&](SymId s, uint32_t k) {
      if (k == 1 && (!after || s > *after) && defs.count(s)) pending.insert(s);
    });
  };
  collect(r, std::nullopt);
  while (!pending.empty()) {
    const SymId x = *pending.begin();
    pending.erase(pending.begin());
    const RExpr& rhs = defs.at(x);
    SubstMap one;
    one.emplace(NodeKey{x, 1}, rhs);
    r = substitute_map(r, one);
    // A definition applied later still replaces what this one brought in.
    collect(rhs, x);
  }
  return r.simplify();
}

}  // namespace

// Keeps the matched rows of p, minus derivatives of explicit definitions, and rewrites them to
// first order without new symbols. Anything it cannot represent is returned as a failure; f is not
// modified. The rows of p must use the symbols of f.
kivo_core::Result<Flat, LoweringFailure> lower_matched(const Pantelides& p, const Flat& f) {
  const std::size_t n_eqs = p.eqs.size();
  std::vector<std::size_t> matched;
  for (const auto& a : p.assign)
    if (a && *a < n_eqs) matched.push_back(*a);
  // Sorting fixes the order of the output rows and is required by the binary_search below; a row
  // assigned to several nodes must be emitted once only.
  std::sort(matched.begin(), matched.end());
  matched.erase(std::unique(matched.begin(), matched.end()), matched.end());

  // p.diff leads from a row to its time derivative; this is the way back from a derivative row to
  // its source.
  std::unordered_map<std::size_t, std::size_t> inv;
  for (const auto& [e, d] : p.diff) inv[d] = e;

  std::vector<std::size_t> kept;
  for (std::size_t d : matched) {
    auto it = inv.find(d);
    // The derivative of a definition adds nothing: lower_residual differentiates the definition
    // itself wherever a higher order is needed. If row 0 is Der(x) - v and row 3 its derivative,
    // row 3 is left out here.
    if (it != inv.end() && it->second < n_eqs && first_order_definition(p.eqs[it->second])) continue;
    kept.push_back(d);
  }
  // An original row that was differentiated but is matched nowhere would be
  // represented only by its derivative: its constraint would be lost.
  for (const auto& [e, d] : p.diff) {
    if (e >= p.n_original) continue;
    if (!std::binary_search(matched.begin(), matched.end(), e))
      return kivo_core::err(
          matched_failure(fmt::format("matched reassembly would drop equation {} and keep only its time derivative", e)));
  }

  // Definitions come from all rows, kept or not. The first one found for a symbol wins, so a lower
  // row index takes precedence.
  std::map<SymId, RExpr> defs;
  for (const auto& row : p.eqs)
    if (auto def = first_order_definition(row)) defs.try_emplace(def->first, std::move(def->second));

  std::unordered_set<SymId> unknowns;
  for (const auto& v : f.vars) unknowns.insert(v.sym);

  std::vector<RExpr> out;
  std::unordered_set<SymId> defined;
  for (std::size_t a : kept) {
    if (a < p.n_original) {
      // An original definition is copied as it stands. Passed through lower_residual, Der(x) - v
      // would have its own Der(x) replaced by v and collapse to v - v, losing the equation.
      if (auto def = first_order_definition(p.eqs[a])) {
        out.push_back(p.eqs[a]);
        defined.insert(def->first);
        continue;
      }
    }
    auto r = lower_residual(p.eqs[a], defs, unknowns, f.symbols, f.time);
    if (!r) return kivo_core::err(std::move(r).error());
    out.push_back(std::move(r).value());
  }

  std::vector<VarInfo> vars;
  vars.reserve(f.vars.size());
  // A state stays a state only if a kept original row defines its derivative; otherwise it becomes
  // algebraic. Start values are carried over unchanged.
  for (const auto& v : f.vars) {
    VarRole role = VarRole::Algebraic;
    if (v.role == VarRole::Discrete)
      role = VarRole::Discrete;
    else if (v.role == VarRole::State && defined.count(v.sym))
      role = VarRole::State;
    vars.push_back(VarInfo{v.sym, role, v.start});
  }
  const auto [st, al] = count_roles(vars);
  if (st + al != out.size())
    return kivo_core::err(matched_failure(
        fmt::format("matched reassembly imbalanced: {} states + {} algebraic ≠ {} equations", st, al, out.size())));
  const auto states = states_of(vars);
  for (const auto& row : out)
    if (auto bad = first_bad_deriv(row, states)) {
      const std::string name = display_name(f.symbols, bad->first);
      return kivo_core::err(matched_failure(
          fmt::format("matched reassembly left D^{}({}) on a non-state (not first order)", bad->second, name), name));
    }

  // declared_dimensionless and folded_eqs are filled before `vars` and `out` are moved from; the
  // order of these assignments matters.
  Flat result = f;
  result.declared_dimensionless = retained_builtin_scalars(f, vars);
  result.vars = std::move(vars);
  result.folded_eqs = out;
  result.eqs = std::move(out);
  return result;
}

// The path of x gets one more part, so x with k = 1 becomes x.dd1. Interning the same path again
// yields the same symbol, which lets a chain row and a dummy refer to one unknown without passing
// the id around.
SymId intern_dd(kivo_core::sym::Symbols& symbols, SymId x, uint32_t k) {
  std::vector<std::string> path = symbols.path(x);
  path.push_back(fmt::format("dd{}", k));
  return symbols.intern(std::move(path));
}

// Keeps every row of p, differentiated ones included, and restores the balance with new unknowns:
// one algebraic unknown per dummy, and for each chain as many first-order rows as the chain needs.
// f is left untouched.
kivo_core::Result<DummyLowered, LoweringFailure> lower_with_dummy(const Pantelides& p, const Flat& f) {
  const std::size_t n_nodes = p.var_sym.size();
  auto priorities = constraint_sets::default_state_priority(p);
  // A declared initial value raises the priority of its unknown, so that the selection prefers to
  // keep it as a state.
  for (const auto& v : f.vars)
    if (f.declared_init.contains(v.sym)) priorities[v.sym] = 10.0;
  auto mask_r = constraint_sets::dummy_derivatives_modia(p, priorities);
  if (!mask_r) {
    LoweringFailure fail;
    fail.stage = LoweringStage::ConstraintSet;
    fail.original_index = p.index;
    fail.message = std::move(mask_r).error();
    return kivo_core::err(std::move(fail));
  }
  const std::vector<bool>& mask = mask_r.value();
  std::size_t dummy_count = 0;
  for (bool b : mask) dummy_count += b ? 1 : 0;

  std::unordered_map<NodeKey, std::size_t, NodeKeyHash> node_of;
  for (std::size_t n = 0; n < n_nodes; ++n) node_of.emplace(NodeKey{p.var_sym[n], p.var_order[n]}, n);
  // A node can exist without being mentioned by a row; only mentioned derivatives decide about
  // chains and roles below.
  std::vector<char> referenced(n_nodes, 0);
  for (const auto& list : p.incidence)
    for (std::size_t v : list)
      if (v < n_nodes) referenced[v] = 1;

  // New symbols go into a copy, which reaches the result only after the checks at the end have
  // passed.
  kivo_core::sym::Symbols symbols = f.symbols;
  SubstMap subst;
  std::vector<SymId> dummies, chain_states, chain_heads_in_order;
  std::unordered_map<SymId, SymId> first;
  std::unordered_set<SymId> heads;
  std::vector<RExpr> chain_rows;

  for (std::size_t n = 0; n < n_nodes && n < mask.size(); ++n) {
    if (!mask[n]) continue;
    const SymId d = intern_dd(symbols, p.var_sym[n], p.var_order[n]);
    dummies.push_back(d);
    subst[NodeKey{p.var_sym[n], p.var_order[n]}] = RExpr::sym(d);
  }

  auto find = [&](SymId x, uint32_t k) -> std::optional<std::size_t> {
    auto it = node_of.find({x, k});
    if (it == node_of.end()) return std::nullopt;
    return it->second;
  };
  auto is_ref = [&](SymId x, uint32_t k) {
    auto n = find(x, k);
    return n && referenced[*n];
  };
  auto is_dummy = [&](std::size_t n) { return n < mask.size() && mask[n]; };
  // A chain needs each order 1 .. top - 1 to have a node that is not a dummy. A dummy of order k
  // already owns the symbol x.dd{k} as an algebraic unknown, so it cannot be a chain state as
  // well.
  auto non_dummy_below = [&](SymId x, uint32_t top) {
    for (uint32_t k = 1; k < top; ++k) {
      auto n = find(x, k);
      if (!n || is_dummy(*n)) return false;
    }
    return true;
  };

  for (const auto& v : f.vars) {
    const SymId x = v.sym;
    uint32_t m = 0;
    // Orders above 8 are not looked at: for a row with D^9(x) alone m stays 0 and no chain is
    // built.
    for (uint32_t k = 1; k <= 8; ++k)
      if (is_ref(x, k)) m = k;
    if (m < 2) continue;
    bool lower_ref = false;
    for (uint32_t k = 1; k < m; ++k) lower_ref = lower_ref || is_ref(x, k);
    uint32_t top;
    bool top_dummy;
    if (lower_ref) {
      uint32_t t = 0;
      // Lower orders are mentioned too, so the chain ends at the highest mentioned order that is
      // not a dummy. With Der(x) kept and D^2(x) a dummy, t is 1 and no chain is needed.
      for (uint32_t k = 1; k <= m; ++k)
        if (is_ref(x, k) && !is_dummy(*find(x, k))) t = k;
      if (t < 2 || !non_dummy_below(x, t)) continue;
      top = t;
      top_dummy = false;
    } else {
      if (!non_dummy_below(x, m)) continue;
      // Only the highest order is mentioned. The chain runs up to it even when it is a dummy, and
      // x must become a state although no row of p mentions Der(x).
      top = m;
      top_dummy = is_dummy(*find(x, m));
      heads.insert(x);
    }
    std::vector<SymId> c(top);  // c[k] for k = 1 .. top - 1
    for (uint32_t k = 1; k < top; ++k) {
      c[k] = intern_dd(symbols, x, k);
      chain_states.push_back(c[k]);
      subst[NodeKey{x, k}] = RExpr::sym(c[k]);
    }
    first[x] = c[1];
    chain_heads_in_order.push_back(x);
    // A chain of order top adds top - 1 states. With a dummy on top it adds top rows, the extra
    // one paying for the dummy; otherwise it adds top - 1 rows and D^top(x) becomes the derivative
    // of the last chain state. For top = 3 without a dummy: Der(x) - x.dd1, Der(x.dd1) - x.dd2,
    // and D^3(x) becomes Der(x.dd2).
    if (top_dummy)
      chain_rows.push_back(RExpr::sub(RExpr::der(c[top - 1], 1), RExpr::sym(intern_dd(symbols, x, top))));
    else
      subst[NodeKey{x, top}] = RExpr::der(c[top - 1], 1);
    chain_rows.push_back(RExpr::sub(RExpr::der(x, 1), RExpr::sym(c[1])));
    for (uint32_t i = 1; i + 1 < top; ++i) chain_rows.push_back(RExpr::sub(RExpr::der(c[i], 1), RExpr::sym(c[i + 1])));
  }

  std::vector<RExpr> rows;
  rows.reserve(p.eqs.size() + chain_rows.size());
  for (const auto& row : p.eqs) rows.push_back(substitute_map(row, subst));
  // Chain rows are appended without substitution: the map sends Der(x) to x.dd1, which would turn
  // Der(x) - x.dd1 into x.dd1 - x.dd1.
  for (auto& row : chain_rows) rows.push_back(std::move(row));

  std::vector<VarInfo> vars;
  vars.reserve(f.vars.size() + chain_states.size() + dummies.size());
  for (const auto& v : f.vars) {
    VarRole role = VarRole::Algebraic;
    if (v.role == VarRole::Discrete) {
      role = VarRole::Discrete;
    } else {
      // An unknown is a state when its first derivative is mentioned and no dummy. Chain heads are
      // states regardless, since their chain row holds Der(x).
      auto n1 = find(v.sym, 1);
      if (n1 && referenced[*n1]) role = is_dummy(*n1) ? VarRole::Algebraic : VarRole::State;
      if (heads.count(v.sym)) role = VarRole::State;
    }
    vars.push_back(VarInfo{v.sym, role, v.start});
  }
  // The last recorded initial value of each chain head moves to its first
  // chain state.
  std::unordered_map<SymId, double> head_init;
  for (const auto& [s, val] : f.state_inits)
    if (first.count(s)) head_init[s] = val;
  std::unordered_map<SymId, double> chain_init;
  for (SymId x : chain_heads_in_order) {
    auto it = head_init.find(x);
    if (it != head_init.end()) chain_init[first[x]] = it->second;
  }
  OrderedSet<SymId> declared_init = f.declared_init;
  for (SymId c : chain_states) {
    // A chain state without a recorded value starts at 0 and is not marked as declared.
    double start = 0.0;
    auto it = chain_init.find(c);
    if (it != chain_init.end()) {
      start = it->second;
      declared_init.insert(c);
    }
    vars.push_back(VarInfo{c, VarRole::State, start});
  }
  for (SymId d : dummies) vars.push_back(VarInfo{d, VarRole::Algebraic, 0.0});

  auto dummy_failure = [&](std::string message, std::optional<std::string> variable) {
    LoweringFailure fail;
    fail.stage = LoweringStage::DummyLowering;
    fail.original_index = p.index;
    fail.message = std::move(message);
    fail.variable = std::move(variable);
    return fail;
  };
  const auto states = states_of(vars);
  // Names are looked up in the extended table, because the offending symbol may be a new one.
  for (const auto& row : rows)
    if (auto bad = first_bad_deriv(row, states)) {
      const std::string name = display_name(symbols, bad->first);
      return kivo_core::err(dummy_failure(
          fmt::format("dummy reassembly left D^{}({}) on a non-state (not first order)", bad->second, name), name));
    }
  const auto [st, al] = count_roles(vars);
  if (st + al != rows.size())
    return kivo_core::err(dummy_failure(
        fmt::format("dummy reassembly imbalanced: {} states + {} algebraic ≠ {} equations", st, al, rows.size()),
        std::nullopt));

  Flat result = f;
  result.symbols = std::move(symbols);
  result.declared_dimensionless = retained_builtin_scalars(f, vars);
  result.vars = std::move(vars);
  result.folded_eqs = rows;
  result.eqs = std::move(rows);
  std::vector<std::pair<SymId, double>> inits;
  // Initial values of chain heads are dropped here, as they were moved to the first chain state
  // above.
  for (const auto& e : f.state_inits)
    if (!first.count(e.first)) inits.push_back(e);
  result.state_inits = std::move(inits);
  result.declared_init = std::move(declared_init);
  return DummyLowered{std::move(result), dummy_count};
}

}  // namespace kivo_structure::lowering
