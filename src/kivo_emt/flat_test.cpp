/*
 * Builds small flat models in memory, lowers them and compares the netlist or the exact error
 * text. A model is described as a list of instances with parameters, which make_flat() turns into
 * scopes and symbols, and events are added to the finished model where a test needs them. Most
 * checks are table-driven, with the expected text used as the trace label. Because the lowering
 * stops at its first error, the expected messages also pin the order in which parameters are read
 * and checked.
 */
#include "kivo_emt/flat.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo_emt::flat {
namespace {

using kivo_flat::flat::types::EventAction;
using kivo_flat::flat::types::EventTrigger;
using kivo_flat::flat::types::Flat;
using kivo_flat::flat::types::FlatEvent;

struct Instance {
  std::string name;
  std::string type;
  std::vector<std::pair<std::string, double>> params;
};

// Registers the root scope with an empty path, which the lowering skips, and then one scope per
// instance. Each parameter is stored under the two-part path {instance, parameter}, the form
// param_at() looks up. If a list names a parameter twice, the later value wins.
Flat make_flat(const std::vector<Instance>& instances) {
  Flat f;
  f.register_scope(std::vector<std::string>{}, "Sys");
  for (const Instance& in : instances) {
    f.register_scope(std::vector<std::string>{in.name}, in.type);
    for (const auto& [p, v] : in.params) f.params.insert_or_assign(f.symbols.intern(std::vector<std::string>{in.name, p}), v);
  }
  return f;
}

// Success becomes the text "ok", so a model that unexpectedly lowers shows up as a plain string
// mismatch.
std::string lower_error(const Flat& f) {
  auto r = lower_from_flat(f);
  return r ? std::string("ok") : r.error();
}

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Covers rounding within 1e-9, the refusal of fractions, negatives and non-finite numbers, and the
// limit on both sides: 1000000 passes and 1000001 does not. The 1e300 case goes through the
// saturating cast and must still print the original value.
TEST(Lowering, NodeParametersAndLimits) {
  struct Case {
    double a;
    std::string want;  // "ok:<node>" or the error
  };
  const Case cases[] = {
      {2.0, "ok:2"},
      {2.0000000004, "ok:2"},
      {1.9999999996, "ok:2"},
      {-0.0, "ok:0"},
      {2.5, "emf: 元件 r1 节点参数 a = 2.5 不是非负整数"},
      {-1.0, "emf: 元件 r1 节点参数 a = -1 不是非负整数"},
      {kInf, "emf: 元件 r1 节点参数 a = inf 不是非负整数"},
      {kNan, "emf: 元件 r1 节点参数 a = NaN 不是非负整数"},
      {1000000.0, "ok:1000000"},
      {1000001.0, "emf: 元件 r1 节点参数 a = 1000001 超过上限 1000000"},
      {1e300, "emf: 元件 r1 节点参数 a = 1" + std::string(300, '0') + " 超过上限 1000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Node b is ground, so the branch itself gives node a its path and the ground check cannot
    // hide the result under test.
    const Flat f = make_flat({{"r1", "KIV_RBranch", {{"a", c.a}, {"b", 0.0}, {"r", 1.0}}}});
    auto r = lower_from_flat(f);
    if (c.want.starts_with("ok:")) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ("ok:" + std::to_string(r->rbranches.at(0).a), c.want);
      // Node a is the highest in the network, so the count is one more, ground included. In the
      // 1000000 case all numbers in between are unused and must not be reported as floating.
      EXPECT_EQ(r->n_nodes, r->rbranches.at(0).a + 1);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.want);
    }
  }
}

// Expected values follow from scaling by s_max / S. In the first row S = 5 and s_max = 2.5, so (3,
// 4) is halved to (1.5, 2). The rows with eta = 0.5 have room below s_max, so they show the
// efficiency step alone: 3 / 0.5 = 6 and -3 · 0.5 = -1.5.
TEST(Lowering, InverterLimitingAndEfficiency) {
  struct Case {
    std::string type;
    double p_set, q_set, s_max, eta;
    double p, q;
    bool saturated;
  };
  const Case cases[] = {
      {"KIV_PVInverter", 3, 4, 2.5, 1, 1.5, 2, true},
      {"KIV_PVInverter", 3, 4, 5, 1, 3, 4, false},  // S = 5 is not above s_max
      {"KIV_BessInverter", 3, 0, 10, 0.5, 6, 0, false},  // charging side divides by eta
      {"KIV_BessInverter", -3, 0, 10, 0.5, -1.5, 0, false},
      {"KIV_BessInverter", 4, 3, 2.5, 1, 2, 1.5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + std::to_string(c.p_set));
    // One parameter list serves both types; the PV inverter does not read eta, so the extra entry
    // has no effect there.
    std::vector<std::pair<std::string, double>> params = {
        {"a", 1}, {"b", 2}, {"c", 3}, {"p_set", c.p_set}, {"q_set", c.q_set}, {"s_max", c.s_max},
        {"tau", 0}, {"v_rated", 400}, {"eta", c.eta}, {"f", 50}};
    auto r = lower_from_flat(make_flat({{"inv", c.type, params}}));
    ASSERT_TRUE(r.ok()) << r.error();
    double p = 0, q = 0;
    bool sat = false;
    if (c.type == "KIV_PVInverter")
      p = r->pv_inverters.at(0).p, q = r->pv_inverters.at(0).q, sat = r->pv_inverters.at(0).saturated;
    else
      p = r->bess_inverters.at(0).p, q = r->bess_inverters.at(0).q, sat = r->bess_inverters.at(0).saturated;
    EXPECT_DOUBLE_EQ(p, c.p);
    EXPECT_DOUBLE_EQ(q, c.q);
    EXPECT_EQ(sat, c.saturated);
  }
}

// Many parameter lists are left incomplete on purpose of the order of checks: they hold just what
// is read before the expected error. Moving a read or a check in the lowering can therefore change
// which message appears here.
TEST(Lowering, ElementChecksAndMessages) {
  using P = std::vector<std::pair<std::string, double>>;
  // A valid switch except for nevents, which each case appends together with the event parameters
  // it needs.
  const P sw_base = {{"a", 1}, {"b", 0}, {"g_on", 1}, {"g_off", 0}, {"initial", 0}};
  // Takes the base list by value, so sw_base stays unchanged between cases.
  auto with = [](P p, P more) {
    p.insert(p.end(), more.begin(), more.end());
    return p;
  };
  struct Case {
    std::vector<Instance> net;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Five events fail before sw_t1 is read (none of them is given).
      {{{"sw1", "KIV_Switch", with(sw_base, {{"nevents", 5}})}}, "emf: 元件 sw1 的 nevents = 5 超过上限 4"},
      {{{"sw1", "KIV_Switch", with(sw_base, {{"nevents", 1}})}}, "emf: 元件 sw1 缺少参数 sw_t1"},
      {{{"sw1", "KIV_Switch", with(sw_base, {{"nevents", 1}, {"sw_t1", -0.001}, {"sw_s1", 1}})}},
       "emf: 元件 sw1 的 sw_t1 = -0.001 必须 ≥ 0"},
      {{{"sw1", "KIV_Switch", {{"a", 2.5}}}}, "emf: 元件 sw1 节点参数 a = 2.5 不是非负整数"},
      {{{"x", "Pump", {}}},
       "emf: 未知元件类型 Pump（元件 x）；EMT 仅支持 KIV_RBranch/KIV_LBranch/KIV_RLBranch/KIV_VSource/KIV_CSource/"
       "KIV_Switch/KIV_SyncMachine/KIV_Transformer/KIV_PVInverter/KIV_BessInverter/KIV_InductionMachine/KIV_Shunt/"
       "KIV_ZipLoad"},
      {{{"r1", "KIV_RBranch", {{"a", 1}, {"b", 0}, {"r", 0}}}}, "emf: 元件 r1 的 r = 0 必须 > 0"},
      {{{"sh", "KIV_Shunt", {{"a", 0}, {"kind", 0}, {"value", 1}}}},
       "emf: 元件 sh（KIV_Shunt）的 a = 0 必须是非地节点（非 0）"},
      {{{"v1", "KIV_VSource", {{"a", 1}, {"b", 0}, {"kind", 2}, {"v", 1}}}},
       "emf: 元件 v1 的 kind = 2 非法（0=DC, 1=Sine）"},
      {{{"v1", "KIV_VSource", {{"a", 1}, {"b", 0}, {"kind", 1}, {"v", 1}, {"omega", 314}}}},
       "emf: 元件 v1 缺少参数 phase"},
      // Node 3 is grounded; 4 and 5 only see each other: 4 is reported.
      {{{"r3", "KIV_RBranch", {{"a", 3}, {"b", 0}, {"r", 1}}}, {"r45", "KIV_RBranch", {{"a", 4}, {"b", 5}, {"r", 1}}}},
       "emf: 悬空节点 4（无接地路径，元件 r45 引用）会导致 MNA 奇异"},
      // A current source gives no path to ground.
      {{{"i1", "KIV_CSource", {{"a", 0}, {"b", 1}, {"kind", 0}, {"i", 1}}},
        {"l1", "KIV_LBranch", {{"a", 1}, {"b", 2}, {"l", 1}}}},
       "emf: 悬空节点 1（无接地路径，元件 l1 引用）会导致 MNA 奇异"},
      {{{"g", "KIV_SyncMachine", {{"a", 1}, {"b", 2}, {"c", 0}}}},
       "emf: 元件 g（KIV_SyncMachine）的机端节点 a/b/c = 1/2/0 必须是非地节点（非 0）"},
      {{{"pv", "KIV_PVInverter", {{"a", 0}, {"b", 2}, {"c", 3}}}},
       "emf: 元件 pv（KIV_PVInverter）的相端节点 a/b/c = 0/2/3 必须是非地节点（非 0）"},
      {{{"im", "KIV_InductionMachine", {{"a", 1}, {"b", 2}, {"c", 3}, {"rs", 1}, {"rr", 1}, {"ls", 1}, {"lr", 1},
                                         {"lm", 1}}}},
       "emf: 元件 im 的 lm = 1 必须满足 0 < lm < ls（ls = 1）"},
      {{{"z", "KIV_ZipLoad", {{"a", 1}, {"p0", 1}, {"q0", 0}, {"v0", 1}, {"kz", 0}, {"ki", 0}, {"kp", 0}}}},
       "emf: 元件 z 的 kz/ki/kp 不全为零"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(lower_error(make_flat(c.net)), c.want);
  }
}

// Lowers one connected network of several types and checks the derived values, then a model with
// no components.
TEST(Lowering, SourcesMachinesAndFlatEvents) {
  Flat f = make_flat({
      {"v1", "KIV_VSource", {{"a", 1}, {"b", 0}, {"kind", 1}, {"v", 2}, {"omega", 314}, {"phase", 90}}},
      {"i1", "KIV_CSource", {{"a", 1}, {"b", 0}, {"kind", 0}, {"i", 3}}},
      {"sw1",
       "KIV_Switch",
       {{"a", 1}, {"b", 2}, {"g_on", 1e3}, {"g_off", 1e-6}, {"initial", 1}, {"nevents", 1}, {"sw_t1", 0.2},
        {"sw_s1", 1}}},
      {"r2", "KIV_RBranch", {{"a", 2}, {"b", 0}, {"r", 1}}},
      {"g", "KIV_SyncMachine",
       {{"a", 3}, {"b", 4}, {"c", 5}, {"h", 3}, {"xdp", 0.3}, {"rs", 0.4}, {"d", 0}, {"tm", 1}, {"e0", 1},
        {"delta0", 0}, {"omega_s", 314}}},
  });
  // Holds f by reference and interns the target into its symbol table, so events have to be added
  // before f is lowered. A target that was not a parameter, such as sw1.closed, gets its symbol
  // here.
  auto event = [&](double at, std::vector<std::string> target, double value) {
    FlatEvent ev;
    ev.trigger = EventTrigger::Time{at, std::nullopt};
    ev.actions.push_back(EventAction{f.symbols.intern(std::move(target)), kivo_core::rexpr::RExpr::constant(value)});
    f.events.push_back(std::move(ev));
  };
  // The value 0.4 lies below the 0.5 threshold and gives false. Its time is earlier than that of
  // the parameter event, so it must be sorted to the front although it was attached later.
  event(0.1, {"sw1", "closed"}, 0.4);
  event(0.2, {"sw1", "s"}, 0.0);  // equal to a parameter event's time: after it
  event(0.3, {"sw9", "closed"}, 1.0);  // no such switch
  auto r = lower_from_flat(f);
  ASSERT_TRUE(r.ok()) << r.error();
  const auto& ev = r->switches.at(0).events;
  // Three events remain: one from sw_t1 and two from the model. The one aimed at sw9 is dropped
  // without an error.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0], (std::pair{0.1, false}));
  EXPECT_EQ(ev[1], (std::pair{0.2, true}));
  EXPECT_EQ(ev[2], (std::pair{0.2, false}));
  EXPECT_EQ(r->vsources.at(0).phase, 3.141592653589793 / 2);
  EXPECT_EQ(r->csources.at(0).kind, netlist::SourceKind::Dc);
  // The network has no KIV_LBranch, so all three inductors come from the machine, in phase order
  // to ground. This is why the base is 0 and entry 1 starts at node 4.
  ASSERT_EQ(r->lbranches.size(), 3u);
  const auto& m = r->sync_machines.at(0);
  EXPECT_EQ(m.lbranch_base, 0u);
  EXPECT_EQ(r->lbranches[1].a, 4u);
  EXPECT_EQ(r->lbranches[2].b, 0u);
  // rs = 0.4 and xdp = 0.3 give rs² + xdp² = 0.25, the common term in the three expected values.
  EXPECT_DOUBLE_EQ(m.g_int, 0.4 / 0.25);
  EXPECT_DOUBLE_EQ(m.b_int, 0.3 / 0.25);
  EXPECT_DOUBLE_EQ(m.l_int, 0.25 / (0.3 * 314));
  EXPECT_EQ(r->n_nodes, 6u);

  // Without components there is still the ground node, and the walk from node 0 must cope with an
  // empty link list.
  const Flat empty = make_flat({});
  auto e = lower_from_flat(empty);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->n_nodes, 1u);
}

}  // namespace
}  // namespace kivo_emt::flat
