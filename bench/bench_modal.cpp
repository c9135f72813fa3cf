// Speed of modal analysis on a damped mass–spring chain fixed at both ends:
// 50, 200 and 500 states (25, 100 and 250 masses), eigenvalues and mode
// shapes included.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kivo_engine/modal/modal.hpp"
#include "kivo_flat/flat/types.hpp"

namespace {

using kivo_core::SymId;
using kivo_core::rexpr::RExpr;
using kivo_flat::flat::Flat;
using kivo_flat::flat::types::VarInfo;
using kivo_flat::flat::types::VarRole;

SymId add_var(Flat& f, std::vector<std::string> path, VarRole role, double start = 0.0) {
  // The path is moved into the symbol table, so only the returned id may be used afterwards. Each
  // call appends an entry, so a path added twice would be listed twice in the model.
  const SymId s = f.symbols.intern(std::move(path));
  f.vars.push_back(VarInfo{s, role, start});
  return s;
}
SymId add_param(Flat& f, std::string name, double v) {
  const SymId s = f.symbols.intern(std::string_view(name));
  // Adding the same symbol again replaces its value.
  f.params.insert_or_assign(s, v);
  return s;
}
RExpr S(SymId s) { return RExpr::sym(s); }

// m·v_i' = k·(x_(i−1) − x_i) + k·(x_(i+1) − x_i) − c·v_i, x_i' = v_i, the
// chain's ends fixed at 0.
Flat spring_chain(std::size_t masses) {
  Flat f;
  const SymId m = add_param(f, "m", 1.0);
  const SymId k = add_param(f, "k", 50.0);
  // Light damping: c/(2m) = 0.15 lies below the slowest undamped frequency for 25 and 100 masses
  // (0.85 and 0.22 rad/s), so every mode oscillates. At 250 masses that frequency is 0.09, and the
  // slowest mode becomes two real eigenvalues.
  const SymId c = add_param(f, "c", 0.3);
  std::vector<SymId> x(masses), v(masses);
  // Every symbol must exist before the rows are built, since row i refers to x[i + 1].
  for (std::size_t i = 0; i < masses; ++i) {
    x[i] = add_var(f, {fmt::format("mass{}", i), "x"}, VarRole::State, 0.01 * static_cast<double>(i % 3));
    v[i] = add_var(f, {fmt::format("mass{}", i), "v"}, VarRole::State, 0.0);
  }
  for (std::size_t i = 0; i < masses; ++i) {
    f.push_eq(RExpr::sub(RExpr::der(x[i]), S(v[i])));
    RExpr force = RExpr::neg(RExpr::mul(S(c), S(v[i])));
    // A missing neighbour counts as position 0, leaving -x_i; a single mass gets both walls, a
    // pull of -2k·x.
    const RExpr left = i > 0 ? RExpr::sub(S(x[i - 1]), S(x[i])) : RExpr::neg(S(x[i]));
    const RExpr right = i + 1 < masses ? RExpr::sub(S(x[i + 1]), S(x[i])) : RExpr::neg(S(x[i]));
    force = RExpr::add(std::move(force), RExpr::mul(S(k), RExpr::add(left, right)));
    f.push_eq(RExpr::sub(RExpr::mul(S(m), RExpr::der(v[i])), std::move(force)));
  }
  return f;
}

void BM_AnalyzeSpringChain(benchmark::State& state) {
  const auto states = static_cast<std::size_t>(state.range(0));
  // Two states per mass: 50 states give 25 masses. Built once, outside the timed loop.
  const Flat f = spring_chain(states / 2);
  for (auto _ : state) {
    auto r = kivo_engine::modal::analyze(f);
    if (!r.ok()) throw std::runtime_error(r.error().text());
    benchmark::DoNotOptimize(r.value().eigenvalues.data());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_AnalyzeSpringChain)->Arg(50)->Arg(200)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
