// Constraint sets, default state priorities and the level-by-level state
// selection over them.
#include "kivo_structure/constraint_sets.hpp"

#include <algorithm>
#include <optional>

#include "kivo_flat/graph.hpp"
#include "kivo_structure/alg.hpp"

namespace kivo_structure::constraint_sets {

using kivo_flat::graph::Adjacency;
using kivo_flat::graph::Index;

// Finds the strongly connected groups of equations that were not differentiated further, then
// walks each one down to the equations it was derived from. Each group yields one set per level,
// with level 0 the least differentiated. If diff maps row 0 to 3 and row 3 to 5, the group {5}
// yields the sets {0}, {3} and {5} as levels 0, 1 and 2.
kivo_core::Result<std::vector<ConstraintSet>, std::string> constraint_sets(const Pantelides& p) {
  const std::size_t n_nodes = p.var_sym.size();
  const std::size_t n_eqs = p.eqs.size();
  // Inverts var_deriv: for each node, the node whose derivative it is. Nodes that are nobody's
  // derivative stay empty.
  std::vector<std::optional<std::size_t>> lower(n_nodes);
  for (std::size_t n = 0; n < n_nodes && n < p.var_deriv.size(); ++n)
    if (p.var_deriv[n] && *p.var_deriv[n] < n_nodes) lower[*p.var_deriv[n]] = n;
  // Inverts diff: for each differentiated row, the row it came from.
  std::vector<std::optional<std::size_t>> original(n_eqs);
  for (const auto& [e, d] : p.diff)
    if (d < n_eqs) original[d] = e;
  // Inverts the assignment, so that each equation can be asked for the variable matched to it.
  std::vector<std::optional<std::size_t>> matched(n_eqs);
  for (std::size_t v = 0; v < n_nodes && v < p.assign.size(); ++v)
    if (p.assign[v] && *p.assign[v] < n_eqs) matched[*p.assign[v]] = v;
  std::vector<std::vector<std::size_t>> users(n_nodes);
  for (std::size_t e = 0; e < n_eqs && e < p.incidence.size(); ++e)
    for (std::size_t v : p.incidence[e])
      if (v < n_nodes) users[v].push_back(e);
  // An edge runs from equation i to every other equation that uses the variable matched to i.
  // Equations that depend on each other in a loop therefore end up in one component; an unmatched
  // equation has no outgoing edges.
  Adjacency graph(n_eqs);
  for (std::size_t i = 0; i < n_eqs; ++i) {
    if (!matched[i]) continue;
    for (std::size_t j : users[*matched[i]])
      if (j != i) graph[i].push_back(static_cast<Index>(j));
  }
  auto comps = kivo_flat::graph::tarjan_scc(graph);
  if (!comps) return kivo_core::err(std::move(comps).error());

  std::vector<ConstraintSet> out;
  for (const auto& comp : comps.value()) {
    // A component with a row that has a derivative of its own is not a top level. Starting there
    // as well would list its levels again.
    if (std::any_of(comp.begin(), comp.end(), [&](Index e) { return p.diff.count(e) != 0; })) continue;
    // Levels from the top down; reversed when appended.
    std::vector<std::pair<std::vector<std::size_t>, std::vector<std::size_t>>> chain;
    std::vector<std::size_t> eqs(comp.begin(), comp.end()), vars;
    for (std::size_t e : eqs)
      if (matched[e]) vars.push_back(*matched[e]);
    chain.push_back({eqs, vars});
    // The chain starts with one level, so this bound allows at most 65.
    while (chain.size() <= 64) {
      std::vector<std::size_t> next_eqs, next_vars;
      for (std::size_t e : chain.back().first)
        if (original[e]) next_eqs.push_back(*original[e]);
      // The walk ends when no row of the level was derived from another.
      if (next_eqs.empty()) break;
      // A variable that is no node's derivative drops out here, so a lower level can hold fewer
      // variables than the one above it.
      for (std::size_t v : chain.back().second)
        if (lower[v]) next_vars.push_back(*lower[v]);
      chain.push_back({std::move(next_eqs), std::move(next_vars)});
    }
    // The chain runs from the most differentiated level down, so it is read backwards: with three
    // levels, l = 0 takes chain[2].
    for (std::size_t l = 0; l < chain.size(); ++l) {
      auto& lvl = chain[chain.size() - 1 - l];
      out.push_back(ConstraintSet{std::move(lvl.first), std::move(lvl.second), static_cast<uint32_t>(l)});
    }
  }
  return out;
}

// Ranks a symbol by how often it occurs in the incidence lists. With 5 equations, a node listed 3
// times gets 0.9 / 6 = 0.15. Nodes that occur nowhere are left out, and the selection below reads
// a missing entry as 0.0.
Priorities default_state_priority(const Pantelides& p) {
  const std::size_t n_nodes = p.var_sym.size();
  std::vector<std::size_t> count(n_nodes, 0);
  for (const auto& list : p.incidence)
    for (std::size_t v : list)
      if (v < n_nodes) ++count[v];
  const double denom = static_cast<double>(p.eqs.size() + 1);
  Priorities out;
  for (std::size_t v = 0; v < n_nodes; ++v) {
    if (count[v] == 0) continue;
    const double pr = (static_cast<double>(count[v]) * 0.3) / denom;
    auto [it, fresh] = out.try_emplace(p.var_sym[v], pr);
    // Several nodes can carry the same symbol; the highest of their values is kept.
    if (!fresh && pr > it->second) it->second = pr;
  }
  return out;
}

// Returns one flag per node, true for a derivative that is treated as a dummy. Every node with a
// derivative starts as a state, and the constraint sets then take states away until nothing
// changes.
kivo_core::Result<std::vector<bool>, std::string> dummy_derivatives_modia(const Pantelides& p,
                                                                          const Priorities& priorities) {
  auto sets_r = constraint_sets(p);
  if (!sets_r) return kivo_core::err(std::move(sets_r).error());
  const auto& sets = sets_r.value();
  const std::size_t n_nodes = p.var_sym.size();

  std::vector<char> state(n_nodes, 0);
  for (std::size_t n = 0; n < n_nodes; ++n) state[n] = n < p.var_deriv.size() && p.var_deriv[n].has_value();

  // Collects rows that are a plain difference between a symbol and a first derivative, in either
  // order. For v - der(x) the map holds v -> x, and the first such row for v wins.
  std::unordered_map<SymId, SymId> alias;
  for (const auto& row : p.eqs) {
    const auto* s = row.get_if<kivo_core::rexpr::Sub>();
    if (!s) continue;
    const auto* a = s->left.get_if<kivo_core::rexpr::Sym>();
    const auto* b = s->right.get_if<kivo_core::rexpr::Der>();
    if (!a || !b) {
      a = s->right.get_if<kivo_core::rexpr::Sym>();
      b = s->left.get_if<kivo_core::rexpr::Der>();
    }
    if (a && b && b->order == 1) alias.try_emplace(a->sym, b->sym);
  }
  // Leads from a symbol to its order-0 node, where the state flag that matters for an alias is
  // kept.
  std::unordered_map<SymId, std::size_t> base;
  for (std::size_t n = 0; n < n_nodes; ++n)
    if (p.var_order[n] == 0) base.try_emplace(p.var_sym[n], n);

  auto priority = [&](std::size_t v) {
    auto it = priorities.find(p.var_sym[v]);
    return it == priorities.end() ? 0.0 : it->second;
  };

  // Per set its order-0 candidates with their affinity key, computed once.
  struct Candidate {
    std::size_t node;
    bool affine;
  };
  std::vector<std::vector<Candidate>> candidates(sets.size());
  for (std::size_t i = 0; i < sets.size(); ++i)
    for (std::size_t v : sets[i].vars) {
      // Only order-0 nodes can be chosen. A level made up of higher derivatives has no candidates
      // and is skipped in the loop.
      if (v >= n_nodes || p.var_order[v] != 0) continue;
      const SymId s = p.var_sym[v];
      bool affine = std::any_of(sets[i].eqs.begin(), sets[i].eqs.end(), [&](std::size_t e) {
        return e < p.eqs.size() && alg::is_affine_in(p.eqs[e], s);
      });
      candidates[i].push_back({v, affine});
    }

  std::vector<Candidate> remaining;
  // Repeats because clearing a state in one set can change which candidates are forced in another.
  // Flags only ever go from 1 to 0, so the loop must end.
  while (true) {
    const std::vector<char> before = state;
    for (std::size_t i = 0; i < sets.size(); ++i) {
      if (candidates[i].empty()) continue;
      // The sizes are unsigned, so the difference is cut off at zero instead of wrapping around.
      const std::size_t free =
          sets[i].vars.size() > sets[i].eqs.size() ? sets[i].vars.size() - sets[i].eqs.size() : 0;
      std::size_t forced = 0;
      remaining.clear();
      for (const Candidate& c : candidates[i]) {
        auto al = alias.find(p.var_sym[c.node]);
        bool is_forced = false;
        // If v stands for der(x) and x is still a state, v is forced: it uses up one of the free
        // places and its own flag is left alone. The flag is read live, so sets handled earlier in
        // the same pass already count.
        if (al != alias.end()) {
          auto b = base.find(al->second);
          is_forced = b != base.end() && state[b->second];
        }
        if (is_forced)
          ++forced;
        else
          remaining.push_back(c);
      }
      // Best candidates come first: those affine in some equation of the set, then those with
      // higher priority, then those with the lower node number, which makes the result repeatable.
      std::stable_sort(remaining.begin(), remaining.end(), [&](const Candidate& a, const Candidate& b) {
        if (a.affine != b.affine) return a.affine;
        const double pa = priority(a.node), pb = priority(b.node);
        if (pa > pb) return true;
        if (pb > pa) return false;
        return a.node < b.node;
      });
      // With 3 variables and 1 equation, 2 places are free; one forced candidate leaves 1 for the
      // best of the rest. All candidates after that lose their state flag.
      std::size_t retained = free > forced ? free - forced : 0;
      retained = std::min(retained, remaining.size());
      for (std::size_t j = retained; j < remaining.size(); ++j) state[remaining[j].node] = 0;
    }
    if (state == before) break;
  }

  std::vector<bool> dummy(n_nodes, false);
  std::vector<std::optional<std::size_t>> lower(n_nodes);
  for (std::size_t n = 0; n < n_nodes && n < p.var_deriv.size(); ++n)
    if (p.var_deriv[n] && *p.var_deriv[n] < n_nodes) lower[*p.var_deriv[n]] = n;
  // If x is a kept state, its first derivative is not a dummy but its second is, because the node
  // below that one has order 1. If x lost its flag, both are dummies. Order-0 nodes are never
  // marked.
  for (std::size_t n = 0; n < n_nodes; ++n) {
    if (p.var_order[n] == 0) continue;
    // Flags of order 1 and above are cleared, so only an order-0 state keeps
    // its first derivative a true derivative.
    const auto lo = lower[n];
    const bool lower_state = lo && p.var_order[*lo] == 0 && state[*lo];
    dummy[n] = !lower_state;
  }
  return dummy;
}

}  // namespace kivo_structure::constraint_sets
