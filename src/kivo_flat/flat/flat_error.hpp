// FlatError: the one error type of flattening, with the user-facing message of
// each variant (to_text) and a debug form naming the variant and its fields.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "kivo_core/diag.hpp"
#include "kivo_core/units/registry.hpp"
#include "kivo_core/units/residual.hpp"

namespace kivo_flat::flat::types {

class FlatError {
 public:
  using UnitError = kivo_core::units::registry::UnitError;
  using EquationDimError = kivo_core::units::residual::EquationDimError;
  using VerifyError = kivo_core::diag::VerifyError;

  struct Unit {
    UnitError error;
  };
  struct Units {
    std::vector<UnitError> errors;
  };
  struct NoDeclaredUnit {
    std::string path;  // the parameter path, dotted
  };
  struct Dimension {
    EquationDimError error;
  };
  struct Dimensions {
    std::vector<std::string> problems;  // one line per problem
  };
  struct PortBundleMismatch {
    std::string from, to;
    size_t from_arity = 0, to_arity = 0;
  };
  struct PortVarNameMismatch {
    std::string from, to;
    std::vector<std::string> from_names, to_names;
  };
  struct PortTypeMismatch {
    std::string from, to, from_type, to_type;
  };
  struct MixedPvarRoles {
    std::string from, to, pvar, from_role, to_role;
  };
  struct SignalPairing {
    std::string at, pvar, detail;
  };
  struct BadEvent {
    std::string condition;
  };
  struct BadSet {
    std::string value;
  };
  struct BadPreset {
    std::string target;
  };
  struct BadSetTarget {
    std::string inst, name;
    std::vector<std::string> available;
  };
  struct SetOnVariable {
    std::string inst, name;
  };
  struct BadDefault {
    std::string target, detail;
  };
  struct SignalCausality {
    std::string from, to;
  };
  struct ConnectionParamConflict {
    std::string name;
    double a = 0.0, b = 0.0;
  };
  struct ConnectionParamStrict {
    std::string message;
  };
  struct UndecidableCondition {
    std::string condition;
  };
  struct Link {
    std::string endpoints;
  };
  struct CrossClock {
    std::string instance;
    size_t clocks = 0;
  };
  struct BadForRange {
    std::string detail;
  };
  struct Undeclared {
    std::vector<std::string> names;  // flat names
  };
  struct Verify {
    std::vector<VerifyError> findings;
  };
  struct ArrayDefault {
    std::string param, detail;
  };
  struct Structure {
    std::string message;
  };

  // Declaration order is the variant order (index() gives the number).
  using Variant =
      std::variant<Unit, Units, NoDeclaredUnit, Dimension, Dimensions, PortBundleMismatch,
                   PortVarNameMismatch, PortTypeMismatch, MixedPvarRoles, SignalPairing, BadEvent,
                   BadSet, BadPreset, BadSetTarget, SetOnVariable, BadDefault, SignalCausality,
                   ConnectionParamConflict, ConnectionParamStrict, UndecidableCondition, Link,
                   CrossClock, BadForRange, Undeclared, Verify, ArrayDefault, Structure>;
  Variant v;

  template <class Alt, class = std::enable_if_t<std::is_constructible_v<Variant, Alt&&> &&
                                                !std::is_same_v<std::decay_t<Alt>, FlatError>>>
  FlatError(Alt&& alt) : v(std::forward<Alt>(alt)) {}

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  size_t index() const { return v.index(); }
  // The variant name, e.g. "BadSetTarget".
  std::string_view variant_name() const;
};

// The user-facing message.
std::string to_text(const FlatError& e);
// Appends the message to out (used by to_text and the formatter).
void append_text(std::string& out, const FlatError& e);
// The variant name with its fields by name, for diagnostics only.
std::string debug_text(const FlatError& e);

}  // namespace kivo_flat::flat::types

template <>
struct fmt::formatter<kivo_flat::flat::types::FlatError> : fmt::formatter<std::string_view> {
  auto format(const kivo_flat::flat::types::FlatError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kivo_flat::flat::types::to_text(e), ctx);
  }
};
