// Control: the default receding horizon without bounds (Nelder–Mead on the
// true cost) at horizons 10, 50 and 200 over three steps, the box QP at 10,
// 20 and 30 variables, the PID loop on a 1k-unknown RC ladder at 1000 and
// 10000 intervals (the time per interval stays flat), and a batch of 8
// control tasks on 1 and 8 workers (the same results).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "kivo_task/optimize/mpc.hpp"
#include "kivo_task/optimize/qp_sqp.hpp"
#include "kivo_task/tasks/batch.hpp"
#include "kivo_task/tasks/run.hpp"

namespace {

using kivo_core::RExpr;
using kivo_core::SymId;
using kivo_flat::flat::types::Flat;
using kivo_flat::flat::types::VarInfo;
using kivo_flat::flat::types::VarRole;
namespace mpc = kivo_task::optimize::mpc;
namespace qp = kivo_task::optimize::qp_sqp;
namespace tasks = kivo_task::tasks;

// An RC ladder of n first-order lags driven by parameter u:
// x_1' = u − x_1, x_i' = x_{i−1} − x_i, all starting at 0.
Flat ladder(int n) {
  Flat f;
  const SymId u = f.symbols.intern("u");
  f.params.insert_or_assign(u, 0.0);
  std::vector<SymId> x;
  for (int i = 1; i <= n; ++i) {
    x.push_back(f.symbols.intern("x" + std::to_string(i)));
    f.vars.push_back(VarInfo{x.back(), VarRole::State, 0.0});
  }
  for (int i = 0; i < n; ++i) {
    const RExpr in = i == 0 ? RExpr::sym(u) : RExpr::sym(x[static_cast<size_t>(i) - 1]);
    f.push_eq(RExpr::sub(RExpr::der(x[static_cast<size_t>(i)]), RExpr::sub(in, RExpr::sym(x[static_cast<size_t>(i)]))));
  }
  return f;
}

void BM_LinearMpcNelderMead(benchmark::State& state) {
  static const Flat plant = ladder(1);
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  const std::vector<std::string> inputs{"u"};
  const std::vector<mpc::Box> boxes{mpc::Box{}};
  const std::vector<std::optional<double>> rates{std::nullopt};
  const std::vector<mpc::MpcControlled> targets{{"x1", 1.0, 1.0, std::nullopt, std::nullopt}};
  for (auto _ : state) {
    auto r = mpc::mpc_multi_with_declines(plant, inputs, boxes, rates, targets, n, 1.0, 5, 3);
    if (!r) state.SkipWithError(r.error().debug().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LinearMpcNelderMead)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_BoxQp(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  // A tridiagonal positive-definite Hessian with half of the minimiser outside [0, 1].
  qp::Matrix h(n, std::vector<double>(n, 0.0));
  std::vector<double> g(n), lo(n, 0.0), hi(n, 1.0);
  for (size_t i = 0; i < n; ++i) {
    h[i][i] = 4.0;
    if (i + 1 < n) h[i][i + 1] = h[i + 1][i] = -1.0;
    g[i] = (i % 2 == 0) ? -8.0 : 2.0;
  }
  for (auto _ : state) {
    auto x = qp::solve_box_qp_active(h, g, lo, hi);
    if (!x) state.SkipWithError("box QP declined");
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_BoxQp)->Arg(10)->Arg(20)->Arg(30);

void BM_PidLadder(benchmark::State& state) {
  static const Flat rc = ladder(1000);
  const uint64_t intervals = static_cast<uint64_t>(state.range(0));
  mpc::PidConfig c;
  c.kp = 2.0;
  c.ki = 0.5;
  c.lo = 0.0;
  c.hi = 5.0;
  for (auto _ : state) {
    auto r = mpc::pid_closed_loop(rc, "u", "x1", 1.0, 0.01, intervals, 5, c);
    if (!r) state.SkipWithError(r.error().debug().c_str());
    benchmark::DoNotOptimize(r);
  }
  // Seconds per interval: flat when the interval cost does not grow with the run.
  state.counters["s_per_interval"] = benchmark::Counter(
      static_cast<double>(intervals), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PidLadder)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ControlBatch(benchmark::State& state) {
  const size_t jobs = static_cast<size_t>(state.range(0));
  ::setenv("KIVO_TASK_THREADS", "16", 1);
  static const Flat plant = ladder(20);
  static const std::string system = "Ladder";
  std::vector<tasks::Task> list(8);
  for (size_t i = 0; i < list.size(); ++i) {
    tasks::Task& t = list[i];
    t.name = "c" + std::to_string(i);
    t.kind = tasks::TaskKind::Control;
    t.mpc = kivo_syntax::tasks::MpcSpec{};
    t.mpc->horizon = 2;
    t.estimates.push_back(kivo_syntax::tasks::EstimateRef{"u", 0.0, {}, {}, {}});
    t.decisions.push_back(kivo_syntax::tasks::DecisionRef{"u", {}, 0.0, 5.0});
    t.controlled.push_back(kivo_syntax::tasks::ControlledRef{"x1", 0.2 + 0.1 * static_cast<double>(i), 1.0, {}, {}});
    t.tspan = kivo_syntax::tasks::TimeSpan{0.0, 5.0};
  }
  static std::vector<double> serial;
  for (auto _ : state) {
    auto out = tasks::batch::par_map_ordered(list.size(), jobs, [&](size_t i) {
      return tasks::run(list[i], tasks::BoundTask{list[i], plant, system});
    });
    std::vector<double> u;
    for (const auto& r : out) {
      if (!r) {
        state.SkipWithError(r.error().text().c_str());
        return;
      }
      const auto& c = std::get<tasks::control::ControlResult>(*r);
      u.insert(u.end(), c.u.begin(), c.u.end());
    }
    if (serial.empty()) serial = u;
    if (u != serial) state.SkipWithError("the worker count changed a result");
  }
}
BENCHMARK(BM_ControlBatch)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
