// The front stages that read a document's text, one by one, on documents
// named in KIVO_BENCH_DOCS (colon-separated paths): expat with empty
// handlers, the XML tree as read (a plain document without expat), the tree
// read by expat alone, the canonical-name gate over the tree, the document
// reader on that tree, and the source checks. Each figure is the median of
// the iterations; "tree-expat_ms" is the tree's cost beside bare expat's
// (below zero when the plain reading beats it).
#include <benchmark/benchmark.h>
#include <expat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kivo_schema/src_layer.hpp"
#include "kivo_schema/validate/unknown.hpp"
#include "kivo_syntax/parser/document.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace {

bool bare_expat_parse(const std::string& text) {
  XML_Parser p = XML_ParserCreateNS("UTF-8", '\xFF');
  XML_SetReturnNSTriplet(p, 1);
  XML_SetElementHandler(
      p, [](void*, const XML_Char*, const XML_Char**) {}, [](void*, const XML_Char*) {});
  XML_SetCharacterDataHandler(p, [](void*, const XML_Char*, int) {});
  XML_SetCommentHandler(p, [](void*, const XML_Char*) {});
  const bool ok = XML_Parse(p, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(p);
  return ok;
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void stages(benchmark::State& state, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  std::vector<double> expat, tree, tree_by_expat, gate, parse, src;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!bare_expat_parse(text)) {
      state.SkipWithError("expat failed");
      return;
    }
    expat.push_back(since(t0));
    t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(kivo_syntax::xml::detail::parse_with_expat(text).ok());
    tree_by_expat.push_back(since(t0));
    t0 = std::chrono::steady_clock::now();
    auto parsed = kivo_syntax::xml::Tree::parse(text);
    tree.push_back(since(t0));
    if (!parsed.ok()) {
      state.SkipWithError("tree failed");
      return;
    }
    std::optional<kivo_syntax::xml::Tree> t(std::move(parsed).value());
    t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(kivo_schema::validate::unknown::check_canonical_names(*t, text, path).size());
    gate.push_back(since(t0));
    t0 = std::chrono::steady_clock::now();
    auto doc = kivo_syntax::parser::parse_file_text(path, text, t);
    parse.push_back(since(t0));
    if (!doc.ok()) {
      state.SkipWithError("parse failed");
      return;
    }
    t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(kivo_schema::src_layer::check_src_named(text, *doc, path).size());
    src.push_back(since(t0));
  }
  state.counters["expat_ms"] = median(expat) * 1e3;
  state.counters["tree_ms"] = median(tree) * 1e3;
  state.counters["tree-expat_ms"] = (median(tree) - median(expat)) * 1e3;
  state.counters["tree_by_expat_ms"] = median(tree_by_expat) * 1e3;
  state.counters["gate_ms"] = median(gate) * 1e3;
  state.counters["parse_ms"] = median(parse) * 1e3;
  state.counters["src_ms"] = median(src) * 1e3;
}

const bool registered = [] {
  const char* docs = std::getenv("KIVO_BENCH_DOCS");
  if (docs == nullptr) return false;
  std::string all(docs);
  size_t from = 0;
  while (from <= all.size()) {
    size_t to = all.find(':', from);
    if (to == std::string::npos) to = all.size();
    const std::string path = all.substr(from, to - from);
    if (!path.empty())
      benchmark::RegisterBenchmark(("BM_XmlStages/" + path).c_str(),
                                   [path](benchmark::State& s) { stages(s, path); })
          ->Iterations(5)
          ->Unit(benchmark::kMillisecond);
    from = to + 1;
  }
  return true;
}();

}  // namespace
