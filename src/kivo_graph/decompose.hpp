// Splitting a graph's top-level nodes into nearly equal parts ("bfs-regions"):
// seeds spread by farthest-first traversal, regions grown from all seeds at
// once, then a bounded number of single-node moves that even out the sizes.
// Every choice is settled by counts, then by name, never by hashing order.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_graph/model.hpp"

namespace kivo_graph::decompose {

struct DecompositionResult {
  std::vector<std::vector<std::string>> parts;  // per part, its node names sorted byte-wise
  std::vector<std::string> cut_edges;           // edges over two or more parts, in edge order
  std::vector<std::string> internal_edges;      // all other edges, in edge order
  std::vector<size_t> assignment;               // part of each node, in node order
  // "method", "n_parts", "imbalance", "cut_count", "n_nodes", "n_cross_edges".
  model::MetaMap meta;
};

struct DecomposeError {
  std::string text() const { return "decompose: n_parts must be ≥ 1"; }
};

// The graph is not changed. More parts than nodes give one part per node.
kivo_core::Result<DecompositionResult, DecomposeError> decompose_regions(const model::GraphModel& graph,
                                                                         size_t n_parts);

}  // namespace kivo_graph::decompose
