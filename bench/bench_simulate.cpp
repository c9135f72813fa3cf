// Transient simulation: the causal loop on the RC ladder of growing size, a
// cached model re-run after a parameter change against full simulate_dae
// runs, and the explicit path on a chain of first-order lags.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include "kivo_solve/solve/explicit_path.hpp"
#include "kivo_solve/solve/simulate.hpp"
#include "kivo_solve/solve/time_integration.hpp"

namespace {

using kivo_core::RExpr;
using kivo_core::SymId;
using kivo_flat::flat::types::Flat;
using kivo_flat::flat::types::VarInfo;
using kivo_flat::flat::types::VarRole;
namespace sim = kivo_solve::solve::simulate;
namespace ti = kivo_solve::solve::time_integration;

// x_i' = c (x_{i-1} - 2 x_i + x_{i+1}), x_0 = x_{N+1} = 0, x_i(0) =
// sin(pi i / (N+1)), with the coupling as the parameter "c".
Flat rc_ladder(int n, double coupling = 1.0) {
  Flat f;
  const double pi = std::acos(-1.0);
  const SymId c = f.symbols.intern("c");
  f.params.insert_or_assign(c, coupling);
  std::vector<SymId> x;
  for (int i = 1; i <= n; ++i) {
    x.push_back(f.symbols.intern("x" + std::to_string(i)));
    f.vars.push_back(VarInfo{x.back(), VarRole::State, std::sin(pi * i / (n + 1))});
  }
  for (int i = 0; i < n; ++i) {
    RExpr lap = RExpr::mul(RExpr::constant(-2.0), RExpr::sym(x[i]));
    if (i > 0) lap = RExpr::add(lap, RExpr::sym(x[i - 1]));
    if (i + 1 < n) lap = RExpr::add(lap, RExpr::sym(x[i + 1]));
    f.push_eq(RExpr::sub(RExpr::der(x[i]), RExpr::mul(RExpr::sym(c), lap)));
  }
  return f;
}

// The ladder as a discretised heat equation, c = (N+1)^2 over [0, 0.01]:
// rows with coefficients near 2(N+1)^2, at their round-off floor far above
// any absolute residual test.
void BM_CausalLoopRcLadder(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto cache = sim::DaeCache::create(rc_ladder(n, double(n + 1) * double(n + 1)));
  if (!cache.ok()) {
    state.SkipWithError(cache.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    kivo_numeric::trajectory::SimProgress progress;
    auto r = ti::simulate_from_with_plan(cache->model, cache->causal, 0.0, 0.01, 100, std::nullopt,
                                         kivo_numeric::trajectory::SimBudget{}, progress);
    if (!r.ok()) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(n);
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_CausalLoopRcLadder)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Complexity();

// 200 runs with a changed parameter: the cache skips lowering, the structure
// check and causalisation; simulate_dae does all three every run.
constexpr int kRuns = 200;
constexpr int kLadder = 10000;

void BM_DaeCacheRunsAfterSetParam(benchmark::State& state) {
  auto cache = sim::DaeCache::create(rc_ladder(kLadder));
  if (!cache.ok()) {
    state.SkipWithError(cache.error().text().c_str());
    return;
  }
  const SymId c = *cache->model.symbols.lookup({"c"});
  int run = 0;
  for (auto _ : state) {
    cache->set_param(c, 1.0 + 1e-3 * (run++ % 7));
    auto r = cache->simulate_dae(0.0, 10.0, 10);
    if (!r.ok()) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DaeCacheRunsAfterSetParam)->Unit(benchmark::kMillisecond)->Iterations(kRuns);

void BM_SimulateDaeRuns(benchmark::State& state) {
  Flat f = rc_ladder(kLadder);
  const SymId c = *f.symbols.lookup({"c"});
  int run = 0;
  for (auto _ : state) {
    f.params.insert_or_assign(c, 1.0 + 1e-3 * (run++ % 7));
    auto r = sim::simulate_dae(f, 0.0, 10.0, 10);
    if (!r.ok()) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SimulateDaeRuns)->Unit(benchmark::kMillisecond)->Iterations(kRuns);

// x_0' = 1 - x_0, x_i' = x_{i-1} - x_i: a chain of first-order lags.
void BM_ExplicitPathChain(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Flat f;
  std::vector<SymId> x;
  for (int i = 0; i < n; ++i) {
    x.push_back(f.symbols.intern("x" + std::to_string(i)));
    f.vars.push_back(VarInfo{x.back(), VarRole::State, 0.0});
  }
  for (int i = 0; i < n; ++i) {
    const RExpr in = i == 0 ? RExpr::constant(1.0) : RExpr::sym(x[i - 1]);
    f.push_eq(RExpr::sub(RExpr::der(x[i]), RExpr::sub(in, RExpr::sym(x[i]))));
  }
  uint64_t steps = 0;
  for (auto _ : state) {
    auto r = kivo_solve::solve::explicit_path::simulate_explicit_with_lowered(f, 0.0, 10.0, 100,
                                                                              kivo_numeric::trajectory::SimBudget{});
    if (!r.ok()) state.SkipWithError(r.error().text().c_str());
    else steps += r->steps;
    benchmark::DoNotOptimize(r);
  }
  state.counters["accepted_steps"] = benchmark::Counter(double(steps), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ExplicitPathChain)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
