// The assembly of a component plan: one coupling atom per cluster of the
// block graph, one singleton atom per other component block, and the
// simultaneous causal blocks that a coupled solve of an atom would iterate.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

#include "kivo_core/ids.hpp"
#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_structure/block_graph.hpp"
#include "kivo_structure/causal.hpp"
#include "kivo_structure/component_plan.hpp"

namespace kivo_structure::assembly {

using component_plan::ComponentPlan;
using kivo_core::SymId;
using kivo_flat::flat::Flat;

struct AssemblyAtom {
  std::vector<std::size_t> blocks;
  std::vector<SymId> interface;
  std::vector<SymId> torn;
  std::vector<std::size_t> residual_eqs;
  std::vector<std::size_t> causal_blocks;
  std::size_t assignments = 0;
  friend bool operator==(const AssemblyAtom&, const AssemblyAtom&) = default;
};

struct Assembly {
  std::vector<AssemblyAtom> atoms;

  kivo_core::Result<void, std::vector<std::string>> check(const Flat& flat, const ComponentPlan& plan,
                                                          const causal::CausalPlan& causal) const;
};

struct EffectiveBlock {
  std::vector<SymId> unknowns;
  std::vector<std::size_t> equations;
  friend bool operator==(const EffectiveBlock&, const EffectiveBlock&) = default;
};

// The causal block's unknowns and equations, plus those of its steps that
// solve a state or have no explicit solution; sorted, without repeats.
EffectiveBlock effective_block(const causal::CausalPlan& causal, const std::unordered_set<SymId>& states,
                               std::size_t block);

Assembly assembly(const Flat& flat, const ComponentPlan& plan, const causal::CausalPlan& causal,
                  const block_graph::BlockGraph& graph);

}  // namespace kivo_structure::assembly
