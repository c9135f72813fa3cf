// The electrical network of the transient solver: numbered nodes (0 is
// ground) and one list of plain records per element kind, as lowering built
// and validated them.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace kivo_emt::netlist {

using Node = std::size_t;

struct RBranch {
  Node a = 0, b = 0;
  double r = 0.0;
};

struct LBranch {
  Node a = 0, b = 0;
  double l = 0.0;
};

// A resistor and an inductor in series between a and b.
struct RLBranch {
  Node a = 0, b = 0;
  double r = 0.0, l = 0.0;
};

enum class SourceKind { Dc, Sine };

// `omega` and `phase` (radians) are meaningful for Sine only.
struct CSource {
  SourceKind kind = SourceKind::Dc;
  double i = 0.0;
  double omega = 0.0;
  double phase = 0.0;
  Node a = 0, b = 0;
};

struct VSource {
  SourceKind kind = SourceKind::Dc;
  double v = 0.0;
  double omega = 0.0;
  double phase = 0.0;
  Node a = 0, b = 0;
};

struct Switch {
  // (time in seconds, closed), sorted by time, stable for equal times.
  std::vector<std::pair<double, bool>> events;
  Node a = 0, b = 0;
  double g_on = 0.0, g_off = 0.0;
  bool initial = false;  // closed before the first event

  // Closed or open at t: an event at exactly t has already happened.
  bool closed_at(double t) const;
  // The conductance at t.
  double g_at(double t) const;
  // The conductance over [t0, t1]: the value at t1, or, when the first event
  // strictly inside the interval splits it, the mean of the end values
  // weighted by the parts before and after that event.
  double g_avg(double t0, double t1) const;
};

// Primary a–b, secondary c–d; series r and leakage l on the primary side.
struct Transformer {
  Node a = 0, b = 0, c = 0, d = 0;
  double n = 0.0, r = 0.0, l = 0.0;
};

struct SyncMachine {
  Node a = 0, b = 0, c = 0;
  double h = 0.0, xdp = 0.0, rs = 0.0, d = 0.0, tm = 0.0, e0 = 0.0, delta0 = 0.0, omega_s = 0.0;
  // Position in `lbranches` of the first of the machine's three internal
  // inductors (a, b, c to ground).
  std::size_t lbranch_base = 0;
  double g_int = 0.0, b_int = 0.0, l_int = 0.0;
};

struct PVInverter {
  Node a = 0, b = 0, c = 0;
  double p = 0.0, q = 0.0;  // set-points after limiting to s_max
  double s_max = 0.0, tau = 0.0, v_rated = 0.0, f = 0.0;
  bool saturated = false;
};

struct BessInverter {
  Node a = 0, b = 0, c = 0;
  double p = 0.0, q = 0.0;  // after the efficiency and limiting to s_max
  double s_max = 0.0, tau = 0.0, v_rated = 0.0, eta = 0.0, f = 0.0;
  bool saturated = false;
};

struct InductionMachine {
  Node a = 0, b = 0, c = 0;
  double rs = 0.0, rr = 0.0, ls = 0.0, lr = 0.0, lm = 0.0;
  unsigned long long p = 1;  // pole pairs
  double j_inertia = 0.0, tm0 = 0.0, f = 0.0, init_slip = 0.0;
};

// A capacitor or inductor from a to ground.
struct Shunt {
  Node a = 0;
  double value = 0.0;
  bool is_inductor = false;
};

// A constant-impedance, constant-current and constant-power load from a to ground.
struct ZipLoad {
  Node a = 0;
  double p0 = 0.0, q0 = 0.0, v0 = 0.0, kz = 0.0, ki = 0.0, kp = 0.0;
};

struct Netlist {
  std::vector<RBranch> rbranches;
  std::vector<LBranch> lbranches;
  std::vector<RLBranch> rlbranches;
  std::vector<CSource> csources;
  std::vector<Switch> switches;
  std::vector<VSource> vsources;
  std::vector<Transformer> transformers;
  std::vector<SyncMachine> sync_machines;
  std::vector<PVInverter> pv_inverters;
  std::vector<BessInverter> bess_inverters;
  std::vector<InductionMachine> induction_machines;
  std::vector<Shunt> shunts;
  std::vector<ZipLoad> zip_loads;
  // Largest node number used plus one; ground counts.
  std::size_t n_nodes = 1;
};

}  // namespace kivo_emt::netlist
