#include "kivo_task/tasks/estimation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "kivo_core/num_format.hpp"
#include "kivo_core/num_text.hpp"
#include "kivo_core/sink.hpp"
#include "kivo_solve/solve/steady.hpp"
#include "kivo_task/tasks/binding.hpp"
#include "kivo_task/tasks/table.hpp"

namespace kivo_task::tasks::estimation {

namespace {

using kivo_core::err;
using kivo_core::number_text;
using kivo_core::Result;

constexpr std::string_view kKind = "estimation";
constexpr uint64_t kDefaultSteps = 50;
constexpr size_t kStarts = 3;

TaskError invalid(const std::string& task, std::string_view field, std::string reason) {
  return TaskError::InvalidField{task, kKind, field, std::move(reason)};
}

Result<std::vector<Observation>, TaskError> observations_of(const Task& task) {
  std::vector<Observation> out;
  if (!task.samples) {
    if (task.data.empty()) return err(TaskError::MissingField{task.name, kKind, "samples"});
    if (task.data.size() > 1) {
      return err(invalid(task.name, "data",
                         fmt::format("estimation accepts exactly one <data> source, got {}", task.data.size())));
    }
    const auto& ref = task.data.front();
    auto table = table::load_table(ref.source, ref.columns, ref.format);
    if (!table) return err(invalid(task.name, "data", fmt::format("external data source: {}", table.error().text())));
    out.reserve(table->rows.size());
    for (auto& row : table->rows) out.emplace_back(row.front(), std::vector<double>(row.begin() + 1, row.end()));
    return out;
  }
  if (!task.data.empty()) {
    return err(invalid(task.name, "data",
                       "both inline <samples> and an external <data> source are declared; declare exactly one — "
                       "the loader cannot know which is the observation set"));
  }
  const auto& s = *task.samples;
  if (s.y_rows.empty()) return err(invalid(task.name, "samples", "no y samples"));
  out.reserve(s.y_rows.size());
  for (size_t i = 0; i < s.y_rows.size(); ++i) {
    const bool has_x = i < s.x_rows.size() && !s.x_rows[i].empty();
    out.emplace_back(has_x ? s.x_rows[i].front() : static_cast<double>(i), s.y_rows[i]);
  }
  return out;
}

Result<std::vector<double>, TaskError> weights_of(const Task& task, size_t outputs) {
  const bool on_outputs = std::any_of(task.output_weights.begin(), task.output_weights.end(),
                                      [](const std::optional<double>& w) { return w.has_value(); });
  const bool on_estimates = std::any_of(task.estimates.begin(), task.estimates.end(),
                                        [](const auto& e) { return e.weight.has_value(); });
  if (on_outputs && on_estimates) {
    return err(invalid(task.name, "weight",
                       "both <outputList><var name weight> and <estimate weight> declare output weights; choose "
                       "exactly one source"));
  }
  std::vector<double> w;
  if (on_outputs) {
    if (task.output_weights.size() != outputs) {
      return err(invalid(task.name, "weight",
                         fmt::format("{} output(s) declared but {} <var> weight slot(s); #var weights must equal "
                                     "#outputs",
                                     outputs, task.output_weights.size())));
    }
    for (const auto& slot : task.output_weights) w.push_back(slot.value_or(1.0));
  } else if (on_estimates) {
    if (task.estimates.size() != outputs) {
      return err(invalid(task.name, "weight",
                         fmt::format("{} output(s) declared but {} <estimate weight> slot(s); #estimate weights must "
                                     "equal #outputs (declared in order)",
                                     outputs, task.estimates.size())));
    }
    for (const auto& e : task.estimates) w.push_back(e.weight.value_or(1.0));
  } else {
    w.assign(outputs, 1.0);
  }
  return w;
}

Result<std::optional<std::vector<double>>, TaskError> initial_state_of(const BoundTask& bound) {
  const Task& task = bound.task;
  if (!task.initial_state.empty() && task.steady) {
    return err(invalid(task.name, "initialState",
                       "both <initialState> and steady=\"true\" prescribe the rollout start; declare exactly one"));
  }
  if (!task.initial_state.empty()) {
    KIVO_TRY_ASSIGN(auto x0, resolve_initial_state(bound.flat, task.name, task.initial_state));
    return std::optional<std::vector<double>>(std::move(x0));
  }
  if (task.steady) {
    auto x = kivo_solve::solve::steady::solve_steady(bound.flat);
    if (!x) {
      return err(invalid(task.name, "steady",
                         fmt::format("steady=\"true\": solve_steady failed: {} (no fallback to the declared initial "
                                     "value — fix the model or drop steady=\"true\")",
                                     x.error().debug())));
    }
    return std::optional<std::vector<double>>(std::move(x).value());
  }
  return std::optional<std::vector<double>>();
}

Result<EstimationInputs, TaskError> assemble(const BoundTask& bound) {
  const Task& task = bound.task;
  EstimationInputs in;
  in.task = task.name;
  if (task.estimates.empty()) return err(TaskError::MissingField{task.name, kKind, "estimate"});
  for (const auto& e : task.estimates) in.params.emplace_back(e.name, e.initial, e.lower, e.upper);
  KIVO_TRY_ASSIGN(in.observations, observations_of(task));
  if (in.observations.size() < in.params.size()) {
    return err(invalid(task.name, "samples",
                       fmt::format("#samples ({}) < #params ({}): under-determined system (need n ≥ params + 1 for "
                                   "identification)",
                                   in.observations.size(), in.params.size())));
  }
  std::vector<std::string> names;
  for (const auto& e : task.estimates) names.push_back(e.name);
  KIVO_TRY_ASSIGN(in.outputs, selected_outputs(bound, kKind, names));
  const size_t columns = in.observations.front().second.size();
  if (in.outputs.size() != columns) {
    return err(invalid(task.name, "samples",
                       fmt::format("{} output(s) declared ({}) but each observation carries {} y-column(s); #outputs "
                                   "must equal the column count (declare one <outputList><var name=…/> per channel "
                                   "or drop the extra column)",
                                   in.outputs.size(), fmt::join(in.outputs, ", "), columns)));
  }
  KIVO_TRY_ASSIGN(in.weights, weights_of(task, in.outputs.size()));
  KIVO_TRY_ASSIGN(in.initial_state, initial_state_of(bound));
  return in;
}

// A start scaled by `factor`, then raised to its lower and lowered to its
// upper bound; a NaN product becomes the bound.
std::vector<ParamEntry> scaled(const std::vector<ParamEntry>& params, double factor) {
  std::vector<ParamEntry> out = params;
  for (auto& [name, start, lo, hi] : out) {
    double s = start * factor;
    if (lo && (std::isnan(s) || s < *lo)) s = *lo;
    if (hi && (std::isnan(s) || s > *hi)) s = *hi;
    start = s;
  }
  return out;
}

}  // namespace

double theta_spread(const std::vector<std::vector<double>>& thetas) {
  double spread = 0.0;
  if (thetas.empty()) return spread;
  const size_t n = thetas.front().size();
  for (size_t j = 0; j < n; ++j) {
    double lo = thetas.front()[j], hi = lo, sum = 0.0;
    for (const auto& t : thetas) {
      lo = std::min(lo, t[j]);
      hi = std::max(hi, t[j]);
      sum += t[j];
    }
    const double mean = sum / static_cast<double>(thetas.size());
    const double term = (hi - lo) / (std::fabs(mean) + 1.0);
    if (!std::isnan(term)) spread = std::max(spread, term);
  }
  return spread;
}

Result<std::vector<double>, TaskError> resolve_initial_state(const Flat& flat, const std::string& task,
                                                             const std::vector<InitialStateRef>& list) {
  std::vector<double> x(flat.vars.size());
  for (size_t i = 0; i < flat.vars.size(); ++i) x[i] = flat.vars[i].start;
  std::vector<bool> set(flat.vars.size(), false);
  for (const auto& entry : list) {
    const auto sym = flat.symbols.probe(entry.var);
    if (!sym) {
      return err(invalid(task, "initialState",
                         fmt::format("`{}` is not in the bound Flat; the initial-state path must name a variable "
                                     "exactly as it appears in the model (instance.path)",
                                     entry.var)));
    }
    size_t k = flat.vars.size();
    for (size_t i = 0; i < flat.vars.size() && k == flat.vars.size(); ++i) {
      if (flat.vars[i].sym == *sym) k = i;
    }
    if (k == flat.vars.size()) {
      return err(invalid(task, "initialState",
                         fmt::format("`{}` resolves to a symbol that is not in flat.vars (a parameter or a "
                                     "connection-only symbol); only state/algebraic variables can seed the rollout",
                                     entry.var)));
    }
    if (set[k]) {
      return err(invalid(task, "initialState",
                         fmt::format("`{}` is named more than once in <initialState>; duplicate paths make the "
                                     "effective value order-dependent",
                                     entry.var)));
    }
    set[k] = true;
    x[k] = entry.value;
  }
  return x;
}

Result<EstimationResult, TaskError> run_estimation(const BoundTask& bound) {
  KIVO_TRY_ASSIGN(const EstimationInputs in, assemble(bound));
  const uint64_t steps = bound.task.solver_steps.value_or(kDefaultSteps);
  auto fit = [&](const std::vector<ParamEntry>& params) {
    return kivo_task::optimize::fit::estimate_with_initial_state(bound.flat, params, in.outputs, in.weights,
                                                                 in.observations, steps, in.initial_state);
  };
  if (!bound.task.identifiability) {
    auto r = fit(in.params);
    if (!r) return err(invalid(in.task, "samples", fmt::format("optimize::estimate failed: {}", r.error().debug())));
    return EstimationResult{std::move(r->first), r->second};
  }

  const std::vector<ParamEntry> starts[kStarts] = {in.params, scaled(in.params, 1.1), scaled(in.params, 0.9)};
  EstimationResult first;
  EstimationDiagnostics diag;
  for (size_t s = 0; s < kStarts; ++s) {
    auto r = fit(starts[s]);
    if (!r) {
      return err(invalid(in.task, "identifiability",
                         fmt::format("multi-start identifiability fit failed: {}", r.error().debug())));
    }
    if (s == 0) first = EstimationResult{r->first, r->second};
    if (std::isfinite(r->second)) diag.thetas.push_back(std::move(r->first));
  }
  if (diag.thetas.size() < 2) {
    return err(invalid(in.task, "identifiability",
                       fmt::format("identifiability diagnostic needs ≥2 successful starts, got {} of {} (a start "
                                   "whose rollout diverges scores +∞ SSE); cannot compute a spread — fix the model "
                                   "or drop identifiability=\"true\"",
                                   diag.thetas.size(), kStarts)));
  }
  diag.theta_spread = theta_spread(diag.thetas);
  diag.identifiable = diag.theta_spread <= kSpreadThreshold;
  if (!diag.identifiable) {
    kivo_core::sink::line(fmt::format(
        "estimation '{}' (estimation): theta_spread={} > {} — parameters are NOT identifiable ({} of 3 starts "
        "succeeded); the fitted theta below is unchanged by the diagnostic",
        in.task, kivo_core::Sci{diag.theta_spread, 3}, kivo_core::Sci{kSpreadThreshold, 1}, diag.thetas.size()));
  }
  return first;
}

Result<std::pair<double, double>, TaskError> kalman_update(double x_prev, double p_prev, double y, double r) {
  auto bad = [](std::string reason) { return TaskError::InvalidField{"<kf>", kKind, "kf", std::move(reason)}; };
  const std::pair<const char*, double> inputs[] = {{"x_prev", x_prev}, {"p_prev", p_prev}, {"y", y}, {"r", r}};
  for (const auto& [name, v] : inputs) {
    if (!std::isfinite(v)) return err(bad(fmt::format("{} is non-finite ({})", name, number_text(v))));
  }
  if (p_prev < 0.0) {
    return err(bad(fmt::format("p_prev = {} < 0: prior variance must be ≥ 0", number_text(p_prev))));
  }
  if (r < 0.0) {
    return err(bad(fmt::format("r = {} < 0: measurement-noise variance must be ≥ 0", number_text(r))));
  }
  if (p_prev == 0.0 && r == 0.0) return err(bad("p_prev = 0 and r = 0: gain K = P/(P+R) is 0/0 (undefined)"));
  const double k = p_prev / (p_prev + r);
  return std::pair{(y - x_prev) * k + x_prev, (1.0 - k) * p_prev};
}

kivo_eval::registry::CallAnswer kf_step_builtin(std::span<const double> args) {
  if (args.size() != 4) return std::optional<double>();
  const double y = args[0], x_prev = args[1], p_prev = args[2];
  // The same measurement-noise variance as the derivative rule of KF_step,
  // so the value and its partials agree. A NaN half falls to the floor; the
  // update then reports the NaN prior variance.
  const double half = 0.5 * p_prev;
  const double r = half > 1e-12 ? half : 1e-12;
  auto u = kalman_update(x_prev, p_prev, y, r);
  if (!u) return err(fmt::format("KF_step: {}", u.error().get_if<TaskError::InvalidField>()->reason));
  return std::optional<double>(u->first);
}

void install_builtins() {
  static std::once_flag BUILTINS_INSTALLED;
  std::call_once(BUILTINS_INSTALLED, [] {
    kivo_eval::registry::register_builtin("KF_step", &kf_step_builtin);
    kivo_eval::registry::register_builtin("kf_step", &kf_step_builtin);
  });
}

}  // namespace kivo_task::tasks::estimation
