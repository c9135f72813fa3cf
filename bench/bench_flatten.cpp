// Whole flattening of a generated chain of resistor-capacitor stages (1k,
// 10k and 100k instances, each joined to the next through a kcl node) with
// the source grounded, the resolution of the same documents, and the
// flattening of one instance holding 1k, 10k and 100k equations (a
// difference stencil). Time and memory should grow linearly with the count.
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

// A single model of n unknowns and n stencil rows, instantiated once.
std::string one_instance(size_t n) {
  std::string vars, eqs;
  for (size_t i = 1; i <= n; ++i) {
    vars += fmt::format(R"(<variable name="u{}" initial="0"/>)", i);
    const std::string left = i > 1 ? fmt::format("u{}", i - 1) : "0";
    const std::string right = i < n ? fmt::format("u{}", i + 1) : "0";
    eqs += fmt::format("<equation>({} - 2 * u{} + {}) * 4 + exp(u{}) = 0</equation>\n", left, i, right, i);
  }
  return fmt::format(R"(<kivo name="one"><modelTypes><modelType name="Big"><variables>{}</variables>
<equations>{}</equations></modelType></modelTypes>
<system name="S"><instances><instance name="b" type="Big"/></instances></system></kivo>)",
                     vars, eqs);
}

// Flattens the document's system once per iteration.
void flatten_loop(benchmark::State& state, const std::string& text) {
  kivo_core::sink::Capture quiet;
  auto doc = kivo_syntax::parser::parse_str(text);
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

void BM_FlattenChain(benchmark::State& state) { flatten_loop(state, chain(static_cast<size_t>(state.range(0)))); }
BENCHMARK(BM_FlattenChain)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_FlattenOneInstance(benchmark::State& state) {
  flatten_loop(state, one_instance(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_FlattenOneInstance)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

// Resolution of the chain document into the resolved model set.
void BM_ResolveChain(benchmark::State& state) {
  kivo_core::sink::Capture quiet;
  auto doc = kivo_syntax::parser::parse_str(chain(static_cast<size_t>(state.range(0))));
  if (!doc.ok()) {
    state.SkipWithError("document");
    return;
  }
  for (auto _ : state) {
    auto hir = kivo_hir::resolve(*doc);
    if (!hir.ok()) {
      state.SkipWithError("resolve");
      return;
    }
    benchmark::DoNotOptimize(hir->models.size());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ResolveChain)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
