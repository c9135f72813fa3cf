// Crossing detection and location inside an accepted step: guards are
// sampled on 32 equal sub-intervals of the step (on the integrator's own
// continuous output where it gives one, else on the straight line), the
// first crossing in the firing direction is located by safeguarded false
// position (Illinois weights, forced bisection every sixth iteration), and
// the earliest crossing over all comparison events and compound atoms wins.
#include <algorithm>
#include <cmath>

#include "kivo_solve/solve/event_runtime.hpp"

namespace kivo_solve::solve::event_runtime {

using kivo_core::err;
using kivo_core::Result;
using kivo_flat::flat::types::EventTrigger;

namespace {

constexpr double kWidthLimit = 1e-14;
constexpr double kGuardTolFactor = 1e-14;
constexpr double kInnerMargin = 2.5e-15;
constexpr double kSecantFloor = 1e-30;
constexpr int kBisectEvery = 6;
// Offset, as a fraction of the step, of the point where a compound condition
// is tested after an atom's crossing.
constexpr double kPastCrossing = 1e-12;

bool rising(CmpOp op) { return op == CmpOp::Gt || op == CmpOp::Ge; }

// A crossing between consecutive samples in the firing direction.
bool crosses(bool up, double before, double after) { return up ? (before < 0.0 && after >= 0.0) : (before > 0.0 && after <= 0.0); }

struct Located {
  double root = 0.0;   // the located fraction
  double right = 0.0;  // the final right end of the bracket
};

enum class Moved : uint8_t { None, Left, Right };

// Locates the crossing inside [a, b] (fractions of the step) with fa = g(a),
// fb = g(b); `g` evaluates the guard at a fraction.
template <class G>
Result<Located, SolveError> locate_root(double a, double b, double fa, double fb, bool up, G&& g) {
  const double tol = kGuardTolFactor * std::max({std::abs(fa), std::abs(fb), 1.0});
  double wa = fa, wb = fb;
  int streak = 0;
  Moved last = Moved::None;
  if (fb == 0.0) return Located{b, b};
  for (int m = 0; m < kRefineIterations && b - a > kWidthLimit; ++m) {
    const double mid = 0.5 * (a + b);
    const double dw = wb - wa;
    double x;
    if (m % kBisectEvery == kBisectEvery - 1 || !std::isfinite(dw) || std::abs(dw) < kSecantFloor) {
      x = mid;
    } else {
      x = (a * wb - wa * b) / dw;
      if (!std::isfinite(x) || !(a < x && x < b)) x = mid;
      else x = std::min(std::max(x, a + kInnerMargin), b - kInnerMargin);
    }
    auto gv = g(x);
    if (!gv.ok()) return err(std::move(gv).error());
    const double gx = *gv;
    if (!std::isfinite(gx)) {
      b = x;
      continue;
    }
    if (std::abs(gx) <= tol) return Located{x, x};
    const bool in_left = up ? (fa < 0.0 && gx >= 0.0) : (fa > 0.0 && gx <= 0.0);
    if (in_left) {
      b = x;
      fb = wb = gx;
      if (last == Moved::Right) {
        streak = std::min(streak + 1, 255);
        if (streak >= 2) wa *= 0.5;
      } else {
        streak = 1;
        wa = fa;
      }
      last = Moved::Right;
    } else {
      a = x;
      fa = wa = gx;
      if (last == Moved::Left) {
        streak = std::min(streak + 1, 255);
        if (streak >= 2) wb *= 0.5;
      } else {
        streak = 1;
        wb = fb;
      }
      last = Moved::Left;
    }
  }
  return Located{0.5 * (a + b), b};
}

}  // namespace

Result<std::optional<StepCrossing>, SolveError> EventRuntime::scan_step(const Flat& flat, double t0,
                                                                       std::span<const double> y0, double t1,
                                                                       std::span<const double> y1,
                                                                       const StepPath* path) {
  if (cmp_events.empty() && atoms.empty()) return std::optional<StepCrossing>{};
  const size_t n = std::min({y0.size(), scan_scratch.size(), y1.size()});
  const size_t loadable = std::min(scan_scratch.size(), flat.vars.size());
  const double dt = t1 - t0;
  auto time_at = [&](double s) { return t0 + s * dt; };
  // Unknown i at fraction s; the step's ends are taken as given rather than
  // re-interpolated. Inside, the integrator's own polynomial: a crossing on
  // the straight line between the ends is off by the curvature of the
  // step (a falling body's impact by a large part of the step).
  auto lerp = [&](size_t i, double s) {
    if (s == 0.0) return y0[i];
    if (s == 1.0) return y1[i];
    if (path)
      if (const std::optional<double> v = (*path)(i, time_at(s))) return *v;
    return y0[i] + s * (y1[i] - y0[i]);
  };
  // The state at fraction s, in scan_scratch.
  auto interpolate = [&](double s) {
    for (size_t i = 0; i < n; ++i) scan_scratch[i] = lerp(i, s);
  };
  // Interpolates the listed unknowns into scan_scratch and loads them, with
  // the time t, into the environment; the others are not needed by whatever
  // reads only these.
  auto load_at = [&](std::span<const uint32_t> reads, double s, double t) {
    for (uint32_t i : reads) {
      if (i >= loadable) continue;
      if (i < n) scan_scratch[i] = lerp(i, s);
      const size_t sym = flat.vars[i].sym.index();
      if (sym < env.size()) env[sym] = scan_scratch[i];
    }
    if (flat.time && flat.time->index() < env.size()) env[flat.time->index()] = t;
  };
  const kivo_eval::Env ev{env, env_der, kivo_eval::RuntimeContext::capture(flat.foreign_objects)};
  // Guard values at the step start and at a fraction; false on a failure.
  auto guard_start = [&](const CompiledGuard& g, double& v) {
    load_reads(flat, g.reads, y0, t0);
    return run_guard(g, ev, v);
  };
  auto guard_at = [&](const CompiledGuard& g, double s, double& v) {
    load_at(g.reads, s, time_at(s));
    return run_guard(g, ev, v);
  };
  auto locate = [&](const CompiledGuard& g, double a, double b, double fa, double fb, bool up) {
    return locate_root(a, b, fa, fb, up, [&](double x) -> Result<double, SolveError> {
      double v = 0.0;
      if (!guard_at(g, x, v)) return err(guard_error());
      return v;
    });
  };
  constexpr double kStep = 1.0 / kScanIntervals;

  event_cands_.clear();
  for (uint32_t k : cmp_events) {
    const auto& c = *flat.events[k].trigger.get_if<EventTrigger::Compare>();
    const CompiledGuard& g = events[k].guard;
    const bool up = rising(c.op);
    double g0 = 0.0;
    if (!guard_start(g, g0)) return err(guard_error());
    if (!std::isfinite(g0)) return err(SolveError(SolveError::EventGuardNonFinite{t0, events[k].label}));
    // A guard that starts on its threshold: the condition turns true right
    // after t0 when the guard goes on into the firing side, unless this event
    // fired at t0 and its guard kept moving that way through the instant
    // (that edge is spent). An event that already fired again at the
    // instant t0 and is re-armed there is chattering: it fires at t0.
    const bool just_fired = last_fire[k] == t0;
    bool on_threshold = std::abs(g0) < EVENT_TIME_EPS;
    const bool armed = !(just_fired && consumed[k]);
    if (on_threshold && armed && just_fired && fires_here[k] >= 2) {
      event_cands_.push_back({t0, k});
      continue;
    }
    double prev = g0;
    for (int l = 1; l <= kScanIntervals; ++l) {
      const double s = l * kStep;
      double gl = 0.0;
      if (!guard_at(g, s, gl)) return err(guard_error());
      if (!std::isfinite(gl)) return err(SolveError(SolveError::EventGuardNonFinite{time_at(s), events[k].label}));
      if (on_threshold) {
        if (std::abs(gl) < EVENT_TIME_EPS) continue;
        on_threshold = false;
        if (armed && (up ? gl > 0.0 : gl < 0.0)) {
          // An event that fired at t0 and is re-armed there turned its guard
          // away: the guard left and came back inside this sub-interval. Its
          // return is located on the integrator's output when that output
          // shows the guard off its threshold; else it is at t0.
          double ts = t0;
          if (just_fired) {
            const double a0 = (l - 1) * kStep, w = kStep / kScanIntervals;
            std::optional<std::pair<double, double>> out;  // last sample off the threshold, outside
            for (int m = 1; m <= kScanIntervals; ++m) {
              const double sm = m == kScanIntervals ? s : a0 + m * w;
              double gm = gl;
              if (m < kScanIntervals && !guard_at(g, sm, gm)) return err(guard_error());
              if (!std::isfinite(gm)) break;
              if (up ? gm < -EVENT_TIME_EPS : gm > EVENT_TIME_EPS) {
                out = std::pair{sm, gm};
              } else if (out && crosses(up, out->second, gm)) {
                auto loc = locate(g, out->first, sm, out->second, gm, up);
                if (!loc.ok()) return err(std::move(loc).error());
                ts = time_at(loc->root);
                if (t1 - ts <= EVENT_TIME_EPS) ts = t1;
                break;
              }
            }
          }
          event_cands_.push_back({ts, k});
          break;
        }
        prev = gl;
        continue;
      }
      if (crosses(up, prev, gl)) {
        auto loc = locate(g, (l - 1) * kStep, s, prev, gl, up);
        if (!loc.ok()) return err(std::move(loc).error());
        double ts = time_at(loc->root);
        if (t1 - ts <= EVENT_TIME_EPS) ts = t1;
        event_cands_.push_back({ts, k});
        break;
      }
      prev = gl;
    }
  }

  atom_cands_.clear();
  for (uint32_t j = 0; j < atoms.size(); ++j) {
    const CompoundAtom& at = atoms[j];
    const CompiledGuard& g = atom_guards[j];
    const bool up = rising(at.op);
    double g0 = 0.0;
    if (!guard_start(g, g0)) return err(guard_error());
    if (!std::isfinite(g0)) continue;
    if (std::abs(g0) < EVENT_TIME_EPS && atom_last[j] == t0) continue;
    double prev = g0;
    for (int l = 1; l <= kScanIntervals; ++l) {
      const double s = l * kStep;
      double gl = 0.0;
      if (!guard_at(g, s, gl)) return err(guard_error());
      if (!std::isfinite(gl)) break;
      if (!crosses(up, prev, gl)) {
        prev = gl;
        continue;
      }
      auto loc = locate(g, (l - 1) * kStep, s, prev, gl, up);
      if (!loc.ok()) return err(std::move(loc).error());
      // Just past the crossing, where the whole condition is tested.
      double s_plus = std::min(loc->right + kPastCrossing, 1.0);
      double t_plus = time_at(s_plus);
      if (t1 - t_plus <= EVENT_TIME_EPS) {
        t_plus = t1;
        s_plus = 1.0;
      } else {
        s_plus = (t_plus - t0) / dt;
      }
      double v = 0.0;
      if (flat.events[at.event].trigger.get_if<EventTrigger::Condition>()) {
        load_at(events[at.event].cond_reads, s_plus, t_plus);
        auto cv = eval_condition_loaded(flat, at.event);
        if (!cv.ok()) return err(std::move(cv).error());
        v = *cv;
      }
      if (v != 0.0 && cond_value[at.event] <= 0.0) atom_cands_.push_back({t_plus, j});
      break;
    }
  }

  if (event_cands_.empty() && atom_cands_.empty()) return std::optional<StepCrossing>{};
  double te = std::numeric_limits<double>::infinity();
  for (const auto& c : event_cands_) te = std::min(te, c.t);
  for (const auto& c : atom_cands_) te = std::min(te, c.t);

  StepCrossing out;
  out.t = te;
  if (t1 - te <= EVENT_TIME_EPS) {
    out.y.assign(y1.begin(), y1.end());
  } else {
    interpolate((te - t0) / dt);
    out.y.assign(scan_scratch.begin(), scan_scratch.begin() + static_cast<std::ptrdiff_t>(n));
  }
  for (const auto& c : event_cands_)
    if (c.t <= te + EVENT_TIME_EPS) {
      last_fire[c.event] = te;
      out.events.push_back(c.event);
    }
  for (const auto& c : atom_cands_)
    if (c.t <= te + EVENT_TIME_EPS) atom_last[c.atom] = te;
  return std::optional<StepCrossing>(std::move(out));
}

}  // namespace kivo_solve::solve::event_runtime
