// Reader of schedule sections: sequences of integration, reset and stop steps.
#include "kivo_syntax/parser/model_schedule.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "kivo_core/span.hpp"
#include "kivo_syntax/expr.hpp"
#include "kivo_syntax/parser/common.hpp"
#include "kivo_syntax/parser/model_clocks.hpp"
#include "kivo_syntax/parser/systems.hpp"

namespace kivo_syntax::parser::model {

namespace {

using kivo_core::err;
namespace sched = kivo_core::init_schedule;

ParseError unsupported(std::string message) {
  return ParseError(ParseError::Unsupported{std::move(message)});
}

// The reader state of one `schedule` section; it carries over from one
// `sequence` to the next.
struct State {
  // Sum of the `continueFor` durations and `continueUntil` limits read so far, in seconds; resets
  // and stops are stamped with it.
  double time = 0.0;
  // Set by `call` and taken by the next `continueFor` or `continueUntil`. A value still here at
  // the end of the section is an error.
  std::optional<std::string> label;
};

Result<double, ParseError> continue_for_time(Node step) {
  const std::optional<std::string_view> text = common::attr(step, "time");
  // An absent time means a segment of zero length, but a time that is written and cannot be read
  // is refused below instead of becoming 0.
  if (!text) return 0.0;
  const std::optional<double> v = common::float_literal(*text);
  // NaN fails the comparison too. A negative duration would move the
  // running time, and with it every later reset and stop, backwards.
  if (!v || !(*v >= 0.0)) {
    return err(unsupported(fmt::format(
        "<schedule> <continueFor time={}> at {}: the time must be a non-negative decimal "
        "number of seconds (e.g. `5` or `2.5e-3`); reading it as 0 would silently skip the "
        "segment",
        common::quoted(*text), kivo_core::span::text(common::span_of(step)))));
  }
  return *v;
}

// Checks the condition first and the limit second, and touches the state only after both are good,
// so a refused step neither takes the label nor moves the time.
Result<void, ParseError> continue_until(Node step, State& state,
                                        std::vector<kivo_core::ScheduleStep>& steps) {
  const std::string condition_text(common::trim(common::attr_or(step, "condition", "")));
  // An absent condition and a blank one look the same after the trim and get the same error.
  if (condition_text.empty()) {
    return err(unsupported("<schedule> <continueUntil>: missing condition=\"...\""));
  }
  auto condition = expr::parse(condition_text);
  if (!condition.ok()) {
    return err(ParseError(ParseError::Expr{
        fmt::format("<schedule> <continueUntil>: condition {}: {}", common::quoted(condition_text),
                    expr::to_text(condition.error()))}));
  }
  const std::string_view max_text = common::trim(common::attr_or(step, "maxTime", ""));
  if (max_text.empty()) {
    return err(unsupported(
        "<schedule> <continueUntil>: missing maxTime=\"...\" (the kebab `max-time=` spelling is "
        "rejected upstream — the canonical attribute is `maxTime=`, XSD "
        "kivo-canonical-basic.xsd:1689)"));
  }
  // A NaN limit is not a number either: it would poison the running time.
  const std::optional<double> max_time = common::float_literal(max_text);
  if (!max_time || std::isnan(*max_time)) {
    return err(unsupported(fmt::format("<schedule> <continueUntil>: maxTime {} is not a number",
                                       common::quoted(max_text))));
  }
  // The step keeps the parsed condition together with its trimmed source text. The exchange hands
  // over the label and clears it, so one `call` labels a single segment.
  steps.push_back(sched::ContinueUntil{.max_time = *max_time,
                                       .condition = std::move(condition).value(),
                                       .label = std::exchange(state.label, std::nullopt),
                                       .condition_text = condition_text});
  // When the condition will come true is not known while reading, so the clock advances by the
  // full limit. After `continueFor` 5 and `continueUntil` with maxTime 10, a following `stop` is
  // stamped 15.
  state.time += *max_time;
  return {};
}

// The state is const here: a reset takes no time and leaves a waiting label for the next segment.
// The name n is used only in the messages.
Result<void, ParseError> reset(Node step, std::string_view n, const State& state,
                               std::vector<kivo_core::ScheduleStep>& steps) {
  const std::string_view path = common::attr_or(step, "path", "");
  if (path.empty()) {
    return err(unsupported(fmt::format("<schedule> <{}>: missing path=\"...\"", n)));
  }
  // An absent value becomes the text `0.0` and goes through the same expression parser as a
  // written one.
  const std::string_view value_text = common::attr_or(step, "value", "0.0");
  auto value = expr::parse(value_text);
  if (!value.ok()) {
    return err(ParseError(ParseError::Expr{fmt::format("<schedule> <{}>: value {}: {}", n,
                                                       common::quoted(value_text),
                                                       expr::to_text(value.error()))}));
  }
  kivo_core::Endpoint target = systems::parse_endpoint(path);
  // parse_endpoint reports no error of its own, so both parts are checked here; a target needs an
  // instance and at least one path part.
  if (target.instance.empty() || target.path.empty()) {
    return err(unsupported(fmt::format("<schedule> <{}>: path {} must be `inst.path[.sub]`", n,
                                       common::quoted(path))));
  }
  steps.push_back(sched::Reset{
      .at = state.time, .value = std::move(value).value(), .target = std::move(target)});
  return {};
}

// Handles one step by its normalised name, which is why the comparisons are in lower case. Steps
// are appended in document order, and a name outside the list is an error, not skipped.
Result<void, ParseError> read_step(Node step, State& state,
                                   std::vector<kivo_core::ScheduleStep>& steps) {
  std::string scratch;
  const std::string_view n = step.norm_name();
  if (n == "call") {
    // Produces no step of its own. Without a method the label is an empty string, which still
    // counts as a waiting label.
    state.label = std::string(common::attr_or(step, "method", ""));
  } else if (n == "continuefor") {
    KIVO_TRY_ASSIGN(const double duration, continue_for_time(step));
    std::optional<std::string> solver;
    // A blank solver is treated like an absent one; otherwise the trimmed name is stored.
    if (const auto s = common::attr(step, "solver"); s && !common::trim(*s).empty()) {
      solver.emplace(common::trim(*s));
    }
    steps.push_back(sched::ContinueFor{.duration = duration,
                                       .label = std::exchange(state.label, std::nullopt),
                                       .solver = std::move(solver)});
    // Added after the step is stored, so a `reset` before a 5 second segment is stamped 0 and one
    // after it 5.
    state.time += duration;
  } else if (n == "continueuntil") {
    KIVO_TRY(continue_until(step, state, steps));
  } else if (n == "reset") {
    KIVO_TRY(reset(step, n, state, steps));
  } else if (n == "stop") {
    // Only records the current time. Reading goes on, and later steps are still checked and
    // appended.
    steps.push_back(sched::Stop{.at = state.time});
  } else if (n == "continue") {
    // The old name is refused with its replacement in the message instead of being accepted as an
    // alias.
    return err(ParseError(ParseError::Legacy{std::string(step.local_name()), "continueFor",
                                             common::span_of(step)}));
  } else if (n == "reassign") {
    return err(ParseError(ParseError::Legacy{"reassign", "reset", common::span_of(step)}));
  } else {
    return err(unsupported(fmt::format(
        "<schedule> step `<{}>` at {} is not a canonical step (call / continueFor / "
        "continueUntil / reset / stop)",
        n, kivo_core::span::debug_text(common::span_of(step)))));
  }
  return {};
}

}  // namespace

Result<void, ParseError> read_schedule(Node section, std::vector<kivo_core::ScheduleStep>& steps) {
  // Declared outside the loops so that time runs on across sequences: if the first holds a 2
  // second segment, a `stop` opening the second is stamped 2.
  State state;
  std::string scratch;
  for (Node sequence : common::children(section)) {
    // Other children of the section are skipped, while inside a sequence an unknown element is an
    // error.
    if (sequence.norm_name() != "sequence") continue;
    for (Node step : common::children(sequence)) KIVO_TRY(read_step(step, state, steps));
  }
  // Checked once after the last sequence, so a `call` that ends one sequence can still label the
  // first segment of the next.
  if (state.label) {
    return err(unsupported(fmt::format(
        "<schedule> <call method={}> has no following <continueFor>/<continueUntil>; its label "
        "would be dropped",
        common::quoted(*state.label))));
  }
  return {};
}

}  // namespace kivo_syntax::parser::model
