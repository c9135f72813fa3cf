// The time loop: per step the right-hand side of every element, the switch
// conductances and value reloads, one solve, the constant-power load
// iteration, then the state updates and the rows of the result.
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kivo_core/num_format.hpp"
#include "kivo_core/num_text.hpp"
#include "kivo_core/sink.hpp"
#include "kivo_emt/solver/emt_solver.hpp"
#include "kivo_emt/solver/models.hpp"
#include "kivo_emt/solver/start.hpp"

namespace kivo_emt::solver {

namespace {

using kivo_core::err;
using Clock = std::chrono::steady_clock;
using netlist::Node;
using models::kShift;

double us_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// Decimal text of a 128-bit count (the stored-value limit message).
std::string u128_text(unsigned __int128 v) {
  // Zero needs its own case, since the digit loop would not run for it and would leave the text
  // empty.
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    // Digits come out lowest first, so each one goes in at the front: 120 grows as "0", "20",
    // "120".
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

// Trapezoidal model of an inductor branch: the new current is g * v + hist, with g = dt / (2 l)
// and hist = i_prev + g * v_prev. The step computes hist while filling the right-hand side and
// uses it again after the solve, so it must stay untouched in between.
struct LState {
  double g = 0.0, i_prev = 0.0, v_prev = 0.0, hist = 0.0;
};
// Trapezoidal inductor with its series resistance folded in, so the branch needs no node between
// the two. Solving i = i_prev + g * (vL + v_prev) with vL = v - r * i gives i = g_eq * v + hist,
// where k_rl = 1 / (1 + r * g) scales both parts. Here v_prev is the voltage across the inductive
// part alone, not across the branch.
struct RLState {
  double g = 0.0, k_rl = 0.0, g_eq = 0.0, i_prev = 0.0, v_prev = 0.0, hist = 0.0;
};
// u_prev is the voltage left over the series inductance once the ratio-scaled second winding and
// the resistive drop are taken off. The current needs no companion formula here because it is
// itself an unknown of the system.
struct TfState {
  double g = 0.0, u_prev = 0.0, i_prev = 0.0;
};
// Serves shunt inductors and shunt capacitors alike; g is dt / (2 L) for the first and 2 C / dt
// for the second. i_prev counts as positive when it flows out of the node.
struct ShuntState {
  double g = 0.0, v_prev = 0.0, i_prev = 0.0;
};
// The susceptance b is stepped as a capacitor when positive and as an inductor when negative, with
// i_b as its current. seed_p and seed_q are the constant-power currents already contained in the
// right-hand side, so a change to them must be matched there by the same difference.
struct ZipState {
  double b = 0.0, g_b = 0.0, v_prev = 0.0, i_b = 0.0;
  bool reactive = false, inductive = false, constant_power = false;
  double seed_p = 0.0, seed_q = 0.0;
};
// i holds the three injected currents after the lag. It carries over from step to step and is what
// the rows record, whereas the target is recomputed from k.
struct InvState {
  models::InverterConst k;
  std::array<double, 3> i{};
  double tau = 0.0;
  std::array<Node, 3> n{};
};
// inj is kept from the right-hand-side phase so that the electrical power can be formed after the
// solve from the same currents that were injected.
struct SmState {
  double delta = 0.0, omega = 0.0;
  std::array<double, 3> inj{};
  double pe = 0.0;
};
// d is ls * lr - lm * lm, the determinant that turns the four fluxes back into currents; it must
// not be zero.
struct ImState {
  std::array<double, 5> y{};  // psi_ds, psi_qs, psi_dr, psi_qr, omega
  double omega_e = 0.0, d = 0.0;
};

constexpr double kC3 = 0.8660254037844386;
constexpr double kTwoThirds = 0.6666666666666666;

// cos and sin of the three phases of one angle by the expanded identities.
void three_phase(double th, std::array<double, 3>& c, std::array<double, 3>& s) {
  // One cosine and one sine yield all six values, with the second phase 120 degrees behind the
  // first and the third 120 degrees ahead. At th = 0, c is {1, -0.5, -0.5} and s is {0, -0.866,
  // 0.866}.
  const double ct = std::cos(th), st = std::sin(th);
  c = {ct, -0.5 * ct + kC3 * st, -0.5 * ct - kC3 * st};
  s = {st, -0.5 * st - kC3 * ct, -0.5 * st + kC3 * ct};
}

struct ImCurrents {
  double ids, iqs, idr, iqr, te;
};

// Solves the two flux-linkage equations of each axis for the stator and rotor currents, then forms
// the torque from stator flux and stator current. Zero fluxes give zero currents and zero torque.
ImCurrents im_currents(const netlist::InductionMachine& m, double d, const std::array<double, 5>& y) {
  ImCurrents c;
  c.ids = (m.lr * y[0] - m.lm * y[2]) / d;
  c.iqs = (m.lr * y[1] - m.lm * y[3]) / d;
  c.idr = (m.ls * y[2] - m.lm * y[0]) / d;
  c.iqr = (m.ls * y[3] - m.lm * y[1]) / d;
  c.te = 1.5 * static_cast<double>(m.p) * (y[0] * c.iqs - y[1] * c.ids);
  return c;
}

// Time derivatives in the order of y, in a frame turning at omega_e. The rotor cross terms scale
// with the slip speed and vanish when p * y[4] equals omega_e. The function changes no state, so
// the integrator can evaluate it at trial points.
std::array<double, 5> im_rhs(const netlist::InductionMachine& m, double d, double omega_e, double vd, double vq,
                             const std::array<double, 5>& y) {
  const ImCurrents c = im_currents(m, d, y);
  const double slip_w = omega_e - static_cast<double>(m.p) * y[4];
  return {vd - m.rs * c.ids + omega_e * y[1], vq - m.rs * c.iqs - omega_e * y[0], -m.rr * c.idr + slip_w * y[3],
          -m.rr * c.iqr - slip_w * y[2], (c.te - m.tm0) / m.j_inertia};
}

// The step-list text of the lu-reuse line: at most 32 numbers shown.
std::string factor_steps_text(const std::vector<std::uint64_t>& steps) {
  std::string s = "[";
  // A list of exactly 32 is shown whole and gets no suffix; a list of 40 shows its first 32
  // entries followed by the total of 40.
  const std::size_t shown = steps.size() >= 33 ? 32 : steps.size();
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) s += ", ";
    s += std::to_string(steps[i]);
  }
  s += "]";
  if (steps.size() >= 33) s += fmt::format(" …（共 {} 步）", steps.size());
  return s;
}

}  // namespace

std::string lu_reuse_line(std::uint64_t n_steps, std::uint64_t factorizations, double rate,
                          const std::vector<std::uint64_t>& steps) {
  // The first factorization is unavoidable and does not count as a repeat. The guard keeps a run
  // without any factorization from wrapping the unsigned subtraction.
  const std::uint64_t dirty = factorizations > 0 ? factorizations - 1 : 0;
  return fmt::format("[emf] lu-reuse: 步数 {}，数值分解 {} 次 （脏重分解 {}，脏率 {}；分解步 {}）", n_steps,
                     factorizations, dirty, kivo_core::Fixed{rate, 4}, factor_steps_text(steps));
}

// Element states are local and rebuilt from the netlist on every call, so a second run starts from
// the same point. Within a step the order matters: the right-hand side uses the states of the
// previous step, the solve overwrites x, and the results are then read from x. Any failure returns
// an error without partial rows.
Result<SolveResult, std::string> EmtSolver::run(std::uint64_t n_steps, bool keep_rows) {
  const netlist::Netlist& net = netlist;
  const std::size_t n_l = net.lbranches.size(), n_r = net.rbranches.size(), n_rl = net.rlbranches.size();
  const std::size_t n_cs = net.csources.size(), n_sw = net.switches.size(), n_tf = net.transformers.size();
  const std::size_t n_sm = net.sync_machines.size(), n_pv = net.pv_inverters.size();
  const std::size_t n_bess = net.bess_inverters.size(), n_im = net.induction_machines.size();
  const std::size_t n_sh = net.shunts.size(), n_zip = net.zip_loads.size();

  // The rows of every series are reserved up front; refuse a run whose
  // stored values would not fit. A run that keeps only summaries stores the
  // time and the step's time per row.
  {
    // The width counts the stored columns per row, with time as the first. A circuit with two
    // nodes, one resistor, one inductor and one voltage source has 1 + 2 + 1 + 1 + 1 = 6, so
    // 20,000,000 steps come to 120,000,006 values.
    const unsigned __int128 width = !keep_rows ? 2
                                               : 1 + node_rows + n_l + n_r + n_rl + n_cs + n_vsources + n_tf +
                                                     3 * n_sm + 4 * n_pv + 4 * n_bess + 4 * n_im + n_sh + 2 * n_zip;
    // The cast comes before the addition: with the largest 64-bit step count, a 64-bit sum would
    // wrap to 0 and pass the limit.
    const unsigned __int128 rows = static_cast<unsigned __int128>(n_steps) + 1;
    const unsigned __int128 total = rows * width;
    if (total > kMaxStoredValues)
      return err(fmt::format("emf: {} steps would store {} values ({} per row), above the limit of {}; shorten the "
                             "tspan or widen the dt",
                             n_steps, u128_text(total), u128_text(width), kMaxStoredValues));
  }

  // Preparation.
  std::vector<double> g_r(n_r);
  for (std::size_t k = 0; k < n_r; ++k) g_r[k] = 1.0 / net.rbranches[k].r;
  std::vector<LState> ls(n_l);
  for (std::size_t k = 0; k < n_l; ++k) ls[k].g = dt / (2.0 * net.lbranches[k].l);
  std::vector<RLState> rls(n_rl);
  for (std::size_t k = 0; k < n_rl; ++k) {
    auto& s = rls[k];
    s.g = dt / (2.0 * net.rlbranches[k].l);
    s.k_rl = 1.0 / (1.0 + net.rlbranches[k].r * s.g);
    s.g_eq = s.g * s.k_rl;
  }
  std::vector<TfState> tfs(n_tf);
  for (std::size_t k = 0; k < n_tf; ++k) tfs[k].g = dt / (2.0 * net.transformers[k].l);

  const auto run_start = Clock::now();
  // Null when the general solver is in use, which is why each later use of rlu is guarded.
  reuse::ReuseLu* rlu = std::get_if<reuse::ReuseLu>(&lu);
  if (rlu) rlu->reset_statistics();
  // The mere presence of the variable switches the detailed timers on, whatever its value.
  const bool perf = std::getenv("EMT_PERF_RUN") != nullptr;

  KIVO_TRY_ASSIGN(start::StartSolution st, start::consistent_start(net, node_rows));

  SolveResult res;
  res.dt = dt;
  res.dim = dim;
  res.assemble_us = st.assemble_us;
  res.solve_us = st.solve_us;
  // One row more than there are steps, because row 0 holds the start state. Each series has to
  // receive one push_row per entry of res.t, or its rows would no longer line up with the times.
  const std::size_t rows = static_cast<std::size_t>(n_steps) + 1;
  auto init = [&](Series& s, std::size_t w) {
    s.width = w;
    if (!keep_rows) s.summarise_only();
    s.reserve_rows(rows);
  };
  init(res.node_v, node_rows);
  init(res.l_i, n_l);
  init(res.r_i, n_r);
  init(res.rl_i, n_rl);
  init(res.cs_i, n_cs);
  init(res.src_i, n_vsources);
  init(res.tf_i, n_tf);
  init(res.sm_delta, n_sm);
  init(res.sm_omega, n_sm);
  init(res.sm_pe, n_sm);
  init(res.pv_inj, 3 * n_pv);
  init(res.pv_p, n_pv);
  init(res.bess_inj, 3 * n_bess);
  init(res.bess_p, n_bess);
  init(res.im_omega, n_im);
  init(res.im_te, n_im);
  init(res.im_slip, n_im);
  init(res.im_i, n_im);
  init(res.shunt_i, n_sh);
  init(res.zip_p, n_zip);
  init(res.zip_q, n_zip);
  res.t.reserve(rows);
  res.per_step_us.reserve(static_cast<std::size_t>(n_steps));
  for (const auto& e : net.pv_inverters) res.pv_clipped.push_back(e.saturated);
  for (const auto& e : net.bess_inverters) res.bess_clipped.push_back(e.saturated);

  std::vector<double> x(dim, 0.0), rhs(dim, 0.0);
  for (std::size_t i = 0; i < node_rows; ++i) x[i] = st.node_v[i];
  // Node 0 is ground: it reads as 0 V and what is injected into it is dropped, since it has no
  // row. Node m sits at index m - 1.
  auto V = [&](Node m) { return m == 0 ? 0.0 : x[m - 1]; };
  auto add_rhs = [&](Node m, double v) {
    if (m != 0) rhs[m - 1] += v;
  };

  // Start states.
  std::vector<ShuntState> shs(n_sh);
  for (std::size_t k = 0; k < n_sh; ++k) {
    const auto& e = net.shunts[k];
    // A capacitor of 1e-6 F at dt = 1e-5 s gets 2e-6 / 1e-5 = 0.2 S.
    shs[k].g = e.is_inductor ? dt / (2.0 * e.value) : 2.0 * e.value / dt;
    shs[k].v_prev = V(e.a);
  }
  std::vector<ZipState> zs(n_zip);
  bool any_constant_power = false;
  for (std::size_t k = 0; k < n_zip; ++k) {
    const auto& e = net.zip_loads[k];
    auto& z = zs[k];
    z.b = models::zip_susceptance(e.kz, e.q0, e.v0);
    // Below this threshold g_b and i_b stay zero and the load takes no part in the history terms.
    z.reactive = std::fabs(z.b) > 1e-30;
    z.inductive = z.b < 0.0;
    // A susceptance b corresponds to L = 1 / (ω|b|) or C = b / ω. Put into dt / (2 L) and 2 C /
    // dt, these give the two forms here, in which ω and dt appear only as a product.
    if (z.reactive) z.g_b = z.inductive ? omega_dt * std::fabs(z.b) * 0.5 : 2.0 * std::fabs(z.b) / omega_dt;
    z.v_prev = V(e.a);
    z.constant_power = std::fabs(e.kp) >= 1e-30;
    any_constant_power = any_constant_power || z.constant_power;
  }
  std::vector<InvState> pvs(n_pv), bss(n_bess);
  for (std::size_t k = 0; k < n_pv; ++k) {
    const auto& e = net.pv_inverters[k];
    pvs[k].k = models::inverter_constants(e.p, e.q, e.v_rated, e.f);
    pvs[k].tau = e.tau;
    pvs[k].n = {e.a, e.b, e.c};
  }
  for (std::size_t k = 0; k < n_bess; ++k) {
    const auto& e = net.bess_inverters[k];
    bss[k].k = models::inverter_constants(e.p, e.q, e.v_rated, e.f);
    bss[k].tau = e.tau;
    bss[k].n = {e.a, e.b, e.c};
  }
  for (auto* group : {&pvs, &bss})
    for (auto& s : *group)
      for (int j = 0; j < 3; ++j) s.i[j] = s.k.sign * s.k.amplitude * std::cos(s.k.phi + kShift[j]);
  std::vector<SmState> sms(n_sm);
  for (std::size_t k = 0; k < n_sm; ++k) {
    const auto& e = net.sync_machines[k];
    sms[k].delta = e.delta0;
    sms[k].omega = e.omega_s;
  }
  std::vector<ImState> ims(n_im);
  for (std::size_t k = 0; k < n_im; ++k) {
    const auto& e = net.induction_machines[k];
    ims[k].omega_e = models::kTwoPi * e.f;
    ims[k].d = e.ls * e.lr - e.lm * e.lm;
    // Mechanical speed from the electrical one: 50 Hz, a slip of 0.03 and p = 2 give 50π * 0.97,
    // about 152.4 rad/s. The four fluxes stay at zero, so the machine starts unmagnetised.
    ims[k].y[4] = models::kTwoPi * e.f * (1.0 - e.init_slip) / static_cast<double>(e.p);
  }
  // Has to run before the machine loop below, which replaces the zero currents of the branches
  // that belong to synchronous machines.
  for (std::size_t k = 0; k < n_l; ++k) {
    const auto& e = net.lbranches[k];
    ls[k].i_prev = 0.0;
    ls[k].v_prev = V(e.a) - V(e.b);
  }
  // Each synchronous machine owns three consecutive inductor branches from lbranch_base on. Their
  // start current matches the b_int part of the machine's injection at t = 0, so the two cancel in
  // the power of row 0.
  for (std::size_t k = 0; k < n_sm; ++k) {
    const auto& e = net.sync_machines[k];
    for (std::size_t j = 0; j < 3; ++j)
      ls[e.lbranch_base + j].i_prev = e.b_int * e.e0 * std::sin(e.delta0 + kShift[j]);
  }
  for (std::size_t k = 0; k < n_rl; ++k) {
    const auto& e = net.rlbranches[k];
    rls[k].v_prev = V(e.a) - V(e.b);
  }
  for (std::size_t k = 0; k < n_tf; ++k) {
    const auto& e = net.transformers[k];
    tfs[k].u_prev = V(e.a) - V(e.b) - e.n * (V(e.c) - V(e.d));
  }
  // A sine source is a cosine of omega * t + phase, so phase 0 starts at the peak; for the other
  // kind omega and phase are ignored.
  auto cs_value = [&](const netlist::CSource& e, double t) {
    return e.kind == netlist::SourceKind::Sine ? e.i * std::cos(e.omega * t + e.phase) : e.i;
  };

  // Row 0.
  res.t.push_back(0.0);
  std::copy(st.node_v.begin(), st.node_v.end(), res.node_v.push_row().begin());
  {
    auto r = res.l_i.push_row();
    for (std::size_t k = 0; k < n_l; ++k) r[k] = ls[k].i_prev;
  }
  {
    auto r = res.r_i.push_row();
    for (std::size_t k = 0; k < n_r; ++k) r[k] = (V(net.rbranches[k].a) - V(net.rbranches[k].b)) * g_r[k];
  }
  // Nothing is written, but the row is still pushed to keep this series aligned with the time
  // column.
  res.rl_i.push_row();
  {
    auto r = res.cs_i.push_row();
    for (std::size_t k = 0; k < n_cs; ++k) r[k] = cs_value(net.csources[k], 0.0);
  }
  std::copy(st.src_i.begin(), st.src_i.end(), res.src_i.push_row().begin());
  res.tf_i.push_row();
  {
    auto d = res.sm_delta.push_row(), w = res.sm_omega.push_row(), pe = res.sm_pe.push_row();
    for (std::size_t k = 0; k < n_sm; ++k) {
      const auto& e = net.sync_machines[k];
      const Node n[3] = {e.a, e.b, e.c};
      double p = 0.0;
      for (int j = 0; j < 3; ++j) {
        const double th = e.delta0 + kShift[j];
        const double inj = e.e0 * (e.g_int * std::cos(th) + e.b_int * std::sin(th));
        const double v = V(n[j]);
        // Power is node voltage times net current: the injection less the current in g_int less
        // the inductor current. The b_int terms cancel, leaving v * g_int * (e0 * cos(th) - v).
        p += v * (inj - e.g_int * v - e.b_int * e.e0 * std::sin(th));
      }
      d[k] = e.delta0;
      w[k] = e.omega_s;
      pe[k] = p;
    }
  }
  // Reads x and the lagged currents as they stand, so inside the loop it has to be called after
  // the last solve of the step for voltages and currents to belong to the same time.
  auto inverter_rows = [&](std::vector<InvState>& group, Series& inj, Series& pw) {
    auto ri = inj.push_row();
    auto rp = pw.push_row();
    for (std::size_t k = 0; k < group.size(); ++k) {
      double p = 0.0;
      for (int j = 0; j < 3; ++j) {
        ri[3 * k + j] = group[k].i[j];
        p += V(group[k].n[j]) * group[k].i[j];
      }
      rp[k] = p;
    }
  };
  inverter_rows(pvs, res.pv_inj, res.pv_p);
  inverter_rows(bss, res.bess_inj, res.bess_p);
  {
    auto w = res.im_omega.push_row(), te = res.im_te.push_row(), sl = res.im_slip.push_row(),
         ci = res.im_i.push_row();
    for (std::size_t k = 0; k < n_im; ++k) {
      w[k] = ims[k].y[4];
      // Torque and current are zero here because the fluxes start at zero.
      te[k] = 0.0;
      sl[k] = net.induction_machines[k].init_slip;
      ci[k] = 0.0;
    }
  }
  res.shunt_i.push_row();
  {
    auto rp = res.zip_p.push_row(), rq = res.zip_q.push_row();
    for (std::size_t k = 0; k < n_zip; ++k) {
      const auto& e = net.zip_loads[k];
      const double v = V(e.a);
      // The test fails for a zero voltage and also for one whose square underflows or is NaN. The
      // kp share enters in full at the start row; the low-voltage limit belongs to the iteration
      // inside the loop.
      if (v * v > 0.0) {
        const double f = e.kz * v * v / (e.v0 * e.v0) + e.ki * v / e.v0 + e.kp;
        rp[k] = e.p0 * f;
        rq[k] = -e.q0 * f;
      }
    }
  }

  // Switch state of the loop.
  std::vector<double> g_step(n_sw, 0.0), g_loaded(n_sw, 0.0);
  std::vector<char> state_prev(n_sw, 0);
  // A switch that operates exactly at t = 0 is already in its new state here, so it is part of the
  // start and does not appear among the events.
  for (std::size_t j = 0; j < n_sw; ++j) state_prev[j] = net.switches[j].closed_at(0.0);
  bool loaded = false;
  std::vector<Triplet> triplets(pattern.size());
  // Row and column positions are fixed for the whole run; a reload changes conductances, not the
  // pattern.
  for (std::size_t p = 0; p < pattern.size(); ++p) triplets[p] = {pattern[p].first, pattern[p].second, 0.0};

  std::vector<double> i_l(n_l, 0.0);

  for (std::uint64_t k = 1; k <= n_steps; ++k) {
    // Computed from the step number rather than by adding dt repeatedly, so rounding errors do not
    // pile up over a long run.
    const double t = static_cast<double>(k) * dt;
    const double t_prev = static_cast<double>(k - 1) * dt;
    const auto step_start = Clock::now();
    std::fill(rhs.begin(), rhs.end(), 0.0);
    // The conductance is averaged over the step. With dt = 1e-3, a switch closing at 0.0035 gives
    // step 4 a blended value and step 5 the final one, hence two reloads.
    for (std::size_t j = 0; j < n_sw; ++j) g_step[j] = net.switches[j].g_avg(t_prev, t);

    for (std::size_t q = 0; q < n_l; ++q) {
      auto& s = ls[q];
      s.hist = s.i_prev + s.g * s.v_prev;
      // The history current flows from a to b through the branch, so it is taken out of node a and
      // fed into node b.
      add_rhs(net.lbranches[q].a, -s.hist);
      add_rhs(net.lbranches[q].b, s.hist);
    }
    for (std::size_t q = 0; q < n_rl; ++q) {
      auto& s = rls[q];
      s.hist = (s.g * s.v_prev + s.i_prev) * s.k_rl;
      add_rhs(net.rlbranches[q].a, -s.hist);
      add_rhs(net.rlbranches[q].b, s.hist);
    }
    for (const auto& e : net.csources) {
      const double c = cs_value(e, t);
      add_rhs(e.a, -c);
      add_rhs(e.b, c);
    }
    for (std::size_t q = 0; q < n_sm; ++q) {
      const auto& e = net.sync_machines[q];
      auto& s = sms[q];
      const double th = e.omega_s * t + s.delta;
      const Node n[3] = {e.a, e.b, e.c};
      for (int j = 0; j < 3; ++j) {
        const double thj = th + kShift[j];
        // Uses the angle and speed left by the previous step, which makes the machine a known
        // current source for this solve. At omega = omega_s the second term reduces to b_int * e0
        // * sin(thj).
        s.inj[j] = e.g_int * e.e0 * std::cos(thj) + (e.b_int / e.omega_s) * s.omega * e.e0 * std::sin(thj);
        add_rhs(n[j], s.inj[j]);
      }
    }
    for (auto* group : {&pvs, &bss})
      for (auto& s : *group) {
        for (int j = 0; j < 3; ++j) {
          const double target = s.k.sign * s.k.amplitude * std::cos(s.k.omega * t + s.k.phi + kShift[j]);
          // Implicit first-order lag towards the target. With tau = 0 the current lands on the
          // target, with tau = dt each step closes half of the gap, and for a positive tau it
          // cannot overshoot.
          s.i[j] += (target - s.i[j]) * dt / (dt + s.tau);
          add_rhs(s.n[j], s.i[j]);
        }
      }
    for (std::size_t q = 0; q < n_im; ++q) {
      const auto& e = net.induction_machines[q];
      const auto& s = ims[q];
      // The currents come from the fluxes of the previous step, so the machine changes the
      // right-hand side and leaves the matrix alone.
      const ImCurrents c = im_currents(e, s.d, s.y);
      std::array<double, 3> cs, sn;
      three_phase(s.omega_e * t, cs, sn);
      const Node n[3] = {e.a, e.b, e.c};
      for (int j = 0; j < 3; ++j) add_rhs(n[j], -(kTwoThirds * (c.ids * cs[j] - c.iqs * sn[j])));
    }
    // The unknowns are laid out as node voltages, then voltage-source currents, then transformer
    // currents; the offsets used here and when the results are read must agree.
    for (std::size_t j = 0; j < n_vsources; ++j) {
      const auto& e = net.vsources[j];
      rhs[node_rows + j] = e.kind == netlist::SourceKind::Sine ? e.v * std::cos(e.omega * t + e.phase) : e.v;
    }
    for (std::size_t j = 0; j < n_tf; ++j) rhs[node_rows + n_vsources + j] = tfs[j].g * tfs[j].u_prev + tfs[j].i_prev;
    for (std::size_t q = 0; q < n_sh; ++q) {
      const auto& s = shs[q];
      // Both kinds share one history sum and differ in sign. An inductor obeys i = g * (v +
      // v_prev) + i_prev and draws the sum from the node; a capacitor obeys i = g * (v - v_prev) -
      // i_prev and feeds it in.
      const double hist = s.g * s.v_prev + s.i_prev;
      add_rhs(net.shunts[q].a, net.shunts[q].is_inductor ? -hist : hist);
    }
    for (std::size_t q = 0; q < n_zip; ++q) {
      const auto& e = net.zip_loads[q];
      const auto& z = zs[q];
      add_rhs(e.a, -(e.ki * e.p0 / e.v0));
      if (z.reactive) {
        const double h = z.g_b * z.v_prev + z.i_b;
        add_rhs(e.a, z.inductive ? -h : h);
      }
    }
    const auto assembled = Clock::now();
    const double assemble_time = us_between(step_start, assembled);

    // Value loading.
    bool reload = !loaded;
    if (!reload && n_sw > 0)
      for (std::size_t j = 0; j < n_sw; ++j)
        if (!(g_step[j] == g_loaded[j])) {
          reload = true;
          break;
        }
    Clock::time_point loaded_at = assembled;
    if (reload) {
      assembly.evaluate(g_step, triplets);
      // Tells the reusing solver that its factors no longer match the values; the general solver
      // has no such flag.
      if (rlu) rlu->dirty = true;
      g_loaded = g_step;
      loaded = true;
    }
    if (reload || perf) {
      loaded_at = Clock::now();
      res.stamp_us += us_between(assembled, loaded_at);
    }

    if (auto s = solve_step_into(k, triplets, rhs, x, perf); !s)
      return err(fmt::format("emf: 第 {} 步 MNA 求解失败：{}", k, s.error()));
    const auto solved = Clock::now();
    const double solve_time = us_between(loaded_at, solved);
    // Checked before any element state is updated, so a NaN or infinity cannot enter the
    // histories.
    if (auto p = first_non_finite_unknown(x))
      return err(fmt::format(
          "emf: MNA 解出现非有限值（NaN/Inf）——矩阵奇异或输入非法（节点 {}，第 {} 步，t = {}s）：EMT 响亮失败，不静默继续", *p,
          k, kivo_core::Fixed{t, 6}));

    Clock::time_point mark = perf ? Clock::now() : solved;
    for (std::size_t q = 0; q < n_sh; ++q) {
      auto& s = shs[q];
      const double v = V(net.shunts[q].a);
      const double i = net.shunts[q].is_inductor ? (s.v_prev + v) * s.g + s.i_prev : (v - s.v_prev) * s.g - s.i_prev;
      s.i_prev = i;
      s.v_prev = v;
    }
    if (perf) {
      const auto now = Clock::now();
      res.update_us += us_between(mark, now);
      mark = now;
    }

    // Loads: powers, the constant-power iteration and the reactive states.
    double zip_resolve_us = 0.0;
    {
      auto rp = res.zip_p.push_row(), rq = res.zip_q.push_row();
      if (any_constant_power) {
        // The right-hand side was rebuilt for this step without constant-power currents, so the
        // seeds must restart at zero to match it.
        for (auto& z : zs) z.seed_p = z.seed_q = 0.0;
        auto denom = [&](const netlist::ZipLoad& e, double v) {
          const double lim = (0.1 * e.v0) * (0.1 * e.v0);
          // Below a tenth of v0 the divisor stops shrinking and the load behaves like a fixed
          // resistance. With p0 = 1000, kp = 1, v0 = 100 and v = 5 the divisor is 100 instead of
          // 25, and the current 50 A instead of 200 A. With v * v as the first argument, std::max
          // passes a NaN through instead of hiding it behind the limit.
          const double d = std::max(v * v, lim);
          return std::isnan(d) ? v * v : d;
        };
        // Solves again with the corrected right-hand side and the same matrix values. The time is
        // collected separately because it belongs to solving, not to the load handling around it.
        auto resolve = [&](const char* solve_text, const char* finite_text) -> Result<void, std::string> {
          const auto t0 = Clock::now();
          auto s = solve_step_into(k, triplets, rhs, x, perf);
          zip_resolve_us += us_between(t0, Clock::now());
          if (!s) return err(fmt::format(fmt::runtime(solve_text), k, s.error()));
          if (auto p = first_non_finite_unknown(x)) return err(fmt::format(fmt::runtime(finite_text), *p, k));
          return {};
        };
        bool changed = false;
        for (std::size_t q = 0; q < n_zip; ++q) {
          if (!zs[q].constant_power) continue;
          const auto& e = net.zip_loads[q];
          auto& z = zs[q];
          const double v = V(e.a);
          const double d = denom(e, v);
          const double np = e.kp * e.p0 * v / d, nq = -e.kp * e.q0 * v / d;
          const double dp = np - z.seed_p, dq = nq - z.seed_q;
          z.seed_p = np, z.seed_q = nq;
          // The first pass applies the full current without relaxation. A load at exactly zero
          // voltage adds nothing, and if no load changes, the extra solve is skipped.
          if (dp != 0.0 || dq != 0.0) {
            add_rhs(e.a, -dp + dq);
            changed = true;
          }
        }
        if (changed)
          KIVO_TRY(resolve("emf: 第 {} 步 ZIP 种子注入 MNA 求解失败：{}",
                           "emf: MNA 解出现非有限值（NaN/Inf）——节点 {}，第 {} 步 ZIP 种子：EMT 响亮失败"));
        constexpr int kRounds = 24;
        constexpr double kRelax = 0.5;
        for (int round = 1; round <= kRounds; ++round) {
          bool all_converged = true;
          for (std::size_t q = 0; q < n_zip; ++q) {
            if (!zs[q].constant_power) continue;
            const auto& e = net.zip_loads[q];
            auto& z = zs[q];
            const double v = V(e.a);
            const double d = denom(e, v);
            const double tp = e.kp * e.p0 * v / d, tq = -e.kp * e.q0 * v / d;
            // Moves half of the way to the current that the present voltage calls for, which damps
            // the oscillation a full step could cause.
            const double np = z.seed_p + kRelax * (tp - z.seed_p), nq = z.seed_q + kRelax * (tq - z.seed_q);
            const double dp = np - z.seed_p, dq = nq - z.seed_q;
            z.seed_p = np, z.seed_q = nq;
            // Only the change is added, since the right-hand side already holds the earlier seed.
            add_rhs(e.a, -dp + dq);
            // The tolerance is 0.1 % of the load's apparent current plus a tiny absolute part. For
            // kp = 1, p0 = 1000, q0 = 200 and d = 100 it is about 0.102 A. It is compared with the
            // relaxed change, so the remaining gap to the target may be twice as large.
            const double tol = (e.kp * std::sqrt(e.p0 * e.p0 + e.q0 * e.q0) / std::sqrt(d) + 1e-12) * 0.001;
            // The negated form makes a NaN change count as not converged.
            if (!(std::fabs(dp) <= tol && std::fabs(dq) <= tol)) all_converged = false;
          }
          // Leaves before another solve: the last changes lie within tolerance, so x is kept as it
          // is.
          if (all_converged) break;
          KIVO_TRY(resolve("emf: 第 {} 步 ZIP P 项迭代 MNA 求解失败：{}",
                           "emf: MNA 解出现非有限值（NaN/Inf）——节点 {}，第 {} 步 ZIP 迭代：EMT 响亮失败"));
          if (round == kRounds)
            return err(fmt::format("emf: 第 {} 步 ZIP 负荷恒功率项未收敛（{} 次欠松弛不动点迭代，ω = {}）：请检查 "
                                   "kp/p0/q0/v0 参数或降低 kp 权重",
                                   k, kRounds, kivo_core::number_text(kRelax)));
        }
      }
      for (std::size_t q = 0; q < n_zip; ++q) {
        const auto& e = net.zip_loads[q];
        auto& z = zs[q];
        const double v = V(e.a);
        if (v * v > 0.0) {
          // Power is the sum of the constant-current, constant-impedance and constant-power
          // currents times the voltage. Using the seed makes the row show the limited current: v =
          // 5 with a seed of 50 A gives 250 W.
          rp[q] = (e.p0 * e.ki / e.v0 + v * e.p0 * e.kz / (e.v0 * e.v0) + z.seed_p) * v;
          rq[q] = (-e.q0 * e.ki / e.v0 - v * e.q0 * e.kz / (e.v0 * e.v0) + z.seed_q) * v;
        } else {
          rp[q] = rq[q] = 0.0;
        }
        // Needs the voltage of the previous step, so it must come before v_prev is overwritten on
        // the next line.
        if (z.reactive) z.i_b = z.inductive ? z.i_b + (z.v_prev + v) * z.g_b : (v - z.v_prev) * z.g_b - z.i_b;
        z.v_prev = v;
      }
    }
    res.solve_us += zip_resolve_us;
    if (perf) {
      const auto now = Clock::now();
      // The repeated solves are taken out here because they were just added to the solve time.
      res.zip_us += us_between(mark, now) - zip_resolve_us;
      mark = now;
    }

    // Results and state updates.
    std::copy(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(node_rows), res.node_v.push_row().begin());
    {
      auto r = res.r_i.push_row();
      for (std::size_t q = 0; q < n_r; ++q) r[q] = (V(net.rbranches[q].a) - V(net.rbranches[q].b)) * g_r[q];
    }
    {
      auto r = res.l_i.push_row();
      for (std::size_t q = 0; q < n_l; ++q) {
        // Kept in i_l rather than written to the state, because the machine power below needs the
        // new current; the state itself advances further down.
        i_l[q] = ls[q].g * (V(net.lbranches[q].a) - V(net.lbranches[q].b)) + ls[q].hist;
        r[q] = i_l[q];
      }
    }
    for (std::size_t q = 0; q < n_sm; ++q) {
      const auto& e = net.sync_machines[q];
      auto& s = sms[q];
      const Node n[3] = {e.a, e.b, e.c};
      double p = 0.0;
      for (std::size_t j = 0; j < 3; ++j) {
        const double v = V(n[j]);
        p += v * (s.inj[j] - e.g_int * v - i_l[e.lbranch_base + j]);
      }
      s.pe = p;
    }
    {
      auto r = res.rl_i.push_row();
      for (std::size_t q = 0; q < n_rl; ++q) {
        auto& s = rls[q];
        const auto& e = net.rlbranches[q];
        const double v = V(e.a) - V(e.b);
        const double i = s.g_eq * v + s.hist;
        // Takes off the resistive drop so that the next history term sees the inductor voltage
        // alone.
        s.v_prev = v - e.r * i;
        s.i_prev = i;
        r[q] = i;
      }
    }
    {
      auto r = res.cs_i.push_row();
      for (std::size_t q = 0; q < n_cs; ++q) r[q] = cs_value(net.csources[q], t);
    }
    {
      auto r = res.src_i.push_row();
      for (std::size_t j = 0; j < n_vsources; ++j) r[j] = x[node_rows + j];
    }
    {
      auto r = res.tf_i.push_row();
      for (std::size_t j = 0; j < n_tf; ++j) {
        const auto& e = net.transformers[j];
        const double i = x[node_rows + n_vsources + j];
        // The resistive drop uses the current just solved, so this voltage and i_prev describe the
        // same instant when the next right-hand side combines them.
        tfs[j].u_prev = V(e.a) - V(e.b) - e.n * (V(e.c) - V(e.d)) - e.r * i;
        tfs[j].i_prev = i;
        r[j] = i;
      }
    }
    inverter_rows(pvs, res.pv_inj, res.pv_p);
    inverter_rows(bss, res.bess_inj, res.bess_p);
    {
      auto w = res.im_omega.push_row(), te = res.im_te.push_row(), sl = res.im_slip.push_row(),
           ci = res.im_i.push_row();
      for (std::size_t q = 0; q < n_im; ++q) {
        const auto& e = net.induction_machines[q];
        auto& s = ims[q];
        const ImCurrents c = im_currents(e, s.d, s.y);
        // The row is written before the integration, so it shows the state that entered the step;
        // row 1 therefore still has the initial slip.
        w[q] = s.y[4];
        sl[q] = (s.omega_e - static_cast<double>(e.p) * s.y[4]) / s.omega_e;
        te[q] = c.te;
        ci[q] = std::sqrt(c.ids * c.ids + c.iqs * c.iqs) / models::kSqrt2;
        std::array<double, 3> cs, sn;
        three_phase(s.omega_e * t, cs, sn);
        const Node n[3] = {e.a, e.b, e.c};
        double vd = 0.0, vq = 0.0;
        for (int j = 0; j < 3; ++j) {
          // Projects the phase voltages onto the rotating frame. A balanced cosine set of
          // amplitude U aligned with the frame gives vd = U and vq = 0, because the three squared
          // cosines sum to 1.5.
          vd += V(n[j]) * cs[j];
          vq += V(n[j]) * sn[j];
        }
        vd *= kTwoThirds;
        vq *= -kTwoThirds;
        const auto& y = s.y;
        auto axpy = [](const std::array<double, 5>& a, double h, const std::array<double, 5>& b) {
          std::array<double, 5> r;
          for (int i = 0; i < 5; ++i) r[i] = a[i] + h * b[i];
          return r;
        };
        // Classic fourth-order Runge-Kutta step for fluxes and speed. The terminal voltages are
        // held at their solved values through all four stages, so the network is not solved again.
        const auto k1 = im_rhs(e, s.d, s.omega_e, vd, vq, y);
        const auto k2 = im_rhs(e, s.d, s.omega_e, vd, vq, axpy(y, dt / 2.0, k1));
        const auto k3 = im_rhs(e, s.d, s.omega_e, vd, vq, axpy(y, dt / 2.0, k2));
        const auto k4 = im_rhs(e, s.d, s.omega_e, vd, vq, axpy(y, dt, k3));
        // y refers to s.y itself. Writing in place works because all four slopes are finished and
        // each element reads only its own old value.
        for (int i = 0; i < 5; ++i) s.y[i] = y[i] + (dt / 6.0) * (k1[i] + 2.0 * k2[i] + 2.0 * k3[i] + k4[i]);
      }
    }
    for (std::size_t q = 0; q < n_l; ++q) {
      ls[q].v_prev = V(net.lbranches[q].a) - V(net.lbranches[q].b);
      ls[q].i_prev = i_l[q];
    }
    {
      auto d = res.sm_delta.push_row(), w = res.sm_omega.push_row(), pe = res.sm_pe.push_row();
      for (std::size_t q = 0; q < n_sm; ++q) {
        const auto& e = net.sync_machines[q];
        auto& s = sms[q];
        d[q] = s.delta;
        w[q] = s.omega;
        // Both new values are formed from the old angle and speed before either is stored; storing
        // delta or omega early would change the scheme. At omega = omega_s the angle stands still,
        // and the speed changes only by the difference between tm and pe.
        const double delta = s.delta + (s.omega - e.omega_s) * dt;
        const double omega = s.omega + (e.tm - s.pe - e.d * (s.omega - e.omega_s)) * e.omega_s / (2.0 * e.h) * dt;
        s.delta = delta;
        s.omega = omega;
        pe[q] = s.pe;
      }
    }
    {
      auto r = res.shunt_i.push_row();
      for (std::size_t q = 0; q < n_sh; ++q) r[q] = shs[q].i_prev;
    }
    if (perf) {
      const auto now = Clock::now();
      res.update_us += us_between(mark, now);
      mark = now;
    }

    res.t.push_back(t);
    for (std::size_t j = 0; j < n_sw; ++j) {
      const auto& sw = net.switches[j];
      const bool now_closed = sw.closed_at(t);
      // Compares the states at the two ends of the step, so a switch that opens and closes again
      // within one step is not listed.
      if (now_closed != static_cast<bool>(state_prev[j])) {
        double te = t;
        for (const auto& [time, closed] : sw.events)
          if (time > t_prev && time <= t && closed == now_closed) {
            te = time;
            break;
          }
        res.switch_events.emplace_back(k, te);
      }
      state_prev[j] = now_closed;
    }
    res.per_step_us.push_back(assemble_time + solve_time);
    if (perf) res.record_us += us_between(mark, Clock::now());
    res.assemble_us += assemble_time;
    res.solve_us += solve_time;
  }

  res.total_us = us_between(run_start, Clock::now());
  res.points = res.t.size();
  if (rlu) {
    res.lu_reuse = true;
    res.lu_numeric_factorizations = rlu->numeric_factorizations;
    res.lu_solves = rlu->solves;
    res.lu_t_factor_us = rlu->t_factor_us;
    res.lu_t_solve_us = rlu->t_solve_us;
    res.lu_t_compare_us = rlu->t_compare_us;
    res.lu_t_validate_us = rlu->t_validate_us;
    res.lu_t_rhs_copy_us = rlu->t_rhs_copy_us;
    res.lu_t_triangular_us = rlu->t_triangular_us;
    res.lu_t_copy_out_us = rlu->t_copy_out_us;
    res.lu_factor_steps = rlu->factor_steps;
    const std::uint64_t dirty = rlu->numeric_factorizations > 0 ? rlu->numeric_factorizations - 1 : 0;
    // A run of zero steps reports 0 instead of dividing by zero; 40 factorizations in 80 steps
    // give 39 / 80 = 0.4875.
    res.lu_dirty_rate = n_steps == 0 ? 0.0 : static_cast<double>(dirty) / static_cast<double>(n_steps);
    kivo_core::sink::line(
        lu_reuse_line(n_steps, rlu->numeric_factorizations, res.lu_dirty_rate, rlu->factor_steps));
  }
  return res;
}

}  // namespace kivo_emt::solver
