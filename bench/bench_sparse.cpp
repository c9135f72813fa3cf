// Sparse LU and Cholesky on generated systems of 10k to 1M unknowns: the
// first factorisation (pattern analysis included) against refactorisation
// of the same pattern with new values, each followed by one solve; and the
// refactorisation with new values against KLU called directly on the same
// matrix, both timed in one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include <klu.h>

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

// KLU driven directly: the pattern in column-compressed form, analysed and
// factored once; each value set is kept as the column-compressed value array,
// a later triplet at a position replacing an earlier one, as SparseLu loads.
class DirectKlu {
 public:
  explicit DirectKlu(const System& s) : n_(static_cast<SuiteSparse_long>(s.n)) {
    klu_l_defaults(&common_);
    std::vector<std::size_t> order(s.pattern.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const Position& x = s.pattern[a];
      const Position& y = s.pattern[b];
      return x.second != y.second ? x.second < y.second : x.first < y.first;
    });
    colptr_.assign(s.n + 1, 0);
    std::vector<std::size_t> slot_of(s.pattern.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
      const Position& e = s.pattern[order[k]];
      if (k == 0 || e != s.pattern[order[k - 1]]) {
        rowind_.push_back(static_cast<SuiteSparse_long>(e.first));
        ++colptr_[e.second + 1];
      }
      slot_of[order[k]] = rowind_.size() - 1;
    }
    for (std::size_t j = 0; j < s.n; ++j) colptr_[j + 1] += colptr_[j];
    for (int set = 0; set < 2; ++set) {
      values_[set].assign(rowind_.size(), 0.0);
      for (std::size_t k = 0; k < s.values[set].size(); ++k) values_[set][slot_of[k]] = s.values[set][k].value;
    }
    symbolic_ = klu_l_analyze(n_, colptr_.data(), rowind_.data(), &common_);
    if (symbolic_)
      numeric_ = klu_l_factor(colptr_.data(), rowind_.data(), values_[0].data(), symbolic_, &common_);
  }
  ~DirectKlu() {
    if (numeric_) klu_l_free_numeric(&numeric_, &common_);
    if (symbolic_) klu_l_free_symbolic(&symbolic_, &common_);
  }
  DirectKlu(const DirectKlu&) = delete;
  DirectKlu& operator=(const DirectKlu&) = delete;

  bool ok() const { return numeric_ != nullptr; }
  bool refactor(int set) {
    return klu_l_refactor(colptr_.data(), rowind_.data(), values_[set].data(), symbolic_, numeric_,
                          &common_) != 0;
  }
  bool solve(std::vector<double>& b) { return klu_l_solve(symbolic_, numeric_, n_, 1, b.data(), &common_) != 0; }

 private:
  SuiteSparse_long n_;
  std::vector<SuiteSparse_long> colptr_;
  std::vector<SuiteSparse_long> rowind_;
  std::vector<double> values_[2];
  klu_l_common common_;
  klu_l_symbolic* symbolic_ = nullptr;
  klu_l_numeric* numeric_ = nullptr;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

// CPU time of the calling thread in seconds: both sides run on this thread,
// and unlike wall time it does not count the time other processes take the
// processor from it on a loaded machine.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Each iteration refactors both objects with the next value set, ours first
// or second in turn, and solves once with each. The counters give the
// medians and their ratio beside its goal; the two solutions must agree.
void BM_LuRefactorVsKlu(benchmark::State& state, Kind kind) {
  const System& s = system_for(kind, static_cast<std::size_t>(state.range(0)));
  auto lu = SparseLu::create(s.n, s.pattern);
  if (!lu.ok() || !lu->load_and_factor(s.values[0]).ok()) return state.SkipWithError("factorisation failed");
  DirectKlu klu(s);
  if (!klu.ok()) return state.SkipWithError("direct KLU factorisation failed");
  std::vector<double> ours_s, klu_s;
  double worst_difference = 0.0;
  int set = 1;
  std::vector<double> x_klu;
  for (auto _ : state) {
    const bool ours_first = ours_s.size() % 2 == 0;
    std::vector<double> x_ours;
    auto run_ours = [&] {
      const double t0 = thread_seconds();
      auto x = lu->solve(s.values[set], s.rhs);
      ours_s.push_back(thread_seconds() - t0);
      if (!x.ok()) return false;
      x_ours = std::move(*x);
      return true;
    };
    auto run_klu = [&] {
      const double t0 = thread_seconds();
      x_klu = s.rhs;
      const bool ok = klu.refactor(set) && klu.solve(x_klu);
      klu_s.push_back(thread_seconds() - t0);
      return ok;
    };
    const bool ok = ours_first ? (run_ours() && run_klu()) : (run_klu() && run_ours());
    if (!ok) return state.SkipWithError("refactorisation failed");
    for (std::size_t i = 0; i < s.n; ++i)
      worst_difference = std::max(worst_difference, std::fabs(x_ours[i] - x_klu[i]));
    benchmark::DoNotOptimize(x_ours.data());
    set ^= 1;
  }
  set_counters(state, s);
  const double ours = median(ours_s), direct = median(klu_s);
  state.counters["ours_ms"] = 1e3 * ours;
  state.counters["klu_ms"] = 1e3 * direct;
  state.counters["ratio"] = ours / direct;
  state.counters["goal"] = 1.05;
  state.counters["max_dx"] = worst_difference;
  std::printf("refactor+solve %s n=%zu: %.3f x direct klu_refactor (goal <= 1.05), max |dx| = %.3g\n",
              kind == kNetwork ? "network" : "grid", s.n, ours / direct, worst_difference);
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
// A fixed count of interleaved runs per size, so the medians are taken over
// the same number of samples every time: more at 10k, where one run is short.
BENCHMARK_CAPTURE(BM_LuRefactorVsKlu, grid, kGrid)->Unit(benchmark::kMillisecond)->Arg(10'000)->Iterations(45);
BENCHMARK_CAPTURE(BM_LuRefactorVsKlu, grid, kGrid)->Unit(benchmark::kMillisecond)->Arg(100'000)->Iterations(15);
BENCHMARK_CAPTURE(BM_LuRefactorVsKlu, network, kNetwork)->Unit(benchmark::kMillisecond)->Arg(10'000)->Iterations(45);
BENCHMARK_CAPTURE(BM_LuRefactorVsKlu, network, kNetwork)->Unit(benchmark::kMillisecond)->Arg(100'000)->Iterations(15);

BENCHMARK_CAPTURE(BM_LuFirstFactor, grid, kGrid)->Apply(huge);
BENCHMARK_CAPTURE(BM_LuRefactor, grid, kGrid)->Apply(huge);
BENCHMARK_CAPTURE(BM_LuFirstFactor, network, kNetwork)->Apply(huge);
BENCHMARK_CAPTURE(BM_LuRefactor, network, kNetwork)->Apply(huge);
BENCHMARK(BM_SpdFirstFactor)->Apply(huge);
BENCHMARK(BM_SpdRefactor)->Apply(huge);

}  // namespace
