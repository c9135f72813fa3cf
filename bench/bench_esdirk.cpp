// ESDIRK on the RC ladder x_i' = (N+1)²·(x_{i-1} - 2·x_i + x_{i+1}) with the
// sparse stage system over its tridiagonal symbolic Jacobian, as the
// simulation driver runs an explicit-form model from 12 states on. The time
// per accepted step should grow near-linearly with N.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "kivo_numeric/esdirk.hpp"

namespace {

using namespace kivo_numeric::esdirk;
using Vec = std::vector<double>;

void BM_EsdirkLadderSparse(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const double k = static_cast<double>((n + 1) * (n + 1));
  RhsFn rhs = [n, k](double, std::span<const double> x) -> kivo_core::Result<Vec, std::string> {
    Vec d(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double left = i > 0 ? x[i - 1] : 0.0;
      const double right = i + 1 < n ? x[i + 1] : 0.0;
      d[i] = k * (left - 2.0 * x[i] + right);
    }
    return d;
  };
  TripletFn jac = [n, k](double, std::span<const double>) -> kivo_core::Result<std::vector<Triplet>, std::string> {
    std::vector<Triplet> t;
    t.reserve(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) t.push_back({i, i - 1, k});
      t.push_back({i, i, -2.0 * k});
      if (i + 1 < n) t.push_back({i, i + 1, k});
    }
    return t;
  };
  std::vector<Position> pattern;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) pattern.emplace_back(i, i - 1);
    pattern.emplace_back(i, i);
    if (i + 1 < n) pattern.emplace_back(i, i + 1);
  }
  Vec x0(n);
  for (std::size_t i = 0; i < n; ++i) x0[i] = std::sin(M_PI * static_cast<double>(i + 1) / static_cast<double>(n + 1));
  EsdirkOptions o;
  o.abstol = 1e-8;
  o.reltol = 1e-6;

  std::uint64_t steps = 0;
  for (auto _ : state) {
    auto r = integrate_esdirk_sparse_with_stats(rhs, jac, pattern, x0, 0.0, 0.1, o);
    if (!r.ok()) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    steps += r.value().second.accepted;
    benchmark::DoNotOptimize(r.value().first.y.back().data());
  }
  state.counters["steps_per_run"] = static_cast<double>(steps) / static_cast<double>(state.iterations());
  state.counters["time_per_step"] =
      benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetComplexityN(static_cast<int64_t>(n));
}
BENCHMARK(BM_EsdirkLadderSparse)->Arg(12)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
