// Argument-type parsing and the display texts of external-call errors.
#include "kivo_extern/extern_fn.hpp"

#include <fmt/format.h>

#include "kivo_core/num_text.hpp"

namespace kivo_extern {

// Converts an input's type text to an argument type and a call error to one line of text, keeping
// no state between calls. The type parser trims blanks, lowers ASCII letters and compares whole
// words, so " Integer\t" is Integer while "int64" and "in t" fall back to Real. render chooses its
// wording by the error type the variant holds.
ArgType arg_type_from_kivo(const std::optional<std::string>& type) {
  if (!type) return ArgType::Real;
  // A view into the caller's string: trimming only moves its ends, and nothing is copied until
  // lower is made.
  std::string_view t = *type;
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && is_ws(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_ws(t.back())) t.remove_suffix(1);
  std::string lower(t);
  // Handles A to Z by hand, so the result does not depend on the locale and other bytes stay as
  // they are.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "int" || lower == "integer") return ArgType::Integer;
  if (lower == "bool" || lower == "boolean") return ArgType::Boolean;
  return ArgType::Real;
}

std::string render(const ExternError& e) {
  using namespace extern_error;
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // The branches must be if constexpr, because the error types have different fields and a
        // branch for another type would not compile.
        if constexpr (std::is_same_v<T, UnknownLibrary>) {
          // With no folders searched, the text simply ends after "searched: ".
          return fmt::format("UnknownLibrary: `<extern library=\"{}\">` not found; searched: {}",
                             x.library, fmt::join(x.searched, ", "));
        } else if constexpr (std::is_same_v<T, LoadFailed>) {
          return fmt::format("failed to load external library {}: {}", x.path, x.message);
        } else if constexpr (std::is_same_v<T, UnknownSymbol>) {
          return fmt::format("UnknownSymbol: `{}` is not exported by {}: {}", x.symbol, x.path,
                             x.message);
        } else if constexpr (std::is_same_v<T, Arity>) {
          // Prints declared before given, the reverse of the field order in Arity.
          return fmt::format("extern function '{}' takes {} argument(s), got {}", x.name,
                             x.declared, x.given);
        } else if constexpr (std::is_same_v<T, UnsupportedSignature>) {
          return fmt::format("extern function '{}': unsupported C signature: {}", x.name, x.detail);
        } else if constexpr (std::is_same_v<T, TimeSteppingObject>) {
          return fmt::format(
              "[KIVO-F016] extern function '{}' is a time-stepping (CS) object and cannot be "
              "called as a pure algebraic function — couple it on a clock/sample",
              x.name);
        } else if constexpr (std::is_same_v<T, ErrorCode>) {
          return fmt::format("extern function '{}' (symbol `{}`) returned error code {}", x.name,
                             x.symbol, x.status);
        } else if constexpr (std::is_same_v<T, NonFiniteResult>) {
          return fmt::format(
              "[KIVO-F016] extern function '{}' (symbol `{}`) returned {} — non-finite output is "
              "a failure for an external object, never a silent value",
              x.name, x.symbol, kivo_core::number_text(x.value));
        } else {
          // Reached by TimedOut alone. A new error type needs its own branch above, or it would
          // land here and compile only if it had name, symbol and ms.
          return fmt::format("extern function '{}' (symbol `{}`) exceeded its {} ms timeout",
                             x.name, x.symbol, x.ms);
        }
      },
      e.v);
}

}  // namespace kivo_extern
