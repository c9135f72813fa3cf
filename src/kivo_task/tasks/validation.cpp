#include "kivo_task/tasks/validation.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "kivo_core/num_text.hpp"
#include "kivo_solve/solve/simulate.hpp"
#include "kivo_task/tasks/binding.hpp"
#include "kivo_task/tasks/table.hpp"

namespace kivo_task::tasks::validation {

namespace {

using kivo_core::err;
using kivo_core::Result;

constexpr std::string_view kKind = "validation";
constexpr uint64_t kSteps = 200;

TaskError invalid(const std::string& task, std::string_view field, std::string reason) {
  return TaskError::InvalidField{task, kKind, field, std::move(reason)};
}

struct Reference {
  std::vector<std::vector<double>> x;
  std::vector<double> y;
};

Result<Reference, TaskError> reference_of(const Task& task) {
  const std::string& name = task.name;
  Reference ref;
  if (task.samples) {
    if (!task.data.empty()) {
      return err(invalid(name, "data",
                         "both inline <samples> and an external <data> source are declared; declare exactly one"));
    }
    const auto& s = *task.samples;
    if (!s.y_rows.empty() && s.y_rows.front().size() != 1) {
      return err(invalid(name, "samples",
                         fmt::format("validation compares one simulated output against one reference column; {} "
                                     "y-column(s) declared (multi-column <sample> rows are for multi-output "
                                     "estimation)",
                                     s.y_rows.front().size())));
    }
    for (const auto& row : s.y_rows) ref.y.push_back(row.empty() ? std::nan("") : row.front());
    // No sample with an `x` list means no x lists at all.
    bool any_x = false;
    for (const auto& row : s.x_rows) any_x = any_x || !row.empty();
    if (!any_x) return err(invalid(name, "samples", "no observations"));
    if (s.x_rows.size() != ref.y.size()) {
      return err(invalid(name, "samples",
                         fmt::format("X has {} rows but y has {} entries", s.x_rows.size(), ref.y.size())));
    }
    const size_t d = s.x_rows.front().size();
    if (d == 0) return err(invalid(name, "samples", "X row dimension is 0"));
    for (size_t r = 0; r < s.x_rows.size(); ++r) {
      if (s.x_rows[r].size() != d) {
        return err(invalid(name, "samples",
                           fmt::format("row {} has dim {} but expected {}", r, s.x_rows[r].size(), d)));
      }
    }
    ref.x = s.x_rows;
    return ref;
  }
  if (task.data.empty()) return err(TaskError::MissingField{name, kKind, "samples"});
  if (task.data.size() > 1) {
    return err(invalid(name, "data", fmt::format("validation accepts exactly one <data> source, got {}", task.data.size())));
  }
  const auto& d = task.data.front();
  auto table = table::load_table(d.source, d.columns, d.format);
  if (!table) return err(invalid(name, "data", fmt::format("external data source: {}", table.error().text())));
  for (size_t r = 0; r < table->rows.size(); ++r) {
    const auto& row = table->rows[r];
    if (row.size() != 2) {
      return err(invalid(name, "data",
                         fmt::format("validation's external table must be [t, reference] (exactly 2 columns); row "
                                     "{} has {} column(s)",
                                     r, row.size())));
    }
    ref.x.push_back({row[0]});
    ref.y.push_back(row[1]);
  }
  return ref;
}

}  // namespace

Result<ValidationResult, TaskError> compute_metrics(const std::vector<double>& simulated,
                                                    const std::vector<double>& reference, const std::string& task) {
  const size_t n = reference.size();
  const double nd = static_cast<double>(n);
  double sum = 0.0;
  for (const double v : reference) sum += v;
  const double mean = sum / nd;
  ValidationResult out;
  out.residuals.reserve(n);
  double ss_tot = 0.0, ss_res = 0.0, sum_abs = 0.0, sum_res = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double r = simulated[i] - reference[i];
    out.residuals.push_back(r);
    ss_tot += (reference[i] - mean) * (reference[i] - mean);
    ss_res += r * r;
    sum_abs += std::fabs(r);
    sum_res += r;
    if (std::fabs(r) > out.max_abs) out.max_abs = std::fabs(r);
  }
  if (ss_tot > 0.0) {
    out.r2 = 1.0 - ss_res / ss_tot;
  } else if (ss_res == 0.0) {
    out.r2 = 1.0;
  } else {
    // A reference without spread says nothing through R²; only an exact
    // match passes, anything else reports its mean squared error.
    return err(TaskError::NotConverged{task, kKind, ss_res / nd});
  }
  if (!std::isfinite(out.r2) || out.r2 < 0.0) return err(TaskError::NotConverged{task, kKind, 1.0 - out.r2});
  out.mae = sum_abs / nd;
  out.bias = sum_res / nd;
  out.rmse = std::sqrt(ss_res / nd);
  if (!std::isfinite(out.mae) || !std::isfinite(out.bias) || !std::isfinite(out.rmse) || std::isinf(out.max_abs)) {
    return err(invalid(task, "samples", "non-finite metric produced (NaN/inf in y_sim or y_ref); no silent approximation"));
  }
  return out;
}

Result<ValidationResult, TaskError> run_validation(const BoundTask& bound) {
  const Task& task = bound.task;
  const std::string& name = task.name;
  if (task.metrics.empty()) return err(TaskError::MissingField{name, kKind, "metrics"});
  KIVO_TRY_ASSIGN(const Reference ref, reference_of(task));
  const size_t n = ref.y.size();
  if (n == 0) return err(invalid(name, "samples", "no observations"));
  if (n == 1) {
    return err(invalid(name, "samples",
                       "need ≥ 2 observations (single obs ⇒ ss_tot = 0 ⇒ trivial R² = 1.0 would silently pass; "
                       "reject loud per iron rule ②)"));
  }
  if (!task.tspan) return err(TaskError::MissingTspan{name, kKind});
  const Flat& flat = bound.flat;
  std::vector<std::string> params;
  params.reserve(flat.params.size());
  for (const auto& [sym, value] : flat.params) params.push_back(flat.symbols.dotted(sym));
  KIVO_TRY_ASSIGN(const std::string output, selected_output(bound, kKind, params));
  const auto column = var_column(flat, output);
  if (!column) return err(invalid(name, "output", fmt::format("output path `{}` is not a Flat variable", output)));
  const size_t k = *column;
  const kivo_numeric::trajectory::SimBudget budget{};
  auto traj = kivo_solve::solve::simulate::simulate_dae_opts(flat, task.tspan->from, task.tspan->to, kSteps, budget);
  if (!traj) return err(TaskError::SimulateFailed{name, std::move(traj).error()});

  auto time_of = [&](size_t i) {
    return i < ref.x.size() && !ref.x[i].empty() ? ref.x[i].front() : static_cast<double>(i);
  };
  const auto& t = traj->t;
  const auto& y = traj->y;
  if (t.size() < 2 || y.empty() || y.front().size() < k + 1) {
    return err(invalid(name, "samples",
                       fmt::format("interpolation failed at obs #{} (t={}); trajectory column {} empty", 0,
                                   kivo_core::number_text(time_of(0)), k)));
  }
  std::vector<double> simulated;
  simulated.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const double ti = time_of(i);
    // The first segment [t[j], t[j+1]] holding the time: output times
    // ascend, so the first j whose right end reaches it is found by
    // bisection; outside the trajectory (or NaN) the last segment.
    size_t j = t.size() - 2;
    if (!std::isnan(ti)) {
      const auto it = std::lower_bound(t.begin() + 1, t.end(), ti);
      const size_t j0 = static_cast<size_t>(it - (t.begin() + 1));
      if (j0 <= t.size() - 2 && t[j0] <= ti) j = j0;
    }
    const double dt = t[j + 1] - t[j];
    simulated.push_back(std::fabs(dt) >= 1e-15 ? y[j][k] + (y[j + 1][k] - y[j][k]) * (ti - t[j]) / dt : y[j][k]);
  }
  return compute_metrics(simulated, ref.y, name);
}

}  // namespace kivo_task::tasks::validation
