// The structural report and the writers over generated models: inspect's
// counts (nnz through the column lookup built once) and the layer-4 text on
// chains of 1k, 10k and 100k rows, and the result CSV and Markdown report of
// a steady result set of 10^5 unknowns. All should grow linearly.
#include <benchmark/benchmark.h>

#include <string>

#include "kivo_cli/cmd_inspect.hpp"
#include "kivo_io/results/resultset.hpp"
#include "kivo_io/results/writers.hpp"

namespace {

using kivo_core::rexpr::RExpr;
using kivo_flat::flat::types::Flat;
using kivo_flat::flat::types::VarInfo;
using kivo_flat::flat::types::VarRole;

// x_0 = p, x_i = x_{i-1} + p · x_i for i > 0, every tenth unknown discrete.
Flat chain(int n) {
  Flat f;
  const auto p = f.symbols.intern({"p"});
  f.params[p] = 0.5;
  std::vector<kivo_core::SymId> x;
  x.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    x.push_back(f.symbols.intern({"c" + std::to_string(i / 100), "x" + std::to_string(i)}));
    f.vars.push_back(VarInfo{x.back(), i % 10 == 9 ? VarRole::Discrete : VarRole::Algebraic, 1.0 / (i + 1)});
  }
  f.eqs.push_back(RExpr::sub(RExpr::sym(x[0]), RExpr::sym(p)));
  for (int i = 1; i < n; ++i) {
    f.eqs.push_back(RExpr::sub(RExpr::sym(x[i]), RExpr::add(RExpr::sym(x[i - 1]),
                                                             RExpr::mul(RExpr::sym(p), RExpr::sym(x[i])))));
  }
  return f;
}

void BM_InspectCounts(benchmark::State& state) {
  const Flat f = chain(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kivo::cmd_inspect::count(f));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_InspectCounts)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity(benchmark::oN);

void BM_DumpFlat(benchmark::State& state) {
  const Flat f = chain(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kivo::cmd_inspect::dump_flat(f));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DumpFlat)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity(benchmark::oN);

kivo_io::results::resultset::ResultSet result_set(int n) {
  const Flat f = chain(n);
  std::vector<double> solution(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) solution[static_cast<size_t>(i)] = 1.0 / (3.0 + i);
  return kivo_io::results::resultset::ResultSet::from_steady(
      f, solution, "bench.kivo", kivo_io::results::resultset::SolverConfig::default_steady());
}

void BM_ResultCsv(benchmark::State& state) {
  const auto rs = result_set(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kivo_io::results::writers::render_csv(rs));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ResultCsv)->Arg(10000)->Arg(100000)->Complexity(benchmark::oN);

void BM_MarkdownReport(benchmark::State& state) {
  const auto rs = result_set(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kivo_io::results::writers::render_markdown(rs));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MarkdownReport)->Arg(10000)->Arg(100000)->Complexity(benchmark::oN);

}  // namespace
