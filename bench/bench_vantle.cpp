// Overhead of one workbench run: private folder, document written, a fake
// `kivo` started and its output drained, polled every 12 ms, parsed and
// replied. The fake prints 1 KB or 1 MB; 100 runs, with the median and the
// 95th percentile of the wall time per run as counters.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "config.hpp"
#include "run.hpp"

namespace {

std::string fake_kivo(size_t bytes) {
  static std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantle-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return tmpl;
  }();
  std::string path = dir + "/kivo-" + std::to_string(bytes);
  std::ofstream(path) << "#!/bin/sh\nhead -c " << bytes << " /dev/zero | tr '\\0' 'x'\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

void BM_RunOverhead(benchmark::State& state) {
  kivo_vantle::VantleConfig config;
  config.program_path = fake_kivo(static_cast<size_t>(state.range(0)));
  config.found = true;
  const std::string body = R"({"action":"check","filename":"bench.kivo","source":"<kivo/>"})";
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::string reply = kivo_vantle::handle_run(body, config);
    benchmark::DoNotOptimize(reply);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}
BENCHMARK(BM_RunOverhead)->Arg(1024)->Arg(1 << 20)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace
