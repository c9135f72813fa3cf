// Opening a generated library: its ABI version, its entry points, the
// property-query callback it is given, and calls into it that check the
// buffers against the model's layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kivo_core/result.hpp"
#include "kivo_extern/dynlib.hpp"

namespace kivo_codegen::load {

using kivo_core::Result;
using kivo_extern::dynlib::Library;

// The callback type of generated code.
using PropQueryFn = int (*)(const char* name, int name_len, int argc, const double* argv, double* out);

namespace error {
struct OpenFailed {
  std::string text;
  friend bool operator==(const OpenFailed&, const OpenFailed&) = default;
};
struct MissingSymbol {
  std::string name;
  friend bool operator==(const MissingSymbol&, const MissingSymbol&) = default;
};
struct AbiMismatch {
  unsigned got = 0;
  unsigned want = 0;
  friend bool operator==(const AbiMismatch&, const AbiMismatch&) = default;
};
// The file's SHA-256 is not the one its build recorded.
struct DigestMismatch {
  friend bool operator==(const DigestMismatch&, const DigestMismatch&) = default;
};
}  // namespace error

using LoadError = std::variant<error::OpenFailed, error::MissingSymbol, error::AbiMismatch, error::DigestMismatch>;

// "AOT load: ..." text of each variant.
std::string to_text(const LoadError& e);

// The sizes of the model a library was built for; every call checks its
// buffers against them.
struct Layout {
  size_t slots = 0;
  size_t rows = 0;
  size_t cols = 0;
  uint64_t nnz = 0;
};

class Loaded {
 public:
  static Result<Loaded, LoadError> open(const std::filesystem::path& path, const Layout& layout);
  // Opens the file only when its SHA-256 equals `record` (a digest record
  // as the build writes it); what is hashed is what is loaded.
  static Result<Loaded, LoadError> open_checked(const std::filesystem::path& path, std::string_view record,
                                                const Layout& layout);

  Loaded(Loaded&&) noexcept = default;
  Loaded& operator=(Loaded&&) noexcept = default;
  ~Loaded();

  // Each call fails, calling nothing, when a buffer is shorter than the
  // layout asks; `n` passed to the library is the environment's length,
  // capped at INT_MAX. Calls into generated libraries are serialised: the
  // library's status code and callback are plain C globals.
  Result<void, std::string> call_residual(std::span<const double> env, std::span<double> out) const;
  Result<void, std::string> call_partial(std::span<const double> env, std::span<double> out) const;
  // False when the library has no sparse entry point.
  Result<bool, std::string> call_partial_sparse(std::span<const double> env, std::span<double> vals) const;
  std::optional<uint64_t> partial_nnz() const;
  int status() const;
  void status_reset() const;
  unsigned abi_version() const { return abi_; }
  bool has_sparse() const { return sparse_ != nullptr && nnz_ != nullptr; }

 private:
  using EvalFn = void (*)(const double*, double*, int);
  Loaded() = default;
  static Result<Loaded, LoadError> from_library(Library lib, const Layout& layout);

  // The provider library is released after the generated one.
  std::optional<Library> provider_;
  std::optional<Library> lib_;
  Layout layout_;
  unsigned abi_ = 0;
  EvalFn residual_ = nullptr;
  EvalFn partial_ = nullptr;
  size_t (*nnz_)() = nullptr;
  EvalFn sparse_ = nullptr;
  int (*status_)() = nullptr;
  void (*status_reset_)() = nullptr;
  void (*set_query_)(PropQueryFn) = nullptr;
};

// The provider library to keep open and the callback to install:
// KIVO_PROVIDER_TIMEOUT_MS (read at every call) set and not blank routes
// queries through the host evaluator; else the installed provider's own
// "kivo_property_query"; else the host evaluator when it has a provider;
// else none.
std::pair<std::optional<Library>, PropQueryFn> resolve_active_property_callback();

// The host evaluator as a property callback: 0 with the value written, 2 for
// an unknown function, 1 for bad arguments or another evaluation error, 99
// for an unexpected failure. Never throws.
int host_property_query(const char* name, int name_len, int argc, const double* argv, double* out);

}  // namespace kivo_codegen::load
