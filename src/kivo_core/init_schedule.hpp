// Records that the document reader builds and later stages carry unchanged:
// connection endpoints, initialisation procedures and schedule steps.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kivo_core/segments.hpp"

#include "kivo_core/surface_expr.hpp"

namespace kivo_core::init_schedule {

using surface_expr::Expr;

// One end of a connection as written: the dotted path split into the part
// before the first "." and the pieces after it. Nothing is trimmed, empty
// pieces are kept ("a..b" gives instance "a" and pieces "", "b").
struct Endpoint {
  std::string instance;
  Segments path;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// One start-up action of an initialisation procedure.
struct InitAction {
  std::optional<double> value;
  std::string op;  // "set", "assign", "replace" or "selector"
  std::string path;
  std::string to;
  std::string choice;

  friend bool operator==(const InitAction&, const InitAction&) = default;
};

// One entry of a procedure step.
struct InitRevert {
  std::optional<double> value;
  std::string path;
  std::string op;  // "advance", "complete", or empty for moveTo/jumpTo entries
  std::string unit;
  bool move_to = false;

  friend bool operator==(const InitRevert&, const InitRevert&) = default;
};

struct InitProcedure {
  std::string name;
  std::vector<std::pair<std::string, std::string>> uses;  // (unit name, procedure name)
  std::vector<InitAction> actions;
  std::vector<std::vector<InitRevert>> steps;  // one list per step, in document order
  bool default_ = false;

  friend bool operator==(const InitProcedure&, const InitProcedure&) = default;
};

// Steps of a transient schedule.
struct ContinueFor {
  double duration = 0.0;
  std::optional<std::string> label;  // the method named by a preceding call
  std::optional<std::string> solver;
};
struct ContinueUntil {
  double max_time = 0.0;
  Expr condition;
  std::optional<std::string> label;
  std::string condition_text;  // the condition as written, trimmed
};
struct Reset {
  double at = 0.0;  // the running schedule time
  Expr value;
  Endpoint target;
};
struct Reassign {
  double at = 0.0;
  Expr value;
  Endpoint target;
};
struct Stop {
  double at = 0.0;
};

using ScheduleStep = std::variant<ContinueFor, ContinueUntil, Reset, Reassign, Stop>;

}  // namespace kivo_core::init_schedule

namespace kivo_core {
using init_schedule::Endpoint;
using init_schedule::InitAction;
using init_schedule::InitProcedure;
using init_schedule::InitRevert;
using init_schedule::ScheduleStep;
}  // namespace kivo_core
