// ParseError: the one failure of every reader of a model document, project
// manifest or compute-task section. Its display text is the user's message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "kivo_core/span.hpp"

namespace kivo_syntax::parser::errors {

using kivo_core::Span;

class ParseError {
 public:
  // The document text could not be read or is not well-formed XML.
  struct Xml {
    std::string message;
  };
  // An expression of the document failed to parse.
  struct Expr {
    std::string message;
  };
  // A required attribute is absent where no element context is reported.
  struct Missing {
    std::string attr;
  };
  struct Legacy {
    std::string found;
    std::string canonical;
    Span span;
  };
  struct LegacyDispatch {
    std::string found;
    std::string canonical;
    Span span;
  };
  struct MissingAttr {
    std::string element;  // a fixed label such as "<type><literal>"
    std::string attr;
    std::string why;
    Span span;
  };
  struct UnknownAttr {
    std::string element;
    std::string decl_name;
    std::string found;
    std::vector<std::string> canonical;  // the accepted attribute names
    Span span;
  };
  // A complete message composed by the producer.
  struct Unsupported {
    std::string message;
  };
  struct UnknownValue {
    std::string element;
    std::string decl_name;
    std::string found;
    std::vector<std::string> allowed;
    Span span;
  };
  struct Invalid {
    std::string element;
    std::string decl_name;
    std::string why;
    Span span;
  };

  using Variant = std::variant<Xml, Expr, Missing, Legacy, LegacyDispatch, MissingAttr,
                               UnknownAttr, Unsupported, UnknownValue, Invalid>;

  template <class Alt, class = std::enable_if_t<std::is_constructible_v<Variant, Alt&&> &&
                                                !std::is_same_v<std::decay_t<Alt>, ParseError>>>
  ParseError(Alt&& alt) : v(std::forward<Alt>(alt)) {}

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }

  Variant v;
};

// The display text of a parse error.
std::string to_text(const ParseError& e);

// The byte offset where the error's span starts, when the error carries one.
std::optional<uint32_t> span_start(const ParseError& e);

// A list in messages: ["a", "b"], each item quoted with escapes; [] when empty.
std::string bracket_list(const std::vector<std::string>& items);

}  // namespace kivo_syntax::parser::errors

namespace kivo_syntax::parser {
using errors::ParseError;
}

template <>
struct fmt::formatter<kivo_syntax::parser::errors::ParseError> : fmt::formatter<std::string_view> {
  auto format(const kivo_syntax::parser::errors::ParseError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kivo_syntax::parser::errors::to_text(e), ctx);
  }
};
