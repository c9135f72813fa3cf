// Native calls through exact function-pointer types per call shape, the
// argument conversions, and the per-symbol serialisation gates.
#include "kivo_extern/native_call.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include <fmt/format.h>

namespace kivo_extern {

// Converts doubles to the C argument slots, calls the entry address through a function-pointer
// type that matches the argument shape, and turns status and output into a result. call_once
// rejects shapes without a matching type before it converts anything. The gates in serial_lock are
// separate from it: call_once takes none, so callers must hold the gate around it when the
// function is not thread-safe.
int64_t to_c_integer(double v) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable; values at or beyond it saturate.
  constexpr double two63 = 9223372036854775808.0;
  if (v >= two63) return std::numeric_limits<int64_t>::max();
  if (v <= -two63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);  // truncates toward zero
}

// -0.0 compares equal to 0.0 and gives 0, while 0.5 gives 1 although it would truncate to 0.
int64_t to_c_boolean(double v) { return v != 0.0 ? 1 : 0; }

namespace {

// A converted argument: the double, or the 64-bit integer slot.
struct Arg {
  // Tells which of the two slots counts; the other keeps its zero.
  bool is_int = false;
  double d = 0.0;
  int64_t i = 0;
};

using F0 = int32_t (*)(double*);
// The template argument is double or int64_t. The types must match the callee exactly, since
// common calling conventions pass integers and doubles in different registers.
template <class A>
using F1 = int32_t (*)(A, double*);
template <class A, class B>
using F2 = int32_t (*)(A, B, double*);
using D = double;
using F3 = int32_t (*)(D, D, D, double*);
using F4 = int32_t (*)(D, D, D, D, double*);
using F5 = int32_t (*)(D, D, D, D, D, double*);
using F6 = int32_t (*)(D, D, D, D, D, D, double*);
using F7 = int32_t (*)(D, D, D, D, D, D, D, double*);
using F8 = int32_t (*)(D, D, D, D, D, D, D, D, double*);

// Chosen at compile time, so a value is never silently converted from one slot type to the other.
template <class A>
A pick(const Arg& a) {
  if constexpr (std::is_same_v<A, double>) {
    return a.d;
  } else {
    return a.i;
  }
}

template <class A>
int32_t call1(void* e, const Arg& a, double* out) {
  return reinterpret_cast<F1<A>>(e)(pick<A>(a), out);
}

// A is fixed by the caller and the second type is chosen here, which gives the four shapes of two
// arguments.
template <class A>
int32_t call2b(void* e, const Arg& a, const Arg& b, double* out) {
  return b.is_int ? reinterpret_cast<F2<A, int64_t>>(e)(pick<A>(a), b.i, out)
                  : reinterpret_cast<F2<A, double>>(e)(pick<A>(a), b.d, out);
}

}  // namespace

kivo_core::Result<double, ExternError> call_once(void* entry, std::span<const ArgType> types,
                                                 std::span<const double> values, const ExternFn& fn) {
  const size_t n = types.size();
  // Up to two arguments any mix has a pointer type; from three on only all-real ones do. The type
  // scan runs first, so nine arguments with one integer are reported as mixed.
  if (n >= 3) {
    for (ArgType t : types)
      if (t != ArgType::Real)
        return kivo_core::err(ExternError{extern_error::UnsupportedSignature{
            fn.name,
            fmt::format("mixed integer/boolean signatures are supported up to 2 arguments, got {}", n)}});
    if (n > 8)
      return kivo_core::err(ExternError{extern_error::UnsupportedSignature{
          fn.name, fmt::format("all-real signatures are supported up to 8 arguments, got {}", n)}});
  }
  // Eight slots are enough because larger counts have returned above.
  Arg a[8];
  for (size_t k = 0; k < n; ++k) {
    switch (types[k]) {
      case ArgType::Real: a[k].d = values[k]; break;
      case ArgType::Integer: a[k].is_int = true; a[k].i = to_c_integer(values[k]); break;
      case ArgType::Boolean: a[k].is_int = true; a[k].i = to_c_boolean(values[k]); break;
    }
  }
  double out = 0.0;
  const double* x = nullptr;
  double xs[8];
  // Only the shapes from three arguments up read xs; smaller ones use a directly.
  for (size_t k = 0; k < n && n >= 3; ++k) xs[k] = a[k].d;
  x = xs;
  int32_t status = 0;
  switch (n) {
    case 0: status = reinterpret_cast<F0>(entry)(&out); break;
    case 1: status = a[0].is_int ? call1<int64_t>(entry, a[0], &out) : call1<double>(entry, a[0], &out); break;
    case 2:
      status = a[0].is_int ? call2b<int64_t>(entry, a[0], a[1], &out)
                           : call2b<double>(entry, a[0], a[1], &out);
      break;
    case 3: status = reinterpret_cast<F3>(entry)(x[0], x[1], x[2], &out); break;
    case 4: status = reinterpret_cast<F4>(entry)(x[0], x[1], x[2], x[3], &out); break;
    case 5: status = reinterpret_cast<F5>(entry)(x[0], x[1], x[2], x[3], x[4], &out); break;
    case 6: status = reinterpret_cast<F6>(entry)(x[0], x[1], x[2], x[3], x[4], x[5], &out); break;
    case 7: status = reinterpret_cast<F7>(entry)(x[0], x[1], x[2], x[3], x[4], x[5], x[6], &out); break;
    // Only n == 8 gets here.
    default:
      status = reinterpret_cast<F8>(entry)(x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7], &out);
      break;
  }
  // The status is checked first, so the output of a failed call is not looked at, not even for
  // NaN.
  if (status != 0)
    return kivo_core::err(ExternError{extern_error::ErrorCode{fn.name, fn.symbol, status}});
  if (fn.nonfinite_is_error && !std::isfinite(out))
    return kivo_core::err(ExternError{extern_error::NonFiniteResult{fn.name, fn.symbol, out}});
  return out;
}

namespace serial_lock {

void Gate::acquire() {
  std::unique_lock<std::mutex> g(m_);
  // The predicate is tested under the mutex and again after each wake-up, so a spurious wake-up
  // does not hand out a held gate.
  cv_.wait(g, [&] { return !held_; });
  held_ = true;
}

// A free gate is taken even when the deadline has already passed, because the predicate decides
// the result.
bool Gate::acquire_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> g(m_);
  if (!cv_.wait_until(g, deadline, [&] { return !held_; })) return false;
  held_ = true;
  return true;
}

// No owner is recorded, so the worker can release what the caller acquired. The caller must make
// sure the gate is held by its own call.
void Gate::release() {
  {
    std::lock_guard<std::mutex> g(m_);
    held_ = false;
  }
  // One waiter is enough, since only one can take the gate.
  cv_.notify_one();
}

namespace {
struct Locks {
  std::mutex m;
  // The transparent comparison lets find take a string_view without building a string.
  std::map<std::string, std::shared_ptr<Gate>, std::less<>> gates;
};
// Never destroyed, so detached workers can still use gates while the process shuts down.
Locks& LOCKS() {
  static Locks* l = new Locks();  // lives for the process
  return *l;
}
}  // namespace

// Lookup and insertion share one lock, so two threads asking for a new symbol get the same gate.
std::shared_ptr<Gate> gate_for(std::string_view symbol) {
  Locks& l = LOCKS();
  std::lock_guard<std::mutex> g(l.m);
  auto it = l.gates.find(symbol);
  if (it == l.gates.end()) it = l.gates.emplace(std::string(symbol), std::make_shared<Gate>()).first;
  return it->second;
}

}  // namespace serial_lock

}  // namespace kivo_extern
