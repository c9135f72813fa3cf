// The per-step event path on N independent bouncing balls (N events, 2N
// unknowns): scanning an accepted step for crossings, with and without one,
// scanning the comparisons inside compound conditions, and applying an event
// instant. Each guard reads two unknowns, so the cost per event should stay
// flat as N grows (time per event is reported as `per_event`).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kivo_flat/flat/types.hpp"
#include "kivo_solve/solve/causal.hpp"
#include "kivo_solve/solve/event_runtime.hpp"
#include "kivo_structure/causal.hpp"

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
using kivo_solve::solve::Causal;
using kivo_solve::solve::event_runtime::EventRuntime;

enum class Guard {
  Compare,    // h < 0
  Compound,   // h < 0 and v < 0, two locatable comparisons
  Immediate,  // 0 > h, tested again at every instant
};

struct Balls {
  Flat f;
  std::vector<double> y0, y1;  // one step of 1 ms from t = 1 with ball 0 touching the ground
};

SymId state(Flat& f, const std::string& name, double start) {
  const SymId s = f.symbols.intern(name);
  f.vars.push_back(VarInfo{s, VarRole::State, start});
  return s;
}

RExpr call2(const char* name, RExpr a, RExpr b) { return RExpr::call(name, {std::move(a), std::move(b)}); }

// Unknowns h_i, v_i; ball i starts at height 1 + i and falls at 1 m/s. With
// `crossing`, ball 0 goes through the ground in the step.
Balls balls(std::size_t count, Guard guard, bool crossing) {
  Balls b;
  b.f.time = b.f.symbols.intern("t");
  for (std::size_t i = 0; i < count; ++i) {
    const std::string id = std::to_string(i);
    const SymId h = state(b.f, "h" + id, 1.0 + static_cast<double>(i));
    const SymId v = state(b.f, "v" + id, -1.0);
    b.f.push_eq(RExpr::sub(RExpr::der(h), RExpr::sym(v)));
    b.f.push_eq(RExpr::add(RExpr::der(v), RExpr::constant(9.81)));
    FlatEvent ev;
    const RExpr below = call2("<", RExpr::sym(h), RExpr::constant(0.0));
    if (guard == Guard::Compound)
      ev.trigger = EventTrigger::Condition{call2("and", below, call2("<", RExpr::sym(v), RExpr::constant(0.0)))};
    else if (guard == Guard::Immediate)  // written 0 > h: an instant re-fires it while lhs - rhs >= 0
      ev.trigger = EventTrigger::Compare{RExpr::constant(0.0), CmpOp::Gt, RExpr::sym(h)};
    else
      ev.trigger = EventTrigger::Compare{RExpr::sym(h), CmpOp::Lt, RExpr::constant(0.0)};
    ev.immediate = guard == Guard::Immediate;
    ev.actions = {EventAction{v, RExpr::mul(RExpr::constant(-0.8), RExpr::sym(v)), ActionKind::Reinit}};
    b.f.events.push_back(std::move(ev));
    const double h0 = 1.0 + static_cast<double>(i) + (crossing && i == 0 ? -0.9995 : 0.0);
    b.y0.insert(b.y0.end(), {h0, -1.0});
    b.y1.insert(b.y1.end(), {h0 - 1e-3, -1.0 - 9.81e-3});
  }
  return b;
}

void report(benchmark::State& state, std::size_t count) {
  state.counters["per_event"] = benchmark::Counter(static_cast<double>(count) * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetComplexityN(static_cast<int64_t>(count));
}

void scan(benchmark::State& state, Guard guard, bool crossing) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  const Balls b = balls(count, guard, crossing);
  auto created = EventRuntime::create(b.f, b.y0, 1.0);
  if (!created.ok()) {
    state.SkipWithError(created.error().text().c_str());
    return;
  }
  EventRuntime rt = std::move(created).value();
  for (auto _ : state) {
    auto r = rt.scan_step(b.f, 1.0, b.y0, 1.001, b.y1);
    if (!r.ok() || r->has_value() != crossing) {
      state.SkipWithError("unexpected scan result");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  report(state, count);
}

void BM_ScanStepQuiet(benchmark::State& state) { scan(state, Guard::Compare, false); }
void BM_ScanStepCrossing(benchmark::State& state) { scan(state, Guard::Compare, true); }
void BM_ScanStepCompound(benchmark::State& state) { scan(state, Guard::Compound, false); }
void BM_ScanStepCompoundCrossing(benchmark::State& state) { scan(state, Guard::Compound, true); }

BENCHMARK(BM_ScanStepQuiet)->RangeMultiplier(10)->Range(1, 1000)->Complexity();
BENCHMARK(BM_ScanStepCrossing)->RangeMultiplier(10)->Range(1, 1000)->Complexity();
BENCHMARK(BM_ScanStepCompound)->RangeMultiplier(10)->Range(1, 1000)->Complexity();
BENCHMARK(BM_ScanStepCompoundCrossing)->RangeMultiplier(10)->Range(1, 1000)->Complexity();

// One instant at the end of a step: nothing is due, but every immediate guard
// and every compound condition is tested; or ball 0 bounces.
void dispatch(benchmark::State& state, Guard guard, bool bounce) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  const Balls b = balls(count, guard, false);
  const Causal causal = Causal::of(b.f, kivo_structure::causal::CausalPlan{});
  auto created = EventRuntime::create(b.f, b.y0, 1.0);
  if (!created.ok()) {
    state.SkipWithError(created.error().text().c_str());
    return;
  }
  EventRuntime rt = std::move(created).value();
  std::vector<double> y;
  std::vector<uint32_t> fired;
  if (bounce) fired.push_back(0);
  for (auto _ : state) {
    y = b.y1;
    auto r = rt.dispatch_instant(b.f, causal, 1.001, y, b.y1, {}, fired, true, true);
    if (!r.ok() || r->applied != bounce) {
      state.SkipWithError("unexpected dispatch result");
      return;
    }
    benchmark::DoNotOptimize(y);
  }
  report(state, count);
}

void BM_DispatchImmediate(benchmark::State& state) { dispatch(state, Guard::Immediate, false); }
void BM_DispatchCompound(benchmark::State& state) { dispatch(state, Guard::Compound, false); }
void BM_DispatchBounce(benchmark::State& state) { dispatch(state, Guard::Compare, true); }

BENCHMARK(BM_DispatchImmediate)->RangeMultiplier(10)->Range(1, 1000)->Complexity();
BENCHMARK(BM_DispatchCompound)->RangeMultiplier(10)->Range(1, 1000)->Complexity();
BENCHMARK(BM_DispatchBounce)->RangeMultiplier(10)->Range(1, 1000)->Complexity();

}  // namespace
