// Whole flattening of a generated chain of resistor-capacitor stages (1k,
// 10k and 100k instances, each joined to the next through a kcl node) with
// the source grounded, the resolution of the same documents, the
// flattening of one instance holding 1k, 10k and 100k equations (a
// difference stencil, and rows clipped with max), and the passes after
// instance expansion with the exit verifiers on a ladder of separately named
// resistors and capacitors. Time and memory should grow linearly with the
// count.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "kivo_core/sink.hpp"
#include "kivo_flat/flat/connect.hpp"
#include "kivo_flat/flat/driver.hpp"
#include "kivo_flat/flat/fold_params.hpp"
#include "kivo_flat/flat/mark.hpp"
#include "kivo_flat/flat/units.hpp"
#include "kivo_flat/structure.hpp"
#include "kivo_flat/verify/boundaries.hpp"
#include "kivo_flat/verify/exit_chain.hpp"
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

// One instance of n unknowns whose rows clip a non-symbol operand with max:
// every row gets an argument unknown and a complementarity pair.
std::string one_instance_clipped(size_t n) {
  std::string vars, eqs;
  for (size_t i = 1; i <= n; ++i) {
    vars += fmt::format(R"(<variable name="u{}" initial="0"/>)", i);
    const std::string right = i < n ? fmt::format("u{}", i + 1) : "0";
    eqs += fmt::format("<equation>max(u{} - 1, {}) = 0.5</equation>\n", i, right);
  }
  return fmt::format(R"(<kivo name="clip"><modelTypes><modelType name="Big"><variables>{}</variables>
<equations>{}</equations></modelType></modelTypes>
<system name="S"><instances><instance name="b" type="Big"/></instances></system></kivo>)",
                     vars, eqs);
}

// The document resolved into `hir` and its system model; null (the run
// marked skipped) when a step fails.
const kivo_hir::Model* load(benchmark::State& state, const std::string& text, std::optional<kivo_hir::Hir>& hir) {
  auto doc = kivo_syntax::parser::parse_str(text);
  if (!doc.ok()) {
    state.SkipWithError("document");
    return nullptr;
  }
  auto resolved = kivo_hir::resolve(*doc);
  if (!resolved.ok()) {
    state.SkipWithError("resolve");
    return nullptr;
  }
  hir.emplace(std::move(resolved).value());
  for (const auto& m : hir->models)
    if (m.kind == kivo_hir::ModelKind::System) return &m;
  state.SkipWithError("system");
  return nullptr;
}

// Flattens the document's system once per iteration.
void flatten_loop(benchmark::State& state, const std::string& text) {
  kivo_core::sink::Capture quiet;
  std::optional<kivo_hir::Hir> hir;
  const kivo_hir::Model* sys = load(state, text, hir);
  if (sys == nullptr) return;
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

void BM_FlattenOneInstanceClipped(benchmark::State& state) {
  flatten_loop(state, one_instance_clipped(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_FlattenOneInstanceClipped)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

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

// n resistor-capacitor sections: r_k joins node k - 1 (the source's pin for
// k = 1) to node k, where c_k's pin also sits; the last node is left open
// on r_n.n, so the dangling-port pass writes one row.
std::string ladder(size_t n) {
  std::string doc = R"(<kivo name="ladder">
<portTypes><portType name="Pin"><variables>
  <portVariable name="v" portRole="potential"/><portVariable name="i" portRole="flow"/>
</variables></portType></portTypes>
<modelTypes>
<modelType name="R"><parameters><parameter name="R" default="1"/></parameters>
  <ports><port name="p" portType="Pin"/><port name="n" portType="Pin"/></ports>
  <equations><equation>p.i + n.i = 0</equation><equation>p.v - n.v = R * p.i</equation></equations></modelType>
<modelType name="C"><parameters><parameter name="C" default="1e-3"/></parameters>
  <variables><variable name="v" role="state" initial="0"/></variables><ports><port name="p" portType="Pin"/></ports>
  <equations><equation>v = p.v</equation><equation>C * Der(v) = p.i</equation></equations></modelType>
<modelType name="Src"><ports><port name="p" portType="Pin"/></ports><equations><equation>p.v = 1</equation></equations></modelType>
</modelTypes>
<system name="L"><instances><instance name="src" type="Src"/>)";
  std::string links = R"(</instances><connections><connection from="src.p" to="r1.p"/>)";
  for (size_t k = 1; k <= n; ++k) {
    doc += fmt::format(R"(<instance name="r{0}" type="R"/><instance name="c{0}" type="C"><set path="C" value="{1}"/></instance>)",
                       k, 1e-3 * static_cast<double>(1 + k % 7));
    links += fmt::format(R"(<connection from="r{0}.n" to="c{0}.p"/>)", k);
    if (k < n) links += fmt::format(R"(<connection from="c{}.p" to="r{}.p"/>)", k, k + 1);
  }
  return doc + links + "</connections></system></kivo>";
}

// The connection rows, dangling ports, complementarity marking, dimension
// and undeclared-symbol checks, parameter folding, gauge normalisation and
// the exit verifiers, each timed on a copy of the ladder's flat model (the
// connection and dangling rows they add again are dropped before the rest
// runs, so every pass sees the model's own size). Counters: milliseconds
// per pass.
void BM_FlattenLatePasses(benchmark::State& state) {
  namespace flat = kivo_flat::flat;
  using Clock = std::chrono::steady_clock;
  const size_t n = static_cast<size_t>(state.range(0));
  kivo_core::sink::Capture quiet;
  std::optional<kivo_hir::Hir> hir;
  const kivo_hir::Model* sys = load(state, ladder(n), hir);
  if (sys == nullptr) return;
  auto full = flat::flatten_quiet(*hir, *sys, {});
  if (!full.ok()) {
    state.SkipWithError("flatten");
    return;
  }
  flat::connect::InstanceNames kept;
  for (const auto& inst : sys->instances) kept.insert(inst.name);
  const flat::settings::SetsMap sets;
  const char* names[] = {"connect", "dangling", "mark", "units+undeclared", "fold", "gauge", "verify"};
  double ms[std::size(names)] = {};
  std::optional<flat::Flat> work;
  for (auto _ : state) {
    state.PauseTiming();
    work.emplace(*full);
    const size_t rows = work->eqs.size();
    const size_t pairs = work->connected_pairs.size();
    state.ResumeTiming();
    flat::Flat& f = *work;
    size_t at = 0;
    auto pass = [&](auto&& step) {
      const auto start = Clock::now();
      step();
      ms[at++] += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    pass([&] { benchmark::DoNotOptimize(flat::connect::connect_eqs(*hir, *sys, {}, sets, kept, f).ok()); });
    pass([&] { benchmark::DoNotOptimize(flat::connect::dangling_port_eqs(*hir, *sys, {}, f).ok()); });
    state.PauseTiming();
    f.eqs.resize(rows);
    f.folded_eqs.resize(rows);
    f.connected_pairs.resize(pairs);
    state.ResumeTiming();
    pass([&] { flat::mark::mark_complementarity(f); });
    pass([&] {
      benchmark::DoNotOptimize(flat::units::check_dimensions_with(f, false).ok());
      benchmark::DoNotOptimize(kivo_flat::verify::boundaries::undeclared_referenced(f).size());
    });
    pass([&] { benchmark::DoNotOptimize(flat::fold_params::fold_known_params(f)); });
    pass([&] { benchmark::DoNotOptimize(kivo_flat::structure::normalize_gauges(f).size()); });
    pass([&] {
      std::optional<uint64_t> count;
      benchmark::DoNotOptimize(flat::run_exit_verifiers(f, *hir, count).ok());
    });
    state.PauseTiming();
    work.reset();
    state.ResumeTiming();
  }
  for (size_t i = 0; i < std::size(names); ++i)
    state.counters[std::string(names[i]) + "_ms"] = ms[i] / static_cast<double>(state.iterations());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FlattenLatePasses)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
