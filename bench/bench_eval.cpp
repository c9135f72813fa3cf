// Benchmarks of expression evaluation: tree walk against compiled tape on
// rows of 10, 1k and 100k nodes, a 100k-row model on 1 and 8 threads, 100k
// rows as tapes and as one row program, and a table of ratios against
// hand-written C++ of the same rows, each beside its goal, with both sides
// timed in one run (in thread time), once against the C++ as the compiler
// builds it and once against C++ that calls pow for every pow(a, 2).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "kivo_eval/eval.hpp"
#include "kivo_eval/tape.hpp"
#include "kivo_numeric/par.hpp"

// Outside the anonymous namespace, so that the compiler cannot prove it stays
// 2.0 (see CallPow).
double g_bench_eval_two = 2.0;

namespace {

using kivo_core::RExpr;
using kivo_core::SymId;
using kivo_eval::Env;
using kivo_eval::tape::EvalTape;
using kivo_eval::tape::RowProgram;
using kivo_eval::tape::TapeScratch;

constexpr uint32_t kVars = 64;

// A residual-like row of about `nodes` nodes: a left-nested chain of
// products, inline built-ins, a named call and a branch, values kept finite.
RExpr make_row(size_t nodes, uint32_t seed) {
  std::mt19937 rng(seed);
  auto var = [&] { return RExpr::sym(SymId(rng() % kVars)); };
  RExpr acc = var();
  size_t count = 1;
  while (count < nodes) {
    switch (rng() % 4) {
      case 0:
        acc = RExpr::add(std::move(acc), RExpr::mul(RExpr::constant(0.5), var()));
        count += 4;
        break;
      case 1:
        acc = RExpr::sub(std::move(acc), RExpr::call("sin", {var()}));
        count += 3;
        break;
      case 2:
        acc = RExpr::add(std::move(acc), RExpr::call("max", {var(), RExpr::constant(0.1)}));
        count += 4;
        break;
      default:
        acc = RExpr::add(std::move(acc),
                         RExpr::if_else(RExpr::call(">", {var(), RExpr::constant(0.0)}), var(), RExpr::neg(var())));
        count += 8;
        break;
    }
  }
  return acc;
}

std::vector<double> make_vars() {
  std::vector<double> v(kVars);
  for (uint32_t i = 0; i < kVars; ++i) v[i] = 0.1 * i - 2.0;
  return v;
}

void BM_TreeWalk(benchmark::State& state) {
  const RExpr row = make_row(static_cast<size_t>(state.range(0)), 1);
  const auto vars = make_vars();
  const Env env = Env::bare(vars, vars);
  for (auto _ : state) benchmark::DoNotOptimize(kivo_eval::eval(row, env));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Tape(benchmark::State& state) {
  const RExpr row = make_row(static_cast<size_t>(state.range(0)), 1);
  const EvalTape tape = EvalTape::compile(row);
  const auto vars = make_vars();
  const Env env = Env::bare(vars, vars);
  TapeScratch scratch;
  for (auto _ : state) benchmark::DoNotOptimize(scratch.run(tape, env));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_TapeCompile(benchmark::State& state) {
  const RExpr row = make_row(static_cast<size_t>(state.range(0)), 1);
  for (auto _ : state) benchmark::DoNotOptimize(EvalTape::compile(row));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A 100k-row model of 10-node rows, all rows evaluated per iteration;
// items per second is rows per second.
void BM_ModelRows(benchmark::State& state) {
  constexpr size_t kRows = 100'000;
  static const std::vector<EvalTape> tapes = [] {
    std::vector<EvalTape> t;
    t.reserve(kRows);
    for (size_t i = 0; i < kRows; ++i) t.push_back(EvalTape::compile(make_row(10, static_cast<uint32_t>(i))));
    return t;
  }();
  const auto vars = make_vars();
  const Env env = Env::bare(vars, vars);
  const size_t threads = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    auto out = kivo_numeric::par::par_map_with_threads(kRows, 1, threads, [&](size_t i) {
      thread_local TapeScratch scratch;
      auto r = scratch.run(tapes[i], env);
      return r.ok() ? *r : 0.0;
    });
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}

// ---------------------------------------------------------------------------
// Rows against hand-written C++: four row shapes over three symbols each,
// repeated with different symbols. Each shape exists once as a tree and once
// as C++ with the same operations in the same order, so the values agree.

struct Row {
  uint8_t shape;
  uint32_t a, b, c;
};

RExpr row_expr(const Row& r) {
  const RExpr a = RExpr::sym(SymId(r.a)), b = RExpr::sym(SymId(r.b)), c = RExpr::sym(SymId(r.c));
  auto k = [](double v) { return RExpr::constant(v); };
  switch (r.shape) {
    case 0:  // (a*b - 0.5*c) + 1
      return RExpr::add(RExpr::sub(RExpr::mul(a, b), RExpr::mul(k(0.5), c)), k(1.0));
    case 1:  // sin(a)*b - max(c, 0.1)
      return RExpr::sub(RExpr::mul(RExpr::call("sin", {a}), b), RExpr::call("max", {c, k(0.1)}));
    case 2:  // (a > 0 ? b : -c) + a / (1 + b*b)
      return RExpr::add(RExpr::if_else(RExpr::call(">", {a, k(0.0)}), b, RExpr::neg(c)),
                        RExpr::div(a, RExpr::add(k(1.0), RExpr::mul(b, b))));
    default:  // pow(a, 2) - exp(0.01*b)*c
      return RExpr::sub(RExpr::pow(a, k(2.0)), RExpr::mul(RExpr::call("exp", {RExpr::mul(k(0.01), b)}), c));
  }
}

// max of two values as the built-in defines it: a NaN yields the other one.
inline double max_builtin(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b || (a == b && a == 0.0 && std::signbit(b)) ? a : b;
}

// With the exponent a constant 2.0 the compiler writes pow(a, 2.0) as a*a;
// the tapes give the platform's pow, as the language defines the power, and
// skip the call only where the product is known to be pow's value.
// CallPow::Yes passes the exponent through a value the compiler cannot see,
// so that the C++ calls pow every time.
enum class CallPow : bool { No, Yes };

template <CallPow P = CallPow::No>
inline double row_cpp(const Row& r, const double* x) {
  const double a = x[r.a], b = x[r.b], c = x[r.c];
  switch (r.shape) {
    case 0: return (a * b - 0.5 * c) + 1.0;
    case 1: return std::sin(a) * b - max_builtin(c, 0.1);
    case 2: return (a > 0.0 ? b : -c) + a / (1.0 + b * b);
    default: return std::pow(a, P == CallPow::Yes ? g_bench_eval_two : 2.0) - std::exp(0.01 * b) * c;
  }
}

std::vector<Row> make_rows(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Row> rows(n);
  for (Row& r : rows) {
    r.shape = static_cast<uint8_t>(rng() % 4);
    r.a = static_cast<uint32_t>(rng() % kVars);
    r.b = static_cast<uint32_t>(rng() % kVars);
    r.c = static_cast<uint32_t>(rng() % kVars);
  }
  return rows;
}

// One long row: the rows of `segments` summed left to right.
RExpr long_row_expr(const std::vector<Row>& segments) {
  RExpr acc = row_expr(segments[0]);
  for (size_t i = 1; i < segments.size(); ++i) acc = RExpr::add(std::move(acc), row_expr(segments[i]));
  return acc;
}

template <CallPow P = CallPow::No>
double long_row_cpp(const std::vector<Row>& segments, const double* x) {
  double acc = row_cpp<P>(segments[0], x);
  for (size_t i = 1; i < segments.size(); ++i) acc = acc + row_cpp<P>(segments[i], x);
  return acc;
}

size_t node_count(const RExpr& e) {
  size_t n = 0;
  kivo_core::rexpr::map_postorder<int>(e, [&](const RExpr&, std::span<int>) {
    ++n;
    return 0;
  });
  return n;
}

// The two ways of compiling 100k tapes: each tree dropped right after its
// tape was compiled (the tapes end up together in memory), or every tree
// kept alive while the tapes are compiled (tapes and trees interleave).
struct RowSet {
  std::vector<Row> rows;
  std::vector<EvalTape> together;
  std::vector<RExpr> trees;
  std::vector<EvalTape> interleaved;
};

const RowSet& row_set() {
  static const RowSet set = [] {
    RowSet s;
    s.rows = make_rows(100'000, 7);
    s.together.reserve(s.rows.size());
    for (const Row& r : s.rows) s.together.push_back(EvalTape::compile(row_expr(r)));
    s.trees.reserve(s.rows.size());
    s.interleaved.reserve(s.rows.size());
    for (const Row& r : s.rows) {
      s.trees.push_back(row_expr(r));
      s.interleaved.push_back(EvalTape::compile(s.trees.back()));
    }
    return s;
  }();
  return set;
}

// The 100k rows one by one: hand-written C++, tapes compiled beside live
// trees, and the tree walk; items per second is rows per second.
void BM_RowsCpp(benchmark::State& state) {
  const RowSet& set = row_set();
  const auto vars = make_vars();
  std::vector<double> out(set.rows.size());
  for (auto _ : state) {
    for (size_t i = 0; i < set.rows.size(); ++i) out[i] = row_cpp(set.rows[i], vars.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * set.rows.size()));
}

// The tapes compiled beside live trees, one try_run per row or all rows in
// one call.
void rows_tape(benchmark::State& state, bool one_call) {
  const RowSet& set = row_set();
  const auto vars = make_vars();
  const Env env = Env::bare(vars, vars);
  std::vector<double> out(set.rows.size());
  TapeScratch scratch;
  for (auto _ : state) {
    if (one_call) {
      size_t failed = 0;
      if (!scratch.try_run_rows(set.interleaved, env, out, failed)) out[failed] = 0.0;
    } else {
      for (size_t i = 0; i < set.rows.size(); ++i)
        if (!scratch.try_run(set.interleaved[i], env, out[i])) out[i] = 0.0;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * set.rows.size()));
}

void BM_RowsTape(benchmark::State& state) { rows_tape(state, false); }
void BM_RowsTapeOneCall(benchmark::State& state) { rows_tape(state, true); }

// The row program built from the tapes compiled beside live trees.
void BM_RowsProgram(benchmark::State& state) {
  const RowSet& set = row_set();
  const RowProgram program = RowProgram::build(set.interleaved);
  const auto vars = make_vars();
  const Env env = Env::bare(vars, vars);
  std::vector<double> out(set.rows.size());
  TapeScratch scratch;
  for (auto _ : state) {
    size_t failed = 0;
    if (!program.run(env, scratch, out, failed)) out[failed] = 0.0;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * set.rows.size()));
}

void BM_RowsTreeWalk(benchmark::State& state) {
  const RowSet& set = row_set();
  const auto vars = make_vars();
  const Env env = Env::bare(vars, vars);
  std::vector<double> out(set.rows.size());
  for (auto _ : state) {
    for (size_t i = 0; i < set.rows.size(); ++i) {
      auto r = kivo_eval::eval(set.trees[i], env);
      out[i] = r.ok() ? *r : 0.0;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * set.rows.size()));
}

// The long row of the ratio table by the tree walk alone, for profiling.
void BM_LongRowTreeWalk(benchmark::State& state) {
  const RExpr row = long_row_expr(make_rows(10, 11));
  const auto vars = make_vars();
  const Env env = Env::bare(vars, vars);
  for (auto _ : state) benchmark::DoNotOptimize(kivo_eval::eval(row, env));
}

// The calling thread's processor time in seconds: on a shared machine a
// side that loses the processor meanwhile is not charged for the wait.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Seconds per call of f, over `reps` calls.
template <class F>
double seconds_per_call(F& f, size_t reps) {
  const double t0 = thread_seconds();
  for (size_t i = 0; i < reps; ++i) f();
  return (thread_seconds() - t0) / static_cast<double>(reps);
}

// Median time of each side over 15 alternating rounds of about 20 ms each,
// so that load on the machine hits both sides alike.
template <class S, class B>
std::pair<double, double> time_pair(S subject, B baseline) {
  auto reps_for = [](auto& f) {
    const double once = std::max(seconds_per_call(f, 1), 1e-9);
    return std::max<size_t>(1, static_cast<size_t>(0.02 / once));
  };
  const size_t rs = reps_for(subject), rb = reps_for(baseline);
  std::vector<double> ts, tb;
  for (int round = 0; round < 15; ++round) {
    ts.push_back(seconds_per_call(subject, rs));
    tb.push_back(seconds_per_call(baseline, rb));
  }
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  return {median(ts), median(tb)};
}

// One line of the table; times per call in microseconds.
void report(const std::string& what, std::pair<double, double> t, double goal) {
  const double ratio = t.first / t.second;
  fmt::print("{:<56} {:>11.3f} us {:>11.3f} us {:>7.2f}x   goal <= {:.1f}x  {}\n", what, t.first * 1e6,
             t.second * 1e6, ratio, goal, ratio <= goal ? "met" : "NOT MET");
}

void print_ratios() {
  const RowSet& set = row_set();
  const auto vars = make_vars();
  const Env env = Env::bare(vars, vars);
  const size_t n = set.rows.size();
  std::vector<double> out(n), want(n);

  auto cpp_rows = [&] {
    const double* x = vars.data();
    for (size_t i = 0; i < n; ++i) out[i] = row_cpp(set.rows[i], x);
    benchmark::DoNotOptimize(out.data());
  };
  cpp_rows();
  want = out;
  auto cpp_pow_rows = [&] {
    const double* x = vars.data();
    for (size_t i = 0; i < n; ++i) out[i] = row_cpp<CallPow::Yes>(set.rows[i], x);
    benchmark::DoNotOptimize(out.data());
  };
  TapeScratch scratch;
  auto tape_rows = [&](const std::vector<EvalTape>& tapes) {
    return [&] {
      for (size_t i = 0; i < n; ++i)
        if (!scratch.try_run(tapes[i], env, out[i])) out[i] = 0.0;
      benchmark::DoNotOptimize(out.data());
    };
  };
  // The rows in one call.
  auto batch_rows = [&](const std::vector<EvalTape>& tapes) {
    return [&] {
      size_t failed = 0;
      if (!scratch.try_run_rows(tapes, env, out, failed)) out[failed] = 0.0;
      benchmark::DoNotOptimize(out.data());
    };
  };
  // The rows as one program, built once from the tapes.
  const RowProgram program_together = RowProgram::build(set.together);
  const RowProgram program_interleaved = RowProgram::build(set.interleaved);
  auto program_rows = [&](const RowProgram& program) {
    return [&] {
      size_t failed = 0;
      if (!program.run(env, scratch, out, failed)) out[failed] = 0.0;
      benchmark::DoNotOptimize(out.data());
    };
  };
  auto tree_rows = [&] {
    for (size_t i = 0; i < n; ++i) {
      auto r = kivo_eval::eval(set.trees[i], env);
      out[i] = r.ok() ? *r : 0.0;
    }
    benchmark::DoNotOptimize(out.data());
  };
  // Every side computes the very same values as the C++ rows.
  auto check = [&](auto f, const char* what) {
    f();
    if (out != want) fmt::print("warning: {} differs from the C++ rows\n", what);
  };
  check(tape_rows(set.together), "tape (together)");
  check(tape_rows(set.interleaved), "tape (interleaved)");
  check(batch_rows(set.together), "tape rows in one call (together)");
  check(batch_rows(set.interleaved), "tape rows in one call (interleaved)");
  check(program_rows(program_together), "row program (together)");
  check(program_rows(program_interleaved), "row program (interleaved)");
  check(tree_rows, "tree walk");
  check(cpp_pow_rows, "C++ calling pow");

  const std::vector<Row> segments = make_rows(10, 11);
  const RExpr long_row = long_row_expr(segments);
  const EvalTape long_tape = EvalTape::compile(long_row);
  double sink = 0.0;
  auto cpp_long = [&] {
    sink = long_row_cpp(segments, vars.data());
    benchmark::DoNotOptimize(sink);
  };
  auto cpp_pow_long = [&] {
    sink = long_row_cpp<CallPow::Yes>(segments, vars.data());
    benchmark::DoNotOptimize(sink);
  };
  auto tape_long = [&] {
    if (!scratch.try_run(long_tape, env, sink)) sink = 0.0;
    benchmark::DoNotOptimize(sink);
  };
  auto tree_long = [&] {
    auto r = kivo_eval::eval(long_row, env);
    sink = r.ok() ? *r : 0.0;
    benchmark::DoNotOptimize(sink);
  };
  if (*kivo_eval::eval(long_row, env) != long_row_cpp(segments, vars.data()))
    fmt::print("warning: the long row differs from its C++\n");

  // The 100k rows as one program (the goal's lines), then the tapes in one
  // try_run_rows call and one by one, for comparison.
  auto report_rows = [&](auto cpp) {
    report("tape, 100k rows, compiled together", time_pair(program_rows(program_together), cpp), 2.0);
    report("tape, 100k rows, compiled beside live trees", time_pair(program_rows(program_interleaved), cpp), 2.0);
    report("tapes in one try_run_rows call, 100k rows, together", time_pair(batch_rows(set.together), cpp), 2.0);
    report("tapes in one try_run_rows call, 100k rows, beside trees", time_pair(batch_rows(set.interleaved), cpp),
           2.0);
    report("tapes one try_run each, 100k rows, together", time_pair(tape_rows(set.together), cpp), 2.0);
    report("tapes one try_run each, 100k rows, beside trees", time_pair(tape_rows(set.interleaved), cpp), 2.0);
  };
  fmt::print("\nAgainst hand-written C++ of the same rows (thread time, median of 15 alternating rounds)\n");
  fmt::print("{:<56} {:>14} {:>14} {:>8}\n", "", "kivo", "C++", "ratio");
  report_rows(cpp_rows);
  report(fmt::format("tape, one row of {} nodes", node_count(long_row)), time_pair(tape_long, cpp_long),
         2.5);
  report("tree walk, 100k rows", time_pair(tree_rows, cpp_rows), 8.0);
  report(fmt::format("tree walk, one row of {} nodes", node_count(long_row)),
         time_pair(tree_long, cpp_long), 8.0);
  fmt::print("\nThe same against C++ that calls pow for every pow(a, 2)\n");
  report_rows(cpp_pow_rows);
  report(fmt::format("tape, one row of {} nodes", node_count(long_row)), time_pair(tape_long, cpp_pow_long),
         2.5);
  report("tree walk, 100k rows", time_pair(tree_rows, cpp_pow_rows), 8.0);
  report(fmt::format("tree walk, one row of {} nodes", node_count(long_row)),
         time_pair(tree_long, cpp_pow_long), 8.0);
}

}  // namespace

BENCHMARK(BM_TreeWalk)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(BM_Tape)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(BM_TapeCompile)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(BM_ModelRows)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_RowsCpp);
BENCHMARK(BM_RowsTape);
BENCHMARK(BM_RowsTapeOneCall);
BENCHMARK(BM_RowsProgram);
BENCHMARK(BM_RowsTreeWalk);
BENCHMARK(BM_LongRowTreeWalk);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // --no_ratios leaves the table out (for profiling one benchmark).
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--no_ratios") return 0;
  print_ratios();
  return 0;
}
