// Block graph construction, coupling clusters and the graph's check.
#include "kivo_structure/block_graph.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

namespace kivo_structure::block_graph {

// Symbols without an owner add nothing, so the result may be empty or hold one component. The set
// makes it ascending and free of repeats, and block_graph copies it unsorted into
// BlockCoupling::blocks, which must be strictly ascending.
std::set<std::size_t> block_scope_owners(const Flat& flat, const OwnerMap& owners, const causal::CausalBlock& block) {
  std::set<std::size_t> out;
  auto note = [&](SymId s) {
    auto it = owners.find(s);
    if (it != owners.end()) out.insert(it->second);
  };
  for (SymId s : block.torn_vars) note(s);
  for (uint32_t e : block.residual_eqs)
    if (e < flat.eqs.size()) flat.eqs[e].for_each_sym(note);
  return out;
}

// For n = 6 and couplings {0, 1}, {1, 2}, {4, 5}, blocks 1 and 2 end up under root 0 and block 5
// under root 4. Block 3 stays alone and is dropped, which leaves [[0, 1, 2], [4, 5]].
Clusters coupling_clusters(std::size_t n, const std::vector<BlockCoupling>& couplings) {
  std::vector<std::size_t> parent(n);
  for (std::size_t i = 0; i < n; ++i) parent[i] = i;
  auto find = [&](std::size_t i) {
    while (parent[i] != i) {
      // Each step points a node at its grandparent, so later lookups walk a shorter chain.
      parent[i] = parent[parent[i]];
      i = parent[i];
    }
    return i;
  };
  std::vector<std::size_t> members;
  for (const auto& c : couplings) {
    members.clear();
    for (std::size_t b : c.blocks)
      if (b < n) members.push_back(b);
    // Dropping the out-of-range entries can leave nothing to join: {0, 9} with n = 6 keeps only
    // block 0.
    if (members.size() < 2) continue;
    for (std::size_t j = 1; j < members.size(); ++j) {
      const std::size_t ra = find(members[0]), rb = find(members[j]);
      if (ra != rb) parent[rb] = ra;
    }
  }
  std::map<std::size_t, std::vector<std::size_t>> groups;
  // Visiting i in ascending order keeps each group ascending, so its first entry is its smallest
  // block; the sort below relies on that.
  for (std::size_t i = 0; i < n; ++i) groups[find(i)].push_back(i);
  Clusters out;
  for (auto& [root, g] : groups)
    if (g.size() >= 2) out.push_back(std::move(g));
  // The map orders groups by root, and a root need not be the smallest member. With n = 5,
  // couplings {0, 3}, {2, 3}, {1, 4} give root 2 to [0, 2, 3] and root 1 to [1, 4], so the sort
  // has to swap them.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a[0] < b[0]; });
  return out;
}

std::string clusters_text(const Clusters& c) {
  std::string out = "[";
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("[{}]", fmt::join(c[i], ", "));
  }
  return out + "]";
}

BlockGraph block_graph(const Flat& flat, const ComponentPlan& plan, const causal::CausalPlan& causal) {
  const OwnerMap owners = component_plan::owner_map(plan);
  // The map and its sets yield edges in strict (from, to) order with ascending, unique witnesses,
  // as check demands.
  std::map<std::pair<std::size_t, std::size_t>, std::set<SymId>> edges;
  for (const auto& step : causal.steps) {
    // Residual steps and equations without an explicit solution add no edge. Solved steps inside a
    // loop do, since they carry both fields.
    if (!step.solution || !step.var) continue;
    auto w = owners.find(*step.var);
    if (w == owners.end()) continue;
    step.solution->for_each_sym([&](SymId s) {
      auto v = owners.find(s);
      // An edge runs from the component being solved to the one it reads. Reads within one
      // component are left out, so no self loop arises.
      if (v != owners.end() && v->second != w->second) edges[{w->second, v->second}].insert(s);
    });
  }
  BlockGraph g;
  for (auto& [key, set] : edges) g.edges.push_back({key.first, key.second, std::vector<SymId>(set.begin(), set.end())});
  for (const auto& cb : causal.blocks) {
    const auto owned = block_scope_owners(flat, owners, cb);
    // A loop that stays inside one component couples nothing and is not recorded.
    if (owned.size() >= 2) g.couplings.push_back({std::vector<std::size_t>(owned.begin(), owned.end()), cb.torn_vars});
  }
  std::stable_sort(g.couplings.begin(), g.couplings.end(), [](const BlockCoupling& a, const BlockCoupling& b) {
    if (a.blocks != b.blocks) return a.blocks < b.blocks;
    return a.vars < b.vars;
  });
  // Only couplings form clusters; directed edges never merge blocks, even where they run both
  // ways.
  g.sccs = coupling_clusters(plan.blocks.size(), g.couplings);
  return g;
}

// Problems are collected rather than stopping at the first, in the order edges, couplings,
// clusters. An empty list becomes the ok result.
kivo_core::Result<void, std::vector<std::string>> BlockGraph::check(const ComponentPlan& plan) const {
  std::vector<std::string> msgs;
  const std::size_t n = plan.blocks.size();
  const OwnerMap owners = component_plan::owner_map(plan);
  OwnerMap iface;
  for (std::size_t i = 0; i < n; ++i)
    for (SymId s : plan.blocks[i].interface) iface[s] = i;
  for (std::size_t k = 0; k < edges.size(); ++k) {
    const BlockEdge& e = edges[k];
    if (e.from >= n || e.to >= n) {
      msgs.push_back(fmt::format("edge {}: endpoint out of range ({} -> {}, {} blocks)", k, e.from, e.to, n));
      // The remaining tests are skipped for this edge, but the next edge is still compared with it
      // for order.
      continue;
    }
    if (e.from == e.to) msgs.push_back(fmt::format("edge {}: self loop on block {}", k, e.from));
    if (k > 0) {
      const BlockEdge& p = edges[k - 1];
      // The comparison is strict, so a repeated (from, to) pair is reported as well as a
      // descending one.
      if (!(p.from < e.from || (p.from == e.from && p.to < e.to)))
        msgs.push_back(fmt::format("edge {}: not strictly sorted ({} -> {} after {} -> {})", k, e.from, e.to, p.from, p.to));
    }
    if (e.pvars.empty()) {
      msgs.push_back(fmt::format("edge {}: no witness pvars", k));
      continue;
    }
    for (std::size_t j = 0; j < e.pvars.size(); ++j) {
      const SymId s = e.pvars[j];
      if (j > 0 && !(e.pvars[j - 1] < s)) msgs.push_back(fmt::format("edge {}: pvars not strictly sorted", k));
      auto o = owners.find(s);
      if (o == owners.end())
        msgs.push_back(fmt::format("edge {}: pvar is not an unknown", k));
      else if (o->second != e.to)
        msgs.push_back(fmt::format("edge {}: pvar owned by block {}, not target {}", k, o->second, e.to));
      // Ownership and interface are tested separately, so one wrong pvar can produce two messages.
      auto in = iface.find(s);
      if (in == iface.end() || in->second != e.to)
        msgs.push_back(fmt::format("edge {}: pvar is not an interface of block {}", k, e.to));
    }
  }
  for (std::size_t k = 0; k < couplings.size(); ++k) {
    const BlockCoupling& c = couplings[k];
    if (c.blocks.size() < 2) msgs.push_back(fmt::format("coupling {}: fewer than two blocks", k));
    for (std::size_t j = 1; j < c.blocks.size(); ++j)
      if (!(c.blocks[j - 1] < c.blocks[j])) {
        msgs.push_back(fmt::format("coupling {}: blocks not strictly ascending", k));
        break;
      }
    for (std::size_t b : c.blocks)
      if (b >= n) msgs.push_back(fmt::format("coupling {}: block {} out of range", k, b));
    if (c.vars.empty()) {
      msgs.push_back(fmt::format("coupling {}: no variables", k));
      continue;
    }
    // The binary search below depends on the ascending order tested above.
    for (SymId s : c.vars) {
      auto o = owners.find(s);
      if (o == owners.end())
        msgs.push_back(fmt::format("coupling {}: variable is not an unknown", k));
      else if (!std::binary_search(c.blocks.begin(), c.blocks.end(), o->second))
        msgs.push_back(fmt::format("coupling {}: variable owned by block {} outside the coupling", k, o->second));
    }
  }
  // Clusters are derived again by the function that built them, so the stored list must agree in
  // order as well as in content.
  const Clusters derived = coupling_clusters(n, couplings);
  if (derived != sccs)
    msgs.push_back(fmt::format("sccs do not match coupling hyperedges: stored {}, derived {}", clusters_text(sccs),
                               clusters_text(derived)));
  if (msgs.empty()) return {};
  return kivo_core::err(std::move(msgs));
}

}  // namespace kivo_structure::block_graph
