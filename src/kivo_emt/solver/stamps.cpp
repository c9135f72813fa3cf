// Pattern of the step system and the precomputed assembly of its values.
#include "kivo_emt/solver/stamps.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace kivo_emt::solver::stamps {

namespace {

using kivo_core::err;
using netlist::Netlist;
using netlist::Node;

// The row of node m, none for ground.
std::optional<std::size_t> row_of(Node m) {
  // Node 0 is ground and has no unknown, so node m takes row m - 1; callers drop whatever falls on
  // an absent row or column.
  if (m == 0) return std::nullopt;
  return m - 1;
}

// Sums the weighted entries per position in their arrival order and lists
// the positions whose sum is not exactly zero, row-major.
std::vector<Position> nonzero_positions(std::vector<std::pair<Position, double>>& entries) {
  // Stable, so that equal positions form one run and are still added in arrival order;
  // floating-point sums depend on that order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<Position> out;
  for (std::size_t k = 0; k < entries.size();) {
    double sum = 0.0;
    std::size_t e = k;
    for (; e < entries.size() && entries[e].first == entries[k].first; ++e) sum += entries[e].second;
    // Opposite weights that cancel remove the position: -1 and +1 from a source with both ends on
    // one node leave nothing. Two parallel resistors sum to -2 off the diagonal and stay.
    if (sum != 0.0 || std::isnan(sum)) out.push_back(entries[k].first);
    k = e;
  }
  return out;
}

}  // namespace

// Walks the elements with placeholder weights that carry signs, not step values. Unknowns are
// ordered as node voltages, then one current per voltage source, then one per transformer.
// PrecompAssembly::create repeats this walk with the real values and fails on a position left out
// here, so a change to one walk needs the same rows and columns in the other.
std::vector<Position> build_pattern(const Netlist& net, std::size_t dim, std::size_t node_rows,
                                    std::size_t n_vsources) {
  (void)dim;
  std::vector<std::pair<Position, double>> entries;
  auto add = [&](std::size_t i, std::size_t j, double w) { entries.push_back({{i, j}, w}); };
  // Entries of a node pair with ground left out.
  auto at = [&](std::optional<std::size_t> i, std::optional<std::size_t> j, double w) {
    if (i && j) add(*i, *j, w);
  };
  for (const auto& e : net.rbranches) stamp_g(add, row_of(e.a), row_of(e.b), 1.0);
  for (const auto& e : net.switches) stamp_g(add, row_of(e.a), row_of(e.b), 1.0);
  for (const auto& e : net.lbranches) stamp_g(add, row_of(e.a), row_of(e.b), 1.0);
  for (const auto& e : net.rlbranches) stamp_g(add, row_of(e.a), row_of(e.b), 1.0);
  // The g_int condition matches the one in create, so a machine without positive g_int reserves no
  // diagonal entry.
  for (const auto& e : net.sync_machines)
    if (e.g_int > 0.0)
      for (Node n : {e.a, e.b, e.c}) at(row_of(n), row_of(n), 1.0);
  for (std::size_t j = 0; j < net.vsources.size(); ++j) {
    const auto& e = net.vsources[j];
    const std::size_t m = node_rows + j;
    at(row_of(e.a), m, -1.0);
    at(row_of(e.b), m, 1.0);
    at(m, row_of(e.a), 1.0);
    at(m, row_of(e.b), -1.0);
  }
  for (std::size_t j = 0; j < net.transformers.size(); ++j) {
    const auto& e = net.transformers[j];
    // Transformer rows follow the source rows, so n_vsources has to equal net.vsources.size(); a
    // smaller number would make the two blocks overlap.
    const std::size_t x = node_rows + n_vsources + j;
    at(row_of(e.a), x, 1.0);
    at(row_of(e.b), x, -1.0);
    at(row_of(e.c), x, -e.n);
    at(row_of(e.d), x, e.n);
    add(x, x, e.r + 1.0);
    at(x, row_of(e.a), -1.0);
    at(x, row_of(e.b), 1.0);
    at(x, row_of(e.c), e.n);
    at(x, row_of(e.d), -e.n);
  }
  for (const auto& e : net.shunts) at(row_of(e.a), row_of(e.a), 1.0);
  // Reserved even for a load that create records no value for; the position then has an empty
  // range and evaluates to 0 unless another element shares it.
  for (const auto& e : net.zip_loads) at(row_of(e.a), row_of(e.a), 1.0);
  return nonzero_positions(entries);
}

PrecompRecorder::PrecompRecorder(std::span<const Position> pattern) : pattern_(pattern), positions_(pattern.size()) {
  // The pattern is sorted, so its last entry holds the highest row. Counting into slot row + 1 and
  // then summing gives the row starts: (0,0), (0,1), (1,0) yield {0, 2, 3}. The recorder only
  // views the pattern, which must outlive it.
  const std::size_t rows = pattern.empty() ? 0 : pattern.back().first + 1;
  row_start_.assign(rows + 1, 0);
  for (const Position& p : pattern) ++row_start_[p.first + 1];
  for (std::size_t r = 0; r < rows; ++r) row_start_[r + 1] += row_start_[r];
}

Result<void, std::string> PrecompRecorder::add(std::size_t row, std::size_t col, Contrib c) {
  std::optional<std::size_t> found;
  // Rows past the last pattern row have no start entry and count as not found; an empty pattern
  // leaves row_start_ with one element, so no row passes.
  if (row + 1 < row_start_.size()) {
    const auto begin = pattern_.begin() + static_cast<std::ptrdiff_t>(row_start_[row]);
    const auto end = pattern_.begin() + static_cast<std::ptrdiff_t>(row_start_[row + 1]);
    const auto it = std::lower_bound(begin, end, Position{row, col});
    if (it != end && it->second == col) found = static_cast<std::size_t>(it - pattern_.begin());
  }
  if (!found)
    return err(fmt::format("emf: 装配预计算结构不变量违例：({},{}) 不在 pattern 内 （build_pattern 与每步装配漂移）——响亮失败",
                           row, col));
  recorded_.emplace_back(*found, c);
  return {};
}

PrecompAssembly PrecompRecorder::finish() && {
  // Counting sort by position keeps the arrival order within a position.
  PrecompAssembly a;
  // Positions 1, 0, 1 recorded in that order give start = {0, 1, 3}: the records land in slots 1,
  // 0 and 2, and position 1 owns [1, 3).
  std::vector<std::size_t> start(positions_ + 1, 0);
  for (const auto& r : recorded_) ++start[r.first + 1];
  for (std::size_t p = 0; p < positions_; ++p) start[p + 1] += start[p];
  a.contribs.resize(recorded_.size());
  // A separate write cursor per position, since start is still needed for the ranges.
  std::vector<std::size_t> next(start.begin(), start.end() - 1);
  for (const auto& r : recorded_) a.contribs[next[r.first]++] = r.second;
  a.ranges.resize(positions_);
  for (std::size_t p = 0; p < positions_; ++p) a.ranges[p] = {start[p], start[p + 1]};
  return a;
}

// The values are fixed for one dt and omega_dt; another step size needs a new assembly. The order
// of the loops is the order in which evaluate adds up a position.
Result<PrecompAssembly, std::string> PrecompAssembly::create(const Netlist& net, std::size_t node_rows,
                                                             std::size_t n_vsources, std::span<const Position> pattern,
                                                             double dt, double omega_dt) {
  PrecompRecorder rec(pattern);
  auto fixed = [&](std::optional<std::size_t> i, std::optional<std::size_t> j, double v) -> Result<void, std::string> {
    if (!i || !j) return {};
    return rec.add(*i, *j, Contrib{Contrib::Kind::Fixed, v, 0});
  };
  auto conductance = [&](Node a, Node b, double g) -> Result<void, std::string> {
    KIVO_TRY(fixed(row_of(a), row_of(a), g));
    KIVO_TRY(fixed(row_of(b), row_of(b), g));
    KIVO_TRY(fixed(row_of(a), row_of(b), -g));
    return fixed(row_of(b), row_of(a), -g);
  };
  for (const auto& e : net.rbranches) KIVO_TRY(conductance(e.a, e.b, 1.0 / e.r));
  for (std::size_t s = 0; s < net.switches.size(); ++s) {
    const auto& e = net.switches[s];
    auto sw = [&](std::optional<std::size_t> i, std::optional<std::size_t> j, double sign) -> Result<void, std::string> {
      if (!i || !j) return {};
      // Only the sign and the switch index are stored; evaluate supplies the conductance, so
      // toggling a switch needs no new assembly.
      return rec.add(*i, *j, Contrib{Contrib::Kind::Switched, sign, s});
    };
    KIVO_TRY(sw(row_of(e.a), row_of(e.a), 1.0));
    KIVO_TRY(sw(row_of(e.b), row_of(e.b), 1.0));
    KIVO_TRY(sw(row_of(e.a), row_of(e.b), -1.0));
    KIVO_TRY(sw(row_of(e.b), row_of(e.a), -1.0));
  }
  for (const auto& e : net.lbranches) KIVO_TRY(conductance(e.a, e.b, dt / (2.0 * e.l)));
  for (const auto& e : net.rlbranches) {
    const double k = dt / (2.0 * e.l);
    // Trapezoidal rule for a resistance in series with an inductance. With k = 5e-4 and r = 2000
    // it gives 5e-4 / 2 = 2.5e-4; r = 0 falls back to the plain inductor value k.
    KIVO_TRY(conductance(e.a, e.b, k / (e.r * k + 1.0)));
  }
  for (const auto& e : net.sync_machines)
    if (e.g_int > 0.0)
      for (Node n : {e.a, e.b, e.c}) KIVO_TRY(fixed(row_of(n), row_of(n), e.g_int));
  for (std::size_t j = 0; j < net.vsources.size(); ++j) {
    const auto& e = net.vsources[j];
    const std::size_t m = node_rows + j;
    KIVO_TRY(fixed(row_of(e.a), m, -1.0));
    KIVO_TRY(fixed(row_of(e.b), m, 1.0));
    KIVO_TRY(fixed(m, row_of(e.a), 1.0));
    KIVO_TRY(fixed(m, row_of(e.b), -1.0));
  }
  for (std::size_t j = 0; j < net.transformers.size(); ++j) {
    const auto& e = net.transformers[j];
    const std::size_t x = node_rows + n_vsources + j;
    // Row x reads (1 + r k) i - k (va - vb - n (vc - vd)), the trapezoidal branch equation with
    // its history left to the right side.
    const double k = dt / (2.0 * e.l);
    KIVO_TRY(fixed(row_of(e.a), x, 1.0));
    KIVO_TRY(fixed(row_of(e.b), x, -1.0));
    KIVO_TRY(fixed(row_of(e.c), x, -e.n));
    KIVO_TRY(fixed(row_of(e.d), x, e.n));
    KIVO_TRY(fixed(x, x, 1.0 + e.r * k));
    KIVO_TRY(fixed(x, row_of(e.a), -k));
    KIVO_TRY(fixed(x, row_of(e.b), k));
    KIVO_TRY(fixed(x, row_of(e.c), e.n * k));
    KIVO_TRY(fixed(x, row_of(e.d), -k * e.n));
  }
  for (const auto& e : net.shunts)
    KIVO_TRY(fixed(row_of(e.a), row_of(e.a), e.is_inductor ? dt / (2.0 * e.value) : 2.0 * e.value / dt));
  for (const auto& e : net.zip_loads) {
    const double g = e.p0 * e.kz / (e.v0 * e.v0);
    if (g > 0.0) KIVO_TRY(fixed(row_of(e.a), row_of(e.a), g));
    // Negative b acts as an inductor, positive b as a capacitor, with the same companion formulas
    // as the shunts. For omega_dt = 0.004, b = -0.5 gives 0.001 and b = 0.5 gives 250.
    const double b = -e.kz * e.q0 / (e.v0 * e.v0);
    if (std::fabs(b) > 1e-30)
      KIVO_TRY(fixed(row_of(e.a), row_of(e.a), b < 0.0 ? omega_dt * std::fabs(b) * 0.5 : 2.0 * std::fabs(b) / omega_dt));
  }
  return std::move(rec).finish();
}

// Needs out to hold at least one triplet per range, in pattern order, and g_switch to follow
// net.switches; rows and columns of the triplets are left untouched.
void PrecompAssembly::evaluate(std::span<const double> g_switch, std::span<Triplet> out) const {
  for (std::size_t p = 0; p < ranges.size(); ++p) {
    double v = 0.0;
    for (std::size_t k = ranges[p].first; k < ranges[p].second; ++k) {
      const Contrib& c = contribs[k];
      // With F1 and S0*1 at a position and g_switch[0] = 10, the sum is 1 + 10 = 11.
      v += c.kind == Contrib::Kind::Fixed ? c.value : c.value * g_switch[c.sw];
    }
    out[p].value = v;
  }
}

}  // namespace kivo_emt::solver::stamps
