// The analysis tasks on generated models: estimation on a 100-state chain
// with 10, 100 and 1000 observations; 16 perturbations (32 simulations) and
// a 256-point design (256 steady solves) on a 1k-unknown RC ladder with 1
// and 8 workers, results checked equal; the steady experiment design with
// 8 parameters at 1k and 10k unknowns.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "kivo_task/tasks/estimation.hpp"
#include "kivo_task/tasks/mbdoe.hpp"
#include "kivo_task/tasks/sensitivity.hpp"
#include "kivo_task/tasks/surrogate.hpp"

namespace {

using kivo_core::RExpr;
using kivo_core::SymId;
using kivo_flat::flat::types::Flat;
using kivo_flat::flat::types::VarInfo;
using kivo_flat::flat::types::VarRole;
namespace tasks = kivo_task::tasks;

// Builds flat models in memory, puts each into a hand-filled task or request and times one run of
// the matching solver entry. Both model builders push one residual row per unknown, in the order
// the unknowns were declared. The sensitivity and surrogate benchmarks keep their first result in
// a function static, so the single-worker run, registered first, becomes the reference for the
// eight-worker run. An error returned by a task marks the benchmark as skipped and ends it.
SymId param(Flat& f, const std::string& name, double value) {
  const SymId s = f.symbols.intern(name);
  f.params.insert_or_assign(s, value);
  return s;
}

// x_1' = k - x_1, x_i' = x_{i-1} - x_i from 0.
Flat lag_chain(int n) {
  Flat f;
  const SymId k = param(f, "k", 1.0);
  std::vector<SymId> x;
  for (int i = 1; i <= n; ++i) {
    x.push_back(f.symbols.intern("x" + std::to_string(i)));
    f.vars.push_back(VarInfo{x.back(), VarRole::State, 0.0});
  }
  for (int i = 0; i < n; ++i) {
    const RExpr in = i == 0 ? RExpr::sym(k) : RExpr::sym(x[i - 1]);
    // Each row is a residual that is zero at the solution. For n = 2 the rows are x1' - (k - x1)
    // and x2' - (x1 - x2), so x1 depends on k alone and equals k (1 - exp(-t)).
    f.push_eq(RExpr::sub(RExpr::der(x[i]), RExpr::sub(in, RExpr::sym(x[i]))));
  }
  return f;
}

// An RC ladder of n capacitor voltages driven by the source u through the
// conductance g: v_1' = g (u - v_1) - g (v_1 - v_2), ..., v_n' = g (v_{n-1} - v_n).
// Steady, it leaks to ground (so its solution is unique) and, with
// `sources` > 0, section i also draws 0.01 p_{i mod sources}.
Flat rc_ladder(int n, bool steady, int sources = 0) {
  Flat f;
  const SymId g = param(f, "g", 2.0);
  const SymId u = param(f, "u", 1.0);
  const SymId leak = param(f, "leak", 0.5);
  std::vector<SymId> p;
  // With 8 sources, p0 to p7 hold the values 1 to 8. BM_Mbdoe asks for these parameters by name,
  // so the naming must stay the same in both places.
  for (int j = 0; j < sources; ++j) p.push_back(param(f, "p" + std::to_string(j), 1.0 + j));
  std::vector<SymId> v;
  for (int i = 1; i <= n; ++i) {
    v.push_back(f.symbols.intern("v" + std::to_string(i)));
    f.vars.push_back(VarInfo{v.back(), steady ? VarRole::Algebraic : VarRole::State, 0.0});
  }
  for (int i = 0; i < n; ++i) {
    const RExpr left = i == 0 ? RExpr::sym(u) : RExpr::sym(v[i - 1]);
    RExpr flow = RExpr::mul(RExpr::sym(g), RExpr::sub(left, RExpr::sym(v[i])));
    // The last section has no right neighbour; the guard also keeps v[i + 1] inside the vector.
    if (i + 1 < n) flow = RExpr::sub(flow, RExpr::mul(RExpr::sym(g), RExpr::sub(RExpr::sym(v[i]), RExpr::sym(v[i + 1]))));
    if (steady) flow = RExpr::sub(flow, RExpr::mul(RExpr::sym(leak), RExpr::sym(v[i])));
    // The modulo shares a few parameters among many sections: with 8 sources, sections 0, 8 and 16
    // all draw 0.01 p0.
    if (sources > 0) flow = RExpr::sub(flow, RExpr::mul(RExpr::constant(0.01), RExpr::sym(p[i % sources])));
    // A steady row is the net flow itself, which must vanish, while a transient row sets it equal
    // to the derivative. With n = 1 and no sources the steady row is 2 (1 - v1) - 0.5 v1, which
    // gives v1 = 0.8.
    f.push_eq(steady ? flow : RExpr::sub(RExpr::der(v[i]), flow));
  }
  return f;
}

void BM_Estimation(benchmark::State& state) {
  static const Flat flat = lag_chain(100);
  static const std::string system = "Chain";
  const int64_t n = state.range(0);
  tasks::Task t;
  t.name = "fit";
  t.kind = tasks::TaskKind::Estimation;
  t.estimates = {{"k", 0.5, 0.0, 5.0, {}}};
  t.outputs = {"x1"};
  t.output_weights = {std::nullopt};
  kivo_syntax::tasks::SampleTable s;
  for (int64_t i = 1; i <= n; ++i) {
    // The times are evenly spaced and end at 5, so ten observations fall at 0.5, 1.0 and so on.
    // Counting from 1 leaves out t = 0, where x1 is zero whatever k is.
    const double time = 5.0 * static_cast<double>(i) / static_cast<double>(n);
    s.x_rows.push_back({time});
    // These are exact values of x1 for k = 2, not for the 1.0 stored in the model, so a good fit
    // reports a k counter close to 2.
    s.y_rows.push_back({2.0 * (1.0 - std::exp(-time))});
  }
  t.samples = std::move(s);
  for (auto _ : state) {
    auto r = tasks::estimation::run_estimation(tasks::BoundTask{t, flat, system});
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    state.counters["k"] = r->theta[0];
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Estimation)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Sensitivity(benchmark::State& state) {
  ::setenv("KIVO_TASK_THREADS", "16", 1);
  static const Flat flat = rc_ladder(1000, false);
  static const std::string system = "Ladder";
  const size_t jobs = static_cast<size_t>(state.range(0));
  tasks::Task t;
  t.name = "sens";
  t.kind = tasks::TaskKind::Sensitivity;
  t.tspan = kivo_syntax::tasks::TimeSpan{0.0, 1.0};
  t.solver_steps = 20;
  // Even entries perturb g and odd ones u, with sizes growing from 0.01 for the first to 0.16 for
  // the last.
  for (int i = 0; i < 16; ++i) t.perturb.push_back({i % 2 == 0 ? "g" : "u", 0.01 * (i + 1)});
  static std::vector<double> first;
  for (auto _ : state) {
    auto r = tasks::sensitivity::run_sensitivity_with_threads(tasks::BoundTask{t, flat, system}, jobs);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    std::vector<double> ends;
    // Each perturbation is reduced to one number, the last unknown at the last output point,
    // summed over its plus and minus runs.
    for (const auto& c : *r) ends.push_back(c.plus.y.back().back() + c.minus.y.back().back());
    if (first.empty()) first = ends;
    // The comparison is exact and by position, so neither rounding nor the order of the results
    // may depend on the number of workers.
    if (ends != first) state.SkipWithError("results differ between worker counts");
  }
}
// Wall time is the measure here, since the CPU time of the calling thread would not show work done
// on other threads.
BENCHMARK(BM_Sensitivity)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_SurrogateDesign(benchmark::State& state) {
  ::setenv("KIVO_TASK_THREADS", "16", 1);
  static const Flat flat = rc_ladder(1000, true);
  static const std::string system = "Ladder";
  const size_t jobs = static_cast<size_t>(state.range(0));
  tasks::Task t;
  t.name = "doe";
  t.kind = tasks::TaskKind::Surrogate;
  t.surrogate = kivo_syntax::tasks::SurrogateSettings{"lsq", 2};
  t.sampling_size = 256;
  // The ranges are centred on the values the ladder is built with, 1.0 for u and 2.0 for g.
  t.decisions = {{"u", {}, 0.5, 1.5}, {"g", {}, 1.0, 3.0}};
  t.outputs = {"v1"};
  t.output_weights = {std::nullopt};
  static std::vector<double> first;
  for (auto _ : state) {
    auto r = tasks::surrogate::run_surrogate_with_threads(tasks::BoundTask{t, flat, system}, jobs);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    if (first.empty()) first = r->coeffs;
    if (r->coeffs != first) state.SkipWithError("results differ between worker counts");
    state.counters["r2"] = r->r2;
  }
}
BENCHMARK(BM_SurrogateDesign)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_Mbdoe(benchmark::State& state) {
  // Not static, unlike the models above, because its size changes with the benchmark argument.
  const Flat flat = rc_ladder(static_cast<int>(state.range(0)), true, 8);
  tasks::mbdoe::MbdoeRequest request;
  for (int j = 0; j < 8; ++j) request.params.push_back("p" + std::to_string(j));
  for (auto _ : state) {
    auto r = tasks::mbdoe::run_mbdoe_steady(flat, request);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    state.counters["dopt"] = r->d_optimality;
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Mbdoe)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
