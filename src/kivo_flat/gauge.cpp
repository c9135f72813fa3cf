// Gauge normalisation: the free common level of connected potentials pinned
// by replacing the redundant row of its component.
#include <cmath>
#include <map>
#include <unordered_set>

#include "kivo_flat/diff/partial.hpp"
#include "kivo_flat/structure.hpp"

namespace kivo_flat::structure {

bool shift_invariant(std::span<const SymId> members, std::span<const RExpr> rows) {
  for (const auto& row : rows) {
    std::optional<RExpr> sum;
    for (SymId m : members) {
      auto d = diff::partial::partial_in(row, m, 1.0);
      if (!d) return false;
      sum = sum ? RExpr::add(std::move(*sum), std::move(*d)) : std::move(*d);
    }
    if (!sum) continue;
    const RExpr s = sum->simplify();
    const auto c = kivo_core::rexpr::const_value(s);
    if (!c || !(std::fabs(*c) <= 1e-12)) return false;
  }
  return true;
}

std::vector<GaugeFix> normalize_gauges(Flat& flat) {
  std::vector<GaugeFix> out;
  // Without connected potentials there is no common level to pin, whatever
  // the diagnosis finds.
  if (flat.connected_pairs.empty()) return out;
  const Diagnosis before = diagnose(flat);
  if (before.unmatched_unknowns.empty() && before.unmatched_equations.empty()) return out;
  const auto unknowns = structural_unknowns(flat);
  const ColumnMap columns = column_map(flat);
  const auto inc = incidence(flat, columns);
  std::unordered_set<graph::Index> connected;
  for (const auto& [a, b] : flat.connected_pairs) {
    if (auto it = columns.find(a); it != columns.end()) connected.insert(it->second);
    if (auto it = columns.find(b); it != columns.end()) connected.insert(it->second);
  }
  if (connected.empty()) return out;
  std::vector<graph::Index> parent(unknowns.size());
  for (size_t i = 0; i < parent.size(); ++i) parent[i] = static_cast<graph::Index>(i);
  auto find = [&](graph::Index a) {
    while (parent[a] != a) {
      parent[a] = parent[parent[a]];
      a = parent[a];
    }
    return a;
  };
  for (const auto& cols : inc) {
    for (size_t i = 1; i < cols.size(); ++i) {
      const auto ra = find(cols[0]), rb = find(cols[i]);
      if (ra == rb) continue;
      if (ra < rb) parent[rb] = ra;
      else parent[ra] = rb;
    }
  }
  struct Bucket {
    std::vector<graph::Index> cols;
    std::vector<size_t> rows;
  };
  std::map<graph::Index, Bucket> buckets;
  for (SymId u : before.unmatched_unknowns)
    if (auto it = columns.find(u); it != columns.end()) buckets[find(it->second)].cols.push_back(it->second);
  for (uint32_t r : before.unmatched_equations)
    if (r < inc.size() && !inc[r].empty()) buckets[find(inc[r][0])].rows.push_back(r);
  std::unordered_set<graph::Index> anchored;
  for (const auto& cols : inc) {
    size_t n = 0;
    for (auto c : cols) n += connected.contains(c);
    if (n == 1) anchored.insert(find(cols[0]));
  }
  std::map<graph::Index, std::vector<graph::Index>> members;
  for (size_t c = 0; c < unknowns.size(); ++c)
    if (connected.contains(static_cast<graph::Index>(c))) members[find(static_cast<graph::Index>(c))].push_back(static_cast<graph::Index>(c));
  const size_t before_total = before.unmatched_unknowns.size() + before.unmatched_equations.size();
  for (const auto& [root, b] : buckets) {
    if (b.cols.size() != 1 || b.rows.size() != 1) continue;
    const graph::Index u = b.cols[0];
    if (!connected.contains(u) || anchored.contains(root)) continue;
    auto mit = members.find(root);
    if (mit == members.end() || mit->second.empty()) continue;
    std::unordered_set<graph::Index> mset(mit->second.begin(), mit->second.end());
    std::vector<SymId> msyms;
    for (auto c : mit->second) msyms.push_back(unknowns[c]);
    std::vector<RExpr> rows;
    for (size_t r = 0; r < flat.eqs.size(); ++r) {
      bool touches = false;
      for (auto c : inc[r]) touches |= mset.contains(c);
      if (touches) rows.push_back(flat.eqs[r]);
    }
    if (!shift_invariant(msyms, rows)) continue;
    const SymId x = unknowns[u];
    double c = 0.0;
    for (const auto& v : flat.vars)
      if (v.sym == x) {
        c = std::isfinite(v.start) ? v.start : 0.0;
        break;
      }
    const size_t r = b.rows[0];
    RExpr old_eq = flat.eqs[r];
    std::optional<RExpr> old_folded;
    RExpr pin = RExpr::sub(RExpr::sym(x), RExpr::constant(c));
    flat.eqs[r] = pin;
    if (r < flat.folded_eqs.size()) {
      old_folded = flat.folded_eqs[r];
      flat.folded_eqs[r] = pin;
    }
    const Diagnosis after = diagnose(flat);
    if (after.unmatched_unknowns.size() + after.unmatched_equations.size() < before_total) {
      out.push_back({x, r, c});
    } else {
      flat.eqs[r] = std::move(old_eq);
      if (old_folded) flat.folded_eqs[r] = std::move(*old_folded);
    }
  }
  return out;
}

}  // namespace kivo_flat::structure
