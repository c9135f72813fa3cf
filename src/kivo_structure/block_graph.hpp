// The block graph over a component plan: directed edges where an explicit
// step of one component reads another's variables, coupling hyperedges of
// simultaneous causal blocks that span components, and their clusters.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "kivo_core/ids.hpp"
#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_structure/causal.hpp"
#include "kivo_structure/component_plan.hpp"

namespace kivo_structure::block_graph {

using component_plan::ComponentPlan;
using component_plan::OwnerMap;
using kivo_core::SymId;
using kivo_flat::flat::Flat;

struct BlockEdge {
  std::size_t from = 0;
  std::size_t to = 0;
  std::vector<SymId> pvars;  // ascending
  friend bool operator==(const BlockEdge&, const BlockEdge&) = default;
};

struct BlockCoupling {
  std::vector<std::size_t> blocks;  // strictly ascending, two or more
  std::vector<SymId> vars;          // the causal block's unknowns
  friend bool operator==(const BlockCoupling&, const BlockCoupling&) = default;
};

using Clusters = std::vector<std::vector<std::size_t>>;

struct BlockGraph {
  std::vector<BlockEdge> edges;
  std::vector<BlockCoupling> couplings;
  Clusters sccs;

  kivo_core::Result<void, std::vector<std::string>> check(const ComponentPlan& plan) const;
};

BlockGraph block_graph(const Flat& flat, const ComponentPlan& plan, const causal::CausalPlan& causal);

// The component blocks a causal block touches through its unknowns and the
// symbols of its equations.
std::set<std::size_t> block_scope_owners(const Flat& flat, const OwnerMap& owners, const causal::CausalBlock& block);

// Union-find over the blocks below n; entries at or beyond n are ignored.
Clusters coupling_clusters(std::size_t n, const std::vector<BlockCoupling>& couplings);

// "[[0, 1, 2], [4, 5]]".
std::string clusters_text(const Clusters& c);

}  // namespace kivo_structure::block_graph
