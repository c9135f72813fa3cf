// BDF simulation through its entry. The RC ladder
// x_i' = (N+1)²·(x_{i−1} − 2x_i + x_{i+1}) with x_i(0) = sin(πi/(N+1)) is
// stiff (eigenvalues up to 4(N+1)²) and decays as one mode, so the result is
// checked against x_i(0)·exp(−4(N+1)²·sin²(π/(2(N+1)))·t); time per accepted
// step and per Newton iteration should grow near-linearly with N, and the
// counts (Newton iterations per step, factorisations) stay as they were. A
// hundred bouncing balls exercise crossing location, event dispatch and
// restarts.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "kivo_flat/flat/types.hpp"
#include "kivo_solve/solve/integrator/bdf_sim.hpp"

namespace {

using kivo_core::RExpr;
using kivo_core::SymId;
using kivo_flat::flat::types::ActionKind;
using kivo_flat::flat::types::CmpOp;
using kivo_flat::flat::types::EventAction;
using kivo_flat::flat::types::EventTrigger;
using kivo_flat::flat::types::Flat;
using kivo_flat::flat::types::FlatEvent;
using kivo_flat::flat::types::VarInfo;
using kivo_flat::flat::types::VarRole;
using kivo_solve::solve::integrator::bdf_sim::BdfOptions;
using kivo_solve::solve::integrator::bdf_sim::simulate_bdf_with_stats;

// Generates two models, runs each through the BDF simulation and turns the returned statistics
// into benchmark counters. The ladder run is also compared with a closed-form solution, which
// reuses the start values stored in the model, so unknowns, rows and result columns must share one
// order. Counts are summed over the benchmark's iterations and then divided, either by the number
// of runs or by one another. A failed simulation or too large a deviation skips the benchmark
// before its counters are set.
SymId state(Flat& f, const std::string& name, double start) {
  const SymId s = f.symbols.intern(name);
  f.vars.push_back(VarInfo{s, VarRole::State, start});
  return s;
}

// The missing neighbours at both ends count as zero, which is what makes the sine profile a pure
// mode. For n = 1, m is 2, the start value is 1 and the row reads x1' = 4 (-2 x1) = -8 x1.
Flat rc_ladder(std::size_t n) {
  Flat f;
  f.time = f.symbols.intern("t");
  const double m = static_cast<double>(n + 1);
  std::vector<SymId> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = state(f, "x" + std::to_string(i + 1), std::sin(std::numbers::pi * static_cast<double>(i + 1) / m));
  for (std::size_t i = 0; i < n; ++i) {
    RExpr lap = RExpr::mul(RExpr::constant(-2.0), RExpr::sym(x[i]));
    if (i > 0) lap = RExpr::add(RExpr::sym(x[i - 1]), std::move(lap));
    if (i + 1 < n) lap = RExpr::add(std::move(lap), RExpr::sym(x[i + 1]));
    f.push_eq(RExpr::sub(RExpr::der(x[i]), RExpr::mul(RExpr::constant(m * m), std::move(lap))));
  }
  return f;
}

void BM_BdfRcLadder(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const Flat f = rc_ladder(n);
  const double t1 = 0.01;
  const double m = static_cast<double>(n + 1);
  const double s = std::sin(std::numbers::pi / (2.0 * m));
  // This is the factor by which every unknown shrinks until t1. For n = 1, s squared is 0.5 and
  // the rate is 4 * 4 * 0.5 = 8, matching the row above; for large n the rate tends to pi squared,
  // so the factor is about 0.906.
  const double decay = std::exp(-4.0 * m * m * s * s * t1);
  BdfOptions o;
  // The tolerances are a thousand times tighter than the 1e-6 accepted below, which leaves room
  // for error built up over many steps.
  o.abstol = 1e-9;
  o.reltol = 1e-9;
  std::size_t steps = 0, newton = 0, factorizations = 0, rejected = 0;
  for (auto _ : state) {
    auto r = simulate_bdf_with_stats(f, 0.0, t1, o, std::nullopt);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    const std::vector<double>& y = r->first.y.back();
    double worst = 0.0;
    // Takes the largest deviation over all unknowns; vars[i].start is the initial sine value, so
    // no second copy of the profile is needed.
    for (std::size_t i = 0; i < n; ++i) worst = std::fmax(worst, std::fabs(y[i] - f.vars[i].start * decay));
    if (!(worst <= 1e-6)) {
      state.SkipWithError(("deviation from the exact solution " + std::to_string(worst)).c_str());
      return;
    }
    steps += r->second.steps;
    newton += r->second.newton_iterations;
    factorizations += r->second.factorizations;
    rejected += r->second.rejected_steps;
  }
  const double runs = double(state.iterations());
  state.counters["steps"] = double(steps) / runs;
  state.counters["rejected"] = double(rejected) / runs;
  // A ratio of two totals, so the number of iterations cancels out.
  state.counters["newton_per_step"] = double(newton) / double(steps);
  state.counters["factorisations"] = double(factorizations) / runs;
  // Wall time per Newton iteration: a residual, a solve and the vector passes.
  state.counters["per_newton"] =
      benchmark::Counter(double(newton), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // An inverted rate is time divided by count: 200 steps in 0.1 s give 0.0005 s per step. The
  // total goes in undivided because the time also covers all iterations.
  state.counters["per_step"] =
      benchmark::Counter(double(steps), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetComplexityN(static_cast<int64_t>(n));
}
BENCHMARK(BM_BdfRcLadder)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

Flat bouncing_balls(std::size_t count) {
  Flat f;
  f.time = f.symbols.intern("t");
  for (std::size_t i = 0; i < count; ++i) {
    const std::string id = std::to_string(i);
    // The staggered heights spread the impacts out: ball 0 falls from 5 and lands after about 1.01
    // s, ball 99 from 14.9 after about 1.74 s.
    const SymId h = state(f, "h" + id, 5.0 + 0.1 * static_cast<double>(i));
    const SymId v = state(f, "v" + id, 0.0);
    f.push_eq(RExpr::sub(RExpr::der(h), RExpr::sym(v)));
    f.push_eq(RExpr::add(RExpr::der(v), RExpr::constant(9.81)));
    FlatEvent ev;
    ev.trigger = EventTrigger::Compare{RExpr::sym(h), CmpOp::Lt, RExpr::constant(0.0)};
    // The bounce reverses the velocity and keeps 80 percent of it: ball 0 first lands at about
    // -9.90 and leaves at about +7.92. The height is not reset.
    ev.actions = {EventAction{v, RExpr::mul(RExpr::constant(-0.8), RExpr::sym(v)), ActionKind::Reinit}};
    f.events.push_back(std::move(ev));
  }
  return f;
}

void BM_BdfBouncingBalls(benchmark::State& state) {
  const Flat f = bouncing_balls(100);
  BdfOptions o;
  o.hmax = 0.01;
  std::size_t crossings = 0;
  for (auto _ : state) {
    auto r = simulate_bdf_with_stats(f, 0.0, 10.0, o, std::nullopt);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    // There is no reference solution here, so this count is the figure to compare when the event
    // handling changes.
    crossings += r->second.event_counters[1];
  }
  state.counters["crossings"] = double(crossings) / double(state.iterations());
}
BENCHMARK(BM_BdfBouncingBalls)->Unit(benchmark::kMillisecond);

}  // namespace
