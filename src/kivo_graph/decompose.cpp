#include "kivo_graph/decompose.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <tuple>
#include <stdexcept>

namespace kivo_graph::decompose {

namespace {

using model::GraphEdge;
using model::GraphModel;
using model::MetaValue;

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// Node names and the sorted, duplicate-free neighbour lists of the top level.
struct Adjacency {
  std::vector<const std::string*> names;
  model::NameTable<uint32_t> index;
  std::vector<std::vector<uint32_t>> neighbours;
};

Adjacency adjacency(const GraphModel& graph, const std::vector<const GraphEdge*>& edge_list) {
  Adjacency a;
  for (const auto* n : model::nodes(graph)) {
    a.index.emplace(n->name, static_cast<uint32_t>(a.names.size()));
    a.names.push_back(&n->name);
  }
  a.neighbours.resize(a.names.size());
  std::vector<uint32_t> members;
  for (const GraphEdge* e : edge_list) {
    members.clear();
    for (const auto& m : e->members) {
      if (const auto it = a.index.find(m.name); it != a.index.end()) members.push_back(it->second);
    }
    // Positions, not values, are compared: a node listed twice becomes its
    // own neighbour; larger hyperedges become cliques.
    for (size_t i = 0; i < members.size(); ++i) {
      for (size_t j = 0; j < members.size(); ++j) {
        if (i != j) a.neighbours[members[i]].push_back(members[j]);
      }
    }
  }
  for (auto& list : a.neighbours) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return a;
}

void fill_meta(DecompositionResult& r, size_t parts, double imbalance, size_t nodes) {
  r.meta["method"] = MetaValue{std::string("bfs-regions")};
  r.meta["n_parts"] = MetaValue{static_cast<uint64_t>(parts)};
  r.meta["imbalance"] = MetaValue{imbalance};
  r.meta["cut_count"] = MetaValue{static_cast<uint64_t>(r.cut_edges.size())};
  r.meta["n_nodes"] = MetaValue{static_cast<uint64_t>(nodes)};
  r.meta["n_cross_edges"] = MetaValue{static_cast<uint64_t>(r.cut_edges.size())};
}

// Multi-source breadth-first distances from the seeds (kNone: unreached).
void distances(const Adjacency& a, const std::vector<uint32_t>& seeds, std::vector<uint32_t>& dist,
               std::vector<uint32_t>& queue) {
  std::fill(dist.begin(), dist.end(), kNone);
  queue.clear();
  for (uint32_t s : seeds) {
    dist[s] = 0;
    queue.push_back(s);
  }
  for (size_t head = 0; head < queue.size(); ++head) {
    const uint32_t v = queue[head];
    for (uint32_t w : a.neighbours[v]) {
      if (dist[w] == kNone) {
        dist[w] = dist[v] + 1;
        queue.push_back(w);
      }
    }
  }
}

std::vector<uint32_t> seeds_of(const Adjacency& a, size_t k) {
  const size_t n = a.names.size();
  const auto degree = [&](uint32_t v) { return a.neighbours[v].size(); };
  std::vector<uint32_t> seeds;
  uint32_t first = 0;
  for (uint32_t v = 1; v < n; ++v) {
    if (degree(v) > degree(first) || (degree(v) == degree(first) && *a.names[v] < *a.names[first])) first = v;
  }
  seeds.push_back(first);
  std::vector<char> is_seed(n, 0);
  is_seed[first] = 1;
  std::vector<uint32_t> dist(n), queue;
  queue.reserve(n);
  while (seeds.size() < k) {
    distances(a, seeds, dist, queue);
    uint32_t best = kNone;
    uint64_t best_d = 0;
    for (uint32_t v = 0; v < n; ++v) {
      if (is_seed[v]) continue;
      const uint64_t d = dist[v] == kNone ? n + 1 : dist[v];
      if (best == kNone || d > best_d || (d == best_d && degree(v) > degree(best)) ||
          (d == best_d && degree(v) == degree(best) && *a.names[v] < *a.names[best])) {
        best = v;
        best_d = d;
      }
    }
    seeds.push_back(best);
    is_seed[best] = 1;
  }
  return seeds;
}

// The part of every node after growth from the seeds; unreached nodes join
// the smallest part at that moment.
std::vector<uint32_t> grow(const Adjacency& a, const std::vector<uint32_t>& seeds, std::vector<size_t>& sizes) {
  const size_t n = a.names.size();
  std::vector<uint32_t> part(n, kNone), queue;
  queue.reserve(n);
  for (uint32_t j = 0; j < seeds.size(); ++j) {
    part[seeds[j]] = j;
    queue.push_back(seeds[j]);
  }
  for (size_t head = 0; head < queue.size(); ++head) {
    const uint32_t v = queue[head];
    for (uint32_t w : a.neighbours[v]) {
      if (part[w] == kNone) {
        part[w] = part[v];
        queue.push_back(w);
      }
    }
  }
  sizes.assign(seeds.size(), 0);
  for (uint32_t p : part) {
    if (p != kNone) ++sizes[p];
  }
  for (uint32_t v = 0; v < n; ++v) {
    if (part[v] != kNone) continue;
    const auto smallest = static_cast<uint32_t>(std::min_element(sizes.begin(), sizes.end()) - sizes.begin());
    part[v] = smallest;
    ++sizes[smallest];
  }
  return part;
}

// A node's standing as a move candidate out of its own part: the number of
// its neighbours in that part, its gain (the most neighbours it has in any
// one other part, stored as max − gain so that a larger gain sorts first)
// and the rank of its name. A node without neighbours elsewhere has none.
using MoveKey = std::tuple<uint32_t, uint32_t, uint32_t>;

// Single-node moves out of the largest part until no part exceeds the upper
// size and the spread is within the slack, or 4 × N moves were made. Each
// part keeps its candidates ordered by key, and a move re-rates only the
// moved node and its neighbours, so a move costs the degrees around it
// rather than a scan of the largest part.
void balance(const Adjacency& a, size_t k, std::vector<uint32_t>& part, std::vector<size_t>& sizes) {
  const size_t n = a.names.size();
  const size_t t = (n + k - 1) / k;
  const auto upper = static_cast<size_t>(std::ceil(1.05 * static_cast<double>(t)));
  const auto slack = std::max<size_t>(static_cast<size_t>(std::ceil(0.05 * static_cast<double>(t))), 1);
  const size_t limit = 4 * n;

  std::vector<uint32_t> order(n), rank(n);
  for (uint32_t v = 0; v < n; ++v) order[v] = v;
  std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return *a.names[x] < *a.names[y]; });
  for (uint32_t i = 0; i < n; ++i) rank[order[i]] = i;

  std::vector<uint32_t> count(k, 0);
  std::vector<uint32_t> touched;
  // Counts the neighbours of v per part into `count` (parts other than
  // v's listed in `touched`); returns the count in v's own part.
  const auto tally = [&](uint32_t v) {
    uint32_t own = 0;
    touched.clear();
    for (uint32_t w : a.neighbours[v]) {
      const uint32_t p = part[w];
      if (p == part[v]) {
        ++own;
      } else if (count[p]++ == 0) {
        touched.push_back(p);
      }
    }
    return own;
  };
  const auto clear = [&] {
    for (uint32_t p : touched) count[p] = 0;
  };
  const auto key_of = [&](uint32_t v) -> std::optional<MoveKey> {
    const uint32_t s = tally(v);
    if (touched.empty()) return std::nullopt;
    uint32_t gain = 0;
    for (uint32_t p : touched) gain = std::max(gain, count[p]);
    clear();
    return MoveKey{s, std::numeric_limits<uint32_t>::max() - gain, rank[v]};
  };

  std::vector<std::set<MoveKey>> candidates(k);
  std::vector<std::optional<MoveKey>> key(n);
  const auto rate = [&](uint32_t v) {
    if (key[v]) candidates[part[v]].erase(*key[v]);
    key[v] = key_of(v);
    if (key[v]) candidates[part[v]].insert(*key[v]);
  };
  for (uint32_t v = 0; v < n; ++v) rate(v);

  for (size_t moves = 0;;) {
    const auto [lo, hi] = std::minmax_element(sizes.begin(), sizes.end());
    if (*hi > upper) {
      if (moves >= limit) return;
    } else if (*hi - *lo <= slack || moves >= limit) {
      return;
    }
    ++moves;
    // The first of the largest parts (minmax_element names the last one).
    const auto big = static_cast<uint32_t>(std::max_element(sizes.begin(), sizes.end()) - sizes.begin());
    if (candidates[big].empty()) return;
    const uint32_t chosen = order[std::get<2>(*candidates[big].begin())];

    // The part with most neighbours of the chosen node; equal counts → the
    // part with fewer nodes now, then the lower number.
    tally(chosen);
    uint32_t target = touched[0];
    for (uint32_t p : touched) {
      if (count[p] > count[target] || (count[p] == count[target] && sizes[p] < sizes[target]) ||
          (count[p] == count[target] && sizes[p] == sizes[target] && p < target)) {
        target = p;
      }
    }
    clear();

    candidates[big].erase(*key[chosen]);
    key[chosen].reset();
    part[chosen] = target;
    --sizes[big];
    ++sizes[target];
    rate(chosen);
    for (uint32_t w : a.neighbours[chosen]) {
      if (w != chosen) rate(w);
    }
  }
}

}  // namespace

kivo_core::Result<DecompositionResult, DecomposeError> decompose_regions(const GraphModel& graph, size_t n_parts) {
  if (n_parts == 0) return kivo_core::err(DecomposeError{});
  const auto edge_list = model::edges(graph);
  const Adjacency a = adjacency(graph, edge_list);
  const size_t n = a.names.size();
  DecompositionResult r;
  if (n == 0) {
    fill_meta(r, 0, 0.0, 0);
    return r;
  }

  const size_t k = std::min(n, n_parts);
  std::vector<uint32_t> part;
  std::vector<size_t> sizes;
  if (k == 1) {
    part.assign(n, 0);
    sizes.assign(1, n);
  } else {
    const auto seeds = seeds_of(a, k);
    part = grow(a, seeds, sizes);
    balance(a, k, part, sizes);
  }

  r.parts.resize(k);
  for (uint32_t v = 0; v < n; ++v) r.parts[part[v]].push_back(*a.names[v]);
  for (auto& names : r.parts) std::sort(names.begin(), names.end());

  // The part of each node, read back from the lists.
  model::NameTable<uint32_t> part_of;
  part_of.reserve(n);
  for (uint32_t p = 0; p < k; ++p) {
    for (const auto& name : r.parts[p]) part_of.emplace(name, p);
  }
  std::vector<uint32_t> seen;
  for (const GraphEdge* e : edge_list) {
    seen.clear();
    for (const auto& m : e->members) {
      const auto it = part_of.find(m.name);
      if (it != part_of.end() && std::find(seen.begin(), seen.end(), it->second) == seen.end()) {
        seen.push_back(it->second);
      }
    }
    (seen.size() > 1 ? r.cut_edges : r.internal_edges).push_back(e->name);
  }
  r.assignment.reserve(n);
  for (uint32_t v = 0; v < n; ++v) {
    const auto it = part_of.find(*a.names[v]);
    if (it == part_of.end()) throw std::logic_error("every node is in exactly one part");
    r.assignment.push_back(it->second);
  }
  const auto [lo, hi] = std::minmax_element(sizes.begin(), sizes.end());
  const size_t t = (n + k - 1) / k;
  const double imbalance = t == 0 ? 0.0 : static_cast<double>(*hi - *lo) / static_cast<double>(t);
  fill_meta(r, k, imbalance, n);
  return r;
}

}  // namespace kivo_graph::decompose
