// Crossing detection and location inside an accepted step: guards are
// sampled on 32 equal sub-intervals of the linearly interpolated step, the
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

struct EventCandidate {
  double t;
  uint32_t event;
};
struct AtomCandidate {
  double t;
  uint32_t atom;
};

}  // namespace

Result<std::optional<StepCrossing>, SolveError> EventRuntime::scan_step(const Flat& flat, double t0,
                                                                       std::span<const double> y0, double t1,
                                                                       std::span<const double> y1) {
  if (cmp_events.empty() && atoms.empty()) return std::optional<StepCrossing>{};
  const size_t n = std::min({y0.size(), scan_scratch.size(), y1.size()});
  const double dt = t1 - t0;
  auto time_at = [&](double s) { return t0 + s * dt; };
  // The state at fraction s, in scan_scratch; the step's ends are taken as
  // given rather than re-interpolated.
  auto interpolate = [&](double s) {
    if (s == 0.0) std::copy_n(y0.begin(), n, scan_scratch.begin());
    else if (s == 1.0) std::copy_n(y1.begin(), n, scan_scratch.begin());
    else
      for (size_t i = 0; i < n; ++i) scan_scratch[i] = y0[i] + s * (y1[i] - y0[i]);
  };
  auto guard_at = [&](const RExpr& lhs, const RExpr& rhs, double s) -> Result<double, SolveError> {
    interpolate(s);
    return eval_pair_buf(flat, lhs, rhs, scan_scratch, time_at(s));
  };
  constexpr double kStep = 1.0 / kScanIntervals;

  std::vector<EventCandidate> event_cands;
  for (uint32_t k : cmp_events) {
    const auto& c = *flat.events[k].trigger.get_if<EventTrigger::Compare>();
    const bool up = rising(c.op);
    auto g0 = eval_pair_buf(flat, c.lhs, c.rhs, y0, t0);
    if (!g0.ok()) return err(std::move(g0).error());
    if (!std::isfinite(*g0)) return err(SolveError(SolveError::EventGuardNonFinite{t0, events[k].label}));
    if (std::abs(*g0) < EVENT_TIME_EPS && last_fire[k] == t0) continue;
    double prev = *g0;
    for (int l = 1; l <= kScanIntervals; ++l) {
      const double s = l * kStep;
      auto gl = guard_at(c.lhs, c.rhs, s);
      if (!gl.ok()) return err(std::move(gl).error());
      if (!std::isfinite(*gl)) return err(SolveError(SolveError::EventGuardNonFinite{time_at(s), events[k].label}));
      if (crosses(up, prev, *gl)) {
        auto loc = locate_root((l - 1) * kStep, s, prev, *gl, up,
                               [&](double x) { return guard_at(c.lhs, c.rhs, x); });
        if (!loc.ok()) return err(std::move(loc).error());
        double ts = time_at(loc->root);
        if (t1 - ts <= EVENT_TIME_EPS) ts = t1;
        event_cands.push_back({ts, k});
        break;
      }
      prev = *gl;
    }
  }

  std::vector<AtomCandidate> atom_cands;
  for (uint32_t j = 0; j < atoms.size(); ++j) {
    const CompoundAtom& at = atoms[j];
    const bool up = rising(at.op);
    auto g0 = eval_pair_buf(flat, at.lhs, at.rhs, y0, t0);
    if (!g0.ok()) return err(std::move(g0).error());
    if (!std::isfinite(*g0)) continue;
    if (std::abs(*g0) < EVENT_TIME_EPS && atom_last[j] == t0) continue;
    double prev = *g0;
    for (int l = 1; l <= kScanIntervals; ++l) {
      const double s = l * kStep;
      auto gl = guard_at(at.lhs, at.rhs, s);
      if (!gl.ok()) return err(std::move(gl).error());
      if (!std::isfinite(*gl)) break;
      if (!crosses(up, prev, *gl)) {
        prev = *gl;
        continue;
      }
      auto loc = locate_root((l - 1) * kStep, s, prev, *gl, up, [&](double x) { return guard_at(at.lhs, at.rhs, x); });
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
      interpolate(s_plus);
      auto v = eval_discrete_scratch(flat, at.event, scan_scratch, t_plus);
      if (!v.ok()) return err(std::move(v).error());
      if (*v != 0.0 && cond_value[at.event] <= 0.0) atom_cands.push_back({t_plus, j});
      break;
    }
  }

  if (event_cands.empty() && atom_cands.empty()) return std::optional<StepCrossing>{};
  double te = std::numeric_limits<double>::infinity();
  for (const auto& c : event_cands) te = std::min(te, c.t);
  for (const auto& c : atom_cands) te = std::min(te, c.t);

  StepCrossing out;
  out.t = te;
  if (t1 - te <= EVENT_TIME_EPS) {
    out.y.assign(y1.begin(), y1.end());
  } else {
    interpolate((te - t0) / dt);
    out.y.assign(scan_scratch.begin(), scan_scratch.begin() + static_cast<std::ptrdiff_t>(n));
  }
  for (const auto& c : event_cands)
    if (c.t <= te + EVENT_TIME_EPS) {
      last_fire[c.event] = te;
      out.events.push_back(c.event);
    }
  for (const auto& c : atom_cands)
    if (c.t <= te + EVENT_TIME_EPS) atom_last[c.atom] = te;
  return std::optional<StepCrossing>(std::move(out));
}

}  // namespace kivo_solve::solve::event_runtime
