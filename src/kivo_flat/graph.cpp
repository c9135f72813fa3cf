// Maximum bipartite matching, Tarjan's components and Kahn's order, all on
// explicit stacks and queues so that graph depth never reaches the call stack.
#include "kivo_flat/graph.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>

namespace kivo_flat::graph {
namespace {

constexpr std::size_t kSmallRows = 256;
constexpr Index kInf = std::numeric_limits<Index>::max();

Matching small_matching(const Adjacency& rows, std::size_t n) {
  std::vector<std::optional<Index>> col_match(n);
  std::vector<Index> visit(n, 0);
  Index mark = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].empty()) continue;
    ++mark;
    (void)try_augment(static_cast<Index>(r), rows, visit, mark, col_match);
  }
  Matching result(rows.size());
  for (std::size_t c = 0; c < n; ++c)
    if (col_match[c]) result[*col_match[c]] = static_cast<Index>(c);
  return result;
}

// Hopcroft–Karp on a compact copy of the rows (offsets into one column
// array, sentinel-coded matchings): at a million rows the phases are bound by
// memory traffic, and contiguous arrays halve it.
Matching hopcroft_karp(const Adjacency& rows, std::size_t n) {
  const std::size_t m = rows.size();
  std::vector<std::size_t> start(m + 1, 0);
  for (std::size_t r = 0; r < m; ++r) start[r + 1] = start[r] + rows[r].size();
  std::vector<Index> cols(start[m]);
  for (std::size_t r = 0; r < m; ++r) std::copy(rows[r].begin(), rows[r].end(), cols.begin() + start[r]);

  std::vector<Index> row_match(m, kInf);
  std::vector<Index> col_match(n, kInf);

  for (std::size_t r = 0; r < m; ++r) {
    for (std::size_t e = start[r]; e < start[r + 1]; ++e) {
      const Index c = cols[e];
      if (c >= n || col_match[c] != kInf) continue;
      row_match[r] = c;
      col_match[c] = static_cast<Index>(r);
      break;
    }
  }

  std::vector<Index> dist(m);
  std::vector<Index> queue;
  queue.reserve(m);
  std::vector<std::size_t> cursor(m);
  // (row, column) pairs of the search path; a column of kInf is not yet chosen.
  struct Pair {
    Index row;
    Index col;
  };
  std::vector<Pair> stack;

  for (;;) {
    queue.clear();
    for (std::size_t r = 0; r < m; ++r) {
      if (row_match[r] == kInf && start[r] != start[r + 1]) {
        dist[r] = 0;
        queue.push_back(static_cast<Index>(r));
      } else {
        dist[r] = kInf;
      }
    }
    if (queue.empty()) break;

    // The whole queue is layered, also past the first free column reached.
    bool free_reached = false;
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const Index u = queue[head];
      for (std::size_t e = start[u]; e < start[u + 1]; ++e) {
        const Index c = cols[e];
        if (c >= n) continue;
        const Index w = col_match[c];
        if (w == kInf) {
          free_reached = true;
        } else if (dist[w] == kInf) {
          dist[w] = dist[u] + 1;
          queue.push_back(w);
        }
      }
    }
    if (!free_reached) break;

    for (std::size_t r = 0; r < m; ++r) cursor[r] = start[r];
    bool applied = false;
    for (std::size_t o = 0; o < m; ++o) {
      if (row_match[o] != kInf || start[o] == start[o + 1]) continue;
      stack.clear();
      stack.push_back({static_cast<Index>(o), kInf});
      while (!stack.empty()) {
        const Index u = stack.back().row;
        const std::size_t end = start[u + 1];
        bool descended = false;
        bool found = false;
        while (cursor[u] < end) {
          const Index c = cols[cursor[u]++];
          if (c >= n) continue;
          const Index w = col_match[c];
          if (w == kInf) {
            stack.back().col = c;
            found = true;
            break;
          }
          // Rows on the stack have finite distance, so u's distance + 1 cannot wrap.
          if (dist[w] == dist[u] + 1) {
            stack.back().col = c;
            stack.push_back({w, kInf});
            descended = true;
            break;
          }
        }
        if (found) {
          for (const Pair& p : stack) {
            row_match[p.row] = p.col;
            col_match[p.col] = p.row;
          }
          applied = true;
          break;
        }
        if (descended) continue;
        dist[u] = kInf;  // dead end for the rest of this phase
        stack.pop_back();
      }
    }
    if (!applied) break;
  }

  Matching result(m);
  for (std::size_t r = 0; r < m; ++r)
    if (row_match[r] != kInf) result[r] = row_match[r];
  return result;
}

}  // namespace

Matching max_matching(const Adjacency& rows, std::size_t n) {
  return rows.size() < kSmallRows ? small_matching(rows, n) : hopcroft_karp(rows, n);
}

bool try_augment(Index row, const Adjacency& rows, std::vector<Index>& visit, Index mark,
                 std::vector<std::optional<Index>>& col_match) {
  // Each frame is one pending call: its row, the next position in its list
  // and the column it is trying to take over (valid once a child is pushed).
  struct Frame {
    Index row;
    std::size_t pos;
    Index col;
  };
  const std::size_t n = col_match.size();
  std::vector<Frame> stack;
  stack.push_back({row, 0, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    const std::vector<Index>& list = rows[f.row];
    if (f.pos == list.size()) {
      stack.pop_back();  // this call fails; its caller tries its next column
      continue;
    }
    const Index c = list[f.pos++];
    if (c >= n || visit[c] == mark) continue;
    visit[c] = mark;
    f.col = c;
    if (!col_match[c]) {
      // Every pending call succeeds: each takes the column it was trying.
      for (auto it = stack.rbegin(); it != stack.rend(); ++it) col_match[it->col] = it->row;
      return true;
    }
    const Index holder = *col_match[c];
    stack.push_back({holder, 0, 0});
  }
  return false;
}

kivo_core::Result<Components, std::string> tarjan_scc(const Adjacency& succ) {
  TarjanState state(succ.size());
  for (std::size_t v = 0; v < succ.size(); ++v) {
    if (state.index[v]) continue;
    auto r = strong_connect(static_cast<Index>(v), succ, state);
    if (!r.ok()) return kivo_core::err(std::move(r).error());
  }
  return std::move(state.components);
}

kivo_core::Result<void, std::string> strong_connect(Index v, const Adjacency& succ,
                                                    TarjanState& st) {
  struct Frame {
    Index node;
    std::size_t pos;
  };
  std::vector<Frame> calls;
  auto enter = [&](Index x) {
    st.index[x] = st.next_index;
    st.low[x] = st.next_index;
    ++st.next_index;
    st.stack.push_back(x);
    st.on_stack[x] = true;
    calls.push_back({x, 0});
  };
  enter(v);
  while (!calls.empty()) {
    Frame& f = calls.back();
    const Index x = f.node;
    const std::vector<Index>& list = succ[x];
    if (f.pos < list.size()) {
      const Index w = list[f.pos++];
      if (!st.index[w]) {
        enter(w);  // invalidates f
      } else if (st.on_stack[w]) {
        st.low[x] = std::min(st.low[x], *st.index[w]);
      }
      continue;
    }
    if (st.low[x] == *st.index[x]) {
      std::vector<Index> component;
      for (;;) {
        if (st.stack.empty())
          return kivo_core::err(
              fmt::format("tarjan: invariant broken — stack emptied before reaching v={}", x));
        const Index y = st.stack.back();
        st.stack.pop_back();
        st.on_stack[y] = false;
        component.push_back(y);
        if (y == x) break;
      }
      st.components.push_back(std::move(component));
    }
    calls.pop_back();
    if (!calls.empty()) {
      const Index parent = calls.back().node;
      st.low[parent] = std::min(st.low[parent], st.low[x]);
    }
  }
  return kivo_core::Ok{};
}

std::vector<Index> topological_sort(std::size_t n, const Adjacency& succ) {
  std::vector<Index> indegree(n, 0);
  const std::size_t lists = std::min(n, succ.size());
  for (std::size_t v = 0; v < lists; ++v)
    for (Index w : succ[v]) ++indegree[w];
  std::vector<Index> order;
  order.reserve(n);
  for (std::size_t v = 0; v < n; ++v)
    if (indegree[v] == 0) order.push_back(static_cast<Index>(v));
  // The order itself is the first-in first-out queue: its unread tail.
  for (std::size_t head = 0; head < order.size(); ++head) {
    const Index u = order[head];
    if (u >= succ.size()) continue;
    for (Index w : succ[u])
      if (--indegree[w] == 0) order.push_back(w);
  }
  return order;
}

}  // namespace kivo_flat::graph
