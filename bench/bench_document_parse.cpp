// Reading generated documents of growing size: N model types with
// declarations, ports and ten equations each, plus one system that
// instantiates and connects them. Time should grow linearly with N.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "kivo_syntax/parser/document.hpp"

namespace {

std::string generated_document(int models) {
  std::string s;
  s.reserve(static_cast<size_t>(models) * 1400);
  s += "<kivo xmlns=\"https://example.org/kivo/v1\" schema=\"kivo/v1\" name=\"bench\">\n";
  s += "  <portTypes>\n    <portType name=\"Fluid\"><variables>\n"
       "      <portVariable name=\"p\" type=\"Pressure\" portRole=\"potential\"/>\n"
       "      <portVariable name=\"m\" type=\"MassFlow\" portRole=\"flow\"/>\n"
       "    </variables></portType>\n  </portTypes>\n";
  s += "  <modelTypes>\n";
  for (int i = 0; i < models; ++i) {
    fmt::format_to(std::back_inserter(s),
                   "    <modelType name=\"Pipe{0}\">\n"
                   "      <parameters><parameter name=\"k\" type=\"Real\" default=\"{0}.5\"/></parameters>\n"
                   "      <variables><variable name=\"x\" type=\"Real\"/><variable name=\"y\" type=\"Real\"/></variables>\n"
                   "      <ports><port name=\"a\" portType=\"Fluid\"/><port name=\"b\" portType=\"Fluid\"/></ports>\n"
                   "      <equations>\n",
                   i);
    for (int e = 0; e < 10; ++e)
      fmt::format_to(std::back_inserter(s),
                     "        <equation>a.m + b.m * {0} = k * (a.p - b.p) + sin(x) ^ 2 - y / {1}</equation>\n",
                     e, i + 1);
    s += "      </equations>\n    </modelType>\n";
  }
  s += "  </modelTypes>\n  <system name=\"Net\">\n    <instances>\n";
  for (int i = 0; i < models; ++i)
    fmt::format_to(std::back_inserter(s), "      <instance name=\"p{0}\" type=\"Pipe{0}\"/>\n", i);
  s += "    </instances>\n    <connections>\n";
  for (int i = 1; i < models; ++i)
    fmt::format_to(std::back_inserter(s), "      <connection from=\"p{}.b\" to=\"p{}.a\"/>\n", i - 1, i);
  s += "    </connections>\n  </system>\n</kivo>\n";
  return s;
}

void BM_ParseDocument(benchmark::State& state) {
  const std::string text = generated_document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto doc = kivo_syntax::parser::parse_str(text);
    if (!doc.ok()) {
      state.SkipWithError(kivo_syntax::parser::errors::to_text(doc.error()).c_str());
      break;
    }
    benchmark::DoNotOptimize(doc->models.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  state.counters["models"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ParseDocument)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
