// Names of the compute-task kinds and the lookups over them.
#include "kivo_syntax/tasks/kinds.hpp"

#include <array>

namespace kivo_syntax::tasks {

namespace {

// Indexed by the kind number.
constexpr std::array<std::string_view, TaskKind::kCount> kNames{
    "simulate", "sensitivity", "estimation", "optimize", "control",
    "surrogate", "validation", "forecast", "data", "decision",
};

}  // namespace

std::optional<TaskKind> TaskKind::from_name(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return TaskKind(static_cast<Value>(i));
  }
  return std::nullopt;
}

std::string TaskKind::accepted_names() {
  std::string out;
  for (const std::string_view n : kNames) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

std::string_view as_str(TaskKind kind) { return kNames[static_cast<size_t>(kind)]; }

}  // namespace kivo_syntax::tasks
