// Tests of the event runtime: compilation, labels, the scheduled-time clamp,
// initial firing, previous values and the chattering guard.
#include "kivo_solve/solve/event_runtime.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "kivo_solve/solve/event_runtime_fixture.hpp"

namespace kivo_solve::solve::event_runtime {
namespace {

using namespace fixture;

// The runtime keeps indices into the model's events and reads the triggers back through the Flat
// passed to later calls, so the same Model has to be used throughout a test.
EventRuntime make(const Model& m, const Vec& y0, double t0 = 0.0) {
  auto rt = EventRuntime::create(m.f, y0, t0);
  EXPECT_TRUE(rt.ok()) << rt.error().text();
  return std::move(rt).value();
}

TEST(EventRuntime, ModelWithoutEventsHasNothingToDo) {
  Model m;
  EventRuntime rt = make(m, Model::row(1.0));
  EXPECT_TRUE(rt.events.empty());
  EXPECT_TRUE(rt.cmp_events.empty() && rt.compound_events.empty() && rt.time_events.empty() && rt.clock_events.empty());
  Vec y = Model::row(1.0);
  auto fired = rt.fire_initial_events(m.f, m.causal(), 0.0, y);
  ASSERT_TRUE(fired.ok());
  EXPECT_FALSE(*fired);
  EXPECT_EQ(y, Model::row(1.0));
  EXPECT_FALSE(rt.next_clamp(m.f, 0.0).has_value());
  // With no comparison events and no atoms the scan returns before sampling anything, even though
  // x moves.
  auto scan = rt.scan_step(m.f, 0.0, Model::row(0.0), 1.0, Model::row(1.0));
  ASSERT_TRUE(scan.ok());
  EXPECT_FALSE(scan->has_value());
}

TEST(EventRuntime, CompilesKindsTargetsLabelsAndPreSplits) {
  Model m;
  // This name is interned but never declared as a variable, so it has a symbol and no position
  // among the unknowns.
  const SymId abc = m.f.symbols.intern(std::vector<std::string>{"a", "b", "c"});
  const SymId pre_x = m.f.symbols.intern("pre_x");
  const SymId pre_d = m.f.symbols.intern("pre_d");
  m.add(Model::cmp(S(m.x), CmpOp::Gt, C(1.0)), {Model::set(abc, C(1.0)), Model::set(m.d, C(2.0))});  // 0
  m.add(Model::clock(0.0, 1.0), {Model::set(m.x, C(0.0))});                                          // 1
  m.add(Model::at(2.0), {Model::set(m.d, C(0.0), ActionKind::Reinit)});                              // 2
  // Compound: (x > 1 and pre_x < 1) or noEvent(d > 0); the action reads pre_d.
  m.add(Model::cond(call2("or", call2("and", call2(">", S(m.x), C(1.0)), call2("<", S(pre_x), C(1.0))),
                          RExpr::call("noEvent", {call2(">", S(m.d), C(0.0))}))),
        {Model::set(m.d, RExpr::add(S(pre_d), C(1.0)))});  // 3
  // last() is the event added most recently, so these fields must be set before the next add.
  m.last().pre_values = {{pre_x, S(m.x)}, {pre_d, S(m.d)}};
  m.last().source_state = m.s;
  m.last().chain_id = 4;
  m.last().priority = 2.5;
  for (int i = 0; i < 3; ++i) m.add(Model::at(9.0), {});  // 4, 5, 6
  m.add(Model::cmp(C(0.0), CmpOp::Lt, C(1.0)), {});       // 7: no action

  EventRuntime rt = make(m, Model::row(0.0));
  // Each event goes into one list according to its trigger kind, and the lists keep the indices
  // returned by add.
  EXPECT_EQ(rt.cmp_events, (std::vector<uint32_t>{0, 7}));
  EXPECT_EQ(rt.clock_events, (std::vector<uint32_t>{1}));
  EXPECT_EQ(rt.time_events, (std::vector<uint32_t>{2, 4, 5, 6}));
  EXPECT_EQ(rt.compound_events, (std::vector<uint32_t>{3}));

  const CompiledEvent& e0 = rt.events[0];
  // The label is the first action's target with its parts joined by dots, even when that target is
  // not an unknown. Its entry in targets is then empty, while d resolves to 2 in the row order x,
  // a, d, s.
  EXPECT_EQ(e0.label, "a.b.c");
  EXPECT_EQ(e0.targets, (std::vector<std::optional<uint32_t>>{std::nullopt, 2u}));
  EXPECT_FALSE(e0.affects_state);         // a parameter-like symbol and a discrete unknown
  EXPECT_TRUE(rt.events[1].affects_state);  // writes the state
  EXPECT_TRUE(rt.events[2].affects_state);  // a re-initialisation
  EXPECT_EQ(rt.events[7].label, "ev#7");

  const CompiledEvent& e3 = rt.events[3];
  // pre_x is read only by the condition and pre_d only by the action, so each lands in its own
  // list, while all_pre holds both.
  ASSERT_EQ(e3.cond_pre.size(), 1u);
  EXPECT_EQ(e3.cond_pre[0].first, pre_x);
  ASSERT_EQ(e3.action_pre.size(), 1u);
  EXPECT_EQ(e3.action_pre[0].first, pre_d);
  EXPECT_EQ(e3.all_pre.size(), 2u);
  // s is the unknown at position 3, and chain_id 4 is carried over as the exclusive group.
  EXPECT_EQ(e3.enable_var, std::optional<uint32_t>(3u));
  EXPECT_EQ(e3.excl_group, std::optional<uint32_t>(4u));
  EXPECT_EQ(e3.priority, 2.5);
  // Only x > 1 is locatable: the other comparison reads a previous value and
  // the third sits inside noEvent.
  ASSERT_EQ(rt.atoms.size(), 1u);
  EXPECT_EQ(rt.atoms[0].event, 3u);
  EXPECT_EQ(rt.atoms[0].op, CmpOp::Gt);
  EXPECT_EQ(rt.atoms[0].lhs, S(m.x));

  // An event without an action is named #7 here, not ev#7 as in its label, and an index past the
  // end still gets a name instead of failing.
  EXPECT_EQ(rt.zeno_event_id(0), (ZenoEventId{0, "a.b.c"}));
  EXPECT_EQ(rt.zeno_event_id(7), (ZenoEventId{7, "#7"}));
  EXPECT_EQ(rt.zeno_event_id(99), (ZenoEventId{99, "#99"}));
  // Minus infinity equals no finite step start, so a new event is never taken for one that has
  // just fired.
  EXPECT_EQ(rt.last_fire[0], -std::numeric_limits<double>::infinity());
  // Parameters are in env from creation on. The sampling in scan_step refreshes only unknowns and
  // the time, so guards rely on this value staying there.
  EXPECT_EQ(rt.env[m.p.index()], 3.0);
}

TEST(EventRuntime, AtomsComeDepthFirstLeftToRightOnDeepConditions) {
  Model m;
  // ((x > 1) or (d < 2)) and ... nested 20000 deep on the left.
  RExpr c = call2(">", S(m.x), C(1.0));
  // Each turn wraps the previous tree as the left operand, so the first comparison ends up
  // deepest. The negation around the others does not hide them from the collector.
  for (int i = 0; i < 20000; ++i) c = call2("and", std::move(c), RExpr::neg(call2("<", S(m.d), C(i))));
  std::vector<CompoundAtom> atoms;
  collect_compound_atoms(0, c, {}, atoms);
  // One atom for x > 1 plus 20000 for the comparisons with d. The deepest comes first, and the
  // bounds on d then run from 0 to 19999.
  ASSERT_EQ(atoms.size(), 20001u);
  EXPECT_EQ(atoms[0].op, CmpOp::Gt);
  EXPECT_EQ(atoms[1].rhs, C(0.0));
  EXPECT_EQ(atoms.back().rhs, C(19999.0));
  std::vector<SymId> syms{m.d};
  EXPECT_TRUE(expr_uses_any_sym(c, syms));
  // With no symbols to look for, the answer is false whatever the expression reads.
  EXPECT_FALSE(expr_uses_any_sym(c, {}));
}

TEST(EventRuntime, NextClampNamesTheNextScheduledTimeStrictlyAfterT) {
  struct Case {
    const char* what;
    EventTrigger trigger;
    double t;
    std::optional<double> want;
  };
  // A tick closer than the margin counts as reached: from 2.5 - 1e-13 the clock names 3.0, not
  // 2.5, so the integrator is not asked for a vanishing step. A clock with period zero names no
  // time at all, not even its start at 2.0.
  const Case cases[] = {
      {"clock before its start", Model::clock(2.0, 0.5), 0.0, 2.0},
      {"clock at its start", Model::clock(2.0, 0.5), 2.0, 2.5},
      {"clock just before a tick", Model::clock(2.0, 0.5), 2.5 - 1e-13, 3.0},
      {"clock without a period", Model::clock(2.0, 0.0), 0.0, std::nullopt},
      {"time event ahead", Model::at(1.0), 0.25, 1.0},
      {"time event within the margin", Model::at(1.0), 1.0 - 5e-13, std::nullopt},
      {"time event passed", Model::at(1.0), 1.5, std::nullopt},
  };
  for (const Case& c : cases) {
    Model m;
    m.add(c.trigger, {});
    EventRuntime rt = make(m, Model::row(0.0));
    EXPECT_EQ(rt.next_clamp(m.f, c.t), c.want) << c.what;
  }
  Model both;
  both.add(Model::clock(2.0, 0.5), {});
  both.add(Model::at(2.2), {});
  EventRuntime rt = make(both, Model::row(0.0));
  // At t = 2 the clock offers 2.5 and the time event 2.2; the smaller of the two wins across
  // kinds.
  EXPECT_EQ(rt.next_clamp(both.f, 2.0), std::optional<double>(2.2));
}

TEST(EventRuntime, InitialFiringAppliesHoldingComparisonsAndTimeEvents) {
  struct Case {
    const char* what;
    CmpOp op;
    double x0;
    bool fires;
  };
  // The band loosens >= and <= but tightens > and <. At 5e-13 below 1, x >= 1 still holds, while
  // at 5e-13 above 1, x > 1 does not yet. At 2e-12 the value is outside the band and <= fails.
  const Case cases[] = {
      {"x >= 1 just inside the band", CmpOp::Ge, 1.0 - 5e-13, true},
      {"x > 1 just inside the band", CmpOp::Gt, 1.0 + 5e-13, false},
      {"x < 1 well below", CmpOp::Lt, 0.5, true},
      {"x <= 1 just outside the band", CmpOp::Le, 1.0 + 2e-12, false},
  };
  for (const Case& c : cases) {
    Model m;
    // The state jumps to 5; the re-evaluation then gives a = 10.
    m.add(Model::cmp(S(m.x), c.op, C(1.0)), {Model::set(m.x, C(5.0))});
    Vec y = Model::row(c.x0);
    EventRuntime rt = make(m, y);
    auto fired = rt.fire_initial_events(m.f, m.causal(), 0.0, y);
    ASSERT_TRUE(fired.ok()) << fired.error().text();
    EXPECT_EQ(*fired, c.fires) << c.what;
    // Comparing the whole row shows that a was recomputed as 10 after the jump, and that nothing
    // was touched when the event did not fire.
    EXPECT_EQ(y, c.fires ? Model::row(5.0) : Model::row(c.x0)) << c.what;
  }

  Model m;
  m.add(Model::at(0.0), {Model::set(m.d, C(7.0))});
  m.add(Model::clock(0.0, 1.0), {Model::set(m.d, C(8.0))});  // first seen by a dispatch
  m.add(Model::cond(call2(">", S(m.x), C(-1.0))), {Model::set(m.d, C(9.0))});  // already true: no edge
  Vec y = Model::row(0.0);
  EventRuntime rt = make(m, y);
  // The start time is 5e-10 after the event at 0.0, which still counts as due. Had the clock or
  // the condition fired as well, d could have ended at 8 or 9.
  auto fired = rt.fire_initial_events(m.f, m.causal(), 5e-10, y);
  ASSERT_TRUE(fired.ok());
  EXPECT_TRUE(*fired);
  EXPECT_EQ(y[2], 7.0);
  // The condition is recorded as already true. scan_step reports a compound crossing only while
  // this value is not positive, so the condition must turn false before it can rise.
  EXPECT_EQ(rt.cond_value[2], 1.0);
}

TEST(EventRuntime, InitialCascadeStopsAfterSixteenRounds) {
  Model m;
  // Event k holds once d reaches k and sets d to k + 1.
  for (int k = 0; k < 20; ++k) m.add(Model::cmp(S(m.d), CmpOp::Ge, C(k)), {Model::set(m.d, C(k + 1))});
  Vec y = Model::row(0.0);
  EventRuntime rt = make(m, y);
  auto fired = rt.fire_initial_events(m.f, m.causal(), 0.0, y);
  ASSERT_TRUE(fired.ok()) << fired.error().text();
  // Reaching the round limit is not an error: the call succeeds and reports that something fired.
  EXPECT_TRUE(*fired);
  // Every round carries d one step further, so 16 rounds end at 16 and events 16 to 19 are left
  // unapplied.
  EXPECT_EQ(y[2], 16.0);
}

TEST(EventRuntime, PreReadsTheSnapshotAndRefusesAMissingOne) {
  Model m;
  const SymId pre_x = m.f.symbols.intern("pre_x");
  m.add(Model::at(1.0), {Model::set(m.x, RExpr::add(S(m.x), C(1.0))), Model::set(m.d, S(pre_x))});
  m.last().pre_values = {{pre_x, RExpr::mul(C(2.0), S(m.x))}};
  EventRuntime rt = make(m, Model::row(0.0));

  // No snapshot has been taken yet, so the second action has no value for pre_x and the call must
  // fail instead of using zero.
  Vec u = Model::row(1.0);
  auto missing = rt.apply_event_actions_scratch(m.f, 0, u, 1.0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(),
            "structural: pre snapshot missing for `(2 * x)` in event `x` — the event was applied without snapshotting its pre() "
            "sources; refusing the silent 0.0 fallback");

  ASSERT_TRUE(rt.snapshot_pre_into(m.f, rt.events[0].all_pre, Model::row(1.0), 1.0, false).ok());
  // The row is rebuilt so that the second attempt starts from x = 1. The snapshot holds 2 * 1 = 2;
  // evaluating the same expression after the first action would give 2 * 2 = 4.
  u = Model::row(1.0);
  ASSERT_TRUE(rt.apply_event_actions_scratch(m.f, 0, u, 1.0).ok());
  EXPECT_EQ(u[0], 2.0);  // the second action sees the first one's write...
  EXPECT_EQ(u[2], 2.0);  // ...but pre(2x) is the value before the actions
}

TEST(EventRuntime, ConditionsSeeZeroDerivatives) {
  Model m;
  m.add(Model::cmp(RExpr::der(m.x), CmpOp::Gt, C(0.5)), {});
  EventRuntime rt = make(m, Model::row(0.0));
  const auto& c = *m.f.events[0].trigger.get_if<EventTrigger::Compare>();
  // The model has x' = 1, which would give 1 - 0.5 = 0.5. The derivative is read as zero here, so
  // the guard is 0 - 0.5.
  auto g = rt.eval_pair_buf(m.f, c.lhs, c.rhs, Model::row(3.0), 0.0);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(*g, -0.5);
}

TEST(ZenoTracker, SixteenCoincidentInstantsStopTheRun) {
  Model m;
  m.add(Model::at(1.0), {Model::set(m.x, C(0.0))});
  EventRuntime rt = make(m, Model::row(0.0));
  const std::vector<uint32_t> ev{0};

  ZenoTracker z;
  // Neighbouring instants are 5e-13 apart. The first one already counts as 1, so fifteen calls
  // bring the count to 15 and the next coincident one reaches the limit.
  for (int k = 0; k < 15; ++k) {
    ASSERT_TRUE(z.record(1.0 + k * 5e-13, ev, rt).ok()) << k;
    EXPECT_EQ(z.count, static_cast<uint64_t>(k + 1));
  }
  auto r = z.record(1.0 + 15 * 5e-13, ev, rt);
  ASSERT_FALSE(r.ok());
  const auto* zeno = r.error().get_if<SolveError::Zeno>();
  ASSERT_NE(zeno, nullptr);
  EXPECT_EQ(zeno->count, 16u);
  // The list holds one entry per hit, so a single event that keeps firing appears 16 times. The
  // message shortens it to the first eight.
  EXPECT_EQ(zeno->events.size(), 16u);
  EXPECT_EQ(r.error().text(),
            "Zeno phenomenon at t=1.000000e0: 16 consecutive events within EVENT_TIME_EPS; chattering event: #0 'x' "
            "(16 hits); last hits: 0,0,0,0,0,0,0,0,…");

  ZenoTracker late;
  for (int k = 0; k < 15; ++k) ASSERT_TRUE(late.record(1.0 + k * 5e-13, ev, rt).ok());
  // One more coincident instant would have failed. The gap of 1e-6 starts a new run instead, with
  // the count back at 1 and the earlier hits dropped.
  ASSERT_TRUE(late.record(1.0 + 14 * 5e-13 + 1e-6, ev, rt).ok());
  EXPECT_EQ(late.count, 1u);
  EXPECT_EQ(late.events, (std::vector<ZenoEventId>{ZenoEventId{0, "x"}}));
}

}  // namespace
}  // namespace kivo_solve::solve::event_runtime
