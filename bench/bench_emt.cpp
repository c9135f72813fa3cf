// Transient solver on generated RL ladders: a long run with the reuse LU
// against the general LU, the time per step of a small network over growing
// runs, and construction with the consistent start over growing networks.
#include <benchmark/benchmark.h>

#include "kivo_core/sink.hpp"
#include "kivo_emt/solver/emt_solver.hpp"

namespace {

using kivo_emt::netlist::Netlist;
using kivo_emt::solver::EmtSolver;

class NullSink : public kivo_core::sink::Sink {
 public:
  void line(std::string_view) override {}
};

// A 50 Hz source at node 1, an RL section between neighbours and a
// resistor from every node to ground.
Netlist rl_ladder(std::size_t nodes) {
  Netlist n;
  n.vsources = {{kivo_emt::netlist::SourceKind::Sine, 100.0, 314.1592653589793, 0.0, 1, 0}};
  for (std::size_t k = 1; k < nodes; ++k) n.rlbranches.push_back({k, k + 1, 0.01, 1e-4});
  for (std::size_t k = 1; k <= nodes; ++k) n.rbranches.push_back({k, 0, 100.0});
  n.n_nodes = nodes + 1;
  return n;
}

void run_steps(benchmark::State& state, std::size_t nodes, std::uint64_t steps, bool reuse) {
  NullSink sink;
  kivo_core::sink::ScopedSink scope(sink);
  auto solver = EmtSolver::new_lu_reuse(rl_ladder(nodes), 5e-5, reuse);
  if (!solver.ok()) {
    state.SkipWithError(solver.error().c_str());
    return;
  }
  std::uint64_t factorizations = 0;
  double per_step_us = 0.0;
  for (auto _ : state) {
    auto r = solver.value().run(steps);
    if (!r.ok()) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    factorizations = reuse ? r.value().lu_numeric_factorizations : steps;
    per_step_us = r.value().total_us / static_cast<double>(steps);
    benchmark::DoNotOptimize(r.value().node_v.values.data());
  }
  state.counters["numeric_factorizations"] = static_cast<double>(factorizations);
  state.counters["us_per_step"] = per_step_us;
}

// 2,000 nodes over 5,000 steps: one numeric factorisation against 5,000.
void BM_LadderReuse(benchmark::State& state) { run_steps(state, 2000, 5000, state.range(0) != 0); }
BENCHMARK(BM_LadderReuse)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

// 10 nodes: the time per step stays flat as runs grow to 10^6 steps.
void BM_SmallNetworkSteps(benchmark::State& state) {
  run_steps(state, 10, static_cast<std::uint64_t>(state.range(0)), true);
}
BENCHMARK(BM_SmallNetworkSteps)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// Construction and the consistent start (a run of no steps): near-linear in the node count.
void BM_ConstructAndStart(benchmark::State& state) {
  NullSink sink;
  kivo_core::sink::ScopedSink scope(sink);
  const Netlist net = rl_ladder(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto solver = EmtSolver::new_lu_reuse(net, 5e-5, true);
    if (!solver.ok()) {
      state.SkipWithError(solver.error().c_str());
      return;
    }
    auto r = solver.value().run(0);
    if (!r.ok()) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(r.value().node_v.values.data());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ConstructAndStart)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
