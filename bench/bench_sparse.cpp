// Sparse LU and Cholesky on generated systems of 10k to 1M unknowns: the
// first factorisation (pattern analysis included) against refactorisation
// of the same pattern with new values, each followed by one solve.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "kivo_numeric/sparse_lu.hpp"
#include "kivo_numeric/spd.hpp"

namespace {

using kivo_numeric::Triplet;
using kivo_numeric::sparse_lu::Position;
using kivo_numeric::sparse_lu::SparseLu;
using kivo_numeric::spd::SparseSpd;

struct System {
  std::size_t n = 0;
  std::vector<Position> pattern;
  // Two value sets of the same pattern, so refactorisation sees new values.
  std::vector<Triplet> values[2];
  std::vector<double> rhs;
};

// Five-point Laplacian on a k × k grid with a small convection term (so the
// matrix is unsymmetric) and a diagonal that varies with the value set.
System grid_system(std::size_t k, bool symmetric) {
  System s;
  s.n = k * k;
  for (int set = 0; set < 2; ++set) {
    auto& t = s.values[set];
    t.reserve(5 * s.n);
    const double east = symmetric ? -1.0 : -1.2;
    const double west = symmetric ? -1.0 : -0.8;
    for (std::size_t r = 0; r < k; ++r)
      for (std::size_t c = 0; c < k; ++c) {
        const std::size_t i = r * k + c;
        t.push_back({i, i, 4.5 + 0.25 * set + 0.01 * static_cast<double>(i % 13)});
        if (c + 1 < k) t.push_back({i, i + 1, east});
        if (c > 0 && !symmetric) t.push_back({i, i - 1, west});
        if (r + 1 < k) t.push_back({i, i + k, -1.0});
        if (r > 0 && !symmetric) t.push_back({i, i - k, -1.0});
      }
  }
  for (const Triplet& e : s.values[0]) s.pattern.emplace_back(e.row, e.col);
  s.rhs.assign(s.n, 1.0);
  return s;
}

// A meshed network like a power grid: nodes on a lattice, each tied to about
// two random nodes within a small neighbourhood, plus one long-range tie per
// thousand nodes. Branch conductances are random; the node equations are
// diagonally dominant with an unsymmetric perturbation.
System network_system(std::size_t n) {
  System s;
  s.n = n;
  const auto side = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(n))));
  std::mt19937_64 rng(12345);
  std::uniform_int_distribution<int> offset(-3, 3);
  std::uniform_real_distribution<double> conductance(0.5, 2.0);
  std::vector<std::pair<std::size_t, std::size_t>> branches;
  for (std::size_t i = 0; i < n; ++i) {
    const auto r = static_cast<std::int64_t>(i / side), c = static_cast<std::int64_t>(i % side);
    for (int b = 0; b < 2; ++b) {
      const std::int64_t rr = r + offset(rng), cc = c + offset(rng);
      if (rr < 0 || cc < 0 || cc >= static_cast<std::int64_t>(side)) continue;
      const auto j = static_cast<std::size_t>(rr) * side + static_cast<std::size_t>(cc);
      if (j < n && j != i) branches.emplace_back(i, j);
    }
  }
  std::uniform_int_distribution<std::size_t> any(0, n - 1);
  for (std::size_t k = 0; k < n / 1000; ++k) {
    const std::size_t i = any(rng), j = any(rng);
    if (i != j) branches.emplace_back(i, j);
  }
  for (int set = 0; set < 2; ++set) {
    auto& t = s.values[set];
    std::vector<double> diag(n, 0.1);
    for (const auto& [i, j] : branches) {
      const double g = conductance(rng);
      t.push_back({i, j, -g});
      t.push_back({j, i, -0.9 * g});
      diag[i] += g;
      diag[j] += g;
    }
    for (std::size_t i = 0; i < n; ++i) t.push_back({i, i, diag[i]});
  }
  for (const Triplet& e : s.values[0]) s.pattern.emplace_back(e.row, e.col);
  s.rhs.assign(n, 1.0);
  return s;
}

enum Kind { kGrid = 0, kNetwork = 1, kSpdGrid = 2 };

const System& system_for(Kind kind, std::size_t n) {
  static std::map<std::pair<int, std::size_t>, System> cache;
  auto key = std::make_pair(static_cast<int>(kind), n);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  const auto k = static_cast<std::size_t>(std::llround(std::sqrt(static_cast<double>(n))));
  System s = kind == kNetwork ? network_system(n) : grid_system(k, kind == kSpdGrid);
  return cache.emplace(key, std::move(s)).first->second;
}

void set_counters(benchmark::State& state, const System& s) {
  state.counters["n"] = static_cast<double>(s.n);
  state.counters["nnz"] = static_cast<double>(s.pattern.size());
}

// Pattern analysis, value loading, numeric factorisation and one solve.
void BM_LuFirstFactor(benchmark::State& state, Kind kind) {
  const System& s = system_for(kind, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto lu = SparseLu::create(s.n, s.pattern);
    if (!lu.ok()) return state.SkipWithError(lu.error().c_str());
    auto x = lu->solve(s.values[0], s.rhs);
    if (!x.ok()) return state.SkipWithError(x.error().c_str());
    benchmark::DoNotOptimize(x->data());
  }
  set_counters(state, s);
}

// New values for an analysed pattern: loading, numeric factorisation, one solve.
void BM_LuRefactor(benchmark::State& state, Kind kind) {
  const System& s = system_for(kind, static_cast<std::size_t>(state.range(0)));
  auto lu = SparseLu::create(s.n, s.pattern);
  if (!lu.ok()) return state.SkipWithError(lu.error().c_str());
  int set = 0;
  for (auto _ : state) {
    auto x = lu->solve(s.values[set], s.rhs);
    if (!x.ok()) return state.SkipWithError(x.error().c_str());
    benchmark::DoNotOptimize(x->data());
    set ^= 1;
  }
  set_counters(state, s);
}

// One more solve with the existing factors.
void BM_LuSolveFactored(benchmark::State& state, Kind kind) {
  const System& s = system_for(kind, static_cast<std::size_t>(state.range(0)));
  auto lu = SparseLu::create(s.n, s.pattern);
  if (!lu.ok() || !lu->load_and_factor(s.values[0]).ok()) return state.SkipWithError("factorisation failed");
  for (auto _ : state) {
    auto x = lu->solve_factored(s.rhs);
    benchmark::DoNotOptimize(x->data());
  }
  set_counters(state, s);
}

void BM_SpdFirstFactor(benchmark::State& state) {
  const System& s = system_for(kSpdGrid, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto spd = SparseSpd::create(s.n, s.pattern);
    if (!spd.ok()) return state.SkipWithError(spd.error().c_str());
    auto x = spd->solve(s.values[0], s.rhs);
    if (!x.ok()) return state.SkipWithError(x.error().c_str());
    benchmark::DoNotOptimize(x->data());
  }
  set_counters(state, s);
}

void BM_SpdRefactor(benchmark::State& state) {
  const System& s = system_for(kSpdGrid, static_cast<std::size_t>(state.range(0)));
  auto spd = SparseSpd::create(s.n, s.pattern);
  if (!spd.ok()) return state.SkipWithError(spd.error().c_str());
  int set = 0;
  for (auto _ : state) {
    auto x = spd->solve(s.values[set], s.rhs);
    if (!x.ok()) return state.SkipWithError(x.error().c_str());
    benchmark::DoNotOptimize(x->data());
    set ^= 1;
  }
  set_counters(state, s);
}

// 10k and 100k unknowns repeat as usual; 1M runs a single iteration.
void sizes(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->Arg(10'000)->Arg(100'000);
}
void huge(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->Arg(1'000'000)->Iterations(1);
}

BENCHMARK_CAPTURE(BM_LuFirstFactor, grid, kGrid)->Apply(sizes);
BENCHMARK_CAPTURE(BM_LuRefactor, grid, kGrid)->Apply(sizes);
BENCHMARK_CAPTURE(BM_LuSolveFactored, grid, kGrid)->Apply(sizes);
BENCHMARK_CAPTURE(BM_LuFirstFactor, network, kNetwork)->Apply(sizes);
BENCHMARK_CAPTURE(BM_LuRefactor, network, kNetwork)->Apply(sizes);
BENCHMARK_CAPTURE(BM_LuSolveFactored, network, kNetwork)->Apply(sizes);
BENCHMARK(BM_SpdFirstFactor)->Apply(sizes);
BENCHMARK(BM_SpdRefactor)->Apply(sizes);

BENCHMARK_CAPTURE(BM_LuFirstFactor, grid, kGrid)->Apply(huge);
BENCHMARK_CAPTURE(BM_LuRefactor, grid, kGrid)->Apply(huge);
BENCHMARK_CAPTURE(BM_LuFirstFactor, network, kNetwork)->Apply(huge);
BENCHMARK_CAPTURE(BM_LuRefactor, network, kNetwork)->Apply(huge);
BENCHMARK(BM_SpdFirstFactor)->Apply(huge);
BENCHMARK(BM_SpdRefactor)->Apply(huge);

}  // namespace
