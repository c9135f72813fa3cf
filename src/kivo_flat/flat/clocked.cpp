// Expansion of clocked operators into clock-state helpers and tick actions,
// on an explicit work stack: the rule of a node is chosen before its
// children, which are then only those the rule expands.
#include <cmath>
#include <limits>

#include "kivo_flat/flat/clock.hpp"
#include "kivo_flat/flat/expand.hpp"
#include "kivo_flat/flat/limits.hpp"
#include "kivo_flat/flat/sugar.hpp"

namespace kivo_flat::flat::sugar {

namespace rx = kivo_core::rexpr;
using kivo_core::rexpr::RExpr;
using types::ClockSpec;

namespace {

// plan picks the rule before any child is visited, and finish carries it out once the children are
// done. A new rule needs handling in both.
enum class Rule : uint8_t {
  Rebuild,   // the same node over its expanded children
  Forward,   // the one expanded child (hold, noClock)
  Sample,    // sample(x, c) with a clock
  Previous,  // previous(x) with a clock
  FirstTick,
  Interval,  // the constant interval of the operand's clock
  DelayLine,
  Copy,      // the node as written
};

// One node waiting for its children. e and kids point into the input tree, which must outlive the
// run. next counts the children already opened, and base is the height of the result stack when
// the node was opened, so its children's results lie from base upwards. clock, delay and q carry
// what plan worked out for finish.
struct Frame {
  const RExpr* e = nullptr;
  Rule rule = Rule::Rebuild;
  std::vector<const RExpr*> kids;
  size_t next = 0;
  size_t base = 0;
  ClockSpec clock;
  double delay = 0.0;
  uint64_t q = 0;
};

class ClockedExpander {
 public:
  ClockedExpander(Flat& flat, std::span<const kivo_hir::Clock> clocks, std::span<const std::string> prefix)
      : flat_(flat), clocks_(clocks), prefix_(prefix) {}

  // Expands in postorder. A frame opens its children one at a time, and when none is left its
  // results are replaced by the single expanded node. Helpers made before an error stay in the
  // flat model, as nothing is rolled back.
  kivo_core::Result<RExpr, FlatError> run(const RExpr& root) {
    open(&root);
    while (!work_.empty()) {
      Frame& top = work_.back();
      if (top.next < top.kids.size()) {
        const RExpr* c = top.kids[top.next++];
        open(c);
        // open may push a frame and so move the storage behind top, so the loop must fetch the
        // reference again rather than go on using it.
        continue;
      }
      Frame f = std::move(work_.back());
      work_.pop_back();
      // These are the expanded children in order, with finish free to move from them, since they
      // are dropped right afterwards.
      std::span<RExpr> kids(results_.data() + f.base, results_.size() - f.base);
      auto out = finish(f, kids);
      if (!out) return kivo_core::err(std::move(out).error());
      results_.resize(f.base);
      results_.push_back(std::move(out).value());
    }
    return std::move(results_.back());
  }

 private:
  void open(const RExpr* e) {
    Frame f;
    f.e = e;
    f.base = results_.size();
    plan(f);
    // A copied node needs no frame, and operators inside it are not expanded.
    if (f.rule == Rule::Copy) {
      results_.push_back(*e);
      return;
    }
    work_.push_back(std::move(f));
  }

  void all_children(Frame& f) {
    for (size_t i = 0; i < f.e->arity(); ++i) f.kids.push_back(&rx::child_at(*f.e, i));
  }

  void plan(Frame& f) {
    const RExpr& e = *f.e;
    // The arguments of an opaque derivative are left as written too, not just true leaves.
    if (e.is_leaf() || e.is<rx::OpaqueDerivative>()) {
      f.rule = Rule::Copy;
      return;
    }
    const auto* c = e.get_if<rx::Call>();
    if (!c) {
      all_children(f);
      return;
    }
    const std::string& name = c->name;
    const size_t n = c->args.size();
    if (name == "hold" || name == "noClock") {
      // hold() without an argument has nothing to forward and stays a call.
      if (n == 0) {
        f.rule = Rule::Copy;
      } else {
        f.rule = Rule::Forward;
        f.kids = {&c->args[0]};
      }
      return;
    }
    if (name == "sample" && n == 2) {
      // The same name also denotes a clock constructor. In sample(0, 1) the second argument is no
      // clock, so the call is rebuilt as an ordinary one. When it is a clock, the clock argument
      // is not among the children and is never expanded.
      if (auto tick = clock::clock_spec_of_rexpr(flat_, clocks_, c->args[1])) {
        f.rule = Rule::Sample;
        f.clock = *tick;
        f.kids = {&c->args[0]};
        return;
      }
      all_children(f);
      return;
    }
    if (name == "previous" || name == "interval" || name == "firstTick") {
      std::optional<ClockSpec> tick;
      // The clock is looked up on the operand as written, before expansion replaces it with a
      // helper.
      if (n >= 1) tick = clock::operator_clock(flat_, clocks_, c->args[0]);
      if (!tick) {
        f.rule = Rule::Copy;
        return;
      }
      f.clock = *tick;
      if (name == "previous") {
        f.rule = Rule::Previous;
        f.kids = {&c->args[0]};
      } else {
        // Neither rule lists children, so the operand just supplies the clock, and operators
        // inside it create no helpers.
        f.rule = name == "firstTick" ? Rule::FirstTick : Rule::Interval;
      }
      return;
    }
    if (name == "delaybuf" && n == 3) {
      auto tick = clock::clock_spec_of_rexpr(flat_, clocks_, c->args[2]);
      std::optional<double> d;
      if (const auto* s = c->args[1].get_if<rx::Sym>()) {
        if (const double* v = flat_.params.get(s->sym)) d = *v;
      } else if (const auto* k = c->args[1].get_if<rx::Const>()) {
        d = k->value;
      }
      if (tick && d) {
        // q is the number of whole intervals in the delay: 0.25 at an interval of 0.1 gives 2.
        // Rounding can leave it one short, as 0.3 / 0.1 comes out just under 3 and gives 2; finish
        // makes up for that through the remainder.
        const double ratio = std::floor(*d / tick->interval);
        uint64_t q = 0;
        // A negative delay fails this test and keeps q at 0. The cap on the next line is needed
        // because converting a double of 2^64 or more to uint64_t is undefined.
        if (ratio > 0.0) {
          q = ratio >= 18446744073709551616.0 ? std::numeric_limits<uint64_t>::max()
                                               : static_cast<uint64_t>(ratio);
        }
        // Leaves room for q + 2, the length of the delay line, without wraparound. Larger values
        // fall through to the plain rebuild.
        if (q <= std::numeric_limits<uint64_t>::max() - 2) {
          f.rule = Rule::DelayLine;
          f.clock = *tick;
          f.delay = *d;
          f.q = q;
          f.kids = {&c->args[0]};
          return;
        }
      }
    }
    all_children(f);
  }

  // A helper that stores a variable begins at that variable's start value. Other expressions begin
  // at 0, so sample(2 * x, c) starts at 0 whatever x starts at.
  double start_following(const RExpr& e) const {
    if (const auto* s = e.get_if<rx::Sym>()) {
      for (const auto& v : flat_.vars) {
        if (v.sym == s->sym) return v.start;
      }
    }
    return 0.0;
  }

  // The reference points into flat_.events and may dangle once another event is appended, so use
  // it before asking for the actions of a different clock.
  std::vector<types::EventAction>& actions_of(const ClockSpec& c) {
    const size_t i = clock::clock_event_index(flat_, c.start, c.interval);
    return flat_.events[i].actions;
  }

  static types::EventAction reinit(SymId target, RExpr value) {
    return types::EventAction{target, std::move(value), types::ActionKind::Reinit};
  }

  kivo_core::Result<RExpr, FlatError> finish(Frame& f, std::span<RExpr> kids) {
    switch (f.rule) {
      case Rule::Rebuild: return expand::rebuild_with(*f.e, kids);
      case Rule::Forward: return std::move(kids[0]);
      case Rule::Copy: return *f.e;
      case Rule::Sample: {
        RExpr e = std::move(kids[0]);
        // The start is read while e is still intact, as the next line moves it into the action.
        const SymId h = clock::clock_state(flat_, prefix_, "smpl", start_following(e));
        actions_of(f.clock).push_back(reinit(h, std::move(e)));
        return RExpr::sym(h);
      }
      case Rule::Previous: {
        RExpr e = std::move(kids[0]);
        const double w0 = start_following(e);
        const SymId p = clock::clock_state(flat_, prefix_, "prev", w0);
        const RExpr& written = f.e->get_if<rx::Call>()->args[0];
        const auto* ws = written.get_if<rx::Sym>();
        std::vector<types::EventAction> fresh;
        // A symbol with a recorded clock needs one helper, which takes its value at the tick. Any
        // other operand needs two: at a tick the first takes what the second stored at the tick
        // before, and the second then takes the current value.
        if (ws && flat_.clocks.contains(ws->sym)) {
          fresh.push_back(reinit(p, std::move(e)));
        } else {
          const SymId q = clock::clock_state(flat_, prefix_, "prevnext", w0);
          fresh.push_back(reinit(p, RExpr::sym(q)));
          fresh.push_back(reinit(q, std::move(e)));
        }
        auto& actions = actions_of(f.clock);
        // Goes to the front of the tick's list, so that with actions run in list order the old
        // values are read before other actions of the tick overwrite them. For the same reason p
        // comes ahead of q within the pair.
        actions.insert(actions.begin(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
        return RExpr::sym(p);
      }
      case Rule::Interval: return RExpr::constant(f.clock.interval);
      case Rule::FirstTick: {
        // The helper starts at 1 and its clock's event sets it to 0, where it stays because no
        // other action here targets it.
        const SymId ft = clock::clock_state(flat_, prefix_, "firsttick", 1.0);
        actions_of(f.clock).push_back(reinit(ft, RExpr::constant(0.0)));
        return RExpr::sym(ft);
      }
      case Rule::DelayLine: {
        const uint64_t q = f.q;
        // Checked before any helper exists, so a huge delay does not first fill the model. A delay
        // of 1e10 at interval 0.1 would need 100000000002 states.
        if (auto err = limits::check_count("delaybuf", q + 2)) return kivo_core::err(std::move(*err));
        RExpr e = std::move(kids[0]);
        const double w0 = start_following(e);
        std::vector<SymId> b;
        b.reserve(static_cast<size_t>(q + 2));
        for (uint64_t j = 0; j < q + 2; ++j) b.push_back(clock::clock_state(flat_, prefix_, "delaybuf", w0));
        // The line ticks on the event that starts at 0 with the clock's interval, whatever the
        // clock's own start. shiftSample(c, 1) has start 0.1, yet its delay line joins the event
        // (0, 0.1).
        auto& actions = actions_of(ClockSpec{0.0, f.clock.interval});
        // Shifts from the oldest slot down to the newest. In the other direction, actions run in
        // list order would carry one value through the whole line in a single tick.
        for (uint64_t j = q + 1; j >= 1; --j) actions.push_back(reinit(b[j], RExpr::sym(b[j - 1])));
        actions.push_back(reinit(b[0], std::move(e)));
        const double T = f.clock.interval;
        // u is the part of an interval left after q whole ones. For delay 0.25, T = 0.1 and q = 2
        // it is about 0.5, so the result is half of b[2] plus half of b[3].
        const double u = (f.delay - static_cast<double>(q) * T) / T;
        if (std::abs(u) < 1e-12) return RExpr::sym(b[q]);
        // Catches a quotient that rounded down: delay 0.3 gives q = 2 and u just under 1, so the
        // answer is b[3] alone.
        if (std::abs(1.0 - u) < 1e-12) return RExpr::sym(b[q + 1]);
        return RExpr::add(RExpr::mul(RExpr::constant(1.0 - u), RExpr::sym(b[q])),
                          RExpr::mul(RExpr::constant(u), RExpr::sym(b[q + 1])));
      }
    }
    return *f.e;
  }

  Flat& flat_;
  std::span<const kivo_hir::Clock> clocks_;
  // Both spans are borrowed, so the clocks and the prefix must outlive the expander.
  std::span<const std::string> prefix_;
  std::vector<Frame> work_;
  std::vector<RExpr> results_;
};

}  // namespace

kivo_core::Result<RExpr, FlatError> expand_clocked(Flat& flat, std::span<const kivo_hir::Clock> clocks,
                                                   std::span<const std::string> prefix, const RExpr& expr) {
  // Without any declared or recorded clock the expression comes back untouched, so even hold(x)
  // stays a call.
  if (clocks.empty() && flat.clocks.empty()) return expr;
  return ClockedExpander(flat, clocks, prefix).run(expr);
}

kivo_core::Result<RExpr, FlatError> expand_clocked_owned(Flat& flat, std::span<const kivo_hir::Clock> clocks,
                                                         std::span<const std::string> prefix, RExpr expr) {
  if (clocks.empty() && flat.clocks.empty()) return expr;
  // The expander keeps pointers into expr, which is fine here because the parameter lives until
  // the call has returned.
  return expand_clocked(flat, clocks, prefix, expr);
}

}  // namespace kivo_flat::flat::sugar
