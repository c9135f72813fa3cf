// The one native call of an external function (call_once) with its fixed C
// interface, and the process-wide serialisation locks of functions that are
// not thread-safe (serial_lock).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_extern/extern_fn.hpp"

namespace kivo_extern {

// C argument conversions of the interface.
// Integer: truncation toward zero, saturating at the limits, NaN gives 0.
int64_t to_c_integer(double v);
// Boolean: 1 when v compares unequal to 0.0 (NaN included), else 0.
int64_t to_c_boolean(double v);

// One native call of `entry` with `values` converted by `types` (equal
// lengths, guaranteed by the caller); `fn` supplies the name, the symbol and
// the non-finite flag.
kivo_core::Result<double, ExternError> call_once(void* entry, std::span<const ArgType> types,
                                                 std::span<const double> values, const ExternFn& fn);

namespace serial_lock {

// A lock that any thread may release, so that a time-limited call can hand
// its hold over to the thread that runs the native call: the lock is then
// released when the native call has really returned, not when the caller
// stops waiting for it.
class Gate {
 public:
  void acquire();
  // False when the deadline passes first; the gate is then not held.
  bool acquire_until(std::chrono::steady_clock::time_point deadline);
  void release();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
};

// The gate of `symbol` (the symbol alone, whatever the library), created on
// first use; entries live for the process. The map's own mutex (LOCKS) is
// held only to fetch the entry.
std::shared_ptr<Gate> gate_for(std::string_view symbol);

}  // namespace serial_lock

}  // namespace kivo_extern
