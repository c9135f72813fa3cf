// Readers of the controller, controlled-output, manipulated-input and
// predictive-control children of a `<task>`.
#include "kivo_syntax/tasks/control.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kivo_syntax/parser/common.hpp"
#include "kivo_syntax/tasks/values.hpp"

namespace kivo_syntax::tasks::control {

namespace {

using kivo_core::err;
using parser::common::norm_into;
using values::attr;
using values::missing_attr;
using values::num;
using values::unsupported;

// −0 >= 0 holds, so tauD="-0" passes and keeps its sign; NaN and both infinities fail.
bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0; }
// Zero of either sign is refused here, which is what sets this apart from the check above:
// trackingTime="0" fails while tauD="0" passes.
bool finite_positive(double v) { return std::isfinite(v) && v > 0; }

// The match is byte for byte, so "PID" and the empty string yield nothing, and read_controller
// turns that into a refusal that quotes the text as written.
std::optional<ControllerFamily> family_of(std::string_view kind) {
  if (kind == "p") return ControllerFamily::P;
  if (kind == "pi") return ControllerFamily::Pi;
  if (kind == "pid") return ControllerFamily::Pid;
  return std::nullopt;
}

// The single `<gains>` child of a controller; nothing when there is none.
Result<std::optional<Node>, ParseError> gains_child(Node controller) {
  std::optional<Node> found;
  std::string scratch;
  for (const Node child : controller.element_children()) {
    // The comparison form lets <Gains> match as well. A child such as <note> or <gain> is passed
    // over, so a misspelt <gain Kp="1"/> ends up reported as missing gains.
    if (child.norm_name() != "gains") continue;
    // The loop goes on after the first match because a second <gains> can show up at a later
    // child.
    if (found) {
      return err(unsupported(
          "<controller> has more than one <gains>: one controller law, one gain set"));
    }
    found = child;
  }
  return found;
}

}  // namespace

Result<double, ParseError> require_gain(std::optional<double> value, std::string_view gain,
                                        ControllerFamily family) {
  // Presence is the sole test: an infinite or NaN gain is handed back as it is, and
  // read_controller refuses it in its finiteness loop.
  if (value) return *value;
  return err(unsupported(fmt::format(
      "<gains> is missing {}, which kind=\"{}\" requires — a declared controller family without "
      "its defining gain is a different law",
      gain, as_str(family))));
}

Result<void, ParseError> reject_unused_gain(std::optional<double> value, std::string_view gain,
                                            ControllerFamily family) {
  if (!value || *value == 0.0) return kivo_core::Ok{};
  return err(unsupported(fmt::format(
      "<gains {}=\"{}\"> is not used by kind=\"{}\"; declare the family whose law you mean", gain,
      num(*value), as_str(family))));
}

// The result is built in a local record and stored in the task as the last step, so a refusal part
// way leaves task.controller unset. The family is settled before the gains, since it decides which
// of them are required and which must be absent or zero.
Result<void, ParseError> read_controller(Node element, Task& task) {
  // Tested before the second element is read, so a duplicate is reported as such even when it has
  // defects of its own.
  if (task.controller) {
    return err(unsupported("<task> has more than one <controller>: one task runs one loop"));
  }
  // A missing attribute and an empty one take different paths: kind="" has a value, passes this
  // test and is refused by the family lookup below.
  const std::optional<std::string_view> kind = attr(element, "kind");
  if (!kind) {
    return err(missing_attr("<controller>", "kind",
                            "an executable controller must name its family (p, pi, pid)",
                            element));
  }
  const std::optional<ControllerFamily> family = family_of(*kind);
  if (!family) {
    return err(unsupported(fmt::format(
        "<controller kind=\"{}\"> is not an executable family (accepted: p, pi, pid; spell them "
        "lowercase)",
        *kind)));
  }

  KIVO_TRY_ASSIGN(const std::optional<Node> gains, gains_child(element));
  if (!gains) {
    return err(missing_attr("<controller>", "gains",
                            "a PID controller without gains has no control law; writing <gains "
                            "Kp=… Ki=… Kd=…> is required",
                            element));
  }
  // The gains stay optional so that absence can be told from a written 0. They are parsed before
  // the family rules apply, so under kind="p" a Ki="abc" fails as not a number, not as an unused
  // gain.
  KIVO_TRY_ASSIGN(const std::optional<double> kp, values::optional_num(*gains, "Kp"));
  KIVO_TRY_ASSIGN(const std::optional<double> ki, values::optional_num(*gains, "Ki"));
  KIVO_TRY_ASSIGN(const std::optional<double> kd, values::optional_num(*gains, "Kd"));

  ControllerSpec settings;
  settings.family = *family;
  // Kp stands outside the switch because the three families share it; <gains Ki="1"/> under
  // kind="pi" is therefore refused for Kp.
  KIVO_TRY_ASSIGN(settings.kp, require_gain(kp, "Kp", *family));
  switch (*family) {
    case ControllerFamily::P:
      // The value is checked and then dropped. settings.ki and settings.kd keep their defaults, so
      // a written Kd="-0" is stored as plain 0.
      KIVO_TRY(reject_unused_gain(ki, "Ki", *family));
      KIVO_TRY(reject_unused_gain(kd, "Kd", *family));
      break;
    case ControllerFamily::Pi: {
      KIVO_TRY_ASSIGN(settings.ki, require_gain(ki, "Ki", *family));
      KIVO_TRY(reject_unused_gain(kd, "Kd", *family));
      break;
    }
    case ControllerFamily::Pid: {
      KIVO_TRY_ASSIGN(settings.ki, require_gain(ki, "Ki", *family));
      KIVO_TRY_ASSIGN(settings.kd, require_gain(kd, "Kd", *family));
      break;
    }
  }
  // This copies the gains, so it has to come after the switch has filled them. Gains the family
  // does not use still hold their defaults and pass. With several bad gains the error names the
  // first in the order Kp, Ki, Kd.
  const std::pair<std::string_view, double> checked[] = {
      {"Kp", settings.kp}, {"Ki", settings.ki}, {"Kd", settings.kd}};
  for (const auto& [gain, value] : checked) {
    if (!std::isfinite(value)) {
      return err(unsupported(fmt::format("<gains {}=\"{}\"> is not finite", gain, num(value))));
    }
  }

  // The control task judges the sample time and names the task when it refuses it.
  KIVO_TRY_ASSIGN(settings.sample_time, values::optional_num(element, "sampleTime"));
  KIVO_TRY_ASSIGN(const std::optional<double> weight,
                  values::optional_num(element, "setpointWeight"));
  settings.setpoint_weight = weight.value_or(1.0);
  // Finiteness is the whole condition: a negative weight or one above 1 is accepted.
  if (!std::isfinite(settings.setpoint_weight)) {
    return err(unsupported("<controller setpointWeight> is not finite"));
  }
  KIVO_TRY_ASSIGN(const std::optional<double> tau_d, values::optional_num(element, "tauD"));
  settings.tau_d = tau_d.value_or(0.0);
  if (!finite_non_negative(settings.tau_d)) {
    return err(unsupported(
        fmt::format("<controller tauD=\"{}\"> must be finite and ≥ 0", num(settings.tau_d))));
  }
  // When the attribute is absent the record keeps its default, which the tests show as
  // on=measurement. The two words are matched exactly, so "Error" is refused.
  if (const std::optional<std::string_view> on = attr(element, "derivativeOn")) {
    if (*on == "measurement") {
      settings.derivative_on_measurement = true;
    } else if (*on == "error") {
      settings.derivative_on_measurement = false;
    } else {
      return err(unsupported(fmt::format(
          "<controller derivativeOn=\"{}\"> must be \"measurement\" or \"error\"", *on)));
    }
  }
  if (const std::optional<std::string_view> law = attr(element, "antiWindup")) {
    const std::optional<AntiWindup> aw = AntiWindup::from_name(*law);
    if (!aw) {
      return err(unsupported(fmt::format(
          "<controller antiWindup=\"{}\"> must be none, conditional or backcalc", *law)));
    }
    // Reached when the attribute is present and recognised; otherwise the record's own default law
    // stays in place.
    settings.anti_windup = *aw;
  }
  KIVO_TRY_ASSIGN(const std::optional<bool> bumpless, values::optional_bool(element, "bumpless"));
  settings.bumpless = bumpless.value_or(false);
  KIVO_TRY_ASSIGN(const std::optional<double> tracking,
                  values::optional_num(element, "trackingTime"));
  // The default of 1 passes the check below. The check does not depend on the anti-windup law, so
  // trackingTime="-1" is refused under antiWindup="none" too.
  settings.tracking_time = tracking.value_or(1.0);
  if (!finite_positive(settings.tracking_time)) {
    return err(unsupported(fmt::format("<controller trackingTime=\"{}\"> must be finite and > 0",
                                       num(settings.tracking_time))));
  }
  task.controller = settings;
  return kivo_core::Ok{};
}

// The entry is collected in a local and appended at the end, so a refused element adds nothing to
// the list. An empty var is accepted, because the test is for presence.
Result<void, ParseError> read_controlled(Node element, Task& task) {
  const std::optional<std::string_view> var = attr(element, "var");
  if (!var) {
    return err(missing_attr("<controlled>", "var",
                            "a controlled output without a variable path cannot be tracked",
                            element));
  }
  const std::optional<std::string_view> setpoint = attr(element, "setpoint");
  if (!setpoint) {
    return err(missing_attr("<controlled>", "setpoint",
                            "a controlled output without a setpoint has no target", element));
  }
  // Surrounding blanks are tolerated, so " -1 " reads as −1, while an empty setpoint counts as
  // present and fails here as not a number.
  const std::optional<double> sp = values::read_real(*setpoint);
  if (!sp) {
    return err(
        unsupported(fmt::format("<controlled setpoint=\"{}\"> is not a number", *setpoint)));
  }
  ControlledRef c;
  c.var = std::string(*var);
  c.setpoint = *sp;
  KIVO_TRY_ASSIGN(const std::optional<double> tolerance,
                  values::optional_num(element, "tolerance"));
  // The control task judges the tolerance and names the task when it refuses it.
  c.tolerance = tolerance.value_or(1.0);
  KIVO_TRY_ASSIGN(c.lower, values::optional_num(element, "lowerBound"));
  KIVO_TRY_ASSIGN(c.upper, values::optional_num(element, "upperBound"));
  // The bounds are compared when both are given. Equal bounds such as 3 and 3 pass; 5 and 3 give 5
  // > 3 and are refused.
  if (c.lower && c.upper && *c.lower > *c.upper) {
    return err(unsupported(fmt::format("<controlled var=\"{}\"> has lowerBound={} > upperBound={}",
                                       c.var, num(*c.lower), num(*c.upper))));
  }
  task.controlled.push_back(std::move(c));
  return kivo_core::Ok{};
}

// Two passes: the first checks the child names, the second reads the paths. A foreign child is
// thus refused before a path is appended. A missing name found in the second pass can leave
// earlier paths in the list, but read_task then returns the error instead of the task.
Result<void, ParseError> read_control_vars(Node element, Task& task) {
  const std::vector<Node> kids = element.element_children();
  std::string scratch;
  for (const Node child : kids) {
    if (child.norm_name() != "var") {
      return err(unsupported(fmt::format(
          "<{}> is not a valid child of <controlVars> (expected <var name=\"…\">)",
          child.local_name())));
    }
  }
  for (const Node var : kids) {
    const std::optional<std::string_view> name = attr(var, "name");
    if (!name) {
      return err(missing_attr("<controlVars><var>", "name",
                              "a manipulated input without a path cannot be controlled", var));
    }
    // Appending lets several <controlVars> elements add up: u and an empty name from the first and
    // w from the second give three entries in document order.
    task.control_vars.emplace_back(*name);
  }
  return kivo_core::Ok{};
}

// Starts from a fresh record, so a later <mpc> does not merge with an earlier one: N="5" followed
// by an element with just dt="0.5" ends as N=1, dt=0.5.
Result<void, ParseError> read_mpc(Node element, Task& task) {
  MpcSpec settings;
  KIVO_TRY_ASSIGN(const std::optional<uint64_t> horizon, values::optional_usize(element, "N"));
  // Ranges are not judged here: N="0" and dt="-2" are stored as written.
  settings.horizon = horizon.value_or(1);
  KIVO_TRY_ASSIGN(const std::optional<double> dt, values::optional_num(element, "dt"));
  settings.dt = dt.value_or(1.0);
  if (const std::optional<std::string_view> mode = attr(element, "mode")) {
    if (*mode == "linear") {
      settings.mode = MpcMode::Linear;
    } else if (*mode == "nmpc") {
      settings.mode = MpcMode::Nmpc;
    } else {
      return err(unsupported(fmt::format(
          "<mpc mode=\"{}\"> is not a recognised cost family (linear|nmpc)", *mode)));
    }
  }
  // The pointers lead into the local settings, so the loop writes straight into the record that is
  // stored at the end, and one check serves the three weights.
  const std::pair<std::string_view, double*> weights[] = {
      {"rho", &settings.rho}, {"wOver", &settings.w_over}, {"wUnder", &settings.w_under}};
  for (const auto& [name, field] : weights) {
    KIVO_TRY_ASSIGN(const std::optional<double> v, values::optional_num(element, name));
    // An absent weight keeps the record's default, shown as 1 in the tests.
    if (!v) continue;
    if (!finite_non_negative(*v)) {
      return err(unsupported(
          fmt::format("<mpc {}=\"{}\"> must be finite and ≥ 0", name, num(*v))));
    }
    *field = *v;
  }
  // Has to follow the loop, since it needs the final mode and weights. It looks at values and not
  // at presence: wOver="1" is fine in linear mode, while wOver="2" without a mode is refused
  // because the mode defaults to linear.
  if (settings.mode == MpcMode::Linear && (settings.w_over != 1.0 || settings.w_under != 1.0)) {
    return err(unsupported(fmt::format(
        "<mpc mode=\"linear\"> is symmetric (w⁺=w⁻=1); a non-unit wOver={} / wUnder={} requires "
        "mode=\"nmpc\"",
        num(settings.w_over), num(settings.w_under))));
  }
  task.mpc = settings;
  return kivo_core::Ok{};
}

}  // namespace kivo_syntax::tasks::control
