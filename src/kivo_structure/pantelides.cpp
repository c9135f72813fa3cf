// Pantelides index reduction. The active mask (the highest referenced node
// of each symbol) is kept up to date as equations are appended, and visit
// marks are cleared by bumping an epoch, so a large model with many local
// differentiation rounds stays linear.
#include "kivo_structure/pantelides.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "kivo_flat/diff/time.hpp"

namespace kivo_structure::pantelides {

std::string to_text(const PantelidesError& e) {
  if (e.kind == PantelidesError::Kind::MaxIters)
    return fmt::format("pantelides: maxiters exceeded on equation {}", e.equation);
  return fmt::format("pantelides: equation {} is not differentiable", e.equation);
}

namespace {

constexpr std::size_t kNoNode = std::numeric_limits<std::size_t>::max();

}  // namespace

std::size_t Nodes::node(SymId s, uint32_t k) {
  auto make = [&](uint32_t order) {
    const std::size_t id = keys.size();
    keys.push_back({s, order});
    var_sym.push_back(s);
    var_order.push_back(order);
    var_deriv.push_back(std::nullopt);
    return id;
  };
  if (s.index() >= base.size()) base.resize(s.index() + 1, kNoNode);
  std::size_t id = base[s.index()];
  if (id == kNoNode) {
    id = make(0);
    base[s.index()] = id;
  }
  for (uint32_t i = 1; i <= k; ++i) {
    if (!var_deriv[id]) {
      const std::size_t next = make(i);
      var_deriv[id] = next;
    }
    id = *var_deriv[id];
  }
  return id;
}

std::vector<std::size_t> Nodes::refs(const RExpr& eq, std::span<const char> is_unknown, std::vector<NodeKey>& seen,
                                     std::vector<const RExpr*>& stack) {
  // (symbol, order) of every mention: a symbol at order 0, a derivative at
  // its order, an opaque derivative at its k.
  seen.clear();
  find_mention(eq, stack, [&](kivo_core::rexpr::Kind kind, SymId s, uint32_t k) {
    saw_opaque = saw_opaque || kind == kivo_core::rexpr::Kind::OpaqueDerivative;
    if (s.index() < is_unknown.size() && is_unknown[s.index()]) seen.push_back({s, k});
    return false;
  });
  std::sort(seen.begin(), seen.end());
  std::vector<std::size_t> out;
  out.reserve(seen.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The last entry of a symbol's run holds its highest order.
    if (i + 1 < seen.size() && seen[i + 1].first == seen[i].first) continue;
    out.push_back(node(seen[i].first, seen[i].second));
  }
  return out;
}

std::size_t chain_length(const std::map<std::size_t, std::size_t>& diff, std::size_t e) {
  std::size_t n = 1;
  // A well-formed map never cycles; the bound keeps a broken one finite.
  for (auto it = diff.find(e); it != diff.end() && n <= diff.size(); it = diff.find(it->second)) ++n;
  return n;
}

namespace {

// The search state of one reduction.
struct Search {
  Nodes nodes;
  std::vector<RExpr> eqs;
  std::vector<std::vector<std::size_t>> incidence;
  std::vector<std::optional<std::size_t>> assign;
  std::vector<char> referenced;
  std::vector<char> active;
  std::vector<std::size_t> active_of;  // per symbol index its active node, or kNoNode
  std::vector<char> is_unknown;        // per symbol index
  std::vector<NodeKey> refs_scratch;
  std::vector<const RExpr*> walk_stack;
  std::vector<uint32_t> node_mark, eq_mark;
  uint32_t epoch = 0;
  std::vector<std::size_t> visited_nodes, visited_eqs;

  void grow() {
    const std::size_t n = nodes.size();
    if (assign.size() == n) return;
    assign.resize(n);
    referenced.resize(n, 0);
    active.resize(n, 0);
    node_mark.resize(n, 0);
  }

  // Marks the nodes of a new incidence list referenced; the highest
  // referenced node of a symbol is its active one.
  void reference(const std::vector<std::size_t>& list) {
    grow();
    for (std::size_t v : list) {
      if (referenced[v]) continue;
      referenced[v] = 1;
      const std::size_t s = nodes.var_sym[v].index();
      if (s >= active_of.size()) active_of.resize(s + 1, kNoNode);
      std::size_t& a = active_of[s];
      if (a != kNoNode) {
        if (nodes.var_order[a] >= nodes.var_order[v]) continue;
        active[a] = 0;
      }
      a = v;
      active[v] = 1;
    }
  }

  void append_eq(RExpr row) {
    std::vector<std::size_t> list = nodes.refs(row, is_unknown, refs_scratch, walk_stack);
    eqs.push_back(std::move(row));
    eq_mark.push_back(0);
    reference(list);
    incidence.push_back(std::move(list));
  }

  void visit_eq(std::size_t e) {
    eq_mark[e] = epoch;
    visited_eqs.push_back(e);
  }
  void visit_node(std::size_t v) {
    node_mark[v] = epoch;
    visited_nodes.push_back(v);
  }

  std::optional<std::size_t> free_node(std::size_t r) const {
    for (std::size_t v : incidence[r])
      if (active[v] && !assign[v]) return v;
    return std::nullopt;
  }

  // The depth-first augmenting-path search from r on an explicit stack, in
  // the order of the recursive search: first an unassigned active node of
  // the equation, then each unvisited active node's equation in turn.
  struct Frame {
    std::size_t eq;
    std::size_t pos;
    std::size_t via;  // the node of the parent's list that led here
  };
  std::vector<Frame> path;  // the searches' reused stack

  bool augment(std::size_t r) {
    visit_eq(r);
    if (auto v = free_node(r)) {
      assign[*v] = r;
      return true;
    }
    std::vector<Frame>& stack = path;
    stack.assign(1, Frame{r, 0, 0});
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.pos >= incidence[f.eq].size()) {
        stack.pop_back();
        continue;
      }
      const std::size_t v = incidence[f.eq][f.pos++];
      if (!active[v] || node_mark[v] == epoch) continue;
      visit_node(v);
      if (!assign[v]) continue;
      const std::size_t r2 = *assign[v];
      if (eq_mark[r2] == epoch) continue;
      visit_eq(r2);
      if (auto u = free_node(r2)) {
        assign[*u] = r2;
        assign[v] = f.eq;
        for (std::size_t i = stack.size() - 1; i > 0; --i) assign[stack[i].via] = stack[i - 1].eq;
        return true;
      }
      stack.push_back({r2, 0, v});
    }
    return false;
  }
};

}  // namespace

kivo_core::Result<Pantelides, PantelidesError> pantelides(const Flat& flat, std::size_t max_iters) {
  using Kind = PantelidesError::Kind;
  // The symbol set of the differentiation, built on the first one: most
  // models need none.
  std::optional<std::unordered_set<SymId>> unknowns;
  auto unknowns_for_diff = [&]() -> const std::unordered_set<SymId>& {
    if (!unknowns) {
      unknowns.emplace();
      for (const auto& v : flat.vars) unknowns->insert(v.sym);
    }
    return *unknowns;
  };

  Search s;
  s.is_unknown.assign(flat.symbols.size(), 0);
  for (const auto& v : flat.vars) {
    if (v.sym.index() >= s.is_unknown.size()) s.is_unknown.resize(v.sym.index() + 1, 0);
    s.is_unknown[v.sym.index()] = 1;
  }
  s.active_of.assign(s.is_unknown.size(), kNoNode);
  std::map<std::size_t, std::size_t> diff;
  const std::size_t n_original = flat.eqs.size();
  s.eqs.reserve(n_original);
  s.incidence.reserve(n_original);
  // One node per unknown and one more per state's derivative before any
  // differentiation: the node lists are sized for them once.
  std::size_t nodes = flat.vars.size();
  for (const auto& v : flat.vars) nodes += v.role == kivo_flat::flat::types::VarRole::State;
  s.nodes.keys.reserve(nodes);
  s.nodes.var_sym.reserve(nodes);
  s.nodes.var_order.reserve(nodes);
  s.nodes.var_deriv.reserve(nodes);
  s.nodes.base.assign(s.is_unknown.size(), kNoNode);
  s.assign.reserve(nodes);
  s.referenced.reserve(nodes);
  s.active.reserve(nodes);
  s.node_mark.reserve(nodes);
  s.eq_mark.assign(n_original, 0);
  // The rows' nodes first, then the tables sized once and the nodes marked:
  // the active node of a symbol is its highest referenced one, whatever the
  // order of marking.
  for (const RExpr& row : flat.eqs) {
    s.incidence.push_back(s.nodes.refs(row, s.is_unknown, s.refs_scratch, s.walk_stack));
    s.eqs.push_back(row);
  }
  for (const auto& list : s.incidence) s.reference(list);

  if (n_original > 0 && max_iters == 0) {
    for (std::size_t k = 0; k < n_original; ++k)
      if (!s.incidence[k].empty()) return kivo_core::err(PantelidesError{Kind::MaxIters, k});
  } else {
    for (std::size_t k = 0; k < n_original; ++k) {
      if (diff.count(k) || s.incidence[k].empty()) continue;
      std::size_t c = k;
      std::size_t attempts = 0;
      while (true) {
        s.grow();
        ++s.epoch;
        s.visited_nodes.clear();
        s.visited_eqs.clear();
        if (s.augment(c)) break;

        // Differentiate everything the failed search visited.
        std::vector<std::size_t> vnodes = s.visited_nodes, veqs = s.visited_eqs;
        std::sort(vnodes.begin(), vnodes.end());
        std::sort(veqs.begin(), veqs.end());
        for (std::size_t v : vnodes)
          if (!s.nodes.var_deriv[v]) s.nodes.node(s.nodes.var_sym[v], s.nodes.var_order[v] + 1);
        s.grow();
        for (std::size_t e : veqs) {
          std::optional<RExpr> d = kivo_flat::diff::differentiate(s.eqs[e], unknowns_for_diff(), flat.time);
          if (!d) return kivo_core::err(PantelidesError{Kind::NotDifferentiable, e});
          const std::size_t pos = s.eqs.size();
          s.append_eq(std::move(*d));
          diff[e] = pos;
        }
        s.grow();
        for (std::size_t v : vnodes) {
          const auto d = s.nodes.var_deriv[v];
          if (!d || !s.assign[v]) continue;
          auto it = diff.find(*s.assign[v]);
          if (it != diff.end()) s.assign[*d] = it->second;
        }
        auto next = diff.find(c);
        if (next == diff.end()) return kivo_core::err(PantelidesError{Kind::MaxIters, k});
        c = next->second;
        if (++attempts == max_iters) return kivo_core::err(PantelidesError{Kind::MaxIters, k});
      }
    }
  }

  Pantelides p;
  p.n_original = n_original;
  p.index = 1;
  for (std::size_t e = 0; e < n_original; ++e) p.index = std::max(p.index, chain_length(diff, e));
  s.grow();
  p.eqs = std::move(s.eqs);
  p.incidence = std::move(s.incidence);
  p.assign = std::move(s.assign);
  for (std::size_t n = 0; n < s.nodes.size(); ++n)
    if (s.nodes.var_order[n] >= 1) p.derivative_nodes.push_back(s.nodes.keys[n]);
  p.var_sym = std::move(s.nodes.var_sym);
  p.var_order = std::move(s.nodes.var_order);
  p.var_deriv = std::move(s.nodes.var_deriv);
  p.diff = std::move(diff);
  p.opaque_derivatives = s.nodes.saw_opaque;
  return p;
}

}  // namespace kivo_structure::pantelides
