// Insertion-ordered map throughput on the keys flattening gives it: runs of
// consecutive symbol ids, inserted with and without room reserved, then
// found again. The sizes straddle the table's doublings and the caches.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "kivo_core/ids.hpp"
#include "kivo_flat/flat/ordered.hpp"

namespace {

using kivo_core::SymId;
using kivo_flat::flat::ordered::OrderedMap;

using Map = OrderedMap<SymId, double>;

void fill(Map& m, int64_t n) {
  for (int64_t i = 0; i < n; ++i) m.try_emplace(SymId(static_cast<uint32_t>(i)), 0.5 * static_cast<double>(i));
}

// Arguments: the number of keys, and 1 to reserve room for them first.
void BM_Insert(benchmark::State& state) {
  const int64_t n = state.range(0);
  const bool reserve = state.range(1) != 0;
  for (auto _ : state) {
    Map m;
    if (reserve) m.reserve(static_cast<size_t>(n));
    fill(m, n);
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Insert)->ArgsProduct({{1'000, 3'000, 10'000, 100'000, 1'000'000}, {0, 1}});

void BM_LookupHit(benchmark::State& state) {
  const int64_t n = state.range(0);
  Map m;
  fill(m, n);
  for (auto _ : state) {
    for (int64_t i = 0; i < n; ++i) benchmark::DoNotOptimize(m.get(SymId(static_cast<uint32_t>(i))));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_LookupHit)->Arg(1'000)->Arg(3'000)->Arg(10'000)->Arg(100'000)->Arg(1'000'000);

}  // namespace
