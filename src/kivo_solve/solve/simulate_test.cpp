// Tests of the simulation entries: refusals, lowering failures, the explicit
// recovery and its refusal, event labels, the failure report and the DAE
// cache with its parameter overrides.
#include "kivo_solve/solve/simulate.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "kivo_core/sink.hpp"
#include "kivo_flat/flat/fold_params.hpp"
#include "kivo_solve/solve/event_runtime_fixture.hpp"
#include "kivo_solve/solve/time_integration.hpp"

namespace kivo_solve::solve::simulate {
namespace {

using namespace event_runtime::fixture;
using kivo_flat::flat::types::CmpOp;
using kivo_flat::flat::types::FlatEvent;

// x' = -k x, x(0) = 1, with the parameter k.
struct Decay {
  Flat f;
  SymId x, k;
  explicit Decay(double rate = 1.0) {
    x = var(f, "x", VarRole::State, 1.0);
    k = param(f, "k", rate);
    f.push_eq(eq(RExpr::der(x), RExpr::mul(RExpr::neg(S(k)), S(x))));
  }
};

// x' = -x and a torn a with a^2 = 1, except exactly at t = 0.5, where a^2 =
// -1 has no root: the causal loop has to step onto t = 0.5 and fails there
// with a Newton error, the explicit path never evaluates that instant.
struct RootlessAtHalf {
  Flat f;
  SymId t, x, a, d;
  RootlessAtHalf() {
    t = f.symbols.intern("t");
    // The torn row below reads t, so its symbol is registered as the model's time before any run.
    f.time = t;
    x = var(f, "x", VarRole::State, 1.0);
    a = var(f, "a", VarRole::Algebraic, 1.0);
    // No row mentions d. It only serves as the target of event actions, so the two rows determine
    // x' and a.
    d = var(f, "d", VarRole::Discrete, 0.0);
    f.push_eq(eq(RExpr::der(x), RExpr::neg(S(x))));
    // The window of 1e-12 absorbs round-off in the time value: with ten intervals over [0, 1] the
    // fifth grid point falls inside it even if it is not exactly 0.5.
    const RExpr at_half = call2("<", RExpr::call("abs", {RExpr::sub(S(t), C(0.5))}), C(1e-12));
    // The row is a residual that must be 0: a * a - 1 outside the window, solved by a = 1 from the
    // start value, and a * a + 1 inside it, which stays at 1 or more for every real a.
    f.push_eq(RExpr::add(RExpr::mul(S(a), S(a)), RExpr::if_else(at_half, C(1.0), C(-1.0))));
  }
  // Events are appended, so the order of the add calls is the event index that appears in labels
  // such as "ev#3".
  void add(EventTrigger trigger, std::vector<EventAction> actions) {
    FlatEvent ev;
    ev.trigger = std::move(trigger);
    ev.actions = std::move(actions);
    f.events.push_back(std::move(ev));
  }
};

// rfind with position 0 matches at the start of the line only, so a prefix found further inside
// does not count. An empty list gives false.
bool any_line_starts(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

TEST(SimulateEntries, DecayThroughEveryEntry) {
  Decay m;
  auto dae = simulate_dae(m.f, 0.0, 1.0, 100);
  auto core = simulate_dae_core(m.f, 0.0, 1.0, 100);
  auto from = simulate_from(m.f, 0.0, 1.0, 100, std::nullopt);
  auto cache = DaeCache::create(m.f);
  ASSERT_TRUE(dae.ok() && core.ok() && from.ok() && cache.ok());
  auto cached = cache->simulate_dae(0.0, 1.0, 100);
  ASSERT_TRUE(cached.ok());
  // 100 intervals give the start point plus 100 more. The bound of 1e-3 is too tight for backward
  // Euler at this step: (1 / 1.01)^100 = 0.3697 lies 1.8e-3 from exp(-1) = 0.3679.
  for (const auto* r : {&*dae, &*core, &*from, &*cached}) {
    EXPECT_EQ(r->size(), 101u);
    EXPECT_EQ(r->steps, 100u);
    EXPECT_NEAR(r->y.back()[0], std::exp(-1.0), 1e-3);
  }
  // Compared exactly, without a tolerance: the cached model has to take the very same steps as the
  // direct run.
  EXPECT_EQ(dae->y, cached->y);

  // The given start replaces x(0) = 1 from the model. The equation is linear, so the result
  // doubles, and the tolerance below doubles with it.
  const std::vector<double> start = {2.0};
  auto started = cache->simulate_from(0.0, 1.0, 100, std::span<const double>(start));
  ASSERT_TRUE(started.ok());
  EXPECT_NEAR(started->y.back()[0], 2.0 * std::exp(-1.0), 2e-3);
}

TEST(SimulateEntries, RefusalsOfZeroIntervalsAndBadSpans) {
  // x'' = -x: lowering adds the velocity, so the counts tell the models apart.
  Flat f;
  const SymId x = var(f, "x", VarRole::State, 1.0);
  f.push_eq(eq(RExpr::der(x, 2), RExpr::neg(S(x))));
  {
    kivo_core::sink::Capture cap;
    auto r = simulate_dae(f, 0.0, 1.0, 0);
    ASSERT_FALSE(r.ok());
    const auto* e = r.error().get_if<SolveError::NotSquare>();
    ASSERT_NE(e, nullptr) << r.error().debug();
    auto lowered = time_integration::lower_for_simulation(f);
    ASSERT_TRUE(lowered.ok());
    // Without this check the next two would prove little: if lowering left a single row, the
    // counts of the lowered and the given model would agree.
    EXPECT_GT(lowered->eqs.size(), 1u);
    EXPECT_EQ(e->eqs, lowered->eqs.size());
    EXPECT_EQ(e->unknowns, lowered->vars.size());
    ASSERT_FALSE(cap.lines().empty());
    EXPECT_EQ(cap.lines().front(), "[diag] simulate failed: " + r.error().text());
  }
  {
    kivo_core::sink::Capture cap;
    // Same refusal, two differences from simulate_dae: the counts are those of the model as given,
    // one row and one unknown, and no diagnostic line is written.
    auto r = simulate_from(f, 0.0, 1.0, 0, std::nullopt);
    ASSERT_FALSE(r.ok());
    const auto* e = r.error().get_if<SolveError::NotSquare>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->eqs, 1u);
    EXPECT_EQ(e->unknowns, 1u);
    EXPECT_TRUE(cap.lines().empty());
  }
  auto cache = DaeCache::create(f);
  ASSERT_TRUE(cache.ok()) << cache.error().text();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A reversed span, a NaN end and an infinite end. NaN compares false with everything, so a check
  // of t1 <= t0 alone would let it through.
  const std::pair<double, double> spans[] = {{1.0, 0.0}, {0.0, nan}, {0.0, std::numeric_limits<double>::infinity()}};
  for (const auto& [t0, t1] : spans) {
    kivo_core::sink::Capture cap;
    const SimResult results[] = {simulate_dae(f, t0, t1, 10), simulate_dae_core(f, t0, t1, 10),
                                 simulate_from(f, t0, t1, 10, std::nullopt), cache->simulate_dae(t0, t1, 10),
                                 cache->simulate_from(t0, t1, 10, std::nullopt)};
    for (const auto& r : results) {
      ASSERT_FALSE(r.ok());
      const auto* e = r.error().get_if<SolveError::Structure>();
      ASSERT_NE(e, nullptr) << r.error().debug();
      EXPECT_EQ(e->text, "simulate: tspan end must exceed start and be finite") << t0 << " " << t1;
    }
  }
}

TEST(SimulateEntries, LoweringFailureIsAStructureErrorWithoutReport) {
  // Two unknowns and one equation.
  Flat f;
  const SymId x = var(f, "x", VarRole::State, 1.0);
  // y occurs in no row, which leaves the system one equation short.
  var(f, "y", VarRole::Algebraic, 0.0);
  f.push_eq(eq(RExpr::der(x), RExpr::neg(S(x))));
  kivo_core::sink::Capture cap;
  auto r = simulate_dae(f, 0.0, 1.0, 10);
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.error().is<SolveError::Structure>()) << r.error().debug();
  EXPECT_FALSE(any_line_starts(cap.lines(), "[diag]"));
  // The cache meets the same failure when it is created, before any run is asked for, and words it
  // the same way.
  auto c = DaeCache::create(f);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), r.error().text());
}

TEST(SimulateEntries, NewtonFailureIsRecoveredOnTheExplicitPath) {
  RootlessAtHalf m;
  // simulate_from does not fall back to the explicit path, so it shows the bare Newton error that
  // the entries below recover from.
  auto from = simulate_from(m.f, 0.0, 1.0, 10, std::nullopt);
  ASSERT_FALSE(from.ok());
  ASSERT_TRUE(from.error().is<SolveError::NoConvergence>()) << from.error().debug();

  kivo_core::sink::Capture cap;
  auto cache = DaeCache::create(m.f);
  ASSERT_TRUE(cache.ok());
  const SimResult recovered[] = {simulate_dae(m.f, 0.0, 1.0, 10), simulate_dae_core(m.f, 0.0, 1.0, 10),
                                 cache->simulate_dae(0.0, 1.0, 10)};
  for (const auto& r : recovered) {
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->t.back(), 1.0);
    // One point is stored per accepted step, plus the start. The count is therefore not tied to
    // the 10 intervals asked for.
    EXPECT_EQ(r->steps + 1, r->size());  // the explicit path counts accepted steps
    // Ten trapezoidal steps of 0.1 would give (0.95 / 1.05)^10 = 0.36757, about 3e-4 off, so this
    // bound also tells the explicit result from a coarse fixed-step one.
    EXPECT_NEAR(r->y.back()[0], std::exp(-1.0), 1e-6);
    // Entry 1 is a. Both 1 and -1 solve its row, and the run has to stay on the root it started
    // from.
    EXPECT_NEAR(r->y.back()[1], 1.0, 1e-9);
  }
  // A successful recovery is silent: the capture covers the cache's creation and all three runs.
  EXPECT_TRUE(cap.lines().empty());
}

// Keeps copies of the points it is given; counts the discards.
struct Recorder final : kivo_numeric::trajectory::PointSink {
  std::vector<double> t;
  std::vector<std::vector<double>> y;
  int discards = 0;
  // The span is only a view of the caller's row, so its values are copied to outlast the call.
  void take(double time, std::span<const double> row) override {
    t.push_back(time);
    y.emplace_back(row.begin(), row.end());
  }
  // Clearing both lists leaves just the points taken after the last discard, while the counter
  // survives to show that one happened.
  void discard() override {
    t.clear();
    y.clear();
    ++discards;
  }
};

// The streamed default run hands over the points the held one stores: those
// of the causal loop, or, after a Newton failure, only the explicit
// recovery's (the given-up points are discarded).
TEST(SimulateEntries, StreamedDefaultRunHandsOverTheStoredPoints) {
  Decay plain;
  RootlessAtHalf rootless;
  struct Case {
    const Flat* f;
    int discards;
  };
  for (const Case& c : {Case{&plain.f, 0}, Case{&rootless.f, 1}}) {
    SCOPED_TRACE(c.discards);
    kivo_core::sink::Capture cap;
    const auto held = simulate_dae_opts(*c.f, 0.0, 1.0, 10, SimBudget{});
    ASSERT_TRUE(held.ok()) << held.error().text();
    Recorder rec;
    const auto streamed = simulate_dae_opts_into(*c.f, 0.0, 1.0, 10, SimBudget{}, rec);
    ASSERT_TRUE(streamed.ok()) << streamed.error().text();
    EXPECT_EQ(rec.discards, c.discards);
    EXPECT_EQ(rec.t, held->t);
    EXPECT_EQ(rec.y, held->y);
    // The streamed result holds no points of its own, yet size() must still report how many were
    // handed over, so it cannot be read off t here.
    EXPECT_TRUE(streamed->t.empty());
    EXPECT_EQ(streamed->size(), held->size());
    EXPECT_EQ(streamed->steps, held->steps);
  }
  // The point budget counts the handed points as it counts stored ones.
  Decay m;
  SimBudget small;
  // Ten intervals need 11 points with the start, so a budget of 5 runs out on the way.
  small.max_points = 5;
  Recorder rec;
  const auto refused = simulate_dae_opts_into(m.f, 0.0, 1.0, 10, small, rec);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), simulate_dae_opts(m.f, 0.0, 1.0, 10, small).error().text());
}

TEST(SimulateEntries, RecoveryIsRefusedWhenEventsWouldBeSkipped) {
  RootlessAtHalf m;
  // x decays from 1, so a threshold of 100 is never crossed and no state event fires. The refusal
  // rests on the events being present, not on their firing.
  const RExpr never = C(100.0);
  for (int i = 0; i < 3; ++i) m.add(Model::cmp(S(m.x), CmpOp::Gt, never), {Model::set(m.d, C(1.0))});
  m.add(Model::cmp(S(m.x), CmpOp::Gt, never), {});  // 3: no action
  m.add(Model::at(0.9), {Model::set(m.d, C(2.0))});
  m.add(Model::at(0.95), {Model::set(m.d, C(3.0))});
  m.add(Model::cmp(S(m.x), CmpOp::Gt, never), {Model::set(m.d, C(4.0))});
  m.add(Model::cond(call2(">", S(m.x), never)), {Model::set(m.d, C(5.0))});

  kivo_core::sink::Capture cap;
  auto r = simulate_dae(m.f, 0.0, 1.0, 10);
  ASSERT_FALSE(r.ok());
  const auto* e = r.error().get_if<SolveError::NoConvergenceSkipsEvents>();
  ASSERT_NE(e, nullptr) << r.error().debug();
  // The list stops at four labels, in event order, although six events are skipped. Event 3 has no
  // action and hence no target to name, so its index stands in.
  EXPECT_EQ(e->labels, (std::vector<std::string>{"d (continuous)", "d (continuous)", "d (continuous)",
                                                 "ev#3 (continuous)"}));
  // Five crossing events (0 to 3 and 6) and the general condition (7) count as skipped. The two
  // time events (4 and 5) do not, but they are part of the total of 8.
  EXPECT_EQ(e->skipped, 6u);
  EXPECT_EQ(e->total, 8u);
  EXPECT_EQ(e->dt, 0.1);
  // The reported time is the last one reached, not the one that failed. Grid points are 0.1 apart,
  // so a time within 1e-5 of 0.5 shows that the loop shortened its steps before giving up.
  EXPECT_LT(e->t, 0.5);
  EXPECT_GT(e->t, 0.5 - 1e-5);
  EXPECT_GT(e->newton.iters, 0u);
  EXPECT_EQ(cap.lines().front(), "[diag] simulate failed: " + r.error().text());

  auto core = simulate_dae_core(m.f, 0.0, 1.0, 10);
  ASSERT_FALSE(core.ok());
  EXPECT_EQ(core.error().text(), r.error().text());

  // A failure before any step (no time reached) reports the start time; an
  // error of another kind carries no Newton figures.
  const SimProgress none;
  auto at_start = explicit_recovery(m.f, 2.0, 3.0, 0, SolveError::Singular{}, SimBudget{}, none);
  ASSERT_FALSE(at_start.ok());
  const auto* s = at_start.error().get_if<SolveError::NoConvergenceSkipsEvents>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->t, 2.0);
  // With 0 intervals the reported step is the whole span, 3 - 2 = 1, instead of a division by
  // zero.
  EXPECT_EQ(s->dt, 1.0);
  EXPECT_EQ(s->newton.m, 0u);
  EXPECT_EQ(s->newton.iters, 0u);
  EXPECT_TRUE(std::isnan(s->newton.f0) && std::isnan(s->newton.f_end));
}

// The RC ladder x_i' = c (x_{i-1} - 2 x_i + x_{i+1}) with c = (N+1)^2: rows
// with coefficients near 2e6 whose round-off alone is above any absolute
// residual test. From x_i(0) = sin(pi i / (N+1)) every x_i decays at the
// lowest eigenvalue 2c (1 - cos(pi / (N+1))).
TEST(SimulateEntries, CausalLoopRunsTheThousandStageRcLadder) {
  constexpr int kStages = 1000;
  const double pi = std::acos(-1.0);
  const double c = double(kStages + 1) * double(kStages + 1);
  Flat f;
  const SymId k = param(f, "c", c);
  std::vector<SymId> x;
  for (int i = 1; i <= kStages; ++i)
    x.push_back(var(f, "x" + std::to_string(i), VarRole::State, std::sin(pi * i / (kStages + 1))));
  for (int i = 0; i < kStages; ++i) {
    RExpr lap = RExpr::mul(C(-2.0), S(x[i]));
    // An end row simply omits its missing neighbour, which amounts to x_0 = x_{N+1} = 0. The sine
    // start is 0 at both places, so it is an exact eigenvector of these rows.
    if (i > 0) lap = RExpr::add(lap, S(x[i - 1]));
    if (i + 1 < kStages) lap = RExpr::add(lap, S(x[i + 1]));
    f.push_eq(eq(RExpr::der(x[i]), RExpr::mul(S(k), lap)));
  }
  // This entry has no explicit fallback, so a Newton failure in the causal loop would show here
  // instead of being covered by a recovery.
  auto r = simulate_from(f, 0.0, 0.01, 100, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The value is close to pi^2 = 9.87, so by t = 0.01 each stage has shrunk by a factor of about
  // exp(-0.0987) = 0.906.
  const double lambda = 2.0 * c * (1.0 - std::cos(pi / (kStages + 1)));
  const double mid = std::sin(pi * 500.0 / (kStages + 1));
  // Index 499 is stage x500, because names and start values count from 1.
  EXPECT_NEAR(r->y.back()[499], mid * std::exp(-lambda * 0.01), 1e-5);
}

TEST(SimulateEntries, EventLabelsNameTargetAndKind) {
  Model m;
  const SymId level = m.f.symbols.intern(std::vector<std::string>{"tank", "level"});
  m.add(Model::cmp(S(m.x), CmpOp::Gt, C(1.0)), {Model::set(level, C(0.0))});
  m.add(Model::cond(call2(">", S(m.x), C(1.0))), {Model::set(m.d, C(0.0))});
  m.add(Model::clock(0.0, 1.0), {});
  m.add(Model::at(2.0), {Model::set(m.d, C(1.0))});
  const std::string want[] = {"tank.level (continuous)", "d (discrete)", "ev#2 (periodic)", "d (time)"};
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(event_label(m.f, i), want[i]);
  auto skipped = skipped_by_explicit(m.f);
  ASSERT_TRUE(skipped.has_value());
  // Only the first two events count: clock and time events are not among those the explicit path
  // skips.
  EXPECT_EQ(skipped->skipped, 2u);
  EXPECT_EQ(skipped->total, 4u);
  // A model whose only event is a time event has nothing to skip, which is reported as no value,
  // not as a count of 0.
  Model quiet;
  quiet.add(Model::at(2.0), {});
  EXPECT_FALSE(skipped_by_explicit(quiet.f).has_value());
}

TEST(DaeCache, SetParamAcceptsOnlyFiniteValuesOfParameters) {
  Decay m;
  const SymId unknown_sym = m.x;
  // The symbol is interned before the cache is created, so it is a known name that is simply no
  // parameter.
  const SymId stranger = m.f.symbols.intern("stranger");
  auto cache = DaeCache::create(m.f);
  ASSERT_TRUE(cache.ok());
  struct Case {
    SymId sym;
    double value;
    bool ok;
  };
  const Case cases[] = {
      {m.k, std::numeric_limits<double>::quiet_NaN(), false},
      {m.k, std::numeric_limits<double>::infinity(), false},
      {unknown_sym, 2.0, false},
      {stranger, 2.0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cache->set_param(c.sym, c.value), c.ok);
    // A refused call must leave k at its old value, whatever the reason for the refusal.
    EXPECT_EQ(cache->model.params.find(m.k)->second, 1.0);
  }
  EXPECT_TRUE(cache->can_set_param(m.k));
  EXPECT_FALSE(cache->can_set_param(unknown_sym));

  auto before = cache->simulate_dae(0.0, 1.0, 200);
  // The change applies to later runs of the same cache without creating it again: x(1) moves from
  // exp(-1) = 0.368 to exp(-2) = 0.135.
  ASSERT_TRUE(cache->set_param(m.k, 2.0));
  auto after = cache->simulate_dae(0.0, 1.0, 200);
  ASSERT_TRUE(before.ok() && after.ok());
  EXPECT_NEAR(before->y.back()[0], std::exp(-1.0), 1e-4);
  EXPECT_NEAR(after->y.back()[0], std::exp(-2.0), 1e-4);

  // A parameter that is also an unknown, and a model without parameters.
  Decay shadow;
  // x is now in the parameter table as well as among the unknowns. Being an unknown decides, and
  // the override is refused.
  shadow.f.params.insert_or_assign(shadow.x, 5.0);
  auto s = DaeCache::create(shadow.f);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->set_param(shadow.x, 1.0));
  Flat bare;
  const SymId y = var(bare, "y", VarRole::State, 1.0);
  bare.push_eq(eq(RExpr::der(y), C(1.0)));
  auto b = DaeCache::create(bare);
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(b->set_param(y, 1.0));
}

TEST(SimulateEntries, ParameterChangedOnACopyTakesEffect) {
  Decay m;
  kivo_flat::flat::fold_params::fold_known_params(m.f);  // k = 1 written into the folded rows
  Flat copy = m.f;
  copy.params.insert_or_assign(m.k, 2.0);  // not refolded
  // An entry that used the folded rows as they stand would still decay at k = 1 and end at 0.368
  // instead of 0.135.
  const SimResult results[] = {simulate_dae(copy, 0.0, 1.0, 200), simulate_from(copy, 0.0, 1.0, 200, std::nullopt),
                               simulate_dae_core(copy, 0.0, 1.0, 200)};
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_NEAR(r->y.back()[0], std::exp(-2.0), 1e-4);
  }
}

}  // namespace
}  // namespace kivo_solve::solve::simulate
