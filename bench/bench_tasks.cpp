// The task layer: a batch of 64 simulate tasks of a 1k-unknown model on 1, 2
// and 8 workers (the same results, the time falling with the workers), the
// observation-table reader on 10^4 to 10^6 rows and the surrogate fit on
// 10^3 to 10^5 samples of 3 inputs at degree 3 (both linear in their size).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kivo_task/optimize/fit.hpp"
#include "kivo_task/tasks/batch.hpp"
#include "kivo_task/tasks/table.hpp"

namespace {

using kivo_core::RExpr;
using kivo_core::SymId;
using kivo_flat::flat::types::Flat;
using kivo_flat::flat::types::VarInfo;
using kivo_flat::flat::types::VarRole;
namespace tasks = kivo_task::tasks;

// A chain of first-order lags: x_1' = 1 - x_1, x_i' = x_{i-1} - x_i, all
// starting at 0.
Flat lag_chain(int n) {
  Flat f;
  std::vector<SymId> x;
  for (int i = 1; i <= n; ++i) {
    // Names count from 1 but x is indexed from 0: x[0] is the symbol x1.
    x.push_back(f.symbols.intern("x" + std::to_string(i)));
    f.vars.push_back(VarInfo{x.back(), VarRole::State, 0.0});
  }
  for (int i = 0; i < n; ++i) {
    // The first lag is driven by the constant 1, each later one by its predecessor. Row i = 1
    // reads der(x2) - (x1 - x2).
    const RExpr in = i == 0 ? RExpr::constant(1.0) : RExpr::sym(x[i - 1]);
    f.push_eq(RExpr::sub(RExpr::der(x[i]), RExpr::sub(in, RExpr::sym(x[i]))));
  }
  return f;
}

void BM_SimulateBatch(benchmark::State& state) {
  const size_t jobs = static_cast<size_t>(state.range(0));
  ::setenv("KIVO_TASK_THREADS", "16", 1);
  // Static, so the model is built once and shared by the runs for all worker counts; the tasks
  // refer to it from several threads, hence const.
  static const Flat flat = lag_chain(1000);
  static const std::string system = "Chain";
  std::vector<tasks::Task> list(64);
  for (size_t i = 0; i < list.size(); ++i) {
    list[i].name = "sim" + std::to_string(i);
    list[i].kind = tasks::TaskKind::Simulate;
    // End times run from 1.0 to 1.63, so the tasks differ and a result delivered in the wrong
    // position can show up in the comparison below.
    list[i].tspan = kivo_syntax::tasks::TimeSpan{0.0, 1.0 + 0.01 * static_cast<double>(i)};
    list[i].solver_steps = 20;
  }
  // Survives from one benchmark run to the next: the first run to finish its batch fills it, with
  // one worker in the registered order, and later runs are held against it.
  static std::vector<double> serial_last;
  for (auto _ : state) {
    auto out = tasks::batch::par_map_ordered(list.size(), jobs, [&](size_t i) {
      return tasks::run(list[i], tasks::BoundTask{list[i], flat, system});
    });
    std::vector<double> last;
    for (const auto& r : out) {
      if (!r) {
        state.SkipWithError(r.error().text().c_str());
        return;
      }
      last.push_back(std::get<tasks::SimulateOutcome>(*r).traj.y.back()[0]);
    }
    if (serial_last.empty()) serial_last = last;
    // Exact comparison of doubles with no tolerance: a difference in the last bit between worker
    // counts is reported as an error.
    if (last != serial_last) state.SkipWithError("results differ between worker counts");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(list.size()));
}
// Real time, because the CPU time of the calling thread would leave out work done on other
// threads. One iteration is already a batch of 64 simulations.
BENCHMARK(BM_SimulateBatch)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_LoadTable(benchmark::State& state) {
  const int64_t rows = state.range(0);
  const auto path = std::filesystem::temp_directory_path() / ("kivo_bench_table_" + std::to_string(rows) + ".csv");
  {
    // The enclosing block closes the stream, so all rows are flushed before load_table opens the
    // file.
    std::ofstream out(path);
    out << "t,a,b\n";
    // The last column is quoted, so the reader has to handle quoted numbers as well: row 2 is
    // 2,1,"0.002".
    for (int64_t i = 0; i < rows; ++i) out << i << ',' << 0.5 * double(i) << ",\"" << 1e-3 * double(i) << "\"\n";
  }
  for (auto _ : state) {
    auto t = tasks::table::load_table(path.string(), std::string("b,t"), std::nullopt);
    if (!t) state.SkipWithError(t.error().text().c_str());
    benchmark::DoNotOptimize(t);
  }
  // Removed only after the loop, as each iteration reads the file again.
  std::filesystem::remove(path);
  state.SetComplexityN(rows);
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_LoadTable)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_FitSurrogate(benchmark::State& state) {
  const int64_t n = state.range(0);
  std::vector<std::vector<double>> xs;
  std::vector<double> ys;
  for (int64_t i = 0; i < n; ++i) {
    const double a = std::sin(0.1 * double(i)), b = std::cos(0.37 * double(i)), c = double(i % 17) / 17.0;
    xs.push_back({a, b, c});
    // The target is itself a polynomial of degree 3 in a, b and c, so a cubic can represent it
    // without noise. Sample 0 has a = 0, b = 1, c = 0 and gives 1.
    ys.push_back(1.0 + a * b - 2.0 * c * c * c + a);
  }
  for (auto _ : state) {
    auto r = kivo_task::optimize::fit::fit_surrogate(xs, ys, 3);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(n);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_FitSurrogate)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
