// Tests of evaluation tapes: bit-for-bit agreement with the tree walk, the
// constant and name tables, jumps, stack depth and the builtin-shadow rule.
#include "kivo_eval/tape.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kivo_eval::tape {
namespace {

using kivo_core::SymId;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

template <class F>
void in_fresh_process(F body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

RExpr c(double v) { return RExpr::constant(v); }
RExpr x(uint32_t i) { return RExpr::sym(SymId(i)); }
RExpr call(std::string name, std::vector<RExpr> args) { return RExpr::call(std::move(name), std::move(args)); }

// Equal bit patterns; any two NaNs count as equal, because IEEE 754 leaves
// which operand's NaN (and sign) an operation returns open, and the compiler
// may commute the operands of + and *.
bool same_bits(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// Tape and tree walk agree: the same bits, or the same error.
void expect_same(const RExpr& e, const Env& env) {
  const EvalTape tape = EvalTape::compile(e);
  auto tree = kivo_eval::eval(e, env);
  auto taped = tape.eval(env);
  ASSERT_EQ(tree.ok(), taped.ok()) << (tree.ok() ? render(taped.error()) : render(tree.error()));
  if (tree.ok()) {
    EXPECT_TRUE(same_bits(*tree, *taped)) << *tree << " vs " << *taped;
  } else {
    EXPECT_EQ(tree.error(), taped.error());
  }
  // A scratch stack with leftovers gives the same answer.
  TapeScratch scratch;
  scratch.stack.assign(tape.max_depth + 3, 12345.0);
  auto again = scratch.run(tape, env);
  ASSERT_EQ(again.ok(), taped.ok());
  if (again.ok()) {
    EXPECT_TRUE(same_bits(*again, *taped));
  }
}

std::vector<std::vector<double>> environments() {
  return {
      {0.5, -0.0, 2.0, NaN, 1e6},
      {-3.25, 0.0, -2.0, Inf, 0.0},
      {1.0, 1.0, 0.9999, -Inf, 2.2e7},
  };
}

TEST(Tape, MatchesTreeWalkOnATableOfExpressions) {
  std::vector<std::pair<std::string, RExpr>> cases = {
      {"arith", RExpr::add(RExpr::mul(x(0), x(2)), RExpr::div(x(1), RExpr::sub(x(0), c(0.5))))},
      {"pow", RExpr::pow(x(0), RExpr::neg(x(2)))},
      {"nested if", RExpr::if_else(x(3), RExpr::if_else(x(1), c(1), c(2)), c(3))},
      {"if on -0", RExpr::if_else(x(1), c(1), RExpr::neg(c(0)))},
      {"pre", call("pre", {RExpr::add(x(0), c(1))})},
      {"pre wrong", call("pre", {x(0), x(1)})},
      {"min of three", call("min", {x(0), x(1), x(3)})},
      {"max signed zero", call("max", {x(1), c(0.0)})},
      {"min signed zero", call("min", {c(0.0), x(1)})},
      {"sum", call("sum", {x(1), x(1)})},
      {"sum empty", call("sum", {})},
      {"product", call("product", {x(0), x(2), x(4)})},
      {"lookup1d", call("lookup1d", {x(0), c(0), c(1), c(10), c(20)})},
      {"lookup2d", call("lookup2d", {x(0), x(2), c(0), c(1), c(0), c(1), c(0), c(1), c(2), c(3)})},
      {"smoothUpwind", call("smoothUpwind", {x(0), c(1), c(2)})},
      {"clamp ok", call("clamp", {x(0), c(0), c(1)})},
      {"clamp inverted", call("clamp", {x(0), c(1), c(0)})},
      {"sat inverted", call("sat", {x(0), c(1), c(0)})},
      {"mid", call("mid", {x(0), x(2), x(4)})},
      {"mid nan", call("mid", {x(3), x(2), x(0)})},
      {"ifelse", call("ifelse", {x(3), c(1), c(2)})},
      {"relaxation", call("relaxation", {x(0), c(1), c(2)})},
      {"sin two args", call("sin", {x(0), x(2)})},
      {"atan2 one arg", call("atan2", {x(0)})},
      {"unknown", call("no_such", {x(0)})},
      {"dotted", call("fo.M", {})},
      {"opaque", RExpr::opaque_derivative("rho", {x(0)}, SymId(0), 1)},
      {"der", RExpr::der(SymId(2))},
      {"missing var", RExpr::add(x(0), x(7))},
      {"missing deriv", RExpr::der(SymId(7))},
      {"error in untaken branch", RExpr::if_else(c(0), call("no_such", {}), c(4))},
      {"bool", RExpr::add(RExpr::boolean(true), RExpr::boolean(false))},
  };
  // Every inline built-in at its own arity, with each environment slot.
  for (size_t i = 0; i < BUILTIN1_COUNT; ++i) {
    const std::string n(name_of(static_cast<Builtin1Op>(i)));
    for (uint32_t s = 0; s < 5; ++s) cases.push_back({n, call(n, {x(s)})});
  }
  for (size_t i = 0; i < BUILTIN2_COUNT; ++i) {
    const std::string n(name_of(static_cast<Builtin2Op>(i)));
    for (uint32_t s = 0; s < 5; ++s) cases.push_back({n, call(n, {x(s), x((s + 1) % 5)})});
  }
  for (size_t i = 0; i < BUILTIN3_COUNT; ++i) {
    const std::string n(name_of(static_cast<Builtin3Op>(i)));
    for (uint32_t s = 0; s < 5; ++s) cases.push_back({n, call(n, {x(s), x((s + 1) % 5), x((s + 3) % 5)})});
  }
  for (const auto& vars : environments()) {
    const Env env = Env::bare(vars, vars);
    for (const auto& [label, e] : cases) {
      SCOPED_TRACE(label + " at x0 = " + std::to_string(vars[0]));
      expect_same(e, env);
    }
  }
}

// Random trees over every node kind and call form, from a fixed seed.
RExpr random_expr(std::mt19937& rng, int depth) {
  std::uniform_int_distribution<int> pick(0, depth <= 0 ? 2 : 12);
  static const double consts[] = {0.0, -0.0, 1.0, -2.5, 1e-3, NaN, Inf, 3.0};
  static const char* names[] = {"sin", "exp", "sqrt", "sign", "not", "water_tsat", "atan2", "mod", "max",
                                "<",   "ne",  "and",  "clamp", "mid", "ifelse", "sum", "min", "pre"};
  switch (pick(rng)) {
    case 0: return c(consts[rng() % 8]);
    case 1: return x(rng() % 5);
    case 2: return RExpr::der(SymId(rng() % 5));
    case 3: return RExpr::neg(random_expr(rng, depth - 1));
    case 4: return RExpr::add(random_expr(rng, depth - 1), random_expr(rng, depth - 1));
    case 5: return RExpr::sub(random_expr(rng, depth - 1), random_expr(rng, depth - 1));
    case 6: return RExpr::mul(random_expr(rng, depth - 1), random_expr(rng, depth - 1));
    case 7: return RExpr::div(random_expr(rng, depth - 1), random_expr(rng, depth - 1));
    case 8: return RExpr::pow(random_expr(rng, depth - 1), random_expr(rng, depth - 1));
    case 9:
      return RExpr::if_else(random_expr(rng, depth - 1), random_expr(rng, depth - 1), random_expr(rng, depth - 1));
    default: {
      std::vector<RExpr> args(rng() % 4);
      for (auto& a : args) a = random_expr(rng, depth - 1);
      return call(names[rng() % 18], std::move(args));
    }
  }
}

TEST(Tape, MatchesTreeWalkOnRandomTrees) {
  std::mt19937 rng(20240611);
  for (int i = 0; i < 400; ++i) {
    const RExpr e = random_expr(rng, 6);
    for (const auto& vars : environments()) {
      SCOPED_TRACE(i);
      expect_same(e, Env::bare(vars, vars));
    }
  }
}

// NaNs of both signs and several payloads, as constants and as variables.
double nan_bits(uint64_t bits) { return std::bit_cast<double>(bits); }
const double NANS[] = {nan_bits(0x7ff8000000000000), nan_bits(0xfff8000000000000), nan_bits(0x7ff8000000000123),
                       nan_bits(0xfff80000000abcde), nan_bits(0x7ffc000000000042)};

// A random tree whose leaves are mostly NaN, so that both operands of most
// operations are NaN; the inner nodes cover arithmetic, branches and calls.
RExpr nan_tree(std::mt19937& rng, int depth) {
  static const char* names[] = {"sin", "abs", "sign", "max", "min", "mod", "atan2", "<", "and", "clamp", "mid", "ifelse",
                                "sum", "product", "pre"};
  const int kind = depth <= 0 ? static_cast<int>(rng() % 3) : static_cast<int>(rng() % 12);
  switch (kind) {
    case 0: return c(NANS[rng() % 5]);
    case 1: return x(rng() % 6);
    case 2: return rng() % 2 ? c(1.5) : RExpr::der(SymId(rng() % 6));
    case 3: return RExpr::neg(nan_tree(rng, depth - 1));
    case 4: return RExpr::add(nan_tree(rng, depth - 1), nan_tree(rng, depth - 1));
    case 5: return RExpr::sub(nan_tree(rng, depth - 1), nan_tree(rng, depth - 1));
    case 6: return RExpr::mul(nan_tree(rng, depth - 1), nan_tree(rng, depth - 1));
    case 7: return RExpr::div(nan_tree(rng, depth - 1), nan_tree(rng, depth - 1));
    case 8: return RExpr::pow(nan_tree(rng, depth - 1), nan_tree(rng, depth - 1));
    case 9: return RExpr::if_else(nan_tree(rng, depth - 1), nan_tree(rng, depth - 1), nan_tree(rng, depth - 1));
    default: {
      std::vector<RExpr> args(1 + rng() % 3);
      for (auto& a : args) a = nan_tree(rng, depth - 1);
      return call(names[rng() % 15], std::move(args));
    }
  }
}

TEST(Tape, AgreesBitForBitWithTheTreeWalkOnNanOperands) {
  const std::vector<double> vars = {NANS[1], NANS[2], 2.0, NANS[3], NANS[4], -0.0};
  const std::vector<double> derivs = {NANS[4], NANS[0], NANS[3], -1.0, NANS[2], NANS[1]};
  const Env env = Env::bare(vars, derivs);
  std::mt19937 rng(91357);
  int nan_results = 0;
  // The walk keeps each call's plan in its node: the first evaluation of a
  // tree and the later ones, from the nodes, give the same bits.
  kivo_eval::Evaluator evaluator;
  for (int i = 0; i < 2000; ++i) {
    const RExpr e = nan_tree(rng, 5);
    auto tree = kivo_eval::eval(e, env);
    auto taped = EvalTape::compile(e).eval(env);
    ASSERT_EQ(tree.ok(), taped.ok()) << i;
    for (int pass = 0; pass < 2; ++pass) {
      auto kept = evaluator.eval(e, env);
      ASSERT_EQ(tree.ok(), kept.ok()) << i;
      if (tree.ok()) {
        ASSERT_EQ(std::bit_cast<uint64_t>(*tree), std::bit_cast<uint64_t>(*kept)) << i;
      } else {
        ASSERT_EQ(tree.error(), kept.error()) << i;
      }
    }
    if (!tree.ok()) continue;
    const uint64_t a = std::bit_cast<uint64_t>(*tree), b = std::bit_cast<uint64_t>(*taped);
    ASSERT_EQ(a, b) << "tree " << std::hex << a << " tape " << b << " at tree " << std::dec << i;
    nan_results += std::isnan(*tree) ? 1 : 0;
  }
  // The trees do exercise NaN results, not only the finite ones.
  EXPECT_GT(nan_results, 1000);
  // "min" and "max" of two NaNs give the NaN of min_n and max_n on both
  // paths, as the named calls of more arguments do.
  const double two[] = {vars[0], vars[1]};
  for (const std::string n : {"min", "max"}) {
    const RExpr e = call(n, {x(0), x(1)});
    const double want = n == "min" ? builtins::min_n(two) : builtins::max_n(two);
    EXPECT_EQ(std::bit_cast<uint64_t>(*kivo_eval::eval(e, env)), std::bit_cast<uint64_t>(want)) << n;
    EXPECT_EQ(std::bit_cast<uint64_t>(*EvalTape::compile(e).eval(env)), std::bit_cast<uint64_t>(want)) << n;
  }
}

// Tapes run one after the other on one scratch, as a caller's loop over
// try_run does: the values, or the index and error of the first failure.
struct OneByOne {
  std::vector<double> out;
  size_t failed = SIZE_MAX;
  EvalError error;
};

OneByOne run_one_by_one(const std::vector<EvalTape>& tapes, const Env& env) {
  OneByOne r;
  TapeScratch scratch;
  r.out.assign(tapes.size(), 0.0);
  for (size_t i = 0; i < tapes.size(); ++i)
    if (!scratch.try_run(tapes[i], env, r.out[i])) {
      r.failed = i;
      r.error = scratch.error;
      break;
    }
  return r;
}

// The tapes of the row tests: random trees and NaN trees (inline and named
// calls, branches, derivative reads, failing calls), with reads beyond the
// arrays only in the branch not taken (a checked run), a tape deeper than a
// scratch's first stack, and a tape with no instructions, whose value is
// what the stack's first slot holds.
std::vector<EvalTape> row_test_tapes() {
  std::mt19937 rng(5150);
  std::vector<EvalTape> all;
  for (int i = 0; i < 600; ++i) all.push_back(EvalTape::compile(i % 2 ? nan_tree(rng, 5) : random_expr(rng, 5)));
  RExpr deep = x(1);
  for (int i = 0; i < 100; ++i) deep = RExpr::add(c(0.25), std::move(deep));
  all.insert(all.begin() + 7, EvalTape::compile(RExpr::if_else(x(1), x(2), x(40))));
  all.insert(all.begin() + 30, EvalTape::compile(deep));
  all.insert(all.begin() + 31, EvalTape::compile(x(5)));
  all.insert(all.begin() + 45, EvalTape());
  return all;
}

// The environment of the row tests, NaNs of several payloads among its values.
struct RowTestEnv {
  std::vector<double> vars = {NANS[1], 0.5, 2.0, NANS[3], -0.0, 3.0};
  std::vector<double> derivs = {NANS[4], -1.5, NANS[2], -1.0, 0.0, NANS[0]};
  Env env = Env::bare(vars, derivs);
};

// Rows that fail: on the common path (a call's error, an opaque
// derivative) and on the checked path (a read beyond the arrays).
struct FailingRow {
  const char* label;
  RExpr bad;
  const char* text;
};

std::vector<FailingRow> failing_rows() {
  return {
      {"pre of two arguments", call("pre", {x(0), x(1)}), "pre expects exactly one argument"},
      {"unknown function", RExpr::add(x(1), call("no_such", {x(0), c(2)})), "no_such"},
      {"opaque derivative", RExpr::opaque_derivative("rho", {x(0)}, SymId(0), 1), "rho"},
      {"missing variable", RExpr::add(x(0), x(9)), "eval_tape: missing var SymId(9) in env"},
  };
}

TEST(Tape, RowRunsMatchOneByOneRuns) {
  const RowTestEnv e;
  const Env& env = e.env;
  const std::vector<EvalTape> all = row_test_tapes();

  // Every tape that runs, batched in one call.
  std::vector<EvalTape> ok;
  for (const EvalTape& t : all) {
    TapeScratch s;
    double v;
    if (s.try_run(t, env, v)) ok.push_back(t);
  }
  ASSERT_GT(ok.size(), 300u);
  ASSERT_LT(ok.size(), all.size());
  const OneByOne want = run_one_by_one(ok, env);
  ASSERT_EQ(want.failed, SIZE_MAX);
  int nans = 0;
  for (int fresh = 0; fresh < 2; ++fresh) {
    TapeScratch scratch;
    // A scratch used before, with leftovers on a short stack, runs alike.
    if (fresh == 1) scratch.stack.assign(3, 777.0);
    std::vector<double> out(ok.size(), -1.0);
    size_t failed = 12345;
    ASSERT_TRUE(scratch.try_run_rows(ok, env, out, failed));
    EXPECT_EQ(failed, 12345u);
    for (size_t i = 0; i < ok.size(); ++i) {
      ASSERT_EQ(std::bit_cast<uint64_t>(out[i]), std::bit_cast<uint64_t>(want.out[i])) << i;
      nans += fresh == 0 && std::isnan(out[i]);
    }
  }
  EXPECT_GT(nans, 100);

  // With the failing tapes in: the first failure's index and error, the rows
  // before it written and the rows after it untouched.
  const OneByOne stop = run_one_by_one(all, env);
  ASSERT_NE(stop.failed, SIZE_MAX);
  TapeScratch scratch;
  std::vector<double> out(all.size(), -1.0);
  size_t failed = 0;
  ASSERT_FALSE(scratch.try_run_rows(all, env, out, failed));
  EXPECT_EQ(failed, stop.failed);
  EXPECT_EQ(scratch.error, stop.error);
  for (size_t i = 0; i < all.size(); ++i)
    ASSERT_EQ(std::bit_cast<uint64_t>(out[i]), std::bit_cast<uint64_t>(i < failed ? stop.out[i] : -1.0)) << i;

  // Failures on the common path and on the checked path, each after rows
  // that run.
  for (const FailingRow& k : failing_rows()) {
    SCOPED_TRACE(k.label);
    std::vector<EvalTape> rows(ok.begin(), ok.begin() + 20);
    rows.push_back(EvalTape::compile(k.bad));
    rows.push_back(EvalTape::compile(x(1)));
    std::vector<double> got(rows.size(), -1.0);
    TapeScratch s;
    ASSERT_FALSE(s.try_run_rows(rows, env, got, failed));
    EXPECT_EQ(failed, 20u);
    EXPECT_EQ(s.error.text, k.text);
    EXPECT_EQ(got[21], -1.0);
  }
}

// A row program of `tapes`, run into out[0 ... n - 1] on a scratch with
// leftovers, against the tapes run one by one: the same bits, or the same
// failing row and error, with the rows before it written and the rest
// untouched.
void expect_program_matches(const RowProgram& program, const std::vector<EvalTape>& tapes, const Env& env,
                            size_t n) {
  const OneByOne want = run_one_by_one(std::vector<EvalTape>(tapes.begin(), tapes.begin() + n), env);
  TapeScratch scratch;
  scratch.stack.assign(3, 777.0);
  std::vector<double> out(n, -1.0);
  size_t failed = SIZE_MAX;
  const bool ok = program.run(env, scratch, out, failed);
  ASSERT_EQ(ok, want.failed == SIZE_MAX) << failed;
  if (!ok) {
    EXPECT_EQ(failed, want.failed);
    EXPECT_EQ(scratch.error, want.error);
  }
  for (size_t i = 0; i < n; ++i)
    ASSERT_EQ(std::bit_cast<uint64_t>(out[i]), std::bit_cast<uint64_t>(i < want.failed ? want.out[i] : -1.0)) << i;
}

TEST(Tape, RowProgramMatchesOneByOneRuns) {
  const RowTestEnv e;
  const Env& env = e.env;
  const std::vector<EvalTape> all = row_test_tapes();
  // Without the checked read and the empty tape every row may run on the
  // common path, in one loop over the program; with them the program runs
  // row by row, as the tapes would.
  std::vector<EvalTape> common = all;
  common.erase(common.begin() + 45);
  common.erase(common.begin() + 7);
  size_t calls = 0;
  for (const EvalTape& t : common)
    for (const TapeOp& op : t.ops()) calls += op.code == OpCode::Call;
  ASSERT_GT(calls, 50u);
  for (const std::vector<EvalTape>* tapes : {static_cast<const std::vector<EvalTape>*>(&common), &all}) {
    SCOPED_TRACE(tapes == &all ? "row by row" : "one loop");
    const RowProgram program = RowProgram::build(*tapes);
    ASSERT_EQ(program.rows(), tapes->size());
    // Every tape that runs; then all of them, failures among them, and
    // prefixes that end before, at and after the first failure.
    std::vector<EvalTape> ok;
    for (const EvalTape& t : *tapes) {
      TapeScratch s;
      double v;
      if (s.try_run(t, env, v)) ok.push_back(t);
    }
    ASSERT_GT(ok.size(), 300u);
    expect_program_matches(RowProgram::build(ok), ok, env, ok.size());
    const size_t first_failure = run_one_by_one(*tapes, env).failed;
    ASSERT_LT(first_failure, 40u);
    for (size_t n : {tapes->size(), size_t{0}, size_t{1}, first_failure, first_failure + 1, size_t{44}, size_t{46}}) {
      SCOPED_TRACE(n);
      expect_program_matches(program, *tapes, env, n);
    }
  }

  // Failures on the common path and on the checked path, each after rows
  // that run; the tapes are gone when the program runs, on a copy of it.
  for (const FailingRow& k : failing_rows()) {
    SCOPED_TRACE(k.label);
    std::vector<EvalTape> rows;
    for (size_t i = 0; rows.size() < 5; ++i) {
      TapeScratch t;
      double v;
      if (t.try_run(common[i], env, v)) rows.push_back(common[i]);
    }
    rows.push_back(EvalTape::compile(k.bad));
    rows.push_back(EvalTape::compile(x(1)));
    std::optional<RowProgram> built = RowProgram::build(rows);
    const OneByOne want = run_one_by_one(rows, env);
    ASSERT_EQ(want.failed, 5u);
    EXPECT_EQ(want.error.text, k.text);
    const RowProgram copy = *built;
    built.reset();
    rows.clear();
    std::vector<double> got(7, -1.0);
    TapeScratch s;
    size_t failed = 0;
    ASSERT_FALSE(copy.run(env, s, got, failed));
    EXPECT_EQ(failed, 5u);
    EXPECT_EQ(s.error, want.error);
    for (size_t i = 0; i < 7; ++i)
      ASSERT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(i < 5 ? want.out[i] : -1.0)) << i;
  }
  const RowProgram empty = RowProgram::build({});
  TapeScratch s;
  std::vector<double> none;
  size_t failed = 0;
  EXPECT_TRUE(empty.run(env, s, none, failed));
  std::vector<double> one(1);
  EXPECT_THROW(empty.run(env, s, one, failed), std::logic_error);
}

// A program renumbered onto a table of the symbols it reads gives, on that
// table, the bits and errors the original gives on the whole one, for the
// whole program and row by row; the gathered reads are each symbol once,
// in order of first read, and a read without a new identifier is refused.
TEST(Tape, RenumberedRowProgramMatchesTheOriginal) {
  const RowTestEnv e;
  std::vector<EvalTape> tapes = row_test_tapes();
  tapes.erase(tapes.begin() + 45);
  tapes.erase(tapes.begin() + 7);
  for (const FailingRow& k : failing_rows())
    if (std::string_view(k.label) != "missing variable") tapes.push_back(EvalTape::compile(k.bad));
  tapes.push_back(EvalTape::compile(RExpr::add(RExpr::der(SymId(5)), x(2))));
  const RowProgram program = RowProgram::build(tapes);

  std::vector<uint32_t> first_reads;
  for (const EvalTape& t : tapes)
    for (const TapeOp& op : t.ops())
      if ((op.code == OpCode::Var || op.code == OpCode::Deriv) &&
          std::find(first_reads.begin(), first_reads.end(), op.operand) == first_reads.end())
        first_reads.push_back(op.operand);
  ASSERT_EQ(program.read_symbols(), first_reads);
  ASSERT_GE(first_reads.size(), 5u);

  // The reads at the far end of a larger table, last read first; a symbol
  // that is not read keeps no entry. A program renumbered from its own
  // tables gives the same and is left empty.
  struct Layout {
    const char* label;
    size_t offset;
    bool reversed;
    bool own_tables;
  };
  for (const Layout& l : {Layout{"in order", 0, false, false}, Layout{"reversed, after others", 9, true, false},
                          Layout{"reversed, from its own tables", 9, true, true}}) {
    SCOPED_TRACE(l.label);
    std::vector<uint32_t> to(e.vars.size(), UINT32_MAX);
    std::vector<double> vars(l.offset + first_reads.size(), 123.0), derivs(vars.size(), 456.0);
    for (size_t k = 0; k < first_reads.size(); ++k) {
      const size_t at = l.offset + (l.reversed ? first_reads.size() - 1 - k : k);
      to[first_reads[k]] = static_cast<uint32_t>(at);
      vars[at] = e.vars[first_reads[k]];
      derivs[at] = e.derivs[first_reads[k]];
    }
    RowProgram own = program;
    const RowProgram moved = l.own_tables ? std::move(own).renumbered(to) : program.renumbered(to);
    if (l.own_tables) {
      EXPECT_EQ(own.rows(), 0u);
      EXPECT_TRUE(own.read_symbols().empty());
    }
    const Env env = Env::bare(vars, derivs);
    for (size_t n : {tapes.size(), size_t{0}, size_t{1}, size_t{100}}) {
      SCOPED_TRACE(n);
      TapeScratch a, b;
      std::vector<double> want(n, -1.0), got(n, -1.0);
      size_t want_failed = SIZE_MAX, got_failed = SIZE_MAX;
      const bool want_ok = program.run(e.env, a, want, want_failed);
      ASSERT_EQ(moved.run(env, b, got, got_failed), want_ok);
      EXPECT_EQ(got_failed, want_failed);
      EXPECT_EQ(b.error, a.error);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(want[i])) << i;
    }
    size_t failures = 0;
    for (size_t r = 0; r < tapes.size(); ++r) {
      TapeScratch a, b;
      double want = -1.0, got = -2.0;
      const bool want_ok = program.run_row(e.env, a, r, want);
      ASSERT_EQ(moved.run_row(env, b, r, got), want_ok) << r;
      failures += !want_ok;
      if (want_ok) {
        ASSERT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want)) << r;
      } else {
        EXPECT_EQ(b.error, a.error) << r;
      }
    }
    EXPECT_GE(failures, 3u);
  }
  const std::vector<uint32_t> short_table(first_reads.empty() ? 0 : *std::max_element(first_reads.begin(), first_reads.end()), 0);
  EXPECT_THROW((void)program.renumbered(short_table), std::logic_error);
}

TEST(Tape, RowProgramRunsOneRowAsItsTape) {
  // Every row alone, last to first (a deep row after shallow ones, and the
  // other way round, on one scratch), as its tape: the same bits or the
  // same error, on the common path, the checked read and the empty tape.
  const RowTestEnv e;
  const std::vector<EvalTape> tapes = row_test_tapes();
  const RowProgram program = RowProgram::build(tapes);
  TapeScratch scratch;
  size_t failures = 0;
  for (size_t k = tapes.size(); k-- > 0;) {
    SCOPED_TRACE(k);
    TapeScratch alone;
    double want = -1.0;
    const bool want_ok = alone.try_run(tapes[k], e.env, want);
    double got = -2.0;
    ASSERT_EQ(program.run_row(e.env, scratch, k, got), want_ok);
    if (want_ok) {
      EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want));
    } else {
      ++failures;
      EXPECT_EQ(scratch.error, alone.error);
    }
  }
  EXPECT_GT(failures, 0u);
}

// A row of a ladder: the tree that `seed` draws, alike for every row, whose
// reads of values and derivatives move by their own step (negative, zero,
// one or more) from row to row. Some seeds draw a branch or a three-argument
// call, which no group admits.
RExpr ladder_row(uint32_t seed, int64_t row) {
  std::mt19937 rng(seed);
  auto read = [&](bool deriv) {
    static const int64_t steps[] = {-3, -1, 0, 1, 1, 2, 5};
    const int64_t at = 500 + static_cast<int64_t>(rng() % 100) + steps[rng() % 7] * row;
    return deriv ? RExpr::der(SymId(static_cast<uint32_t>(at))) : x(static_cast<uint32_t>(at));
  };
  auto tree = [&](auto& self, int depth) -> RExpr {
    const unsigned kind = depth <= 0 ? rng() % 3 : rng() % 14;
    switch (kind) {
      case 0: return read(false);
      case 1: return read(true);
      case 2: return c(rng() % 2 ? 2.0 : NANS[rng() % 5]);
      case 3: return RExpr::neg(self(self, depth - 1));
      case 4: return RExpr::add(self(self, depth - 1), self(self, depth - 1));
      case 5: return RExpr::sub(self(self, depth - 1), self(self, depth - 1));
      case 6: return RExpr::mul(self(self, depth - 1), self(self, depth - 1));
      case 7: return RExpr::div(self(self, depth - 1), self(self, depth - 1));
      case 8: return RExpr::pow(self(self, depth - 1), rng() % 2 ? c(2.0) : self(self, depth - 1));
      case 9: {
        static const char* one[] = {"sin", "abs", "sqrt", "sign", "exp"};
        return call(one[rng() % 5], {self(self, depth - 1)});
      }
      case 10: {
        static const char* two[] = {"max", "min", "atan2", "mod", "<"};
        return call(two[rng() % 5], {self(self, depth - 1), self(self, depth - 1)});
      }
      case 11:
        if (rng() % 4 == 0) return RExpr::if_else(self(self, depth - 1), self(self, depth - 1), self(self, depth - 1));
        return call("clamp", {self(self, depth - 1), c(-1.0), c(1.0)});
      default: return RExpr::add(read(false), c(0.5));
    }
  };
  return tree(tree, 4);
}

// Rows of one shape run lane by lane: runs of many rows of ladders of
// several shapes, between them rows of other shapes, runs too short for a
// group, and a shape whose steps break off part way. Whole and cut short
// (inside a group, at its edges), renumbered, row by row and with a failing
// row after a group, every value has the bits of its tape run alone.
TEST(Tape, RowProgramRunsRowsOfOneShapeAsTheirTapes) {
  std::vector<double> vars(2000), derivs(2000);
  const double table[] = {0.5, -0.0, 2.0, -3.25, 1e6, 0.0, Inf, -Inf, 1.5, -7.0, 1e-300, 3.0};
  for (size_t i = 0; i < vars.size(); ++i) {
    vars[i] = i % 17 == 3 ? NANS[i % 5] : table[i % 12] * static_cast<double>(1 + i % 7);
    derivs[i] = i % 13 == 5 ? NANS[(i + 2) % 5] : table[(i + 5) % 12] / static_cast<double>(1 + i % 5);
  }
  const Env env = Env::bare(vars, derivs);
  std::mt19937 rng(77);
  std::vector<EvalTape> tapes;
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    const int64_t rows = seed % 5 == 0 ? 5 : 40 + static_cast<int64_t>(rng() % 110);
    for (int64_t r = 0; r < rows; ++r) tapes.push_back(EvalTape::compile(ladder_row(seed, r)));
    // A row of the shape that reads one step too far ends the run.
    if (seed % 3 == 0) tapes.push_back(EvalTape::compile(ladder_row(seed, rows + 1)));
    if (seed % 4 == 0) {
      // A row of another shape that runs.
      EvalTape other = EvalTape::compile(random_expr(rng, 3));
      double v;
      while (!TapeScratch().try_run(other, env, v)) other = EvalTape::compile(random_expr(rng, 3));
      tapes.push_back(std::move(other));
    }
  }
  const RowProgram program = RowProgram::build(tapes);
  ASSERT_EQ(run_one_by_one(tapes, env).failed, SIZE_MAX);
  ASSERT_GT(program.grouped_rows(), tapes.size() / 3);
  ASSERT_LT(program.grouped_rows(), tapes.size());
  for (size_t n : {tapes.size(), size_t{1}, size_t{7}, size_t{8}, size_t{64}, size_t{65}, size_t{129},
                   tapes.size() / 2, tapes.size() - 1}) {
    SCOPED_TRACE(n);
    expect_program_matches(program, tapes, env, n);
  }
  TapeScratch scratch;
  for (size_t r = 0; r < tapes.size(); r += 7) {
    double want = -1.0, got = -2.0;
    TapeScratch alone;
    ASSERT_TRUE(alone.try_run(tapes[r], env, want));
    ASSERT_TRUE(program.run_row(env, scratch, r, got));
    ASSERT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want)) << r;
  }

  // Renumbered onto a table in reverse order: every step changes sign.
  std::vector<uint32_t> to(vars.size());
  std::vector<double> rvars(vars.size()), rderivs(vars.size());
  for (size_t i = 0; i < vars.size(); ++i) {
    to[i] = static_cast<uint32_t>(vars.size() - 1 - i);
    rvars[to[i]] = vars[i];
    rderivs[to[i]] = derivs[i];
  }
  const RowProgram moved = program.renumbered(to);
  EXPECT_EQ(moved.grouped_rows(), program.grouped_rows());
  {
    TapeScratch a, b;
    std::vector<double> want(tapes.size(), -1.0), got(tapes.size(), -1.0);
    size_t want_failed = SIZE_MAX, got_failed = SIZE_MAX;
    const bool ok = program.run(env, a, want, want_failed);
    ASSERT_EQ(moved.run(Env::bare(rvars, rderivs), b, got, got_failed), ok);
    EXPECT_EQ(got_failed, want_failed);
    EXPECT_EQ(b.error, a.error);
    for (size_t i = 0; i < tapes.size(); ++i)
      ASSERT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(want[i])) << i;
  }

  // A failing row right after a group, and a group after it that never runs.
  std::vector<EvalTape> failing(tapes.begin(), tapes.begin() + 60);
  failing.push_back(EvalTape::compile(RExpr::add(x(1), call("no_such", {x(0), c(2)}))));
  for (int64_t r = 0; r < 30; ++r) failing.push_back(EvalTape::compile(ladder_row(2, r)));
  const RowProgram stops = RowProgram::build(failing);
  ASSERT_GT(stops.grouped_rows(), 30u);
  expect_program_matches(stops, failing, env, failing.size());
}

// A program cannot fail exactly when every row is straight-line arithmetic
// on reads inside the arrays: a branch, a call or a read beyond them may.
TEST(Tape, RowProgramCannotFailOnlyOnStraightRowsInsideTheArrays) {
  std::vector<double> vars(10, 1.0), derivs(10, 0.5);
  const Env env = Env::bare(vars, derivs);
  const Env short_env = Env::bare(std::span<const double>(vars).first(4), derivs);
  struct Case {
    const char* label;
    RExpr extra;  // the last row, after straight ones
    bool inside, on_short;
  };
  const Case cases[] = {
      {"straight", RExpr::pow(call("sin", {x(3)}), RExpr::der(SymId(2))), true, true},
      {"a read beyond the shorter table", RExpr::add(x(8), c(1.0)), true, false},
      {"a branch", RExpr::if_else(x(1), x(2), c(0.0)), false, false},
      {"a call", call("no_such", {x(1)}), false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    // The row after a few straight ones, after a group of them, and before one.
    for (const uint32_t straight : {3u, 10u}) {
      for (const bool first : {false, true}) {
        std::vector<EvalTape> tapes;
        if (first) tapes.push_back(EvalTape::compile(k.extra));
        for (uint32_t r = 0; r < straight; ++r) tapes.push_back(EvalTape::compile(RExpr::mul(x(1), c(2.0))));
        if (!first) tapes.push_back(EvalTape::compile(k.extra));
        const RowProgram program = RowProgram::build(tapes);
        EXPECT_EQ(program.grouped_rows(), straight == 10 ? 10u : 0u);
        EXPECT_EQ(program.cannot_fail(env), k.inside) << straight << first;
        EXPECT_EQ(program.cannot_fail(short_env), k.on_short) << straight << first;
      }
    }
  }
}

// Every kind of operand a group's lanes take: reads that move by one entry
// per row (taken in place), that stay on one entry, that move by other
// steps, and constants, on either side of each operation, and rows that are
// a single read or constant. Each shape runs over 70 rows (a full chunk of
// lanes and an odd rest) on values with NaNs of several payloads, and every
// row has the bits of its tape run alone.
TEST(Tape, GroupLanesTakeEveryOperandKindAsTheTapes) {
  std::vector<double> vars(600), derivs(600);
  const double table[] = {0.5, -0.0, 2.0, -3.25, 1e300, 0.0, Inf, -Inf, 1.5, -7.0, 1e-300, 3.0};
  for (size_t i = 0; i < vars.size(); ++i) {
    vars[i] = i % 11 == 4 ? NANS[i % 5] : table[i % 12] * static_cast<double>(1 + i % 5);
    derivs[i] = i % 9 == 2 ? NANS[(i + 3) % 5] : table[(i + 7) % 12] - static_cast<double>(i % 3);
  }
  const Env env = Env::bare(vars, derivs);
  using Shape = RExpr (*)(uint32_t);
  const Shape shapes[] = {
      [](uint32_t r) { return x(100 + r); },
      [](uint32_t) { return c(2.5); },
      [](uint32_t) { return x(7); },
      [](uint32_t r) { return x(200 + 2 * r); },
      [](uint32_t r) { return RExpr::der(SymId(300 - r)); },
      [](uint32_t r) { return RExpr::sub(c(3.0), x(100 + r)); },
      [](uint32_t r) { return RExpr::div(x(100 + r), c(-0.0)); },
      [](uint32_t r) { return RExpr::sub(x(9), RExpr::der(SymId(50 + r))); },
      [](uint32_t r) { return RExpr::add(RExpr::der(SymId(50 + r)), x(9)); },
      [](uint32_t) { return RExpr::mul(x(9), c(NANS[2])); },
      [](uint32_t r) { return RExpr::neg(x(100 + r)); },
      [](uint32_t) { return RExpr::neg(c(NANS[3])); },
      [](uint32_t r) { return call("sin", {RExpr::der(SymId(50 + r))}); },
      [](uint32_t r) { return RExpr::pow(x(100 + r), c(2.0)); },
      [](uint32_t r) { return RExpr::pow(c(1.5), x(400 + 3 * r)); },
      [](uint32_t r) { return call("max", {x(7), x(100 + r)}); },
      [](uint32_t r) {
        return RExpr::sub(RExpr::mul(x(400 + r), RExpr::der(SymId(100 + r))),
                          RExpr::neg(RExpr::add(RExpr::sub(c(0.0), x(99 + r)), RExpr::sub(x(99 + r), x(100 + r)))));
      },
  };
  for (size_t k = 0; k < std::size(shapes); ++k) {
    SCOPED_TRACE(k);
    std::vector<EvalTape> tapes;
    for (uint32_t r = 0; r < 70; ++r) tapes.push_back(EvalTape::compile(shapes[k](r)));
    const RowProgram program = RowProgram::build(tapes);
    ASSERT_EQ(program.grouped_rows(), tapes.size());
    expect_program_matches(program, tapes, env, tapes.size());
    expect_program_matches(program, tapes, env, 65);
  }
}

// Constants are distinct by bit pattern in order of first appearance however
// many a tape holds (small tables are scanned, larger ones indexed), and a
// tape compiled after a large one holds only its own.
TEST(Tape, ConstantTablesOfEverySize) {
  for (const size_t count : {3u, 15u, 16u, 17u, 40u, 200u}) {
    SCOPED_TRACE(count);
    std::vector<double> values, want;
    for (size_t k = 0; k < count; ++k) {
      const double v = k % 5 == 0 ? (k % 10 == 0 ? 0.0 : -0.0) : static_cast<double>(k % 23) * 0.5;
      values.push_back(v);
      const bool seen = std::any_of(want.begin(), want.end(), [&](double w) {
        return std::bit_cast<uint64_t>(w) == std::bit_cast<uint64_t>(v);
      });
      if (!seen) want.push_back(v);
    }
    RExpr sum = c(values[0]);
    double total = values[0];
    for (size_t k = 1; k < count; ++k) {
      sum = RExpr::add(std::move(sum), c(values[k]));
      total += values[k];
    }
    const EvalTape t = EvalTape::compile(sum);
    ASSERT_EQ(t.consts().size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
      EXPECT_EQ(std::bit_cast<uint64_t>(t.consts()[i]), std::bit_cast<uint64_t>(want[i])) << "constant " << i;
    std::vector<double> none;
    const Env env = Env::bare(none, none);
    const auto v = t.eval(env);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, total);
    const EvalTape small = EvalTape::compile(RExpr::add(c(7.0), c(0.5)));
    EXPECT_EQ(small.consts(), (std::vector<double>{7.0, 0.5}));
  }
}

TEST(Tape, ConstantAndNameTables) {
  const EvalTape a = EvalTape::compile(RExpr::add(RExpr::add(x(0), c(1)), c(1)));
  EXPECT_EQ(a.consts(), std::vector<double>{1.0});
  const EvalTape z = EvalTape::compile(RExpr::add(c(0.0), c(-0.0)));
  ASSERT_EQ(z.consts().size(), 2u);
  EXPECT_FALSE(std::signbit(z.consts()[0]));
  EXPECT_TRUE(std::signbit(z.consts()[1]));
  const EvalTape n = EvalTape::compile(
      RExpr::add(call("f", {}), RExpr::add(call("g", {x(0)}), call("f", {x(1), x(2)}))));
  EXPECT_EQ(n.names(), (std::vector<std::string>{"f", "g"}));
  const EvalTape m = EvalTape::compile(call("min", {x(0), x(1), x(2)}));
  ASSERT_EQ(m.ops().size(), 4u);
  EXPECT_EQ(m.ops()[3], TapeOp::call(0, 3));
  EXPECT_EQ(m.names(), std::vector<std::string>{"min"});
  const EvalTape inl = EvalTape::compile(call("min", {x(0), x(1)}));
  EXPECT_EQ(inl.ops().back(), (TapeOp{OpCode::Builtin2, static_cast<uint32_t>(Builtin2Op::Min)}));
  EXPECT_TRUE(inl.names().empty());
}

// Copies and moves keep the tables and the value, for a tape whose block
// lies in the object and for one whose block is on the heap.
TEST(Tape, CopiesAndMovesKeepTheBlock) {
  RExpr big = call("sum", {x(0)});
  for (int i = 0; i < 200; ++i)
    big = RExpr::add(std::move(big), RExpr::mul(c(i), call(i % 2 ? "sum" : "product", {x(1), c(i)})));
  const std::vector<double> vars{0.5, -2.0};
  const Env env = Env::bare(vars, {});
  for (const RExpr& e : {RExpr::add(call("sin", {x(0)}), c(2.0)), big}) {
    const EvalTape original = EvalTape::compile(e);
    const auto want = original.eval(env);
    auto same = [&](const EvalTape& t) {
      EXPECT_TRUE(t.ops() == original.ops());
      EXPECT_TRUE(t.consts() == original.consts());
      ASSERT_EQ(t.names().size(), original.names().size());
      for (size_t i = 0; i < t.names().size(); ++i) EXPECT_EQ(t.names()[i], original.names()[i]);
      EXPECT_EQ(t.max_depth, original.max_depth);
      const auto got = t.eval(env);
      ASSERT_TRUE(got.ok() && want.ok());
      EXPECT_EQ(*got, *want);
    };
    EvalTape copy = original;
    same(copy);
    EvalTape moved = std::move(copy);
    same(moved);
    EvalTape assigned = EvalTape::compile(x(1));
    assigned = moved;
    same(assigned);
    assigned = EvalTape::compile(x(1));
    assigned = std::move(moved);
    same(assigned);
    std::vector<EvalTape> grown;
    for (int i = 0; i < 40; ++i) grown.push_back(original);
    for (const EvalTape& t : grown) same(t);
  }
}

// Tapes compiled on threads that have ended stay valid, and freeing them on
// another thread, in any order, releases their memory (the sanitizer build
// checks for leaks and stale reads).
TEST(Tape, TapesOutliveTheThreadsThatCompiledThem) {
  constexpr int kThreads = 4, kTapes = 1000;
  std::vector<std::vector<EvalTape>> made(kThreads);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([&made, t] {
      for (int i = 0; i < kTapes; ++i) {
        RExpr e = RExpr::add(x(0), c(i));
        // Every 250th tape is large enough for a block of its own.
        if (i % 250 == 0)
          for (int k = 0; k < 2100; ++k) e = RExpr::add(std::move(e), c(1.0));
        made[t].push_back(EvalTape::compile(e));
      }
    });
  for (auto& w : workers) w.join();
  const std::vector<double> vars{0.5};
  const Env env = Env::bare(vars, {});
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kTapes; i += 37) EXPECT_EQ(*made[t][i].eval(env), 0.5 + i + (i % 250 == 0 ? 2100 : 0));
  // Free every other tape first, then the rest from the back.
  for (auto& tapes : made)
    for (size_t i = 0; i < tapes.size(); i += 2) tapes[i] = EvalTape();
  for (auto& tapes : made)
    while (!tapes.empty()) tapes.pop_back();
}

TEST(Tape, PreOfOneArgumentHasNoInstructionOfItsOwn) {
  const RExpr y = RExpr::mul(x(1), c(2));
  EXPECT_EQ(EvalTape::compile(call("pre", {y})).ops(), EvalTape::compile(y).ops());
}

TEST(Tape, IfElseJumpsAndEndOfTape) {
  const EvalTape t = EvalTape::compile(RExpr::if_else(x(0), c(1), c(2)));
  // cond, jz, then, jump, else
  ASSERT_EQ(t.ops().size(), 5u);
  EXPECT_EQ(t.ops()[1], (TapeOp{OpCode::JumpIfZero, 4}));
  EXPECT_EQ(t.ops()[3], (TapeOp{OpCode::Jump, 5}));
  const std::vector<double> zero{-0.0}, nan{NaN};
  EXPECT_EQ(*t.eval(Env::bare(zero, {})), 2.0);
  EXPECT_EQ(*t.eval(Env::bare(nan, {})), 1.0);
  EXPECT_EQ(t.max_depth, 1u);
}

TEST(Tape, MaxDepth) {
  const RExpr a = x(0), b = x(1), cc = x(2), d = x(3);
  struct Case {
    std::string label;
    RExpr e;
    uint32_t want;
  };
  const std::vector<Case> cases = {
      {"a", a, 1},
      {"a + b", RExpr::add(a, b), 2},
      {"a + (b + (c + d))", RExpr::add(a, RExpr::add(b, RExpr::add(cc, d))), 4},
      {"((a + b) + c) + d", RExpr::add(RExpr::add(RExpr::add(a, b), cc), d), 2},
      {"f()", call("f", {}), 1},
      {"clamp(a, b, c + d)", call("clamp", {a, b, RExpr::add(cc, d)}), 4},
      {"a + if(b, c, d + a)", RExpr::add(a, RExpr::if_else(b, cc, RExpr::add(d, a))), 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    EXPECT_EQ(EvalTape::compile(k.e).max_depth, k.want);
  }
}

TEST(Tape, MissingVariableIsAnError) {
  const EvalTape t = EvalTape::compile(RExpr::add(x(0), x(7)));
  const std::vector<double> vars(5, 1.0);
  auto r = t.eval(Env::bare(vars, vars));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (EvalError{EvalError::Kind::PfoBodyExpr, "eval_tape: missing var SymId(7) in env"}));
  auto d = EvalTape::compile(RExpr::der(SymId(5))).eval(Env::bare(vars, vars));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().text, "eval_tape: missing deriv SymId(5) in env");
}

// An if-else whose branches are plain reads, negated or not: the branch
// taken decides the value, and with a read beyond the arrays (a checked run)
// only the branch taken may fail.
TEST(Tape, IfElseOfPlainReadsTakesTheBranchTheConditionNames) {
  const std::vector<double> vars = {0.5, -0.0, 2.0, NaN, 0.0};
  const std::vector<double> derivs = {-4.0, 8.0};
  const Env env = Env::bare(vars, derivs);
  struct Case {
    const char* label;
    RExpr e;
    double want;
  };
  const Case cases[] = {
      {"true picks then", RExpr::if_else(x(0), x(2), c(7)), 2.0},
      {"-0 picks else", RExpr::if_else(x(1), x(2), RExpr::neg(x(0))), -0.5},
      {"+0 picks else", RExpr::if_else(x(4), RExpr::neg(c(3)), RExpr::der(SymId(1))), 8.0},
      {"NaN picks then", RExpr::if_else(x(3), RExpr::neg(RExpr::der(SymId(0))), x(2)), 4.0},
      {"negated zero", RExpr::if_else(x(0), RExpr::neg(x(4)), x(2)), -0.0},
      {"in a sum", RExpr::add(x(2), RExpr::if_else(call(">", {x(0), c(1)}), x(0), RExpr::neg(x(2)))), 0.0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    auto r = EvalTape::compile(k.e).eval(env);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::bit_cast<uint64_t>(*r), std::bit_cast<uint64_t>(k.want));
    expect_same(k.e, env);
  }
  // x(9) lies beyond both arrays: only the branch taken reads it.
  const RExpr beyond_then = RExpr::if_else(x(4), x(9), x(2));
  const RExpr beyond_else = RExpr::if_else(x(0), x(2), RExpr::neg(x(9)));
  EXPECT_EQ(*EvalTape::compile(beyond_then).eval(env), 2.0);
  EXPECT_EQ(*EvalTape::compile(beyond_else).eval(env), 2.0);
  auto failed = EvalTape::compile(RExpr::if_else(x(0), x(9), x(2))).eval(env);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, "eval_tape: missing var SymId(9) in env");
  for (const RExpr& e : {beyond_then, beyond_else}) expect_same(e, env);
}

TEST(Tape, DeepRowsCompileAndRun) {
  const std::vector<double> vars{0.25};
  const Env env = Env::bare(vars, {});
  const RExpr one = c(1.0);
  constexpr int depth = 300'000;
  {
    RExpr right = x(0);
    for (int i = 0; i < depth; ++i) right = RExpr::add(one, std::move(right));
    const EvalTape t = EvalTape::compile(right);
    EXPECT_EQ(t.max_depth, static_cast<uint32_t>(depth + 1));
    EXPECT_EQ(*t.eval(env), 0.25 + depth);
  }
  {
    RExpr nested = x(0);
    for (int i = 0; i < depth / 4; ++i) nested = RExpr::if_else(one, RExpr::neg(std::move(nested)), one);
    const EvalTape t = EvalTape::compile(nested);
    EXPECT_EQ(*t.eval(env), *kivo_eval::eval(nested, env));
  }
}

TEST(Tape, TableLimitsAbortCompilation) {
  {
    RExpr many = call("f0", {});
    for (int i = 1; i <= 65536; ++i) many = RExpr::add(std::move(many), call("f" + std::to_string(i), {}));
    try {
      (void)EvalTape::compile(many);
      ADD_FAILURE() << "no overflow";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "EvalTape: call name table overflow");
    }
  }
  {
    std::vector<RExpr> args(65536, c(1.0));
    try {
      (void)EvalTape::compile(call("f", std::move(args)));
      ADD_FAILURE() << "no overflow";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "EvalTape: call arg count overflow");
    }
  }
  std::vector<RExpr> ok_args(65535, c(1.0));
  EXPECT_EQ(*EvalTape::compile(call("sum", std::move(ok_args))).eval(Env::bare({}, {})), 65535.0);
}

registry::CallAnswer max_is_42(std::span<const double>) { return std::optional<double>(42.0); }

TEST(Tape, RegisteredInlineNameTakesOverCompiledTapes) {
  in_fresh_process([] {
    const EvalTape t = EvalTape::compile(call("max", {x(0), x(1)}));
    const std::vector<double> vars{1.0, 2.0};
    const Env before = Env::bare(vars, {});
    EXPECT_EQ(*t.eval(before), 2.0);
    registry::register_builtin("max", max_is_42);
    EXPECT_FALSE(before.ctx.builtin_shadow);
    EXPECT_EQ(*t.eval(before), 42.0) << "the live flag counts";
    EXPECT_EQ(*t.eval(Env::bare(vars, {})), 42.0);
    EXPECT_EQ(*kivo_eval::eval(call("max", {x(0), x(1)}), before), 42.0);
    // Other inline names still agree with the tree walk through the chain.
    expect_same(call("sin", {x(0)}), before);
    expect_same(call("clamp", {x(0), x(1), c(0)}), before);
  });
}

// Run-time built-ins that answer only for their own argument count.
registry::CallAnswer ordered_mod(std::span<const double> a) {
  if (a.size() != 2) return std::optional<double>{};
  return std::optional<double>(a[0] - 2.0 * a[1]);
}
registry::CallAnswer tripled_sign(std::span<const double> a) {
  if (a.size() != 1) return std::optional<double>{};
  return std::optional<double>(3.0 * a[0]);
}

// With run-time built-ins under inline names every inline instruction,
// fused or not, hands its arguments to the name chain in call order.
TEST(Tape, ShadowedInlineNamesAgreeWithTheTreeWalkOnRandomTrees) {
  in_fresh_process([] {
    registry::register_builtin("mod", ordered_mod);
    registry::register_builtin("sign", tripled_sign);
    std::mt19937 rng(5521);
    for (int i = 0; i < 300; ++i) {
      const RExpr e = random_expr(rng, 5);
      for (const auto& vars : environments()) {
        SCOPED_TRACE(i);
        expect_same(e, Env::bare(vars, vars));
      }
    }
    const std::vector<double> vars{7.0, 2.0};
    const Env env = Env::bare(vars, {});
    for (const RExpr& e : {call("mod", {x(0), x(1)}), call("mod", {x(0), c(2.0)}), call("mod", {c(7.0), x(1)}),
                           RExpr::add(x(1), call("mod", {x(0), x(1)})), call("sign", {x(0)})}) {
      EXPECT_EQ(*EvalTape::compile(e).eval(env), *kivo_eval::eval(e, env));
    }
    EXPECT_EQ(*EvalTape::compile(call("mod", {x(0), x(1)})).eval(env), 3.0);
    // A row program hands the inline names to the chain just as well.
    std::vector<EvalTape> tapes;
    for (int i = 0; i < 200; ++i) tapes.push_back(EvalTape::compile(random_expr(rng, 5)));
    const RowProgram program = RowProgram::build(tapes);
    for (const auto& v : environments()) {
      SCOPED_TRACE(v[0]);
      expect_program_matches(program, tapes, Env::bare(v, v), tapes.size());
    }
  });
}

TEST(Tape, EvaluatorFollowsARegistrationAfterItResolvedACall) {
  in_fresh_process([] {
    const RExpr e = call("max", {x(0), x(1)});
    const std::vector<double> vars{1.0, 2.0};
    const Env env = Env::bare(vars, {});
    kivo_eval::Evaluator evaluator;
    EXPECT_EQ(*evaluator.eval(e, env), 2.0);
    registry::register_builtin("max", max_is_42);
    EXPECT_EQ(*evaluator.eval(e, env), 42.0);
    EXPECT_EQ(*EvalTape::compile(e).eval(env), 42.0);
  });
}

}  // namespace
}  // namespace kivo_eval::tape
