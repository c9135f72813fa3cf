// Domain-decomposition solve of a resistor chain between a 1 V source and
// ground, cut into 2, 4 and 8 zones of ten resistors each. Each cut carries
// two links (the voltage forward, the current back), so the zone solves per
// coordination iteration grow with the square of the links.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "kivo_core/sink.hpp"
#include "kivo_hir/resolve.hpp"
#include "kivo_solve/solve/ddm/ddm_solve.hpp"
#include "kivo_syntax/parser/document.hpp"

namespace {

using namespace kivo_solve::solve::ddm;

// Nine inner nodes, v1 to v9, split a zone into ten equal drops, so vl - vr = 10 * R * ir.
constexpr int kResistors = 10;  // per zone

std::string chain_doc(int zones) {
  // A zone has 13 unknowns, these four and v1 to v9, but only 11 equations. The two missing
  // conditions come from outside: vl from the left link or the source equation, and ir from the
  // right link or, in the last zone, vr = 0.
  std::string vars = R"(<variable name="vl" initial="0"/><variable name="vr" initial="0"/>)"
                     R"(<variable name="il" initial="0"/><variable name="ir" initial="0"/>)";
  std::string eqs = "<equation>il = ir</equation>";
  std::string prev = "vl";
  for (int k = 1; k < kResistors; ++k) {
    vars += fmt::format(R"(<variable name="v{}" initial="0"/>)", k);
    eqs += fmt::format("<equation>v{} = {} - R * ir</equation>", k, prev);
    prev = fmt::format("v{}", k);
  }
  // The tenth drop ends at vr instead of a new inner node.
  eqs += fmt::format("<equation>vr = {} - R * ir</equation>", prev);
  std::string parts, insts, links;
  for (int z = 1; z <= zones; ++z) {
    parts += fmt::format(R"(<partition id="{0}" name="p{0}"/>)", z);
    insts += fmt::format(R"(<instance name="z{0}" type="Piece" partition="{0}"/>)", z);
    // The last zone has no right neighbour, so there are zones - 1 cuts: 8 zones give 7 cuts and
    // 14 links. For 2 zones the whole chain is 20 resistors of 1, so the exact answer is a current
    // of 0.05 and 0.5 at the cut.
    if (z < zones)
      links += fmt::format(R"(<crosslink from="z{0}.vr" to="z{1}.vl"/><crosslink from="z{1}.il" to="z{0}.ir"/>)", z,
                           z + 1);
  }
  return fmt::format(R"(<kivo name="chain"><modelTypes><modelType name="Piece">
<parameters><parameter name="R" default="1"/></parameters><variables>{}</variables><equations>{}</equations>
</modelType></modelTypes><system name="S"><partitions>{}</partitions><instances>{}</instances>
<links>{}</links><equations><equation>z1.vl = 1</equation><equation>z{}.vr = 0</equation></equations>
</system></kivo>)",
                     vars, eqs, parts, insts, links, zones);
}

class QuietSink : public kivo_core::sink::Sink {
 public:
  void line(std::string_view) override {}
};

void BM_DdmResistorChain(benchmark::State& state) {
  const int zones = static_cast<int>(state.range(0));
  // Declared before scope, so it is destroyed after it and the sink outlives its use.
  QuietSink quiet;
  kivo_core::sink::ScopedSink scope(quiet);
  // Parsing and resolving run once before the loop, so only solve_ddm is timed.
  auto doc = kivo_syntax::parser::parse_str(chain_doc(zones));
  if (!doc.ok()) {
    state.SkipWithError("document does not parse");
    return;
  }
  auto hir = kivo_hir::resolve(*doc);
  if (!hir.ok()) {
    state.SkipWithError("document does not resolve");
    return;
  }
  // The search has no end check and relies on the document declaring a system, which chain_doc
  // always does.
  size_t sys = 0;
  while (hir->models[sys].kind != kivo_hir::ModelKind::System) ++sys;
  // Kept outside the loop because the counters read the last solution after it.
  DdmSolution last;
  for (auto _ : state) {
    auto r = solve_ddm(*hir, sys, DdmOptions{});
    if (!r.ok()) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    last = std::move(r).value();
    benchmark::DoNotOptimize(last.values.data());
  }
  state.counters["links"] = last.cuts;
  state.counters["iterations"] = last.iterations;
}
BENCHMARK(BM_DdmResistorChain)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
