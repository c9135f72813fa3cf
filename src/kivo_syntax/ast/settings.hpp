// Model sections that set values: settings, initial values, observe groups,
// methods, selectors and presets.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kivo_core/span.hpp"
#include "kivo_core/surface_expr.hpp"

namespace kivo_syntax::ast {

using kivo_core::Span;
using kivo_core::surface_expr::Expr;

// One `set` of a `sets` section: a value (with an optional unit) for a path
// inside an instance.
struct SetAssign {
  std::string instance;             // the enclosing scope's `instance`, raw
  std::string path;                 // the `path` attribute, raw
  std::optional<std::string> unit;  // absent without the attribute; may be empty
  Expr value;

  friend bool operator==(const SetAssign&, const SetAssign&) = default;
};

// One initial-value equation of an `initial` section for the named instance
// (empty: the model itself).
struct InitialAssign {
  std::string instance;
  Expr lhs;
  Expr rhs;

  friend bool operator==(const InitialAssign&, const InitialAssign&) = default;
};

// One `observe` group: variables whose values are reported together.
struct Observe {
  std::string name;  // "default" when the element has no `name`
  // (path, label) per accepted `var`, in document order; the label is absent
  // when the `var` has no `name` attribute and empty when it is empty.
  std::vector<std::pair<std::string, std::optional<std::string>>> vars;
  Span span;

  friend bool operator==(const Observe&, const Observe&) = default;
};

// One command of a method.
struct MethodCmd {
  struct Set {
    std::string path;
    Expr value;
    friend bool operator==(const Set&, const Set&) = default;
  };
  struct Fix {
    std::string name;
    Expr value;
    friend bool operator==(const Fix&, const Fix&) = default;
  };
  // Written `free` or `vary`.
  struct Free {
    std::string name;
    friend bool operator==(const Free&, const Free&) = default;
  };
  struct Run {
    std::string name;  // the method to run
    friend bool operator==(const Run&, const Run&) = default;
  };
  using Variant = std::variant<Set, Fix, Free, Run>;
  Variant v;

  friend bool operator==(const MethodCmd&, const MethodCmd&) = default;
};

// A named sequence of commands, applied by schedules.
struct Method {
  std::string name;  // raw `name`, empty when absent
  std::vector<MethodCmd> commands;
  Span span;

  friend bool operator==(const Method&, const Method&) = default;
};

// A named selector with its allowed values and its default.
struct Selector {
  std::string name;  // raw `name`, empty when absent
  std::vector<std::string> values;
  std::string default_;  // empty when absent
  Span span;

  friend bool operator==(const Selector&, const Selector&) = default;
};

// One preset of a `presets` section, with optional bounds.
struct PresetAssign {
  std::optional<double> lower;
  std::optional<double> upper;
  std::string instance;
  std::string path;
  Expr value;

  friend bool operator==(const PresetAssign&, const PresetAssign&) = default;
};

}  // namespace kivo_syntax::ast
