/*
 * Runs a flat model as a simulated plant under three drivers: replay of given inputs, a PID loop
 * and receding-horizon predictive control. Each resolves names to symbols and state columns,
 * creates one DaeCache and advances the state through integrate_interval_multi, which sets the
 * inputs and refines the time grid until the endpoint settles. The predictive controller scores
 * candidates on the same cache that drives the plant, so inputs are set anew before each interval.
 * State vectors are aligned to flat.vars, and the drivers' output rows start with the initial
 * state, one row more than the input rows.
 */
#include "kivo_task/optimize/mpc.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kivo_core/num_text.hpp"
#include "kivo_core/sink.hpp"
#include "kivo_flat/flat/paths.hpp"
#include "kivo_task/optimize/nelder_mead.hpp"

namespace kivo_task::optimize::mpc {

namespace {

using kivo_core::err;
using kivo_core::number_text;

constexpr double kInf = std::numeric_limits<double>::infinity();

SolveError structure(std::string text) { return SolveError(SolveError::Structure{std::move(text)}); }

SolveError unresolved(const std::string& name) {
  return structure(fmt::format("MPC: `{}` does not resolve in the flat model", name));
}

// clamp(v, a, b) that keeps NaN as NaN.
double clamp_keep_nan(double v, double a, double b) {
  if (v < a) return a;
  if (v > b) return b;
  return v;
}

// ceil(q) as an unsigned count, saturating at both ends.
uint64_t ceil_count(double q) {
  const double c = std::ceil(q);
  if (!(c > 0)) return 0;
  if (c >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(c);
}

// Picks the target columns in target order. The indexes come from mpc_output_idx, and the state
// has to be as long as flat.vars for them to be in range.
std::vector<double> outputs_of(const State& x, std::span<const MpcTarget> targets) {
  std::vector<double> row;
  row.reserve(targets.size());
  for (const MpcTarget& t : targets) row.push_back(x[t.index]);
  return row;
}

}  // namespace

// Returns the symbol with its current value, which the callers use as the base input. A name can
// fail in two ways: it is unknown to the symbol table, or it is known but has no entry among the
// parameters, as with a variable.
Result<std::pair<SymId, double>, SolveError> mpc_input(const Flat& flat, const std::string& name) {
  const std::vector<std::string> path = kivo_flat::flat::paths::split_dots(name);
  const std::optional<SymId> sym = flat.symbols.lookup(std::span<const std::string>(path));
  if (!sym) return err(unresolved(name));
  const double* value = flat.params.get(*sym);
  if (value == nullptr)
    return err(structure(fmt::format(
        "MPC input `{}` is interned in symbols but missing from flat.params (the lowering left the parameter "
        "unbound; this used to be silently coerced to 0.0 — aud-fix1 §1.10)",
        flat.symbols.dotted(*sym))));
  return std::pair<SymId, double>(*sym, *value);
}

// The position in flat.vars doubles as the column in a state vector, which is why the index is
// returned and not the symbol.
Result<uint64_t, SolveError> mpc_output_idx(const Flat& flat, const std::string& name) {
  for (size_t i = 0; i < flat.vars.size(); ++i)
    if (flat.symbols.dotted(flat.vars[i].sym) == name) return static_cast<uint64_t>(i);
  return err(unresolved(name));
}

Result<State, SolveError> interval_endpoint(const DaeCache& cache, double t0, double t1, uint64_t steps,
                                            const State& x0) {
  // The interval's grid is refined by the caller (refine_endpoint), and the
  // linear fast paths need the response affine in the inputs: the steps
  // stay the grid's.
  kivo_solve::solve::simulate::SimBudget grid;
  grid.error_test = false;
  auto traj = cache.simulate_from(t0, t1, steps, std::span<const double>(x0), grid);
  if (!traj) return err(std::move(traj).error());
  // A trajectory without rows means nothing was advanced, so the start state is the endpoint.
  if (traj->y.empty()) return x0;
  return std::move(traj->y.back());
}

// The largest absolute difference divided by the largest magnitude in either vector. For (1, 2)
// and (1, 2.1) that is 0.1 / 2.1, about 0.048. NaN entries are left out of both maxima, and
// different lengths count as infinitely far apart.
double endpoint_gap(std::span<const double> a, std::span<const double> b) {
  if (a.size() != b.size()) return kInf;
  double scale = 0.0, gap = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!std::isnan(a[i])) scale = std::max(scale, std::abs(a[i]));
    if (!std::isnan(b[i])) scale = std::max(scale, std::abs(b[i]));
    const double d = std::abs(a[i] - b[i]);
    if (!std::isnan(d)) gap = std::max(gap, d);
  }
  if (scale != 0.0) return gap / scale;
  return gap == 0.0 ? 0.0 : kInf;
}

// Compares the endpoint for s steps with that for 2s and accepts the finer one when they differ by
// at most 1 percent. Otherwise s grows by sqrt(g / 0.01), which suits an error that falls with the
// square of the step, but at least doubles. With s = 10, a gap of 0.04 asks for 20 steps and a gap
// of 0.0625 for 25.
Result<State, SolveError> refine_endpoint(const EndpointSource& endpoint, uint64_t steps) {
  constexpr uint64_t kCap = 4096;
  uint64_t s = std::max<uint64_t>(steps, 1);
  KIVO_TRY_ASSIGN(State e, endpoint(s));
  for (;;) {
    // From 4096 steps on there is no finer run to compare with, so the endpoint is returned as it
    // is. This also ends the loop, since s at least doubles until it reaches the cap.
    if (s > kCap - 1) return e;
    const uint64_t s2 = std::min<uint64_t>(2 * s, kCap);
    KIVO_TRY_ASSIGN(State e2, endpoint(s2));
    const double g = endpoint_gap(e, e2);
    if (g <= 0.01) return e2;
    const double q = static_cast<double>(s) * std::sqrt(g / 0.01);
    // A gap that is infinite or NaN gives no usable estimate, so the search goes straight to the
    // cap.
    const uint64_t next = std::isfinite(q) ? std::min<uint64_t>(std::max<uint64_t>(ceil_count(q), 2 * s), kCap) : kCap;
    // The doubled run was just computed, so it is reused; another step count needs a simulation of
    // its own.
    if (next == s2) {
      e = std::move(e2);
    } else {
      KIVO_TRY_ASSIGN(e, endpoint(next));
    }
    s = next;
  }
}

// Holds the inputs u constant over [t0, t0 + dt] and returns the state at the end. The values stay
// in the cache afterwards, so a caller has to pass every input it cares about on each call.
Result<State, SolveError> integrate_interval_multi(DaeCache& cache, std::span<const SymId> inputs,
                                                   std::span<const double> u, double t0, double dt, const State& x0,
                                                   uint64_t steps) {
  if (inputs.size() != u.size())
    return err(structure(fmt::format("MPC interval: {} input symbols but {} values", inputs.size(), u.size())));
  for (size_t j = 0; j < inputs.size(); ++j)
    if (!cache.set_param(inputs[j], u[j]))
      return err(structure(fmt::format(
          "MPC input `{}` is not a parameter the DAE cache can update (variables cannot be manipulated inputs)",
          cache.model.symbols.dotted(inputs[j]))));
  const double t1 = t0 + dt;
  // Every refinement starts again from the same x0; only the number of steps changes between the
  // runs.
  return refine_endpoint([&](uint64_t s) { return interval_endpoint(cache, t0, t1, s, x0); }, steps);
}

// Passes one value per interval, so inputs must hold exactly one symbol; any other count fails the
// size check in integrate_interval_multi and gives nullopt. One failed interval discards the whole
// rollout, so a result has as many rows as u_seq has values.
std::optional<Rows> mpc_rollout_targets(DaeCache& cache, std::span<const SymId> inputs,
                                        std::span<const double> u_seq, double t0, double dt, uint64_t steps,
                                        const State& x0, std::span<const MpcTarget> targets) {
  Rows rows;
  rows.reserve(u_seq.size());
  State x = x0;
  for (const double u : u_seq) {
    auto next = integrate_interval_multi(cache, inputs, std::span<const double>(&u, 1), t0, dt, x, steps);
    if (!next) return std::nullopt;
    x = std::move(next).value();
    rows.push_back(outputs_of(x, targets));
  }
  return rows;
}

namespace {

State start_state(const Flat& flat) {
  State x;
  x.reserve(flat.vars.size());
  for (const auto& v : flat.vars) x.push_back(v.start);
  return x;
}

}  // namespace

// Holds each row of u_rows for one interval of length dt and records the outputs at its end. Each
// row must have one value per input, or that interval returns an error and no rows are returned.
Result<Rows, SolveError> replay_outputs_multi(const Flat& flat, std::span<const std::string> inputs,
                                              std::span<const std::string> outputs, double dt, const Rows& u_rows,
                                              uint64_t steps) {
  if (inputs.empty() || outputs.empty())
    return err(structure("replay: at least one input and one output are required"));
  std::vector<SymId> syms;
  for (const std::string& name : inputs) {
    KIVO_TRY_ASSIGN(const auto resolved, mpc_input(flat, name));
    syms.push_back(resolved.first);
  }
  std::vector<MpcTarget> targets;
  for (const std::string& name : outputs) {
    KIVO_TRY_ASSIGN(const uint64_t idx, mpc_output_idx(flat, name));
    // Only the index is read here, by outputs_of; the setpoint, weight and bounds are fillers.
    targets.push_back(MpcTarget{idx, 0.0, 1.0, std::nullopt, std::nullopt});
  }
  KIVO_TRY_ASSIGN(DaeCache cache, DaeCache::create(flat));
  State x = start_state(flat);
  Rows rows;
  rows.reserve(u_rows.size() + 1);
  rows.push_back(outputs_of(x, targets));
  double t = 0.0;
  for (const auto& row : u_rows) {
    KIVO_TRY_ASSIGN(x, integrate_interval_multi(cache, syms, row, t, dt, x, steps));
    rows.push_back(outputs_of(x, targets));
    t += dt;
  }
  return rows;
}

// Each pass reads the output, computes the control value, limits it, holds it for ts and records
// the new output. Settings are checked before the cache is created, and a non-finite output or
// control value stops the run with an error. On success there are n input rows and n + 1 output
// rows.
Result<std::pair<Rows, Rows>, SolveError> pid_closed_loop(const Flat& flat, const std::string& input,
                                                          const std::string& output, double setpoint, double ts,
                                                          uint64_t n, uint64_t steps, const PidConfig& c) {
  using kivo_syntax::tasks::AntiWindup;
  KIVO_TRY_ASSIGN(const auto in, mpc_input(flat, input));
  KIVO_TRY_ASSIGN(const uint64_t col, mpc_output_idx(flat, output));
  if (!(std::isfinite(ts) && ts > 0))
    return err(structure(fmt::format("PID: sample time must be finite and > 0 (got {})", number_text(ts))));
  if (n == 0) return err(structure("PID: zero control intervals requested"));
  if (!(std::isfinite(c.kp) && std::isfinite(c.ki) && std::isfinite(c.kd)))
    return err(structure("PID: gains must be finite"));
  if (!(std::isfinite(c.setpoint_weight) && std::isfinite(c.tau_d) && c.tau_d >= 0))
    return err(structure("PID: setpointWeight must be finite and tauD finite and ≥ 0."));
  // Infinite limits are allowed and mean no limit on that side; NaN and crossed limits are
  // refused.
  if (std::isnan(c.lo) || std::isnan(c.hi) || !(c.lo <= c.hi))
    return err(structure(fmt::format("PID: actuator box must have lower ≤ upper (got [{}, {}])", number_text(c.lo),
                                     number_text(c.hi))));
  if (c.rate && !(std::isfinite(*c.rate) && *c.rate >= 0))
    return err(structure(fmt::format("PID: rate limit must be finite and ≥ 0 (got {})", number_text(*c.rate))));
  if (c.anti_windup == AntiWindup::Backcalc && !(std::isfinite(c.tracking_time) && c.tracking_time > 0))
    return err(structure(fmt::format("PID: trackingTime must be finite and > 0 for backcalc (got {})",
                                     number_text(c.tracking_time))));
  KIVO_TRY_ASSIGN(DaeCache cache, DaeCache::create(flat));
  State x = start_state(flat);
  const double y0 = x[col];
  if (!std::isfinite(y0)) return err(structure("PID: the initial output is not finite"));
  const double u_base = in.second;
  double u_prev = clamp_keep_nan(u_base, c.lo, c.hi);
  if (!std::isfinite(u_prev)) return err(structure("PID: the actuator's base value is not finite"));

  const double r = setpoint, beta = c.setpoint_weight;
  double t = 0.0, d_prev = 0.0, y_prev = y0, e_prev = r - y0;
  // With bumpless set, the integral starts so that it cancels the proportional part. For kp = 2,
  // beta = 1, r = 10, y0 = 4 and a base of 5, the proportional part is 12 and the integral -7,
  // which together give 5 again. The first delta is 0 because y_prev and e_prev start at the
  // initial output.
  double integral = c.bumpless ? u_base - c.kp * (beta * r - y0) : 0.0;
  Rows u_rows, y_rows;
  u_rows.reserve(n);
  y_rows.reserve(n + 1);
  y_rows.push_back({y0});
  const SymId sym = in.first;
  for (uint64_t k = 0; k < n; ++k) {
    const double y = x[col];
    if (!std::isfinite(y)) return err(structure("PID: the plant produced a non-finite output"));
    const double e = r - y;
    // The setpoint is constant for the whole run, so the two forms differ by rounding alone.
    const double delta = c.derivative_on_measurement ? -(y - y_prev) : e - e_prev;
    // With tau_d > 0 this is a first-order filter in backward Euler form. For kd = 1, delta = 2,
    // ts = 1, tau_d = 1 and d_prev = 0 it gives 1, where the unfiltered form gives 2.
    const double d = c.tau_d > 0 ? (c.kd * delta + c.tau_d * d_prev) / (ts + c.tau_d) : c.kd * delta / ts;
    double lo_k = c.lo, hi_k = c.hi;
    if (c.rate) {
      // Narrows the actuator box to the values reachable from the last input. As u_prev lies
      // inside the box, the narrowed range contains it and cannot be empty.
      lo_k = std::max(c.lo, u_prev - *c.rate);
      hi_k = std::min(c.hi, u_prev + *c.rate);
      if (std::isnan(lo_k)) lo_k = u_prev - *c.rate;
      if (std::isnan(hi_k)) hi_k = u_prev + *c.rate;
    }
    const double p = c.kp * (beta * r - y);
    const double i_c = integral + c.ki * e * ts;
    const double v = p + i_c + d;
    double u = clamp_keep_nan(v, lo_k, hi_k);
    switch (c.anti_windup) {
      case AntiWindup::None:
        integral = i_c;
        break;
      case AntiWindup::Conditional:
        // When the output is saturated and the error has the sign of the saturation, this step's
        // integral increment is dropped, and u is recomputed from the old integral. With an upper
        // limit of 10, v = 12 and e = 1 the integral holds; with e = -1 it takes the increment.
        if ((v > hi_k && e > 0) || (v < lo_k && e < 0)) {
          u = clamp_keep_nan(p + integral + d, lo_k, hi_k);
        } else {
          integral = i_c;
        }
        break;
      case AntiWindup::Backcalc:
        // Feeds the clipped amount back into the integral. For v = 12, u = 10, ts = 1 and a
        // tracking time of 2 the integral drops by 1, and u is then recomputed from 11 and clamped
        // to 10 again.
        integral = i_c + (u - v) * ts / c.tracking_time;
        u = clamp_keep_nan(p + integral + d, lo_k, hi_k);
        break;
    }
    if (!std::isfinite(u)) return err(structure("PID: the controller produced a non-finite input"));
    KIVO_TRY_ASSIGN(x, integrate_interval_multi(cache, std::span<const SymId>(&sym, 1), std::span<const double>(&u, 1),
                                                t, ts, x, steps));
    u_rows.push_back({u});
    y_rows.push_back({x[col]});
    t += ts;
    // The history takes the values from the start of the interval, so the next pass sees the
    // change over exactly one sample. Updating y_prev from the new x would make the next delta
    // zero.
    y_prev = y;
    e_prev = e;
    d_prev = d;
    u_prev = u;
  }
  return std::pair<Rows, Rows>(std::move(u_rows), std::move(y_rows));
}

namespace {

// The fixed data of one control run shared by the cost and the steps.
struct Run {
  // The run holds a reference and spans and owns none of them, so the cache and the vectors behind
  // them must outlive it. The cache is not const because each interval writes the inputs into it.
  DaeCache& cache;
  std::span<const SymId> syms;
  std::span<const Box> boxes;
  std::span<const std::optional<double>> rates;
  std::span<const MpcTarget> targets;
  uint64_t n;
  uint64_t m;
  double dt;
  uint64_t steps;
  bool some_finite_box;
};

// Projection of one value of input i with previous value p: box, then the
// rate corridor, then the box again.
double project(const Run& run, size_t i, double v, double p) {
  const Box& b = run.boxes[i];
  v = clamp_keep_nan(v, b.lo, b.hi);
  if (run.rates[i]) {
    const double r = *run.rates[i];
    // The final clamp lets the box win over the rate. With box [0, 10], p = 12, r = 1 and v = 5,
    // the corridor [11, 13] lifts v to 11 and the box brings it down to 10.
    const double lo = p - r, hi = p + r;
    // A corridor around a previous value that is not finite is skipped.
    if (std::isfinite(lo) && std::isfinite(hi)) v = clamp_keep_nan(clamp_keep_nan(v, lo, hi), b.lo, b.hi);
  }
  return v;
}

// The true simulated cost of decision vector z (input-major) at the step's state.
double mpc_core(const Run& run, const State& xc, double tc, std::span<const double> u_prev,
                std::span<const double> z) {
  State x = xc;
  std::vector<double> u(run.m);
  double j = 0.0;
  for (uint64_t k = 0; k < run.n; ++k) {
    // Input i occupies n consecutive entries of z. With n = 3, z[4] is input 1 in interval 1.
    for (uint64_t i = 0; i < run.m; ++i) u[i] = z[i * run.n + k];
    if (run.m >= 2 && run.some_finite_box)
      for (uint64_t i = 0; i < run.m; ++i) u[i] = clamp_keep_nan(u[i], run.boxes[i].lo, run.boxes[i].hi);
    auto next = integrate_interval_multi(run.cache, run.syms, u, tc, run.dt, x, run.steps);
    if (!next) {
      // A failed simulation makes the candidate infinitely expensive, so the search can go on with
      // others.
      j = kInf;
      break;
    }
    x = std::move(next).value();
    for (const MpcTarget& t : run.targets) {
      const double y = x[t.index];
      j += t.weight * (y - t.setpoint) * (y - t.setpoint);
      if (t.lower) {
        const double d = std::max(*t.lower - y, 0.0);
        // Output bounds are soft: a violation of 0.01 adds 1e6 * 0.0001 = 100 to the cost, and a
        // value inside the bound adds nothing.
        j += 1e6 * d * d;
      }
      if (t.upper) {
        const double d = std::max(y - *t.upper, 0.0);
        j += 1e6 * d * d;
      }
    }
  }
  // Moves beyond the rate limit are penalised on the raw z, not on the clamped u. The first move
  // counts from the input last applied. With a limit of 1, a jump of 1.5 adds 0.5 squared, which
  // is 0.25, or 250000 after the weight.
  double rate_term = 0.0;
  for (uint64_t i = 0; i < run.m; ++i) {
    if (!run.rates[i]) continue;
    const double r = *run.rates[i];
    double p = u_prev[i];
    for (uint64_t k = 0; k < run.n; ++k) {
      const double v = z[i * run.n + k];
      const double d = std::abs(v - p);
      if (d > r) rate_term += (d - r) * (d - r);
      p = v;
    }
  }
  return j + 1e6 * rate_term;
}

// One non-smooth equation is enough to rule out the fast paths for the whole run.
bool model_nonsmooth(const Flat& flat) {
  return std::any_of(flat.eqs.begin(), flat.eqs.end(),
                     [](const kivo_core::RExpr& row) { return qp_sqp::horizon_map_nonsmooth(row); });
}

}  // namespace

// Each iteration plans n intervals ahead for all m inputs, applies the first interval's values to
// the plant and plans again from the new state. The plan comes from a fast path when the setup
// suits one and it succeeds, else from a simplex search on mpc_core. Both boxes and rates must
// have at least m entries, since they are indexed by input.
Result<MpcMultiResult, SolveError> mpc_multi_with_declines(const Flat& flat, std::span<const std::string> inputs,
                                                           std::span<const Box> boxes,
                                                           std::span<const std::optional<double>> rates,
                                                           std::span<const MpcControlled> controlled, uint64_t n,
                                                           double dt, uint64_t steps_per_interval, uint64_t iters) {
  if (controlled.empty()) return err(structure("MPC: at least one controlled output is required"));
  if (inputs.empty()) return err(structure("MPC: at least one manipulated input is required"));
  const uint64_t m = inputs.size();
  std::vector<SymId> syms;
  std::vector<double> base;
  for (const std::string& name : inputs) {
    KIVO_TRY_ASSIGN(const auto in, mpc_input(flat, name));
    syms.push_back(in.first);
    base.push_back(in.second);
  }
  std::vector<MpcTarget> targets;
  for (const MpcControlled& c : controlled) {
    if (!(std::isfinite(c.weight) && c.weight > 0))
      return err(structure(
          fmt::format("MPC: weight for `{}` must be finite and > 0 (got {})", c.name, number_text(c.weight))));
    KIVO_TRY_ASSIGN(const uint64_t idx, mpc_output_idx(flat, c.name));
    targets.push_back(MpcTarget{idx, c.setpoint, c.weight, c.lower, c.upper});
  }
  KIVO_TRY_ASSIGN(DaeCache cache, DaeCache::create(flat));
  bool some_finite_box = false;
  for (uint64_t i = 0; i < m; ++i)
    some_finite_box = some_finite_box || std::isfinite(boxes[i].lo) || std::isfinite(boxes[i].hi);
  const Run run{cache, syms, boxes.first(m), rates.first(m), targets, n, m, dt, steps_per_interval, some_finite_box};

  // The first simplex step is a tenth of a finite box, else scaled by the base value. A box [0,
  // 20] gives 2; no box and a base of 4 give 0.05 * 5 = 0.25.
  std::vector<double> simplex_steps(n * m);
  for (uint64_t j = 0; j < n * m; ++j) {
    const uint64_t i = j / n;
    const double w = boxes[i].hi - boxes[i].lo;
    simplex_steps[j] = (std::isfinite(w) && w > 0) ? 0.1 * w : 0.05 * (std::abs(base[i]) + 1);
  }
  State x = start_state(flat);
  MpcMultiResult out;
  out.y_rows.push_back(outputs_of(x, targets));
  std::vector<double> u_prev = base;
  double t = 0.0;
  std::optional<std::vector<double>> prev_z;

  const bool nonsmooth = model_nonsmooth(flat);
  // The whole run is counted as declined up front. Both fast-path flags below are then false, so
  // the loop adds nothing to this count.
  if (nonsmooth) {
    out.declined = iters;
    out.first_decline = std::pair<uint64_t, MpcDecline>(0, MpcDecline::NonSmoothHorizon);
  }
  bool any_rate = false, any_bound = false;
  for (uint64_t i = 0; i < m; ++i) any_rate = any_rate || rates[i].has_value();
  for (const MpcTarget& tg : targets) any_bound = any_bound || tg.lower || tg.upper;
  // One input with a rate limit goes to the rate-limited solvers, and the box solver needs no
  // rates, no output bounds and at least one finite box limit. Other setups go straight to the
  // simplex search without counting as a decline.
  const bool single_rate = m == 1 && !nonsmooth && rates[0].has_value();
  const bool box_qp = !nonsmooth && !any_rate && !any_bound && some_finite_box;

  std::vector<double> z0(n * m), applied(m);
  for (uint64_t k = 0; k < iters; ++k) {
    if (prev_z) {
      for (uint64_t i = 0; i < m; ++i) {
        // Shifts the last plan by one interval and repeats its final value: (1, 2, 3, 4) becomes
        // (2, 3, 4, 4).
        for (uint64_t kk = 0; kk + 1 < n; ++kk) z0[i * n + kk] = (*prev_z)[i * n + kk + 1];
        z0[i * n + n - 1] = (*prev_z)[i * n + n - 1];
        double p = u_prev[i];
        for (uint64_t kk = 0; kk < n; ++kk) {
          // Projected in time order, each value against the one already projected before it, so
          // the start point respects the rate limit from one interval to the next.
          z0[i * n + kk] = project(run, i, z0[i * n + kk], p);
          p = z0[i * n + kk];
        }
      }
    } else {
      for (uint64_t i = 0; i < m; ++i)
        for (uint64_t kk = 0; kk < n; ++kk) z0[i * n + kk] = clamp_keep_nan(base[i], boxes[i].lo, boxes[i].hi);
    }

    std::optional<std::vector<double>> fast;
    std::optional<MpcDecline> decline;
    // Keeps the step's first decline, so a step is counted once even when two solvers decline.
    auto consider = [&](FastPathResult r) {
      if (const auto* u = r.solved()) {
        fast = *u;
      } else if (const auto d = r.declined()) {
        if (!decline) decline = d;
      }
    };
    if (single_rate) {
      consider(qp_sqp::mpc_linear_qp(cache, syms, x, t, dt, steps_per_interval, n, u_prev[0], *rates[0],
                                     boxes[0].lo, boxes[0].hi, targets));
      // The second solver runs only if the first gave no plan, and it starts from z0.
      if (!fast)
        consider(qp_sqp::mpc_sqp(cache, syms, x, t, dt, steps_per_interval, n, u_prev[0], *rates[0], boxes[0].lo,
                                 boxes[0].hi, targets, z0));
    } else if (box_qp) {
      consider(qp_sqp::mpc_box_qp_multi(cache, syms, x, t, dt, steps_per_interval, n, boxes.first(m), targets));
    }
    if (decline) {
      ++out.declined;
      if (!out.first_decline) out.first_decline = std::pair<uint64_t, MpcDecline>(k, *decline);
    }
    std::vector<double> z;
    if (fast) {
      z = std::move(*fast);
    } else {
      // Captures the state, time and last inputs by reference, so the search must finish before
      // the plant step changes them.
      const Objective cost = [&](std::span<const double> cand) { return mpc_core(run, x, t, u_prev, cand); };
      z = nelder_mead_with(n * m, z0, cost, 0.0, 1e-6, std::span<const double>(simplex_steps), 100);
    }
    for (uint64_t i = 0; i < m; ++i) {
      // Only the first interval of the plan, z[i * n], is applied. The projection makes it obey
      // the box and rate even if the search ended outside them, where mpc_core merely charges a
      // penalty.
      applied[i] = project(run, i, z[i * n], u_prev[i]);
      u_prev[i] = applied[i];
    }
    uint64_t plant_steps = steps_per_interval;
    if (fast) {
      // A fast plan is played on the plant with 20 times the steps, for example 200 instead of 10;
      // the check comes first because the product could wrap.
      if (steps_per_interval > std::numeric_limits<uint64_t>::max() / 20)
        return err(structure("MPC: substep count overflow while tightening the QP rollout"));
      plant_steps = steps_per_interval * 20;
    }
    KIVO_TRY_ASSIGN(x, integrate_interval_multi(cache, syms, applied, t, dt, x, plant_steps));
    out.u_rows.push_back(applied);
    t += dt;
    out.y_rows.push_back(outputs_of(x, targets));
    // Only the single-rate setup carries its plan over; in the others each step starts from the
    // clamped base values again.
    if (single_rate) {
      prev_z = std::move(z);
    }
  }
  if (out.first_decline)
    kivo_core::sink::linef(
        "mpc: fast path declined on {}/{} steps (first at step {}: {}); Nelder–Mead solved the true cost on those "
        "steps — no silent QP sub-optimal",
        out.declined, iters, out.first_decline->first, qp_sqp::decline_text(out.first_decline->second));
  return out;
}

// Drops the decline count and reason, for callers that need just the input and output rows.
Result<std::pair<Rows, Rows>, SolveError> mpc_multi(const Flat& flat, std::span<const std::string> inputs,
                                                    std::span<const Box> boxes,
                                                    std::span<const std::optional<double>> rates,
                                                    std::span<const MpcControlled> controlled, uint64_t n, double dt,
                                                    uint64_t steps_per_interval, uint64_t iters) {
  KIVO_TRY_ASSIGN(MpcMultiResult r,
                  mpc_multi_with_declines(flat, inputs, boxes, rates, controlled, n, dt, steps_per_interval, iters));
  return std::pair<Rows, Rows>(std::move(r.u_rows), std::move(r.y_rows));
}

}  // namespace kivo_task::optimize::mpc
