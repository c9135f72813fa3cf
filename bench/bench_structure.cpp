// Speed of causalisation and of the optimisation passes on generated flat
// models: an RC ladder and a meshed pipe network (1k, 10k and 100k
// unknowns), a nonlinear chain that is one algebraic block (1k and 10k), a
// dense linear block of 300 unknowns, a plant of 2,000
// connected component instances and a 50k-row ladder of definitions.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "kivo_flat/flat/types.hpp"
#include "kivo_structure/causal.hpp"
#include "kivo_structure/opt/optimize.hpp"

namespace {

using kivo_core::SymId;
using kivo_core::rexpr::RExpr;
using kivo_flat::flat::Flat;
using kivo_flat::flat::types::VarInfo;
using kivo_flat::flat::types::VarRole;
namespace types = kivo_flat::flat::types;

SymId add_var(Flat& f, std::vector<std::string> path, VarRole role = VarRole::Algebraic, double start = 0.0) {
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

// Sections k = 0..n-1: C·der(v_k) = i_k - i_(k+1), i_k = (v_(k-1) - v_k)/R,
// driven by a source of 1 V; the last section has no outflow.
Flat rc_ladder(std::size_t unknowns) {
  Flat f;
  const std::size_t n = unknowns / 2;
  const SymId r = add_param(f, "R", 2.0), c = add_param(f, "C", 1e-3);
  std::vector<SymId> v(n), i(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::string sec = "sec" + std::to_string(k);
    v[k] = add_var(f, {sec, "v"}, VarRole::State);
    i[k] = add_var(f, {sec, "i"});
  }
  for (std::size_t k = 0; k < n; ++k) {
    const RExpr outflow = k + 1 < n ? S(i[k + 1]) : C(0);
    f.push_eq(RExpr::sub(RExpr::mul(S(c), RExpr::der(v[k])), RExpr::sub(S(i[k]), outflow)));
    const RExpr upstream = k == 0 ? C(1) : S(v[k - 1]);
    f.push_eq(RExpr::sub(S(i[k]), RExpr::div(RExpr::sub(upstream, S(v[k])), S(r))));
  }
  return f;
}

// A square grid of nodes with pipes between neighbours: q = k·(p_a - p_b)
// per pipe, the mass balance per node, and the pressure fixed at node 0.
// Every loop of the mesh lies in one algebraic block. With a parameter k each
// pipe equation is torn for its flow alone; with the constant 1 its flow and
// both pressures are candidates, and the tearing search has real choices.
Flat pipe_mesh(std::size_t unknowns, bool unit_conductance) {
  Flat f;
  // side² nodes and 2·side·(side-1) pipes: about 3·side² unknowns.
  const auto side = static_cast<std::size_t>(std::sqrt(static_cast<double>(unknowns) / 3.0)) + 1;
  const SymId k = add_param(f, "k", 0.5);
  const RExpr conductance = unit_conductance ? C(1.0) : S(k);
  std::vector<SymId> p(side * side);
  for (std::size_t n = 0; n < p.size(); ++n) p[n] = add_var(f, {"node" + std::to_string(n), "p"});
  std::vector<std::vector<std::pair<SymId, bool>>> at(p.size());  // (flow, flows in)
  std::size_t pipes = 0;
  auto pipe = [&](std::size_t a, std::size_t b) {
    const SymId q = add_var(f, {"pipe" + std::to_string(pipes++), "q"});
    f.push_eq(RExpr::sub(S(q), RExpr::mul(conductance, RExpr::sub(S(p[a]), S(p[b])))));
    at[a].emplace_back(q, false);
    at[b].emplace_back(q, true);
  };
  for (std::size_t r = 0; r < side; ++r)
    for (std::size_t c = 0; c < side; ++c) {
      if (c + 1 < side) pipe(r * side + c, r * side + c + 1);
      if (r + 1 < side) pipe(r * side + c, (r + 1) * side + c);
    }
  f.push_eq(RExpr::sub(S(p[0]), C(10)));
  for (std::size_t n = 1; n < p.size(); ++n) {
    RExpr balance = C(-0.001);
    for (const auto& [q, in] : at[n]) balance = in ? RExpr::add(balance, S(q)) : RExpr::sub(balance, S(q));
    f.push_eq(balance);
  }
  return f;
}

void run_causalize(benchmark::State& state, Flat (*make)(std::size_t)) {
  const Flat f = make(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto plan = kivo_structure::causal::causalize(f);
    if (!plan.ok()) {
      state.SkipWithError(plan.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(plan->steps.data());
  }
  state.SetComplexityN(static_cast<int64_t>(f.vars.size()));
  state.counters["unknowns"] = static_cast<double>(f.vars.size());
}

void BM_CausalizeRcLadder(benchmark::State& state) { run_causalize(state, rc_ladder); }
Flat pipe_mesh_param(std::size_t unknowns) { return pipe_mesh(unknowns, false); }
Flat pipe_mesh_unit(std::size_t unknowns) { return pipe_mesh(unknowns, true); }
void BM_CausalizePipeMesh(benchmark::State& state) { run_causalize(state, pipe_mesh_param); }
void BM_CausalizePipeMeshUnit(benchmark::State& state) { run_causalize(state, pipe_mesh_unit); }
// A dense linear block: row i is sum_j a_ij·x_j - b_i with constant
// coefficients, the diagonal largest, so every row mentions every unknown
// and the whole system is one algebraic block.
Flat dense_linear(std::size_t unknowns) {
  Flat f;
  std::vector<SymId> x(unknowns);
  for (std::size_t j = 0; j < unknowns; ++j) x[j] = add_var(f, {"x" + std::to_string(j)});
  for (std::size_t i = 0; i < unknowns; ++i) {
    RExpr row = C(-static_cast<double>(i + 1));
    for (std::size_t j = 0; j < unknowns; ++j) {
      double a = 1.0 + static_cast<double>((i * 31 + j * 17) % 97) / 97.0;
      if (i == j) a += static_cast<double>(unknowns);
      row = RExpr::add(row, RExpr::mul(C(a), S(x[j])));
    }
    f.push_eq(row);
  }
  return f;
}
void BM_CausalizeDenseLinear(benchmark::State& state) { run_causalize(state, dense_linear); }
// A discretised nonlinear chain: row i is (u_(i-1) - 2·u_i + u_(i+1))·h⁻² +
// exp(u_i), the ends held at 0. Every row's own unknown sits under a call, so
// the whole chain is one algebraic block that tearing leaves with many torn
// unknowns.
Flat nonlinear_chain(std::size_t unknowns) {
  Flat f;
  std::vector<SymId> u(unknowns);
  for (std::size_t i = 0; i < unknowns; ++i) u[i] = add_var(f, {"u" + std::to_string(i + 1)});
  const double inv_h2 = static_cast<double>((unknowns + 1) * (unknowns + 1));
  for (std::size_t i = 0; i < unknowns; ++i) {
    const RExpr left = i == 0 ? C(0) : S(u[i - 1]);
    const RExpr right = i + 1 < unknowns ? S(u[i + 1]) : C(0);
    const RExpr laplace = RExpr::add(RExpr::sub(left, RExpr::mul(C(2), S(u[i]))), right);
    f.push_eq(RExpr::add(RExpr::mul(laplace, C(inv_h2)), RExpr::call("exp", {S(u[i])})));
  }
  return f;
}
void BM_CausalizeNonlinearChain(benchmark::State& state) { run_causalize(state, nonlinear_chain); }
BENCHMARK(BM_CausalizeNonlinearChain)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_CausalizeDenseLinear)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_CausalizeRcLadder)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_CausalizePipeMesh)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_CausalizePipeMeshUnit)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

// Instances of a pump-pipe-store component in series: port variables joined
// by connection aliases, an internal pressure drop and temperature, and an
// unobserved auxiliary state per instance that the dead-equation pass removes.
Flat plant(std::size_t instances) {
  Flat f;
  const SymId cp = add_param(f, "cp", 4.2);
  const SymId zero = add_param(f, "zero", 0.0);
  std::vector<SymId> in_p(instances), in_q(instances), out_p(instances), out_q(instances);
  SymId last_t{};
  for (std::size_t k = 0; k < instances; ++k) {
    const std::string u = "unit" + std::to_string(k);
    const SymId r = add_param(f, u + ".R", 1.0 + 0.001 * static_cast<double>(k));
    in_p[k] = add_var(f, {u, "inlet", "p"});
    in_q[k] = add_var(f, {u, "inlet", "q"});
    out_p[k] = add_var(f, {u, "outlet", "p"});
    out_q[k] = add_var(f, {u, "outlet", "q"});
    const SymId dp = add_var(f, {u, "dp"});
    const SymId t = add_var(f, {u, "T"}, VarRole::State, 300.0);
    const SymId aux = add_var(f, {u, "aux"}, VarRole::State, 1.0);
    f.push_eq(RExpr::sub(S(out_q[k]), S(in_q[k])));
    f.push_eq(RExpr::sub(S(dp), RExpr::mul(RExpr::mul(S(r), S(in_q[k])), S(in_q[k]))));
    f.push_eq(RExpr::sub(S(out_p[k]), RExpr::sub(S(in_p[k]), S(dp))));
    f.push_eq(RExpr::sub(RExpr::mul(S(cp), RExpr::der(t)), RExpr::sub(S(in_q[k]), RExpr::mul(S(zero), S(t)))));
    f.push_eq(RExpr::add(RExpr::der(aux), S(aux)));
    last_t = t;
  }
  for (std::size_t k = 0; k + 1 < instances; ++k) {
    f.push_eq(RExpr::sub(S(in_p[k + 1]), S(out_p[k])));
    f.push_eq(RExpr::sub(S(in_q[k + 1]), S(out_q[k])));
  }
  f.push_eq(RExpr::sub(S(in_p[0]), C(10)));
  f.push_eq(RExpr::sub(S(out_p[instances - 1]), C(1)));
  types::ObserveList list;
  list.name = "main";
  list.columns.emplace_back("T", types::Column{types::Column::Var{last_t}});
  f.observes.push_back(std::move(list));
  return f;
}

// v_k = v_(k-1) + g·v_(k-1) from v_0 = 1: resolved definitions double along
// the ladder until the size limit keeps one as a symbol.
Flat definition_ladder(std::size_t rows) {
  Flat f;
  const SymId g = add_param(f, "g", 0.01);
  std::vector<SymId> v(rows);
  for (std::size_t k = 0; k < rows; ++k) v[k] = add_var(f, {"v" + std::to_string(k)});
  f.push_eq(RExpr::sub(S(v[0]), C(1)));
  for (std::size_t k = 1; k < rows; ++k)
    f.push_eq(RExpr::sub(S(v[k]), RExpr::add(S(v[k - 1]), RExpr::mul(S(g), S(v[k - 1])))));
  types::ObserveList list;
  list.name = "main";
  list.columns.emplace_back("v", types::Column{types::Column::Var{v.back()}});
  f.observes.push_back(std::move(list));
  return f;
}

void run_optimize(benchmark::State& state, const Flat& f) {
  for (auto _ : state) {
    auto r = kivo_structure::opt::optimize(f, kivo_structure::opt::OptLevel{4});
    benchmark::DoNotOptimize(r.flat.eqs.data());
  }
  state.SetComplexityN(static_cast<int64_t>(f.eqs.size()));
  state.counters["rows"] = static_cast<double>(f.eqs.size());
}

void BM_OptimizePlant(benchmark::State& state) {
  run_optimize(state, plant(static_cast<std::size_t>(state.range(0))));
}
void BM_OptimizeLadder(benchmark::State& state) {
  run_optimize(state, definition_ladder(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_OptimizePlant)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_OptimizeLadder)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
