// Graph algorithms shared by the structural stages: maximum bipartite matching
// of equations to unknowns, Tarjan's strongly connected components and Kahn's
// topological order. Every visiting order and tie-break is part of the result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kivo_core/result.hpp"

namespace kivo_flat::graph {

using Index = std::uint32_t;
// List v holds the columns touched by row v (matching) or the successors of
// node v (directed graphs); edges are tried in list order.
using Adjacency = std::vector<std::vector<Index>>;
// One entry per row: its matched column, or none.
using Matching = std::vector<std::optional<Index>>;
using Components = std::vector<std::vector<Index>>;

// Maximum matching of the m rows of `rows` to the columns 0..n-1 (columns of
// n or more are ignored). Below 256 rows: one augmenting-path search per
// non-empty row in row order; from 256 rows: Hopcroft–Karp with a greedy start.
Matching max_matching(const Adjacency& rows, std::size_t n);

// One augmenting-path search from `row`, depth first in list order, on an
// explicit stack. `visit` and `col_match` have one entry per column; a column
// whose mark equals `mark` is not tried again. Applies the path and returns
// true when one was found.
bool try_augment(Index row, const Adjacency& rows, std::vector<Index>& visit, Index mark,
                 std::vector<std::optional<Index>>& col_match);

// Shared state of Tarjan's search.
struct TarjanState {
  std::vector<std::optional<Index>> index;
  std::vector<Index> low;
  std::vector<bool> on_stack;
  std::vector<Index> stack;
  Index next_index = 0;
  Components components;

  explicit TarjanState(std::size_t n) : index(n), low(n, 0), on_stack(n, false) {}
};

// Strongly connected components of the graph `succ` (n lists, successors
// below n), listed as their roots finish (reverse topological order of the
// condensed graph), each in pop order with the root last.
kivo_core::Result<Components, std::string> tarjan_scc(const Adjacency& succ);

// Tarjan's visit of `v` and everything it reaches that is not yet indexed,
// on an explicit stack.
kivo_core::Result<void, std::string> strong_connect(Index v, const Adjacency& succ,
                                                    TarjanState& state);

// Kahn's order of the nodes 0..n-1; nodes on or behind a cycle are missing,
// so a result shorter than n means the graph has a cycle.
std::vector<Index> topological_sort(std::size_t n, const Adjacency& succ);

}  // namespace kivo_flat::graph
