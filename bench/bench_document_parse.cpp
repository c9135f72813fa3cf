// Reading generated documents of growing size: N model types with
// declarations, ports and ten equations each, plus one system that
// instantiates and connects them. Time should grow linearly with N.
//
// BM_ReaderVsExpat times the whole reader (parse plus freeing the syntax
// tree) against a bare expat parse of the same bytes with empty handlers, in
// one run, and prints the ratio beside its goal; it also reports the
// reader's peak memory against the document size and the heap the kept
// syntax tree holds per equation.
#include <benchmark/benchmark.h>

#include <expat.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kivo_core/file.hpp"
#include "kivo_schema/validate/unknown.hpp"
#include "kivo_syntax/parser/document.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace {

// With `distinct`, no two equations share a text (the constants differ), so
// no equation side is answered from an earlier parse of the same text.
std::string generated_document(int models, bool distinct = false) {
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
    for (int e = 0; e < 10; ++e) {
      if (distinct)
        fmt::format_to(std::back_inserter(s),
                       "        <equation>a.m + b.m * {0}.{1} = k * (a.p - b.p) + sin(x) ^ {0} - y / {1}</equation>\n",
                       e, i + 1);
      else
        fmt::format_to(std::back_inserter(s),
                       "        <equation>a.m + b.m * {0} = k * (a.p - b.p) + sin(x) ^ 2 - y / {1}</equation>\n",
                       e, i + 1);
    }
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

// ---------------------------------------------------------------------------
// Reader against expat, peak memory and kept tree

// The namespace-aware expat parse the XML tree runs on, with handlers that
// do nothing.
bool bare_expat_parse(const std::string& text) {
  XML_Parser p = XML_ParserCreateNS(nullptr, '\xFF');
  XML_SetReturnNSTriplet(p, 1);
  XML_SetElementHandler(
      p, [](void*, const XML_Char*, const XML_Char**) {}, [](void*, const XML_Char*) {});
  XML_SetCharacterDataHandler(p, [](void*, const XML_Char*, int) {});
  XML_SetCommentHandler(p, [](void*, const XML_Char*) {});
  const bool ok = XML_Parse(p, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(p);
  return ok;
}

// One field of /proc/self/status, in kB.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::stol(line.substr(n + 1));
  return -1;
}

size_t heap_in_use() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

size_t equation_count(const kivo_syntax::ast::Document& doc) {
  size_t n = 0;
  for (const auto& m : doc.models) n += m.equations.size();
  return n;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct MemoryFigures {
  double peak_bytes = 0;   // growth of the resident peak while reading
  double kept_bytes = 0;   // heap held by the returned syntax tree
  size_t equations = 0;
};

// Measured once per document size, before any timing run and before the
// other benchmarks (registration order is run order), so that the peak is
// the reader's own (the resident high-water mark is reset first) and the
// node pools start empty.
MemoryFigures measure_memory(const std::string& text) {
  MemoryFigures f;
  malloc_trim(0);
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long rss0 = status_kb("VmRSS:");
  const size_t heap0 = heap_in_use();
  {
    auto doc = kivo_syntax::parser::parse_str(text);
    if (!doc.ok()) return f;
    f.kept_bytes = static_cast<double>(heap_in_use() - heap0);
    f.equations = equation_count(*doc);
  }
  f.peak_bytes = static_cast<double>(status_kb("VmHWM:") - rss0) * 1024.0;
  return f;
}

void reader_vs_expat(benchmark::State& state, bool distinct) {
  const std::string text = generated_document(static_cast<int>(state.range(0)), distinct);
  const MemoryFigures mem = measure_memory(text);
  std::vector<double> expat, tree, reader;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!bare_expat_parse(text)) {
      state.SkipWithError("expat failed");
      break;
    }
    expat.push_back(seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(kivo_syntax::xml::Tree::parse(text).ok());
    tree.push_back(seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    {
      auto doc = kivo_syntax::parser::parse_str(text);
      if (!doc.ok()) {
        state.SkipWithError(kivo_syntax::parser::errors::to_text(doc.error()).c_str());
        break;
      }
      benchmark::DoNotOptimize(doc->models.size());
    }
    reader.push_back(seconds_since(t0));
  }
  if (expat.empty()) return;
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double te = median(expat), tr = median(reader);
  const double size = static_cast<double>(text.size());
  state.counters["expat_ms"] = te * 1e3;
  state.counters["reader_ms"] = tr * 1e3;
  state.counters["reader/expat"] = tr / te;
  state.counters["xml_tree/expat"] = median(tree) / te;
  state.counters["goal_time"] = 3.0;
  state.counters["peak_MB"] = mem.peak_bytes / 1e6;
  state.counters["peak/doc"] = mem.peak_bytes / size;
  state.counters["goal_peak"] = 8.0;
  state.counters["kept_B/eq"] =
      mem.equations == 0 ? 0.0 : mem.kept_bytes / static_cast<double>(mem.equations);
  state.counters["goal_kept"] = 600.0;
  state.counters["doc_MB"] = size / 1e6;
}
void BM_ReaderVsExpat(benchmark::State& state) { reader_vs_expat(state, false); }
// 16,384 model types: 163,840 equations, 21 MB.
BENCHMARK(BM_ReaderVsExpat)
    ->Arg(16384)
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same with every equation text distinct. Runs after the first, so its
// memory figures start from warm node pools; its times are the point.
void BM_ReaderVsExpatDistinct(benchmark::State& state) { reader_vs_expat(state, true); }
BENCHMARK(BM_ReaderVsExpatDistinct)
    ->Arg(16384)
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();


// Parses `text` per iteration and reports the rate in bytes per second.
void parse_rate(benchmark::State& state, const std::string& text) {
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
  state.counters["doc_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["goal_MB/s"] = 50.0;
}
void BM_ParseDocument(benchmark::State& state) {
  parse_rate(state, generated_document(static_cast<int>(state.range(0))));
  state.counters["models"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ParseDocument)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);


// One model type of N unknowns with one difference equation each (the
// shape of a discretised boundary-value problem), and a system of N
// resistor-capacitor stages that instantiates and connects small types:
// the two ways a large document grows. Both report MB/s at 100,000.
std::string difference_rows_document(int n) {
  std::string s;
  s.reserve(static_cast<size_t>(n) * 128);
  s += "<kivo xmlns=\"https://example.org/kivo/v1\" schema=\"kivo/v1\" name=\"rows\">\n"
       "  <modelTypes><modelType name=\"Rows\"><variables>";
  for (int i = 1; i <= n; ++i) fmt::format_to(std::back_inserter(s), "<variable name=\"u{}\" initial=\"0\"/>", i);
  s += "</variables><equations>\n";
  for (int i = 1; i <= n; ++i) {
    const std::string l = i > 1 ? fmt::format("u{}", i - 1) : "0";
    const std::string r = i < n ? fmt::format("u{}", i + 1) : "0";
    fmt::format_to(std::back_inserter(s),
                   "<equation>({} - 2 * u{} + {}) * 10000200001.0 + exp(u{}) = 0</equation>\n", l, i, r, i);
  }
  s += "</equations></modelType></modelTypes>\n"
       "  <systems><system name=\"S\"><instances><instance name=\"b\" type=\"Rows\"/></instances>"
       "</system></systems></kivo>\n";
  return s;
}

std::string stages_document(int n) {
  std::string s;
  s.reserve(static_cast<size_t>(n) * 240);
  s += "<kivo xmlns=\"https://example.org/kivo/v1\" schema=\"kivo/v1\" name=\"stages\">\n"
       "  <portTypes><portType name=\"Pin\"><variables><portVariable name=\"v\" portRole=\"potential\"/>"
       "<portVariable name=\"i\" portRole=\"flow\"/></variables></portType></portTypes>\n"
       "  <modelTypes>\n"
       "    <modelType name=\"Resistor\"><parameters><parameter name=\"R\" default=\"1\"/></parameters>"
       "<ports><port name=\"p\" portType=\"Pin\"/><port name=\"n\" portType=\"Pin\"/></ports>"
       "<equations><equation>p.i + n.i = 0</equation><equation>p.v - n.v = R * p.i</equation></equations>"
       "</modelType>\n"
       "    <modelType name=\"Capacitor\"><parameters><parameter name=\"C\" default=\"1e-3\"/></parameters>"
       "<variables><variable name=\"v\" role=\"state\" initial=\"0\"/></variables>"
       "<ports><port name=\"p\" portType=\"Pin\"/></ports>"
       "<equations><equation>v = p.v</equation><equation>C * Der(v) = p.i</equation></equations></modelType>\n"
       "    <modelType name=\"Source\"><ports><port name=\"p\" portType=\"Pin\"/></ports>"
       "<equations><equation>p.v = 1</equation></equations></modelType>\n"
       "  </modelTypes>\n  <systems><system name=\"Ladder\"><instances><instance name=\"src\" type=\"Source\"/>\n";
  for (int k = 1; k <= n; ++k)
    fmt::format_to(std::back_inserter(s),
                   "<instance name=\"r{0}\" type=\"Resistor\"/><instance name=\"c{0}\" type=\"Capacitor\">"
                   "<set path=\"C\" value=\"{1}\"/></instance>\n",
                   k, 1e-3 * (1 + k % 7));
  s += "</instances><connections>\n<connection from=\"src.p\" to=\"r1.p\"/>\n";
  for (int k = 1; k <= n; ++k) {
    fmt::format_to(std::back_inserter(s), "<connection from=\"r{0}.n\" to=\"c{0}.p\"/>\n", k);
    if (k < n) fmt::format_to(std::back_inserter(s), "<connection from=\"c{}.p\" to=\"r{}.p\"/>\n", k, k + 1);
  }
  s += "</connections></system></systems></kivo>\n";
  return s;
}

void BM_ParseDifferenceRows(benchmark::State& state) {
  parse_rate(state, difference_rows_document(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ParseDifferenceRows)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_ParseStages(benchmark::State& state) {
  parse_rate(state, stages_document(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ParseStages)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();


// ---------------------------------------------------------------------------
// The path a model command takes: read the file once, read it as XML once,
// run the canonical-name gate on that tree and build the document from it.
// Beside it, in the same run, the path of reading the XML twice (the gate
// on the text, then the reader on the file). Both report MB/s.

void program_path(benchmark::State& state, const std::string& text) {
  const auto file = std::filesystem::temp_directory_path() / fmt::format("kivo_bench_path_{}.kivo", text.size());
  std::ofstream(file, std::ios::binary) << text;
  const std::string path = file.string();
  std::vector<double> once, twice;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    {
      auto read = kivo_core::file::read_regular(path);
      if (!read.ok()) {
        state.SkipWithError("read failed");
        break;
      }
      std::optional<kivo_syntax::xml::Tree> tree;
      if (auto parsed = kivo_syntax::xml::Tree::parse(*read); parsed.ok()) tree.emplace(std::move(parsed).value());
      if (tree) benchmark::DoNotOptimize(kivo_schema::validate::unknown::check_canonical_names(*tree, *read, path));
      auto doc = kivo_syntax::parser::parse_file_text(path, *read, tree);
      if (!doc.ok()) {
        state.SkipWithError(kivo_syntax::parser::errors::to_text(doc.error()).c_str());
        break;
      }
      benchmark::DoNotOptimize(doc->models.size());
    }
    once.push_back(seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    {
      auto read = kivo_core::file::read_regular(path);
      benchmark::DoNotOptimize(kivo_schema::validate::unknown::check_canonical_names(*read, path).ok());
      auto doc = kivo_syntax::parser::parse_file(path);
      benchmark::DoNotOptimize(doc.ok());
    }
    twice.push_back(seconds_since(t0));
  }
  std::filesystem::remove(file);
  if (once.empty()) return;
  std::sort(once.begin(), once.end());
  std::sort(twice.begin(), twice.end());
  const double size = static_cast<double>(text.size());
  const double t_once = once[once.size() / 2], t_twice = twice[twice.size() / 2];
  state.counters["doc_MB"] = size / 1e6;
  state.counters["path_ms"] = t_once * 1e3;
  state.counters["path_MB/s"] = size / t_once / 1e6;
  state.counters["twice_ms"] = t_twice * 1e3;
  state.counters["twice/path"] = t_twice / t_once;
  state.counters["goal_MB/s"] = 100.0;
}
void BM_ProgramPathStages(benchmark::State& state) {
  program_path(state, stages_document(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ProgramPathStages)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_ProgramPathDifferenceRows(benchmark::State& state) {
  program_path(state, difference_rows_document(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ProgramPathDifferenceRows)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
