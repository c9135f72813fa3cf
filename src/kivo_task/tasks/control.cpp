#include "kivo_task/tasks/control.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kivo_core/num_text.hpp"
#include "kivo_flat/flat/paths.hpp"
#include "kivo_task/tasks/binding.hpp"

namespace kivo_task::tasks::control {

namespace {

using kivo_core::err;
using kivo_core::number_text;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr uint64_t kStepsPerInterval = 5;
constexpr uint64_t kDefaultIters = 20;
constexpr uint64_t kMaxIters = 10000;
constexpr uint64_t kMaxDecisionValues = 1000;

std::string num(double v) { return number_text(v); }

TaskError invalid(const std::string& name, std::string_view field, std::string reason) {
  return TaskError::InvalidField{name, "control", field, std::move(reason)};
}

// `outer` with the context lines of the error it wraps.
TaskError wrapped(TaskError outer, const TaskError& inner) {
  outer.context = inner.context;
  return outer;
}

TaskError missing(const std::string& name, std::string_view field) {
  return TaskError::MissingField{name, "control", field};
}

std::optional<kivo_core::SymId> lookup_dotted(const Flat& flat, const std::string& name) {
  const std::vector<std::string> path = kivo_flat::flat::paths::split_dots(name);
  return flat.symbols.lookup(std::span<const std::string>(path));
}

std::optional<uint64_t> var_column(const Flat& flat, const std::string& name) {
  for (size_t i = 0; i < flat.vars.size(); ++i)
    if (flat.symbols.dotted(flat.vars[i].sym) == name) return static_cast<uint64_t>(i);
  return std::nullopt;
}

// The input's current parameter value, or the two refusals by name.
kivo_core::Result<double, TaskError> input_value(const BoundTask& bound, const std::string& input) {
  const std::string& task = bound.task.name;
  const auto sym = lookup_dotted(bound.flat, input);
  if (!sym) return err(invalid(task, "controlVars", fmt::format("input `{}` is not in the symbol table", input)));
  const double* v = bound.flat.params.get(*sym);
  if (v == nullptr) return err(invalid(task, "controlVars", fmt::format("input `{}` is not a Flat parameter", input)));
  return *v;
}

std::string bound_inversion(std::string_view name, double lo, double hi) {
  return fmt::format("actuator bound inversion on '{}': lo={} > hi={}", name, num(lo), num(hi));
}

// The PID path.
kivo_core::Result<ControlResult, TaskError> run_pid(const BoundTask& bound) {
  const Task& task = bound.task;
  const std::string& name = task.name;
  const auto& ctl = *task.controller;
  std::optional<double> ts = ctl.sample_time;
  if (!ts && task.mpc) ts = task.mpc->dt;
  if (!ts) return err(missing(name, "controller.sampleTime"));
  if (!(std::isfinite(*ts) && *ts > 0))
    return err(invalid(name, "controller.sampleTime",
                       fmt::format("sample time must be finite and > 0 (got {})", num(*ts))));
  if (task.control_vars.size() >= 2)
    return err(invalid(name, "controlVars",
                       fmt::format("a PID task has one manipulated input; got {} — multi-loop PID is not inferred "
                                   "from a multi-input list",
                                   task.control_vars.size())));
  std::string input;
  if (task.control_vars.size() == 1) {
    input = task.control_vars[0];
  } else if (!task.estimates.empty()) {
    input = task.estimates[0].name;
  } else {
    return err(missing(name, "estimate"));
  }
  if (!task.outputs.empty())
    return err(invalid(name, "controlled",
                       "<output>/<outputList> does not carry a setpoint; a PID task takes its target from "
                       "<controlled var=… setpoint=…>"));
  if (task.controlled.empty())
    return err(invalid(name, "controlled",
                       "a PID task needs exactly one <controlled var=… setpoint=…>; the legacy "
                       "<controller><setpoint> metadata is not a control target"));
  if (task.controlled.size() >= 2)
    return err(invalid(name, "controlled",
                       fmt::format("a PID task has one controlled output; got {} — declare separate tasks for "
                                   "separate loops",
                                   task.controlled.size())));
  const auto& target = task.controlled[0];
  optimize::mpc::PidConfig config;
  if (!task.decisions.empty()) {
    const auto& d = task.decisions[0];
    if (d.lower > d.upper) return err(invalid(name, "decision[0]", bound_inversion(d.name, d.lower, d.upper)));
    config.lo = d.lower;
    config.hi = d.upper;
    config.rate = d.rate;
  }
  KIVO_TRY(input_value(bound, input));
  KIVO_TRY_ASSIGN(const uint64_t n, control_iters(task, *ts));
  config.kp = ctl.kp;
  config.ki = ctl.ki;
  config.kd = ctl.kd;
  config.setpoint_weight = ctl.setpoint_weight;
  config.tau_d = ctl.tau_d;
  config.tracking_time = ctl.tracking_time;
  config.derivative_on_measurement = ctl.derivative_on_measurement;
  config.bumpless = ctl.bumpless;
  config.anti_windup = ctl.anti_windup;
  auto loop = optimize::mpc::pid_closed_loop(bound.flat, input, target.var, target.setpoint, *ts, n,
                                             kStepsPerInterval, config);
  if (!loop) return err(invalid(name, "controller", "PID loop failed: " + loop.error().debug()));
  ControlResult out;
  out.inputs = std::move(loop->first);
  for (const auto& row : out.inputs) out.u.push_back(row.at(0));
  out.x = std::move(loop->second);
  return out;
}

// Everything the three predictive paths share.
struct Prepared {
  uint64_t horizon = 1;
  double dt = 1.0;
  std::vector<std::string> inputs;
  std::vector<MpcControlled> targets;
  std::vector<Box> boxes;
  std::vector<std::optional<double>> rates;
  std::vector<double> u0;
};

std::string rate_reason(std::string_view name, double rate) {
  return fmt::format("invalid actuator rate on '{}': must be finite and >= 0 (got {})", name, num(rate));
}

kivo_core::Result<Prepared, TaskError> prepare(const BoundTask& bound) {
  const Task& task = bound.task;
  const std::string& name = task.name;
  if (!task.mpc) return err(missing(name, "mpc"));
  Prepared p;
  p.horizon = task.mpc->horizon;
  p.dt = task.mpc->dt;
  if (p.horizon == 0) return err(invalid(name, "mpc", "horizon N must be > 0"));
  // An infinite interval is no interval: refused with the same text.
  if (!(p.dt > 0) || std::isinf(p.dt))
    return err(invalid(name, "mpc", fmt::format("dt must be > 0 (got dt={})", num(p.dt))));
  if (task.estimates.empty()) return err(missing(name, "estimate"));
  p.inputs = task.control_vars.empty() ? std::vector<std::string>{task.estimates[0].name} : task.control_vars;
  const uint64_t m = p.inputs.size();
  const uint64_t decisions =
      p.horizon > std::numeric_limits<uint64_t>::max() / m ? std::numeric_limits<uint64_t>::max() : p.horizon * m;
  if (decisions > kMaxDecisionValues)
    return err(invalid(name, "mpc",
                       fmt::format("horizon N={} with {} manipulated input(s) exceeds the ceiling of 1000 decision "
                                   "values (check <mpc N>)",
                                   p.horizon, m)));

  if (!task.controlled.empty() && !task.outputs.empty())
    return err(invalid(name, "controlled",
                       "<controlled> and <output>/<outputList> both declare the controlled outputs; use one spelling"));
  if (!task.controlled.empty()) {
    for (const auto& c : task.controlled) {
      if (!std::isfinite(c.setpoint))
        return err(invalid(name, "controlled", fmt::format("non-finite setpoint on '{}': {}", c.var, num(c.setpoint))));
      if (!(std::isfinite(c.tolerance) && c.tolerance > 0))
        return err(invalid(name, "controlled",
                           fmt::format("tolerance on '{}' must be positive finite (got {})", c.var, num(c.tolerance))));
      if (c.lower && !std::isfinite(*c.lower))
        return err(invalid(name, "controlled", fmt::format("non-finite lowerBound on '{}': {}", c.var, num(*c.lower))));
      if (c.upper && !std::isfinite(*c.upper))
        return err(invalid(name, "controlled", fmt::format("non-finite upperBound on '{}': {}", c.var, num(*c.upper))));
      if (c.lower && c.upper && *c.lower > *c.upper)
        return err(invalid(name, "controlled",
                           fmt::format("infeasible output bounds on '{}': lowerBound={} > upperBound={}", c.var,
                                       num(*c.lower), num(*c.upper))));
      p.targets.push_back(MpcControlled{c.var, c.setpoint, 1.0 / (c.tolerance * c.tolerance), c.lower, c.upper});
    }
  } else {
    KIVO_TRY_ASSIGN(std::string out, selected_output(bound, "control", p.inputs));
    p.targets.push_back(MpcControlled{std::move(out), task.estimates[0].initial, 1.0, std::nullopt, std::nullopt});
  }

  p.boxes.assign(m, Box{});
  p.rates.assign(m, std::nullopt);
  const auto check_decision = [&](std::string_view field, const kivo_syntax::tasks::DecisionRef& d)
      -> std::optional<TaskError> {
    if (std::isnan(d.lower) || std::isnan(d.upper) || d.lower > d.upper)
      return invalid(name, field, bound_inversion(d.name, d.lower, d.upper));
    if (d.rate && !(std::isfinite(*d.rate) && *d.rate >= 0)) return invalid(name, field, rate_reason(d.name, *d.rate));
    return std::nullopt;
  };
  if (m == 1) {
    if (!task.decisions.empty()) {
      const auto& d = task.decisions[0];
      if (auto e = check_decision("decision[0]", d)) return err(std::move(*e));
      p.boxes[0] = Box{d.lower, d.upper};
      p.rates[0] = d.rate;
    }
  } else {
    for (const auto& d : task.decisions) {
      const auto at = std::find(p.inputs.begin(), p.inputs.end(), d.name);
      if (at == p.inputs.end())
        return err(invalid(name, "decision",
                           fmt::format("<decision name=\"{}\"> does not match any <controlVars> input", d.name)));
      if (auto e = check_decision("decision", d)) return err(std::move(*e));
      const size_t i = static_cast<size_t>(at - p.inputs.begin());
      p.boxes[i] = Box{d.lower, d.upper};
      p.rates[i] = d.rate;
    }
  }
  for (const std::string& input : p.inputs) {
    KIVO_TRY_ASSIGN(const double v, input_value(bound, input));
    p.u0.push_back(v);
  }
  for (size_t i = 0; i < m; ++i) {
    if (!p.rates[i] || *p.rates[i] != 0.0) continue;
    const double lo = p.boxes[i].lo, hi = p.boxes[i].hi;
    double lower = std::max(lo, p.u0[i]), upper = std::min(hi, p.u0[i]);
    if (std::isnan(lower)) lower = lo;
    if (std::isnan(upper)) upper = hi;
    if (lower > upper + 1e-12)
      return err(invalid(name, "decision",
                         fmt::format("infeasible actuator constraints on '{}': initial value {} is outside [{}, {}] "
                                     "with rate=0",
                                     p.inputs[i], num(p.u0[i]), num(lo), num(hi))));
  }
  return p;
}

bool all_finite(const std::vector<std::vector<double>>& rows) {
  for (const auto& row : rows)
    for (const double v : row)
      if (!std::isfinite(v)) return false;
  return true;
}

kivo_core::Result<std::vector<uint64_t>, TaskError> target_columns(const BoundTask& bound,
                                                                   std::span<const MpcControlled> targets) {
  std::vector<uint64_t> cols;
  for (const auto& t : targets) {
    const auto col = var_column(bound.flat, t.name);
    if (!col)
      return err(invalid(bound.task.name, "controlled",
                         fmt::format("controlled output '{}' is not in the flat model", t.name)));
    cols.push_back(*col);
  }
  return cols;
}

kivo_core::Result<ControlResult, TaskError> run_nmpc(const BoundTask& bound, const Prepared& p) {
  const Task& task = bound.task;
  const std::string& name = task.name;
  const double rho = task.mpc->rho;
  KIVO_TRY_ASSIGN(const uint64_t n, control_iters(task, p.dt));
  const bool single = p.inputs.size() == 1 && p.targets.size() == 1 && !p.targets[0].lower && !p.targets[0].upper;
  ControlResult out;
  if (single) {
    const MpcControlled& t = p.targets[0];
    const auto [w_over, w_under] = single_output_weights(t.weight, task.mpc->w_over, task.mpc->w_under);
    auto r = receding(bound.flat, p.inputs[0], t.name, t.setpoint, p.horizon, p.dt, n, p.boxes[0].lo, p.boxes[0].hi,
                      p.rates[0], rho, w_over, w_under);
    if (!r) return err(wrapped(invalid(name, "mpc", "constrained receding horizon failed: " + r.error().debug()), r.error()));
    KIVO_TRY_ASSIGN(const auto cols, target_columns(bound, p.targets));
    out.u = r->u;
    out.x.push_back({bound.flat.vars[cols[0]].start});
    for (const double y : r->y) out.x.push_back({y});
    for (const double u : r->u) out.inputs.push_back({u});
    if (!all_finite(out.inputs))
      return err(invalid(name, "u", "constrained MPC produced a non-finite u (NaN/inf); no silent approximation"));
    return out;
  }
  auto r = nmpc_solve_multi(bound.flat, p.inputs, p.boxes, p.rates, p.targets, p.horizon, p.dt, kStepsPerInterval, n,
                            task.mpc->w_over, task.mpc->w_under, rho);
  if (!r)
    return err(
        wrapped(invalid(name, "mpc", "constrained MIMO receding horizon failed: " + r.error().debug()), r.error()));
  KIVO_TRY_ASSIGN(const auto cols, target_columns(bound, p.targets));
  std::vector<double> row0;
  for (const uint64_t c : cols) row0.push_back(bound.flat.vars[c].start);
  out.x.push_back(std::move(row0));
  for (auto& y : r->y) out.x.push_back(std::move(y));
  out.inputs = std::move(r->u);
  for (const auto& row : out.inputs) out.u.push_back(row.empty() ? std::numeric_limits<double>::quiet_NaN() : row[0]);
  if (!all_finite(out.inputs))
    return err(invalid(name, "u", "constrained MIMO NMPC produced a non-finite u (NaN/inf); no silent approximation"));
  return out;
}

kivo_core::Result<ControlResult, TaskError> run_linear(const BoundTask& bound, const Prepared& p) {
  const std::string& name = bound.task.name;
  KIVO_TRY_ASSIGN(const uint64_t n, control_iters(bound.task, p.dt));
  auto r = optimize::mpc::mpc_multi_with_declines(bound.flat, p.inputs, p.boxes, p.rates, p.targets, p.horizon, p.dt,
                                                  kStepsPerInterval, n);
  if (!r) return err(invalid(name, "mpc", "optimize::mpc_multi failed: " + r.error().debug()));
  bool limited = false;
  for (size_t i = 0; i < p.inputs.size(); ++i)
    limited = limited || std::isfinite(p.boxes[i].lo) || std::isfinite(p.boxes[i].hi) || p.rates[i].has_value();
  if (limited) {
    std::vector<double> prev = p.u0;
    for (auto& row : r->u_rows) {
      for (size_t i = 0; i < row.size() && i < p.inputs.size(); ++i) {
        const Box& b = p.boxes[i];
        double v = std::min(b.hi, std::max(b.lo, row[i]));
        // A corridor around a previous value that is not finite is skipped.
        if (p.rates[i] && std::isfinite(prev[i]))
          v = std::min(b.hi, std::max(b.lo, std::clamp(v, prev[i] - *p.rates[i], prev[i] + *p.rates[i])));
        row[i] = v;
        prev[i] = v;
      }
    }
    std::vector<std::string> outputs;
    for (const auto& t : p.targets) outputs.push_back(t.name);
    auto replay =
        optimize::mpc::replay_outputs_multi(bound.flat, p.inputs, outputs, p.dt, r->u_rows, kStepsPerInterval);
    if (!replay)
      return err(invalid(name, "decision", "replaying the clamped input failed: " + replay.error().debug()));
    r->y_rows = std::move(replay).value();
  }
  if (!all_finite(r->u_rows))
    return err(invalid(name, "u", "optimize::mpc produced a non-finite u (NaN/inf); no silent approximation"));
  ControlResult out;
  out.inputs = std::move(r->u_rows);
  for (const auto& row : out.inputs) out.u.push_back(row.at(0));
  out.x = std::move(r->y_rows);
  return out;
}

}  // namespace

std::pair<double, double> single_output_weights(double weight, double w_over, double w_under) {
  const double over = weight * w_over, under = weight * w_under;
  if (std::abs(over - under) < 1e-12) return {1.0, 1.0};
  return {over, under};
}

kivo_core::Result<uint64_t, TaskError> control_iters(const Task& task, double dt) {
  if (!task.tspan) return kDefaultIters;
  const double from = task.tspan->from, to = task.tspan->to;
  const auto bad = [&](std::string reason) { return err(invalid(task.name, "tspan", std::move(reason))); };
  if (!std::isfinite(from) || !std::isfinite(to))
    return bad(fmt::format("tspan must be finite (got from={}, to={})", num(from), num(to)));
  if (from != 0.0)
    return bad(fmt::format(
        "control rollout starts at the declared initial state (t=0); <tspan from> must be 0 (got from={})", num(from)));
  if (from >= to) return bad(fmt::format("tspan must have to > from (got from={}, to={})", num(from), num(to)));
  const double duration = to - from;
  const double n = duration / dt;
  const double r = std::round(n);
  if (!std::isfinite(r) || std::abs(n - r) > std::max(std::abs(n), 1.0) * 1e-9)
    return bad(fmt::format("tspan duration {} is not an integer multiple of dt={}", num(duration), num(dt)));
  if (r < 1) return bad(fmt::format("tspan duration {} is shorter than one dt={}", num(duration), num(dt)));
  if (r > static_cast<double>(kMaxIters))
    return bad(fmt::format("tspan/dt requests {} receding steps; the ceiling is {} (check <tspan to> and <mpc dt>)",
                           num(r), kMaxIters));
  return static_cast<uint64_t>(r);
}

kivo_core::Result<ControlResult, TaskError> run_control(const BoundTask& bound) {
  if (bound.task.controller) return run_pid(bound);
  KIVO_TRY_ASSIGN(const Prepared p, prepare(bound));
  if (bound.task.mpc->mode == kivo_syntax::tasks::MpcMode::Nmpc) return run_nmpc(bound, p);
  return run_linear(bound, p);
}

double tracking_cost(std::span<const double> y, std::span<const double> u, double u_prev, double setpoint,
                     double w_over, double w_under, double rho) {
  double sum = 0.0;
  for (size_t k = 0; k < y.size(); ++k) {
    const double e = y[k] - setpoint;
    const double w = e >= 0 ? w_over : w_under;
    const double d = u[k] - (k == 0 ? u_prev : u[k - 1]);
    sum = (sum + w * e * e) + rho * d * d;
  }
  return sum;
}

kivo_core::Result<MpcSolveResult, TaskError> receding(const Flat& flat, const std::string& input,
                                                      const std::string& output, double setpoint, uint64_t horizon,
                                                      double dt, uint64_t iters, double u_lo, double u_hi,
                                                      std::optional<double> rate, double rho, double w_over,
                                                      double w_under) {
  const auto bad = [](std::string_view field, std::string reason) {
    return err(TaskError::InvalidField{"<mpc_solve>", "control", field, std::move(reason)});
  };
  const auto nonneg = [](double v) { return std::isfinite(v) && v >= 0; };
  if (!(dt > 0)) return bad("mpc", fmt::format("dt must be > 0 (got dt={})", num(dt)));
  if (iters == 0) return bad("mpc", "iters must be > 0");
  if (!std::isfinite(u_lo) || !std::isfinite(u_hi))
    return bad("bounds", fmt::format("bounds are non-finite (u_lo={}, u_hi={})", num(u_lo), num(u_hi)));
  if (u_hi < u_lo) return bad("bounds", fmt::format("actuator bound inversion: u_lo={} > u_hi={}", num(u_lo), num(u_hi)));
  if (!nonneg(rho)) return bad("bounds", fmt::format("input-difference weight ρ={} must be finite and ≥ 0", num(rho)));
  if (!nonneg(w_over) || !nonneg(w_under))
    return bad("bounds",
               fmt::format("tracking weights (w⁺={}, w⁻={}) must be finite and ≥ 0", num(w_over), num(w_under)));
  if (rate && !nonneg(*rate)) return bad("bounds", fmt::format("actuator rate r={} must be finite and ≥ 0", num(*rate)));
  if (!std::isfinite(setpoint)) return bad("setpoint", fmt::format("setpoint is non-finite ({})", num(setpoint)));
  const auto sym = lookup_dotted(flat, input);
  if (!sym) return bad("input", fmt::format("input path '{}' not in Flat", input));
  const auto col = var_column(flat, output);
  if (!col) return bad("output", fmt::format("output path '{}' not in Flat", output));

  const tasks::mpc::HorizonCost cost = [&](std::span<const double> v, const std::vector<double>& x, double t,
                                           double u_prev) {
    const auto roll = tasks::mpc::horizon_rollout(flat, *sym, v, t, dt, kStepsPerInterval, x, *col);
    if (!roll) return kInf;
    return tracking_cost(roll->outputs, v, u_prev, setpoint, w_over, w_under, rho);
  };
  KIVO_TRY_ASSIGN(MpcSolveResult r, tasks::mpc::receding_horizon(flat, *sym, *col, horizon, dt, kStepsPerInterval,
                                                                 iters, u_lo, u_hi, rate, 200, cost));
  for (const double u : r.u)
    if (!std::isfinite(u) || u < u_lo - 1e-9 || u > u_hi + 1e-9)
      return err(TaskError::NotConverged{"<mpc_solve>", "control", u});
  return r;
}

double tracking_cost_multi(const std::vector<std::vector<double>>& rows, std::span<const double> z,
                           std::span<const double> u_prev, std::span<const OutputTarget> targets, double w_over,
                           double w_under, double rho) {
  const size_t m = u_prev.size();
  double sum = 0.0;
  const auto pos = [](double v) { return v > 0 ? v : 0.0; };  // NaN counts as 0
  for (size_t k = 0; k < rows.size(); ++k) {
    const auto& row = rows[k];
    for (size_t i = 0; i < std::min(row.size(), targets.size()); ++i) {
      const OutputTarget& t = targets[i];
      const double y = row[i], d = y - t.setpoint;
      sum += (d >= 0 ? w_over : w_under) * t.weight * d * d;
      if (t.lower) {
        const double g = pos(*t.lower - y);
        sum += 1e6 * g * g;
      }
      if (t.upper) {
        const double g = pos(y - *t.upper);
        sum += 1e6 * g * g;
      }
    }
    for (size_t j = 0; j < m; ++j) {
      const double prev = k == 0 ? u_prev[j] : z[(k - 1) * m + j];
      const double d = z[k * m + j] - prev;
      sum += rho * d * d;
    }
  }
  return sum;
}

kivo_core::Result<NmpcMultiResult, TaskError> nmpc_solve_multi(
    const Flat& flat, std::span<const std::string> inputs, std::span<const Box> boxes,
    std::span<const std::optional<double>> rates, std::span<const MpcControlled> controlled, uint64_t n, double dt,
    uint64_t steps_per_interval, uint64_t iters, double w_over, double w_under, double rho) {
  const auto bad = [](std::string_view field, std::string reason) {
    return err(TaskError::InvalidField{"<nmpc_solve_multi>", "control", field, std::move(reason)});
  };
  const auto nonneg = [](double v) { return std::isfinite(v) && v >= 0; };
  const size_t m = inputs.size();
  if (m == 0) return bad("controlVars", "at least one manipulated input is required");
  if (controlled.empty()) return bad("controlled", "at least one controlled output is required");
  if (boxes.size() != m || rates.size() != m)
    return bad("decision", fmt::format("input/bound length mismatch: inputs={}, boxes={}, rates={}", m, boxes.size(),
                                       rates.size()));
  if (steps_per_interval == 0 || n == 0 || !(dt > 0) || iters == 0)
    return bad("mpc", "n, dt, iters, steps_per_interval must all be > 0");
  for (size_t j = 0; j < m; ++j) {
    const Box& b = boxes[j];
    if (!std::isfinite(b.lo) || !std::isfinite(b.hi) || b.lo > b.hi)
      return bad("bounds", fmt::format("invalid actuator box on '{}': [{}, {}]", inputs[j], num(b.lo), num(b.hi)));
    if (rates[j] && !nonneg(*rates[j]))
      return bad("bounds",
                 fmt::format("actuator rate on '{}' must be finite and >= 0 (got {})", inputs[j], num(*rates[j])));
  }
  if (!nonneg(rho)) return bad("bounds", fmt::format("rho={} must be finite and >= 0", num(rho)));
  if (!nonneg(w_over) || !nonneg(w_under))
    return bad("bounds",
               fmt::format("tracking weights ({}, {}) must be finite and >= 0", num(w_over), num(w_under)));
  std::vector<kivo_core::SymId> syms;
  for (const std::string& input : inputs) {
    const auto sym = lookup_dotted(flat, input);
    if (!sym) return bad("input", fmt::format("input path '{}' not in Flat", input));
    syms.push_back(*sym);
  }
  std::vector<uint64_t> cols;
  std::vector<OutputTarget> targets;
  for (const MpcControlled& c : controlled) {
    if (!std::isfinite(c.setpoint) || !nonneg(c.weight))
      return bad("controlled", fmt::format("invalid setpoint/weight on '{}': sp={}, weight={}", c.name,
                                           num(c.setpoint), num(c.weight)));
    if (c.lower && c.upper && (!std::isfinite(*c.lower) || !std::isfinite(*c.upper) || *c.lower > *c.upper))
      return bad("controlled",
                 fmt::format("invalid output bounds on '{}': [{}, {}]", c.name, num(*c.lower), num(*c.upper)));
    if ((c.lower.has_value() != c.upper.has_value()) && !std::isfinite(c.lower ? *c.lower : *c.upper))
      return bad("controlled", fmt::format("non-finite output bound on '{}'", c.name));
    const auto col = var_column(flat, c.name);
    if (!col) return bad("controlled", fmt::format("output path '{}' not in Flat", c.name));
    cols.push_back(*col);
    targets.push_back(OutputTarget{c.lower, c.setpoint, c.weight, c.upper});
  }
  const uint64_t nm = n > std::numeric_limits<uint64_t>::max() / (200 * m) ? std::numeric_limits<uint64_t>::max()
                                                                           : 200 * n * m;
  const uint64_t budget = std::min<uint64_t>(std::max<uint64_t>(nm, 200), 2400);
  const tasks::mpc::MultiObjective objective = [&](std::span<const double> z, double t, const std::vector<double>& x,
                                                   std::span<const double> u_prev) {
    const auto roll = tasks::mpc::horizon_rollout_multi(flat, syms, z, t, dt, steps_per_interval, x, cols);
    if (!roll) return kInf;
    return tracking_cost_multi(roll->rows, z, u_prev, targets, w_over, w_under, rho);
  };
  KIVO_TRY_ASSIGN(NmpcMultiResult r, tasks::mpc::receding_horizon_multi(flat, syms, cols, n, dt, steps_per_interval,
                                                                        iters, boxes, rates, budget, objective));
  for (const auto& row : r.u)
    for (size_t j = 0; j < std::min(m, row.size()); ++j)
      if (!std::isfinite(row[j]) || row[j] < boxes[j].lo - 1e-9 || row[j] > boxes[j].hi + 1e-9)
        return err(TaskError::NotConverged{fmt::format("<nmpc_solve_multi:{}>", inputs[j]), "control", row[j]});
  return r;
}

}  // namespace kivo_task::tasks::control
