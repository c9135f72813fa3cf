// Damped Newton on the Bratu problem u'' + e^u = 0 (rows scaled by h) with a
// tridiagonal pattern: coloured differences and the cached sparse LU. Time
// per Newton iteration should grow near-linearly with n; repeated solves on
// one thread find the symbolic analysis in the cache.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "kivo_solve/solve/newton.hpp"

namespace {

using namespace kivo_solve::solve::newton;
using kivo_solve::solve::SolveError;

std::vector<std::vector<std::size_t>> tridiagonal(std::size_t n) {
  std::vector<std::vector<std::size_t>> rows(n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = (i ? i - 1 : 0); j <= std::min(n - 1, i + 1); ++j) rows[i].push_back(j);
  return rows;
}

NewtonResidualFn bratu(std::size_t n) {
  const double h = 1.0 / double(n + 1);
  return [n, h](std::span<const double> u) -> kivo_core::Result<StateResidual, SolveError> {
    std::vector<double> f(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double l = i ? u[i - 1] : 0.0, r = i + 1 < n ? u[i + 1] : 0.0;
      f[i] = (l - 2.0 * u[i] + r) / h + h * std::exp(u[i]);
    }
    return StateResidual{std::vector<double>(u.begin(), u.end()), std::move(f)};
  };
}

void BM_NewtonBratu(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const auto rows = kivo_numeric::RowLists::of(tridiagonal(n));
  const auto f = bratu(n);
  uint64_t iters = 0;
  for (auto _ : state) {
    auto r = newton_with_iters(std::vector<double>(n, 0.0), f, rows.view(), false, {}, false, 100);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    iters += r->second;
    benchmark::DoNotOptimize(r->first.data());
  }
  state.counters["iters_per_solve"] = double(iters) / double(state.iterations());
  state.counters["newton_iters"] = benchmark::Counter(double(iters), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetComplexityN(static_cast<int64_t>(n));
}
BENCHMARK(BM_NewtonBratu)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

// A lookup of an analysed pattern: no symbolic analysis.
void BM_CachedSparseLuHit(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::vector<Position> pairs;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = (i ? i - 1 : 0); j <= std::min(n - 1, i + 1); ++j) pairs.emplace_back(i, j);
  benchmark::DoNotOptimize(cached_sparse_lu(n, pairs));
  for (auto _ : state) benchmark::DoNotOptimize(cached_sparse_lu(n, pairs));
}
BENCHMARK(BM_CachedSparseLuHit)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
