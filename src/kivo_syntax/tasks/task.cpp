// Names of the enumerations used by the task settings.
#include "kivo_syntax/tasks/task.hpp"

#include <array>

namespace kivo_syntax::tasks {

namespace {

// Maps controller and predictive-control settings to their written names, and anti-windup names
// back to values; this table is indexed by the enum value, so its order must follow
// AntiWindup::Value.
constexpr std::array<std::string_view, 3> kAntiWindupNames{"none", "conditional", "backcalc"};

}  // namespace

std::optional<AntiWindup> AntiWindup::from_name(std::string_view name) {
  for (size_t i = 0; i < kAntiWindupNames.size(); ++i) {
    // The position is the value: "backcalc" at index 2 becomes Backcalc.
    if (kAntiWindupNames[i] == name) return AntiWindup(static_cast<Value>(i));
  }
  return std::nullopt;
}

std::string_view as_str(AntiWindup law) { return kAntiWindupNames[static_cast<size_t>(law)]; }

std::string_view as_str(ControllerFamily family) {
  switch (family) {
    case ControllerFamily::P: return "p";
    case ControllerFamily::Pi: return "pi";
    case ControllerFamily::Pid: return "pid";
  }
  return "pid";
}

std::string_view as_str(MpcMode mode) {
  return mode == MpcMode::Linear ? "linear" : "nmpc";
}

}  // namespace kivo_syntax::tasks
