// Speed of a resident session over its run: 1,000 set_param/solve pairs and
// 200 simulate requests on a chain of 1,000 and 10,000 states. The counters
// give the mean time per request over the first and the last tenth of the
// run, which stay close when nothing grows from request to request.
#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "kivo_engine/session/ops.hpp"
#include "kivo_engine/session/test_models.hpp"

namespace {

using kivo_engine::session::Session;
using Clock = std::chrono::steady_clock;

Session open(std::size_t n) {
  auto s = Session::create(1, kivo_engine::session::test_models::chain(n));
  if (!s.ok()) throw std::runtime_error(s.error());
  return std::move(s).value();
}

// Mean seconds per request of the first and the last tenth.
void report(benchmark::State& state, const std::vector<double>& seconds) {
  const std::size_t tenth = std::max<std::size_t>(1, seconds.size() / 10);
  double first = 0.0;
  double last = 0.0;
  for (std::size_t i = 0; i < tenth; ++i) {
    first += seconds[i];
    last += seconds[seconds.size() - 1 - i];
  }
  state.counters["first_tenth_ms"] = 1e3 * first / static_cast<double>(tenth);
  state.counters["last_tenth_ms"] = 1e3 * last / static_cast<double>(tenth);
}

void BM_SetParamSolvePairs(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Session s = open(n);
    std::vector<double> seconds;
    seconds.reserve(1000);
    state.ResumeTiming();
    for (int i = 0; i < 1000; ++i) {
      const auto t0 = Clock::now();
      if (!s.set_param("g", 1.0 + 0.001 * (i % 7)).ok()) throw std::runtime_error("set_param");
      auto r = s.solve();
      if (!r.ok()) throw std::runtime_error(r.error());
      benchmark::DoNotOptimize(r->values.data());
      seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    report(state, seconds);
  }
}

void BM_SimulateRequests(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Session s = open(n);
    std::vector<double> seconds;
    seconds.reserve(200);
    state.ResumeTiming();
    for (int i = 0; i < 200; ++i) {
      const auto t0 = Clock::now();
      auto r = s.simulate(0.0, 0.01, 2);  // each run continues from the last end state
      if (!r.ok()) throw std::runtime_error(r.error());
      benchmark::DoNotOptimize(r->series.data());
      seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    report(state, seconds);
  }
}

BENCHMARK(BM_SetParamSolvePairs)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimulateRequests)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
