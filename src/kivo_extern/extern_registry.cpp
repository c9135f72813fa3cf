// Library search, caching, serialisation and time-limited calls of external
// functions.
#include "kivo_extern/extern_registry.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "kivo_extern/channel.hpp"
#include "kivo_extern/native_call.hpp"
#include "kivo_numeric/par.hpp"

namespace kivo_extern {

namespace fs = std::filesystem;
using kivo_core::err;

// Turns an external function's description into a native call. call checks the description first,
// then resolve_symbol finds the file through candidates and resolve_path and looks up the entry
// address, and call_once runs it: directly, under the symbol's gate, or on a detached worker in
// call_timed. The library and symbol maps fill up on the way and have no lock, so one registry
// must not serve two threads at once, while the gates are shared by the whole process. call_timed
// takes the library from the map, so resolve_symbol has to run before it.
std::vector<std::string> ExternRegistry::candidates(const ExternFn& fn) const {
  const fs::path lib(fn.library);
  if (lib.is_absolute()) return {fn.library};
  std::vector<std::string> out;
  // An empty base_dir leaves the library name as it is, relative to the working directory; no
  // base_dir at all adds no entry.
  if (fn.base_dir) out.push_back(fn.base_dir->empty() ? fn.library : (fs::path(*fn.base_dir) / lib).string());
  for (const auto& dir : search_dirs_) {
    std::string c = (fs::path(dir) / lib).string();
    // Duplicates are compared as text, so /L1 and /L1/. both stay in the list even though they
    // name the same folder.
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  }
  return out;
}

kivo_core::Result<std::string, ExternError> ExternRegistry::resolve_path(const ExternFn& fn) const {
  std::vector<std::string> cands = candidates(fn);
  for (const auto& c : cands) {
    struct stat st {};
    if (::stat(c.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) return c;
  }
  return err(ExternError{extern_error::UnknownLibrary{fn.library, std::move(cands)}});
}

kivo_core::Result<void*, ExternError> ExternRegistry::resolve_symbol(const ExternFn& fn) {
  auto path = resolve_path(fn);
  if (!path) return err(std::move(path).error());
  // The path is part of the key because two libraries may export the same symbol. It is resolved
  // before the cache is asked, so a cached address does not hide a file that has since
  // disappeared.
  auto key = std::make_pair(*path, fn.symbol);
  if (auto it = symbols_.find(key); it != symbols_.end()) return it->second;
  auto lit = libraries_.find(*path);
  if (lit == libraries_.end()) {
    auto lib = dynlib::Library::open(*path);
    if (!lib) return err(ExternError{extern_error::LoadFailed{*path, std::move(lib).error()}});
    // Only a successful open is stored, so a failed load is tried again on the next call.
    lit = libraries_.emplace(*path, std::make_shared<dynlib::Library>(std::move(lib).value())).first;
  }
  auto addr = lit->second->symbol(fn.symbol);
  if (!addr) return err(ExternError{extern_error::UnknownSymbol{fn.symbol, *path, std::move(addr).error()}});
  symbols_.emplace(std::move(key), *addr);
  return *addr;
}

kivo_core::Result<double, ExternError> ExternRegistry::call(const ExternFn& fn,
                                                            std::span<const double> args) {
  if (fn.time_stepping) return err(ExternError{extern_error::TimeSteppingObject{fn.name}});
  // call_once indexes the values by the number of types, so this check is what keeps its reads
  // within args.
  if (args.size() != fn.arg_types.size())
    return err(ExternError{extern_error::Arity{fn.name, args.size(), fn.arg_types.size()}});
  auto entry = resolve_symbol(fn);
  if (!entry) return err(std::move(entry).error());
  // This comes before any gate is taken here: call_timed takes the gate itself, and a gate already
  // held by the same call would never come free.
  if (fn.timeout_ms) return call_timed(fn, *entry, args);
  if (fn.thread_safe) return call_once(*entry, fn.arg_types, args, fn);
  const std::shared_ptr<serial_lock::Gate> gate = serial_lock::gate_for(fn.symbol);
  gate->acquire();
  // The destructor frees the gate on every way out, including an exception while call_once builds
  // an error.
  struct Release {
    serial_lock::Gate& g;
    ~Release() { g.release(); }
  } release{*gate};
  return call_once(*entry, fn.arg_types, args, fn);
}

kivo_core::Result<double, ExternError> ExternRegistry::call_timed(const ExternFn& fn, void* entry,
                                                                  std::span<const double> args) {
  using Clock = std::chrono::steady_clock;
  const uint64_t ms = *fn.timeout_ms;
  const auto limit = std::chrono::seconds(ms / 1000) + std::chrono::nanoseconds((ms % 1000) * 1000000);
  // Fixed before the gate is waited for, so both waits share one limit: with 1500 ms and 400 ms
  // spent at the gate, about 1100 ms remain for the reply.
  const Clock::time_point deadline = Clock::now() + limit;

  auto path = resolve_path(fn);
  if (!path) return err(std::move(path).error());
  std::shared_ptr<dynlib::Library> keep = libraries_.at(*path);

  // A function that is not thread-safe: the gate is taken here and handed to
  // the worker, which releases it when the native call returns. An abandoned
  // call therefore still excludes every other call of the symbol, and a call
  // that cannot get the gate within its own limit times out.
  std::shared_ptr<serial_lock::Gate> gate;
  if (!fn.thread_safe) {
    gate = serial_lock::gate_for(fn.symbol);
    if (!gate->acquire_until(deadline))
      return err(ExternError{extern_error::TimedOut{fn.name, fn.symbol, ms}});
  }

  using Reply = kivo_core::Result<double, ExternError>;
  auto [tx, rx] = channel::make<Reply>();
  try {
    // The worker may outlive this call and the registry, so it owns copies of fn and the values,
    // and keep holds the library loaded under the running code.
    std::thread worker([tx = std::move(tx), keep, gate, entry, fn, values = std::vector<double>(args.begin(), args.end())]() mutable {
      kivo_numeric::par::set_current_thread_name("kivo-extern:" + fn.symbol);
      Reply r = call_once(entry, fn.arg_types, values, fn);
      // Released before the reply is sent, so a caller that has its result does not find the gate
      // still held by this call.
      if (gate) gate->release();
      tx.send(std::move(r));
    });
    worker.detach();
  } catch (const std::system_error& e) {
    // No worker exists to release the gate, so it is given back here; otherwise the symbol would
    // stay locked.
    if (gate) gate->release();
    return err(ExternError{extern_error::LoadFailed{
        fn.library, std::string("cannot spawn worker for timeout: ") + e.what()}});
  }
  const auto remaining = std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero());
  auto [status, value] = rx.recv_timeout(std::chrono::duration_cast<std::chrono::nanoseconds>(remaining));
  if (status == channel::RecvStatus::Value) return std::move(*value);
  return err(ExternError{extern_error::TimedOut{fn.name, fn.symbol, ms}});
}

}  // namespace kivo_extern
