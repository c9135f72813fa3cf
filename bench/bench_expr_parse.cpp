// Parse speed of the expression text parser on generated sums of products of
// dotted references and calls, 1k to 100k terms.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "kivo_syntax/expr.hpp"

namespace {

// "p1.q * sin(x1) + p2.q * sin(x2) / 2 + ..." with `terms` terms.
std::string generated_sum(int64_t terms) {
  std::string s;
  for (int64_t i = 1; i <= terms; ++i) {
    if (i > 1) s += i % 3 == 0 ? " - " : " + ";
    fmt::format_to(std::back_inserter(s), "body{}.port.q * sin(x{}[{}]) / 2.5", i, i, i % 7 + 1);
  }
  return s;
}

void BM_ParseSum(benchmark::State& state) {
  const std::string text = generated_sum(state.range(0));
  for (auto _ : state) {
    auto r = kivo_syntax::expr::parse(text);
    if (!r.ok()) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseSum)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_Lex(benchmark::State& state) {
  const std::string text = generated_sum(state.range(0));
  for (auto _ : state) {
    auto r = kivo_syntax::expr::lex(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Lex)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
