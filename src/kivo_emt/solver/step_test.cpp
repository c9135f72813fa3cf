#include <cmath>
#include <cstdlib>
#include <numbers>

#include <gtest/gtest.h>

#include "kivo_core/sink.hpp"
#include "kivo_emt/solver/emt_solver.hpp"

namespace kivo_emt::solver {
namespace {

using netlist::Netlist;
using netlist::SourceKind;

Result<SolveResult, std::string> run(Netlist net, double dt, std::uint64_t steps, bool reuse = true) {
  auto s = EmtSolver::new_lu_reuse(std::move(net), dt, reuse);
  if (!s) return kivo_core::err(s.error());
  return s->run(steps);
}

// 1 V DC source, 1 ohm and 1 mH in series to ground.
Netlist rl_circuit() {
  Netlist n;
  n.vsources = {{SourceKind::Dc, 1.0, 0, 0, 1, 0}};
  n.rbranches = {{1, 2, 1.0}};
  n.lbranches = {{2, 0, 1e-3}};
  n.n_nodes = 3;
  return n;
}

TEST(TimeLoop, SeriesRlStepResponse) {
  // Trapezoidal recurrence from i = 0: i(k) = 1 - ((1 - R g)/(1 + R g))^k with g = dt/(2L).
  const double want = 1.0 - std::pow(0.995 / 1.005, 1000);
  EXPECT_NEAR(want, 0.99995460385, 1e-10);
  for (bool reuse : {true, false}) {
    SCOPED_TRACE(reuse ? "reuse LU" : "general LU");
    kivo_core::sink::Capture capture;
    auto r = run(rl_circuit(), 1e-5, 1000, reuse);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->points, 1001u);
    EXPECT_EQ(r->l_i.at(0, 0), 0.0);
    EXPECT_NEAR(r->l_i.at(1000, 0), want, 1e-10);
    EXPECT_NEAR(r->src_i.at(1000, 0), want, 1e-10);  // the current the source drives into node a
    EXPECT_EQ(r->t[1000], 1000 * 1e-5);
    EXPECT_EQ(r->lu_reuse, reuse);
    EXPECT_EQ(r->lu_factor_steps, reuse ? std::vector<std::uint64_t>{1} : std::vector<std::uint64_t>{});
    EXPECT_EQ(capture.lines(), reuse ? std::vector<std::string>{"[emf] lu-reuse: 步数 1000，数值分解 1 次 （脏重分解 0，脏率 "
                                                               "0.0000；分解步 [1]）"}
                                     : std::vector<std::string>{});
  }
}

TEST(TimeLoop, SecondRunRepeatsTheRows) {
  Netlist n = rl_circuit();
  n.switches = {{{{0.0025, false}}, 2, 0, 10.0, 0.0, false}};
  kivo_core::sink::Capture capture;
  auto s = EmtSolver::new_lu_reuse(n, 1e-4, true);
  ASSERT_TRUE(s.ok());
  auto first = s->run(50);
  auto second = s->run(50);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->node_v.values, second->node_v.values);
  EXPECT_EQ(first->l_i.values, second->l_i.values);
  EXPECT_EQ(first->switch_events, second->switch_events);
  auto general = EmtSolver::new_lu_reuse(n, 1e-4, false)->run(50);
  ASSERT_TRUE(general.ok());
  for (std::size_t k = 0; k < general->l_i.values.size(); ++k)
    EXPECT_NEAR(general->l_i.values[k], first->l_i.values[k], 1e-12);
}

// A run that keeps only summaries gives every column's first, last and
// extreme values exactly as the stored rows do, and holds one row per series.
TEST(TimeLoop, SummaryRunMatchesTheStoredRows) {
  Netlist n = rl_circuit();
  n.vsources = {{SourceKind::Sine, 1.0, 2 * std::numbers::pi * 50, 0, 1, 0}};  // 2.5 periods
  kivo_core::sink::Capture capture;
  auto full = EmtSolver::new_lu_reuse(n, 1e-4, true)->run(500, true);
  auto brief = EmtSolver::new_lu_reuse(n, 1e-4, true)->run(500, false);
  ASSERT_TRUE(full.ok() && brief.ok());
  EXPECT_EQ(brief->points, full->points);
  EXPECT_EQ(brief->t, full->t);
  for (auto member : {&SolveResult::node_v, &SolveResult::l_i, &SolveResult::r_i, &SolveResult::src_i}) {
    const Series& a = (*full).*member;
    const Series& b = (*brief).*member;
    ASSERT_EQ(a.rows(), b.rows());
    EXPECT_FALSE(b.keeps_rows());
    EXPECT_EQ(b.values.size(), b.width);
    for (std::size_t c = 0; c < a.width; ++c) {
      SCOPED_TRACE(c);
      double hi = -INFINITY, lo = INFINITY;
      for (std::size_t r = 0; r < a.rows(); ++r) hi = std::max(hi, a.at(r, c)), lo = std::min(lo, a.at(r, c));
      EXPECT_EQ(b.first(c), a.at(0, c));
      EXPECT_EQ(b.last(c), a.at(a.rows() - 1, c));
      EXPECT_EQ(b.max(c), hi);
      EXPECT_EQ(b.min(c), lo);
      EXPECT_EQ(a.max(c), hi);
      EXPECT_EQ(a.min(c), lo);
    }
  }
  // Neither extreme of the current is at an end of the run.
  EXPECT_GT(full->l_i.max(0), std::max(full->l_i.first(0), full->l_i.last(0)));
  EXPECT_LT(full->l_i.min(0), std::min(full->l_i.first(0), full->l_i.last(0)));
}

TEST(TimeLoop, StatisticsLine) {
  kivo_core::sink::Capture capture;
  auto r = run(rl_circuit(), 1e-5, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->points, 1u);
  EXPECT_TRUE(r->per_step_us.empty());
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"[emf] lu-reuse: 步数 0，数值分解 0 次 （脏重分解 0，脏率 0.0000；分解步 []）"});
  std::vector<std::uint64_t> steps;
  for (std::uint64_t k = 1; k <= 40; ++k) steps.push_back(k * 2);
  EXPECT_EQ(lu_reuse_line(80, 40, 39.0 / 80.0, steps),
            "[emf] lu-reuse: 步数 80，数值分解 40 次 （脏重分解 39，脏率 0.4875；分解步 [2, 4, 6, 8, 10, 12, 14, 16, 18, "
            "20, 22, 24, 26, 28, 30, 32, 34, 36, 38, 40, 42, 44, 46, 48, 50, 52, 54, 56, 58, 60, 62, 64] …（共 40 步））");
}

TEST(TimeLoop, SwitchingEventsAndReloads) {
  const double dt = 1e-3;
  struct Case {
    double t_event;
    std::vector<std::uint64_t> factor_steps;
    std::vector<std::pair<std::uint64_t, double>> events;
  };
  const Case cases[] = {
      {0.0035, {1, 4, 5}, {{4, 0.0035}}},  // inside step 4: averaged, then the new conductance
      {0.004, {1, 4}, {{4, 0.004}}},       // at the end of step 4
      {0.0, {1}, {}},                      // at the start: the start state, no event
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t_event);
    Netlist n;
    n.vsources = {{SourceKind::Dc, 1.0, 0, 0, 1, 0}};
    n.rbranches = {{2, 0, 1.0}};
    n.switches = {{{{c.t_event, true}}, 1, 2, 100.0, 1e-6, false}};
    n.n_nodes = 3;
    kivo_core::sink::Capture capture;
    auto r = run(n, dt, 8);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->lu_factor_steps, c.factor_steps);
    EXPECT_EQ(r->switch_events, c.events);
    EXPECT_NEAR(r->node_v.at(8, 1), 100.0 / 101.0, 1e-12);
  }
}

TEST(TimeLoop, NonFiniteSolutionNamesPositionStepAndTime) {
  // A sine source of 0.92e308 V over 0.5 ohm: the solve overflows first at
  // step 5, where the source reaches its peak (the elimination already
  // overflows in the node voltage, position 1).
  Netlist n;
  n.vsources = {{SourceKind::Sine, 0.92e308, std::numbers::pi / (10 * 1e-5), std::numbers::pi / 2, 1, 0}};
  n.rbranches = {{1, 0, 0.5}};
  n.n_nodes = 2;
  auto r = run(n, 1e-5, 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "emf: MNA 解出现非有限值（NaN/Inf）——矩阵奇异或输入非法（节点 1，第 5 步，t = 0.000050s）：EMT 响亮失败，"
            "不静默继续");
}

TEST(TimeLoop, StoredValuesAreBounded) {
  auto r = run(rl_circuit(), 1e-5, 20'000'000);
  ASSERT_FALSE(r.ok());
  // 1 time column + 2 node voltages + 1 + 1 + 1 branch currents.
  EXPECT_EQ(r.error(),
            "emf: 20000000 steps would store 120000006 values (6 per row), above the limit of 100000000; shorten the "
            "tspan or widen the dt");
  auto wrap = run(rl_circuit(), 1e-5, std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(wrap.ok());
  EXPECT_EQ(wrap.error(),
            "emf: 18446744073709551615 steps would store 110680464442257309696 values (6 per row), above the limit of "
            "100000000; shorten the tspan or widen the dt");
}

TEST(ConsistentStart, StartVoltages) {
  struct Case {
    std::string name;
    Netlist net;
    std::vector<double> node_v;  // empty: the start fails with `error`
    std::string error;
  };
  Netlist divider;  // two inductors in series: node 2 floats, takes the divider
  divider.vsources = {{SourceKind::Dc, 3.0, 0, 0, 1, 0}};
  divider.lbranches = {{1, 2, 1e-3}, {2, 0, 2e-3}};
  divider.n_nodes = 3;
  Netlist held = divider;  // a capacitor on a node not driven by a grounded source
  held.lbranches.clear();
  held.rbranches = {{1, 2, 1.0}};
  held.shunts = {{2, 1e-6, false}};
  Netlist driven = held;  // the same capacitor on the driven node is not held
  driven.shunts = {{1, 1e-6, false}};
  Netlist unused;  // node 1 is used by nothing
  unused.rbranches = {{2, 0, 1.0}};
  unused.n_nodes = 3;
  Netlist fed;  // a node reached only through an inductor and fed by a DC current
  fed.csources = {{SourceKind::Dc, 1.0, 0, 0, 0, 1}};
  fed.lbranches = {{1, 0, 1e-3}};
  fed.n_nodes = 2;
  const std::vector<Case> cases = {
      {"inductive divider", divider, {3.0, 2.0}, ""},
      {"held capacitor", held, {3.0, 0.0}, ""},
      {"capacitor on a driven node", driven, {3.0, 3.0}, ""},
      {"unused node", unused, {}, "emf: t=0 一致初值 MNA 求解失败：sparse numeric: singular matrix"},
      {"fed inductor node", fed, {}, "emf: t=0 一致初值 MNA 求解失败：sparse numeric: singular matrix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivo_core::sink::Capture capture;
    auto r = run(c.net, 1e-5, 0);
    if (c.node_v.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->node_v.width, c.node_v.size());
    for (std::size_t i = 0; i < c.node_v.size(); ++i) EXPECT_NEAR(r->node_v.at(0, i), c.node_v[i], 1e-12);
  }
}

TEST(Machines, InductionMachineStartAndInverterLag) {
  Netlist n;
  n.vsources = {{SourceKind::Dc, 0.0, 0, 0, 1, 0}};
  n.rbranches = {{1, 0, 1.0}, {2, 0, 1.0}, {3, 0, 1.0}};
  n.induction_machines = {{1, 2, 3, 0.1, 0.1, 0.05, 0.05, 0.04, 2, 0.5, 0.0, 50.0, 0.03}};
  // One PV inverter with tau = dt: every step closes half of its gap.
  netlist::PVInverter pv;
  pv.a = 1, pv.b = 2, pv.c = 3, pv.p = 1.5 * std::sqrt(2.0) * 100.0, pv.q = 0.0, pv.s_max = 1e9, pv.tau = 1e-4;
  pv.v_rated = 100.0, pv.f = 50.0;
  n.pv_inverters = {pv};
  n.n_nodes = 4;
  kivo_core::sink::Capture capture;
  auto r = run(n, 1e-4, 2);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_DOUBLE_EQ(r->im_omega.at(0, 0), 50.0 * std::numbers::pi * 0.97);
  EXPECT_DOUBLE_EQ(r->im_slip.at(0, 0), 0.03);
  EXPECT_NEAR(r->im_slip.at(1, 0), 0.03, 1e-15);  // the state before the first update
  // Amplitude 1 A, phase a at angle 0: i(0) = 1, target cos(omega t).
  EXPECT_DOUBLE_EQ(r->pv_inj.at(0, 0), 1.0);
  const double target1 = std::cos(2 * std::numbers::pi * 50 * 1e-4);
  EXPECT_NEAR(r->pv_inj.at(1, 0), 1.0 + (target1 - 1.0) * 0.5, 1e-12);
  EXPECT_EQ(r->pv_clipped, std::vector<bool>{false});
  // The three injected phase currents are balanced.
  EXPECT_NEAR(r->pv_inj.at(1, 0) + r->pv_inj.at(1, 1) + r->pv_inj.at(1, 2), 0.0, 1e-12);
}

TEST(Loads, ConstantPowerCurrentLimit) {
  // A constant-power load on a node held at 0.05 v0 by a source draws
  // kp p0 v / (0.1 v0)^2 rather than kp p0 / v; it converges at once.
  Netlist n;
  n.vsources = {{SourceKind::Dc, 5.0, 0, 0, 1, 0}};
  n.zip_loads = {{1, 1000.0, 200.0, 100.0, 0.0, 0.0, 1.0}};
  n.n_nodes = 2;
  kivo_core::sink::Capture capture;
  auto r = run(n, 1e-4, 3);
  ASSERT_TRUE(r.ok()) << r.error();
  const double v = 5.0, d = 100.0;  // (0.1 v0)^2
  EXPECT_NEAR(r->zip_p.at(3, 0), 1000.0 * v / d * v, 1e-9);
  EXPECT_NEAR(r->zip_q.at(3, 0), -200.0 * v / d * v, 1e-9);
  EXPECT_NEAR(r->zip_p.at(0, 0), 1000.0, 1e-12);  // the start row: p0 kp

  // Behind 10 ohm the relaxed fixed point diverges: the run fails loudly.
  Netlist weak;
  weak.vsources = {{SourceKind::Dc, 1.0, 0, 0, 1, 0}};
  weak.rbranches = {{1, 2, 10.0}};
  weak.zip_loads = {{2, 1.0, 0.0, 1.0, 0.0, 0.0, 1.0}};
  weak.n_nodes = 3;
  auto w = run(weak, 1e-4, 3);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(),
            "emf: 第 1 步 ZIP 负荷恒功率项未收敛（24 次欠松弛不动点迭代，ω = 0.5）：请检查 kp/p0/q0/v0 参数或降低 kp 权重");
}

}  // namespace
}  // namespace kivo_emt::solver
