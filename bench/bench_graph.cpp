// Speed of the shared graph algorithms: maximum matching and Tarjan's
// components on generated bipartite graphs of 10k, 100k and 1M rows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "kivo_flat/graph.hpp"

namespace {

using kivo_flat::graph::Adjacency;
using kivo_flat::graph::Index;

// A square, structurally regular incidence of the kind flattening produces:
// row r touches its own column, a neighbour and two random columns, listed
// with the random ones first so that the greedy start leaves work behind.
Adjacency bipartite(std::size_t m) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<Index> any(0, static_cast<Index>(m - 1));
  Adjacency rows(m);
  for (std::size_t r = 0; r < m; ++r) {
    rows[r] = {any(rng), any(rng), static_cast<Index>(r), static_cast<Index>((r + 1) % m)};
  }
  return rows;
}

void BM_MaxMatching(benchmark::State& state) {
  const auto m = static_cast<std::size_t>(state.range(0));
  const Adjacency rows = bipartite(m);
  for (auto _ : state) {
    auto matching = kivo_flat::graph::max_matching(rows, m);
    benchmark::DoNotOptimize(matching.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(m));
}
BENCHMARK(BM_MaxMatching)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The dependency graph of a matched incidence: node r (an equation) points to
// the equations that compute the other unknowns it reads.
Adjacency dependency_graph(std::size_t m) {
  const Adjacency rows = bipartite(m);
  const auto matching = kivo_flat::graph::max_matching(rows, m);
  std::vector<Index> row_of(m, static_cast<Index>(m));
  for (std::size_t r = 0; r < m; ++r)
    if (matching[r]) row_of[*matching[r]] = static_cast<Index>(r);
  Adjacency succ(m);
  for (std::size_t r = 0; r < m; ++r)
    for (Index c : rows[r])
      if (row_of[c] < m && row_of[c] != r) succ[r].push_back(row_of[c]);
  return succ;
}

void BM_TarjanScc(benchmark::State& state) {
  const auto m = static_cast<std::size_t>(state.range(0));
  const Adjacency succ = dependency_graph(m);
  for (auto _ : state) {
    auto components = kivo_flat::graph::tarjan_scc(succ);
    benchmark::DoNotOptimize(components.ok());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(m));
}
BENCHMARK(BM_TarjanScc)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// A single chain: the deepest search Tarjan's visit can meet.
void BM_TarjanChain(benchmark::State& state) {
  const auto n = static_cast<Index>(state.range(0));
  Adjacency succ(n);
  for (Index v = 0; v + 1 < n; ++v) succ[v] = {v + 1};
  for (auto _ : state) {
    auto components = kivo_flat::graph::tarjan_scc(succ);
    benchmark::DoNotOptimize(components.ok());
  }
}
BENCHMARK(BM_TarjanChain)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
