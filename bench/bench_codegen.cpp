// Benchmarks of C code generation on a generated model of 20,000 rows
// (arithmetic, exp and pow): emission, a cold single-file build, a cold
// sharded build (9 shards, at most 8 compilers at once), a build served from
// the cache (no compiler started) and the 32-sample verification.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kivo_codegen/build.hpp"
#include "kivo_codegen/c_emit.hpp"
#include "kivo_codegen/cache.hpp"
#include "kivo_codegen/process.hpp"
#include "kivo_codegen/verify.hpp"

namespace {

namespace fs = std::filesystem;
using kivo_core::RExpr;
using kivo_core::SymId;
using kivo_flat::flat::types::Flat;

constexpr size_t kRows = 20'000;

// Row i couples unknowns i and i - 1: a product and a sum, an exponential,
// a square and a fractional power in turn.
Flat make_model(size_t n) {
  Flat f;
  // Interns n + 1 names, x0 to xn. The code below builds SymId(i) directly instead of keeping what
  // intern returns, so it relies on ids being handed out from 0 in this order. The last name gets
  // no entry in vars, which leaves it free to act as the parameter.
  for (size_t i = 0; i < n + 1; ++i) f.symbols.intern("x" + std::to_string(i));
  for (size_t i = 0; i < n; ++i) f.vars.push_back({SymId(static_cast<uint32_t>(i)), kivo_flat::flat::types::VarRole::Algebraic, 0.0});
  const RExpr p = RExpr::sym(SymId(static_cast<uint32_t>(n)));  // a parameter slot
  for (size_t i = 0; i < n; ++i) {
    const RExpr x = RExpr::sym(SymId(static_cast<uint32_t>(i)));
    // Row 0 has no previous unknown and uses the parameter slot n instead; i - 1 would wrap around
    // there.
    const RExpr y = RExpr::sym(SymId(static_cast<uint32_t>(i == 0 ? n : i - 1)));
    RExpr row;
    // The first three rows are x0 * (x20000 + 1.5) - x20000, then exp(0.1 * x1) - x0 / 3, then
    // x2^2 + (x1 * x1)^0.25. Squaring y before the fractional power keeps its base from being
    // negative, so a negative sample does not turn the row into NaN.
    switch (i % 3) {
      case 0: row = RExpr::sub(RExpr::mul(x, RExpr::add(y, RExpr::constant(1.5))), p); break;
      case 1: row = RExpr::sub(RExpr::call("exp", {RExpr::mul(RExpr::constant(0.1), x)}), RExpr::div(y, RExpr::constant(3.0))); break;
      default: row = RExpr::add(RExpr::pow(x, RExpr::constant(2.0)), RExpr::pow(RExpr::mul(y, y), RExpr::constant(0.25))); break;
    }
    // The same row goes into both lists, since the model is made by hand and no folding pass fills
    // folded_eqs.
    f.eqs.push_back(row);
    f.folded_eqs.push_back(row);
  }
  return f;
}

// Built on the first call and then shared by every benchmark here, so all of them emit, build and
// verify the same rows.
const Flat& model() {
  static const Flat f = make_model(kRows);
  return f;
}

// A fresh private cache folder per call, removed by the caller.
fs::path fresh_dir() {
  // mkdtemp overwrites the XXXXXX in place, so the path has to be a writable string and not a
  // constant.
  std::string tmpl = (fs::temp_directory_path() / "kivo_bench_codegen_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

void BM_EmitSingle(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kivo_codegen::c_emit::emit(model()));
  state.counters["rows"] = kRows;
}
BENCHMARK(BM_EmitSingle)->Unit(benchmark::kMillisecond);

void BM_EmitSharded(benchmark::State& state) {
  size_t units = 0;
  for (auto _ : state) {
    // std::get throws if the program came out as a single file, so kRows has to stay large enough
    // for emit_program to choose shards.
    auto p = kivo_codegen::c_emit::emit_program(model());
    units = std::get<kivo_codegen::c_emit::Sharded>(*p).units.size();
  }
  // One unit is not counted as a shard, so 10 units are reported as 9 shards.
  state.counters["shards"] = static_cast<double>(units - 1);
}
BENCHMARK(BM_EmitSharded)->Unit(benchmark::kMillisecond);

void BM_ColdSingleBuild(benchmark::State& state) {
  const std::string text = *kivo_codegen::c_emit::emit(model());
  const auto key = kivo_codegen::cache::CacheKey::from_flat(model());
  for (auto _ : state) {
    // Each iteration compiles into a new, empty folder, so no earlier build can answer it.
    // Creating and deleting the folder happen with the clock paused.
    state.PauseTiming();
    const fs::path dir = fresh_dir();
    state.ResumeTiming();
    if (!kivo_codegen::build::compile_to_so_at(dir, text, key)) state.SkipWithError("build failed");
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ColdSingleBuild)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ColdShardedBuild(benchmark::State& state) {
  const auto program = *kivo_codegen::c_emit::emit_program(model());
  const auto key = kivo_codegen::cache::CacheKey::from_flat(model());
  // started_count keeps running across benchmarks, so only the difference from this point belongs
  // to the builds below. It is divided by the iterations: 20 starts over 2 iterations would be
  // reported as 10 per build.
  const uint64_t before = kivo_codegen::process::started_count();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = fresh_dir();
    state.ResumeTiming();
    if (!kivo_codegen::build::compile_program_to_so_at(dir, program, key)) state.SkipWithError("build failed");
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["compiler_runs_per_build"] =
      static_cast<double>(kivo_codegen::process::started_count() - before) / static_cast<double>(state.iterations());
  state.counters["workers"] = static_cast<double>(kivo_codegen::build::worker_count(
      kivo_codegen::build::parallel_job_count(), std::get<kivo_codegen::c_emit::Sharded>(program).units.size()));
}
BENCHMARK(BM_ColdShardedBuild)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_CachedBuild(benchmark::State& state) {
  const auto program = *kivo_codegen::c_emit::emit_program(model());
  const auto key = kivo_codegen::cache::CacheKey::from_flat(model());
  const fs::path dir = fresh_dir();
  // This untimed build fills the folder, and the loop then repeats the call with the same folder,
  // program and key. The start count is read after it, so the first compile stays out of
  // compiler_runs, which is a total over all iterations and not a figure per build.
  if (!kivo_codegen::build::compile_program_to_so_at(dir, program, key)) state.SkipWithError("build failed");
  const uint64_t before = kivo_codegen::process::started_count();
  for (auto _ : state) benchmark::DoNotOptimize(kivo_codegen::build::compile_program_to_so_at(dir, program, key));
  state.counters["compiler_runs"] = static_cast<double>(kivo_codegen::process::started_count() - before);
  fs::remove_all(dir);
}
BENCHMARK(BM_CachedBuild)->Unit(benchmark::kMillisecond);

void BM_Verify32(benchmark::State& state) {
  const fs::path dir = fresh_dir();
  const auto program = *kivo_codegen::c_emit::emit_program(model());
  // Built before the loop into the folder that the verification is given, which keeps this compile
  // out of the measured time.
  if (!kivo_codegen::build::compile_program_to_so_at(dir, program, kivo_codegen::cache::CacheKey::from_flat(model())))
    state.SkipWithError("build failed");
  size_t findings = 0;
  for (auto _ : state) {
    auto r = kivo_codegen::verify::verify_aot_eq_interpreted_at(model(), 32, dir);
    if (!r) state.SkipWithError(r.error().c_str());
    else findings = r->size();
  }
  // Holds the size of the list returned by the last successful iteration, not a sum over the
  // iterations.
  state.counters["findings"] = static_cast<double>(findings);
  fs::remove_all(dir);
}
BENCHMARK(BM_Verify32)->Unit(benchmark::kMillisecond);

}  // namespace
