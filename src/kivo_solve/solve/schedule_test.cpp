// Tests of schedules: solver names, joined segments, the integrator routes,
// continueUntil switching, the carried state, method calls and the
// condition and assignment evaluators.
#include "kivo_solve/solve/schedule.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "kivo_structure/test_support.hpp"

namespace kivo_solve::solve::schedule {
namespace {

using namespace kivo_structure::test_support;
using kivo_core::init_schedule::ContinueFor;
using kivo_core::init_schedule::ContinueUntil;
using kivo_core::init_schedule::Stop;
using kivo_flat::flat::types::ActionKind;
using kivo_flat::flat::types::EventAction;
using kivo_flat::flat::types::EventTrigger;
using kivo_flat::flat::types::FlatEvent;
using kivo_flat::flat::types::MethodBody;

// NaN is unequal to itself under EXPECT_EQ, so kNan serves only as an input in the tables below
// and never as a wanted result.
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Any other kind of error falls back to its debug text, so a test that meets the wrong kind fails
// with a readable mismatch instead of reading through a null pointer.
std::string structure_text(const SolveError& e) {
  const auto* s = e.get_if<SolveError::Structure>();
  return s ? s->text : e.debug();
}

// Makes a path of one part. A path such as tank.level needs Expr::ref with one string per part,
// because a dot inside the name is not split here.
Expr ref(std::string name) { return Expr::ref({std::move(name)}); }
Expr num(double v) { return Expr::num(v); }
Expr op(std::string name, std::vector<Expr> args) { return Expr::call(std::move(name), std::move(args)); }

ScheduleStep run_for(double time, std::optional<std::string> solver = std::nullopt,
                     std::optional<std::string> method = std::nullopt) {
  // The fields of ContinueFor come as time, method, solver, while the helper takes the solver
  // before the method. Keep the swap when either side changes.
  return ContinueFor{time, std::move(method), std::move(solver)};
}
ScheduleStep run_until(double max_time, Expr condition) { return ContinueUntil{max_time, std::move(condition), {}, ""}; }

// x' = -k x with x(0) = 1, the parameters k and q, an algebraic a = 2x and a
// discrete d.
struct Decay {
  Flat f;
  SymId x, a, d, k, q;
  Decay() {
    // The order of these declarations fixes the columns of each stored row, which the tests index
    // directly: 0 is x, 1 is a, 2 is d. A new variable belongs after them.
    x = var(f, "x", VarRole::State, 1.0);
    // The declared start 0 disagrees with a = 2x = 2 at x = 1, so a row that shows 2x has been
    // computed from the equation and not copied from the start.
    a = var(f, "a", VarRole::Algebraic, 0.0);
    d = var(f, "d", VarRole::Discrete, 7.0);
    k = param(f, "k", 1.0);
    q = param(f, "q", 0.0);
    // The rate keeps k as a symbol, which lets a method call that rewrites k change the decay of
    // later segments.
    f.push_eq(eq(RExpr::der(x), RExpr::mul(RExpr::neg(S(k)), S(x))));
    f.push_eq(eq(S(a), RExpr::mul(C(2.0), S(x))));
  }
};

// x' = 1 from 0 and a = 2x.
struct Ramp {
  Flat f;
  SymId x, a;
  Ramp() {
    x = var(f, "x", VarRole::State, 0.0);
    a = var(f, "a", VarRole::Algebraic, 0.0);
    // With slope 1 from 0, x equals the time, so a threshold on x is also the time at which it is
    // crossed, and a threshold on a is twice that time.
    f.push_eq(eq(RExpr::der(x), C(1.0)));
    f.push_eq(eq(S(a), RExpr::mul(C(2.0), S(x))));
  }
};

TEST(Schedule, SolverNamesSelectAFamily) {
  struct Case {
    const char* name;
    SolverFamily family;
    StiffSolver stiff;
  };
  // Names match without regard to case or surrounding blanks, tabs and line ends. An explicit name
  // leaves the stiff solver Unknown, so the family has to be read first: Unknown from the stiff
  // lookup alone does not tell tsit5 from rk4.
  const Case cases[] = {
      {"RADAU", SolverFamily::Stiff, StiffSolver::Radau},     {" radau5 ", SolverFamily::Stiff, StiffSolver::Radau},
      {"radau2a", SolverFamily::Stiff, StiffSolver::Radau},   {"ESDIRK4", SolverFamily::Stiff, StiffSolver::Esdirk},
      {"\tbdf\n", SolverFamily::Stiff, StiffSolver::Esdirk},  {"rosenbrock", SolverFamily::Stiff, StiffSolver::Esdirk},
      {"Tsit5", SolverFamily::Explicit, StiffSolver::Unknown}, {"tsit", SolverFamily::Explicit, StiffSolver::Unknown},
      {"rk4", SolverFamily::Unknown, StiffSolver::Unknown},    {"", SolverFamily::Unknown, StiffSolver::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(solver_by_name(c.name), c.family) << c.name;
    EXPECT_EQ(stiff_solver_by_name(c.name), c.stiff) << c.name;
  }
}

TEST(Schedule, SegmentsJoinIntoOneTrajectory) {
  Decay m;
  // The Stop in the middle neither ends the schedule nor adds a segment or any time: two segments
  // remain and the final time is 2 + 3 = 5.
  const std::vector<ScheduleStep> steps = {run_for(2.0), Stop{1.0}, run_for(3.0)};
  // The 10 is a number of intervals per unit of time, not per segment: a length of 2 gives 20
  // intervals and 21 points, a length of 3 gives 31 points.
  auto run = run_schedule(m.f, steps, ScheduleOptions{10, false});
  ASSERT_TRUE(run.ok()) << run.error().text();
  ASSERT_EQ(run->segments.size(), 2u);
  EXPECT_EQ(run->segments[0].t.size(), 21u);
  EXPECT_EQ(run->segments[1].t.size(), 31u);
  EXPECT_EQ(run->segments[0].t_end, 2.0);
  EXPECT_EQ(run->t_final, 5.0);
  EXPECT_EQ(run->final_state, run->segments[1].y.back());

  auto r = simulate_schedule(m.f, steps, 10);
  ASSERT_TRUE(r.ok());
  // The two segments share the point at t = 2, which is stored once: 21 + 31 - 1 = 51 points, with
  // 50 steps between them.
  ASSERT_EQ(r->size(), 51u);
  EXPECT_EQ(r->steps, 50u);
  EXPECT_EQ(r->t.front(), 0.0);
  EXPECT_EQ(r->t.back(), 5.0);
  EXPECT_EQ(r->y[20], run->segments[0].y.back());  // the last point of a segment stays
  EXPECT_NEAR(r->y.back()[0], std::exp(-5.0), 1e-3);
  // The bound is far tighter than the one on x because a is solved from x at the same point and so
  // does not take part in the integration error.
  EXPECT_NEAR(r->y.back()[1], 2.0 * r->y.back()[0], 1e-9);

  // A schedule without a segment still succeeds. It gives one time but no row, so here t and y
  // differ in length and a reader must not index y by the positions of t.
  auto none = simulate_schedule(m.f, std::vector<ScheduleStep>{Stop{0.0}}, 10);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->t, std::vector<double>{0.0});
  EXPECT_TRUE(none->y.empty());
  EXPECT_EQ(none->steps, 0u);
}

TEST(Schedule, UnknownSolverIsRefusedBeforeAnySegmentRuns) {
  // The model cannot be simulated at all: the name check must come first.
  Flat broken;
  const SymId x = var(broken, "x", VarRole::State, 1.0);
  // No equation determines y: two unknowns face one equation, so a segment that did start would
  // end in a different error from the one expected below.
  var(broken, "y", VarRole::Algebraic, 0.0);
  broken.push_eq(eq(RExpr::der(x), C(1.0)));
  // The bad name stands last, behind two valid steps, so a check made segment by segment would
  // reach the broken model first.
  const std::vector<ScheduleStep> steps = {run_for(1.0), run_for(1.0, "radau"), run_for(1.0, "rk4")};
  auto r = run_schedule(broken, steps, ScheduleOptions{10, false});
  ASSERT_FALSE(r.ok());
  const auto* e = r.error().get_if<SolveError::UnknownSolver>();
  ASSERT_NE(e, nullptr) << r.error().debug();
  EXPECT_EQ(e->name, "rk4");
  // Segments count from 0, which makes the third step number 2.
  EXPECT_EQ(e->segment, 2u);
  // rfind with position 0 tests for a prefix, so the message may go on after the name without
  // breaking the test.
  EXPECT_EQ(r.error().text().rfind("schedule segment 2: unknown solver `rk4`", 0), 0u) << r.error().text();
}

TEST(Schedule, SolverNamesRouteSegmentsToTheirIntegrators) {
  Decay m;
  struct Case {
    const char* solver;
    double tol;
  };
  // The padded name checks that routing accepts the same surrounding blanks as the name lookup.
  for (const Case& c : {Case{"dopri5", 1e-6}, Case{" radau5 ", 1e-6}, Case{"esdirk", 1e-6}}) {
    const std::vector<ScheduleStep> steps = {run_for(1.0, c.solver), run_for(1.0, c.solver)};
    auto run = run_schedule(m.f, steps, ScheduleOptions{10, false});
    ASSERT_TRUE(run.ok()) << c.solver << ": " << run.error().text();
    // Only the first segment is held to 1e-6. The end of the second gets 1e-3, since under an
    // explicit name that segment runs on the coarser causal loop.
    EXPECT_NEAR(run->segments[0].y.back()[0], std::exp(-1.0), c.tol) << c.solver;
    EXPECT_NEAR(run->final_state[0], std::exp(-2.0), 1e-3) << c.solver;
  }
  // An explicit name runs the explicit path first (its own steps) and the
  // causal loop from the carried state later (the 10-point grid).
  const std::vector<ScheduleStep> steps = {run_for(1.0, "tsit5"), run_for(1.0, "tsit5")};
  auto run = run_schedule(m.f, steps, ScheduleOptions{10, false});
  ASSERT_TRUE(run.ok());
  // A run on the grid would put point i at 0.1 * i. One point more than 1e-9 away from that is
  // enough to show that the solver chose its own steps.
  bool off_grid = false;
  for (size_t i = 0; i < run->segments[0].t.size(); ++i)
    off_grid = off_grid || std::abs(run->segments[0].t[i] - 0.1 * double(i)) > 1e-9;
  EXPECT_TRUE(off_grid);
  // The second segment has 10 intervals, hence 11 points, and its times go on from the first:
  // point 5 lies at 1 + 5 * 0.1 = 1.5.
  EXPECT_EQ(run->segments[1].t.size(), 11u);
  EXPECT_NEAR(run->segments[1].t[5], 1.5, 1e-12);
}

TEST(Schedule, ContinueUntilEndsWhereTheConditionRises) {
  Ramp m;
  struct Case {
    const char* what;
    Expr condition;
    double end;
    bool holds_at_end;
  };
  // A segment ends at a change from false to true, not wherever the condition is true. With a =
  // 2t, a > 1.1 turns true at 0.55, between the points 0.5 and 0.6. x > -1 holds from the start
  // and never rises, so the run goes on to 2. The third case holds up to 0.25, fails, and ends at
  // its rise at 0.75.
  const Case cases[] = {
      {"on an algebraic unknown, between stored points", op(">", {ref("a"), num(1.1)}), 0.55, true},
      {"true from the start", op(">", {ref("x"), num(-1.0)}), 2.0, true},
      {"false, then true again", op("or", {op("<", {ref("x"), num(0.25)}), op(">", {ref("x"), num(0.75)})}), 0.75,
       true},
      {"never true", op(">", {ref("x"), num(5.0)}), 2.0, false},
  };
  for (const auto& c : cases) {
    auto run = run_schedule(m.f, std::vector<ScheduleStep>{run_until(2.0, c.condition)}, ScheduleOptions{10, false});
    ASSERT_TRUE(run.ok()) << c.what << ": " << run.error().text();
    const auto& seg = run->segments[0];
    EXPECT_NEAR(seg.t_end, c.end, 1e-9) << c.what;
    // The comparison is exact: the located end is itself the last stored point, not merely near
    // one.
    EXPECT_EQ(seg.t.back(), seg.t_end) << c.what;
    // The condition is evaluated again on the last stored row. As > is strict, the first case
    // passes only if the located end lies on the true side of the crossing and not just before it.
    auto holds = eval_cond(m.f, c.condition, seg.t_end, seg.y.back(), flat_name_index(m.f));
    ASSERT_TRUE(holds.ok());
    EXPECT_EQ(*holds, c.holds_at_end) << c.what;
  }
}

TEST(Schedule, CarriedStateKeepsStatesAndResetsTheRest) {
  // At t = 0.5 the discrete d becomes 5; the next segment starts from its
  // declared start 7, the state carries over, the algebraic a is recomputed.
  Decay m;
  FlatEvent ev;
  ev.trigger = EventTrigger::Time{0.5, std::nullopt};
  ev.actions = {EventAction{m.d, C(5.0), ActionKind::Assign}};
  m.f.events.push_back(std::move(ev));
  // The event time 0.5 lies inside the first segment only, so a 5 at the start of the second could
  // come from nothing but the carried state.
  auto run = run_schedule(m.f, std::vector<ScheduleStep>{run_for(1.0), run_for(1.0)}, ScheduleOptions{10, false});
  ASSERT_TRUE(run.ok()) << run.error().text();
  const auto& first = run->segments[0];
  const auto& second = run->segments[1];
  EXPECT_EQ(first.y.back()[2], 5.0);
  EXPECT_EQ(second.t.front(), 1.0);
  // The state is handed over unchanged, hence the exact comparison; a is solved anew from it,
  // hence the small tolerance on the next line.
  EXPECT_EQ(second.y.front()[0], first.y.back()[0]);
  EXPECT_NEAR(second.y.front()[1], 2.0 * first.y.back()[0], 1e-12);
  EXPECT_EQ(second.y.front()[2], 7.0);
}

TEST(Schedule, MethodCallsRewriteParametersForLaterSegments) {
  Decay m;
  m.f.methods.insert_or_assign("fast", MethodBody{{"k", num(3.0)}});
  // The call takes effect before its own segment runs. The exponents add up as 1, then 1 + 3 = 4,
  // then 4 + 3 = 7; had k gone back to 1 for the last segment, it would end at exp(-5).
  const std::vector<ScheduleStep> steps = {run_for(1.0), run_for(1.0, std::nullopt, "fast"), run_for(1.0)};
  auto r = simulate_schedule(m.f, steps, 100);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // At 100 intervals per unit, with shared points stored once, rows 100, 200 and 300 are the ends
  // of the three segments.
  EXPECT_NEAR(r->y[100][0], std::exp(-1.0), 1e-3);
  EXPECT_NEAR(r->y[200][0], std::exp(-4.0), 1e-3);
  EXPECT_NEAR(r->y[300][0], std::exp(-7.0), 1e-3);  // the rewrite lasts
}

TEST(ApplyScheduleMethod, AssignmentsSeeTheValuesBeforeTheCall) {
  Flat f;
  const SymId p = param(f, "p", 1.0);
  const SymId q = param(f, "q", 0.0);
  const SymId flat_named = param(f, "tank__v", 4.0);
  const SymId x = var(f, "x", VarRole::State, 9.0);
  f.push_eq(eq(RExpr::der(x), RExpr::mul(S(p), S(q))));
  // The right-hand sides are evaluated with the old values: q becomes 1 + 1 = 2, where the new p
  // would give 3. A variable may be read, here x with its start 9, so tank.v becomes 18, and that
  // dotted path finds the parameter tank__v.
  f.methods.insert_or_assign("set", MethodBody{{"p", num(2.0)},
                                               {"q", Expr::add(ref("p"), num(1.0))},
                                               {"tank.v", Expr::mul(ref("x"), num(2.0))}});
  auto r = apply_schedule_method(f, "set", 1.5);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->params.find(p)->second, 2.0);
  EXPECT_EQ(r->params.find(q)->second, 2.0);
  EXPECT_EQ(r->params.find(flat_named)->second, 18.0);
  EXPECT_EQ(f.params.find(p)->second, 1.0);  // the input is unchanged
  // The folded rows must follow the new parameters too: p and q both appear as the number 2, in a
  // row kept as left side minus right side. Rendered text is compared.
  EXPECT_EQ(r->folded_eqs[0].render(r->symbols), RExpr::sub(RExpr::der(x), RExpr::mul(C(2.0), C(2.0))).render(r->symbols));

  // A model that declares no methods accepts a call by any name and leaves its parameters alone.
  // Once it declares one, an unknown name is an error, as the next test shows.
  Flat plain;
  param(plain, "p", 1.0);
  auto untouched = apply_schedule_method(plain, "anything", 0.0);
  ASSERT_TRUE(untouched.ok());
  EXPECT_EQ(untouched->params.find(p)->second, 1.0);
}

TEST(ApplyScheduleMethod, FailuresNameTheCall) {
  Flat f;
  param(f, "p", 1.0);
  var(f, "x", VarRole::State, 0.0);
  // The methods are inserted out of alphabetical order, so the list in the gamma message shows
  // that the names are sorted.
  f.methods.insert_or_assign("zeta", MethodBody{{"x", num(1.0)}});
  // A call to sin is refused even with a constant argument, because the evaluator for set values
  // does not handle it.
  f.methods.insert_or_assign("alpha", MethodBody{{"p", Expr::call("sin", {num(1.0)})}});
  f.methods.insert_or_assign("beta", MethodBody{{"no.such", num(1.0)}});
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"", "<schedule> <call> at t=2.5: missing method=\"...\""},
      {"gamma", "<schedule> <call method=\"gamma\"> at t=2.5: no such method (declared: [\"alpha\", \"beta\", \"zeta\"])"},
      {"zeta",
       "<schedule> <call method=\"zeta\"> at t=2.5: <set path=\"x\"> resolves to no parameter (tried the dotted path `x` "
       "and the flat name `x`; a `<set>` rewrites a parameter default, not a variable init)"},
      {"beta",
       "<schedule> <call method=\"beta\"> at t=2.5: <set path=\"no.such\"> resolves to no parameter (tried the dotted "
       "path `no.such` and the flat name `no__such`; a `<set>` rewrites a parameter default, not a variable init)"},
      {"alpha", "<schedule> <call method=\"alpha\"> at t=2.5: <set path=\"p\"> value `" +
                    kivo_core::surface_expr::to_text(Expr::call("sin", {num(1.0)})) +
                    "` is not evaluable against the current parameters (refusing to silently write 0.0)"},
  };
  for (const auto& c : cases) {
    auto r = apply_schedule_method(f, c.name, 2.5);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(structure_text(r.error()), c.text);
  }
}

TEST(ScheduleConditions, EvalNumOperatorsAndFailures) {
  Flat f;
  const SymId x = var(f, "x", VarRole::State, 0.0);
  (void)x;
  const FlatNameIndex index = flat_name_index(f);
  // The evaluator reads x from this row through the index, so x is 2 here and its declared start 0
  // plays no part.
  const std::vector<double> values = {2.0};
  struct Case {
    Expr e;
    double want;
  };
  // Truth values are 1 and 0. An empty `and` is true and an empty `or` false; -1 counts as false
  // in `or`, and negating NaN still gives 0. min and max pass over NaN, so with nothing else left
  // they return +inf and -inf. Division by zero yields infinity and is no failure.
  const Case cases[] = {
      {op("and", {}), 1.0},
      {op("or", {}), 0.0},
      {op("and", {ref("x"), num(1.0)}), 1.0},
      {op("or", {num(0.0), num(-1.0)}), 0.0},
      {op("not", {num(kNan)}), 0.0},
      {op("not", {num(0.0)}), 1.0},
      {op("<", {num(kNan), num(1.0)}), 0.0},
      {op("==", {num(kNan), num(kNan)}), 0.0},
      {op("!=", {num(kNan), num(kNan)}), 1.0},
      {op("min", {num(kNan), num(2.0), num(-1.0)}), -1.0},
      {op("min", {num(kNan)}), kInf},
      {op("max", {num(kNan)}), -kInf},
      {op("sqrt", {Expr::mul(ref("x"), num(8.0))}), 4.0},
      {Expr::pow(ref("x"), num(3.0)), 8.0},
      {Expr::div(num(1.0), num(0.0)), kInf},
  };
  for (const auto& c : cases) {
    auto r = eval_num(c.e, values, index);
    ASSERT_TRUE(r.ok()) << kivo_core::surface_expr::to_text(c.e) << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << kivo_core::surface_expr::to_text(c.e);
  }

  // The evaluator for set values accepts if_else, but this one does not, so the two cannot stand
  // in for each other.
  const Expr conditional = Expr::if_else(num(1.0), num(2.0), num(3.0));
  struct Fail {
    Expr e;
    std::string text;
  };
  // Unlike `and` and `or`, min has no result for an empty list. An unknown reference is reported
  // by its flat name, its parts joined by two underscores.
  const Fail fails[] = {
      {op("min", {}), "schedule condition: unsupported operator `min` with 0 argument(s)"},
      {op("<", {num(1.0)}), "schedule condition: unsupported operator `<` with 1 argument(s)"},
      {op("atan2", {num(1.0), num(1.0)}), "schedule condition: unsupported operator `atan2` with 2 argument(s)"},
      {conditional, "schedule condition: unsupported expression `" + kivo_core::surface_expr::to_text(conditional) + "`"},
      {Expr::ref({"tank", "level"}), "schedule condition: unknown reference `tank__level`"},
      // The left operand fails first; arguments fail before their operator.
      {Expr::add(ref("y"), conditional), "schedule condition: unknown reference `y`"},
      {op("nope", {ref("z")}), "schedule condition: unknown reference `z`"},
  };
  for (const auto& c : fails) {
    auto r = eval_num(c.e, values, index);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(structure_text(r.error()), c.text);
  }

  // Deep conditions are evaluated without recursion.
  Expr deep = num(0.0);
  for (int i = 0; i < 100000; ++i) deep = Expr::add(deep, num(1.0));
  auto r = eval_num(deep, values, index);
  ASSERT_TRUE(r.ok());
  // Each partial sum is a whole number that a double holds exactly, so equality is a fair test.
  EXPECT_EQ(*r, 100000.0);
}

TEST(ScheduleConditions, EvalSetValueComputesOrGivesNothing) {
  // The keys here are dotted paths, whereas eval_num looks references up by flat name.
  const NameValues env = {{"p", 2.0}, {"tank.v", 3.0}};
  struct Case {
    Expr e;
    std::optional<double> want;
  };
  // Only the chosen branch of if_else is evaluated, so a missing name in the other branch does no
  // harm, while one in the condition leaves no value. The power binds before the sign: -(2^3) =
  // -8.
  const Case cases[] = {
      {Expr::add(ref("p"), Expr::ref({"tank", "v"})), 5.0},
      {Expr::neg(Expr::pow(ref("p"), num(3.0))), -8.0},
      {Expr::boolean(true), 1.0},
      {Expr::div(num(1.0), num(0.0)), kInf},
      {Expr::if_else(num(kNan), num(1.0), ref("missing")), 1.0},  // NaN counts as not 0
      {Expr::if_else(num(0.0), ref("missing"), ref("p")), 2.0},
      {Expr::if_else(ref("missing"), num(1.0), num(2.0)), std::nullopt},
      {Expr::mul(ref("p"), ref("missing")), std::nullopt},
      {Expr::call("sin", {num(0.0)}), std::nullopt},
      {Expr::str("text"), std::nullopt},
  };
  // Comparing optionals keeps "no value" apart from 0, so an expression that cannot be evaluated
  // does not pass as one that yields 0.
  for (const auto& c : cases) EXPECT_EQ(eval_set_value(c.e, env), c.want) << kivo_core::surface_expr::to_text(c.e);
}

}  // namespace
}  // namespace kivo_solve::solve::schedule
