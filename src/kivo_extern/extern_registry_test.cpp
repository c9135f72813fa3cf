// External calls through the test library: every call shape, argument
// conversions, statuses, non-finite results, library search, time limits and
// serialisation of functions that are not thread-safe.
#include "kivo_extern/extern_registry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include "kivo_extern/native_call.hpp"
#include "kivo_extern/test_support.hpp"

namespace kivo_extern {
namespace {

namespace fs = std::filesystem;
// Runs real calls through the test library and checks values, error texts and cache effects. fn_of
// builds a description that points at that library, and call_ok performs a call that is expected
// to succeed; the tests then change single fields such as library, timeout_ms or thread_safe to
// reach one branch at a time. Registries are created per test or per thread, while the
// serialisation gates are common to the process, so tests that use the k_busy counters reset them
// first.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
using R = ArgType;

// The name gets the prefix f_ so that error texts show whether they print the function's name or
// its symbol. Fields not set here keep the defaults of ExternFn.
ExternFn fn_of(std::string symbol, std::vector<ArgType> types) {
  ExternFn f;
  f.name = "f_" + symbol;
  f.library = test::lib_path("kivo_test_extern_fns");
  f.symbol = std::move(symbol);
  f.arg_types = std::move(types);
  return f;
}

double call_ok(ExternRegistry& reg, const ExternFn& f, std::vector<double> args) {
  auto r = reg.call(f, args);
  if (!r) {
    ADD_FAILURE() << render(r.error());
    // NaN compares unequal to everything, so an EXPECT_EQ on the result fails too; the failure is
    // recorded above in any case.
    return NaN;
  }
  return *r;
}

TEST(ArgConversion, IntegerAndBoolean) {
  struct Case {
    double v;
    int64_t integer;
    int64_t boolean;
  };
  // The rows at 2^63 and -2^63 sit exactly on the saturation limits. 0.5 separates the two
  // conversions: it truncates to integer 0 but is boolean 1.
  const Case cases[] = {
      {2.9, 2, 1},
      {-2.9, -2, 1},
      {1e300, std::numeric_limits<int64_t>::max(), 1},
      {-1e300, std::numeric_limits<int64_t>::min(), 1},
      {9223372036854775808.0, std::numeric_limits<int64_t>::max(), 1},
      {-9223372036854775808.0, std::numeric_limits<int64_t>::min(), 1},
      {NaN, 0, 1},
      {0.0, 0, 0},
      {-0.0, 0, 0},
      {0.5, 0, 1},
      {-1.0, -1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(to_c_integer(c.v), c.integer);
    EXPECT_EQ(to_c_boolean(c.v), c.boolean);
  }
}

// Covers each function-pointer shape that call_once can select: no argument, one and two arguments
// in every mix of real and integer slots, and three to eight reals.
TEST(ExternCall, EveryShape) {
  struct Case {
    std::string symbol;
    std::vector<ArgType> types;
    std::vector<double> args;
    double want;
  };
  const auto I = ArgType::Integer, B = ArgType::Boolean;
  // Arguments land in different decimal places, so a swapped or lost one changes the result: k_r3
  // with 1, 2, 3 must give 123. In k_ri a Boolean 7 becomes 1 and gives 11, not 17. The expected
  // value for 1e300 is the largest int64, whose literal rounds to 2^63 as a double.
  const Case cases[] = {
      {"k_const", {}, {}, 42.0},
      {"k_r", {R::Real}, {1.25}, 2.5},
      {"k_i", {I}, {-2.9}, -2.0},
      {"k_i", {I}, {1e300}, 9223372036854775807.0},
      {"k_b", {B}, {-0.0}, 0.0},
      {"k_b", {B}, {NaN}, 1.0},
      {"k_b", {B}, {0.5}, 1.0},
      {"k_rr", {R::Real, R::Real}, {1, 2.5}, 12.5},
      {"k_ri", {R::Real, I}, {1, 2.9}, 12.0},
      {"k_ri", {R::Real, B}, {1, 7}, 11.0},
      {"k_ir", {I, R::Real}, {3.7, 0.5}, 30.5},
      {"k_ir", {B, R::Real}, {-3, 0.5}, 10.5},
      {"k_ii", {I, I}, {3, 4}, 34.0},
      {"k_ii", {I, B}, {3, 0}, 30.0},
      {"k_ii", {B, I}, {1, 4}, 14.0},
      {"k_ii", {B, B}, {1, 1}, 11.0},
      {"k_r3", {R::Real, R::Real, R::Real}, {1, 2, 3}, 123.0},
      {"k_r4", std::vector<ArgType>(4, R::Real), {1, 2, 3, 4}, 1234.0},
      {"k_r5", std::vector<ArgType>(5, R::Real), {1, 2, 3, 4, 5}, 12345.0},
      {"k_r6", std::vector<ArgType>(6, R::Real), {1, 2, 3, 4, 5, 6}, 123456.0},
      {"k_r7", std::vector<ArgType>(7, R::Real), {1, 2, 3, 4, 5, 6, 7}, 1234567.0},
      {"k_r8", std::vector<ArgType>(8, R::Real), {1, 2, 3, 4, 5, 6, 7, 8}, 12345678.0},
      {"k_slot", {}, {}, 1.0},
  };
  ExternRegistry reg({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol + " " + std::to_string(c.types.size()));
    EXPECT_EQ(call_ok(reg, fn_of(c.symbol, c.types), c.args), c.want);
  }
  // All rows resolve to the same path, so the library is opened once and then reused from the
  // cache.
  EXPECT_EQ(reg.loaded_library_count(), 1u);
}

TEST(ExternCall, Failures) {
  struct Case {
    ExternFn fn;
    std::vector<double> args;
    std::string want;
  };
  // Takes the description by value, so each row edits its own copy.
  auto with = [](ExternFn f, auto edit) {
    edit(f);
    return f;
  };
  std::vector<ArgType> mixed3 = {R::Real, R::Integer, R::Real};
  std::vector<ArgType> mixed9(9, R::Real);
  // Nine arguments with one integer break both signature rules. The type scan in call_once runs
  // before the length check, so the message about mixed signatures is the one expected.
  mixed9[4] = R::Integer;
  // The rows follow the order of checks: a signature error comes back before the native function
  // is entered, and an error status or a non-finite value only after it has run. In the last row a
  // relative library with no base_dir and no search folders has no candidates, so the text ends
  // after "searched: ".
  const Case cases[] = {
      {fn_of("k_r3", mixed3), {1, 2, 3},
       "extern function 'f_k_r3': unsupported C signature: mixed integer/boolean signatures are "
       "supported up to 2 arguments, got 3"},
      {fn_of("k_r8", mixed9), std::vector<double>(9, 1.0),
       "extern function 'f_k_r8': unsupported C signature: mixed integer/boolean signatures are "
       "supported up to 2 arguments, got 9"},
      {fn_of("k_r8", std::vector<ArgType>(9, R::Real)), std::vector<double>(9, 1.0),
       "extern function 'f_k_r8': unsupported C signature: all-real signatures are supported up to 8 "
       "arguments, got 9"},
      {fn_of("k_fail", {R::Real}), {-1}, "extern function 'f_k_fail' (symbol `k_fail`) returned error code -1"},
      {fn_of("k_fail", {R::Real}), {7}, "extern function 'f_k_fail' (symbol `k_fail`) returned error code 7"},
      {with(fn_of("k_nan", {}), [](ExternFn& f) { f.nonfinite_is_error = true; }), {},
       "[KIVO-F016] extern function 'f_k_nan' (symbol `k_nan`) returned NaN — non-finite output is a "
       "failure for an external object, never a silent value"},
      {with(fn_of("k_inf", {R::Real}), [](ExternFn& f) { f.nonfinite_is_error = true; }), {-1},
       "[KIVO-F016] extern function 'f_k_inf' (symbol `k_inf`) returned -inf — non-finite output is a "
       "failure for an external object, never a silent value"},
      // The count is checked before the library is looked for.
      {with(fn_of("k_r", {R::Real}), [](ExternFn& f) { f.library = "/nonexistent/x.so"; }), {1, 2},
       "extern function 'f_k_r' takes 1 argument(s), got 2"},
      {with(fn_of("k_r", {R::Real}), [](ExternFn& f) { f.time_stepping = true; }), {1},
       "[KIVO-F016] extern function 'f_k_r' is a time-stepping (CS) object and cannot be called as a "
       "pure algebraic function — couple it on a clock/sample"},
      {with(fn_of("k_r", {R::Real}), [](ExternFn& f) { f.library = "/nonexistent/x.so"; }), {1},
       "UnknownLibrary: `<extern library=\"/nonexistent/x.so\">` not found; searched: /nonexistent/x.so"},
      {with(fn_of("k_r", {R::Real}), [](ExternFn& f) { f.library = "x.so"; }), {1},
       "UnknownLibrary: `<extern library=\"x.so\">` not found; searched: "},
  };
  ExternRegistry reg({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = reg.call(c.fn, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(render(r.error()), c.want);
  }
}

// Without nonfinite_is_error, call_once hands NaN and infinity back as ordinary results. isnan
// would also accept the NaN that call_ok returns on an error, but call_ok has then already
// recorded a failure.
TEST(ExternCall, NonFiniteIsAValueWithoutTheFlag) {
  ExternRegistry reg({});
  EXPECT_TRUE(std::isnan(call_ok(reg, fn_of("k_nan", {}), {})));
  EXPECT_EQ(call_ok(reg, fn_of("k_inf", {R::Real}), {1}), INFINITY);
}

// The library is cached before the symbol is looked up, so a missing symbol leaves the count at 1
// and a later call need not open the file again.
TEST(ExternCall, UnknownSymbolKeepsLibraryLoaded) {
  ExternRegistry reg({});
  auto r = reg.call(fn_of("no_such_symbol", {}), {});
  ASSERT_FALSE(r);
  const auto* e = r.error().get_if<extern_error::UnknownSymbol>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->symbol, "no_such_symbol");
  EXPECT_EQ(e->path, test::lib_path("kivo_test_extern_fns"));
  EXPECT_EQ(reg.loaded_library_count(), 1u);
}

// The junk file is a regular file, so resolve_path accepts it and the failure comes from opening
// it as a library.
TEST(ExternCall, LoadFailedForANonLibraryFile) {
  const fs::path dir = fs::temp_directory_path() / "kivo_extern_loadfail";
  fs::create_directories(dir);
  { std::FILE* f = std::fopen((dir / "junk.so").c_str(), "w"); std::fputs("not a library", f); std::fclose(f); }
  ExternRegistry reg({});
  ExternFn f = fn_of("k_const", {});
  f.library = (dir / "junk.so").string();
  auto r = reg.call(f, {});
  ASSERT_FALSE(r);
  const auto* e = r.error().get_if<extern_error::LoadFailed>();
  ASSERT_NE(e, nullptr) << render(r.error());
  EXPECT_EQ(e->path, f.library);
  // A library enters the map only after a successful open.
  EXPECT_EQ(reg.loaded_library_count(), 0u);
  fs::remove_all(dir);
}

TEST(Candidates, Order) {
  struct Case {
    std::string library;
    std::optional<std::string> base_dir;
    std::vector<std::string> search;
    std::vector<std::string> want;
  };
  // In the second row /doc is both base_dir and a search folder; it keeps its first place and is
  // not listed again. The absolute library ignores both sources.
  const Case cases[] = {
      {"/abs/m.so", "/doc", {"/L1"}, {"/abs/m.so"}},
      {"m.so", "/doc", {"/L1", "/doc", "/L2"}, {"/doc/m.so", "/L1/m.so", "/L2/m.so"}},
      {"sub/m.so", std::nullopt, {"/L1", "/L1"}, {"/L1/sub/m.so"}},
      {"m.so", "", {}, {"m.so"}},
      {"m.so", std::nullopt, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    ExternRegistry reg(c.search);
    ExternFn f;
    f.library = c.library;
    f.base_dir = c.base_dir;
    EXPECT_EQ(reg.candidates(f), c.want);
  }
}

// The first candidate exists but is a folder, the second does not exist, and the third is the real
// file. Accepting any existing path would stop at the folder.
TEST(ResolvePath, SkipsFoldersAndMissingFilesAndFindsInSearchDirs) {
  const fs::path root = fs::temp_directory_path() / "kivo_extern_resolve";
  // Clears what an interrupted earlier run may have left behind.
  fs::remove_all(root);
  fs::create_directories(root / "doc" / "libkivo_test_extern_fns.so");  // a folder of that name
  ExternRegistry reg({(root / "missing").string(), test::lib_dir()});
  ExternFn f = fn_of("k_const", {});
  f.library = "libkivo_test_extern_fns.so";
  f.base_dir = (root / "doc").string();
  auto p = reg.resolve_path(f);
  ASSERT_TRUE(p) << render(p.error());
  EXPECT_EQ(*p, (fs::path(test::lib_dir()) / f.library).string());
  EXPECT_EQ(call_ok(reg, f, {}), 42.0);
  fs::remove_all(root);
}

TEST(ResolvePath, RemovedLibraryFailsLaterCalls) {
  const fs::path dir = fs::temp_directory_path() / "kivo_extern_removed";
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Works on a copy, because the file is deleted below and the other tests still need the
  // original.
  fs::copy_file(test::lib_path("kivo_test_extern_fns"), dir / "copy.so");
  ExternRegistry reg({});
  ExternFn f = fn_of("k_const", {});
  f.library = (dir / "copy.so").string();
  EXPECT_EQ(call_ok(reg, f, {}), 42.0);
  fs::remove(dir / "copy.so");
  // The address is cached from the first call, yet the call fails: resolve_path probes the file
  // system before the symbol cache is consulted.
  auto r = reg.call(f, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().get_if<extern_error::UnknownLibrary>(), nullptr);
  fs::remove_all(dir);
}

TEST(DynLib, SymbolWithNulByte) {
  auto lib = dynlib::Library::open(test::lib_path("kivo_test_extern_fns"));
  ASSERT_TRUE(lib) << lib.error();
  // The explicit length 5 carries the NUL and the x into the view. Built from the plain literal,
  // it would end at the NUL and name the existing k_r.
  auto s = lib->symbol(std::string_view("k_r\0x", 5));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "symbol name contains a NUL byte");
  EXPECT_TRUE(lib->symbol("k_r"));
  EXPECT_FALSE(dynlib::Library::open(""));
}

TEST(TimedCall, ResultInTimeAndTimeOut) {
  ExternRegistry reg({});
  ExternFn f = fn_of("k_sleep", {R::Real});
  f.timeout_ms = 2000;
  // Even a call that returns at once goes through the worker and the reply channel when a limit is
  // set.
  EXPECT_EQ(call_ok(reg, f, {0}), 0.0);
  // Errors of the worker come back unchanged.
  ExternFn g = fn_of("k_fail", {R::Real});
  g.timeout_ms = 2000;
  auto e = reg.call(g, std::vector<double>{3});
  ASSERT_FALSE(e);
  EXPECT_EQ(render(e.error()), "extern function 'f_k_fail' (symbol `k_fail`) returned error code 3");
  // The abandoned call sleeps on, detached; nothing waits for it, so its
  // length costs nothing and keeps the timeout certain on a loaded machine.
  f.timeout_ms = 20;
  auto r = reg.call(f, std::vector<double>{10000});
  ASSERT_FALSE(r);
  // The error carries the configured limit of 20 ms, not the time that really passed.
  EXPECT_EQ(render(r.error()), "extern function 'f_k_sleep' (symbol `k_sleep`) exceeded its 20 ms timeout");
}

// An abandoned time-limited call of a function that is not thread-safe keeps
// the symbol's lock until the native call returns: a second call never runs
// alongside it, it waits (untimed) or times out itself (timed).
TEST(TimedCall, AbandonedCallKeepsSerialisation) {
  ExternRegistry reg({});
  ExternFn reset = fn_of("k_busy_reset", {});
  // Gates belong to symbols, so k_release can run while the gate of k_hold is held. With a shared
  // gate this test could not end the held call.
  ExternFn release = fn_of("k_release", {});
  ExternFn maxf = fn_of("k_busy_max", {});
  call_ok(reg, reset, {});
  // The held call stays inside until released, however slow the machine.
  ExternFn held = fn_of("k_hold", {R::Real});
  held.thread_safe = false;
  held.timeout_ms = 20;
  // The gate is free, so this call starts a worker and gives up waiting for its reply after 20 ms;
  // the worker keeps the gate.
  auto r = reg.call(held, std::vector<double>{10000});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().get_if<extern_error::TimedOut>(), nullptr);
  // Still inside the first call: a timed second call cannot get the lock.
  auto r2 = reg.call(held, std::vector<double>{0});
  // This time the limit runs out in acquire_until, before a worker is started, so the native
  // function is not entered a second time.
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().get_if<extern_error::TimedOut>(), nullptr);
  // An untimed call on another thread waits for the abandoned one.
  call_ok(reg, release, {});
  // Without a limit the call takes the path through Gate::acquire, which waits as long as needed.
  ExternFn untimed = held;
  untimed.timeout_ms.reset();
  double got = -1;
  std::thread t([&] {
    // A registry has no lock of its own, so the thread uses a separate one. Exclusion still works
    // because both reach the same gate through the symbol.
    ExternRegistry other({});
    got = call_ok(other, untimed, {5});
  });
  // The join also makes the write to got visible here before it is read.
  t.join();
  EXPECT_EQ(got, 5.0);
  EXPECT_EQ(call_ok(reg, maxf, {}), 1.0);
}

// The shared pointers compare by address, so equality means one and the same gate object.
TEST(SerialLock, SameSymbolSharesOneGate) {
  EXPECT_EQ(serial_lock::gate_for("sym_a"), serial_lock::gate_for("sym_a"));
  EXPECT_NE(serial_lock::gate_for("sym_a"), serial_lock::gate_for("sym_b"));
}

// Four threads make three calls each, twelve in all, through four separate registries. Only the
// process-wide gate can keep them apart, and a recorded maximum of 1 is expected as proof.
TEST(SerialLock, NotThreadSafeCallsNeverOverlap) {
  ExternRegistry reg({});
  call_ok(reg, fn_of("k_busy_reset", {}), {});
  ExternFn busy = fn_of("k_busy", {R::Real});
  // Must be set before the threads start, since they all read this one description by reference.
  busy.thread_safe = false;
  std::vector<std::thread> ts;
  for (int k = 0; k < 4; ++k)
    ts.emplace_back([&] {
      ExternRegistry mine({});
      for (int i = 0; i < 3; ++i) call_ok(mine, busy, {1});
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(call_ok(reg, fn_of("k_busy_max", {}), {}), 1.0);
}

}  // namespace
}  // namespace kivo_extern
