// The document tools on generated inputs: a bundle of many library files
// (plan, write, verify), the migration engine on large documents with many
// rename sites (also all on one line), and the format folder check over many
// documents cold, warm and without the cache, on one and on eight workers.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kivo_bundle/bundle.hpp"
#include "kivo_bundle/verify.hpp"
#include "kivo_cli/format.hpp"
#include "kivo_migrate/rewrite.hpp"

namespace {

namespace fs = std::filesystem;

fs::path scratch(const std::string& name) {
  const fs::path p = fs::temp_directory_path() / ("kivo_bench_" + std::to_string(::getpid()) + "_" + name);
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// An entry using `n` libraries, each a small document in its own folder.
kivo_bundle::BuildArgs bundle_fixture(int n) {
  const fs::path dir = scratch("bundle" + std::to_string(n));
  std::string doc = "<kivo name=\"e\">", registry;
  for (int i = 0; i < n; ++i) {
    const std::string gav = "org.lib:l" + std::to_string(i) + ":1.0";
    doc += "<use library=\"" + gav + "\"/>";
    registry += gav + "\tl" + std::to_string(i) + "/lib.kivo\n";
    put(dir / "root" / ("l" + std::to_string(i)) / "lib.kivo",
        "<kivo name=\"l" + std::to_string(i) + "\">" + std::string(2000, ' ') + "</kivo>");
  }
  put(dir / "root" / "registry.tsv", registry);
  put(dir / "entry.kivo", doc + "</kivo>");
  return {(dir / "entry.kivo").string(), {(dir / "root").string()}, (dir / "out.kivob").string(), std::string("t")};
}

void BM_BundlePlan(benchmark::State& state) {
  const auto args = bundle_fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kivo_bundle::plan(args).ok());
}
BENCHMARK(BM_BundlePlan)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_BundleWrite(benchmark::State& state) {
  const auto args = bundle_fixture(static_cast<int>(state.range(0)));
  const auto plan = kivo_bundle::plan(args);
  for (auto _ : state) benchmark::DoNotOptimize(kivo_bundle::write(*plan, args.out).ok());
}
BENCHMARK(BM_BundleWrite)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_BundleVerify(benchmark::State& state) {
  const auto args = bundle_fixture(static_cast<int>(state.range(0)));
  if (!kivo_bundle::build(args).ok()) state.SkipWithError("build failed");
  for (auto _ : state) benchmark::DoNotOptimize(kivo_bundle::verify(args.out).ok());
}
BENCHMARK(BM_BundleVerify)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// A legacy document of about `bytes` bytes with `sites` rename sites
// (half of them `<param>` elements, a start tag and an end tag each), on
// separate lines or all on one line.
std::string legacy_document(size_t bytes, size_t sites, bool one_line) {
  const std::string nl = one_line ? "" : "\n";
  std::string doc = "<kivo name=\"big\">" + nl + "<models><modelType name=\"A\"><parameters>" + nl;
  const size_t elements = sites / 2;
  const size_t pad = bytes > elements * 40 ? (bytes - elements * 40) / elements : 0;
  for (size_t i = 0; i < elements; ++i)
    doc += "<param name=\"p" + std::to_string(i) + "\" d=\"" + std::string(pad, 'x') + "\"></param>" + nl;
  return doc + "</parameters></modelType></models></kivo>" + nl;
}

void BM_Migrate(benchmark::State& state) {
  const std::string doc =
      legacy_document(static_cast<size_t>(state.range(0)) << 20, static_cast<size_t>(state.range(1)), state.range(2) != 0);
  for (auto _ : state) {
    auto r = kivo_migrate::rewrite::run(doc, "big.kivo");
    benchmark::DoNotOptimize(r.ok());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Migrate)
    ->Args({1, 100000, 0})
    ->Args({1, 100000, 1})
    ->Args({10, 100000, 0})
    ->Args({10, 100000, 1})
    ->Unit(benchmark::kMillisecond);

// A tree of `n` documents, a tenth of them legacy, in folders of 100.
fs::path batch_fixture(int n) {
  static fs::path made;
  static int made_n = 0;
  if (made_n == n) return made;
  made = scratch("batch" + std::to_string(n));
  made_n = n;
  for (int i = 0; i < n; ++i)
    put(made / "tree" / ("d" + std::to_string(i / 100)) / ("m" + std::to_string(i) + ".kivo"),
        i % 10 == 0 ? "<kivo name=\"d\"><models/></kivo>" : "<kivo name=\"d\"><modelTypes/></kivo>");
  return made;
}

kivo::format::FormatRequest batch_request(const fs::path& dir, bool no_cache) {
  kivo::format::FormatRequest r;
  r.input = (dir / "tree").string();
  r.check = r.incremental = true;
  r.no_cache = no_cache;
  return r;
}

// range(0): documents; range(1): workers; range(2): 0 cold, 1 warm, 2 no cache.
void BM_BatchCheck(benchmark::State& state) {
  const fs::path dir = batch_fixture(static_cast<int>(state.range(0)));
  const std::string cache = (dir / "cache.json").string();
  ::setenv("KIVO_FMT_CACHE", cache.c_str(), 1);
  const size_t workers = static_cast<size_t>(state.range(1));
  const int mode = static_cast<int>(state.range(2));
  uint64_t needs = 0;
  if (mode == 1) (void)kivo::format::run_batch_check_with(batch_request(dir, false), workers);
  for (auto _ : state) {
    if (mode == 0) {
      state.PauseTiming();
      fs::remove(cache);
      state.ResumeTiming();
    }
    const auto o = kivo::format::run_batch_check_with(batch_request(dir, mode == 2), workers);
    needs = std::get<kivo::format::BatchCheck>(o.kind).needs_rewrite;
  }
  state.counters["needs_rewrite"] = static_cast<double>(needs);
  ::unsetenv("KIVO_FMT_CACHE");
}
BENCHMARK(BM_BatchCheck)
    ->Args({10000, 1, 0})
    ->Args({10000, 8, 0})
    ->Args({10000, 1, 1})
    ->Args({10000, 8, 1})
    ->Args({10000, 1, 2})
    ->Args({10000, 8, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
