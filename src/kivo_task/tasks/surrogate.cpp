/*
 * Fits a polynomial to samples of inputs and one response, then scores it on those same samples.
 * The runner checks the settings, takes the samples from the one declared source, checks their
 * shape, fits, and predicts each sample again to get the score. For a design of experiments the
 * points are drawn first from a seed, and the model is then solved once per point, possibly on
 * several workers. Rows and responses are matched by index throughout, and coefficients are
 * matched by index to the monomial basis. Failures travel back as task errors that name the
 * offending field.
 */
#include "kivo_task/tasks/surrogate.hpp"

#include <cmath>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kivo_core/num_text.hpp"
#include "kivo_solve/solve/simulate.hpp"
#include "kivo_task/tasks/simulate.hpp"
#include "kivo_solve/solve/steady.hpp"
#include "kivo_task/tasks/batch.hpp"
#include "kivo_task/tasks/binding.hpp"
#include "kivo_task/tasks/table.hpp"
#include "kivo_task/text.hpp"

namespace kivo_task::tasks::surrogate {

namespace {

using kivo_core::err;
using kivo_core::number_text;
using kivo_core::Result;
using Rows = std::vector<std::vector<double>>;

constexpr std::string_view kKind = "surrogate";
constexpr uint64_t kDefaultSteps = 200;

TaskError invalid(const std::string& task, std::string_view field, std::string reason) {
  return TaskError::InvalidField{task, kKind, field, std::move(reason)};
}

// A decimal unsigned 64-bit integer with an optional leading "+".
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With v
    // = 1844674407370955161, a next digit 5 passes and gives 2^64 - 1, while a digit 6 lowers the
    // limit to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The sample set of a design of experiments: the drawn points and the
// output's value at each.
Result<std::pair<Rows, std::vector<double>>, TaskError> design_samples(const BoundTask& bound,
                                                                       std::optional<size_t> jobs) {
  const Task& task = bound.task;
  const std::string& name = task.name;
  // The size is read without a check, so the caller must have seen that it is set; samples_of
  // comes here only in that case.
  const uint64_t size = *task.sampling_size;
  if (size == 0) return err(invalid(name, "sampling", "sampling size must be > 0"));
  if (size > kMaxDesignPoints) {
    return err(invalid(name, "sampling",
                       fmt::format("sampling size {} exceeds the limit of {} design points", size, kMaxDesignPoints)));
  }
  if (task.decisions.empty()) return err(TaskError::MissingField{name, kKind, "decision"});
  std::vector<kivo_core::SymId> syms;
  std::vector<std::pair<double, double>> bounds;
  for (const auto& d : task.decisions) {
    // Equal bounds are refused as well as reversed ones, because an input with zero width would
    // not vary over the design.
    if (!std::isfinite(d.lower) || !std::isfinite(d.upper) || !(d.lower < d.upper)) {
      return err(invalid(name, "decision",
                         fmt::format("DOE decision `{}` requires finite lower < upper (got [{}, {}])", d.name,
                                     number_text(d.lower), number_text(d.upper))));
    }
    // Names are resolved once, before any solve, so a misspelt parameter fails early. Entry k of
    // syms and of bounds then belongs to column k of the design.
    const auto sym = bound.flat.symbols.probe(d.name);
    if (!sym) return err(invalid(name, "decision", fmt::format("DOE parameter `{}` is not in Flat", d.name)));
    syms.push_back(*sym);
    bounds.emplace_back(d.lower, d.upper);
  }
  KIVO_TRY_ASSIGN(const std::string output, selected_output(bound, kKind, {}));
  const Flat& flat = bound.flat;
  const auto found = var_column(flat, output);
  if (!found) return err(invalid(name, "output", fmt::format("output `{}` is not in Flat", output)));
  const size_t column = *found;
  uint64_t seed = kDefaultSeed;
  for (const auto& hp : task.hyper_params) {
    // The first hyper-parameter called seed decides and later ones are not read; without one the
    // default seed stays.
    if (hp.name != "seed") continue;
    const auto v = parse_u64(trim(hp.value));
    if (!v) return err(invalid(name, "seed", fmt::format("invalid u64 seed `{}`", hp.value)));
    seed = *v;
    break;
  }

  // All points are drawn here, before the work is shared out, so the design depends on bounds,
  // size and seed but not on the number of workers.
  Rows design = lhs_design(bounds, size, seed);
  const std::optional<kivo_syntax::tasks::TimeSpan> span = task.tspan;
  const uint64_t steps = task.solver_steps.value_or(kDefaultSteps);
  // The step count matters only with a time span; a steady solve does not use it, so zero is
  // refused only here.
  if (span && steps == 0) return err(simulate::zero_steps(task.name, kKind));
  auto values = batch::par_eval_ordered(design.size(), jobs, [&](size_t i) -> Result<double, TaskError> {
    // Every sample writes its parameters into its own copy of the model, because samples may be
    // evaluated at the same time and share the captured one.
    Flat copy = flat;
    for (size_t k = 0; k < syms.size(); ++k) copy.params.insert_or_assign(syms[k], design[i][k]);
    if (span) {
      const kivo_numeric::trajectory::SimBudget budget{};
      auto traj = kivo_solve::solve::simulate::simulate_dae_opts(copy, span->from, span->to, steps, budget);
      if (!traj) {
        return err(invalid(name, "sampling", fmt::format("DOE sample[{}] simulate failed: {}", i, traj.error().text())));
      }
      // This check must come before back(), which is undefined on an empty vector.
      if (traj->y.empty()) return err(invalid(name, "sampling", fmt::format("DOE sample[{}] produced empty trajectory", i)));
      // The response of a simulated sample is the output's value at the last time point, not an
      // average or a peak over the span.
      return traj->y.back()[column];
    }
    auto x = kivo_solve::solve::steady::solve_steady(copy);
    if (!x) {
      return err(invalid(name, "sampling", fmt::format("DOE sample[{}] steady solve failed: {}", i, x.error().text())));
    }
    return (*x)[column];
  });
  if (!values) return err(std::move(values).error());
  return std::pair{std::move(design), std::move(values).value()};
}

// The sample set from the task's one declared source.
Result<std::pair<Rows, std::vector<double>>, TaskError> samples_of(const BoundTask& bound,
                                                                   std::optional<size_t> jobs) {
  const Task& task = bound.task;
  const std::string& name = task.name;
  const bool inline_samples = task.samples.has_value();
  const bool data = !task.data.empty();
  const bool sampling = task.sampling_size.has_value();
  const int sources = int(inline_samples) + int(data) + int(sampling);
  // The pair of inline samples and external data has its own message; every other combination,
  // including all three sources, falls through to the general one.
  if (sources > 1) {
    if (inline_samples && data && !sampling) {
      return err(invalid(name, "data",
                         "both inline <samples> and an external <data> source are declared; declare exactly one"));
    }
    return err(invalid(name, "data", "declare exactly one of inline <samples>, external <data>, or DOE <sampling>"));
  }
  if (sources == 0) return err(TaskError::MissingField{name, kKind, "samples"});
  Rows x;
  std::vector<double> y;
  if (inline_samples) {
    const auto& s = *task.samples;
    if (!s.y_rows.empty() && s.y_rows.front().size() != 1) {
      return err(invalid(name, "samples",
                         fmt::format("surrogate fits a single response; {} y-column(s) declared (multi-column "
                                     "<sample> rows are for multi-output estimation)",
                                     s.y_rows.front().size())));
    }
    x = s.x_rows;
    // An empty response row becomes NaN instead of being dropped. Dropping it would shift every
    // later response onto the wrong input row.
    for (const auto& row : s.y_rows) y.push_back(row.empty() ? std::nan("") : row.front());
    return std::pair{std::move(x), std::move(y)};
  }
  if (data) {
    if (task.data.size() != 1) {
      return err(invalid(name, "data", fmt::format("surrogate accepts exactly one <data> source, got {}", task.data.size())));
    }
    const auto& ref = task.data.front();
    auto table = table::load_table(ref.source, ref.columns, ref.format);
    if (!table) return err(invalid(name, "data", fmt::format("external data source: {}", table.error().text())));
    // The last column is the response and those before it are the inputs: a row 1, 2, 5 gives x =
    // {1, 2} and y = 5. This is why two columns are the minimum.
    for (size_t r = 0; r < table->rows.size(); ++r) {
      const auto& row = table->rows[r];
      if (row.size() < 2) {
        return err(invalid(name, "data",
                           fmt::format("surrogate's external table needs at least 2 columns (≥1 X-dim + 1 "
                                       "response); row {} has {} column(s)",
                                       r, row.size())));
      }
      x.emplace_back(row.begin(), row.end() - 1);
      y.push_back(row.back());
    }
    return std::pair{std::move(x), std::move(y)};
  }
  return design_samples(bound, jobs);
}

}  // namespace

// Advances the caller's state by a fixed step and returns a scrambled copy of it, so successive
// calls on one state give a reproducible sequence. The arithmetic relies on unsigned wrap-around.
uint64_t splitmix64(uint64_t& state) {
  state += 0x9E3779B97F4A7C15ULL;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Builds a Latin hypercube: each input's range is cut into n equal strata and every stratum holds
// one point. One generator state runs through all inputs in turn, taking n - 1 shuffle draws and
// then n offset draws for each, so reordering the loops or adding a draw changes the design for
// every seed.
std::vector<std::vector<double>> lhs_design(const std::vector<std::pair<double, double>>& bounds, uint64_t n,
                                            uint64_t seed) {
  if (bounds.empty() || n == 0) return {};
  uint64_t state = seed;
  const size_t count = static_cast<size_t>(n);
  const double nd = static_cast<double>(n);
  std::vector<std::vector<double>> rows(count, std::vector<double>(bounds.size()));
  std::vector<uint64_t> p(count);
  for (size_t d = 0; d < bounds.size(); ++d) {
    for (size_t i = 0; i < count; ++i) p[i] = i;
    // Shuffles p downwards from the end. Since i is below k, each swap stays inside the part not
    // yet fixed, and p remains a permutation of 0..n-1, which is what gives one point per stratum.
    for (uint64_t k = n; k >= 2; --k) {
      const uint64_t i = splitmix64(state) % k;
      std::swap(p[k - 1], p[i]);
    }
    const auto [lo, hi] = bounds[d];
    const double w = hi - lo;
    for (size_t i = 0; i < count; ++i) {
      // Keeps the top 53 bits, which a double holds exactly, and scales them into [0, 1). With u =
      // 0.9, stratum 2 and n = 4 over [10, 20], the point is 2.9 / 4 = 0.725 of the width, or
      // 17.25.
      const double u = static_cast<double>(splitmix64(state) >> 11) * 0x1.0p-53;
      // One rounding per operation in this order; a contracted
      // multiply-add would change the design's bits.
      volatile double s = u + static_cast<double>(p[i]);
      volatile double q = s / nd;
      volatile double m = q * w;
      rows[i][d] = m + lo;
    }
  }
  return rows;
}

Result<SurrogateResult, TaskError> run_surrogate(const BoundTask& bound) {
  return run_surrogate_with_threads(bound, std::nullopt);
}

Result<SurrogateResult, TaskError> run_surrogate_with_threads(const BoundTask& bound, std::optional<size_t> jobs) {
  const Task& task = bound.task;
  const std::string name = task.name;
  if (!task.surrogate) return err(TaskError::MissingField{name, kKind, "surrogate"});
  // The settings are checked before the samples are gathered, so a bad degree costs no file read
  // and no model solve.
  const uint64_t degree = task.surrogate->degree;
  if (degree == 0) return err(invalid(name, "surrogate", "degree must be > 0"));
  if (trim(task.surrogate->method).empty()) return err(invalid(name, "surrogate", "method is empty"));

  KIVO_TRY_ASSIGN(auto set, samples_of(bound, jobs));
  const Rows& x = set.first;
  const std::vector<double>& y = set.second;
  if (x.empty()) return err(invalid(name, "samples", "X is empty"));
  if (x.size() != y.size()) {
    return err(invalid(name, "samples", fmt::format("X has {} rows but y has {} entries", x.size(), y.size())));
  }
  const size_t d = x.front().size();
  if (d == 0) return err(invalid(name, "samples", "X row dimension is 0"));
  // Every row must have the width of the first, because the prediction below indexes row[j] for
  // each of the d inputs.
  for (size_t r = 0; r < x.size(); ++r) {
    if (x[r].size() != d) {
      return err(invalid(name, "samples", fmt::format("row {} has dim {} but expected {}", r, x[r].size(), d)));
    }
  }
  auto coeffs = kivo_task::optimize::fit::fit_surrogate(x, y, degree);
  if (!coeffs) return err(invalid(name, "samples", fmt::format("optimize::fit_surrogate failed: {}", coeffs.error())));

  // The fit has checked the basis size, so the degree fits 32 bits here.
  const std::vector<Exponents> basis = monomials(static_cast<uint32_t>(d), static_cast<uint32_t>(degree));
  std::vector<double> predicted;
  predicted.reserve(x.size());
  for (const auto& row : x) {
    // Evaluates the polynomial at one sample. With two inputs and degree 1 the basis is (0,0),
    // (0,1), (1,0), so coefficients 1, 3, 2 at the row (2, 3) give 1 + 3*3 + 2*2 = 14. A zero
    // exponent contributes the factor 1, even for an input of 0.
    double p = 0.0;
    for (size_t k = 0; k < basis.size(); ++k) {
      double term = 1.0;
      for (size_t j = 0; j < basis[k].size(); ++j) term = term * std::pow(row[j], static_cast<double>(basis[k][j]));
      p = p + (*coeffs)[k] * term;
    }
    predicted.push_back(p);
  }
  const double r2 = kivo_task::optimize::fit::validation_metrics(predicted, y).first;
  // A score that is negative or not finite counts as a failed fit, while exactly 0 is accepted.
  // The error carries 1 - r2, so a score of -0.5 is reported as 1.5.
  if (!std::isfinite(r2) || r2 < 0.0) return err(TaskError::NotConverged{name, kKind, 1.0 - r2});
  return SurrogateResult{std::move(coeffs).value(), degree, r2};
}

}  // namespace kivo_task::tasks::surrogate
