// Greedy start, Hopcroft–Karp phases with an explicit-stack augmenting
// search, the two marking searches and Tarjan's components of the
// well-constrained part.
#include "kivo_structure/dm.hpp"

#include <algorithm>
#include <limits>

#include "kivo_flat/graph.hpp"

namespace kivo_structure::dm {
namespace {

// Serves two purposes: layer() gives it to rows not reached yet, and augment() puts it back on
// rows that turned out to be dead ends, so later searches of the same phase skip them.
constexpr uint32_t kUnreached = std::numeric_limits<uint32_t>::max();
// Saturates at the marker, since adding 1 to the largest uint32_t would wrap to 0, the layer of
// the unmatched rows.
uint32_t next_layer(uint32_t d) { return d == kUnreached ? d : d + 1; }

using Rows = std::vector<std::vector<std::size_t>>;

// Holds the two match vectors by reference, so a path flipped in augment() shows at once in the
// decomposition that owns them. The two must stay inverse to each other: eq_match[r] == c exactly
// when var_match[c] == r.
struct Matcher {
  const Rows& rows;
  std::size_t n_eqs, n_vars;
  std::vector<std::optional<std::size_t>>& eq_match;
  std::vector<std::optional<std::size_t>>& var_match;
  std::vector<uint32_t> dist;
  std::vector<std::size_t> queue;

  // Rows past the end of a shorter list read as one shared empty row, so callers can loop up to
  // n_eqs without a bounds check.
  const std::vector<std::size_t>& row(std::size_t r) const {
    static const std::vector<std::size_t> empty;
    return r < rows.size() ? rows[r] : empty;
  }

  // Breadth-first layering from the unmatched rows; true when a free column
  // was reached.
  bool layer() {
    queue.clear();
    for (std::size_t r = 0; r < n_eqs; ++r) {
      if (!eq_match[r]) {
        dist[r] = 0;
        queue.push_back(r);
      } else {
        dist[r] = kUnreached;
      }
    }
    bool free_found = false;
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const std::size_t r = queue[head];
      for (std::size_t c : row(r)) {
        if (c >= n_vars) continue;
        if (!var_match[c]) {
          // The search goes on after a free column, so every row that an alternating path reaches
          // gets a layer, and augment() may end its path at any depth.
          free_found = true;
          continue;
        }
        const std::size_t r2 = *var_match[c];
        if (dist[r2] == kUnreached) {
          dist[r2] = next_layer(dist[r]);
          queue.push_back(r2);
        }
      }
    }
    return free_found;
  }

  // The layered depth-first search from an unmatched row, on an explicit
  // stack; a free column is accepted at any depth.
  bool augment(std::size_t start) {
    struct Frame {
      std::size_t row;
      std::size_t next;
      std::size_t col;  // the column whose row is searched in the frame above
    };
    std::vector<Frame> stack;
    stack.push_back({start, 0, 0});
    while (!stack.empty()) {
      // `top` points into the vector, and the push_back below may reallocate it; the loop is
      // therefore left right after the push and the reference is taken afresh.
      Frame& top = stack.back();
      const auto& list = row(top.row);
      bool pushed = false;
      while (top.next < list.size()) {
        // The cursor moves before the column is tested, so a frame that is resumed after a failed
        // descent goes on with its next column.
        const std::size_t c = list[top.next++];
        if (c >= n_vars) continue;
        if (!var_match[c]) {
          // Flip the path: every frame takes the column it went through.
          top.col = c;
          // With rows {0,1} and {0}, the greedy start pairs row 0 with column 0. The search from
          // row 1 goes through column 0 to row 0, which finds column 1 free; the flip gives row 1
          // column 0 and row 0 column 1.
          for (const Frame& f : stack) {
            eq_match[f.row] = f.col;
            var_match[f.col] = f.row;
          }
          return true;
        }
        const std::size_t r2 = *var_match[c];
        // Stepping down exactly one layer keeps a path from visiting a row twice. The separate
        // marker test is needed because next_layer() maps the marker to itself.
        if (dist[r2] != kUnreached && dist[r2] == next_layer(dist[top.row])) {
          top.col = c;
          stack.push_back({r2, 0, 0});
          pushed = true;
          break;
        }
      }
      if (pushed) continue;
      dist[stack.back().row] = kUnreached;
      stack.pop_back();
    }
    return false;
  }
};

}  // namespace

DmDecomposition dm_decompose(std::size_t n_eqs, std::size_t n_vars, const Rows& rows) {
  DmDecomposition d;
  d.n_eqs = n_eqs;
  d.n_vars = n_vars;
  d.eq_match.assign(n_eqs, std::nullopt);
  d.var_match.assign(n_vars, std::nullopt);
  Matcher m{rows, n_eqs, n_vars, d.eq_match, d.var_match, std::vector<uint32_t>(n_eqs, kUnreached), {}};

  // A cheap first matching that takes the first free column of a row, which leaves fewer rows for
  // the phases below.
  for (std::size_t r = 0; r < n_eqs; ++r) {
    for (std::size_t c : m.row(r)) {
      if (c < n_vars && !d.var_match[c]) {
        d.eq_match[r] = c;
        d.var_match[c] = r;
        ++d.matching_size;
        break;
      }
    }
  }
  // A phase ends the loop when no free column is reachable or no path was flipped; otherwise the
  // matching grows by `found`, so the loop terminates.
  while (m.layer()) {
    std::size_t found = 0;
    for (std::size_t r = 0; r < n_eqs; ++r)
      if (!d.eq_match[r] && m.augment(r)) ++found;
    d.matching_size += found;
    if (found == 0) break;
  }

  // Reached from the unmatched rows: over-constrained.
  std::vector<bool> over_row(n_eqs, false), over_col(n_vars, false);
  // The matcher's queue is borrowed as scratch space; from here on it is used for row() alone.
  std::vector<std::size_t>& queue = m.queue;
  queue.clear();
  for (std::size_t r = 0; r < n_eqs; ++r)
    if (!d.eq_match[r]) {
      over_row[r] = true;
      queue.push_back(r);
    }
  for (std::size_t head = 0; head < queue.size(); ++head) {
    for (std::size_t c : m.row(queue[head])) {
      if (c >= n_vars || over_col[c]) continue;
      over_col[c] = true;
      if (d.var_match[c] && !over_row[*d.var_match[c]]) {
        over_row[*d.var_match[c]] = true;
        queue.push_back(*d.var_match[c]);
      }
    }
  }

  // Reached from the unmatched columns: under-constrained.
  std::vector<std::vector<std::size_t>> col_rows(n_vars);
  for (std::size_t r = 0; r < n_eqs; ++r)
    for (std::size_t c : m.row(r))
      if (c < n_vars) col_rows[c].push_back(r);
  std::vector<bool> under_row(n_eqs, false), under_col(n_vars, false);
  queue.clear();
  for (std::size_t c = 0; c < n_vars; ++c)
    if (!d.var_match[c]) {
      under_col[c] = true;
      queue.push_back(c);
    }
  for (std::size_t head = 0; head < queue.size(); ++head) {
    for (std::size_t r : col_rows[queue[head]]) {
      // A repeated column entry lists its row twice in col_rows; this test absorbs the repeat.
      if (under_row[r]) continue;
      under_row[r] = true;
      if (d.eq_match[r] && !under_col[*d.eq_match[r]]) {
        under_col[*d.eq_match[r]] = true;
        queue.push_back(*d.eq_match[r]);
      }
    }
  }

  for (std::size_t r = 0; r < n_eqs; ++r)
    (over_row[r] ? d.over_eqs : under_row[r] ? d.under_eqs : d.well_eqs).push_back(r);
  for (std::size_t c = 0; c < n_vars; ++c)
    (over_col[c] ? d.over_vars : under_col[c] ? d.under_vars : d.well_vars).push_back(c);

  // Blocks: an equation depends on the equations that determine its other
  // unknowns.
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> position(n_eqs, kNone);
  for (std::size_t p = 0; p < d.well_eqs.size(); ++p) position[d.well_eqs[p]] = p;
  kivo_flat::graph::Adjacency deps(d.well_eqs.size());
  for (std::size_t p = 0; p < d.well_eqs.size(); ++p) {
    const std::size_t e = d.well_eqs[p];
    // An edge runs from an equation to the one that determines a column it mentions. For rows
    // {0,1} and {0}, equation 0 needs column 0 from equation 1, so deps[0] = {1} and the block of
    // equation 1 comes out first.
    for (std::size_t c : m.row(e)) {
      if (c >= n_vars || !d.var_match[c]) continue;
      const std::size_t r = *d.var_match[c];
      if (r != e && position[r] != kNone) deps[p].push_back(static_cast<kivo_flat::graph::Index>(position[r]));
    }
  }
  auto comps = kivo_flat::graph::tarjan_scc(deps);
  if (comps.ok()) {
    for (const auto& comp : comps.value()) {
      std::vector<std::pair<std::size_t, std::size_t>> block;
      block.reserve(comp.size());
      // The match exists for a well-constrained row, because the unmatched rows were all marked
      // over-constrained above.
      for (auto p : comp) block.emplace_back(d.well_eqs[p], *d.eq_match[d.well_eqs[p]]);
      std::sort(block.begin(), block.end());
      d.blocks.push_back(std::move(block));
    }
  }
  return d;
}

}  // namespace kivo_structure::dm
