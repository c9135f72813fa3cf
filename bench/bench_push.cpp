// Equation pushing for growing instance counts: every equation of a small
// tank model (derivatives, a reduction, an integral, a delay, a vector
// equation) pushed once per instance into one flat model. Time should grow
// linearly with the number of instances.
#include <benchmark/benchmark.h>

#include "kivo_core/sink.hpp"
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kivo_flat/flat/equations.hpp"
#include "kivo_hir/resolve.hpp"
#include "kivo_syntax/parser/document.hpp"

namespace {

// The size 3 of v and w is repeated by hand in BM_PushInstances, which registers three element
// symbols per array, and the literal assigned to w has three entries to match. Change all of these
// together.
constexpr std::string_view kDoc = R"(<kivo name="bench">
<modelType name="Tank">
  <parameters><parameter name="A" default="2"/><parameter name="k" default="0.5"/></parameters>
  <variables><variable name="h" initial="1"/><variable name="qin"/><variable name="qout"/>
    <variable name="v" array="3"/><variable name="w" array="3"/><variable name="total"/>
    <variable name="level"/><variable name="lagged"/></variables>
  <equations>
    <equation>Der(h) = (qin - qout) / A</equation>
    <equation>qout = k * sqrt(max(h, 0))</equation>
    <equation>qin = 1 + 0.1 * sin(time)</equation>
    <equation>v = w * 2</equation>
    <equation>w = [h, qin, qout]</equation>
    <equation>total = sum(v)</equation>
    <equation>level = integral(qin - qout)</equation>
    <equation>lagged = delay(h, 5)</equation>
  </equations>
</modelType>
</kivo>)";

// `tank` points at an element of this object's own `hir.models`, so it is set only after `hir` has
// its final value, and a copied Setup would still point into the source object. The name compared
// here must match the modelType in kDoc, because the benchmark dereferences `tank` without a null
// check.
struct Setup {
  kivo_hir::Hir hir;
  const kivo_hir::Model* tank = nullptr;
  Setup() {
    auto doc = kivo_syntax::parser::parse_str(kDoc);
    kivo_core::sink::Capture quiet;  // resolution notes are not under test
    hir = std::move(kivo_hir::resolve(*doc)).value();
    for (const auto& m : hir.models) {
      if (m.name == "Tank") tank = &m;
    }
  }
};

// The static Setup parses and resolves once for all instance counts, and the scopes are built
// before the timed loop. Each iteration starts from an empty Flat, so symbols and equations do not
// pile up between iterations. An instance's arrays are registered before its equations are pushed:
// for tank0, v maps to the symbols {tank0, v_1} to {tank0, v_3}.
void BM_PushInstances(benchmark::State& state) {
  static const Setup setup;
  const auto n = static_cast<size_t>(state.range(0));
  std::vector<std::vector<std::string>> scopes;
  for (size_t i = 0; i < n; ++i) scopes.push_back({fmt::format("tank{}", i)});
  for (auto _ : state) {
    kivo_flat::flat::Flat flat;
    flat.time = flat.symbols.intern({"t"});
    for (const auto& scope : scopes) {
      for (const char* name : {"v", "w"}) {
        std::vector<kivo_core::SymId> elems;
        for (int e = 1; e <= 3; ++e) elems.push_back(flat.symbols.intern({scope[0], fmt::format("{}_{}", name, e)}));
        flat.arrays.insert_or_assign({scope[0], name}, std::move(elems));
        flat.array_dims.insert_or_assign({scope[0], name}, std::vector<size_t>{3});
      }
      for (const auto& eq : setup.tank->equations) {
        auto r = kivo_flat::flat::equations::push_equation(setup.hir, *setup.tank, scope, eq, flat);
        if (!r.ok()) state.SkipWithError("push failed");
      }
    }
    benchmark::DoNotOptimize(flat.eqs.data());
  }
  // The fit is over instances, not equations; each instance pushes the same eight equations, so
  // that changes only the coefficient.
  state.SetComplexityN(static_cast<int64_t>(n));
}
// Runs at 100, 1000 and 10000 instances. The oN fit reports a coefficient and an RMS error; growth
// that is not linear shows as a larger error, not as a failed run.
BENCHMARK(BM_PushInstances)->RangeMultiplier(10)->Range(100, 10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace
