// Solve-time index reduction. The analysis of n independent pendulums
// (index 3, five equations each, the length constraint differentiated
// twice) should take time near-linear in n. The high-index BDF run
// integrates one pendulum over two seconds through the BDF entry: analysis,
// dummy-derivative reduction, consistent start and segments with
// re-selection.
#include <benchmark/benchmark.h>

#include <string>

#include "kivo_flat/flat/types.hpp"
#include "kivo_solve/solve/high_index.hpp"
#include "kivo_solve/solve/integrator/bdf_sim.hpp"
#include "kivo_solve/solve/pantelides.hpp"

namespace {

using kivo_core::RExpr;
using kivo_core::SymId;
using kivo_flat::flat::types::Flat;
using kivo_flat::flat::types::VarInfo;
using kivo_flat::flat::types::VarRole;
namespace pan = kivo_solve::solve::pantelides;

SymId unknown(Flat& f, const std::string& name, VarRole role, double start) {
  const SymId s = f.symbols.intern(name);
  f.vars.push_back(VarInfo{s, role, start});
  return s;
}

// n pendulums of length 1 under g, each from (0.8, 0.6) at rest.
Flat pendulums(std::size_t n) {
  Flat f;
  const SymId g = f.symbols.intern("g");
  f.params.insert_or_assign(g, 9.81);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    const SymId x = unknown(f, "x" + k, VarRole::State, 0.8), y = unknown(f, "y" + k, VarRole::State, 0.6);
    const SymId vx = unknown(f, "vx" + k, VarRole::State, 0.0), vy = unknown(f, "vy" + k, VarRole::State, 0.0);
    const SymId lam = unknown(f, "lambda" + k, VarRole::Algebraic, 0.0);
    auto S = [](SymId s) { return RExpr::sym(s); };
    f.push_eq(RExpr::sub(RExpr::der(x), S(vx)));
    f.push_eq(RExpr::sub(RExpr::der(y), S(vy)));
    f.push_eq(RExpr::sub(RExpr::der(vx), RExpr::neg(RExpr::mul(S(lam), S(x)))));
    f.push_eq(RExpr::sub(RExpr::der(vy), RExpr::sub(RExpr::neg(RExpr::mul(S(lam), S(y))), S(g))));
    f.push_eq(RExpr::sub(RExpr::add(RExpr::pow(S(x), RExpr::constant(2)), RExpr::pow(S(y), RExpr::constant(2))),
                         RExpr::constant(1)));
  }
  return f;
}

void BM_PantelidesPendulums(benchmark::State& state) {
  const Flat f = pendulums(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = pan::pantelides_analyze(f, pan::kDiffLimit);
    if (!r.ok() || r->structural_index != 3) state.SkipWithError("analysis failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PantelidesPendulums)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_HighIndexPendulum(benchmark::State& state) {
  pan::install_high_index_bdf();
  const Flat f = pendulums(1);
  for (auto _ : state) {
    auto r = kivo_solve::solve::integrator::bdf_sim::simulate_bdf_with_stats(f, 0.0, 2.0, {}, std::nullopt);
    if (!r.ok()) state.SkipWithError("simulation failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_HighIndexPendulum)->Unit(benchmark::kMillisecond);

}  // namespace
