// Radau IIA transients of the RC ladder x_i' = (N+1)^2 (x_{i-1} - 2 x_i +
// x_{i+1}) with x_i(0) = sin(pi i/(N+1)): in explicit form (sparse core with
// the symbolic state Jacobian) and with each stage's second difference as an
// algebraic unknown (general form, coloured finite differences), and as a
// circuit flattens, with node voltages and branch currents (general form,
// coloured differences over the causal pattern, triangular chord solves).
// The counter "per_step" (seconds per accepted step) should stay near-flat
// as N grows.
#include <benchmark/benchmark.h>

#include "kivo_solve/solve/integrator/radau_dae.hpp"
#include "kivo_solve/solve/integrator/radau_dae_fixture.hpp"

namespace {

namespace radau_dae = kivo_solve::solve::integrator::radau_dae;

void run(benchmark::State& state, const kivo_flat::flat::Flat& f) {
  radau_dae::RadauOptions opts;
  uint64_t steps = 0, corrections = 0, radau_steps = 0;
  for (auto _ : state) {
    auto r = radau_dae::simulate_radau_with_mode(f, 0.0, 0.01, opts, std::nullopt, radau_dae::RadauJacobianMode::Auto);
    if (!r.ok()) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    steps += r->second.accepted;
    corrections += r->second.linear_solves;
    radau_steps += 3 * (r->second.accepted + r->second.rejected);
    benchmark::DoNotOptimize(r->first.y.back());
  }
  state.counters["steps"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kAvgIterations);
  // Newton corrections per Radau step (at most 20).
  state.counters["corrections"] = static_cast<double>(corrections) / static_cast<double>(radau_steps);
  state.counters["per_step"] =
      benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_RadauLadderExplicit(benchmark::State& state) {
  run(state, radau_dae::fixture::Ladder(static_cast<std::size_t>(state.range(0)), false).f);
}
void BM_RadauLadderAlgebraic(benchmark::State& state) {
  run(state, radau_dae::fixture::Ladder(static_cast<std::size_t>(state.range(0)), true).f);
}
void BM_RadauAliasLadder(benchmark::State& state) {
  run(state, radau_dae::fixture::AliasLadder(static_cast<std::size_t>(state.range(0))).f);
}

BENCHMARK(BM_RadauLadderExplicit)->Arg(12)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RadauLadderAlgebraic)->Arg(12)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RadauAliasLadder)->Arg(12)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
