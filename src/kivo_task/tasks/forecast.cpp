#include "kivo_task/tasks/forecast.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "kivo_core/num_format.hpp"
#include "kivo_core/num_text.hpp"
#include "kivo_solve/solve/simulate.hpp"
#include "kivo_task/optimize/fit.hpp"
#include "kivo_task/tasks/binding.hpp"

namespace kivo_task::tasks::forecast {

namespace {

using kivo_core::err;
using kivo_core::number_text;
using kivo_core::Result;

constexpr std::string_view kKind = "forecast";
constexpr double kBandFactor = 100.0;
constexpr double kTolerance = 0.001;

TaskError invalid(const std::string& task, std::string_view field, std::string reason) {
  return TaskError::InvalidField{task, kKind, field, std::move(reason)};
}

double poly_value(const std::vector<double>& c, double t) {
  double p = 0.0, power = 1.0;
  for (const double ci : c) {
    p = p + ci * power;
    power = power * t;
  }
  return p;
}

}  // namespace

Result<std::vector<double>, std::string> polyfit(const std::vector<double>& x, const std::vector<double>& y,
                                                 uint64_t d) {
  if (x.size() != y.size() || d >= x.size()) {
    return err(fmt::format("polyfit: need n ≥ degree+1 samples (n={}, degree={})", x.size(), d));
  }
  const size_t m = static_cast<size_t>(d) + 1;
  std::vector<std::vector<double>> a(m, std::vector<double>(m, 0.0));
  std::vector<double> b(m, 0.0), r(m);
  for (size_t s = 0; s < x.size(); ++s) {
    r[0] = 1.0;
    for (size_t i = 1; i < m; ++i) r[i] = r[i - 1] * x[s];
    for (size_t i = 0; i < m; ++i) {
      for (size_t j = 0; j < m; ++j) a[i][j] += r[i] * r[j];
      b[i] += r[i] * y[s];
    }
  }
  return kivo_task::optimize::fit::solve_dense(std::move(a), std::move(b), 1e-15, "polyfit: singular Vandermonde");
}

Result<ForecastOutcome, TaskError> run_forecast(const BoundTask& bound) {
  const Task& task = bound.task;
  const std::string& name = task.name;
  const Flat& flat = bound.flat;
  if (!task.tspan) return err(TaskError::MissingTspan{name, kKind});
  if (task.estimates.empty()) return err(TaskError::MissingField{name, kKind, "estimate"});
  const std::string& target = task.estimates.front().name;
  uint64_t horizon = 5;
  double step = 1.0;
  if (task.mpc) {
    horizon = task.mpc->horizon;
    step = task.mpc->dt;
  }
  if (horizon == 0 || !(step > 0.0)) {
    return err(invalid(name, "mpc",
                       fmt::format("horizon={}, step={} (need horizon ≥ 1, step > 0)", horizon, number_text(step))));
  }
  if (horizon > kMaxHorizon) {
    return err(invalid(name, "mpc",
                       fmt::format("horizon={} exceeds the limit of {} extrapolated points", horizon, kMaxHorizon)));
  }
  const uint64_t unknowns = flat.vars.size();
  const uint64_t steps = std::max<uint64_t>(50, 10 * std::max<uint64_t>(1, unknowns));
  // Every stored row holds every unknown: refuse a training run whose
  // storage grows past the limit before simulating it.
  const unsigned __int128 values = static_cast<unsigned __int128>(steps + 1) * unknowns;
  if (values > kMaxTrainingValues) {
    return err(invalid(name, "estimate",
                       fmt::format("the training simulation would store {} values ({} output steps × {} unknowns); "
                                   "the limit is {}",
                                   static_cast<uint64_t>(values), steps + 1, unknowns, kMaxTrainingValues)));
  }
  const kivo_numeric::trajectory::SimBudget budget{};
  auto traj = kivo_solve::solve::simulate::simulate_dae_opts(flat, task.tspan->from, task.tspan->to, steps, budget);
  if (!traj) return err(TaskError::SimulateFailed{name, std::move(traj).error()});

  const auto found = var_column(flat, target);
  if (!found) {
    return err(invalid(name, "estimate",
                       fmt::format("target variable '{}' not found in Flat (vars list is empty?)", target)));
  }
  const size_t column = *found;
  const std::vector<double>& times = traj->t;
  std::vector<double> values_of_target;
  values_of_target.reserve(traj->y.size());
  for (const auto& row : traj->y) values_of_target.push_back(row[column]);
  const size_t n = std::min(times.size(), values_of_target.size());
  if (n < 2) return err(invalid(name, "estimate", fmt::format("target '{}' has {} samples; need ≥ 2", target, n)));

  const uint64_t degree = std::min<uint64_t>(3, n - 1);
  auto coeffs = polyfit(times, values_of_target, degree);
  if (!coeffs) return err(invalid(name, "estimate", fmt::format("polyfit failed: {}", coeffs.error())));

  ForecastOutcome out;
  out.degree = degree;
  out.fitted.reserve(n);
  double ss = 0.0, training_max = 0.0;
  for (size_t j = 0; j < n; ++j) {
    const double p = poly_value(*coeffs, times[j]);
    out.fitted.emplace_back(times[j], p);
    ss += (p - values_of_target[j]) * (p - values_of_target[j]);
    const double a = std::fabs(values_of_target[j]);
    if (a > training_max) training_max = a;
  }
  out.extrapolated.reserve(horizon);
  for (uint64_t i = 1; i <= horizon; ++i) {
    const double t = task.tspan->to + static_cast<double>(i) * step;
    out.extrapolated.emplace_back(t, poly_value(*coeffs, t));
  }
  for (size_t i = 0; i < out.extrapolated.size(); ++i) {
    const auto [t, v] = out.extrapolated[i];
    if (!std::isfinite(v)) {
      return err(invalid(name, "extrapolated",
                         fmt::format("extrapolated[{}] at t={}: non-finite ({}); polynomial fit blew up — check "
                                     "baseline data",
                                     i, number_text(t), number_text(v))));
    }
  }
  const double limit = std::max(kBandFactor * training_max, 1.0);
  for (size_t i = 0; i < out.extrapolated.size(); ++i) {
    const auto [t, v] = out.extrapolated[i];
    if (std::fabs(v) > limit) {
      return err(invalid(name, "extrapolated",
                         fmt::format("extrapolated[{}] at t={}: |{}| > {} (= {}× training max |{}|); extrapolation "
                                     "diverges — shorten horizon or reduce step",
                                     i, number_text(t), number_text(v), kivo_core::Sci{limit, 3},
                                     number_text(kBandFactor), number_text(training_max))));
    }
  }
  out.last_residual = std::sqrt(ss / static_cast<double>(n));
  if (out.last_residual > kTolerance) return err(TaskError::NotConverged{name, kKind, out.last_residual});
  return out;
}

}  // namespace kivo_task::tasks::forecast
