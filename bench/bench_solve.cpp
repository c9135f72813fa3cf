// Symbolic Jacobians (forward and reverse, trees and graph), the
// whole-system problem, and substitution, counting and interning of a long
// sum, on generated networks of growing size.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kivo_flat/flat/types.hpp"
#include "kivo_solve/solve/causal.hpp"
#include "kivo_solve/solve/full_problem.hpp"
#include "kivo_solve/solve/symbolic/build.hpp"
#include "kivo_solve/solve/symbolic/core.hpp"
#include "kivo_solve/solve/symbolic/subst.hpp"
#include "kivo_solve/solve/symbolic/symjac.hpp"
#include "kivo_solve/solve/symdag.hpp"
#include "kivo_structure/causal.hpp"

namespace {

using kivo_core::RExpr;
using kivo_core::SymId;
using kivo_flat::flat::types::Flat;
using kivo_flat::flat::types::VarInfo;
using kivo_flat::flat::types::VarRole;
using namespace kivo_solve::solve;

// A ring network of n nodes: node i balances a nonlinear flow to i+1 with
// a conductance parameter, a pressure-dependent property call and a
// source; one node is fixed to close the system.
Flat network(size_t n) {
  Flat f;
  std::vector<SymId> p;
  for (size_t i = 0; i < n; ++i) {
    p.push_back(f.symbols.intern(std::vector<std::string>{"n" + std::to_string(i), "p"}));
    f.vars.push_back(VarInfo{p.back(), VarRole::Algebraic, 1.0});
  }
  const SymId g = f.symbols.intern("g");
  f.params.insert_or_assign(g, 0.5);
  for (size_t i = 0; i < n; ++i) {
    // Row 0 pins p[0] at 2 in place of a balance, so the n unknowns still meet exactly n
    // equations.
    if (i == 0) {
      f.push_eq(RExpr::sub(RExpr::sym(p[0]), RExpr::constant(2.0)));
      continue;
    }
    const RExpr dp = RExpr::sub(RExpr::sym(p[i - 1]), RExpr::sym(p[i]));
    // The modulo closes the ring: with n = 4, node 3 flows out to p[0].
    const RExpr out = RExpr::sub(RExpr::sym(p[i]), RExpr::sym(p[(i + 1) % n]));
    // Multiplying by abs keeps the sign of the drop, which a plain square would lose: dp = -0.1
    // gives -0.01, so the flow reverses with the pressure.
    const RExpr flow_in = RExpr::mul(RExpr::sym(g), RExpr::mul(dp, RExpr::call("abs", {dp})));
    const RExpr flow_out = RExpr::mul(RExpr::sym(g), RExpr::pow(out, RExpr::constant(3)));
    f.push_eq(RExpr::sub(RExpr::sub(flow_in, flow_out), RExpr::mul(RExpr::constant(1e-3), RExpr::call("exp", {RExpr::neg(RExpr::sym(p[i]))}))));
  }
  // This copies the rows as they stand, so it has to follow the last push_eq; a row pushed later
  // would be missing from folded_eqs.
  f.folded_eqs = f.eqs;
  return f;
}

// A generated network with the causal form and the two points the Jacobian benchmarks need. The
// plan is written by hand as one block holding every row as a residual and every variable as torn,
// so nothing is solved ahead of the block and the Jacobian spans the whole ring.
struct Net {
  Flat flat;
  Causal causal;
  std::vector<double> base;
  std::vector<double> x;
  explicit Net(size_t n) : flat(network(n)) {
    kivo_structure::causal::CausalPlan plan;
    kivo_structure::causal::CausalBlock block;
    for (size_t i = 0; i < n; ++i) {
      block.residual_eqs.push_back(static_cast<uint32_t>(i));
      block.torn_vars.push_back(flat.vars[i].sym);
    }
    plan.blocks.push_back(std::move(block));
    causal = Causal::of(flat, plan);
    // Both points are uniform, so all pressure differences vanish. At x = 1.1 row 0 gives 1.1 - 2
    // = -0.9 and the other rows keep only the source term, about -3.3e-4.
    base.assign(n, 1.0);
    x.assign(n, 1.1);
  }
};

// Builds each size once and shares it between benchmarks. The equation count serves as the key
// because network(n) pushes one row per node. Holding the entries by unique_ptr keeps earlier
// references valid when the vector grows.
Net& net(size_t n) {
  static std::vector<std::unique_ptr<Net>> cache;
  for (auto& c : cache)
    if (c->flat.eqs.size() == n) return *c;
  cache.push_back(std::make_unique<Net>(n));
  return *cache.back();
}

// The parts are derived again on every call, so the build benchmarks time that step together with
// the differentiation.
symbolic::SymJacCore build_core(const Net& nt, bool reverse, bool dag) {
  auto parts = symbolic::SymJacParts::of(nt.flat, nt.causal);
  const size_t ncols = parts.unknowns.size();
  return reverse ? symbolic::build::build_symbolic_core_reverse_as(parts.rows, parts.unknowns, parts.incidence, ncols,
                                                                   0.0, dag)
                 : symbolic::build::build_symbolic_core_forward_as(parts.rows, parts.unknowns, parts.incidence, ncols,
                                                                   0.0, dag);
}

// The network is fetched before the loop and stays out of the timing, while core lives inside it,
// so freeing each result is timed too.
void build_jacobian(benchmark::State& state, bool reverse, bool dag) {
  Net& nt = net(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto core = build_core(nt, reverse, dag);
    benchmark::DoNotOptimize(core.ok);
  }
  state.SetComplexityN(state.range(0));
}

void eval_jacobian(benchmark::State& state, bool reverse, bool dag) {
  Net& nt = net(static_cast<size_t>(state.range(0)));
  auto core = build_core(nt, reverse, dag);
  // Braced initialisers run left to right, and moving core.form leaves core.ok readable
  // afterwards. The flat and causal models go in by address; the static cache in net() keeps them
  // alive beyond jac.
  symbolic::SymJac jac{DerivApprox{}, core.cols, std::make_shared<const symbolic::build::JacForm>(std::move(core.form)),
                       &nt.flat, &nt.causal, nt.base, 0.0, core.ok};
  for (auto _ : state) {
    auto t = jac.triplets(nt.x, 1.0, 0.0);
    benchmark::DoNotOptimize(t);
  }
  state.SetComplexityN(state.range(0));
}

// The flags are reverse, then dag; these wrappers give each combination the one-argument signature
// that BENCHMARK registers.
void BM_SymJacBuildForwardTrees(benchmark::State& s) { build_jacobian(s, false, false); }
void BM_SymJacBuildForwardGraph(benchmark::State& s) { build_jacobian(s, false, true); }
void BM_SymJacBuildReverseTrees(benchmark::State& s) { build_jacobian(s, true, false); }
void BM_SymJacBuildReverseGraph(benchmark::State& s) { build_jacobian(s, true, true); }
void BM_SymJacEvalForwardTrees(benchmark::State& s) { eval_jacobian(s, false, false); }
void BM_SymJacEvalForwardGraph(benchmark::State& s) { eval_jacobian(s, false, true); }
void BM_SymJacEvalReverseTrees(benchmark::State& s) { eval_jacobian(s, true, false); }
void BM_SymJacEvalReverseGraph(benchmark::State& s) { eval_jacobian(s, true, true); }

void BM_FullProblemBuild(benchmark::State& state) {
  Net& nt = net(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto p = FullProblem::build(nt.flat, false, false);
    benchmark::DoNotOptimize(p.ok());
  }
  state.SetComplexityN(state.range(0));
}

// Times one residual and one triplet evaluation together; the build stays outside the loop, and
// scratch is declared there so its storage can carry over between iterations.
void BM_FullProblemEval(benchmark::State& state) {
  Net& nt = net(static_cast<size_t>(state.range(0)));
  auto p = FullProblem::build(nt.flat, false, false);
  std::vector<double> scratch;
  for (auto _ : state) {
    auto r = p->eval_residual(nt.flat, nt.x, scratch);
    auto t = p->eval_triplets(nt.flat, nt.x, 1.0, 0.0, scratch);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(t);
  }
  state.SetComplexityN(state.range(0));
}

// A left-nested sum of terms x_{i mod 64} * c_i.
RExpr long_sum(size_t terms) {
  RExpr e = RExpr::constant(0.0);
  // The sum so far becomes the left operand, so depth grows with the term count. Term 67 is symbol
  // 3 times 67.
  for (size_t i = 0; i < terms; ++i)
    e = RExpr::add(e, RExpr::mul(RExpr::sym(SymId{static_cast<uint32_t>(i % 64)}), RExpr::constant(double(i))));
  return e;
}

void BM_LongSumSubstitute(benchmark::State& state) {
  const RExpr e = long_sum(static_cast<size_t>(state.range(0)));
  // Symbol 3 recurs every 64 terms, 782 times in 50,000. Its replacement uses symbol 70, outside
  // the sum's range 0 to 63, so it neither merges with an existing symbol nor matches the map
  // again.
  symbolic::subst::SubstMap map{{3, RExpr::add(RExpr::sym(SymId{70}), RExpr::constant(1.0))}};
  for (auto _ : state) benchmark::DoNotOptimize(symbolic::subst::substitute_syms(e, map));
  state.SetComplexityN(state.range(0));
}

void BM_LongSumCount(benchmark::State& state) {
  const RExpr e = long_sum(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(symbolic::subst::count_nodes(e));
  state.SetComplexityN(state.range(0));
}

void BM_LongSumIntern(benchmark::State& state) {
  const RExpr e = long_sum(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // A fresh graph per iteration makes every pass intern the whole sum, instead of finding the
    // nodes of the pass before.
    symdag::SymDag d;
    benchmark::DoNotOptimize(d.intern_tree(e));
  }
  state.SetComplexityN(state.range(0));
}

}  // namespace

// Expands to calls chained onto a BENCHMARK registration, so it must directly follow one. The oN
// fit uses the size each benchmark passes to SetComplexityN.
#define NET_SIZES ->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN)
BENCHMARK(BM_SymJacBuildForwardTrees) NET_SIZES;
BENCHMARK(BM_SymJacBuildForwardGraph) NET_SIZES;
BENCHMARK(BM_SymJacBuildReverseTrees) NET_SIZES;
BENCHMARK(BM_SymJacBuildReverseGraph) NET_SIZES;
BENCHMARK(BM_SymJacEvalForwardTrees) NET_SIZES;
BENCHMARK(BM_SymJacEvalForwardGraph) NET_SIZES;
BENCHMARK(BM_SymJacEvalReverseTrees) NET_SIZES;
BENCHMARK(BM_SymJacEvalReverseGraph) NET_SIZES;
BENCHMARK(BM_FullProblemBuild) NET_SIZES;
BENCHMARK(BM_FullProblemEval) NET_SIZES;
#define SUM_SIZES ->Arg(50000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN)
BENCHMARK(BM_LongSumSubstitute) SUM_SIZES;
BENCHMARK(BM_LongSumCount) SUM_SIZES;
BENCHMARK(BM_LongSumIntern) SUM_SIZES;
