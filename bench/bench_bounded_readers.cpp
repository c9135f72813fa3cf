// Readers of outside text that must stay linear in what they read: a
// session request line holding N objects, a bundle manifest of N file
// entries, a table selector naming N columns, and bundle verification of N
// members; verification of one large member also reports its peak memory
// (the high-water mark of a child process that only verifies, less that of
// one that does nothing, both forked from the same state).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kivo_bundle/gzip.hpp"
#include "kivo_bundle/manifest.hpp"
#include "kivo_bundle/sha.hpp"
#include "kivo_bundle/tar.hpp"
#include "kivo_bundle/verify.hpp"
#include "kivo_cli/cmd_session.hpp"
#include "kivo_engine/session/test_models.hpp"
#include "kivo_task/tasks/table.hpp"

namespace {

void BM_SessionLineOfObjects(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  std::string line = "{\"op\":\"info\",\"x\":[";
  for (size_t i = 0; i < n; ++i) line += i == 0 ? "{\"k\":1}" : ",{\"k\":1}";
  line += "]}\n";
  for (auto _ : state) {
    std::istringstream in(line);
    std::ostringstream out;
    auto r = kivo::cmd_session::serve(kivo_engine::session::test_models::chain(1), "S", "<kivo/>", in, out);
    if (!r.ok() || out.str().find("\"op\":\"info\"") == std::string::npos) state.SkipWithError("not served");
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SessionLineOfObjects)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

kivo_bundle::Manifest manifest_of(size_t n) {
  kivo_bundle::Manifest m;
  m.format = std::string(kivo_bundle::kFormat);
  m.entry = "model/m.kivo";
  m.files.reserve(n);
  for (size_t i = 0; i < n; ++i) m.files.push_back({fmt::format("model/f{}.kivo", i), 1, std::string(64, 'a')});
  return m;
}

void BM_ManifestOfFiles(benchmark::State& state) {
  const std::string text = kivo_bundle::manifest_json(manifest_of(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    auto m = kivo_bundle::read_manifest(text);
    if (!m.ok()) state.SkipWithError("manifest refused");
    benchmark::DoNotOptimize(m);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ManifestOfFiles)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_TableSelectorOfNames(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  std::string header, row, cols;
  for (size_t i = 0; i < n; ++i) {
    header += fmt::format("{}c{}", i == 0 ? "" : ",", i);
    row += i == 0 ? "1" : ",1";
    cols += fmt::format("{}c{}", i == 0 ? "" : ",", n - 1 - i);
  }
  const std::string text = header + "\n" + row + "\n";
  for (auto _ : state) {
    auto t = kivo_task::tasks::table::parse_table(text, "w.csv", cols, std::nullopt);
    if (!t.ok()) state.SkipWithError("table refused");
    benchmark::DoNotOptimize(t);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TableSelectorOfNames)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// A sound archive: the entry and `n` further members of `bytes` bytes each
// (the last one `last` bytes), with its checksum list and manifest.
std::string archive_of(size_t n, size_t bytes, size_t last) {
  std::vector<std::pair<std::string, std::string>> members;
  members.reserve(n + 1);
  members.emplace_back("model/m.kivo", "<kivo name=\"m\"/>");
  for (size_t i = 0; i < n; ++i) members.emplace_back(fmt::format("model/f{}.kivo", i), std::string(i + 1 == n ? last : bytes, 'q'));
  kivo_bundle::Manifest m;
  m.format = std::string(kivo_bundle::kFormat);
  m.entry = "model/m.kivo";
  for (const auto& [path, data] : members) m.files.push_back({path, data.size(), kivo_bundle::sha256_hex(data)});
  const std::string manifest = kivo_bundle::manifest_json(m);
  std::vector<kivo_bundle::SumLine> lines;
  for (const auto& [path, data] : members) lines.push_back({path, data});
  lines.push_back({"manifest.json", manifest});
  const std::string sums = kivo_bundle::sums_text(lines);
  std::vector<kivo_bundle::tar::Entry> entries = {{"SHA256SUMS", sums}, {"manifest.json", manifest}};
  for (const auto& [path, data] : members) entries.push_back({path, data});
  return kivo_bundle::gzip::compress(*kivo_bundle::tar::write_tar(entries));
}

// The high-water mark in bytes of a child forked now that runs `work`.
template <class F>
long child_peak_bytes(F&& work) {
  // Freed heap kept by the allocator would be reused unseen by the child.
  ::malloc_trim(0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    work();
    ::_exit(0);
  }
  int status = 0;
  struct rusage ru {};
  if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid) return -1;
  return ru.ru_maxrss * 1024L;
}

void BM_VerifyMembers(benchmark::State& state) {
  const std::string archive = archive_of(static_cast<size_t>(state.range(0)), 16, 16);
  for (auto _ : state) {
    auto v = kivo_bundle::verify_bytes(archive, "b.kivob");
    if (!v.ok()) state.SkipWithError(v.error().render().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_VerifyMembers)->Arg(10'000)->Arg(100'000)->Arg(500'000)->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// One member of range(0) MiB: the time, and the peak memory of the
// verification beyond the archive, against the member's size.
void BM_VerifyOneLargeMember(benchmark::State& state) {
  const size_t member = static_cast<size_t>(state.range(0)) << 20;
  const std::string archive = archive_of(1, 0, member);
  for (auto _ : state) {
    auto v = kivo_bundle::verify_bytes(archive, "b.kivob");
    if (!v.ok()) state.SkipWithError(v.error().render().c_str());
    benchmark::DoNotOptimize(v);
  }
  const long idle = child_peak_bytes([] {});
  const long busy = child_peak_bytes([&] { (void)kivo_bundle::verify_bytes(archive, "b.kivob"); });
  const double extra = static_cast<double>(busy - idle);
  state.counters["archive_MiB"] = static_cast<double>(archive.size()) / (1 << 20);
  state.counters["peak_extra_MiB"] = extra / (1 << 20);
  state.counters["peak_per_member"] = extra / static_cast<double>(member);
}
BENCHMARK(BM_VerifyOneLargeMember)->Arg(64)->Arg(256)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
