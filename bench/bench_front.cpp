// The front end on a resistor ladder as a user writes it (a 1 V source, n
// series resistors, ground): reading, resolution, flattening, and the
// steady solve up to its result, each stage timed on its own so that the
// growth of every stage from 1k to 10k to 100k stages shows. Below 5,000
// stages the steady solve takes the causal road (one torn flow and a
// symbolic Jacobian through the whole chain), above it the whole-system
// road. Every stage should grow linearly with n.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "kivo_core/sink.hpp"
#include "kivo_flat/flat/driver.hpp"
#include "kivo_hir/resolve.hpp"
#include "kivo_solve/solve/steady.hpp"
#include "kivo_syntax/parser/document.hpp"

namespace {

std::string resistor_ladder(size_t n) {
  std::string d = R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="r-ladder">
<portTypes><portType name="Pin"><variables><portVariable name="v" portRole="potential"/><portVariable name="i" portRole="flow"/></variables></portType></portTypes>
<modelTypes>
<modelType name="Resistor"><parameters><parameter name="R" default="1"/></parameters><ports><port name="p" portType="Pin"/><port name="n" portType="Pin"/></ports>
<equations><equation>p.i + n.i = 0</equation><equation>p.v - n.v = R * p.i</equation></equations></modelType>
<modelType name="Source"><ports><port name="p" portType="Pin"/></ports><equations><equation>p.v = 1</equation></equations></modelType>
<modelType name="Ground"><ports><port name="p" portType="Pin"/></ports><equations><equation>p.v = 0</equation></equations></modelType>
</modelTypes>
<systems><system name="Ladder"><instances><instance name="src" type="Source"/><instance name="gnd" type="Ground"/>
)";
  // Resistor k joins node k - 1 (node 0 the source's pin) to node k (node n
  // the ground's pin).
  std::string links = "</instances><connections>\n";
  for (size_t k = 1; k <= n; ++k) {
    d += fmt::format("<instance name=\"r{}\" type=\"Resistor\"/>\n", k);
    const std::string from = k == 1 ? std::string("src.p") : fmt::format("r{}.n", k - 1);
    links += fmt::format("<connection from=\"{}\" to=\"r{}.p\"/>\n", from, k);
  }
  links += fmt::format("<connection from=\"r{}.n\" to=\"gnd.p\"/>\n", n);
  return d + links + "</connections></system></systems></kivo>\n";
}

// Runs `stage`, adds its wall time to `ms` and gives its result back.
template <class F>
auto timed(double& ms, F&& stage) {
  const auto start = std::chrono::steady_clock::now();
  auto result = stage();
  ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return result;
}

void BM_ResistorLadderFrontEnd(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string text = resistor_ladder(n);
  kivo_core::sink::Capture quiet;
  double parse_ms = 0, resolve_ms = 0, flatten_ms = 0, solve_ms = 0, top = 0;
  for (auto _ : state) {
    auto doc = timed(parse_ms, [&] { return kivo_syntax::parser::parse_str(text); });
    auto hir = doc.ok() ? std::optional(timed(resolve_ms, [&] { return kivo_hir::resolve(*doc); })) : std::nullopt;
    if (!hir || !hir->ok()) {
      state.SkipWithError("document");
      return;
    }
    const auto sys = std::find_if(hir->value().models.begin(), hir->value().models.end(),
                                  [](const kivo_hir::Model& m) { return m.kind == kivo_hir::ModelKind::System; });
    auto flat = timed(flatten_ms, [&] { return kivo_flat::flat::flatten_quiet(hir->value(), *sys, {}); });
    if (!flat.ok()) {
      state.SkipWithError("flatten");
      return;
    }
    auto x = timed(solve_ms, [&] { return kivo_solve::solve::steady::solve_steady(*flat); });
    if (!x.ok()) {
      state.SkipWithError(x.error().text().c_str());
      return;
    }
    for (double v : *x) top = std::max(top, v);
    benchmark::DoNotOptimize(x);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["parse_ms"] = parse_ms / runs;
  state.counters["resolve_ms"] = resolve_ms / runs;
  state.counters["flatten_ms"] = flatten_ms / runs;
  state.counters["solve_ms"] = solve_ms / runs;
  state.counters["max_v"] = top;  // 1 V at the source
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ResistorLadderFrontEnd)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Bratu's problem u'' + e^u = 0 on (0, 1), u(0) = u(1) = 0, as a user writes
// it: n difference rows over u1 ... un in one model.
std::string bratu_document(size_t n) {
  const double h = 1.0 / double(n + 1);
  std::string d = R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="bratu">
<modelTypes><modelType name="Bratu"><variables>)";
  for (size_t i = 1; i <= n; ++i) d += fmt::format("<variable name=\"u{}\" initial=\"0\"/>", i);
  d += "</variables><equations>\n";
  for (size_t i = 1; i <= n; ++i) {
    const std::string left = i > 1 ? fmt::format("u{}", i - 1) : "0";
    const std::string right = i < n ? fmt::format("u{}", i + 1) : "0";
    d += fmt::format("<equation>({} - 2 * u{} + {}) * {} + exp(u{}) = 0</equation>\n", left, i, right,
                     1.0 / (h * h), i);
  }
  return d + R"(</equations></modelType></modelTypes>
<systems><system name="S"><instances><instance name="b" type="Bratu"/></instances></system></systems></kivo>
)";
}

// The steady solve alone (lowering, structure checks, the road's choice,
// the symbolic Jacobian, Newton) on a model flattened once, so that the
// stages after flattening can be profiled and timed without it. Reports the
// largest value of the solution (1 V for the ladder, max u = 0.1405392 for
// Bratu).
void run_after_flatten(benchmark::State& state, const std::string& text) {
  kivo_core::sink::Capture quiet;
  auto doc = kivo_syntax::parser::parse_str(text);
  auto hir = doc.ok() ? std::optional(kivo_hir::resolve(*doc)) : std::nullopt;
  if (!hir || !hir->ok()) {
    state.SkipWithError("document");
    return;
  }
  const auto sys = std::find_if(hir->value().models.begin(), hir->value().models.end(),
                                [](const kivo_hir::Model& m) { return m.kind == kivo_hir::ModelKind::System; });
  auto flat = kivo_flat::flat::flatten_quiet(hir->value(), *sys, {});
  if (!flat.ok()) {
    state.SkipWithError("flatten");
    return;
  }
  double top = 0;
  for (auto _ : state) {
    auto x = kivo_solve::solve::steady::solve_steady(*flat);
    if (!x.ok()) {
      state.SkipWithError(x.error().text().c_str());
      return;
    }
    top = *std::max_element(x->begin(), x->end());
    benchmark::DoNotOptimize(x);
  }
  state.counters["max"] = top;
  state.SetComplexityN(state.range(0));
}

void BM_ResistorLadderAfterFlatten(benchmark::State& state) {
  run_after_flatten(state, resistor_ladder(static_cast<size_t>(state.range(0))));
}
void BM_BratuAfterFlatten(benchmark::State& state) {
  run_after_flatten(state, bratu_document(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_ResistorLadderAfterFlatten)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BratuAfterFlatten)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
