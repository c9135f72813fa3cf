// The steady-state entry on a generated nonlinear network of growing size
// (the causal road below 20,000 unknowns, the whole-system road from there,
// and the whole-system road forced at every size), and repeated parameter
// changes and solves of the reusable steady solver; the whole-system
// problem's build (row partials and tapes) alone on both models.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "kivo_core/sink.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_solve/solve/full_problem.hpp"
#include "kivo_solve/solve/reuse.hpp"
#include "kivo_solve/solve/steady.hpp"
#include "kivo_solve/solve/steady_test_support.hpp"

namespace {

using kivo_core::RExpr;
using kivo_core::SymId;
using kivo_flat::flat::types::Flat;
using kivo_flat::flat::types::VarInfo;
using kivo_flat::flat::types::VarRole;
using namespace kivo_solve::solve;

RExpr S(SymId s) { return RExpr::sym(s); }
RExpr C(double v) { return RExpr::constant(v); }

// Groups of four nodes on a ring (each an algebraic loop) fed by the group
// before: node i balances x_i + 0.1·x_i³ against half its ring neighbours,
// a tenth of the previous group's first node and a source parameter. Each
// source parameter feeds `rows_per_source` consecutive rows.
Flat network(std::size_t n, std::size_t rows_per_source) {
  Flat f;
  std::vector<SymId> x;
  x.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    x.push_back(f.symbols.intern(std::vector<std::string>{"node" + std::to_string(i), "x"}));
    f.vars.push_back(VarInfo{x.back(), VarRole::Algebraic, 1.0});
  }
  std::vector<SymId> src;
  for (std::size_t k = 0; k * rows_per_source < n; ++k) {
    src.push_back(f.symbols.intern("src" + std::to_string(k)));
    f.params.insert_or_assign(src.back(), 1.0 + 0.01 * static_cast<double>(k % 7));
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t g = i / 4 * 4;
    const std::size_t size = std::min<std::size_t>(4, n - g);
    const std::size_t left = g + (i - g + size - 1) % size;
    const std::size_t right = g + (i - g + 1) % size;
    RExpr lhs = RExpr::add(S(x[i]), RExpr::mul(C(0.1), RExpr::pow(S(x[i]), C(3.0))));
    RExpr rhs = RExpr::add(RExpr::mul(C(0.25), RExpr::add(S(x[left]), S(x[right]))), S(src[i / rows_per_source]));
    if (g >= 4) rhs = RExpr::add(std::move(rhs), RExpr::mul(C(0.1), S(x[g - 4])));
    f.push_eq(RExpr::sub(std::move(lhs), std::move(rhs)));
  }
  return f;
}

class QuietSink : public kivo_core::sink::Sink {
 public:
  void line(std::string_view) override {}
};

void run_steady(benchmark::State& state, bool force_full) {
  const Flat f = network(static_cast<std::size_t>(state.range(0)), 100);
  QuietSink quiet;
  kivo_core::sink::ScopedSink scope(quiet);
  if (force_full) setenv("KIVO_FULL_SYSTEM", "1", 1);
  for (auto _ : state) {
    auto r = steady::solve_steady(f);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  if (force_full) unsetenv("KIVO_FULL_SYSTEM");
  state.SetComplexityN(state.range(0));
}

// Bratu's problem u'' + e^u = 0 on (0, 1), u(0) = u(1) = 0, as n
// difference rows (u_{i-1} - 2u_i + u_{i+1})/h^2 + e^{u_i} = 0: one
// monolithic simultaneous block with coefficients near 1/h^2, which the
// causal ladder hands to the whole-system Newton. Reports max u (0.1405392
// for the continuous problem).
Flat bratu(std::size_t n) { return kivo_solve::solve::steady_test_support::bratu_flat(n); }

void BM_SolveSteadyBratu(benchmark::State& state) {
  const Flat f = bratu(static_cast<std::size_t>(state.range(0)));
  QuietSink quiet;
  kivo_core::sink::ScopedSink scope(quiet);
  double top = 0.0;
  for (auto _ : state) {
    auto r = steady::solve_steady(f);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    for (double v : *r) top = std::max(top, v);
    benchmark::DoNotOptimize(r);
  }
  state.counters["max_u"] = top;
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SolveSteadyBratu)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The whole-system problem's build alone: the rows' partials (Bratu's rows
// all of one shape but the two ends; the network's a few shapes per source
// parameter), their tapes and the row tapes.
void BM_FullProblemBuild(benchmark::State& state, bool stencil) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Flat f = stencil ? bratu(n) : network(n, 100);
  for (auto _ : state) {
    auto p = full_problem::FullProblem::build(f, false, false);
    if (!p.ok()) {
      state.SkipWithError("the problem does not build");
      break;
    }
    benchmark::DoNotOptimize(p);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK_CAPTURE(BM_FullProblemBuild, bratu, true)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FullProblemBuild, network, false)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_SolveSteady(benchmark::State& state) { run_steady(state, false); }
void BM_SolveSteadyFullSystem(benchmark::State& state) { run_steady(state, true); }
BENCHMARK(BM_SolveSteady)->Arg(1000)->Arg(10000)->Arg(19999)->Arg(20000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_SolveSteadyFullSystem)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(19999)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// One set_param and one warm-started solve per iteration on 10,000
// unknowns; the argument is the number of rows that mention the parameter.
void BM_ReusableSetParamSolve(benchmark::State& state) {
  const Flat f = network(10000, static_cast<std::size_t>(state.range(0)));
  auto s = ReusableSteady::create(f);
  if (!s) {
    state.SkipWithError(s.error().text().c_str());
    return;
  }
  if (auto warm = s->solve(); !warm) state.SkipWithError(warm.error().text().c_str());
  double v = 1.0;
  for (auto _ : state) {
    v = v == 1.0 ? 1.001 : 1.0;
    s->set_param("src0", v);
    auto r = s->solve();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReusableSetParamSolve)->Arg(10)->Arg(100)->Arg(1000)->Iterations(1000)->Unit(benchmark::kMillisecond);

// set_param alone: its cost follows the rows that mention the parameter.
void BM_ReusableSetParam(benchmark::State& state) {
  const Flat f = network(10000, static_cast<std::size_t>(state.range(0)));
  auto s = ReusableSteady::create(f);
  if (!s) {
    state.SkipWithError(s.error().text().c_str());
    return;
  }
  double v = 1.0;
  for (auto _ : state) {
    v = v == 1.0 ? 1.001 : 1.0;
    benchmark::DoNotOptimize(s->set_param("src0", v));
  }
}
BENCHMARK(BM_ReusableSetParam)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
