// The start system: node voltages, current rates of every inductor-like
// element, voltage-source and held-capacitor currents, summed per position
// in element order and factored on its nonzero pattern.
#include "kivo_emt/solver/start.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "kivo_emt/solver/emt_solver.hpp"
#include "kivo_emt/solver/models.hpp"
#include "kivo_numeric/sparse_lu.hpp"

namespace kivo_emt::solver::start {

namespace {

using kivo_core::err;
using kivo_core::Result;
using Clock = std::chrono::steady_clock;
using netlist::Node;
using Entry = std::pair<std::pair<std::size_t, std::size_t>, double>;

double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

// NaN counts as nonzero, so it stays in the system and can surface as an error instead of
// vanishing with the zeros.
bool nonzero(double v) { return v != 0.0 || std::isnan(v); }

// Sums entries per position in arrival order; keeps the nonzero sums.
std::vector<Entry> summed(std::vector<Entry>& entries) {
  // Stable, so duplicates are added in arrival order and the rounded sum is reproducible.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) { return x.first < y.first; });
  std::vector<Entry> out;
  for (std::size_t k = 0; k < entries.size();) {
    double sum = 0.0;
    std::size_t e = k;
    for (; e < entries.size() && entries[e].first == entries[k].first; ++e) sum += entries[e].second;
    // Decided on real values, unlike the placeholder weights of build_pattern: entries that cancel
    // exactly leave the pattern, which also affects the search for floating nodes below.
    if (nonzero(sum)) out.push_back({entries[k].first, sum});
    k = e;
  }
  return out;
}

}  // namespace

// Solves the network at t = 0 with inductor currents at zero and separately held capacitors at
// zero volts. Since those inductor currents are known, their rates of change are the unknowns, and
// they do not enter the ordinary node balances. The system is built once, solved once and
// discarded; only node voltages, source currents and two timings are returned.
Result<StartSolution, std::string> consistent_start(const netlist::Netlist& net, std::size_t node_rows) {
  const auto t_assemble = Clock::now();
  // Block offsets of the unknowns.
  std::size_t n_ind_shunts = 0, n_held = 0, n_ind_zip = 0;
  std::vector<std::optional<std::size_t>> shunt_q(net.shunts.size());
  std::vector<std::optional<std::size_t>> zip_q(net.zip_loads.size());
  // Marks nodes whose voltage a source to ground already fixes. Holding a capacitor there too
  // would add a second equation for the same voltage and make the matrix singular.
  std::vector<char> grounded_by_source(net.n_nodes, 0);
  for (const auto& v : net.vsources) {
    if (v.b == 0 && v.a < net.n_nodes) grounded_by_source[v.a] = 1;
    if (v.a == 0 && v.b < net.n_nodes) grounded_by_source[v.b] = 1;
  }
  // The block sizes are counted first because the offsets below need them before single indices
  // can be given out.
  for (const auto& s : net.shunts) n_ind_shunts += s.is_inductor ? 1 : 0;
  for (const auto& z : net.zip_loads) {
    const double b = models::zip_susceptance(z.kz, z.q0, z.v0);
    if (b < 0.0 && std::fabs(b) > 1e-30) ++n_ind_zip;
  }
  // Each block starts where the previous one ends. With node_rows = 2, one inductor branch and one
  // source, off_l is 2, off_rl through off_vs are 3 except that off_vs follows the same rule, and
  // off_held is 4.
  const std::size_t off_l = node_rows;
  const std::size_t off_rl = off_l + net.lbranches.size();
  const std::size_t off_tf = off_rl + net.rlbranches.size();
  const std::size_t off_ish = off_tf + net.transformers.size();
  const std::size_t off_iz = off_ish + n_ind_shunts;
  const std::size_t off_vs = off_iz + n_ind_zip;
  const std::size_t off_held = off_vs + net.vsources.size();
  {
    std::size_t ish = 0, held = 0;
    for (std::size_t k = 0; k < net.shunts.size(); ++k) {
      const auto& s = net.shunts[k];
      if (s.is_inductor)
        shunt_q[k] = off_ish + ish++;
      else if (!grounded_by_source[s.a])
        shunt_q[k] = off_held + held++;
    }
    n_held = held;
    std::size_t iz = 0;
    for (std::size_t k = 0; k < net.zip_loads.size(); ++k) {
      const auto& z = net.zip_loads[k];
      const double b = models::zip_susceptance(z.kz, z.q0, z.v0);
      // The test must agree with the counting loop above, or indices would run into the source
      // block.
      if (b < 0.0 && std::fabs(b) > 1e-30) zip_q[k] = off_iz + iz++;
    }
  }
  const std::size_t n0 = off_held + n_held;

  std::vector<Entry> entries;
  // s is the right side, r0 the current injected into each node at t = 0, and r1 the time
  // derivative of that injection, used only for floating nodes.
  std::vector<double> s(n0, 0.0), r0(node_rows, 0.0), r1(node_rows, 0.0);
  auto row = [](Node m) -> std::optional<std::size_t> {
    if (m == 0) return std::nullopt;
    return m - 1;
  };
  auto add = [&](std::optional<std::size_t> i, std::optional<std::size_t> j, double v) {
    if (i && j) entries.push_back({{*i, *j}, v});
  };
  auto add_node = [&](std::vector<double>& r, Node m, double v) {
    if (m != 0) r[m - 1] += v;
  };
  auto conductance = [&](Node a, Node b, double g) {
    add(row(a), row(a), g);
    add(row(b), row(b), g);
    add(row(a), row(b), -g);
    add(row(b), row(a), -g);
  };
  for (const auto& e : net.rbranches) conductance(e.a, e.b, 1.0 / e.r);
  for (const auto& e : net.switches) conductance(e.a, e.b, e.closed_at(0.0) ? e.g_on : e.g_off);
  // Row q states va - vb = l * rate. With 10 V across l = 0.01 the rate is 1000. No entry goes
  // into the node rows, because the current itself is still zero.
  for (std::size_t k = 0; k < net.lbranches.size(); ++k) {
    const auto& e = net.lbranches[k];
    const std::size_t q = off_l + k;
    add(q, row(e.a), 1.0);
    add(q, row(e.b), -1.0);
    add(q, q, -e.l);
  }
  // The series resistance is absent because it drops no voltage while the current is zero, so the
  // row equals that of a plain inductor.
  for (std::size_t k = 0; k < net.rlbranches.size(); ++k) {
    const auto& e = net.rlbranches[k];
    const std::size_t q = off_rl + k;
    add(q, row(e.a), 1.0);
    add(q, row(e.b), -1.0);
    add(q, q, -e.l);
  }
  // Same idea with the voltage va - vb - n (vc - vd); the resistive drop is again zero.
  for (std::size_t k = 0; k < net.transformers.size(); ++k) {
    const auto& e = net.transformers[k];
    const std::size_t q = off_tf + k;
    add(q, row(e.a), 1.0);
    add(q, row(e.b), -1.0);
    add(q, row(e.c), -e.n);
    add(q, row(e.d), e.n);
    add(q, q, -e.l);
  }
  for (std::size_t k = 0; k < net.vsources.size(); ++k) {
    const auto& e = net.vsources[k];
    const std::size_t q = off_vs + k;
    add(q, row(e.a), 1.0);
    // The negative sign makes the unknown the current driven into node a, the convention in which
    // src_i is returned.
    add(row(e.a), q, -1.0);
    add(q, row(e.b), -1.0);
    add(row(e.b), q, 1.0);
    s[q] = e.kind == netlist::SourceKind::Sine ? e.v * std::cos(e.phase) : e.v;
  }
  // A held capacitor acts like a source of 0 V to ground: s stays zero in its row, and its unknown
  // is the current it drives into the node.
  for (std::size_t k = 0; k < net.shunts.size(); ++k) {
    const auto& e = net.shunts[k];
    if (e.is_inductor || !shunt_q[k]) continue;
    add(*shunt_q[k], row(e.a), 1.0);
    add(row(e.a), *shunt_q[k], -1.0);
  }
  for (std::size_t k = 0; k < net.shunts.size(); ++k) {
    const auto& e = net.shunts[k];
    if (!e.is_inductor) continue;
    add(*shunt_q[k], row(e.a), 1.0);
    add(*shunt_q[k], *shunt_q[k], -e.value);
  }
  for (const auto& e : net.csources) {
    const bool sine = e.kind == netlist::SourceKind::Sine;
    // The current leaves node a and enters node b. The rate is the derivative of i cos(omega t +
    // phase) at t = 0, hence zero for a constant source.
    const double c_start = sine ? e.i * std::cos(e.phase) : e.i;
    const double c_rate = sine ? -e.i * e.omega * std::sin(e.phase) : 0.0;
    add_node(r0, e.a, -c_start);
    add_node(r0, e.b, c_start);
    add_node(r1, e.a, -c_rate);
    add_node(r1, e.b, c_rate);
  }
  for (const auto& e : net.sync_machines) {
    const Node terms[3] = {e.a, e.b, e.c};
    for (int j = 0; j < 3; ++j) {
      const double th = e.delta0 + models::kShift[j];
      const double inj = e.e0 * (e.g_int * std::cos(th) + e.b_int * std::sin(th));
      if (e.g_int > 0.0) add(row(terms[j]), row(terms[j]), e.g_int);
      // Taking the b_int term back out leaves e0 * g_int * cos(th) as the start injection, while
      // the rate below keeps the b_int part.
      add_node(r0, terms[j], inj - e.b_int * e.e0 * std::sin(th));
      add_node(r1, terms[j], e.omega_s * e.e0 * (e.b_int * std::cos(th) - e.g_int * std::sin(th)));
    }
  }
  auto inverter = [&](Node a, Node b, Node c, double p, double q, double v_rated, double f, double tau) {
    const models::InverterConst k = models::inverter_constants(p, q, v_rated, f);
    const Node terms[3] = {a, b, c};
    for (int j = 0; j < 3; ++j) {
      add_node(r0, terms[j], k.sign * k.amplitude * std::cos(k.phi + models::kShift[j]));
      // Only an inverter with tau <= 0 contributes the slope of its sine wave; with a positive tau
      // the rate stays zero.
      if (tau <= 0.0) add_node(r1, terms[j], -k.amplitude * k.sign * k.omega * std::sin(k.phi + models::kShift[j]));
    }
  };
  for (const auto& e : net.pv_inverters) inverter(e.a, e.b, e.c, e.p, e.q, e.v_rated, e.f, e.tau);
  for (const auto& e : net.bess_inverters) inverter(e.a, e.b, e.c, e.p, e.q, e.v_rated, e.f, e.tau);
  for (std::size_t k = 0; k < net.zip_loads.size(); ++k) {
    const auto& e = net.zip_loads[k];
    const double g = e.kz * e.p0 / (e.v0 * e.v0);
    if (g > 0.0) add(row(e.a), row(e.a), g);
    const double i = e.p0 * e.ki / e.v0;
    if (i != 0.0) add_node(r0, e.a, -i);
    if (zip_q[k]) {
      const double b = models::zip_susceptance(e.kz, e.q0, e.v0);
      add(*zip_q[k], row(e.a), 1.0);
      // The row makes the unknown |b| times the node voltage: b = -0.5 at 10 V gives 5.
      add(*zip_q[k], *zip_q[k], -1.0 / std::fabs(b));
    }
  }

  // Needs the node, source, capacitor and load entries complete, since the floating test below
  // reads the summed rows.
  std::vector<Entry> m = summed(entries);
  // Node rows with no nonzero entry and no injection float: they take the
  // balance of the current rates at the node instead.
  std::vector<char> row_used(node_rows, 0);
  for (const Entry& e : m)
    if (e.first.first < node_rows) row_used[e.first.first] = 1;
  std::vector<char> floating(node_rows, 0);
  bool any_floating = false;
  for (std::size_t i = 0; i < node_rows; ++i) {
    // A nonzero injection alone keeps the ordinary balance, even if the row has no entry. Only a
    // row that would read 0 = 0 is replaced.
    if (row_used[i] || nonzero(r0[i])) {
      s[i] = r0[i];
    } else {
      floating[i] = 1;
      any_floating = true;
      s[i] = r1[i];
    }
  }
  if (any_floating) {
    std::vector<Entry> extra;
    // Writes the rate balance into floating rows only, with + for a current leaving the node.
    // Between two inductors in series the row reads rate2 - rate1 = 0, which fixes the voltage
    // left open by the current balance.
    auto balance = [&](Node node, std::size_t q, double v) {
      if (node != 0 && floating[node - 1]) extra.push_back({{node - 1, q}, v});
    };
    for (std::size_t k = 0; k < net.lbranches.size(); ++k) {
      balance(net.lbranches[k].a, off_l + k, 1.0);
      balance(net.lbranches[k].b, off_l + k, -1.0);
    }
    for (std::size_t k = 0; k < net.rlbranches.size(); ++k) {
      balance(net.rlbranches[k].a, off_rl + k, 1.0);
      balance(net.rlbranches[k].b, off_rl + k, -1.0);
    }
    for (std::size_t k = 0; k < net.transformers.size(); ++k) {
      // The signs repeat the transformer's current column in PrecompAssembly::create.
      const auto& e = net.transformers[k];
      balance(e.a, off_tf + k, 1.0);
      balance(e.b, off_tf + k, -1.0);
      balance(e.c, off_tf + k, -e.n);
      balance(e.d, off_tf + k, e.n);
    }
    for (std::size_t k = 0; k < net.shunts.size(); ++k)
      if (net.shunts[k].is_inductor) balance(net.shunts[k].a, *shunt_q[k], 1.0);
    for (std::size_t k = 0; k < net.zip_loads.size(); ++k)
      if (zip_q[k]) balance(net.zip_loads[k].a, *zip_q[k], 1.0);
    std::vector<Entry> f = summed(extra);
    // Floating rows had no entries in m, so no position occurs twice and an unstable sort is
    // enough to restore row-major order.
    m.insert(m.end(), f.begin(), f.end());
    std::sort(m.begin(), m.end(), [](const Entry& x, const Entry& y) { return x.first < y.first; });
  }
  StartSolution out;
  out.assemble_us = us_since(t_assemble);

  const auto t_solve = Clock::now();
  std::vector<kivo_numeric::sparse_lu::Position> pattern;
  std::vector<kivo_numeric::Triplet> triplets;
  pattern.reserve(m.size());
  triplets.reserve(m.size());
  // Pattern and triplets are filled side by side, so entry k of both describes the same position.
  for (const Entry& e : m) {
    pattern.push_back(e.first);
    triplets.push_back({e.first.first, e.first.second, e.second});
  }
  // Pattern analysis and numeric solve fail separately, each with its own message; both count
  // towards solve_us.
  auto lu = kivo_numeric::sparse_lu::SparseLu::new_with_ordering(n0, pattern, false);
  if (!lu) return err(fmt::format("emf: t=0 一致初值符号分解失败：{}", lu.error()));
  auto x0 = lu->solve(triplets, s);
  if (!x0) return err(fmt::format("emf: t=0 一致初值 MNA 求解失败：{}", x0.error()));
  out.solve_us = us_since(t_solve);
  // A factorization can succeed and still yield NaN or infinity, so the solution is checked before
  // it is copied out.
  if (auto p = first_non_finite_unknown(*x0))
    return err(fmt::format(
        "emf: MNA 解出现非有限值（NaN/Inf）——矩阵奇异或输入非法（节点 {}，t = 0 一致初值解）：EMT 响亮失败，不静默继续", *p));
  // The rates and held-capacitor currents between and after these two blocks are dropped; sources
  // keep their netlist order.
  out.node_v.assign(x0->begin(), x0->begin() + static_cast<std::ptrdiff_t>(node_rows));
  out.src_i.assign(x0->begin() + static_cast<std::ptrdiff_t>(off_vs),
                   x0->begin() + static_cast<std::ptrdiff_t>(off_vs + net.vsources.size()));
  return out;
}

}  // namespace kivo_emt::solver::start
