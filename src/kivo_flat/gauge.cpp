// Gauge normalisation: the free common level of connected potentials pinned
// by replacing the redundant row of its component.
#include <cmath>
#include <cstdint>
#include <map>
#include <unordered_set>

#include "kivo_core/rexpr_children.hpp"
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

namespace {

// Whether rows and structural unknowns are equally many and every row can be
// given its own unknown, found without the incidence lists a diagnosis
// builds: each row, in order, takes the first free unknown it names, else
// frees one along an augmenting path, reading the rows' unknowns again as
// the path visits them. True means the matching is perfect, so a diagnosis
// would find nothing unmatched; false (also when the search rereads more
// than three times the rows' own size) leaves the question to the diagnosis.
bool perfectly_matched(const Flat& flat) {
  // One entry per symbol: not an unknown, a free unknown, or the row that
  // took it; unknowns are named by their symbols throughout.
  constexpr uint32_t kNone = UINT32_MAX;
  constexpr uint32_t kFree = UINT32_MAX - 1;
  std::vector<uint32_t> holder(flat.symbols.size(), kNone);
  uint64_t columns = 0;
  for (const auto& v : flat.vars) {
    if (v.role == flat::types::VarRole::Discrete) continue;
    if (v.sym.index() >= holder.size()) holder.resize(size_t{v.sym.index()} + 1, kNone);
    holder[v.sym.index()] = kFree;
    // A symbol listed twice counts twice, as its second column can never be
    // taken: the matching then cannot be perfect.
    ++columns;
  }
  if (columns != flat.eqs.size() || flat.eqs.size() >= kFree) return false;
  // By unknown: the row whose search visited it; made when a row waits.
  std::vector<uint32_t> seen;
  // The breadth-first search for an augmenting path: each entry is a row
  // reached through the unknown it holds (`via`) from the entry `parent`;
  // a row's unknowns are read only while it is expanded.
  struct Entry {
    uint32_t row;
    uint32_t via;
    uint32_t parent;
  };
  std::vector<Entry> queue;
  std::vector<uint32_t> cols;  // the unknowns of the row being expanded
  std::vector<const RExpr*> walk;
  // Reading a row for its own turn earns three more reads of its size; the
  // search gives up when its rereads would exceed what the rows earned.
  uint64_t budget = 0;
  const size_t span = holder.size();
  auto read = [&](uint32_t r, bool own_turn) {
    cols.clear();
    kivo_core::rexpr::for_each_sym_inline(flat.eqs[r], walk, [&](SymId s) {
      if (s.index() < span && holder[s.index()] != kNone) cols.push_back(s.index());
    });
    const size_t cost = cols.size() + 1;
    if (own_turn) {
      budget += 3 * cost;
      return true;
    }
    if (budget < cost) return false;
    budget -= cost;
    return true;
  };
  // Entry e takes unknown c; each row along the path to the search's row
  // takes the unknown its successor gave up.
  auto augment = [&](uint32_t e, uint32_t c) {
    for (;;) {
      const Entry& at = queue[e];
      holder[c] = at.row;
      if (e == 0) return;
      c = at.via;
      e = at.parent;
    }
  };
  // Every row first takes a free unknown it names, if any; the rows left
  // then search for augmenting paths. Searching as soon as a row finds none
  // free can run each search through most rows (on a ladder, the chain of
  // potentials); after the whole greedy pass the paths are short.
  std::vector<uint32_t> waiting;
  for (uint32_t r = 0; r < flat.eqs.size(); ++r) {
    read(r, true);
    bool done = false;
    for (const uint32_t c : cols) {
      if (holder[c] == kFree) {
        holder[c] = r;
        done = true;
        break;
      }
    }
    if (!done) waiting.push_back(r);
  }
  if (!waiting.empty()) seen.assign(span, kNone);
  for (const uint32_t r : waiting) {
    if (!read(r, false)) return false;
    bool done = false;
    queue.clear();
    queue.push_back({r, kNone, kNone});
    for (uint32_t e = 0; !done && e < queue.size(); ++e) {
      if (e != 0 && !read(queue[e].row, false)) return false;
      if (queue.size() >= kFree) return false;
      for (const uint32_t c : cols) {
        if (seen[c] == r) continue;
        seen[c] = r;
        if (holder[c] == kFree) {
          augment(e, c);
          done = true;
          break;
        }
        queue.push_back({holder[c], c, e});
      }
    }
    if (!done) return false;
  }
  return true;
}

}  // namespace

std::vector<GaugeFix> normalize_gauges(Flat& flat) {
  std::vector<GaugeFix> out;
  // Without connected potentials there is no common level to pin, whatever
  // the diagnosis finds.
  if (flat.connected_pairs.empty() || perfectly_matched(flat)) return out;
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
