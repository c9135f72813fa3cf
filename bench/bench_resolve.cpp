// Resolution of generated documents: 100 model types in one extends chain and
// a partitioned system of growing instance counts with crosslinks, and one
// model that extends thousands of bases.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "kivo_core/sink.hpp"
#include "kivo_hir/resolve.hpp"
#include "kivo_syntax/ast/document.hpp"

namespace {

namespace ast = kivo_syntax::ast;

ast::VarDecl real_decl(std::string name, ast::Role role) {
  ast::VarDecl v;
  v.name = std::move(name);
  v.ty = "real";
  v.role = role;
  return v;
}

// `types` model types T0..T{n-1}, each extending the previous one and
// declaring two parameters and a variable; a system with `instances`
// instances spread over 4 partitions, neighbours joined by crosslinks.
ast::Document generated(int types, int instances) {
  ast::Document d;
  for (int t = 0; t < types; ++t) {
    ast::Model m;
    m.name = "T" + std::to_string(t);
    if (t > 0) m.extends = {"T" + std::to_string(t - 1)};
    for (const char* p : {"k", "c"})
      m.parameters.push_back(real_decl(std::string(p) + std::to_string(t % 10), ast::Role::Parameter));
    m.variables.push_back(real_decl("x" + std::to_string(t), ast::Role::Algebraic));
    d.models.push_back(std::move(m));
  }
  ast::Model s;
  s.name = "S";
  s.kind = ast::ModelKind::System;
  for (uint32_t p = 1; p <= 4; ++p) {
    ast::PartitionDecl decl;
    decl.id = p;
    decl.name = "zone" + std::to_string(p);
    s.partitions.push_back(decl);
  }
  for (int i = 0; i < instances; ++i) {
    ast::Instance inst;
    inst.name = "i" + std::to_string(i);
    inst.type = "T" + std::to_string(i % types);
    inst.partition = static_cast<uint32_t>(i % 4) + 1;
    s.instances.push_back(std::move(inst));
    if (i > 0) {
      ast::Connection c;
      c.kind = "crosslink";
      c.from = {"i" + std::to_string(i - 1), {"x0"}};
      c.to = {"i" + std::to_string(i), {"x0"}};
      s.connections.push_back(std::move(c));
    }
  }
  d.models.push_back(std::move(s));
  return d;
}

// Resolves once with diagnostic lines captured; false (and the benchmark
// skipped) on a failure.
bool resolve_once(benchmark::State& state, const ast::Document& doc) {
  kivo_core::sink::Capture cap;
  auto r = kivo_hir::resolve(doc);
  if (!r.ok()) {
    state.SkipWithError(kivo_hir::to_text(r.error()).c_str());
    return false;
  }
  benchmark::DoNotOptimize(r->models.size());
  return true;
}

void BM_Resolve(benchmark::State& state) {
  const ast::Document doc = generated(100, static_cast<int>(state.range(0)));
  for (auto _ : state)
    if (!resolve_once(state, doc)) break;
  state.SetComplexityN(state.range(0));
  state.counters["us_per_instance"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Resolve)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// Median wall time of `reps` resolutions of `doc`, in seconds.
double median_seconds(benchmark::State& state, const ast::Document& doc, int reps) {
  std::vector<double> t;
  for (int k = 0; k < reps; ++k) {
    const auto start = std::chrono::steady_clock::now();
    if (!resolve_once(state, doc)) return 0;
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// The cost per instance at 1k, 10k and 100k instances, timed in one run,
// and its growth exponent from 1k to 100k beside the goals (at most 3 us
// per instance, exponent at most 1.1). `fixed_ms` is the part that does not
// grow with the instances (the 100 model types resolved without a system
// instance); the cost per instance is the time above it divided by the
// instances, and `total_us_*` the whole time divided by them.
void BM_ResolvePerInstance(benchmark::State& state) {
  const int sizes[] = {1000, 10000, 100000};
  double total[3] = {};
  double fixed = 0;
  for (auto _ : state) {
    fixed = median_seconds(state, generated(100, 0), 9);
    for (int k = 0; k < 3; ++k)
      total[k] = median_seconds(state, generated(100, sizes[k]), k == 2 ? 5 : 9);
  }
  const auto per = [&](int k) { return (total[k] - fixed) * 1e6 / sizes[k]; };
  state.counters["us_1k"] = per(0);
  state.counters["us_10k"] = per(1);
  state.counters["us_100k"] = per(2);
  state.counters["goal_us"] = 3.0;
  state.counters["exponent"] = std::log((total[2] - fixed) / (total[0] - fixed)) / std::log(100.0);
  state.counters["goal_exp"] = 1.1;
  state.counters["fixed_ms"] = fixed * 1e3;
  state.counters["total_us_1k"] = total[0] * 1e6 / sizes[0];
  state.counters["total_us_100k"] = total[2] * 1e6 / sizes[2];
}
BENCHMARK(BM_ResolvePerInstance)->Iterations(1)->Unit(benchmark::kMillisecond);

// One model extending `bases` models B0..B{n-1} of three members each (one
// shared name, two own): merging them is linear in the members.
void BM_ResolveManyBases(benchmark::State& state) {
  ast::Document d;
  ast::Model top;
  top.name = "Top";
  for (int64_t b = 0; b < state.range(0); ++b) {
    ast::Model m;
    m.name = "B" + std::to_string(b);
    m.parameters.push_back(real_decl("k", ast::Role::Parameter));
    m.parameters.push_back(real_decl("p" + std::to_string(b), ast::Role::Parameter));
    m.variables.push_back(real_decl("x" + std::to_string(b), ast::Role::Algebraic));
    top.extends.push_back(m.name);
    d.models.push_back(std::move(m));
  }
  d.models.push_back(std::move(top));
  for (auto _ : state)
    if (!resolve_once(state, d)) break;
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ResolveManyBases)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(16000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
