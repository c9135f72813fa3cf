/*
 * Fits model parameters to measurements with a simplex search, and fits polynomials with a direct
 * linear solve. For the parameter fit the inputs are checked first; then each candidate is clamped
 * to its bounds, simulated and scored by weighted_sse, and the best point is clamped and scored
 * once more. For the polynomial fit, basis_size checks the size before monomials builds the basis,
 * mono_value fills the normal equations and solve_dense solves them. Nothing here keeps state
 * between calls.
 */
#include "kivo_task/optimize/fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kivo_core/num_text.hpp"
#include "kivo_solve/solve/simulate.hpp"
#include "kivo_task/optimize/nelder_mead.hpp"

namespace kivo_task::optimize::fit {

namespace {

using kivo_core::err;
using kivo_core::number_text;
constexpr double kInf = std::numeric_limits<double>::infinity();

SolveError structure(std::string text) { return SolveError::Structure{std::move(text)}; }

// max/min that return the other operand when one is NaN.
double max_of(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }
double min_of(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }

// A NaN x takes the lower bound, or the upper one if there is no lower bound; without bounds it
// stays NaN.
double clamp_to(double x, const std::optional<double>& lo, const std::optional<double>& hi) {
  if (lo) x = max_of(x, *lo);
  if (hi) x = min_of(x, *hi);
  return x;
}

}  // namespace

// Each row of y belongs to the same index of t, and columns, weights and the values of an
// observation run in parallel. With rows 0 and 10 at times 0 and 1, an observation of 0 at time
// 0.5 gives p = 5, and weight 3 adds 3 * 5 * 5 = 75.
double weighted_sse(const std::vector<double>& t, const std::vector<std::vector<double>>& y,
                    const std::vector<size_t>& columns, const std::vector<double>& weights,
                    const std::vector<Observation>& observations) {
  const size_t n = t.size();
  // No interval to interpolate on: the candidate is unusable.
  if (n < 2) return kInf;
  double s = 0.0;
  for (const auto& [time, values] : observations) {
    // The first interval [T[k], T[k+1]] holding the time: the first k whose
    // right end reaches it, when its left end does not pass it. Output times
    // ascend, so a bisection finds it.
    size_t k = n - 2;
    if (!std::isnan(time)) {
      const auto it = std::lower_bound(t.begin() + 1, t.end(), time);
      const size_t k0 = static_cast<size_t>(it - (t.begin() + 1));
      // A time past the end gives k0 = n - 1, and a time before the start fails the second test;
      // both keep the last interval, k = n - 2.
      if (k0 <= n - 2 && t[k0] <= time) k = k0;
    }
    const double span = t[k + 1] - t[k];
    // Output times can repeat. A zero-width interval would divide by zero, so it yields its left
    // row.
    const double f = std::fabs(span) < 1e-15 ? 0.0 : (time - t[k]) / span;
    for (size_t j = 0; j < columns.size(); ++j) {
      const size_t c = columns[j];
      const double p = (y[k + 1][c] - y[k][c]) * f + y[k][c];
      const double r = p - values[j];
      s = s + (weights[j] * r) * r;
    }
  }
  return s;
}

// The order of the checks decides which error a caller sees when several things are wrong, and
// later steps index vectors whose lengths were compared here. After the checks, the search runs
// over x0, which has one coordinate per entry of params in the same order.
kivo_core::Result<std::pair<std::vector<double>, double>, SolveError> estimate_with_initial_state(
    const Flat& flat, const std::vector<ParamEntry>& params, const std::vector<std::string>& outputs,
    const std::vector<double>& weights, const std::vector<Observation>& observations, uint64_t steps,
    const std::optional<std::vector<double>>& initial_state) {
  if (initial_state && initial_state->size() != flat.vars.size()) {
    return err(structure(fmt::format("estimation: initial_state has {} entry(ies) but the Flat has {} variable(s); "
                                     "the state vector must align to flat.vars",
                                     initial_state->size(), flat.vars.size())));
  }
  // Built once because it also answers an output name that matches no variable, further down.
  const SolveError not_square = SolveError::NotSquare{observations.size(), params.size()};
  if (params.empty() || outputs.empty() || observations.empty()) return err(not_square);
  if (weights.size() != outputs.size()) {
    return err(structure(fmt::format("estimation: {} weight(s) for {} output(s); #weights must equal #outputs",
                                     weights.size(), outputs.size())));
  }
  for (size_t r = 0; r < observations.size(); ++r) {
    if (observations[r].second.size() != outputs.size()) {
      return err(structure(fmt::format("estimation: data row {} has {} y-column(s) but {} output(s) are declared; "
                                       "#samples columns must equal #outputs",
                                       r, observations[r].second.size(), outputs.size())));
    }
  }
  std::vector<size_t> columns;
  for (const auto& out : outputs) {
    size_t found = flat.vars.size();
    // The second loop condition stops the scan at the first match; found equal to the variable
    // count means no match yet.
    for (size_t i = 0; i < flat.vars.size() && found == flat.vars.size(); ++i) {
      if (flat.symbols.dotted(flat.vars[i].sym) == out) found = i;
    }
    if (found == flat.vars.size()) return err(not_square);
    columns.push_back(found);
  }
  double t1 = -kInf;
  for (const auto& o : observations) {
    if (!std::isnan(o.first)) t1 = std::max(t1, o.first);
  }
  // NaN times were skipped above, so if no usable time is left t1 is still -inf and is refused
  // here.
  if (!std::isfinite(t1) || !(t1 > 0.0)) {
    return err(structure(fmt::format("estimation: observation times must end after t=0 (got t1={})", number_text(t1))));
  }
  std::vector<kivo_core::SymId> syms;
  std::vector<double> x0;
  for (const auto& [name, guess, lo, hi] : params) {
    const auto sym = flat.symbols.probe(name);
    if (!sym) {
      return err(structure(fmt::format(
          "estimation: parameter path `{}` is not in the Flat (check the instance prefix and the spelling)", name)));
    }
    if (!flat.params.contains(*sym)) {
      return err(structure(fmt::format(
          "estimation: `{}` resolves to a variable, not a parameter; only parameters can be fitted", name)));
    }
    if (!std::isfinite(guess)) {
      return err(structure(fmt::format("estimation: initial guess for `{}` is not finite ({})", name, number_text(guess))));
    }
    if (lo && !std::isfinite(*lo)) {
      return err(structure(fmt::format("estimation: lowerBound for `{}` is not finite ({})", name, number_text(*lo))));
    }
    if (hi && !std::isfinite(*hi)) {
      return err(structure(fmt::format("estimation: upperBound for `{}` is not finite ({})", name, number_text(*hi))));
    }
    // This comes before the guess checks, so crossed bounds are reported as such: guess 1 with
    // bounds 2 and 1 would otherwise read as a guess below its lower bound.
    if (lo && hi && *lo > *hi) {
      return err(structure(fmt::format("estimation: `{}` has lowerBound={} > upperBound={}", name, number_text(*lo),
                                       number_text(*hi))));
    }
    if (lo && guess < *lo) {
      return err(structure(fmt::format("estimation: initial guess {} for `{}` is below lowerBound {}",
                                       number_text(guess), name, number_text(*lo))));
    }
    if (hi && guess > *hi) {
      return err(structure(fmt::format("estimation: initial guess {} for `{}` is above upperBound {}",
                                       number_text(guess), name, number_text(*hi))));
    }
    syms.push_back(*sym);
    x0.push_back(guess);
  }

  const kivo_numeric::trajectory::SimBudget budget{};
  // Each evaluation works on its own copy of the model, so no candidate leaves values behind for
  // the next. The simplex may step outside the bounds; the clamp makes such a point score as the
  // bound itself. With a lower bound of 0.8, a candidate of 0.6 is simulated at 0.8.
  const Objective objective = [&](std::span<const double> x) {
    Flat copy = flat;
    for (size_t i = 0; i < params.size(); ++i) {
      copy.params.insert_or_assign(syms[i], clamp_to(x[i], std::get<2>(params[i]), std::get<3>(params[i])));
    }
    if (initial_state) {
      for (size_t k = 0; k < copy.vars.size(); ++k) copy.vars[k].start = (*initial_state)[k];
    }
    auto traj = kivo_solve::solve::simulate::simulate_dae_core_opts(copy, 0.0, t1, steps, budget);
    // A candidate whose simulation fails ranks worst, so the search moves away from it and the fit
    // goes on.
    if (!traj) return kInf;
    return weighted_sse(traj->t, traj->y, columns, weights, observations);
  };
  const std::vector<double> best = nelder_mead(x0.size(), x0, objective);
  std::vector<double> theta(best.size());
  // The search returns its raw point, which may lie outside the bounds. The clamp has to match the
  // one in the objective, so that the reported values are the ones that were simulated.
  for (size_t i = 0; i < best.size(); ++i) theta[i] = clamp_to(best[i], std::get<2>(params[i]), std::get<3>(params[i]));
  const double sse = objective(theta);
  return std::pair{std::move(theta), sse};
}

// Grows the list from the zero vector, adding 1 to one exponent per round, so after round r it
// holds the degrees up to r + 1. For d = 2 and D = 2 the first round adds (1,0) and (0,1), the
// second (2,0), (1,1) and (0,2). The search for duplicates is needed because (1,1) is reached from
// both degree-1 vectors.
std::vector<Exponents> monomials(uint32_t d, uint32_t D) {
  std::vector<Exponents> list{Exponents(d, 0)};
  auto degree = [](const Exponents& e) {
    uint64_t s = 0;
    for (const uint32_t v : e) s += v;
    return s;
  };
  for (uint32_t round = 0; round < D; ++round) {
    std::vector<Exponents> next = list;
    for (const auto& e : list) {
      for (uint32_t l = 0; l < d; ++l) {
        Exponents f = e;
        ++f[l];
        if (degree(f) <= D && std::find(next.begin(), next.end(), f) == next.end()) next.push_back(std::move(f));
      }
    }
    // A round that adds nothing leaves every later round with nothing to add.
    const bool grew = next.size() != list.size();
    list = std::move(next);
    if (!grew) break;
  }
  // This order is also the order of the coefficients that fit_surrogate returns, so changing it
  // changes their meaning for callers.
  std::sort(list.begin(), list.end(), [&](const Exponents& a, const Exponents& b) {
    const uint64_t da = degree(a), db = degree(b);
    return da != db ? da < db : a < b;
  });
  return list;
}

// An exponent of 0 gives a factor of 1 even for x = 0, as std::pow(0, 0) is 1; the constant term
// relies on this.
double mono_value(const Exponents& e, const std::vector<double>& x) {
  double p = 1.0;
  const size_t n = std::min(e.size(), x.size());
  for (size_t l = 0; l < n; ++l) p *= std::pow(x[l], static_cast<double>(e[l]));
  return p;
}

uint64_t basis_size(uint64_t d, uint64_t D) {
  // C(d + D, D) built as the running product C(d + i, i), exact at every step;
  // any overflow saturates.
  const uint64_t k = std::min(d, D);
  // A sum that wraps is replaced by the largest value. For d = 3 and D = 3, k is 3 and n is 6, and
  // the loop gives 4, then 4 * 5 / 2 = 10, then 10 * 6 / 3 = 20.
  const uint64_t n = d + D < d ? UINT64_MAX : d + D;
  // Before each multiplication c fits 64 bits, and so does the factor, so the product cannot
  // overflow 128 bits.
  unsigned __int128 c = 1;
  for (uint64_t i = 1; i <= k; ++i) {
    c = c * (n - k + i) / i;
    if (c > UINT64_MAX) return UINT64_MAX;
  }
  return static_cast<uint64_t>(c);
}

kivo_core::Result<std::vector<double>, std::string> fit_surrogate(const std::vector<std::vector<double>>& samples,
                                                                  const std::vector<double>& responses,
                                                                  uint64_t degree) {
  if (samples.empty() || samples.size() != responses.size()) {
    return err(std::string("surrogate: need matching samples"));
  }
  const uint64_t d = samples.front().size();
  const uint64_t m0 = d == 0 ? 1 : basis_size(d, degree);
  // Tested before the basis is built, since the time monomials takes and the m by m matrix below
  // both grow quickly with the basis.
  if (m0 > kMaxBasis) {
    return err(fmt::format("surrogate: basis of {} monomials ({} inputs, degree {}) exceeds the limit of {}", m0, d,
                           degree, kMaxBasis));
  }
  // With at least one input, the limit above already keeps the degree under 2000. The cap to 32
  // bits matters for zero inputs, where the basis is the constant alone at any degree.
  const auto basis = monomials(static_cast<uint32_t>(d), static_cast<uint32_t>(std::min<uint64_t>(degree, UINT32_MAX)));
  const size_t m = basis.size();
  // g sums phi * phi^T and h sums phi * response over the samples, so the system stays m by m
  // however many samples there are.
  std::vector<std::vector<double>> g(m, std::vector<double>(m, 0.0));
  std::vector<double> h(m, 0.0), phi(m);
  for (size_t i = 0; i < samples.size(); ++i) {
    for (size_t k = 0; k < m; ++k) phi[k] = mono_value(basis[k], samples[i]);
    for (size_t a = 0; a < m; ++a) {
      for (size_t b = 0; b < m; ++b) g[a][b] = phi[a] * phi[b] + g[a][b];
      h[a] = phi[a] * responses[i] + h[a];
    }
  }
  // The ridge keeps the diagonal off zero when samples are too few or repeat. It shifts the result
  // slightly: three samples with responses 3, 4 and 8 at degree 0 give 15 / (3 + 1e-12).
  for (size_t j = 0; j < m; ++j) g[j][j] += 1e-12;
  return solve_dense(std::move(g), std::move(h), 1e-14, "surrogate: singular normal equations");
}

// The matrix and right side are taken by value because elimination overwrites them. Each must have
// as many rows as b has entries. The rows below the pivot are cleared column by column, then x is
// filled from the last entry upwards.
kivo_core::Result<std::vector<double>, std::string> solve_dense(std::vector<std::vector<double>> a,
                                                                std::vector<double> b, double tol,
                                                                const std::string& message) {
  const size_t n = b.size();
  if (n == 0) return std::vector<double>{};
  for (size_t k = 0; k < n; ++k) {
    size_t g = k;
    for (size_t r = k + 1; r < n; ++r) {
      if (std::fabs(a[r][k]) > std::fabs(a[g][k])) g = r;
    }
    // A pivot equal to tol passes. For rows (1,2) and (2,4) the first pivot is 2, and elimination
    // leaves 2 - 4 * 0.5 = 0 as the second, which gives the message.
    if (tol > std::fabs(a[g][k])) return err(message);
    std::swap(a[k], a[g]);
    std::swap(b[k], b[g]);
    const std::vector<double> p = a[k];
    for (size_t u = k + 1; u < n; ++u) {
      const double f = a[u][k] / p[k];
      a[u][k] = a[u][k] - p[k] * f;
      for (size_t q = k + 1; q < p.size(); ++q) a[u][q] = a[u][q] - p[q] * f;
      b[u] = b[u] - f * b[k];
    }
  }
  std::vector<double> x(n, 0.0);
  // The decrement sits in the condition because i is unsigned: the body sees n - 1 down to 0 and
  // the loop ends without wrapping.
  for (size_t i = n; i-- > 0;) {
    double s = b[i];
    for (size_t j = i + 1; j < n; ++j) s = s - a[i][j] * x[j];
    x[i] = s / a[i][i];
  }
  return x;
}

// For simulated (1,2) against reference (1,3), the mean is 2, ss_res is 1 and ss_tot is 2, so the
// result is 0.5 and sqrt(0.5).
std::pair<double, double> validation_metrics(const std::vector<double>& simulated,
                                             const std::vector<double>& reference) {
  const size_t n = std::min(simulated.size(), reference.size());
  if (n == 0) return {0.0, 0.0};
  double sum = -0.0;
  for (size_t i = 0; i < n; ++i) sum += reference[i];
  const double mean = sum / static_cast<double>(n);
  double ss_res = 0.0, ss_tot = 0.0;
  for (size_t i = 0; i < n; ++i) {
    ss_res += (simulated[i] - reference[i]) * (simulated[i] - reference[i]);
    ss_tot += (reference[i] - mean) * (reference[i] - mean);
  }
  // A constant reference has no spread to divide by, so the first value is set to 1 however large
  // the error is; the second value still shows that error.
  const double r2 = ss_tot > 0.0 ? 1.0 - ss_res / ss_tot : 1.0;
  return {r2, std::sqrt(ss_res / static_cast<double>(n))};
}

}  // namespace kivo_task::optimize::fit
