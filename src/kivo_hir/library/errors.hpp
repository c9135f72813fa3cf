// LibraryError: the one failure of library-root merging and of the raw-text
// patch of units, port types and variables; its display text is the message.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <fmt/format.h>

namespace kivo_hir::library {

struct LibraryError {
  // A file or folder could not be read.
  struct Io {
    std::string path;
    std::error_code error;
    std::string message;  // the operating system's text; taken from `error` when empty
  };
  // A library document did not parse or failed the raw-text patch.
  struct Parse {
    std::string path;
    std::string message;
  };
  // A registry line is malformed.
  struct Registry {
    std::string path;
    std::string message;
  };
  // A used library id that no root provides.
  struct UnknownLibrary {
    std::string name;
    std::optional<std::string> hint;
  };
  using Variant = std::variant<Io, Parse, Registry, UnknownLibrary>;
  Variant v;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }
};

// The display text; every text begins "library: ".
std::string to_text(const LibraryError& e);

}  // namespace kivo_hir::library

template <>
struct fmt::formatter<kivo_hir::library::LibraryError> : fmt::formatter<std::string_view> {
  auto format(const kivo_hir::library::LibraryError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kivo_hir::library::to_text(e), ctx);
  }
};
