// ESDIRK on the RC ladder x_i' = (N+1)²·(x_{i-1} - 2·x_i + x_{i+1}) with the
// sparse stage system over its tridiagonal symbolic Jacobian, as the
// simulation driver runs an explicit-form model from 12 states on. The time
// per accepted step should grow near-linearly with N. The same ladder as a
// flat model goes through the whole driver (lowering, explicit right-hand
// side with its symbolic state Jacobian, output rows).
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "kivo_numeric/esdirk.hpp"
#include "kivo_solve/solve/integrator/esdirk_dae.hpp"
#include "kivo_structure/test_support.hpp"

namespace {

using namespace kivo_numeric::esdirk;
using Vec = std::vector<double>;

// Calls the integrator directly with a hand-written right-hand side, Jacobian and pattern, all set
// up before the timed loop, so the time is that of the integration alone.
void BM_EsdirkLadderSparse(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  // This is 1/h² for a spacing h = 1/(n+1): 12 nodes give 13² = 169. Both lambdas copy it, so the
  // Jacobian stays the exact derivative of the right-hand side.
  const double k = static_cast<double>((n + 1) * (n + 1));
  RhsFn rhs = [n, k](double, std::span<const double> x) -> kivo_core::Result<Vec, std::string> {
    Vec d(n);
    for (std::size_t i = 0; i < n; ++i) {
      // A missing neighbour counts as 0, which holds both ends of the ladder at zero; the Jacobian
      // drops the matching entries.
      const double left = i > 0 ? x[i - 1] : 0.0;
      const double right = i + 1 < n ? x[i + 1] : 0.0;
      d[i] = k * (left - 2.0 * x[i] + right);
    }
    return d;
  };
  // The system is linear, so the entries depend on neither time nor state. The two end rows have
  // one entry less, giving 3n - 2 in all, 34 for n = 12.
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
  // Must name the same positions as the triplets above, so a change to the coupling has to be made
  // in both loops.
  std::vector<Position> pattern;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) pattern.emplace_back(i, i - 1);
    pattern.emplace_back(i, i);
    if (i + 1 < n) pattern.emplace_back(i, i + 1);
  }
  Vec x0(n);
  // Half a sine wave is an eigenvector of this matrix, so the exact solution keeps its shape and
  // only decays, at a rate near pi² (about 9.82 for n = 12). Over 0.1 s it falls to roughly 0.37
  // of its start for each size.
  for (std::size_t i = 0; i < n; ++i) x0[i] = std::sin(M_PI * static_cast<double>(i + 1) / static_cast<double>(n + 1));
  EsdirkOptions o;
  o.abstol = 1e-8;
  o.reltol = 1e-6;

  // Summed over all iterations, hence the division by the number of runs further down.
  std::uint64_t steps = 0, solves = 0, factorizations = 0;
  for (auto _ : state) {
    auto r = integrate_esdirk_sparse_with_stats(rhs, jac, pattern, x0, 0.0, 0.1, o);
    if (!r.ok()) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    steps += r.value().second.accepted;
    solves += r.value().second.linear_solves;
    factorizations += r.value().second.factorizations;
    benchmark::DoNotOptimize(r.value().first.y.back().data());
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["steps_per_run"] = static_cast<double>(steps) / runs;
  // Stage iterations and error estimates each take one solve with W.
  state.counters["solves_per_step"] = static_cast<double>(solves) / static_cast<double>(steps);
  state.counters["factorisations"] = static_cast<double>(factorizations) / runs;
  // A rate inverted is time per item: 200 steps in 0.4 s would show as 2 ms.
  state.counters["time_per_step"] =
      benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetComplexityN(static_cast<int64_t>(n));
}
BENCHMARK(BM_EsdirkLadderSparse)->Arg(12)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Complexity();

kivo_flat::flat::types::Flat ladder_model(std::size_t n) {
  using namespace kivo_structure::test_support;
  Flat f;
  std::vector<SymId> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = var(f, "x" + std::to_string(i), VarRole::State,
               std::sin(M_PI * static_cast<double>(i + 1) / static_cast<double>(n + 1)));
  }
  const double k = static_cast<double>((n + 1) * (n + 1));
  for (std::size_t i = 0; i < n; ++i) {
    // Grows outwards from the middle term, so end nodes simply lack a neighbour and a single node
    // leaves -2·x.
    RExpr lap = RExpr::mul(C(-2.0), S(x[i]));
    if (i > 0) lap = RExpr::add(S(x[i - 1]), std::move(lap));
    if (i + 1 < n) lap = RExpr::add(std::move(lap), S(x[i + 1]));
    f.push_eq(eq(RExpr::der(x[i]), RExpr::mul(C(k), std::move(lap))));
  }
  return f;
}

void BM_EsdirkDriverLadder(benchmark::State& state) {
  namespace dae = kivo_solve::solve::integrator::esdirk_dae;
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const auto model = ladder_model(n);
  // The options keep their defaults, unlike the tolerances set in the direct benchmark, so step
  // counts of the two need not agree.
  EsdirkOptions o;
  std::uint64_t steps = 0;
  for (auto _ : state) {
    auto r = dae::simulate_esdirk_with_stats(model, 0.0, 0.1, o, std::nullopt);
    if (!r.ok()) {
      state.SkipWithError(r.error().text().c_str());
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
BENCHMARK(BM_EsdirkDriverLadder)->Arg(12)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
