// Whole flattening of a generated chain of resistor-capacitor stages (1k,
// 10k and 100k instances, each joined to the next through a kcl node) with
// the source grounded. Time and memory should grow linearly with the count.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "kivo_core/sink.hpp"
#include "kivo_flat/flat/driver.hpp"
#include "kivo_hir/resolve.hpp"
#include "kivo_syntax/parser/document.hpp"

namespace {

std::string chain(size_t n) {
  std::string doc = R"(<kivo name="rc">
<portTypes><portType name="Pin"><variables>
  <portVariable name="v" portRole="potential"/><portVariable name="i" portRole="flow"/>
</variables></portType></portTypes>
<modelTypes>
<modelType name="Stage">
  <parameters><parameter name="R" default="2"/><parameter name="C" default="0.5"/></parameters>
  <variables><variable name="vc" role="state" initial="1"/></variables>
  <ports><port name="a" portType="Pin"/><port name="b" portType="Pin"/></ports>
  <equations>
    <equation>a.i = (a.v - vc) / R</equation>
    <equation>C * Der(vc) = a.i</equation>
    <equation>b.i = 0 - a.i</equation>
  </equations>
</modelType>
<modelType name="Ground">
  <ports><port name="p" portType="Pin"/></ports>
  <equations><equation>p.v = 0</equation></equations>
</modelType>
</modelTypes>
<system name="S">
  <instances>)";
  doc += fmt::format(R"(<instance name="st" type="Stage" count="{}"/><instance name="gnd" type="Ground"/>)", n);
  doc += R"(</instances><connections><connection from="gnd.p" to="st_1.a"/>)";
  for (size_t k = 1; k < n; ++k)
    doc += fmt::format(R"(<connection from="st_{}.b" to="st_{}.a"/>)", k, k + 1);
  doc += "</connections></system></kivo>";
  return doc;
}

void BM_FlattenChain(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  kivo_core::sink::Capture quiet;
  auto doc = kivo_syntax::parser::parse_str(chain(n));
  if (!doc.ok()) {
    state.SkipWithError("document");
    return;
  }
  auto hir = kivo_hir::resolve(*doc);
  if (!hir.ok()) {
    state.SkipWithError("resolve");
    return;
  }
  const kivo_hir::Model* sys = nullptr;
  for (const auto& m : hir->models)
    if (m.kind == kivo_hir::ModelKind::System) sys = &m;
  size_t rows = 0, syms = 0;
  for (auto _ : state) {
    auto flat = kivo_flat::flat::flatten_quiet(*hir, *sys, {});
    if (!flat.ok()) {
      state.SkipWithError("flatten");
      return;
    }
    rows = flat->eqs.size();
    syms = flat->symbols.size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["symbols"] = static_cast<double>(syms);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FlattenChain)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
