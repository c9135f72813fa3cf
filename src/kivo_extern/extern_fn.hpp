// One declared external function (ExternFn), its argument types (ArgType) and
// the error of every external call (ExternError) with its one-line text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kivo_extern {

// The C type of one argument of an external function.
enum class ArgType : uint8_t {
  Real,     // C double
  Integer,  // signed 64-bit integer
  Boolean,  // integer 0 or 1 in a full 64-bit slot
};

// The argument type of an input's optional `type` text: trimmed, ASCII
// lower-cased, "int"/"integer" and "bool"/"boolean" recognised, anything else
// (and an absent text) is Real. Never fails.
ArgType arg_type_from_kivo(const std::optional<std::string>& type);

struct ExternFn {
  std::optional<uint64_t> timeout_ms;
  std::string name;
  std::string library;
  std::string symbol;
  std::vector<ArgType> arg_types;
  std::optional<std::string> base_dir;
  bool thread_safe = true;
  bool time_stepping = false;
  bool deterministic = true;
  bool nonfinite_is_error = false;
};

namespace extern_error {
struct UnknownLibrary {
  std::string library;
  std::vector<std::string> searched;
};
struct LoadFailed {
  std::string path;
  std::string message;
};
struct UnknownSymbol {
  std::string symbol;
  std::string path;
  std::string message;
};
struct Arity {
  std::string name;
  size_t given = 0;
  size_t declared = 0;
};
struct UnsupportedSignature {
  std::string name;
  std::string detail;
};
struct TimeSteppingObject {
  std::string name;
};
struct ErrorCode {
  std::string name;
  std::string symbol;
  int32_t status = 0;
};
struct NonFiniteResult {
  std::string name;
  std::string symbol;
  double value = 0.0;
};
struct TimedOut {
  std::string name;
  std::string symbol;
  uint64_t ms = 0;
};
}  // namespace extern_error

// The failure of one external call.
struct ExternError {
  using Variant = std::variant<extern_error::UnknownLibrary, extern_error::LoadFailed,
                               extern_error::UnknownSymbol, extern_error::Arity,
                               extern_error::UnsupportedSignature, extern_error::TimeSteppingObject,
                               extern_error::ErrorCode, extern_error::NonFiniteResult,
                               extern_error::TimedOut>;
  Variant v;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }
};

// The one-line display text of an error.
std::string render(const ExternError& e);

}  // namespace kivo_extern
