/*
 * Reduces one series of observed values to its count, extremes, mean, spread and median. The
 * runner first settles where the values come from, inline samples or a single external table but
 * not both, flattens them into one vector and then hands that to the statistics. The emptiness
 * check between the two steps matters, because the statistics divide by the count and read the
 * first and last sorted value.
 */
#include "kivo_task/tasks/data.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "kivo_task/tasks/table.hpp"

namespace kivo_task::tasks::data {

namespace {

using kivo_core::err;

// NaN sorts after every number, so the order stays a strict weak ordering
// and the sort is defined even for NaN inline values.
bool less_nan_last(double a, double b) {
  // Testing `a` first makes two NaNs equivalent, as neither sorts before the other.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

}  // namespace

DataOutcome summarise(const std::vector<double>& values) {
  DataOutcome out;
  const size_t n = values.size();
  out.count = n;
  double sum = 0.0;
  for (const double v : values) sum += v;
  out.mean = sum / static_cast<double>(n);
  // A second pass is needed because the deviations are taken from the finished mean.
  double sq = 0.0;
  for (const double v : values) sq += (v - out.mean) * (v - out.mean);
  out.std = std::sqrt(sq / static_cast<double>(n));
  std::vector<double> sorted = values;
  // Sorts a copy, leaving the caller's order alone. One NaN makes the maximum NaN, while the
  // minimum stays a number as long as there is one.
  std::stable_sort(sorted.begin(), sorted.end(), less_nan_last);
  out.min = sorted.front();
  out.max = sorted.back();
  // For an even count the two middle values are averaged: 1, 2, 3, 4 gives (2 + 3) × 0.5 = 2.5.
  out.median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) * 0.5;
  return out;
}

kivo_core::Result<DataOutcome, TaskError> run_data(const BoundTask& bound) {
  const Task& task = bound.task;
  const std::string& name = task.name;
  std::vector<double> values;
  if (!task.samples) {
    if (task.data.empty()) return err(TaskError::MissingField{name, "data", "samples"});
    if (task.data.size() >= 2) {
      return err(TaskError::InvalidField{
          name, "data", "data", fmt::format("data accepts exactly one <data> source, got {}", task.data.size())});
    }
    const auto& ref = task.data.front();
    auto loaded = table::load_table(ref.source, ref.columns, ref.format);
    if (!loaded) {
      return err(TaskError::InvalidField{name, "data", "data",
                                         fmt::format("external data source: {}", loaded.error().text())});
    }
    // The selected cells are joined row by row into one series; columns are not kept apart.
    for (const auto& row : loaded->rows) values.insert(values.end(), row.begin(), row.end());
  } else {
    if (!task.data.empty()) {
      return err(TaskError::InvalidField{
          name, "data", "data",
          "both inline <samples> and an external <data> source are declared; declare exactly one"});
    }
    const auto& s = *task.samples;
    // Row i of x belongs to row i of y, and its sum is added to each y of that row: x {1, 2} with
    // y {0} gives 3. Where x has fewer rows, y is taken unchanged.
    for (size_t i = 0; i < s.y_rows.size(); ++i) {
      double shift = 0.0;
      const bool with_x = i < s.x_rows.size();
      if (with_x) {
        for (const double x : s.x_rows[i]) shift += x;
      }
      for (const double y : s.y_rows[i]) values.push_back(with_x ? y + shift : y);
    }
  }
  if (values.empty()) return err(TaskError::InvalidField{name, "data", "samples", "no samples after collapse"});
  DataOutcome out = summarise(values);
  out.sources.reserve(task.data.size());
  // Stays empty for inline samples, since that branch rejects a task with `<data>` entries.
  for (const auto& ref : task.data) out.sources.push_back(ref.source);
  return out;
}

}  // namespace kivo_task::tasks::data
