// Helpers of the task-section tests: read one task from a snippet and render
// the fields it set as one line, so tables can state exact results.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kivo_core/num_text.hpp"
#include "kivo_syntax/parser/errors.hpp"
#include "kivo_syntax/tasks/parse.hpp"
#include "kivo_syntax/tasks/task.hpp"

namespace kivo_syntax::tasks::test_support {

// Renders a parsed task as a single line of text that a test can compare with an exact string.
// read_one wraps a body and attributes in a one-task document, parses it and passes the task to
// dump. dump collects one entry for each printed field that is set, then joins the entries, so the
// text depends on the order of its checks. Vectors go through list and rows of numbers through
// row. No state is kept between calls.
inline std::string n(double v) { return kivo_core::number_text(v); }
// Dereferencing selects the double overload, so this does not call itself. An absent value prints
// as "-", which stays distinct from a present 0.
inline std::string n(const std::optional<double>& v) { return v ? n(*v) : "-"; }

// Values are parted by a space, while list parts its items by a comma, so nested rows stay
// readable: {{1, 2}, {3}} prints as "[[1 2], [3]]".
inline std::string row(const std::vector<double>& r) {
  std::string out = "[";
  for (size_t i = 0; i < r.size(); ++i) out += (i ? " " : "") + n(r[i]);
  return out + "]";
}

// `one` must return a std::string: the separator is a plain character pointer, and two of those
// cannot be added. An empty vector gives "[]".
template <class T, class F>
std::string list(const std::vector<T>& items, F&& one) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + one(items[i]);
  return out + "]";
}

// The fields of `t` that differ from a fresh Task, "; "-separated, in the
// order of the record.
inline std::string dump(const Task& t) {
  // Entries are gathered first and joined at the end, so no check has to know whether an earlier
  // field was printed.
  std::vector<std::string> f;
  if (!t.name.empty()) f.push_back("name=" + t.name);
  if (t.kind) f.push_back(fmt::format("kind={}", as_str(*t.kind)));
  if (t.target) f.push_back("target=" + *t.target);
  if (!t.description.empty()) f.push_back("description=" + t.description);
  if (t.steady) f.push_back("steady");
  if (t.identifiability) f.push_back("identifiability");
  if (t.tspan) f.push_back(fmt::format("tspan=({}, {})", n(t.tspan->from), n(t.tspan->to)));
  if (t.solver) f.push_back("solver=" + *t.solver);
  if (t.solver_steps) f.push_back(fmt::format("steps={}", *t.solver_steps));
  // Either vector being filled prints both, so a difference in their lengths shows up: one output
  // without any weight entry gives "outputs=[a]; weights=[]".
  if (!t.outputs.empty() || !t.output_weights.empty()) {
    f.push_back("outputs=" + list(t.outputs, [](const std::string& s) { return s; }));
    f.push_back("weights=" +
                list(t.output_weights, [](const std::optional<double>& w) { return n(w); }));
  }
  // The quotes around the source make an empty or blank-edged text visible in the result.
  if (!t.data.empty()) {
    f.push_back("data=" + list(t.data, [](const DataRef& d) {
                  return fmt::format("'{}' cols={} format={}", d.source,
                                     d.columns.value_or("-"), d.format.value_or("-"));
                }));
  }
  // Presence decides here, not content: samples without rows still print "x=[]; y=[]", unlike a
  // task with no samples. row can be passed by name because it has no overloads; n has two and
  // needs a lambda.
  if (t.samples) {
    f.push_back("x=" + list(t.samples->x_rows, row));
    f.push_back("y=" + list(t.samples->y_rows, row));
  }
  if (t.sampling_size) f.push_back(fmt::format("sampling={}", *t.sampling_size));
  if (t.surrogate) {
    f.push_back(fmt::format("surrogate=('{}', {})", t.surrogate->method, t.surrogate->degree));
  }
  if (!t.perturb.empty()) {
    f.push_back("perturb=" + list(t.perturb, [](const Perturbation& p) {
                  return fmt::format("'{}' {}", p.name, n(p.fraction));
                }));
  }
  if (!t.metrics.empty()) {
    f.push_back("metrics=" + list(t.metrics, [](const std::string& s) { return "'" + s + "'"; }));
  }
  if (!t.estimates.empty()) {
    f.push_back("estimates=" + list(t.estimates, [](const EstimateRef& e) {
                  return fmt::format("{} init={} [{}, {}] w={}", e.name, n(e.initial),
                                     n(e.lower), n(e.upper), n(e.weight));
                }));
  }
  if (!t.decisions.empty()) {
    f.push_back("decisions=" + list(t.decisions, [](const DecisionRef& d) {
                  return fmt::format("'{}' rate={} [{}, {}]", d.name, n(d.rate), n(d.lower),
                                     n(d.upper));
                }));
  }
  if (t.objective) f.push_back("objective='" + *t.objective + "'");
  if (t.maximize) f.push_back("maximize");
  if (!t.constraints.empty()) {
    f.push_back("constraints=" +
                list(t.constraints, [](const std::string& s) { return "'" + s + "'"; }));
  }
  if (!t.hyper_params.empty()) {
    f.push_back("hyper=" + list(t.hyper_params, [](const HyperParam& p) {
                  return fmt::format("'{}'='{}'", p.name, p.value);
                }));
  }
  if (!t.initial_state.empty()) {
    f.push_back("initial=" + list(t.initial_state, [](const InitialStateRef& s) {
                  return fmt::format("{}={}", s.var, n(s.value));
                }));
  }
  // Once a controller is present, each of these settings prints whether or not the snippet gave
  // it, so an expected text also pins the defaults.
  if (t.controller) {
    const ControllerSpec& c = *t.controller;
    f.push_back(fmt::format(
        "controller={} kp={} ki={} kd={} ts={} b={} tauD={} on={} aw={} bumpless={} tt={}",
        as_str(c.family), n(c.kp), n(c.ki), n(c.kd), n(c.sample_time), n(c.setpoint_weight),
        n(c.tau_d), c.derivative_on_measurement ? "measurement" : "error", as_str(c.anti_windup),
        c.bumpless, n(c.tracking_time)));
  }
  if (!t.controlled.empty()) {
    f.push_back("controlled=" + list(t.controlled, [](const ControlledRef& c) {
                  return fmt::format("'{}' sp={} tol={} [{}, {}]", c.var, n(c.setpoint),
                                     n(c.tolerance), n(c.lower), n(c.upper));
                }));
  }
  if (!t.control_vars.empty()) {
    f.push_back("control_vars=" +
                list(t.control_vars, [](const std::string& s) { return "'" + s + "'"; }));
  }
  if (t.mpc) {
    const MpcSpec& m = *t.mpc;
    // As with the controller, the whole record prints, so a changed default alters the expected
    // text.
    f.push_back(fmt::format("mpc N={} dt={} mode={} rho={} w+={} w-={}", m.horizon, n(m.dt),
                            as_str(m.mode), n(m.rho), n(m.w_over), n(m.w_under)));
  }
  // With no entries the result is the empty string, meaning that none of the fields checked above
  // was set.
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) out += (i ? "; " : "") + f[i];
  return out;
}

// Reads `<computeTasks><task ATTRS>BODY</task></computeTasks>`: the dump of
// the one task, or "error: " and the refusal's display text.
inline std::string read_one(std::string_view body, std::string_view attrs = "") {
  // Both texts go in unescaped, so callers write raw XML. The space is added only for non-empty
  // attributes: `a="1"` with an empty body gives `<task a="1"></task>`.
  const std::string doc = fmt::format("<computeTasks><task{}{}>{}</task></computeTasks>",
                                      attrs.empty() ? "" : " ", attrs, body);
  auto r = parse::parse_tasks(doc);
  if (!r.ok()) return "error: " + parser::errors::to_text(r.error());
  // The count is checked before front(), which is undefined on an empty vector. Any count but one
  // comes back as text such as "0 tasks", so the comparison fails with a readable value.
  if (r->tasks.size() != 1) return fmt::format("{} tasks", r->tasks.size());
  return dump(r->tasks.front());
}

}  // namespace kivo_syntax::tasks::test_support
