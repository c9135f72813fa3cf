// Benchmarks of expression evaluation: tree walk against compiled tape on
// rows of 10, 1k and 100k nodes, and a 100k-row model on 1 and 8 threads.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "kivo_eval/eval.hpp"
#include "kivo_eval/tape.hpp"
#include "kivo_numeric/par.hpp"

namespace {

using kivo_core::RExpr;
using kivo_core::SymId;
using kivo_eval::Env;
using kivo_eval::tape::EvalTape;
using kivo_eval::tape::TapeScratch;

constexpr uint32_t kVars = 64;

// A residual-like row of about `nodes` nodes: a left-nested chain of
// products, inline built-ins, a named call and a branch, values kept finite.
RExpr make_row(size_t nodes, uint32_t seed) {
  std::mt19937 rng(seed);
  auto var = [&] { return RExpr::sym(SymId(rng() % kVars)); };
  RExpr acc = var();
  size_t count = 1;
  while (count < nodes) {
    switch (rng() % 4) {
      case 0:
        acc = RExpr::add(std::move(acc), RExpr::mul(RExpr::constant(0.5), var()));
        count += 4;
        break;
      case 1:
        acc = RExpr::sub(std::move(acc), RExpr::call("sin", {var()}));
        count += 3;
        break;
      case 2:
        acc = RExpr::add(std::move(acc), RExpr::call("max", {var(), RExpr::constant(0.1)}));
        count += 4;
        break;
      default:
        acc = RExpr::add(std::move(acc),
                         RExpr::if_else(RExpr::call(">", {var(), RExpr::constant(0.0)}), var(), RExpr::neg(var())));
        count += 8;
        break;
    }
  }
  return acc;
}

std::vector<double> make_vars() {
  std::vector<double> v(kVars);
  for (uint32_t i = 0; i < kVars; ++i) v[i] = 0.1 * i - 2.0;
  return v;
}

void BM_TreeWalk(benchmark::State& state) {
  const RExpr row = make_row(static_cast<size_t>(state.range(0)), 1);
  const auto vars = make_vars();
  const Env env = Env::bare(vars, vars);
  for (auto _ : state) benchmark::DoNotOptimize(kivo_eval::eval(row, env));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Tape(benchmark::State& state) {
  const RExpr row = make_row(static_cast<size_t>(state.range(0)), 1);
  const EvalTape tape = EvalTape::compile(row);
  const auto vars = make_vars();
  const Env env = Env::bare(vars, vars);
  TapeScratch scratch;
  for (auto _ : state) benchmark::DoNotOptimize(scratch.run(tape, env));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_TapeCompile(benchmark::State& state) {
  const RExpr row = make_row(static_cast<size_t>(state.range(0)), 1);
  for (auto _ : state) benchmark::DoNotOptimize(EvalTape::compile(row));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A 100k-row model of 10-node rows, all rows evaluated per iteration;
// items per second is rows per second.
void BM_ModelRows(benchmark::State& state) {
  constexpr size_t kRows = 100'000;
  static const std::vector<EvalTape> tapes = [] {
    std::vector<EvalTape> t;
    t.reserve(kRows);
    for (size_t i = 0; i < kRows; ++i) t.push_back(EvalTape::compile(make_row(10, static_cast<uint32_t>(i))));
    return t;
  }();
  const auto vars = make_vars();
  const Env env = Env::bare(vars, vars);
  const size_t threads = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    auto out = kivo_numeric::par::par_map_with_threads(kRows, 1, threads, [&](size_t i) {
      thread_local TapeScratch scratch;
      auto r = scratch.run(tapes[i], env);
      return r.ok() ? *r : 0.0;
    });
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}

}  // namespace

BENCHMARK(BM_TreeWalk)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(BM_Tape)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(BM_TapeCompile)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(BM_ModelRows)->Arg(1)->Arg(8)->UseRealTime();
