// The analysis keeps the referenced and active marks up to date as rows are
// appended (rows never change, so the marks only grow) and clears only the
// colours a search set, so a model with many equations stays linear in the
// work of its searches.
#include "kivo_solve/solve/pantelides.hpp"

#include <algorithm>

#include "kivo_flat/flat/types.hpp"
#include "kivo_structure/pantelides.hpp"

namespace kivo_solve::solve::pantelides {

using kivo_flat::flat::types::VarRole;
using namespace kivo_core::rexpr;

std::size_t VNodeTable::intern(std::size_t position, uint32_t level) {
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  if (position >= base.size()) base.resize(position + 1, kNone);
  std::size_t id = base[position];
  if (id == kNone) {
    id = nodes.size();
    base[position] = id;
    nodes.push_back({position, 0});
    deriv.push_back(std::nullopt);
  }
  for (uint32_t i = 1; i <= level; ++i) {
    if (!deriv[id]) {
      const std::size_t next = nodes.size();
      nodes.push_back({position, i});
      deriv.push_back(std::nullopt);
      deriv[id] = next;
    }
    id = *deriv[id];
  }
  return id;
}

std::vector<std::size_t> VNodeTable::highest_refs(const RExpr& e, const PositionMap& positions) {
  std::vector<uint32_t> position_of;
  for (const auto& [s, p] : positions) {
    if (s.index() >= position_of.size()) position_of.resize(s.index() + 1, kNoPosition);
    position_of[s.index()] = static_cast<uint32_t>(p);
  }
  std::vector<std::pair<std::size_t, uint32_t>> scratch;
  std::vector<const RExpr*> stack;
  return highest_refs(e, position_of, scratch, stack);
}

std::vector<std::size_t> VNodeTable::highest_refs(const RExpr& e, std::span<const uint32_t> position_of,
                                                  std::vector<std::pair<std::size_t, uint32_t>>& scratch,
                                                  std::vector<const RExpr*>& stack) {
  // (position, order) of every mention: a symbol at order 0, a derivative
  // at its order, an opaque derivative at its k; the arguments of calls and
  // opaque derivatives are walked too.
  scratch.clear();
  kivo_structure::pantelides::find_mention(e, stack, [&](Kind, SymId s, uint32_t k) {
    if (s.index() < position_of.size() && position_of[s.index()] != kNoPosition)
      scratch.emplace_back(position_of[s.index()], k);
    return false;
  });
  // Ascending by position and order: the last of each position's run is its
  // highest order.
  std::sort(scratch.begin(), scratch.end());
  std::vector<std::size_t> row;
  for (std::size_t i = 0; i < scratch.size(); ++i) {
    if (i + 1 < scratch.size() && scratch[i + 1].first == scratch[i].first) continue;
    row.push_back(intern(scratch[i].first, scratch[i].second));
  }
  return row;
}

void Colouring::colour_eq(std::size_t i) {
  eq[i] = 1;
  eqs.push_back(i);
}

void Colouring::colour_node(std::size_t v) {
  node[v] = 1;
  nodes.push_back(v);
}

void Colouring::reset(std::size_t n_eqs, std::size_t n_nodes) {
  for (std::size_t i : eqs) eq[i] = 0;
  for (std::size_t v : nodes) node[v] = 0;
  eqs.clear();
  nodes.clear();
  eq.resize(n_eqs, 0);
  node.resize(n_nodes, 0);
}

bool augmentpath(std::size_t i, const std::vector<std::vector<std::size_t>>& rows, const std::vector<char>& active,
                 std::vector<std::optional<std::size_t>>& assignment, Colouring& colours) {
  // Colours equation e and takes a free active node of its row, if any.
  auto enter = [&](std::size_t e) -> bool {
    colours.colour_eq(e);
    for (std::size_t v : rows[e]) {
      if (active[v] && !assignment[v]) {
        assignment[v] = e;
        return true;
      }
    }
    return false;
  };
  if (enter(i)) return true;
  std::vector<PathFrame>& path = colours.path;
  path.assign(1, PathFrame{i, 0, 0});
  while (!path.empty()) {
    PathFrame& f = path.back();
    const std::vector<std::size_t>& row = rows[f.eq];
    if (f.pos == row.size()) {
      path.pop_back();
      continue;
    }
    const std::size_t v = row[f.pos++];
    if (!active[v] || colours.node[v]) continue;
    colours.colour_node(v);
    if (!assignment[v]) continue;
    const std::size_t k = *assignment[v];
    if (colours.eq[k]) continue;
    if (enter(k)) {
      // Reassign along the path: each node that led to an equation goes to
      // the equation before it.
      assignment[v] = f.eq;
      for (std::size_t j = path.size() - 1; j > 0; --j) assignment[path[j].via] = path[j - 1].eq;
      return true;
    }
    path.push_back({k, 0, v});
  }
  return false;
}

bool expr_has_deriv(const RExpr& e) {
  bool found = false;
  e.for_each_deriv([&](SymId, uint32_t) { found = true; });
  return found;
}

std::optional<std::pair<SymId, RExpr>> extract_explicit_ode(const RExpr& eq) {
  auto first_der = [](const RExpr& e) -> const Der* {
    const Der* d = e.get_if<Der>();
    return d != nullptr && d->order == 1 ? d : nullptr;
  };
  if (const Der* d = first_der(eq)) return std::pair{d->sym, RExpr::constant(0.0)};
  const Sub* s = eq.get_if<Sub>();
  if (s == nullptr) return std::nullopt;
  if (const Der* d = first_der(s->left); d != nullptr && !expr_has_deriv(s->right))
    return std::pair{d->sym, s->right};
  if (const Der* d = first_der(s->right); d != nullptr && !expr_has_deriv(s->left))
    return std::pair{d->sym, s->left};
  return std::nullopt;
}

namespace {

// The working data of one analysis.
struct Analysis {
  std::span<const uint32_t> position_of;
  VNodeTable table;
  std::vector<DifferentiatedEq> equations;
  std::vector<std::vector<std::size_t>> rows;
  std::vector<std::optional<std::size_t>> assignment;
  std::vector<char> referenced, active;
  std::vector<std::optional<std::size_t>> active_of;  // per position its active node
  Colouring colours;
  std::vector<std::pair<std::size_t, uint32_t>> refs_scratch;
  std::vector<const RExpr*> walk_stack;

  explicit Analysis(std::span<const uint32_t> p, std::size_t n) : position_of(p), active_of(n) {}

  void grow() {
    const std::size_t n = table.size();
    assignment.resize(n);
    referenced.resize(n, 0);
    active.resize(n, 0);
  }

  // Appends an equation; the nodes of its row become referenced, and the
  // highest referenced node of each unknown is its active one.
  void append(RExpr expr, std::size_t origin, uint64_t level) {
    std::vector<std::size_t> row = table.highest_refs(expr, position_of, refs_scratch, walk_stack);
    grow();
    for (std::size_t v : row) {
      if (referenced[v]) continue;
      referenced[v] = 1;
      std::optional<std::size_t>& a = active_of[table.nodes[v].first];
      if (a && table.nodes[*a].second >= table.nodes[v].second) continue;
      if (a) active[*a] = 0;
      a = v;
      active[v] = 1;
    }
    equations.push_back({std::move(expr), origin, level});
    rows.push_back(std::move(row));
  }
};

}  // namespace

kivo_core::Result<PantelidesResult, PantelidesError> pantelides_analyze(const Flat& flat, uint64_t diff_limit) {
  PantelidesResult out;
  std::vector<uint32_t> position_of(flat.symbols.size(), kNoPosition);
  for (std::size_t i = 0; i < flat.vars.size(); ++i) {
    if (flat.vars[i].role == VarRole::Discrete) continue;
    const SymId s = flat.vars[i].sym;
    if (s.index() >= position_of.size()) position_of.resize(s.index() + 1, kNoPosition);
    // The first of two entries for one symbol keeps it, as a map would.
    if (position_of[s.index()] == kNoPosition) position_of[s.index()] = static_cast<uint32_t>(out.unknowns.size());
    out.unknowns.push_back(i);
    out.unknown_syms.push_back(s);
  }
  const std::size_t n = out.unknowns.size();
  if (flat.eqs.size() != n)
    return kivo_core::err(PantelidesError{PantelidesError::NonSquareDae{flat.eqs.size(), n}});
  // The symbol set of the differentiation, built on the first one: most
  // models need none.
  std::optional<UnknownSet> unknown_set;
  auto unknowns_for_diff = [&]() -> const UnknownSet& {
    if (!unknown_set) unknown_set.emplace(out.unknown_syms.begin(), out.unknown_syms.end());
    return *unknown_set;
  };

  Analysis a(position_of, n);
  for (std::size_t k = 0; k < n; ++k) a.append(flat.eqs[k], k, 0);
  std::unordered_map<std::size_t, std::size_t>& derivative = out.eq_derivative;

  for (std::size_t e0 = 0; e0 < n; ++e0) {
    if (derivative.count(e0) != 0 || a.rows[e0].empty()) continue;
    if (diff_limit == 0) return kivo_core::err(PantelidesError{PantelidesError::DiffLimitExceeded{e0, 0}});
    uint64_t rounds = 0;
    std::size_t i = e0;
    while (true) {
      a.grow();
      a.colours.reset(a.equations.size(), a.table.size());
      if (augmentpath(i, a.rows, a.active, a.assignment, a.colours)) break;

      std::vector<std::size_t> nodes = a.colours.nodes;
      std::vector<std::size_t> eqs = a.colours.eqs;
      std::sort(nodes.begin(), nodes.end());
      std::sort(eqs.begin(), eqs.end());
      for (std::size_t v : nodes) {
        if (!a.table.deriv[v]) a.table.intern(a.table.nodes[v].first, a.table.nodes[v].second + 1);
      }
      a.grow();
      for (std::size_t e : eqs) {
        auto d = diff_time_inner(a.equations[e].expr, unknowns_for_diff(), flat.time);
        if (!d.ok()) {
          PantelidesError err = std::move(d).error();
          std::get<PantelidesError::NotDifferentiable>(err.v).equation = e;
          return kivo_core::err(std::move(err));
        }
        const std::size_t origin = a.equations[e].origin;
        const uint64_t level = a.equations[e].level + 1;
        derivative[e] = a.equations.size();
        a.append(d->simplify(), origin, level);
      }
      a.grow();
      for (std::size_t v : nodes) {
        const std::optional<std::size_t> d = a.table.deriv[v];
        if (!d || !a.assignment[v]) continue;
        auto it = derivative.find(*a.assignment[v]);
        if (it != derivative.end()) a.assignment[*d] = it->second;
      }
      ++rounds;
      i = derivative.at(i);
      if (rounds == diff_limit)
        return kivo_core::err(PantelidesError{PantelidesError::DiffLimitExceeded{e0, diff_limit}});
    }
  }

  out.eq_diff_count.assign(n, 0);
  for (const DifferentiatedEq& e : a.equations)
    out.eq_diff_count[e.origin] = std::max(out.eq_diff_count[e.origin], e.level);
  out.var_max_order.assign(n, 0);
  for (const auto& [pos, level] : a.table.nodes)
    out.var_max_order[pos] = std::max<uint64_t>(out.var_max_order[pos], level);
  bool index0 = true;
  for (std::size_t p = 0; p < n; ++p) {
    if (out.var_max_order[p] < 1 || flat.vars[out.unknowns[p]].role == VarRole::Algebraic) index0 = false;
  }
  uint64_t most = 0;
  for (uint64_t c : out.eq_diff_count) most = std::max(most, c);
  out.structural_index = index0 && most == 0 ? 0 : most + 1;

  std::vector<char> algebraic_origin(n, 0);
  bool any_hidden = false;
  for (std::size_t k = 0; k < n; ++k) {
    algebraic_origin[k] = out.eq_diff_count[k] > 0 && !expr_has_deriv(flat.eqs[k]);
    any_hidden = any_hidden || algebraic_origin[k];
  }
  DerivMap explicit_derivs;
  if (any_hidden) {
    for (const RExpr& eq : flat.eqs) {
      if (auto ode = extract_explicit_ode(eq)) explicit_derivs.try_emplace({ode->first, 1}, std::move(ode->second));
    }
  }
  for (const DifferentiatedEq& e : a.equations) {
    if (!algebraic_origin[e.origin]) continue;
    out.hidden.push_back(
        {e.expr, substitute_derivs(e.expr, explicit_derivs).simplify(), uint64_t(e.origin), e.level});
  }
  out.equations = std::move(a.equations);
  return out;
}

bool matches_without_differentiation(const Flat& flat) { return match_as_is(flat).matched; }

AsIsMatching match_as_is(const Flat& flat) {
  AsIsMatching out;
  std::vector<uint32_t> position_of(flat.symbols.size(), kNoPosition);
  std::size_t n = 0;
  for (const auto& v : flat.vars) {
    if (v.role == VarRole::Discrete) continue;
    const std::size_t s = v.sym.index();
    if (s >= position_of.size()) position_of.resize(s + 1, kNoPosition);
    if (position_of[s] == kNoPosition) position_of[s] = static_cast<uint32_t>(n);
    ++n;
  }
  const std::size_t m = flat.eqs.size();
  if (m != n || n >= kNoPosition) return out;

  // One walk over the rows finds the highest order each unknown is
  // mentioned at anywhere and lists per row its unknowns, in the order of
  // their first mention; a pass over the lists then keeps of each row the
  // unknowns it mentions at that highest order. Only those are active nodes;
  // the others cannot take a match. The orders are not kept: a row that
  // mentions every unknown plainly keeps those whose highest order is 0, and
  // only the rows with a derivative are walked again for theirs.
  std::vector<uint32_t> highest(n, 0);
  std::vector<bool> mentions(m, false), derivative(m, false);
  std::vector<uint32_t> active_start(m + 1, 0), active;
  // Rows of a network name two or three unknowns each.
  active.reserve(3 * m);
  // The row's unknowns in the order of their first mention, each with the
  // highest order the row mentions it at; slot[p] is p's place in it when
  // that place holds p (so nothing is cleared from row to row).
  std::vector<std::pair<uint32_t, uint32_t>> row;
  std::vector<uint32_t> slot(n, 0);
  const auto note = [&](uint32_t p, uint32_t k) {
    const uint32_t at = slot[p];
    if (at < row.size() && row[at].first == p) {
      row[at].second = std::max(row[at].second, k);
    } else {
      slot[p] = static_cast<uint32_t>(row.size());
      row.emplace_back(p, k);
    }
  };
  std::vector<const RExpr*> stack;
  {
    // Per symbol index: 1 for a state, 2 for an algebraic unknown (both
    // when listed as both).
    std::vector<uint8_t> roles(position_of.size(), 0);
    for (const auto& v : flat.vars) {
      if (v.role == VarRole::State) roles[v.sym.index()] |= 1;
      if (v.role == VarRole::Algebraic) roles[v.sym.index()] |= 2;
    }
    for (std::size_t r = 0; r < m; ++r) {
      row.clear();
      kivo_structure::pantelides::find_mention(flat.eqs[r], stack, [&](Kind kind, SymId s, uint32_t k) {
        out.opaque_derivatives = out.opaque_derivatives || kind == Kind::OpaqueDerivative;
        if (kind != Kind::Sym && (k != 1 || s.index() >= roles.size() || roles[s.index()] != 1))
          out.first_state_derivatives = false;
        const uint32_t p = s.index() < position_of.size() ? position_of[s.index()] : kNoPosition;
        if (p == kNoPosition) return false;
        note(p, k);
        highest[p] = std::max(highest[p], k);
        return false;
      });
      mentions[r] = !row.empty();
      bool any_order = false;
      for (const auto& [p, k] : row) {
        active.push_back(p);
        any_order = any_order || k != 0;
      }
      derivative[r] = any_order;
      active_start[r + 1] = static_cast<uint32_t>(active.size());
    }
  }
  // The kept unknowns move down in place: a row's second walk lists the same
  // unknowns in the same order as its first.
  std::size_t kept = 0;
  for (std::size_t r = 0; r < m; ++r) {
    const uint32_t begin = active_start[r], end = active_start[r + 1];
    active_start[r] = static_cast<uint32_t>(kept);
    if (!derivative[r]) {
      for (uint32_t i = begin; i < end; ++i)
        if (highest[active[i]] == 0) active[kept++] = active[i];
      continue;
    }
    row.clear();
    kivo_structure::pantelides::find_mention(flat.eqs[r], stack, [&](Kind, SymId s, uint32_t k) {
      const uint32_t p = s.index() < position_of.size() ? position_of[s.index()] : kNoPosition;
      if (p != kNoPosition) note(p, k);
      return false;
    });
    for (const auto& [p, k] : row)
      if (k == highest[p]) active[kept++] = p;
  }
  active_start[m] = static_cast<uint32_t>(kept);
  active.resize(kept);
  std::vector<bool>().swap(derivative);
  std::vector<uint32_t>().swap(slot);
  std::vector<uint32_t>().swap(highest);
  std::vector<uint32_t>().swap(position_of);

  // One augmenting search per row that mentions an unknown; positions are
  // marked with the search's number, so nothing is cleared between them.
  std::vector<uint32_t> match(n, kNoPosition), visited(n, kNoPosition);
  struct Frame {
    uint32_t row, next, via;
  };
  std::vector<Frame> path;
  out.every_row_mentions = true;
  for (std::size_t r = 0; r < m; ++r) {
    if (!mentions[r]) {
      out.every_row_mentions = false;
      continue;
    }
    const auto row = static_cast<uint32_t>(r);
    bool found = false;
    for (uint32_t k = active_start[r]; k < active_start[r + 1] && !found; ++k) {
      if (match[active[k]] == kNoPosition) {
        match[active[k]] = row;
        found = true;
      }
    }
    path.assign(1, Frame{row, active_start[r], kNoPosition});
    while (!found && !path.empty()) {
      Frame& f = path.back();
      if (f.next == active_start[f.row + 1]) {
        path.pop_back();
        continue;
      }
      const uint32_t p = active[f.next++];
      if (visited[p] == row) continue;
      visited[p] = row;
      const uint32_t owner = match[p];
      if (owner == kNoPosition) {
        match[p] = f.row;
        for (std::size_t j = path.size() - 1; j > 0; --j) match[path[j].via] = path[j - 1].row;
        found = true;
        break;
      }
      // A free position ends the path: each position on it goes to the row
      // that reached it.
      bool free_found = false;
      for (uint32_t k = active_start[owner]; k < active_start[owner + 1]; ++k) {
        if (match[active[k]] == kNoPosition) {
          match[active[k]] = owner;
          free_found = true;
          break;
        }
      }
      if (free_found) {
        match[p] = f.row;
        for (std::size_t j = path.size() - 1; j > 0; --j) match[path[j].via] = path[j - 1].row;
        found = true;
        break;
      }
      path.push_back(Frame{owner, active_start[owner], p});
    }
    if (!found) return out;
  }
  out.matched = true;
  return out;
}

}  // namespace kivo_solve::solve::pantelides
