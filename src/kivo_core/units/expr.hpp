// Unit expressions: the parsed form of a unit text such as "kJ/(kg*K)" or
// "m^(1/2)", and the parser with its positioned errors.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "kivo_core/result.hpp"
#include "kivo_core/units/ratio.hpp"

namespace kivo_core::units::expr {

using ratio::Ratio;

struct UnitExpr;
// Nodes are immutable once built and shared between copies.
using UnitExprPtr = std::shared_ptr<const UnitExpr>;

// Positions count characters (code points) from 0 in the trimmed unit text.
struct One {};
struct Number {
  double value = 0.0;
  size_t pos = 0;
};
struct Name {
  std::string text;
  size_t pos = 0;
};
struct Product {
  UnitExprPtr left, right;
};
struct Quotient {
  UnitExprPtr left, right;
};
struct Power {
  UnitExprPtr base;
  Ratio exponent;
};

struct UnitExpr {
  using Variant = std::variant<One, Number, Name, Product, Quotient, Power>;
  Variant v;

  UnitExpr() = default;
  template <class Alt, class = std::enable_if_t<std::is_constructible_v<Variant, Alt&&> &&
                                                !std::is_same_v<std::decay_t<Alt>, UnitExpr>>>
  UnitExpr(Alt&& alt) : v(std::forward<Alt>(alt)) {}
  UnitExpr(const UnitExpr&) = default;
  UnitExpr(UnitExpr&&) noexcept = default;
  UnitExpr& operator=(const UnitExpr&) = default;
  UnitExpr& operator=(UnitExpr&&) noexcept = default;
  // Frees a chain like m*m*m*... without one stack frame per node.
  ~UnitExpr();
};

// The position of the leftmost name or number (0 for One).
size_t leftmost_pos(const UnitExpr& e);

// A structural rendering for tests and dumps, e.g.
// "Product(Quotient(Name(J@0), Name(kg@2)), Name(K@5))".
std::string debug_text(const UnitExpr& e);

enum class ParseCode {
  UndefinedToken,
  UnbalancedParen,
  BadChar,
  MissingOperand,
  MissingOperator,
  BadExponent,
};

std::string_view message(ParseCode code);

struct UnitParseError {
  ParseCode code = ParseCode::BadChar;
  std::string text;  // the trimmed unit text
  size_t pos = 0;    // character index into text

  friend bool operator==(const UnitParseError&, const UnitParseError&) = default;
};

// The message, the text indented by two blanks, and a caret under pos.
std::string to_text(const UnitParseError& e);

// Parses a unit text (trimmed of white space first). Names are not looked
// up here; unknown names are found by evaluation.
Result<UnitExpr, UnitParseError> parse_unit_expr(std::string_view text);

}  // namespace kivo_core::units::expr

template <>
struct fmt::formatter<kivo_core::units::expr::UnitParseError> : fmt::formatter<std::string_view> {
  auto format(const kivo_core::units::expr::UnitParseError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(to_text(e), ctx);
  }
};
