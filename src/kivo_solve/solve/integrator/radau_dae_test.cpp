#include "kivo_solve/solve/integrator/radau_dae.hpp"

#include <cmath>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "kivo_numeric/par.hpp"
#include "kivo_solve/solve/integrator/radau_dae_fixture.hpp"
#include "kivo_structure/test_support.hpp"

namespace kivo_solve::solve::integrator::radau_dae {
namespace {

using namespace kivo_structure::test_support;
using Vec = std::vector<double>;

RadauOptions tight(double tol) {
  RadauOptions o;
  o.abstol = o.reltol = tol;
  return o;
}

// Van der Pol with mu = 1 from (2, 0): x' = y, y' = (1 - x^2) y - x.
Flat van_der_pol() {
  Flat f;
  const SymId x = var(f, "x", VarRole::State, 2.0);
  const SymId y = var(f, "y", VarRole::State, 0.0);
  f.eqs = {eq(RExpr::der(x), S(y)),
           eq(RExpr::der(y), RExpr::sub(RExpr::mul(RExpr::sub(C(1.0), RExpr::mul(S(x), S(x))), S(y)), S(x)))};
  return f;
}

using fixture::Ladder;

TEST(RadauDriver, VanDerPol) {
  const Flat f = van_der_pol();
  struct Case {
    double t1, tol, expected, within;
  };
  const std::vector<Case> cases = {
      {10.0, 1e-10, -2.0083407826, 1e-6},
      {20.0, 1e-10, 2.0081497622, 1e-6},
      {10.0, 1e-6, -2.0083407826, 1e-3},
      {20.0, 1e-6, 2.0081497622, 1e-3},
  };
  for (const auto& c : cases) {
    auto r = simulate_radau_with_mode(f, 0.0, c.t1, tight(c.tol), std::nullopt, RadauJacobianMode::Auto);
    ASSERT_TRUE(r.ok()) << r.error().text();
    const Trajectory& tr = r->first;
    EXPECT_EQ(tr.t.back(), c.t1);
    EXPECT_NEAR(tr.y.back()[0], c.expected, c.within) << c.t1 << " at tol " << c.tol;
    // Without events every row is an accepted step, plus the start.
    EXPECT_EQ(tr.t.size(), tr.steps + 1);
    EXPECT_EQ(tr.steps, r->second.accepted);
    EXPECT_FALSE(r->second.sparse);
    EXPECT_EQ(r->second.jac_nnz, 3u);  // d(x')/dy, d(y')/dx, d(y')/dy
  }
}

TEST(RadauDriver, Robertson) {
  Flat f;
  const SymId y1 = var(f, "y1", VarRole::State, 1.0);
  const SymId y2 = var(f, "y2", VarRole::State, 0.0);
  const SymId y3 = var(f, "y3", VarRole::State, 0.0);
  const RExpr slow = RExpr::mul(C(0.04), S(y1));
  const RExpr mid = RExpr::mul(C(1e4), RExpr::mul(S(y2), S(y3)));
  const RExpr fast = RExpr::mul(C(3e7), RExpr::mul(S(y2), S(y2)));
  f.eqs = {eq(RExpr::der(y1), RExpr::add(RExpr::neg(slow), mid)),
           eq(RExpr::der(y2), RExpr::sub(RExpr::sub(slow, mid), fast)), eq(RExpr::der(y3), fast)};
  RadauOptions o;
  o.abstol = 1e-10;
  o.reltol = 1e-8;
  auto run = simulate_radau_with_mode(f, 0.0, 40.0, o, std::nullopt, RadauJacobianMode::Auto);
  ASSERT_TRUE(run.ok()) << run.error().text();
  // The Jacobian at the start knows nothing of the fast reactions, so the
  // first attempts diverge and are rejected instead of ending the run.
  EXPECT_GE(run->second.rejected, 1u);
  const Vec& end = run->first.y.back();
  EXPECT_NEAR(end[0], 0.7158270687, 1e-6);
  EXPECT_NEAR(end[1], 9.185534765e-6, 1e-8);
  EXPECT_NEAR(end[2], 0.2841637457, 1e-6);
}

// Bounds on the given unknowns keep them (and their rows) in the
// integrated model: the trivial-row reduction leaves bounded unknowns alone.
// The bounds are far outside the values the ladders reach.
void keep_in_model(Flat& f, std::span<const SymId> syms) {
  for (const SymId s : syms) f.bounds.insert_or_assign(s, kivo_flat::flat::types::Bounds{-1e12, 1e12});
}

TEST(RadauDriver, LadderChoosesItsJacobian) {
  struct Case {
    std::size_t n;
    bool algebraic;
    bool kept;  // the algebraic unknowns stay in the integrated model
    RadauJacobianMode mode;
    bool sparse;
    uint64_t nnz, colors;
    bool fd;  // finite differences ran
  };
  const std::vector<Case> cases = {
      {11, false, false, RadauJacobianMode::Auto, false, 31, 0, false},
      {12, false, false, RadauJacobianMode::Auto, true, 34, 0, false},
      {12, false, false, RadauJacobianMode::DenseFiniteDifference, false, 0, 0, true},
      {3, false, false, RadauJacobianMode::Sparse, true, 7, 0, false},
      {12, true, true, RadauJacobianMode::Auto, true, 34, 3, true},
      {11, true, true, RadauJacobianMode::Auto, false, 0, 0, true},
      {3, true, true, RadauJacobianMode::Sparse, true, 7, 3, true},
      // The second differences z_i leave with their rows: the states' right
      // sides become explicit and get the symbolic Jacobian.
      {12, true, false, RadauJacobianMode::Auto, true, 34, 0, false},
      {11, true, false, RadauJacobianMode::Auto, false, 31, 0, false},
  };
  for (const auto& c : cases) {
    Ladder m(c.n, c.algebraic);
    if (c.kept) keep_in_model(m.f, m.z);
    RadauOptions o = tight(1e-8);
    auto r = simulate_radau_with_mode(m.f, 0.0, 0.01, o, std::nullopt, c.mode);
    ASSERT_TRUE(r.ok()) << r.error().text();
    const RadauRunStats& s = r->second;
    const std::string label = std::to_string(c.n) + (c.algebraic ? " algebraic" : " explicit") +
                              (c.kept ? " kept" : "");
    // Every row holds all unknowns of the model, the eliminated ones too.
    ASSERT_EQ(r->first.y.back().size(), m.f.vars.size()) << label;
    EXPECT_EQ(s.sparse, c.sparse) << label;
    EXPECT_EQ(s.jac_nnz, c.nnz) << label;
    EXPECT_EQ(s.jac_colors, c.colors) << label;
    EXPECT_EQ(s.fd_rhs_evals > 0, c.fd) << label;
    const Vec& end = r->first.y.back();
    for (std::size_t i = 0; i < c.n; ++i) EXPECT_NEAR(end[i], m.exact(i, 0.01), 1e-6) << label << " x" << i + 1;
    // z_i = x_{i-1} - 2 x_i + x_{i+1} in the stored row, eliminated or not.
    for (std::size_t i = 0; c.algebraic && i < c.n; ++i) {
      const double lap = (i > 0 ? end[i - 1] : 0.0) - 2.0 * end[i] + (i + 1 < c.n ? end[i + 1] : 0.0);
      EXPECT_NEAR(end[c.n + i], lap, 1e-12) << label << " z" << i + 1;
    }
  }
}

// The ladder as a circuit flattens: every row shares an algebraic unknown
// with its neighbours, so the union over shared algebraic unknowns would
// make the pattern full; the causal pattern keeps it tridiagonal and the
// sparse core runs with three colours. Left to the reduction, the node
// voltages and branch currents leave and the states' right sides become
// explicit.
TEST(RadauDriver, AliasLadderRunsSparseOnTheCausalPattern) {
  struct Case {
    std::size_t n;
    bool kept;  // the node voltages and branch currents stay
    RadauJacobianMode mode;
    bool sparse;
    uint64_t nnz, colors;
  };
  const std::vector<Case> cases = {
      {12, true, RadauJacobianMode::Auto, true, 34, 3},
      {40, true, RadauJacobianMode::Auto, true, 118, 3},
      {11, true, RadauJacobianMode::Auto, false, 0, 0},
      {5, true, RadauJacobianMode::Sparse, true, 13, 3},
      {40, false, RadauJacobianMode::Auto, true, 118, 0},
      {5, false, RadauJacobianMode::Sparse, true, 13, 0},
  };
  for (const auto& c : cases) {
    fixture::AliasLadder m(c.n);
    if (c.kept) {
      keep_in_model(m.f, m.u);
      keep_in_model(m.f, m.j);
    }
    auto r = simulate_radau_with_mode(m.f, 0.0, 0.01, tight(1e-8), std::nullopt, c.mode);
    ASSERT_TRUE(r.ok()) << r.error().text();
    const RadauRunStats& s = r->second;
    const std::string label = std::to_string(c.n) + (c.kept ? " kept" : "");
    ASSERT_EQ(r->first.y.back().size(), m.f.vars.size()) << label;
    EXPECT_EQ(s.sparse, c.sparse) << label;
    EXPECT_EQ(s.jac_nnz, c.nnz) << label;
    EXPECT_EQ(s.jac_colors, c.colors) << label;
    // The ladder is linear: its coloured differences are taken once.
    if (c.sparse) {
      EXPECT_EQ(s.fd_rhs_evals, c.colors > 0 ? c.colors + 1 : 0) << label;
    }
    const Vec& end = r->first.y.back();
    for (std::size_t i = 0; i < c.n; ++i) EXPECT_NEAR(end[i], m.exact(i, 0.01), 1e-6) << label << " x" << i + 1;
    // Stored rows in vars order: x, then u_i = x_i, then
    // j_i = (n+1)^2 (u_{i-1} - u_i) with u_0 = u_{n+1} = 0.
    const double g = static_cast<double>((c.n + 1) * (c.n + 1));
    for (std::size_t i = 0; i < c.n; ++i) EXPECT_NEAR(end[c.n + i], end[i], 1e-12) << label << " u" << i + 1;
    for (std::size_t i = 0; i <= c.n; ++i) {
      const double drop = (i > 0 ? end[c.n + i - 1] : 0.0) - (i < c.n ? end[c.n + i] : 0.0);
      EXPECT_NEAR(end[2 * c.n + i], g * drop, 1e-9 * g) << label << " j" << i + 1;
    }
  }
}

// A ladder whose rows scale the derivative, (x_i)' / g = lap_i, with no
// explicit row for the right-hand side to take a symbolic Jacobian from.
Flat scaled_ladder(std::size_t n) {
  Flat f;
  const auto x = fixture::ladder_states(f, n);
  const double g = static_cast<double>((n + 1) * (n + 1));
  for (std::size_t i = 0; i < n; ++i) {
    RExpr lap = RExpr::mul(C(-2.0), S(x[i]));
    if (i > 0) lap = RExpr::add(S(x[i - 1]), lap);
    if (i + 1 < n) lap = RExpr::add(lap, S(x[i + 1]));
    f.push_eq(eq(RExpr::mul(C(1.0 / g), RExpr::der(x[i])), lap));
  }
  return f;
}

// A large model on helpers, which make the state Jacobian's colouring and
// the iteration matrix's analysis ahead of the right-hand side where it can
// have no symbolic Jacobian, gives the one-thread run bit for bit: kept
// algebraic unknowns, scaled derivative rows only, and explicit rows with
// a symbolic Jacobian, where nothing is made ahead.
TEST(RadauDriver, LargeModelsOnHelpersGiveTheOneThreadRun) {
  constexpr std::size_t n = 1100;
  struct Case {
    std::string name;
    Flat model;
    bool colored;
  };
  std::vector<Case> cases;
  Ladder kept(n, true);
  keep_in_model(kept.f, kept.z);
  cases.push_back({"kept algebraic", std::move(kept.f), true});
  cases.push_back({"scaled rows", scaled_ladder(n), true});
  cases.push_back({"explicit rows", Ladder(n, false).f, false});
  struct Threads {
    ~Threads() { kivo_numeric::par::set_global_threads(0); }
  } restore;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&](std::size_t threads) {
      kivo_numeric::par::set_global_threads(threads);
      return simulate_radau_with_mode(c.model, 0.0, 1e-4, tight(1e-6), std::nullopt, RadauJacobianMode::Auto);
    };
    auto one = run(1);
    ASSERT_TRUE(one.ok()) << one.error().text();
    EXPECT_TRUE(one->second.sparse);
    EXPECT_EQ(one->second.jac_colors > 0, c.colored);
    for (std::size_t threads : {2u, 3u}) {
      auto more = run(threads);
      ASSERT_TRUE(more.ok()) << more.error().text();
      EXPECT_EQ(more->second, one->second) << threads;
      EXPECT_EQ(more->first.t, one->first.t) << threads;
      EXPECT_EQ(more->first.y, one->first.y) << threads;
    }
  }
}

TEST(RadauDriver, InferredPatternFollowsAlgebraicCoupling) {
  // x0' = a, x1' = a, a = x2; x2' = x2: the rows of x0', x1' and a are joined
  // through a, so x0' and x1' each depend on x0, x1 and x2.
  const Flat f = fixture::shared_algebraic();
  const std::vector<std::size_t> states = {0, 1, 2};
  auto c = infer_state_jac_coloring(f, states, 3);
  using P = std::pair<std::size_t, std::size_t>;
  EXPECT_EQ(c.pattern, (std::vector<P>{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {2, 2}}));
  EXPECT_EQ(c.ncolors, 3u);
  EXPECT_EQ(c.color_groups, (std::vector<std::vector<std::size_t>>{{0}, {1}, {2}}));
  EXPECT_EQ(c.color_entries[2], (std::vector<P>{{0, 2}, {1, 2}, {2, 2}}));

  // A state whose derivative occurs in no row depends on every state, which
  // needs as many colours as states.
  Ladder lad(12, true);
  lad.f.eqs[0] = eq(S(lad.z[0]), RExpr::mul(C(-2.0), S(lad.x[0])));
  std::vector<std::size_t> ls(12);
  for (std::size_t i = 0; i < 12; ++i) ls[i] = i;
  auto full = infer_state_jac_coloring(lad.f, ls, 12);
  EXPECT_EQ(full.ncolors, 12u);
  EXPECT_EQ(std::count_if(full.pattern.begin(), full.pattern.end(), [](const P& p) { return p.first == 0; }), 12);
}

TEST(RadauDriver, StateWithoutDerivativeRowForcesDenseDifferences) {
  // The right-hand side comes from the sound ladder; the segment infers its
  // pattern from a model in which x1's derivative occurs in no row.
  const Ladder m(12, true);
  auto rhs = ExplicitRhs::create(m.f);
  ASSERT_TRUE(rhs.ok());
  Flat inference = m.f;
  inference.eqs[0] = eq(S(m.z[0]), S(m.z[0]));
  std::vector<double> values(m.f.symbols.size(), 0.0);
  std::vector<std::size_t> states(12);
  Vec x0(12);
  for (std::size_t i = 0; i < 12; ++i) {
    states[i] = i;
    x0[i] = m.f.vars[i].start;
    values[m.x[i].index()] = x0[i];
  }
  auto seg = integrate_radau_segment(inference, *rhs, values, states, m.x, x0, 0.0, 0.001, tight(1e-6),
                                     RadauJacobianMode::Auto);
  ASSERT_TRUE(seg.ok()) << seg.error().text();
  EXPECT_FALSE(seg->second.sparse);
  EXPECT_EQ(seg->second.jac_nnz, 0u);
  EXPECT_EQ(seg->second.jac_colors, 0u);
  // One base evaluation and one per state for each Jacobian.
  EXPECT_EQ(seg->second.fd_rhs_evals, 13 * seg->second.jac_evals);
}

TEST(RadauDriver, SpanAndStructureErrors) {
  const Flat f = van_der_pol();
  const std::pair<double, double> spans[] = {{1.0, 1.0}, {2.0, 1.0}, {0.0, NAN}, {NAN, 1.0}, {0.0, INFINITY}};
  for (const auto& [t0, t1] : spans) {
    auto r = simulate_radau(f, t0, t1, {}, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "structural: tspan end must exceed start") << t0 << " " << t1;
  }
  Flat alg;
  const SymId a = var(alg, "a", VarRole::Algebraic, 0.0);
  alg.eqs = {eq(S(a), C(1.0))};
  auto r = simulate_radau(alg, 0.0, 1.0, {}, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "not square: 1 equations vs 1 unknowns");
  // x' = v with x = sin(t): index reduction fixes the only state.
  const Flat index2 = fixture::index_two_on_time();
  auto refused = simulate_radau(index2, 0.0, 1.0, {}, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "structural: radau: the model has structural index 2; index reduction differentiated equation 1 `(x - sin(t))` and left no state to integrate; simulate it on the default path or with --method bdf");
}

TEST(RadauDriver, StartVector) {
  // x' = -x with a discrete unknown m and an algebraic w = 2x.
  Flat f;
  const SymId x = var(f, "x", VarRole::State, 1.0);
  const SymId w = var(f, "w", VarRole::Algebraic, 0.0);
  var(f, "m", VarRole::Discrete, 7.0);
  f.eqs = {eq(RExpr::der(x), RExpr::neg(S(x))), eq(S(w), RExpr::mul(C(2.0), S(x)))};
  const Vec given = {3.0, 0.0, 9.0};
  auto kept = simulate_radau(f, 0.0, 0.1, {}, std::span<const double>(given));
  ASSERT_TRUE(kept.ok()) << kept.error().text();
  ASSERT_EQ(kept->y.front().size(), 3u);
  EXPECT_EQ(kept->y.front()[0], 3.0);
  EXPECT_NEAR(kept->y.front()[1], 6.0, 1e-12);
  EXPECT_EQ(kept->y.front()[2], 7.0);
  const Vec wrong = {3.0, 0.0};
  auto ignored = simulate_radau(f, 0.0, 0.1, {}, std::span<const double>(wrong));
  ASSERT_TRUE(ignored.ok());
  EXPECT_EQ(ignored->y.front()[0], 1.0);
  EXPECT_NEAR(ignored->y.front()[1], 2.0, 1e-12);
  EXPECT_NEAR(ignored->y.back()[1], 2.0 * std::exp(-0.1), 1e-6);
}

}  // namespace
}  // namespace kivo_solve::solve::integrator::radau_dae

namespace kivo_solve::solve::integrator::radau_dae {
namespace {

using kivo_flat::flat::types::ActionKind;
using kivo_flat::flat::types::CmpOp;
using kivo_flat::flat::types::EventAction;
using kivo_flat::flat::types::EventTrigger;
using kivo_flat::flat::types::FlatEvent;

// h' = v, v' = -9.81 from (10, 0); h < 0 sets v := -0.8 v. A discrete count
// n is raised by a clock every 0.5 s and by a time event at 2.0 s.
struct Ball {
  Flat f;
  SymId h, v, n;
  Ball() {
    h = var(f, "h", VarRole::State, 10.0);
    v = var(f, "v", VarRole::State, 0.0);
    n = var(f, "n", VarRole::Discrete, 0.0);
    f.eqs = {eq(RExpr::der(h), S(v)), eq(RExpr::der(v), C(-9.81))};
    add(EventTrigger::Compare{S(h), CmpOp::Lt, C(0.0)},
        EventAction{v, RExpr::mul(C(-0.8), S(v)), ActionKind::Reinit});
    add(EventTrigger::ClockTick{0.5, 0.5}, EventAction{n, RExpr::add(S(n), C(1.0)), ActionKind::Assign});
    add(EventTrigger::Time{2.0, std::nullopt}, EventAction{n, RExpr::add(S(n), C(100.0)), ActionKind::Assign});
  }
  void add(EventTrigger trigger, EventAction action) {
    FlatEvent ev;
    ev.trigger = std::move(trigger);
    ev.actions = {std::move(action)};
    f.events.push_back(std::move(ev));
  }
};

TEST(RadauEvents, BouncingBallWithClampTimes) {
  const Ball b;
  RadauOptions o;
  o.hmax = 0.01;
  auto r = simulate_radau_with_mode(b.f, 0.0, 4.0, o, std::nullopt, RadauJacobianMode::Auto);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const Trajectory& tr = r->first;
  // Impacts: the points where v turns from falling to rising.
  std::vector<double> impacts;
  for (std::size_t k = 1; k < tr.t.size(); ++k)
    if (tr.y[k - 1][1] < 0.0 && tr.y[k][1] > 0.0) impacts.push_back(tr.t[k]);
  ASSERT_EQ(impacts.size(), 2u);
  EXPECT_NEAR(impacts[0], 1.4278431229, 1e-4);
  EXPECT_NEAR(impacts[1], 3.7123921196, 1e-4);
  // Every scheduled time is stored once, with its events applied.
  for (double at = 0.5; at < 4.0; at += 0.5) {
    const auto hits = std::count(tr.t.begin(), tr.t.end(), at);
    EXPECT_EQ(hits, 1) << at;
  }
  const auto at2 = std::find(tr.t.begin(), tr.t.end(), 2.0) - tr.t.begin();
  EXPECT_EQ(tr.y[at2][2], 104.0);
  EXPECT_EQ(tr.t.back(), 4.0);
  EXPECT_EQ(tr.y.back()[2], 108.0);
  for (std::size_t k = 1; k < tr.t.size(); ++k) EXPECT_LT(tr.t[k - 1], tr.t[k]);
}

TEST(RadauEvents, SpanWithinTheEventWindowGivesTheStartOnly) {
  const Ball b;
  auto r = simulate_radau_with_mode(b.f, 1.0, 1.0 + 1e-13, {}, std::nullopt, RadauJacobianMode::Auto);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->first.t, (Vec{1.0}));
  EXPECT_EQ(r->second, RadauRunStats{});
}

TEST(RadauEvents, EventLoopBudget) {
  // A clock every 1e-4 s needs more than 10,000 segments over [0, 2].
  Ball b;
  b.f.events.clear();
  b.add(EventTrigger::ClockTick{0.0, 1e-4}, EventAction{b.n, RExpr::add(S(b.n), C(1.0)), ActionKind::Assign});
  RadauOptions o;
  o.h0 = 1.0;
  auto r = simulate_radau(b.f, 0.0, 2.0, o, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "event budget exhausted at t=1.000000e0, round=10000");
}

}  // namespace
}  // namespace kivo_solve::solve::integrator::radau_dae

namespace kivo_solve::solve::integrator::radau_dae {
namespace {

TEST(RadauEvents, ChatteringEndsWithZeno) {
  // x' = -1000 from 1; x < 0 puts x back to 1e-11, which it leaves again
  // 1e-14 s later: the instants pile up within the chattering window.
  Flat f;
  const SymId x = var(f, "x", VarRole::State, 1.0);
  f.eqs = {eq(RExpr::der(x), C(-1000.0))};
  kivo_flat::flat::types::FlatEvent ev;
  ev.trigger = kivo_flat::flat::types::EventTrigger::Compare{S(x), kivo_flat::flat::types::CmpOp::Lt, C(0.0)};
  ev.actions = {kivo_flat::flat::types::EventAction{x, C(1e-11), kivo_flat::flat::types::ActionKind::Reinit}};
  f.events.push_back(std::move(ev));
  auto r = simulate_radau(f, 0.0, 0.01, {}, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<SolveError::Zeno>()) << r.error().text();
}

TEST(RadauCoreLimits, WallClockLimitIsCheckedBeforeTheFirstAttempt) {
  RadauOptions o;
  o.max_time = 1e-300;
  auto r = simulate_radau(van_der_pol(), 0.0, 1.0, o, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "structural: integration exceeded max_time");
}

}  // namespace
}  // namespace kivo_solve::solve::integrator::radau_dae
