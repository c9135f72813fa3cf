// QueryProvider: the loaded property-provider library, its interface-version
// check, and property queries on the calling thread or through one persistent
// worker thread when a time limit is set.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_eval/registry.hpp"
#include "kivo_extern/dynlib.hpp"
#include "kivo_extern/extern_fn.hpp"

namespace kivo_extern::provider {

// The provider interface version this program supports.
inline constexpr uint32_t ABI_VERSION = 1;

using QueryFn = int32_t (*)(const char* name, int32_t name_len, int32_t argc, const double* args,
                            double* out);
using IsFn = int32_t (*)(const char* name, int32_t name_len);
using AbiFn = uint32_t (*)();
using PackTagFn = size_t (*)(uint8_t* buf, size_t cap);

// Answer of a query: a value, no answer (absent), or a failure text.
using QueryAnswer = kivo_eval::registry::CallAnswer;

namespace env_timeout {
// Parses a raw KIVO_PROVIDER_TIMEOUT_MS value (absent when unset): no limit,
// a limit in milliseconds, or the error text.
kivo_core::Result<std::optional<std::chrono::milliseconds>, std::string> parse(
    const std::optional<std::string>& raw);
// The value parsed once per process from the environment (CACHE).
const kivo_core::Result<std::optional<std::chrono::milliseconds>, std::string>& cached();
}  // namespace env_timeout

// True when `v` (from "kivo_property_abi_version") is the supported version.
bool check_abi(uint32_t v);
// The outcome of a query status; `slot` is the result slot after the call.
QueryAnswer map_rc(std::string_view name, int32_t rc, double slot);

struct TimeoutWorker;

class QueryProvider {
 public:
  // Reads the limit from env_timeout::cached() and opens.
  static kivo_core::Result<std::unique_ptr<QueryProvider>, ExternError> open(const std::string& path);
  static kivo_core::Result<std::unique_ptr<QueryProvider>, ExternError> open_with_timeout(
      const std::string& path, std::optional<std::chrono::nanoseconds> timeout);
  ~QueryProvider();

  QueryAnswer query(std::string_view name, std::span<const double> args) const;
  bool is_property(std::string_view name) const;
  std::optional<std::string> pack_tag() const;

  const std::string& path() const { return path_; }
  const std::string& content_hash() const { return content_hash_; }
  std::optional<uint32_t> abi_version() const { return abi_version_; }
  std::optional<std::chrono::nanoseconds> timeout() const { return timeout_; }
  bool has_arity_fn() const { return arity_fn_ != nullptr; }

 private:
  explicit QueryProvider(std::shared_ptr<dynlib::Library> lib);
  QueryAnswer query_timed(std::string_view name, std::span<const double> args) const;

  std::string path_;
  std::string content_hash_;
  std::optional<uint32_t> abi_version_;
  std::optional<std::chrono::nanoseconds> timeout_;
  QueryFn query_fn_ = nullptr;
  IsFn is_fn_ = nullptr;
  // Shared with the worker thread, which may outlive a query that timed out.
  std::shared_ptr<dynlib::Library> library_;
  void* arity_fn_ = nullptr;
  PackTagFn pack_tag_fn_ = nullptr;
  mutable std::mutex worker_mutex_;
  mutable std::unique_ptr<TimeoutWorker> worker_;
};

// Looks an export up; UnknownSymbol with the provider message when missing.
kivo_core::Result<void*, ExternError> load_symbol(const dynlib::Library& lib, const std::string& path,
                                                  const char* name);

}  // namespace kivo_extern::provider
