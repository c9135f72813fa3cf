/*
 * Runs model predictive control in closed loop, for one input or several. In each interval a
 * derivative-free simplex search picks an input sequence over the horizon, only its first block is
 * applied, and the simulated end state starts the next interval, with the shifted sequence as the
 * new first guess. Bounds and rate limits are kept by projecting each candidate before the cost
 * sees it. The caller supplies the cost, and the horizon roll-outs simulate a candidate sequence
 * without changing the model passed in.
 */
#include "kivo_task/tasks/mpc.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "kivo_core/num_text.hpp"
#include "kivo_core/sink.hpp"
#include "kivo_solve/solve/simulate.hpp"

namespace kivo_task::tasks::mpc {

namespace {

// Stands in for an objective value that is not finite, so that sorting and the spread test work on
// finite numbers. receding_horizon also compares against it to notice that no candidate could be
// evaluated.
constexpr double kCap = 1e300;

// Minus infinity is capped as well, so it ranks among the worst values and not as the best.
double capped(double v) { return std::isfinite(v) ? v : kCap; }

// clamp that keeps NaN as NaN.
double clamp_keep_nan(double v, double a, double b) {
  // Both comparisons are false for NaN, which therefore falls through to the last return.
  if (v < a) return a;
  if (v > b) return b;
  return v;
}

// Storage indices sorted by value under the IEEE total order, stable.
std::vector<size_t> order_of(const std::vector<double>& values) {
  std::vector<size_t> idx(values.size());
  std::iota(idx.begin(), idx.end(), size_t{0});
  // Stability makes ties repeatable: {3, 1, 3} gives {1, 0, 2}, so the lower index wins.
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
    return std::strong_order(values[a], values[b]) < 0;
  });
  return idx;
}

}  // namespace

// Minimises f with a simplex of n + 1 projected vertices, replacing the worst one in each round.
// lo and hi only set the first step sizes and detect a fixed box; keeping candidates feasible is
// the job of `project`. max_iter limits rounds, not calls of f, and the best vertex is returned
// even without convergence. x0, lo and hi must have equal length.
SimplexOutcome nelder_mead_projected(std::span<const double> x0, std::span<const double> lo,
                                     std::span<const double> hi, uint64_t max_iter, const SimplexObjective& f,
                                     const Projection& project) {
  const size_t n = x0.size();
  // Stays true for n = 0 as well, so an empty problem leaves here and never reaches idx[1] below.
  // The value is not capped on this path, and iterations is 0.
  bool nothing = true;
  for (size_t i = 0; i < n; ++i) nothing = nothing && std::abs(hi[i] - lo[i]) < 1e-15;
  if (nothing) {
    SimplexOutcome out;
    out.x = project(x0);
    out.value = f(out.x);
    out.converged = true;
    out.iterations = 0;
    return out;
  }
  std::vector<std::vector<double>> verts;
  // The reservation is needed for correctness: p0 refers into verts, and a reallocation during the
  // later push_back calls would leave it dangling.
  verts.reserve(n + 1);
  verts.push_back(project(x0));
  const std::vector<double>& p0 = verts[0];
  std::vector<double> sum(p0.begin(), p0.end());
  for (size_t k = 0; k < n; ++k) {
    std::vector<double> v = p0;
    // Combines 5% of the coordinate, 5% of the box width and a small constant, so the step is not
    // zero at the origin. For p0 = 1 in [0, 1] it is 0.1001; 1.1001 would pass the upper bound, so
    // the vertex goes to 0.8999.
    const double s = 0.05 * std::abs(p0[k]) + 0.05 * (hi[k] - lo[k]) + 1e-4;
    v[k] = hi[k] < p0[k] + s ? p0[k] - s : p0[k] + s;
    v = project(v);
    // Projection can fold a new vertex onto an earlier one, which would flatten the simplex. Such
    // a vertex is moved halfway towards the mean of the vertices so far and projected again.
    for (const auto& w : verts) {
      const size_t shared = std::min(v.size(), w.size());
      bool dup = true;
      for (size_t i = 0; i < shared && dup; ++i) dup = std::abs(v[i] - w[i]) < 1e-14;
      if (dup) {
        std::vector<double> mid(v.size());
        const double count = static_cast<double>(verts.size());
        for (size_t i = 0; i < v.size(); ++i) mid[i] = (v[i] + sum[i] / count) * 0.5;
        v = project(mid);
        break;
      }
    }
    // Keeps the running sum of all accepted vertices, from which the mean above is taken.
    for (size_t i = 0; i < n && i < v.size(); ++i) sum[i] += v[i];
    verts.push_back(std::move(v));
  }
  std::vector<double> values(n + 1);
  for (size_t i = 0; i <= n; ++i) values[i] = capped(f(verts[i]));

  // Counts from 1, so a first simplex that already meets the tolerance reports one iteration,
  // distinct from the 0 of the fixed box.
  uint64_t j = 1;
  bool converged = false;
  std::vector<double> c(n), trial(n);
  for (;;) {
    const std::vector<size_t> idx = order_of(values);
    // f0 is the best value, f1 the second best and fn the worst; for n = 1 the last two are the
    // same vertex.
    const double f0 = values[idx[0]], f1 = values[idx[1]], fn = values[idx[n]];
    // The spread of values decides, not the size of the simplex: at f0 = 0 it must be within
    // 1e-10, at f0 = 99 within 1e-8. A simplex whose values are all kCap has spread 0 and also
    // stops as converged.
    if ((std::abs(f0) + 1) * 1e-10 >= std::abs(fn - f0)) {
      converged = true;
      break;
    }
    // Tested after convergence, so a simplex that becomes good enough in the last permitted round
    // still counts as converged.
    if (j >= max_iter) break;
    const size_t worst = idx[n];
    const std::vector<double> w = verts[worst];
    std::fill(c.begin(), c.end(), 0.0);
    // Centroid of the n best vertices; the worst, idx[n], is left out.
    for (size_t p = 0; p < n; ++p)
      for (size_t i = 0; i < n; ++i) c[i] += verts[idx[p]][i];
    for (size_t i = 0; i < n; ++i) c[i] /= static_cast<double>(n);

    // Reflects the worst vertex through the centroid. In one coordinate with c = 2 and w = 5,
    // reflection gives −1, expansion −4, outside contraction 0.5 and inside contraction 3.5.
    for (size_t i = 0; i < n; ++i) trial[i] = (c[i] - w[i]) + c[i];
    std::vector<double> xr = project(trial);
    const double fr = capped(f(xr));
    // Beating the second-best value earns a try at the expansion, and the better of the two points
    // is kept.
    if (fr < f1) {
      for (size_t i = 0; i < n; ++i) trial[i] = 2 * (c[i] - w[i]) + c[i];
      std::vector<double> xe = project(trial);
      const double fe = capped(f(xe));
      if (fe < fr) {
        verts[worst] = std::move(xe);
        values[worst] = fe;
      } else {
        verts[worst] = std::move(xr);
        values[worst] = fr;
      }
    } else {
      // A reflected point that at least beats the worst contracts on its own side of the centroid,
      // otherwise on the side of the worst vertex.
      if (fr < fn) {
        for (size_t i = 0; i < n; ++i) trial[i] = 0.5 * (c[i] - w[i]) + c[i];
      } else {
        for (size_t i = 0; i < n; ++i) trial[i] = c[i] - 0.5 * (c[i] - w[i]);
      }
      std::vector<double> xc = project(trial);
      const double fc = capped(f(xc));
      // The contracted point must beat both the worst and the reflected value. If it does not, the
      // reflected point is dropped too and the whole simplex shrinks.
      if (fc < std::min(fn, fr)) {
        verts[worst] = std::move(xc);
        values[worst] = fc;
      } else {
        const size_t best = idx[0];
        const std::vector<double> b = verts[best];
        // Moves every vertex except the best halfway towards it. All n + 1 values are then
        // computed again, the best one's included.
        for (size_t s = 0; s <= n; ++s) {
          if (s == best) continue;
          for (size_t i = 0; i < n; ++i) trial[i] = 0.5 * (verts[s][i] - b[i]) + b[i];
          verts[s] = project(trial);
        }
        for (size_t s = 0; s <= n; ++s) values[s] = capped(f(verts[s]));
      }
    }
    ++j;
  }
  const std::vector<size_t> idx = order_of(values);
  SimplexOutcome out;
  out.x = verts[idx[0]];
  out.value = values[idx[0]];
  out.iterations = j;
  out.converged = converged;
  return out;
}

// lo and hi must be at least as long as v.
std::vector<double> project_box(std::span<const double> v, std::span<const double> lo, std::span<const double> hi) {
  std::vector<double> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = clamp_keep_nan(v[i], lo[i], hi[i]);
  return out;
}

// Limits each element against its already projected predecessor, so the order of the loop matters.
// With u_prev = 0, box [0, 1] and rate 0.3, {1, 1, 0} becomes {0.3, 0.6, 0.3}.
std::vector<double> project_rate_corridor(std::span<const double> v, double u_prev, double u_lo, double u_hi,
                                          double rate) {
  std::vector<double> out(v.size());
  // Brings the previous input into the box first, so the corridor around it overlaps the box.
  double p = clamp_keep_nan(u_prev, u_lo, u_hi);
  for (size_t i = 0; i < v.size(); ++i) {
    double q = v[i];
    // A corridor around a previous value that is not finite is skipped.
    if (std::isfinite(p)) q = clamp_keep_nan(q, p - rate, p + rate);
    // The box is applied last and so has the final word over the corridor.
    q = clamp_keep_nan(q, u_lo, u_hi);
    out[i] = q;
    p = q;
  }
  return out;
}

namespace {

// Records why a roll-out failed when the caller asks.
void note(std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
}

// The end state of one interval on a copy of the model with the given
// parameter overrides; nothing when it cannot be simulated.
std::optional<std::vector<double>> one_interval(Flat& copy, double t0, double t1, uint64_t steps,
                                                const std::vector<double>& x, std::string* why) {
  // The interval starts from x, not from the model's own start values, which is what lets
  // intervals be chained.
  auto traj = kivo_solve::solve::simulate::simulate_from(copy, t0, t1, steps, std::span<const double>(x));
  if (!traj) {
    note(why, traj.error().text());
    return std::nullopt;
  }
  if (traj->y.empty()) {
    note(why, "the simulation returned no rows");
    return std::nullopt;
  }
  std::vector<double>& last = traj->y.back();
  // Refused here so that the following interval never starts from such a state.
  if (std::any_of(last.begin(), last.end(), [](double v) { return !std::isfinite(v); })) {
    note(why, "the end state holds a value that is not finite");
    return std::nullopt;
  }
  return std::move(last);
}

// Chains one interval per element of u, each starting from the end state of the one before.
// outputs[k] is the chosen variable at the end of interval k, and `output` must be a valid index
// into the state row. An empty u returns x0 with no outputs.
std::optional<Rollout> rollout(const Flat& flat, SymId input, std::span<const double> u, double t0, double dt,
                               uint64_t steps, const std::vector<double>& x0, uint64_t output, std::string* why) {
  Rollout r;
  r.x = x0;
  r.outputs.reserve(u.size());
  if (u.empty()) return r;
  // One copy of the model serves every interval: only the input changes.
  Flat copy = flat;
  for (size_t k = 0; k < u.size(); ++k) {
    if (!std::isfinite(u[k])) {
      note(why, fmt::format("the input {} is not finite", kivo_core::number_text(u[k])));
      return std::nullopt;
    }
    // Each pass overwrites the same parameter, so nothing of the previous interval's input remains
    // in the copy.
    copy.params.insert_or_assign(input, u[k]);
    // Times are computed from k instead of being accumulated, so one interval ends exactly where
    // the next begins: t0 = 1, dt = 0.5, k = 2 covers 2.0 to 2.5.
    const double kk = static_cast<double>(k);
    auto x = one_interval(copy, t0 + kk * dt, t0 + (kk + 1) * dt, steps, r.x, why);
    if (!x) return std::nullopt;
    r.x = std::move(*x);
    r.outputs.push_back(r.x[output]);
  }
  return r;
}

// z holds m values per interval, one interval after another: with m = 2, six values make three
// intervals and z[3] is the second input of the second one.
std::optional<MultiRollout> rollout_multi(const Flat& flat, std::span<const SymId> inputs, std::span<const double> z,
                                          double t0, double dt, uint64_t steps, const std::vector<double>& x0,
                                          std::span<const uint64_t> outputs, std::string* why) {
  const size_t m = inputs.size();
  // The zero test must come first, as it guards the remainder. `why` is left untouched on this
  // path.
  if (m == 0 || z.size() % m != 0) return std::nullopt;
  MultiRollout r;
  r.x = x0;
  if (z.empty()) return r;
  Flat copy = flat;
  for (size_t k = 0; k * m < z.size(); ++k) {
    for (size_t j = 0; j < m; ++j)
      if (!std::isfinite(z[k * m + j])) {
        note(why, fmt::format("the input {} is not finite", kivo_core::number_text(z[k * m + j])));
        return std::nullopt;
      }
    for (size_t j = 0; j < m; ++j) copy.params.insert_or_assign(inputs[j], z[k * m + j]);
    const double kk = static_cast<double>(k);
    auto x = one_interval(copy, kk * dt + t0, (kk + 1) * dt + t0, steps, r.x, why);
    if (!x) return std::nullopt;
    r.x = std::move(*x);
    std::vector<double> row;
    row.reserve(outputs.size());
    for (const uint64_t o : outputs) row.push_back(r.x[o]);
    r.rows.push_back(std::move(row));
  }
  return r;
}

// SimulateFailed of a control loop, with the cause of the failed applied
// interval as its context line.
TaskError applied_interval_failed(const char* who, uint64_t step, double t, const std::string& why) {
  // Only the text of the solver's error gets this far, so the error carries a fixed Singular kind,
  // and the context line tells the actual cause.
  TaskError e = TaskError::SimulateFailed{who, kivo_solve::solve::SolveError(kivo_solve::solve::SolveError::Singular{})};
  e.context.push_back(
      fmt::format("cause: the applied interval {} from t={} failed: {}", step, kivo_core::number_text(t), why));
  return e;
}

}  // namespace

// Passes no place for a reason, so a candidate that cannot be simulated just returns nothing.
std::optional<Rollout> horizon_rollout(const Flat& flat, SymId input, std::span<const double> u, double t0, double dt,
                                       uint64_t steps, const std::vector<double>& x0, uint64_t output) {
  return rollout(flat, input, u, t0, dt, steps, x0, output, nullptr);
}

// Each interval runs search, checks, one-interval roll-out and then the state update. horizon must
// be at least 1, since the first element of the result is applied, and `output` indexes the
// model's variables. A failure in any interval returns the error alone, without the results
// gathered before it.
kivo_core::Result<MpcSolveResult, TaskError> receding_horizon(const Flat& flat, SymId input, uint64_t output,
                                                              uint64_t horizon, double dt, uint64_t steps,
                                                              uint64_t iters, double u_lo, double u_hi,
                                                              std::optional<double> rate, uint64_t budget,
                                                              const HorizonCost& cost) {
  MpcSolveResult out;
  if (iters == 0) return out;
  std::vector<double> x;
  x.reserve(flat.vars.size());
  for (const auto& v : flat.vars) x.push_back(v.start);
  double t = 0.0;
  // The first rate corridor and first guess start from the input's value in the model, or from 0
  // when it has none.
  const double* p = flat.params.get(input);
  double u_prev = p ? *p : 0.0;
  std::optional<std::vector<double>> prev_best;
  const std::vector<double> lo(horizon, u_lo), hi(horizon, u_hi);
  std::vector<double> start(horizon);
  for (uint64_t k = 0; k < iters; ++k) {
    if (!prev_best) {
      std::fill(start.begin(), start.end(), clamp_keep_nan(u_prev, u_lo, u_hi));
    } else {
      // Shifts the last solution by one interval and repeats its final entry: {1, 2, 3} starts the
      // next search at {2, 3, 3}.
      for (uint64_t i = 0; i < horizon; ++i) {
        const uint64_t from = std::min<uint64_t>(i + 1, horizon - 1);
        start[i] = clamp_keep_nan((*prev_best)[from], u_lo, u_hi);
      }
    }
    // The projection and the objective capture u_prev, x and t by reference, so these must keep
    // their values until the search has finished.
    Projection projection;
    if (rate) {
      projection = [&, r = *rate](std::span<const double> v) { return project_rate_corridor(v, u_prev, u_lo, u_hi, r); };
    } else {
      projection = [&](std::span<const double> v) { return project_box(v, lo, hi); };
    }
    const SimplexObjective objective = [&](std::span<const double> v) { return cost(v, x, t, u_prev); };
    SimplexOutcome s = nelder_mead_projected(start, lo, hi, budget, objective, projection);
    // Exhausting the budget is an error, as is a value that is not finite; the latter can only
    // come from the fixed-box path, which does not cap.
    if (!s.converged || !std::isfinite(s.value))
      return kivo_core::err(TaskError::NotConverged{"<mpc>", "control", s.value});
    // Every candidate failed: the search stopped on the capped value with the
    // projected start sequence; say so rather than apply it silently.
    if (s.iterations > 0 && s.value == kCap)
      kivo_core::sink::linef("mpc: every candidate roll-out of interval {} failed; the projected start sequence was applied", k);
    const double u0 = s.x[0];
    std::string why;
    // Simulates the applied input again on its own, because the search returns only a sequence and
    // its cost, not the state it leads to.
    auto applied = rollout(flat, input, std::span<const double>(&u0, 1), t, dt, steps, x, output, &why);
    if (!applied) return kivo_core::err(applied_interval_failed("<mpc>", k, t, why));
    out.y.push_back(applied->outputs[0]);
    out.u.push_back(u0);
    out.iterations.push_back(s.iterations);
    // Advanced only after the roll-out, which still needs the old state and time.
    x = std::move(applied->x);
    t += dt;
    u_prev = u0;
    // Overwritten in each interval, so the result holds the cost of the last search, not a sum.
    out.cost = s.value;
    prev_best = std::move(s.x);
  }
  return out;
}

std::optional<MultiRollout> horizon_rollout_multi(const Flat& flat, std::span<const SymId> inputs,
                                                  std::span<const double> z, double t0, double dt, uint64_t steps,
                                                  const std::vector<double>& x0, std::span<const uint64_t> outputs) {
  return rollout_multi(flat, inputs, z, t0, dt, steps, x0, outputs, nullptr);
}

// Works like the single-input corridor with a separate box, optional rate and previous value per
// input, so inputs do not affect one another. `rates` needs an entry for each box.
std::vector<double> project_rate_corridor_multi(std::span<const double> z, std::span<const double> u_prev,
                                                std::span<const Box> boxes,
                                                std::span<const std::optional<double>> rates) {
  const size_t m = boxes.size();
  std::vector<double> out;
  if (m == 0) return out;
  // NaN marks an input without a previous value; the finite test below then skips the corridor for
  // its first block.
  std::vector<double> prev(m, std::numeric_limits<double>::quiet_NaN());
  for (size_t j = 0; j < std::min(m, u_prev.size()); ++j) prev[j] = clamp_keep_nan(u_prev[j], boxes[j].lo, boxes[j].hi);
  // Values beyond the last full block are dropped: five values for two inputs give four back.
  const size_t blocks = z.size() / m;
  out.reserve(blocks * m);
  for (size_t k = 0; k < blocks; ++k) {
    for (size_t j = 0; j < m; ++j) {
      double v = clamp_keep_nan(z[k * m + j], boxes[j].lo, boxes[j].hi);
      // A corridor around a previous value that is not finite is skipped.
      if (rates[j] && std::isfinite(prev[j])) {
        v = clamp_keep_nan(v, prev[j] - *rates[j], prev[j] + *rates[j]);
        v = clamp_keep_nan(v, boxes[j].lo, boxes[j].hi);
      }
      out.push_back(v);
      prev[j] = v;
    }
  }
  return out;
}

// The multi-input form of the same loop, with n intervals of m inputs flattened into one vector. n
// and m must be at least 1, since a whole block is taken from the result, and boxes and rates need
// one entry per input.
kivo_core::Result<NmpcMultiResult, TaskError> receding_horizon_multi(
    const Flat& flat, std::span<const SymId> inputs, std::span<const uint64_t> outputs, uint64_t n, double dt,
    uint64_t steps, uint64_t iters, std::span<const Box> boxes, std::span<const std::optional<double>> rates,
    uint64_t budget, const MultiObjective& objective) {
  const size_t m = inputs.size();
  NmpcMultiResult out;
  std::vector<double> x;
  x.reserve(flat.vars.size());
  for (const auto& v : flat.vars) x.push_back(v.start);
  double t = 0.0;
  std::vector<double> u_prev(m);
  for (size_t j = 0; j < m; ++j) {
    const double* p = flat.params.get(inputs[j]);
    u_prev[j] = p ? *p : 0.0;
  }
  // Repeats each input's bounds for all intervals, in the same layout as the candidates.
  std::vector<double> lo(n * m), hi(n * m);
  for (uint64_t k = 0; k < n; ++k)
    for (size_t j = 0; j < m; ++j) {
      lo[k * m + j] = boxes[j].lo;
      hi[k * m + j] = boxes[j].hi;
    }
  std::optional<std::vector<double>> prev_best;
  std::vector<double> z0(n * m);
  for (uint64_t s = 0; s < iters; ++s) {
    if (!prev_best) {
      for (uint64_t k = 0; k < n; ++k)
        for (size_t j = 0; j < m; ++j) z0[k * m + j] = clamp_keep_nan(u_prev[j], boxes[j].lo, boxes[j].hi);
    } else {
      // Drops the first block and repeats the last: for two inputs {1, 2, 3, 4, 5, 6} becomes {3,
      // 4, 5, 6, 5, 6}. The projection that follows makes it respect the rates from the input just
      // applied.
      std::vector<double> shifted(prev_best->begin() + static_cast<std::ptrdiff_t>(m), prev_best->end());
      shifted.insert(shifted.end(), prev_best->end() - static_cast<std::ptrdiff_t>(m), prev_best->end());
      z0 = project_rate_corridor_multi(shifted, u_prev, boxes, rates);
    }
    const Projection projection = [&](std::span<const double> z) {
      return project_rate_corridor_multi(z, u_prev, boxes, rates);
    };
    const SimplexObjective f = [&](std::span<const double> z) { return objective(z, t, x, u_prev); };
    SimplexOutcome best = nelder_mead_projected(z0, lo, hi, budget, f, projection);
    if (!best.converged || !std::isfinite(best.value))
      return kivo_core::err(TaskError::NotConverged{"<nmpc_multi>", "control", best.value});
    std::vector<double> u_apply(best.x.begin(), best.x.begin() + static_cast<std::ptrdiff_t>(m));
    // This text stands when the roll-out returns without giving a reason of its own, as with an
    // empty row list.
    std::string why = "the simulation returned no rows";
    auto applied = rollout_multi(flat, inputs, u_apply, t, dt, steps, x, outputs, &why);
    if (!applied || applied->rows.empty()) return kivo_core::err(applied_interval_failed("<nmpc_multi>", s, t, why));
    x = std::move(applied->x);
    out.y.push_back(std::move(applied->rows[0]));
    // Copied, not moved, because u_apply becomes u_prev a few lines below.
    out.u.push_back(u_apply);
    out.iterations.push_back(best.iterations);
    out.cost = best.value;
    t += dt;
    u_prev = std::move(u_apply);
    // Moved last, after u_apply has been cut from best.x.
    prev_best = std::move(best.x);
  }
  return out;
}

}  // namespace kivo_task::tasks::mpc
