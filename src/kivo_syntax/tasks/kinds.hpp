// TaskKind: the closed set of compute-task kinds a `<task kind=…>` can ask
// for, with their document names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo_syntax::tasks {

// A kind is written `TaskKind::Simulate` and converts to its enumerator, so
// it can be switched on and compared directly. The declared order is the
// kind number the task runners dispatch on.
class TaskKind {
 public:
  enum Value : uint8_t {
    Simulate,
    Sensitivity,
    Estimation,
    Optimize,
    Control,
    Surrogate,
    Validation,
    Forecast,
    Data,
    Decision,
  };
  static constexpr size_t kCount = 10;

  constexpr TaskKind(Value v) : value_(v) {}
  constexpr operator Value() const { return value_; }

  // The kind whose name equals `name` byte for byte (no trimming, no case
  // folding); nothing for any other text.
  static std::optional<TaskKind> from_name(std::string_view name);
  // The ten names in declared order joined by ", ".
  static std::string accepted_names();

 private:
  Value value_;
};

// The document name of a kind: "simulate", "sensitivity", ….
std::string_view as_str(TaskKind kind);

}  // namespace kivo_syntax::tasks
