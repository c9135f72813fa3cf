// Speed of lowering and of the component solve on generated flat models of
// 1k, 10k and 100k rows: an RC ladder (index 1), independent masses held at
// a point (index 3, lowered by dummy derivatives) and a resistor ladder
// solved component by component.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kivo_flat/flat/types.hpp"
#include "kivo_structure/component.hpp"
#include "kivo_structure/lowering.hpp"

namespace {

using kivo_core::SymId;
using kivo_core::rexpr::RExpr;
using kivo_flat::flat::Flat;
using kivo_flat::flat::types::VarInfo;
using kivo_flat::flat::types::VarRole;

SymId add_var(Flat& f, std::vector<std::string> path, VarRole role, double start = 0.0) {
  const SymId s = f.symbols.intern(std::move(path));
  f.vars.push_back(VarInfo{s, role, start});
  return s;
}
SymId add_param(Flat& f, std::string name, double v) {
  const SymId s = f.symbols.intern(std::string_view(name));
  f.params.insert_or_assign(s, v);
  return s;
}
RExpr S(SymId s) { return RExpr::sym(s); }
RExpr C(double v) { return RExpr::constant(v); }

// Sections k: C·der(v_k) = i_k - i_(k+1), i_k = (v_(k-1) - v_k)/R; two rows
// per section, driven by a 1 V source.
Flat rc_ladder(std::size_t rows) {
  Flat f;
  const SymId r = add_param(f, "R", 10.0), c = add_param(f, "C", 1e-3);
  const std::size_t n = rows / 2;
  std::vector<SymId> v(n), i(n);
  for (std::size_t k = 0; k < n; ++k) {
    v[k] = add_var(f, {fmt::format("sec{}", k), "v"}, VarRole::State);
    i[k] = add_var(f, {fmt::format("sec{}", k), "i"}, VarRole::Algebraic);
  }
  for (std::size_t k = 0; k < n; ++k) {
    const RExpr prev = k == 0 ? C(1.0) : S(v[k - 1]);
    f.push_eq(RExpr::sub(S(i[k]), RExpr::div(RExpr::sub(prev, S(v[k])), S(r))));
    const RExpr out = k + 1 < n ? S(i[k + 1]) : C(0.0);
    f.push_eq(RExpr::sub(RExpr::mul(S(c), RExpr::der(v[k])), RExpr::sub(S(i[k]), out)));
  }
  return f;
}

// Masses k: der(x_k) = v_k, m·der(v_k) = F_k, x_k = p; three rows each.
Flat held_masses(std::size_t rows) {
  Flat f;
  const SymId m = add_param(f, "m", 2.0), p = add_param(f, "p", 0.5);
  for (std::size_t k = 0; k < rows / 3; ++k) {
    const std::string name = fmt::format("mass{}", k);
    const SymId x = add_var(f, {name, "x"}, VarRole::State), v = add_var(f, {name, "v"}, VarRole::State);
    const SymId force = add_var(f, {name, "F"}, VarRole::Algebraic);
    f.push_eq(RExpr::sub(RExpr::der(x), S(v)));
    f.push_eq(RExpr::sub(RExpr::mul(S(m), RExpr::der(v)), S(force)));
    f.push_eq(RExpr::sub(S(x), S(p)));
  }
  return f;
}

// Node voltages of a resistor ladder: a 1 V source at the head, each node
// fed through R and leaking through G to ground.
Flat resistor_ladder(std::size_t rows) {
  Flat f;
  const SymId r = add_param(f, "R", 10.0), g = add_param(f, "G", 0.01);
  std::vector<SymId> v(rows);
  for (std::size_t k = 0; k < rows; ++k) v[k] = add_var(f, {fmt::format("res{}", k), "v"}, VarRole::Algebraic);
  for (std::size_t k = 0; k < rows; ++k) {
    const RExpr left = k == 0 ? C(1.0) : S(v[k - 1]);
    RExpr row = RExpr::sub(RExpr::div(RExpr::sub(left, S(v[k])), S(r)), RExpr::mul(S(g), S(v[k])));
    if (k + 1 < rows) row = RExpr::sub(row, RExpr::div(RExpr::sub(S(v[k]), S(v[k + 1])), S(r)));
    f.push_eq(std::move(row));
  }
  return f;
}

void lower_model(benchmark::State& state, Flat (*make)(std::size_t),
                 kivo_structure::lowering::LoweringRoute expected) {
  const Flat f = make(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = kivo_structure::lowering::lower_impl(f);
    if (!r.ok()) {
      state.SkipWithError(kivo_structure::lowering::to_text(r.error()).c_str());
      return;
    }
    if (r->route != expected) {
      state.SkipWithError("unexpected lowering route");
      return;
    }
    benchmark::DoNotOptimize(r->flat.eqs.data());
  }
  state.SetComplexityN(state.range(0));
}

// As lower_model, for a caller that gives its model up: the copy each
// iteration hands over is made outside the timing.
void lower_given_up(benchmark::State& state, Flat (*make)(std::size_t),
                    kivo_structure::lowering::LoweringRoute expected) {
  const Flat f = make(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    Flat given = f;
    state.ResumeTiming();
    auto r = kivo_structure::lowering::lower_impl(std::move(given));
    if (!r.ok() || r->route != expected) {
      state.SkipWithError("unexpected lowering result");
      return;
    }
    benchmark::DoNotOptimize(r->flat.eqs.data());
  }
  state.SetComplexityN(state.range(0));
}

void BM_LowerRcLadder(benchmark::State& state) {
  lower_model(state, rc_ladder, kivo_structure::lowering::LoweringRoute::NotNeeded);
}
void BM_LowerRcLadderGivenUp(benchmark::State& state) {
  lower_given_up(state, rc_ladder, kivo_structure::lowering::LoweringRoute::NotNeeded);
}
void BM_LowerHeldMasses(benchmark::State& state) {
  lower_model(state, held_masses, kivo_structure::lowering::LoweringRoute::Dummy);
}

void BM_ComponentSolveResistorLadder(benchmark::State& state) {
  const Flat f = resistor_ladder(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = kivo_structure::component::component_solve(f);
    if (!r.ok()) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->values.data());
  }
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_LowerRcLadder)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_LowerRcLadderGivenUp)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(BM_LowerHeldMasses)->Arg(1002)->Arg(10002)->Arg(100002)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_ComponentSolveResistorLadder)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
