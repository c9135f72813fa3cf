// The whole command pipeline in process on resistor ladders of about 1k,
// 10k and 100k unknowns: load and resolve, pick, flatten, optimise, steady
// solve, reconstruction and the solve JSON.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "kivo_cli/cmd_solve.hpp"
#include "kivo_cli/loader.hpp"
#include "kivo_core/diag.hpp"
#include "kivo_flat/flat/driver.hpp"
#include "kivo_structure/opt/optimize.hpp"

namespace {

namespace fs = std::filesystem;

// A source, `n` resistors in a chain and a ground; each resistor adds four
// unknowns (the potentials and flows of its two pins).
std::string ladder(size_t n) {
  // The raw string stops inside the instances element, after src and gnd, and the appends below
  // finish the document. With 10 at the source, 0 at the ground and n resistors of 2, the chain
  // carries 10 / (2n), so 250 resistors give 0.02.
  std::string doc = R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="ladder">
  <portTypes><portType name="Pin"><variables><portVariable name="v" portRole="potential"/><portVariable name="i" portRole="flow"/></variables></portType></portTypes>
  <modelTypes>
    <modelType name="Resistor">
      <parameters><parameter name="R" default="2"/></parameters>
      <ports><port name="p" portType="Pin"/><port name="n" portType="Pin"/></ports>
      <equations><equation>p.i + n.i = 0</equation><equation>p.v - n.v = R * p.i</equation></equations>
    </modelType>
    <modelType name="Source">
      <ports><port name="p" portType="Pin"/></ports>
      <equations><equation>p.v = 10</equation></equations>
    </modelType>
    <modelType name="Ground">
      <ports><port name="p" portType="Pin"/></ports>
      <equations><equation>p.v = 0</equation></equations>
    </modelType>
  </modelTypes>
  <systems><system name="Ladder"><instances><instance name="src" type="Source"/><instance name="gnd" type="Ground"/>
)";
  for (size_t k = 1; k <= n; ++k) doc += fmt::format("<instance name=\"r{}\" type=\"Resistor\"/>\n", k);
  doc += "</instances><connections>\n<connection from=\"src.p\" to=\"r1.p\"/>\n";
  // Joins the n pin of each resistor to the p pin of the next, which makes n - 1 connections and
  // none for n = 1. The lines around the loop name r1 and r{n}, so n must be at least 1.
  for (size_t k = 1; k < n; ++k) doc += fmt::format("<connection from=\"r{}.n\" to=\"r{}.p\"/>\n", k, k + 1);
  doc += fmt::format("<connection from=\"r{}.n\" to=\"gnd.p\"/>\n</connections></system></systems></kivo>\n", n);
  return doc;
}

// Building and writing the document come before the loop, so the timed part begins at
// load_and_resolve. A failed load, flatten or solve breaks out of the loop instead of returning,
// so the temporary file is still removed and the counters stay at 0.
void BM_SolvePipeline(benchmark::State& state) {
  const size_t resistors = static_cast<size_t>(state.range(0)) / 4;
  const fs::path path = fs::temp_directory_path() / fmt::format("kivo_bench_ladder_{}.kivo", resistors);
  const std::string text = ladder(resistors);
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the loader receives its path.
  std::ofstream(path, std::ios::binary) << text;
  kivo_core::diag::WarningSilencer quiet;
  size_t unknowns = 0;
  size_t json_bytes = 0;
  for (auto _ : state) {
    auto loaded = kivo::loader::load_and_resolve(path.string(), text, {});
    if (!loaded) {
      state.SkipWithError(loaded.error().render().c_str());
      break;
    }
    auto system = kivo::loader::pick_system(loaded->hir, std::nullopt);
    auto flat = kivo_flat::flat::flatten(loaded->hir, **system, {});
    if (!flat) {
      state.SkipWithError(kivo_flat::flat::types::to_text(flat.error()).c_str());
      break;
    }
    // Copied before optimisation. steady_values and solve_json take this list beside the optimised
    // model, and the unknowns counter is its size, so that counter shows the model before any
    // reduction.
    const auto vars = flat->vars;
    const auto optimized = kivo_structure::opt::optimize(*flat, kivo_structure::opt::OptLevel{});
    auto solved = kivo::cmd_solve::steady_values(optimized.flat, vars, optimized.report, {});
    if (!solved) {
      state.SkipWithError(solved.error().render().c_str());
      break;
    }
    const std::string json =
        kivo::cmd_solve::solve_json(optimized.flat, vars, solved->values, (*system)->name, solved->meta, "bench");
    // flat and json end with the iteration, so their sizes are saved in variables that outlive the
    // loop.
    unknowns = vars.size();
    json_bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.counters["unknowns"] = static_cast<double>(unknowns);
  state.counters["json_bytes"] = static_cast<double>(json_bytes);
  fs::remove(path);
}

BENCHMARK(BM_SolvePipeline)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
