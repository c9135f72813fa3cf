// Clock arithmetic of flattening.
#include "kivo_flat/flat/clock.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace kivo_flat::flat::clock {

namespace rx = kivo_core::rexpr;
namespace sx = kivo_core::surface_expr;

namespace {

// The tolerance is 1e-15 times the interval, but never below 1e-15 itself because of the floor of
// 1.0. For an interval of 0.2 the bound is therefore 1e-15, and for 1000 it is 1e-12. Resampling
// uses this to tell a clock whose start equals its interval from one with its own start.
bool differs(double start, double interval) {
  return std::abs(start - interval) > std::max(std::abs(interval), 1.0) * 1e-15;
}

const RExpr* arg_at(const rx::Call& c, size_t i) { return i < c.args.size() ? &c.args[i] : nullptr; }

// Compares just the last segment of the symbol's path, so a scoped m.c finds the clock declared as
// c. The first match wins. A declared clock starts at its own interval, so c with 0.2 gives (0.2,
// 0.2).
std::optional<ClockSpec> declared(const Flat& flat, std::span<const kivo_hir::Clock> clocks, const RExpr& e) {
  const auto* s = e.get_if<rx::Sym>();
  if (!s) return std::nullopt;
  const auto& path = flat.symbols.path(s->sym);
  if (path.empty()) return std::nullopt;
  for (const auto& c : clocks) {
    if (c.name == path.back()) return ClockSpec{c.interval, c.interval};
  }
  return std::nullopt;
}

// Reads args[0] and args[1] unchecked, so the caller must have made sure there are two arguments.
std::optional<ClockSpec> sample_clock(const Flat& flat, const rx::Call& c) {
  std::optional<double> start;
  if (const auto* s = c.args[0].get_if<rx::Sym>()) {
    if (const double* v = flat.params.get(s->sym)) start = *v;
  } else {
    start = rx::const_value(c.args[0]);
  }
  const std::optional<double> interval = clock_const_arg(flat, &c.args[1]);
  // Zero, negative and non-finite intervals give no clock, which lets later code divide by the
  // interval. The start may be zero or negative.
  if (!start || !interval || !std::isfinite(*start) || !std::isfinite(*interval) || !(*interval > 0.0)) {
    return std::nullopt;
  }
  return ClockSpec{*start, *interval};
}

// One resampling step applied to the clock of the call's first argument.
std::optional<ClockSpec> resample(const Flat& flat, const rx::Call& c, ClockSpec in) {
  // A missing argument takes the default, and so does one without a constant value, so
  // subSample(c) keeps the clock at factor 1.
  auto opt = [&](size_t i, double dflt) { return clock_const_arg(flat, arg_at(c, i)).value_or(dflt); };
  if (c.name == "subSample" || c.name == "superSample") {
    const double factor = opt(1, 1.0);
    if (!std::isfinite(factor) || !(factor > 0.0)) return std::nullopt;
    const double interval = c.name == "subSample" ? in.interval * factor : in.interval / factor;
    // A start equal to the interval follows the new interval, while any other start is kept.
    // superSample(c, 2) turns (0.2, 0.2) into (0.1, 0.1), but subSample by 2 turns (0, 0.1) into
    // (0, 0.2).
    return ClockSpec{differs(in.start, in.interval) ? in.start : interval, interval};
  }
  if (c.name == "shiftSample" || c.name == "backSample") {
    const double k = opt(1, 0.0);
    const double resolution = opt(2, 1.0);
    if (!std::isfinite(k) || !std::isfinite(resolution) || resolution == 0.0) return std::nullopt;
    const double span = c.name == "shiftSample" ? in.interval : -in.interval;
    // The shift replaces the start rather than adding to it, and the interval stays.
    // shiftSample(c, 1, 4) on (0.2, 0.2) starts at 1 * 0.2 / 4 = 0.05, and backSample gives -0.05
    // through the negated span.
    return ClockSpec{k * span / resolution, in.interval};
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> clock_const_arg(const Flat& flat, const RExpr* arg) {
  if (!arg) return std::nullopt;
  if (const auto* s = arg->get_if<rx::Sym>()) {
    if (const double* v = flat.params.get(s->sym)) return *v;
    // A symbol that is not a parameter ends here without trying constant evaluation.
    return std::nullopt;
  }
  return rx::const_value(*arg);
}

std::optional<ClockSpec> clock_spec_of_rexpr(const Flat& flat, std::span<const kivo_hir::Clock> clocks,
                                             const RExpr& expr) {
  // Walk down the chain of first arguments, then apply the resamplings from
  // the innermost clock outwards (no recursion on nesting depth).
  std::vector<const rx::Call*> chain;
  const RExpr* e = &expr;
  std::optional<ClockSpec> tick;
  while (true) {
    if (e->is<rx::Sym>()) {
      tick = declared(flat, clocks, *e);
      break;
    }
    const auto* c = e->get_if<rx::Call>();
    if (!c) return std::nullopt;
    // This test must come before the descent, because a two-argument sample is a clock in itself
    // and its first argument is a start time, not a clock. sample(1) fails the test, is walked
    // into, and ends at the constant 1 with no clock.
    if (c->name == "sample" && c->args.size() == 2) {
      tick = sample_clock(flat, *c);
      break;
    }
    if (c->args.empty()) return std::nullopt;
    chain.push_back(c);
    e = &c->args[0];
  }
  // The chain was collected from the outside in, so it is applied in reverse. For
  // subSample(superSample(c, 2), 4) with c at 0.2, superSample gives 0.1 first and subSample then
  // gives 0.4. An unknown call such as foo(c) joins the chain too and is turned down in resample,
  // which ends the loop.
  for (auto it = chain.rbegin(); it != chain.rend() && tick; ++it) tick = resample(flat, **it, *tick);
  return tick;
}

std::optional<ClockSpec> operator_clock(const Flat& flat, std::span<const kivo_hir::Clock> clocks,
                                        const RExpr& operand) {
  if (const auto* s = operand.get_if<rx::Sym>()) {
    if (const ClockSpec* c = flat.clocks.get(s->sym)) return *c;
  }
  // The fallback also serves operands that are not symbols. With two or more declared clocks the
  // choice would be ambiguous, so there is none.
  if (clocks.size() == 1) return ClockSpec{clocks[0].interval, clocks[0].interval};
  return std::nullopt;
}

// Returns an index because appending another event later may move the stored events, while their
// indices stay the same.
size_t clock_event_index(Flat& flat, double start, double interval) {
  for (size_t i = 0; i < flat.events.size(); ++i) {
    const auto* tick = flat.events[i].trigger.get_if<types::EventTrigger::ClockTick>();
    if (!tick) continue;
    // Both start and interval must agree. The floor of 1.0 makes the bound absolute for small
    // values: 0.1 + 1e-14 matches 0.1, but an interval of 0.11 does not match 0.1.
    if (std::abs(tick->start - start) <= std::max(std::abs(start), 1.0) * 1e-12 &&
        std::abs(tick->interval - interval) <= std::max(std::abs(interval), 1.0) * 1e-12) {
      return i;
    }
  }
  types::FlatEvent ev;
  ev.trigger = types::EventTrigger::ClockTick{start, interval};
  flat.events.push_back(std::move(ev));
  return flat.events.size() - 1;
}

SymId clock_state(Flat& flat, std::span<const std::string> prefix, std::string_view base, double start) {
  // One counter serves all base names, so numbers run on across them: firsttick_0 is followed by
  // delaybuf_1.
  const uint64_t n = flat.clock_counter++;
  std::string joined;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (i) joined += "__";
    joined += prefix[i];
  }
  const std::string name = joined.empty() ? fmt::format("____{}_{}", base, n)
                                          : fmt::format("{}____{}_{}", joined, base, n);
  const SymId sym = flat.symbols.intern(std::string_view(name));
  // The scope is recorded just when the prefix names a known one, so scopes need to be registered
  // before helpers are created in them.
  if (auto scope = flat.scope_of_path(prefix)) flat.sym_scope.insert_or_assign(sym, *scope);
  // The variable and its row are added together, so each helper brings one unknown and one
  // equation.
  flat.vars.push_back(types::VarInfo{sym, types::VarRole::State, start});
  flat.push_eq(RExpr::der(sym, 1));
  return sym;
}

// The time reference must be a single segment on the left and the number a literal on the right.
// a.time > 1, time > p and time < 5 give none.
std::optional<double> time_guard(const Expr& cond) {
  const auto* c = cond.get_if<sx::Call>();
  if (!c || (c->name != ">" && c->name != ">=") || c->args.size() != 2) return std::nullopt;
  const auto* r = c->args[0].get_if<sx::Ref>();
  if (!r || r->segments.size() != 1 || (r->segments[0] != "time" && r->segments[0] != "t")) return std::nullopt;
  const auto* n = c->args[1].get_if<sx::Num>();
  if (!n) return std::nullopt;
  return n->value;
}

}  // namespace kivo_flat::flat::clock
