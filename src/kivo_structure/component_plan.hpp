// The component plan of a flat model: its unknowns grouped by the first
// segment of their paths, every row in exactly one place (a component's own
// rows, the connection rows or the orphans), and the attribution of a causal
// plan to those components.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "kivo_core/ids.hpp"
#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_structure/causal.hpp"

namespace kivo_structure::component_plan {

using kivo_core::SymId;
using kivo_flat::flat::Flat;

struct ComponentBlock {
  std::string instance;
  std::vector<std::size_t> equations;  // ascending
  std::vector<SymId> unknowns;         // in `vars` order
  std::vector<SymId> interface;        // first occurrence in the connection rows
  friend bool operator==(const ComponentBlock&, const ComponentBlock&) = default;
};

struct ComponentPlan {
  std::vector<ComponentBlock> blocks;  // byte-wise by name
  std::vector<std::size_t> connection_rows;
  std::vector<std::size_t> orphans;

  // Every message of the partition, unknown and connection-row rules.
  kivo_core::Result<void, std::vector<std::string>> check(const Flat& flat) const;
  friend bool operator==(const ComponentPlan&, const ComponentPlan&) = default;
};

using OwnerMap = std::unordered_map<SymId, std::size_t>;

// The first segment of the symbol's path; "<model>" for an empty path or
// first segment (and for a symbol outside the table).
std::string owner_name(const kivo_core::sym::Symbols& symbols, SymId s);

ComponentPlan plan(const Flat& flat);

// Unknown -> its block (a symbol listed twice belongs to the later block).
OwnerMap owner_map(const ComponentPlan& plan);

struct BlockAttribution {
  std::size_t explicit_steps = 0;
  std::size_t local_blocks = 0;
  std::size_t shared_blocks = 0;
  friend bool operator==(const BlockAttribution&, const BlockAttribution&) = default;
};

struct SharedBlock {
  std::size_t block = 0;
  std::vector<std::string> instances;  // first-seen order
  std::size_t unknown_count = 0;
  friend bool operator==(const SharedBlock&, const SharedBlock&) = default;
};

struct Attribution {
  std::map<std::string, BlockAttribution> components;
  std::vector<SharedBlock> shared;
};

Attribution attribute(const Flat& flat, const ComponentPlan& plan, const causal::CausalPlan& causal);

}  // namespace kivo_structure::component_plan
