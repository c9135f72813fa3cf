// TaskError: the one error of the task layer and of every task runner, with
// its one-line display text and its debug form.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "kivo_solve/solve/types.hpp"

namespace kivo_task::tasks::errors {

using kivo_solve::solve::SolveError;

// Every variant names the failing task in `name`; `kind` is the task kind's
// document name or a runner's role; `field` an element or attribute name.
struct TaskError {
  struct UnknownKind {
    std::string name, raw;
  };
  struct NotImplemented {
    std::string name;
    std::string_view kind;
    std::string why;
  };
  struct MissingTspan {
    std::string name;
    std::string_view kind;
  };
  struct MissingPerturb {
    std::string name;
  };
  struct UnknownPerturb {
    std::string name, param;
  };
  struct UnknownTarget {
    std::string name, target;
  };
  struct NoSystemRoot {
    std::string name, target, root;
  };
  struct SimulateFailed {
    std::string name;
    SolveError source;
  };
  struct SensitivityFailed {
    std::string name, param;
    std::string_view side;  // "plus" or "minus"
    SolveError source;
  };
  struct NonCanonicalAttr {
    std::string name;
    std::string_view kind;
    std::string attr, val;
    std::string_view canonical;
  };
  struct ForbiddenField {
    std::string name;
    std::string_view kind;
    std::string field;
  };
  struct MissingField {
    std::string name;
    std::string_view kind, field;
  };
  struct InvalidField {
    std::string name;
    std::string_view kind, field;
    std::string reason;
  };
  struct FlattenFailed {
    std::string name, target, source;
  };
  struct NotConverged {
    std::string name;
    std::string_view kind;
    double last_residual = 0.0;
  };

  // Declaration order is the variant order.
  using Variant = std::variant<UnknownKind, NotImplemented, MissingTspan, MissingPerturb, UnknownPerturb,
                               UnknownTarget, NoSystemRoot, SimulateFailed, SensitivityFailed, NonCanonicalAttr,
                               ForbiddenField, MissingField, InvalidField, FlattenFailed, NotConverged>;
  Variant v;
  // Lines printed below the message, innermost first: what a variant's fixed
  // text does not say (the cause behind a failed applied control interval).
  // Not part of the text or the debug form.
  std::vector<std::string> context;

  template <class Alt, class = std::enable_if_t<std::is_constructible_v<Variant, Alt&&> &&
                                                !std::is_same_v<std::decay_t<Alt>, TaskError>>>
  TaskError(Alt&& alt) : v(std::forward<Alt>(alt)) {}

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  // The variant name, e.g. "InvalidField".
  std::string_view variant_name() const;
  // The task name every variant carries.
  const std::string& name() const;

  // The one-line message, beginning "compute-task '" and the task name.
  std::string text() const;
  // Variant name and fields: InvalidField { name: "t", kind: "data", ... }.
  std::string debug() const;
};

}  // namespace kivo_task::tasks::errors

namespace kivo_task::tasks {
using errors::TaskError;
}

template <>
struct fmt::formatter<kivo_task::tasks::errors::TaskError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kivo_task::tasks::errors::TaskError& e, Ctx& ctx) const {
    const std::string text = e.text();
    return fmt::formatter<std::string_view>::format(std::string_view(text), ctx);
  }
};
