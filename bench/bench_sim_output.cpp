// Throughput of the transient writers: rows of 10,000 state columns
// formatted as the text table and as the JSON document, through the spool
// (memory, then an unlinked temporary file) and out to a discarding
// consumer; bytes per second is the figure to read. The former way, one
// fmt::format and string per cell, runs beside it for comparison.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kivo_cli/cmd_solve.hpp"
#include "kivo_core/num_format.hpp"

namespace {

using kivo::cmd_solve::SimTable;
using kivo::cmd_solve::SimWriter;

constexpr size_t kColumns = 10000;
constexpr size_t kRows = 64;

SimTable layout() {
  SimTable t;
  t.system = "Ladder";
  for (size_t i = 0; i < kColumns; ++i) {
    t.columns.push_back(fmt::format("c{}.v", i + 1));
    t.state_positions.push_back(i);
    t.units.push_back(std::nullopt);
  }
  return t;
}

// Values spread over many decades and both signs, as a run's rows are.
std::vector<std::vector<double>> rows() {
  std::mt19937_64 gen(38);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> decade(-12, 6);
  std::vector<std::vector<double>> out(kRows, std::vector<double>(kColumns));
  for (auto& row : out)
    for (double& v : row) v = mantissa(gen) * std::pow(10.0, decade(gen));
  return out;
}

void BM_SimWriter(benchmark::State& state, bool json) {
  const SimTable table = layout();
  const auto values = rows();
  size_t bytes = 0;
  for (auto _ : state) {
    SimWriter writer(table, json);
    for (size_t i = 0; i < values.size(); ++i) writer.row(1e-3 * static_cast<double>(i), values[i]);
    size_t written = 0;
    auto done = writer.finish(values.size(), 0.0, "h", [&](std::string_view piece) { written += piece.size(); });
    if (!done) state.SkipWithError(done.error().message().c_str());
    bytes += written;
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK_CAPTURE(BM_SimWriter, text, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SimWriter, json, true)->Unit(benchmark::kMillisecond);

// The text rows as they were written before: one formatted string per cell.
void BM_TextRowsPerCellFormat(benchmark::State& state) {
  const auto values = rows();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) {
      out += fmt::format("{:>14} ", kivo_core::fixed(1e-3 * static_cast<double>(i), 6));
      for (double v : values[i]) out += fmt::format("{:>16}", kivo_core::sci(v, 8));
      out += '\n';
    }
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_TextRowsPerCellFormat)->Unit(benchmark::kMillisecond);

}  // namespace
