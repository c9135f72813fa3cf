// Lowering of the transient-network component instances of a flat model.
#include "kivo_emt/flat.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "kivo_core/num_text.hpp"

namespace kivo_emt::flat {

namespace {

using kivo_core::err;
using kivo_core::number_text;
using kivo_flat::flat::types::Flat;
using kivo_flat::flat::types::Scope;
using namespace netlist;

constexpr double kPi = 3.141592653589793;

// Feeds only the unknown-type message; the dispatch itself is the if-chain in element(). A new
// component type needs a branch there and an entry here, and the order of entries is the order
// shown to the user.
constexpr std::array<std::string_view, 13> kTypeNames = {
    "KIV_RBranch",     "KIV_LBranch",      "KIV_RLBranch",         "KIV_VSource", "KIV_CSource",
    "KIV_Switch",      "KIV_SyncMachine",  "KIV_Transformer",      "KIV_PVInverter",
    "KIV_BessInverter", "KIV_InductionMachine", "KIV_Shunt",       "KIV_ZipLoad"};

// One recorded connection of the ground-path check.
struct Link {
  Node a, b;
  std::size_t label;  // index into the labels of the scopes met
};

// Short alias that keeps the many message calls below readable.
std::string nt(double v) { return number_text(v); }

// The reader of one instance: its path, label and the flat model.
struct Reader {
  // All three members refer to data owned by the caller. element() keeps the path and the label
  // alive for as long as it uses the reader, so a Reader must not be stored beyond that call.
  const Flat& flat;
  std::span<const std::string> path;
  const std::string& label;

  Result<double, std::string> value(std::string_view name) const { return param_at(flat, path, name, label); }
  Result<std::uint64_t, std::string> count(std::string_view name) const { return node_id(flat, path, name, label); }
  // A node parameter: a whole number no larger than kMaxNode.
  Result<Node, std::string> node(std::string_view name) const {
    KIVO_TRY_ASSIGN(const std::uint64_t n, count(name));
    // count() accepts whole numbers far above the limit, so the cap is applied before the
    // narrowing cast. The raw value is read again for the message because count() returns a
    // rounded and possibly saturated integer: 1e300 is then reported as itself and not as the
    // largest 64-bit number.
    if (n > kMaxNode) {
      KIVO_TRY_ASSIGN(const double v, value(name));
      return err(fmt::format("emf: 元件 {} 节点参数 {} = {} 超过上限 {}", label, name, nt(v), kMaxNode));
    }
    return static_cast<Node>(n);
  }
  std::string fail_positive(std::string_view name, double v) const {
    return fmt::format("emf: 元件 {} 的 {} = {} 必须 > 0", label, name, nt(v));
  }
  std::string fail_non_negative(std::string_view name, double v) const {
    return fmt::format("emf: 元件 {} 的 {} = {} 必须 ≥ 0", label, name, nt(v));
  }
  // Reads `name` and checks it is > 0.
  Result<double, std::string> positive(std::string_view name) const {
    KIVO_TRY_ASSIGN(const double v, value(name));
    // Written as a negated comparison so that NaN, for which v > 0.0 is false, is rejected
    // together with zero and negative values. The other range checks in this file use the same
    // form for the same reason.
    if (!(v > 0.0)) return err(fail_positive(name, v));
    return v;
  }
  Result<double, std::string> non_negative(std::string_view name) const {
    KIVO_TRY_ASSIGN(const double v, value(name));
    if (!(v >= 0.0)) return err(fail_non_negative(name, v));
    return v;
  }
};

struct Nodes3 {
  Node a, b, c;
};

// Reads a, b, c in that order, so the first bad or missing one decides the error. Ground is still
// allowed here; three_terminals() adds that check once all three have been read.
Result<Nodes3, std::string> three_nodes(const Reader& rd) {
  KIVO_TRY_ASSIGN(const Node a, rd.node("a"));
  KIVO_TRY_ASSIGN(const Node b, rd.node("b"));
  KIVO_TRY_ASSIGN(const Node c, rd.node("c"));
  return Nodes3{a, b, c};
}

// Three terminal nodes, none of them ground; `terminals` words the message.
Result<Nodes3, std::string> three_terminals(const Reader& rd, std::string_view type, std::string_view terminals) {
  KIVO_TRY_ASSIGN(const Nodes3 n, three_nodes(rd));
  if (n.a == 0 || n.b == 0 || n.c == 0)
    return err(fmt::format("emf: 元件 {}（{}）的{}节点 a/b/c = {}/{}/{} 必须是非地节点（非 0）", rd.label, type, terminals,
                           n.a, n.b, n.c));
  return n;
}

// Scales (p, q) down onto the circle of radius s_max when they lie outside it.
void limit_set_point(double p_set, double q_set, double s_max, double& p, double& q, bool& saturated) {
  // The ratio p:q is kept and only the magnitude shrinks. With p_set = 3, q_set = 4 and s_max =
  // 2.5, s is 5, so the result is (1.5, 2) and saturated is true. With s_max = 5 the comparison is
  // strict, so the point on the circle passes unchanged and unsaturated. The division is reached
  // only when s exceeds s_max, which the caller has checked to be positive.
  const double s = std::sqrt(q_set * q_set + p_set * p_set);
  if (s > s_max) {
    p = p_set * s_max / s;
    q = q_set * s_max / s;
    saturated = true;
  } else {
    p = p_set;
    q = q_set;
    saturated = false;
  }
}

// kind, value and for a sine kind omega and phase (degrees in, radians out).
template <class Source>
Result<Source, std::string> read_source(const Reader& rd, std::string_view value_name) {
  // Shared by VSource and CSource, which keep their amplitude in different fields, v and i; the
  // constexpr branch lets each instantiation compile only the field its type has.
  Source s;
  KIVO_TRY_ASSIGN(s.a, rd.node("a"));
  KIVO_TRY_ASSIGN(s.b, rd.node("b"));
  KIVO_TRY_ASSIGN(const double kind, rd.value("kind"));
  KIVO_TRY_ASSIGN(const double v, rd.value(value_name));
  if constexpr (std::is_same_v<Source, CSource>)
    s.i = v;
  else
    s.v = v;
  // The kind is compared exactly, so 0.5 or 2 falls through to the error. For a DC source omega
  // and phase are not read and may be absent from the model.
  if (kind == 0.0) {
    s.kind = SourceKind::Dc;
  } else if (kind == 1.0) {
    s.kind = SourceKind::Sine;
    KIVO_TRY_ASSIGN(s.omega, rd.value("omega"));
    KIVO_TRY_ASSIGN(const double phase, rd.value("phase"));
    // Checked after phase has been read, so a missing phase is reported ahead of a non-positive
    // omega.
    if (!(s.omega > 0.0)) return err(rd.fail_positive("omega", s.omega));
    s.phase = phase * kPi / 180.0;
  } else {
    return err(fmt::format("emf: 元件 {} 的 kind = {} 非法（0=DC, 1=Sine）", rd.label, nt(kind)));
  }
  return s;
}

// The lowering of one whole model.
class Lowering {
 public:
  explicit Lowering(const Flat& flat) : flat_(flat) {}

  // Elements are read first, because the flat events look up switches by label and the ground
  // check needs every link. The result is moved out of net_, so an instance is good for one run;
  // lower_from_flat() builds a new one per call.
  Result<Netlist, std::string> run() {
    for (const Scope& scope : flat_.scopes) {
      // The scope with the empty path is the model itself, not a component, and its name would be
      // refused as an unknown type.
      if (scope.path.empty()) continue;
      // The label is pushed before element() runs, since element(), link() and read_switch() take
      // the last entry as the current instance. The dotted form must also match the one built in
      // attach_flat_events().
      labels_.push_back(fmt::format("{}", fmt::join(scope.path, ".")));
      KIVO_TRY(element(scope));
    }
    KIVO_TRY(attach_flat_events());
    for (Switch& sw : net_.switches)
      std::stable_sort(sw.events.begin(), sw.events.end(), [](const auto& x, const auto& y) {
        // The total order of doubles: no event time is NaN here, so `<` is it.
        return x.first < y.first;
      });
    // Nodes are numbered from 0, which is ground, so the count is the highest number plus one. A
    // model without components still has one node. check_ground_paths() sizes its arrays from this
    // value, so it has to be set first.
    net_.n_nodes = static_cast<std::size_t>(max_node_) + 1;
    KIVO_TRY(check_ground_paths());
    return std::move(net_);
  }

 private:
  const Flat& flat_;
  Netlist net_;
  Node max_node_ = 0;
  std::vector<std::string> labels_;
  std::vector<Link> links_;
  // Runs parallel to net_.switches: entry j belongs to switch j. read_switch() appends to both,
  // and attach_flat_events() relies on the equal indexing.
  std::vector<std::size_t> switch_labels_;  // label index of each switch

  // Raises the highest node number seen. Every node passed to link() must also be passed here, or
  // check_ground_paths() would index past arrays sized from n_nodes.
  void touch(std::initializer_list<Node> nodes) {
    for (Node n : nodes) max_node_ = std::max(max_node_, n);
  }
  // Records that a and b are connected as far as the ground check is concerned, tagged with the
  // current instance so that a floating node can be traced back to a component.
  void link(Node a, Node b) { links_.push_back({a, b, labels_.size() - 1}); }

  Result<void, std::string> element(const Scope& scope) {
    // This reference into labels_ stays valid because nothing below appends to that vector until
    // the instance is done.
    const std::string& label = labels_.back();
    const std::vector<std::string> path = scope.path.to_vector();
    const Reader rd{flat_, path, label};
    const std::string& type = scope.name;
    if (type == "KIV_RBranch") {
      RBranch e;
      KIVO_TRY_ASSIGN(e.a, rd.node("a"));
      KIVO_TRY_ASSIGN(e.b, rd.node("b"));
      KIVO_TRY_ASSIGN(e.r, rd.positive("r"));
      net_.rbranches.push_back(e);
      link(e.a, e.b);
      touch({e.a, e.b});
    } else if (type == "KIV_LBranch") {
      LBranch e;
      KIVO_TRY_ASSIGN(e.a, rd.node("a"));
      KIVO_TRY_ASSIGN(e.b, rd.node("b"));
      KIVO_TRY_ASSIGN(e.l, rd.positive("l"));
      net_.lbranches.push_back(e);
      link(e.a, e.b);
      touch({e.a, e.b});
    } else if (type == "KIV_RLBranch") {
      RLBranch e;
      KIVO_TRY_ASSIGN(e.a, rd.node("a"));
      KIVO_TRY_ASSIGN(e.b, rd.node("b"));
      KIVO_TRY_ASSIGN(e.r, rd.value("r"));
      KIVO_TRY_ASSIGN(e.l, rd.value("l"));
      // Both values are read before either is checked, so a missing l is reported ahead of a
      // non-positive r.
      if (!(e.r > 0.0)) return err(rd.fail_positive("r", e.r));
      if (!(e.l > 0.0)) return err(rd.fail_positive("l", e.l));
      net_.rlbranches.push_back(e);
      link(e.a, e.b);
      touch({e.a, e.b});
    } else if (type == "KIV_CSource") {
      KIVO_TRY_ASSIGN(const CSource e, read_source<CSource>(rd, "i"));
      net_.csources.push_back(e);
      // A current source raises the node count but records no link, so it cannot by itself give a
      // node its path to ground.
      touch({e.a, e.b});
    } else if (type == "KIV_VSource") {
      KIVO_TRY_ASSIGN(const VSource e, read_source<VSource>(rd, "v"));
      net_.vsources.push_back(e);
      link(e.a, e.b);
      touch({e.a, e.b});
    } else if (type == "KIV_Switch") {
      KIVO_TRY(read_switch(rd));
    } else if (type == "KIV_Transformer") {
      Transformer e;
      KIVO_TRY_ASSIGN(e.a, rd.node("a"));
      KIVO_TRY_ASSIGN(e.b, rd.node("b"));
      KIVO_TRY_ASSIGN(e.c, rd.node("c"));
      KIVO_TRY_ASSIGN(e.d, rd.node("d"));
      KIVO_TRY_ASSIGN(e.n, rd.value("n"));
      KIVO_TRY_ASSIGN(e.r, rd.value("r"));
      KIVO_TRY_ASSIGN(e.l, rd.value("l"));
      if (!(e.n > 0.0)) return err(fmt::format("emf: 元件 {} 的 n = {} 必须 > 0（变比，原/副电压比）", label, nt(e.n)));
      if (!(e.r >= 0.0)) return err(fmt::format("emf: 元件 {} 的 r = {} 必须 ≥ 0（原边串联电阻）", label, nt(e.r)));
      if (!(e.l > 0.0))
        return err(fmt::format("emf: 元件 {} 的 l = {} 必须 > 0（原边串联漏感，梯形伴随需非零）", label, nt(e.l)));
      net_.transformers.push_back(e);
      // Each winding is linked on its own and nothing joins a/b to c/d, so each side needs its own
      // path to ground. Grounding b alone leaves c and d floating.
      link(e.a, e.b);
      link(e.c, e.d);
      touch({e.a, e.b, e.c, e.d});
    } else if (type == "KIV_SyncMachine") {
      KIVO_TRY(read_sync_machine(rd));
    } else if (type == "KIV_PVInverter" || type == "KIV_BessInverter") {
      KIVO_TRY(read_inverter(rd, type));
    } else if (type == "KIV_InductionMachine") {
      KIVO_TRY(read_induction_machine(rd));
    } else if (type == "KIV_Shunt") {
      Shunt e;
      KIVO_TRY_ASSIGN(e.a, rd.node("a"));
      // A shunt names one node and has ground as its other end, which is why it is linked to 0
      // below. Node 0 would connect ground to itself, and it is refused before the kind is read.
      if (e.a == 0) return err(not_ground(label, type, e.a));
      KIVO_TRY_ASSIGN(const double kind, rd.value("kind"));
      if (kind == 0.0)
        e.is_inductor = false;
      else if (kind == 1.0)
        e.is_inductor = true;
      else
        return err(fmt::format("emf: 元件 {} 的 kind = {} 非法（0=电容, 1=电感）", label, nt(kind)));
      KIVO_TRY_ASSIGN(e.value, rd.positive("value"));
      net_.shunts.push_back(e);
      link(e.a, 0);
      touch({e.a});
    } else if (type == "KIV_ZipLoad") {
      ZipLoad e;
      KIVO_TRY_ASSIGN(e.a, rd.node("a"));
      if (e.a == 0) return err(not_ground(label, type, e.a));
      KIVO_TRY_ASSIGN(e.p0, rd.value("p0"));
      KIVO_TRY_ASSIGN(e.q0, rd.value("q0"));
      KIVO_TRY_ASSIGN(e.v0, rd.value("v0"));
      KIVO_TRY_ASSIGN(e.kz, rd.value("kz"));
      KIVO_TRY_ASSIGN(e.ki, rd.value("ki"));
      KIVO_TRY_ASSIGN(e.kp, rd.value("kp"));
      if (!(e.v0 > 0.0)) return err(rd.fail_positive("v0", e.v0));
      if (!(e.kz >= 0.0) || !(e.ki >= 0.0) || !(e.kp >= 0.0))
        return err(fmt::format("emf: 元件 {} 的 kz/ki/kp = {}/{}/{} 必须 ≥ 0", label, nt(e.kz), nt(e.ki), nt(e.kp)));
      // All three are known to be non-negative here, so nothing can cancel and the sum is zero
      // only when each of them is zero.
      if (e.kz + e.ki + e.kp == 0.0) return err(fmt::format("emf: 元件 {} 的 kz/ki/kp 不全为零", label));
      if (!std::isfinite(e.p0) || !std::isfinite(e.q0))
        return err(fmt::format("emf: 元件 {} 的 p0/q0 = {}/{} 必须为有限值", label, nt(e.p0), nt(e.q0)));
      net_.zip_loads.push_back(e);
      link(e.a, 0);
      touch({e.a});
    } else {
      return err(fmt::format("emf: 未知元件类型 {}（元件 {}）；EMT 仅支持 {}", type, label, fmt::join(kTypeNames, "/")));
    }
    return {};
  }

  static std::string not_ground(std::string_view label, std::string_view type, Node a) {
    return fmt::format("emf: 元件 {}（{}）的 a = {} 必须是非地节点（非 0）", label, type, a);
  }

  Result<void, std::string> read_switch(const Reader& rd) {
    Switch e;
    KIVO_TRY_ASSIGN(e.a, rd.node("a"));
    KIVO_TRY_ASSIGN(e.b, rd.node("b"));
    KIVO_TRY_ASSIGN(e.g_on, rd.value("g_on"));
    KIVO_TRY_ASSIGN(e.g_off, rd.value("g_off"));
    if (!(e.g_on >= 0.0) || !(e.g_off >= 0.0))
      return err(fmt::format("emf: 元件 {} 的 g_on/g_off 必须 ≥ 0（got {}/{}）", rd.label, nt(e.g_on), nt(e.g_off)));
    KIVO_TRY_ASSIGN(const double initial, rd.value("initial"));
    // Any non-zero number means true, and the same rule applies to the sw_s values below.
    e.initial = initial != 0.0;
    KIVO_TRY_ASSIGN(const std::uint64_t nevents, rd.count("nevents"));
    constexpr std::uint64_t kMaxEvents = 4;
    // The cap is tested before the loop, so an excessive count is reported as such and not as a
    // missing sw_t parameter.
    if (nevents > kMaxEvents)
      return err(fmt::format("emf: 元件 {} 的 nevents = {} 超过上限 {}", rd.label, nevents, kMaxEvents));
    // The parameter names count from 1: nevents = 2 reads sw_t1, sw_s1, sw_t2 and sw_s2. The times
    // may be given in any order because run() sorts them later.
    for (std::uint64_t k = 1; k <= nevents; ++k) {
      const std::string t_name = fmt::format("sw_t{}", k);
      const std::string s_name = fmt::format("sw_s{}", k);
      KIVO_TRY_ASSIGN(const double t, rd.value(t_name));
      if (!(t >= 0.0)) return err(rd.fail_non_negative(t_name, t));
      KIVO_TRY_ASSIGN(const double s, rd.value(s_name));
      e.events.emplace_back(t, s != 0.0);
    }
    net_.switches.push_back(std::move(e));
    // e has been moved from, so the nodes are taken from the stored switch.
    const Switch& sw = net_.switches.back();
    link(sw.a, sw.b);
    touch({sw.a, sw.b});
    switch_labels_.push_back(labels_.size() - 1);
    return {};
  }

  Result<void, std::string> read_sync_machine(const Reader& rd) {
    SyncMachine e;
    KIVO_TRY_ASSIGN(const Nodes3 n, three_terminals(rd, "KIV_SyncMachine", "机端"));
    e.a = n.a, e.b = n.b, e.c = n.c;
    KIVO_TRY_ASSIGN(e.h, rd.positive("h"));
    KIVO_TRY_ASSIGN(e.xdp, rd.positive("xdp"));
    KIVO_TRY_ASSIGN(e.rs, rd.non_negative("rs"));
    KIVO_TRY_ASSIGN(e.d, rd.non_negative("d"));
    KIVO_TRY_ASSIGN(e.tm, rd.value("tm"));
    KIVO_TRY_ASSIGN(e.e0, rd.value("e0"));
    if (!std::isfinite(e.tm) || !std::isfinite(e.e0))
      return err(fmt::format("emf: 元件 {} 的 tm/e0 = {}/{} 必须为有限值", rd.label, nt(e.tm), nt(e.e0)));
    KIVO_TRY_ASSIGN(e.delta0, rd.value("delta0"));
    KIVO_TRY_ASSIGN(e.omega_s, rd.positive("omega_s"));
    // The series impedance rs + j·xdp is turned into a parallel conductance and susceptance. xdp >
    // 0 keeps z2 and the divisor of l_int away from zero. l_int is the inductance whose
    // susceptance at omega_s equals b_int, since 1 / (omega_s · l_int) = xdp / z2. With rs = 0.4
    // and xdp = 0.3, z2 is 0.25, g_int 1.6 and b_int 1.2.
    const double z2 = e.rs * e.rs + e.xdp * e.xdp;
    e.g_int = e.rs / z2;
    e.b_int = e.xdp / z2;
    e.l_int = z2 / (e.xdp * e.omega_s);
    // The base is taken before the pushes, so the machine's three inductors to ground sit at
    // lbranch_base, +1 and +2 for phases a, b and c. Inserting or reordering entries in
    // net_.lbranches would break this index.
    e.lbranch_base = net_.lbranches.size();
    for (Node t : {e.a, e.b, e.c}) net_.lbranches.push_back(LBranch{t, 0, e.l_int});
    net_.sync_machines.push_back(e);
    link(e.a, 0);
    link(e.b, 0);
    link(e.c, 0);
    touch({e.a, e.b, e.c});
    return {};
  }

  Result<void, std::string> read_inverter(const Reader& rd, const std::string& type) {
    const bool bess = type == "KIV_BessInverter";
    KIVO_TRY_ASSIGN(const Nodes3 n, three_terminals(rd, type, "相端"));
    KIVO_TRY_ASSIGN(const double p_set, rd.value("p_set"));
    KIVO_TRY_ASSIGN(const double q_set, rd.value("q_set"));
    KIVO_TRY_ASSIGN(const double s_max, rd.positive("s_max"));
    KIVO_TRY_ASSIGN(const double tau, rd.non_negative("tau"));
    KIVO_TRY_ASSIGN(const double v_rated, rd.positive("v_rated"));
    // Only the BESS type reads eta; for a PV inverter an eta in the model is ignored.
    double eta = 1.0;
    if (bess) {
      KIVO_TRY_ASSIGN(eta, rd.value("eta"));
      if (!(eta > 0.0 && eta <= 1.0))
        return err(fmt::format("emf: 元件 {} 的 eta = {} 必须在 (0, 1] 内", rd.label, nt(eta)));
    }
    KIVO_TRY_ASSIGN(const double f, rd.value("f"));
    if (!(f > 0.0)) return err(fmt::format("emf: 元件 {} 的 f（注入频率 Hz）= {} 必须 > 0", rd.label, nt(f)));
    if (bess) {
      BessInverter e;
      e.a = n.a, e.b = n.b, e.c = n.c;
      e.s_max = s_max, e.tau = tau, e.v_rated = v_rated, e.eta = eta, e.f = f;
      // The correction depends on the sign of p_set and is made before limiting, so s_max bounds
      // the corrected power. With eta = 0.5, a p_set of 3 becomes 6 and a p_set of -3 becomes
      // -1.5. eta > 0 was checked above, so the division is defined.
      const double p_adj = p_set > 0.0 ? p_set / eta : p_set * eta;
      limit_set_point(p_adj, q_set, s_max, e.p, e.q, e.saturated);
      net_.bess_inverters.push_back(e);
    } else {
      PVInverter e;
      e.a = n.a, e.b = n.b, e.c = n.c;
      e.s_max = s_max, e.tau = tau, e.v_rated = v_rated, e.f = f;
      limit_set_point(p_set, q_set, s_max, e.p, e.q, e.saturated);
      net_.pv_inverters.push_back(e);
    }
    link(n.a, 0);
    link(n.b, 0);
    link(n.c, 0);
    touch({n.a, n.b, n.c});
    return {};
  }

  Result<void, std::string> read_induction_machine(const Reader& rd) {
    InductionMachine e;
    KIVO_TRY_ASSIGN(const Nodes3 n, three_terminals(rd, "KIV_InductionMachine", "机端"));
    e.a = n.a, e.b = n.b, e.c = n.c;
    KIVO_TRY_ASSIGN(e.rs, rd.positive("rs"));
    KIVO_TRY_ASSIGN(e.rr, rd.positive("rr"));
    KIVO_TRY_ASSIGN(e.ls, rd.positive("ls"));
    KIVO_TRY_ASSIGN(e.lr, rd.positive("lr"));
    KIVO_TRY_ASSIGN(e.lm, rd.value("lm"));
    // Both bounds are strict: lm equal to ls is refused. ls has to be read before this point.
    if (!(e.lm > 0.0 && e.lm < e.ls))
      return err(fmt::format("emf: 元件 {} 的 lm = {} 必须满足 0 < lm < ls（ls = {}）", rd.label, nt(e.lm), nt(e.ls)));
    KIVO_TRY_ASSIGN(e.p, rd.count("p"));
    // count() already guarantees a non-negative whole number, so this refuses just zero.
    if (e.p < 1) return err(fmt::format("emf: 元件 {} 的极对数 p = {} 必须 ≥ 1", rd.label, e.p));
    KIVO_TRY_ASSIGN(e.j_inertia, rd.positive("j_inertia"));
    KIVO_TRY_ASSIGN(e.tm0, rd.value("tm0"));
    if (!(e.tm0 >= 0.0))
      return err(fmt::format("emf: 元件 {} 的 tm0 = {} 必须 ≥ 0（恒负载转矩，N·m）", rd.label, nt(e.tm0)));
    KIVO_TRY_ASSIGN(e.f, rd.value("f"));
    if (!(e.f > 0.0)) return err(fmt::format("emf: 元件 {} 的频率 f = {} 必须 > 0（Hz）", rd.label, nt(e.f)));
    KIVO_TRY_ASSIGN(e.init_slip, rd.value("init_slip"));
    if (!(e.init_slip > 0.0 && e.init_slip < 1.0))
      return err(fmt::format("emf: 元件 {} 的初值转差 init_slip = {} 必须满足 0 < s < 1", rd.label, nt(e.init_slip)));
    net_.induction_machines.push_back(e);
    touch({e.a, e.b, e.c});
    return {};
  }

  // Time events of the flat model whose actions set a switch's state.
  Result<void, std::string> attach_flat_events() {
    for (const auto& ev : flat_.events) {
      const auto* at = ev.trigger.get_if<kivo_flat::flat::types::EventTrigger::Time>();
      // Unsuitable events are skipped and not reported, because the model's events may concern
      // things other than switches. The test on at->at also keeps NaN out of the sort in run().
      if (!at || !std::isfinite(at->at) || !(at->at >= 0.0)) continue;
      for (const auto& action : ev.actions) {
        const auto* c = action.value.get_if<kivo_core::rexpr::Const>();
        if (!c || !std::isfinite(c->value)) continue;
        // Guards the path lookup on the next line against a target outside the symbol table.
        if (action.target.index() >= flat_.symbols.size()) continue;
        const auto& path = flat_.symbols.path(action.target);
        // A target needs at least an instance part and a member part; the member is compared first
        // and the rest forms the switch label.
        if (path.size() < 2) continue;
        const std::string_view last = path.back();
        if (last != "s" && last != "state" && last != "closed") continue;
        const std::string label = fmt::format("{}", fmt::join(path.begin(), path.end() - 1, "."));
        for (std::size_t j = 0; j < switch_labels_.size(); ++j) {
          if (labels_[switch_labels_[j]] == label) {
            // The threshold is 0.5 here, so a constant of 0.4 or 0.5 gives false.
            net_.switches[j].events.emplace_back(at->at, c->value > 0.5);
            break;
          }
        }
      }
    }
    return {};
  }

  // Walks the links from node 0 and reports the lowest-numbered linked node that was not reached.
  // Cost is linear in nodes plus links.
  Result<void, std::string> check_ground_paths() {
    const std::size_t n = net_.n_nodes;
    // Adjacency in compressed rows: degree count, offsets, then fill.
    std::vector<std::size_t> start(n + 1, 0);
    // Degrees are counted one slot to the right so that the running sum turns them into row
    // offsets. For links 3-0 and 4-5 with n = 6, start becomes 0,1,1,1,2,3,4, and the neighbours
    // of v occupy start[v] up to start[v + 1].
    for (const Link& l : links_) ++start[l.a + 1], ++start[l.b + 1];
    for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
    std::vector<Node> adj(start[n]);
    {
      // The fill advances a copy, because the walk below still needs the original offsets.
      std::vector<std::size_t> next(start.begin(), start.end() - 1);
      for (const Link& l : links_) adj[next[l.a]++] = l.b, adj[next[l.b]++] = l.a;
    }
    std::vector<char> reached(n, 0);
    std::vector<Node> stack{0};
    reached[0] = 1;
    while (!stack.empty()) {
      const Node v = stack.back();
      stack.pop_back();
      for (std::size_t k = start[v]; k < start[v + 1]; ++k)
        if (!reached[adj[k]]) reached[adj[k]] = 1, stack.push_back(adj[k]);
    }
    // The first link that names each node, for the message.
    std::vector<std::size_t> first_link(n, links_.size());
    // Going backwards lets the smallest link index be written last and win. links_.size() remains
    // as the mark of a node that no link names.
    for (std::size_t k = links_.size(); k-- > 0;) first_link[links_[k].a] = k, first_link[links_[k].b] = k;
    for (Node v = 1; v < n; ++v) {
      // Numbers that no link names are passed over, so gaps in the node numbering are allowed.
      if (first_link[v] == links_.size() || reached[v]) continue;
      return err(fmt::format("emf: 悬空节点 {}（无接地路径，元件 {} 引用）会导致 MNA 奇异", v,
                             labels_[links_[first_link[v]].label]));
    }
    return {};
  }
};

}  // namespace

Result<Netlist, std::string> lower_from_flat(const Flat& flat) { return Lowering(flat).run(); }

Result<double, std::string> param_at(const Flat& flat, std::span<const std::string> path, std::string_view name,
                                     std::string_view label) {
  // The views point into the caller's path and name, which outlive the lookup, so no strings are
  // copied.
  std::vector<std::string_view> full(path.begin(), path.end());
  full.push_back(name);
  const auto sym = flat.symbols.lookup(std::span<const std::string_view>(full));
  if (!sym) return err(fmt::format("emf: 元件 {} 缺少参数 {}", label, name));
  // Two failures are kept apart: the name is unknown to the symbol table, or it is known but has
  // no value.
  const double* v = flat.params.get(*sym);
  if (!v) return err(fmt::format("emf: 元件 {} 参数 {} 无值", label, name));
  return *v;
}

Result<std::uint64_t, std::string> node_id(const Flat& flat, std::span<const std::string> path,
                                           std::string_view name, std::string_view label) {
  KIVO_TRY_ASSIGN(const double v, param_at(flat, path, name, label));
  const double r = std::round(v);
  // The tolerance absorbs rounding in computed parameters: 2.0000000004 is off by 4e-10 and
  // becomes 2, while 2.5 fails. Negative zero compares equal to zero and is accepted; NaN and
  // infinities are refused.
  if (!std::isfinite(v) || !(v >= 0.0 || v == 0.0) || !(std::fabs(r - v) <= 1e-9))
    return err(fmt::format("emf: 元件 {} 节点参数 {} = {} 不是非负整数", label, name, nt(v)));
  // The constant is 2^64, the first double that no longer fits. Casting such a value would be
  // undefined, so it saturates and the caller's own limit rejects it.
  if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

}  // namespace kivo_emt::flat
