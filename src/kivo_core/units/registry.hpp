// The unit registry (unit texts to SI scale, affine offset and dimension, from
// built-in units and a document's declarations) and UnitError.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "kivo_core/result.hpp"
#include "kivo_core/units/dim.hpp"
#include "kivo_core/units/expr.hpp"

namespace kivo_core::units::registry {

using dim::Dim;
using expr::UnitExpr;
using expr::UnitParseError;

// A value v in this unit is v * scale + offset in coherent SI. The offset is
// non-zero only for affine temperature scales (degC, degF).
struct Unit {
  double scale = 1.0;
  double offset = 0.0;
  Dim dim;

  friend bool operator==(const Unit&, const Unit&) = default;
};

// One unit declaration of a document. The scale is absolute: the base text
// fixes only the dimension, never the factor.
struct UnitDecl {
  std::string name;
  std::optional<std::string> base;
  double scale = 1.0;
  double offset = 0.0;
};

// What a declared name was anchored to.
struct Anchor {
  struct Base {
    std::string text;  // the base text as written
    friend bool operator==(const Base&, const Base&) = default;
  };
  // No base: the name itself reads as an SI unit expression.
  struct SiName {
    friend bool operator==(const SiName&, const SiName&) = default;
  };
  // The declaration defines no unit; the message says why.
  struct Unreducible {
    std::string message;
    friend bool operator==(const Unreducible&, const Unreducible&) = default;
  };
  using Variant = std::variant<Base, SiName, Unreducible>;
  Variant v;

  friend bool operator==(const Anchor&, const Anchor&) = default;
};

class UnitError {
 public:
  struct Parse {
    UnitParseError error;
    friend bool operator==(const Parse&, const Parse&) = default;
  };
  // pos counts in the whole unit text; only the name is shown.
  struct Undefined {
    std::string text;
    size_t pos = 0;
    friend bool operator==(const Undefined&, const Undefined&) = default;
  };
  struct Contradicts {
    std::string name;
    Dim name_dim;
    std::string base_text;
    Dim base_dim;
    friend bool operator==(const Contradicts&, const Contradicts&) = default;
  };
  struct AffineInCompound {
    std::string name;
    size_t pos = 0;
    friend bool operator==(const AffineInCompound&, const AffineInCompound&) = default;
  };
  struct NonIntegerPower {
    std::string text;
    friend bool operator==(const NonIntegerPower&, const NonIntegerPower&) = default;
  };
  struct UnsupportedCall {
    std::string text;
    friend bool operator==(const UnsupportedCall&, const UnsupportedCall&) = default;
  };
  struct OpaqueDerivative {
    std::string text;
    friend bool operator==(const OpaqueDerivative&, const OpaqueDerivative&) = default;
  };
  // The inner error is immutable and shared between copies, so a DeclFailed
  // copies like a value.
  struct DeclFailed {
    std::string name;
    std::optional<std::string> base;
    std::shared_ptr<const UnitError> source;
    const UnitError& inner() const { return *source; }
    friend bool operator==(const DeclFailed& a, const DeclFailed& b);
  };
  struct ZeroScale {
    std::string name;
    friend bool operator==(const ZeroScale&, const ZeroScale&) = default;
  };
  struct Mismatch {
    Dim lhs, rhs;
    friend bool operator==(const Mismatch&, const Mismatch&) = default;
  };

  using Variant = std::variant<Parse, Undefined, Contradicts, AffineInCompound, NonIntegerPower,
                               UnsupportedCall, OpaqueDerivative, DeclFailed, ZeroScale, Mismatch>;
  Variant v;

  template <class Alt, class = std::enable_if_t<std::is_constructible_v<Variant, Alt&&> &&
                                                !std::is_same_v<std::decay_t<Alt>, UnitError>>>
  UnitError(Alt&& alt) : v(std::forward<Alt>(alt)) {}

  static UnitError decl_failed(std::string name, std::optional<std::string> base, UnitError source);

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }

  // True when the error means the dimension could not be established rather
  // than that it is wrong; DeclFailed is judged by its innermost source.
  bool is_unestablished() const;

  friend bool operator==(const UnitError&, const UnitError&) = default;
};

std::string to_text(const UnitError& e);

class Units {
 public:
  using UnitTable = std::map<std::string, Unit, std::less<>>;
  using AnchorTable = std::map<std::string, Anchor, std::less<>>;

  struct Built;

  // The fail-on-any-error constructor: the registry when every built-in
  // unit and declaration was established, else all errors found.
  static Result<Units, std::vector<UnitError>> create(std::span<const UnitDecl> decls);
  // The registry with whatever could be established, and the errors found on
  // the way (possibly none). Declarations are applied in order; each sees the
  // ones before it, and a later one replaces an earlier (or built-in) name.
  static Built build(std::span<const UnitDecl> decls);

  // A unit text: first as a whole key of the table (so "%" resolves), else
  // parsed and evaluated.
  Result<Unit, UnitError> resolve(std::string_view text) const;
  // Evaluates a parsed expression. source_text is the text it was parsed
  // from; it is only shown when an exponent of the result does not fit in
  // 32 bits (a BadExponent parse error at the offending subexpression).
  Result<Unit, UnitError> eval_expr(const UnitExpr& e, std::string_view source_text = {}) const;

  // (value * from.scale + from.offset - to.offset) / to.scale, or Mismatch
  // of the two dimensions when they are not consistent.
  static Result<double, UnitError> convert(double value, const Unit& from, const Unit& to);

  // Refuses an affine unit as an operand of a product or quotient `node`:
  // AffineInCompound named "expression" at the node's leftmost position.
  static Result<void, UnitError> check_affine_mul(double left_offset, double right_offset,
                                                  const UnitExpr& node);

  // The anchor recorded for a declared name, or null.
  const Anchor* anchor(std::string_view name) const;
  // The table entry of an exact name, or null.
  const Unit* find(std::string_view name) const;

  const UnitTable& units() const { return units_; }
  const AnchorTable& anchors() const { return anchors_; }

 private:
  Units() = default;

  Result<Unit, UnitError> parse_and_eval(std::string_view text) const;
  Result<Unit, UnitError> eval_name(const expr::Name& n, std::string_view source_text) const;
  void define(std::string_view name, Unit u);
  void set_anchor(std::string_view name, Anchor a);

  UnitTable units_;
  AnchorTable anchors_;
};

struct Units::Built {
  Units units;
  std::vector<UnitError> errors;
};

}  // namespace kivo_core::units::registry

namespace kivo_core::units {
using registry::Unit;
using registry::UnitDecl;
using registry::UnitError;
using registry::Units;
}  // namespace kivo_core::units

template <>
struct fmt::formatter<kivo_core::units::registry::UnitError> : fmt::formatter<std::string_view> {
  auto format(const kivo_core::units::registry::UnitError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(to_text(e), ctx);
  }
};
