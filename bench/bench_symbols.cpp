// Symbol table throughput: interning a million distinct generated paths of
// three and four components, then finding them again by every hit path.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/sym.hpp"

namespace {

using kivo_core::SymId;
using kivo_core::sym::Symbols;

// Each benchmark below bases its item rate on this count, and BM_InternRefsHit compares the table
// size with it, so the generated paths have to stay distinct.
constexpr size_t kPaths = 1'000'000;

// Paths like pipe123.inlet.p; every other unit has a four-component form
// (pipe124.wall.inlet.T), as nested instances do.
struct Corpus {
  std::vector<std::vector<std::string>> paths;
  // Views into the strings held by paths, index for index: paths must neither change nor go away
  // while these are in use.
  std::vector<std::vector<std::string_view>> refs;
  std::vector<std::string> dotted;

  Corpus() {
    static const char* const kPorts[] = {"inlet", "outlet", "a", "b", "heat", "shaft", "p1", "p2"};
    static const char* const kVars[] = {"p", "T", "m_flow", "h", "Q", "tau", "phi", "v"};
    paths.reserve(kPaths);
    for (size_t i = 0; i < kPaths; ++i) {
      // One unit covers 8 ports times 8 variables, which keeps every path distinct. For i = 8009,
      // unit is 125, which is odd and adds "wall", the port index is 1001 % 8 = 1 and the variable
      // index is 1: pipe125.wall.outlet.T.
      const size_t unit = i / 64;
      std::vector<std::string> p{"pipe" + std::to_string(unit)};
      if (unit % 2 == 1) p.emplace_back("wall");
      p.emplace_back(kPorts[(i / 8) % 8]);
      p.emplace_back(kVars[i % 8]);
      paths.push_back(std::move(p));
    }
    refs.reserve(kPaths);
    dotted.reserve(kPaths);
    // Bound by reference on purpose: views taken from a per-iteration copy would dangle.
    for (const auto& p : paths) {
      refs.emplace_back(p.begin(), p.end());
      std::string d;
      // Both arms yield d itself, so a dot goes before every component but the first.
      for (size_t k = 0; k < p.size(); ++k) (k ? d += "." : d) += p[k];
      dotted.push_back(std::move(d));
    }
  }
};

const Corpus& corpus() {
  // Built on the first call, which the benchmarks make ahead of their timed loops.
  static const Corpus c;
  return c;
}

const Symbols& filled_table() {
  static const Symbols syms = [] {
    Symbols s;
    for (const auto& r : corpus().refs) s.intern_refs(r);
    return s;
  }();
  return syms;
}

void BM_InternNew(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    // A fresh table per iteration makes every path a miss; its construction and destruction are
    // timed too.
    Symbols syms;
    for (const auto& r : c.refs) benchmark::DoNotOptimize(syms.intern_refs(r));
    benchmark::DoNotOptimize(syms.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPaths));
}
BENCHMARK(BM_InternNew)->Unit(benchmark::kMillisecond);

void BM_LookupHit(benchmark::State& state) {
  const Corpus& c = corpus();
  const Symbols& syms = filled_table();
  for (auto _ : state) {
    for (const auto& p : c.paths) {
      benchmark::DoNotOptimize(syms.lookup(std::span<const std::string>(p)));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPaths));
}
BENCHMARK(BM_LookupHit)->Unit(benchmark::kMillisecond);

void BM_ProbeHit(benchmark::State& state) {
  const Corpus& c = corpus();
  const Symbols& syms = filled_table();
  for (auto _ : state) {
    for (const auto& d : c.dotted) benchmark::DoNotOptimize(syms.probe(d));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPaths));
}
BENCHMARK(BM_ProbeHit)->Unit(benchmark::kMillisecond);

void BM_InternRefsHit(benchmark::State& state) {
  const Corpus& c = corpus();
  // A private copy: intern_refs needs exclusive access even when it only hits.
  Symbols syms = filled_table();
  for (auto _ : state) {
    for (const auto& r : c.refs) benchmark::DoNotOptimize(syms.intern_refs(r));
  }
  // Every path was already in the copied table, so the size may not grow; the check runs outside
  // the timing.
  if (syms.size() != kPaths) state.SkipWithError("a hit added a symbol");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPaths));
}
BENCHMARK(BM_InternRefsHit)->Unit(benchmark::kMillisecond);

}  // namespace
