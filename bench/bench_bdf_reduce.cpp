// The BDF path's elimination of trivial rows on an RC ladder written at the
// level of pins (eight unknowns and rows per stage: the branch law and flow
// balance of each resistor, the capacitor's pin equality, its charge law,
// and the connection equalities and flow sum of each node), which leaves
// one unknown per stage. Its time should grow linearly with the stages, as
// should the other steps of the preparation before the first integration
// step: lowering (with its index reduction), the solve-time index analysis,
// the structure check and the residual tapes, pattern and colouring.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "kivo_flat/flat/types.hpp"
#include "kivo_solve/solve/init.hpp"
#include "kivo_solve/solve/integrator/bdf_reduce.hpp"
#include "kivo_solve/solve/integrator/bdf_sim.hpp"
#include "kivo_solve/solve/pantelides.hpp"
#include "kivo_structure/lowering.hpp"

namespace {

using kivo_core::RExpr;
using kivo_core::SymId;
using kivo_flat::flat::types::Flat;
using kivo_flat::flat::types::VarInfo;
using kivo_flat::flat::types::VarRole;
using kivo_solve::solve::integrator::bdf_reduce::BdfReduction;
using kivo_solve::solve::integrator::bdf_reduce::reduce_trivial_rows;

SymId unknown(Flat& f, const std::string& name, VarRole role = VarRole::Algebraic) {
  const SymId s = f.symbols.intern(name);
  f.vars.push_back(VarInfo{s, role, 0.0});
  return s;
}

RExpr S(SymId s) { return RExpr::sym(s); }

// With `folded`, the resistances and capacitances are numbers in the rows,
// as parameter folding leaves them in a flattened document: the branch laws
// then go through the general linear solve rather than the equalities' path.
Flat pin_ladder(std::size_t n, bool folded = false) {
  Flat f;
  const SymId src_v = unknown(f, "src.p.v"), src_i = unknown(f, "src.p.i");
  f.push_eq(RExpr::sub(S(src_v), RExpr::constant(1.0)));
  SymId node_v = src_v, node_i = src_i;
  for (std::size_t k = 1; k <= n; ++k) {
    const std::string r = "r" + std::to_string(k), c = "c" + std::to_string(k);
    const SymId R = f.symbols.intern(r + ".R"), C = f.symbols.intern(c + ".C");
    f.params.insert_or_assign(R, 1.0);
    f.params.insert_or_assign(C, 1e-3 * static_cast<double>(1 + k % 7));
    const SymId rp_v = unknown(f, r + ".p.v"), rp_i = unknown(f, r + ".p.i");
    const SymId rn_v = unknown(f, r + ".n.v"), rn_i = unknown(f, r + ".n.i");
    const SymId v = unknown(f, c + ".v", VarRole::State);
    const SymId cp_v = unknown(f, c + ".p.v"), cp_i = unknown(f, c + ".p.i");
    f.push_eq(RExpr::add(S(rp_i), S(rn_i)));
    const RExpr resistance = folded ? RExpr::constant(1.0) : S(R);
    const RExpr capacitance = folded ? RExpr::constant(1e-3 * static_cast<double>(1 + k % 7)) : S(C);
    f.push_eq(RExpr::sub(RExpr::sub(S(rp_v), S(rn_v)), RExpr::mul(resistance, S(rp_i))));
    f.push_eq(RExpr::sub(S(v), S(cp_v)));
    f.push_eq(RExpr::sub(RExpr::mul(capacitance, RExpr::der(v)), S(cp_i)));
    // The node before this stage: its potential and its flow sum.
    f.push_eq(RExpr::sub(S(node_v), S(rp_v)));
    f.push_eq(RExpr::add(S(node_i), S(rp_i)));
    f.push_eq(RExpr::sub(S(rn_v), S(cp_v)));
    node_v = rn_v;
    // The next resistor's flow joins this node's sum in the next stage.
    const SymId joined = unknown(f, c + ".node.i");
    f.push_eq(RExpr::sub(S(joined), RExpr::add(S(rn_i), S(cp_i))));
    node_i = joined;
  }
  // The last node has no further branch.
  f.push_eq(S(node_i));
  return f;
}

void BM_ReduceTrivialRows(benchmark::State& state, bool folded) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const Flat model = pin_ladder(n, folded);
  std::size_t left = 0;
  for (auto _ : state) {
    // Only the reduction is timed: not the copy of the model, nor dropping
    // the copy and the reduction afterwards.
    state.PauseTiming();
    auto f = std::make_unique<Flat>(model);
    state.ResumeTiming();
    auto reduction = std::make_unique<BdfReduction>(reduce_trivial_rows(*f));
    state.PauseTiming();
    left = f->vars.size();
    f.reset();
    reduction.reset();
    state.ResumeTiming();
  }
  state.counters["unknowns_before"] = static_cast<double>(model.vars.size());
  state.counters["unknowns_after"] = static_cast<double>(left);
  state.SetComplexityN(static_cast<int64_t>(n));
}
BENCHMARK_CAPTURE(BM_ReduceTrivialRows, parameters, false)
    ->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK_CAPTURE(BM_ReduceTrivialRows, folded, true)
    ->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

// The lowering of the ladder: the index reduction finds every row matched
// without differentiating, and the model is copied once.
void BM_LowerForBdf(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const Flat model = pin_ladder(n);
  for (auto _ : state) {
    auto lowered = kivo_structure::lowering::lower_impl(model);
    if (!lowered || !lowered->structurally_regular) state.SkipWithError("the ladder must lower as regular");
    benchmark::DoNotOptimize(lowered);
  }
  state.SetComplexityN(static_cast<int64_t>(n));
}
BENCHMARK(BM_LowerForBdf)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

// The solve-time index analysis that decides whether the index-reduced run
// takes the model.
void BM_IndexAnalysis(benchmark::State& state) {
  namespace pantelides = kivo_solve::solve::pantelides;
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const Flat model = pin_ladder(n);
  for (auto _ : state) {
    auto analysed = pantelides::pantelides_analyze(model, pantelides::kDiffLimit);
    if (!analysed || analysed->structural_index > 1) state.SkipWithError("the ladder has index one");
    benchmark::DoNotOptimize(analysed);
  }
  state.SetComplexityN(static_cast<int64_t>(n));
}
BENCHMARK(BM_IndexAnalysis)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

// The structure check of the lowered model, where the lowering cannot vouch
// for it.
void BM_CheckStructure(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const Flat model = pin_ladder(n);
  for (auto _ : state) {
    auto checked = kivo_solve::solve::init::check_structure(model);
    if (!checked) state.SkipWithError("the ladder is regular");
  }
  state.SetComplexityN(static_cast<int64_t>(n));
}
BENCHMARK(BM_CheckStructure)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

// Tapes, pattern, fixed coefficients and colouring of the reduced ladder.
void BM_PrepareBdf(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  Flat model = pin_ladder(n);
  const BdfReduction reduction = reduce_trivial_rows(model);
  for (auto _ : state) {
    auto prepared = kivo_solve::solve::integrator::bdf_sim::prepare_bdf(model);
    benchmark::DoNotOptimize(prepared);
  }
  state.counters["unknowns"] = static_cast<double>(model.vars.size());
  state.SetComplexityN(static_cast<int64_t>(n));
}
BENCHMARK(BM_PrepareBdf)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
