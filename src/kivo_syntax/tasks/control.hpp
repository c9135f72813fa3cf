// Readers of the `<task>` children of a control loop: `<controller>` with its
// `<gains>`, `<controlled>`, `<controlVars>` and `<mpc>`.
#pragma once

#include <optional>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_syntax/parser/errors.hpp"
#include "kivo_syntax/tasks/task.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_syntax::tasks::control {

using kivo_core::Result;
using parser::ParseError;
using xml::Node;

// The value of a gain the family requires; its absence fails.
// `gain` is "Kp", "Ki" or "Kd".
Result<double, ParseError> require_gain(std::optional<double> value, std::string_view gain,
                                        ControllerFamily family);
// Passes when a gain the family does not use is absent or 0 (−0 included);
// any other value, NaN included, fails.
Result<void, ParseError> reject_unused_gain(std::optional<double> value, std::string_view gain,
                                            ControllerFamily family);

// `<controller>`: the executable PID law, at most one per task.
Result<void, ParseError> read_controller(Node element, Task& task);
// `<controlled var setpoint …>`: appends one tracked output.
Result<void, ParseError> read_controlled(Node element, Task& task);
// `<controlVars>`: appends the name of each `<var>`.
Result<void, ParseError> read_control_vars(Node element, Task& task);
// `<mpc>`: the receding-horizon settings; replaces an earlier `<mpc>`.
Result<void, ParseError> read_mpc(Node element, Task& task);

}  // namespace kivo_syntax::tasks::control
