// The causal plan of a flat model: equations matched to unknowns, ordered
// block-triangularly, algebraic loops torn, single equations solved
// symbolically where the affine analysis allows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kivo_core/ids.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/rexpr.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_flat/graph.hpp"
#include "kivo_numeric/row_lists.hpp"

namespace kivo_structure::causal {

using kivo_core::SymId;
using kivo_core::rexpr::RExpr;
using kivo_flat::flat::Flat;
using kivo_flat::graph::Adjacency;
using kivo_flat::graph::Index;
using kivo_flat::graph::Matching;

// One step of the evaluation order. The five kinds:
//   explicit assignment       block -, solution +, var +
//   implicit single equation  block -, solution -, var +
//   unmatched equation        block -, solution -, var -  (unchecked plans only)
//   residual of a loop        block +, solution -, var -
//   assignment inside a loop  block +, solution +, var +
struct CausalStep {
  std::optional<uint32_t> block;
  std::optional<RExpr> solution;
  std::optional<SymId> var;
  uint32_t eq = 0;
  friend bool operator==(const CausalStep&, const CausalStep&) = default;
};

// A torn algebraic loop of two or more equations.
struct CausalBlock {
  std::vector<uint32_t> residual_eqs;  // in the loop's equation order
  std::vector<SymId> torn_vars;        // in the loop's unknown order
  friend bool operator==(const CausalBlock&, const CausalBlock&) = default;
};

// Every equation occurs in exactly one step; a block's steps are contiguous,
// its residual steps first, then its assignments in evaluation order.
struct CausalPlan {
  std::vector<CausalStep> steps;
  std::vector<CausalBlock> blocks;
  friend bool operator==(const CausalPlan&, const CausalPlan&) = default;
};

// The structure check first: a structurally singular model is refused with
// the unmatched unknowns and redundant equations named.
kivo_core::Result<CausalPlan, std::string> causalize(const Flat& flat);

// Without the structure check; fails only on the component search's
// internal invariant. `incidence`, when given, is the model's structural
// incidence (kivo_flat::structure::incidence over its column map), computed
// earlier.
kivo_core::Result<CausalPlan, std::string> causalize_unchecked(const Flat& flat,
                                                              const Adjacency* incidence = nullptr);
// The same on the incidence held as one packed list.
kivo_core::Result<CausalPlan, std::string> causalize_unchecked(const Flat& flat, kivo_numeric::RowListsView incidence);

// The incidence rows of the model's equations, each reordered into the
// preference order of the matching (differentiated unknowns first, then by
// constant coefficient magnitude, then column).
Adjacency scored_incidence(const Flat& flat, std::span<const SymId> unknowns, const Adjacency& rows);

struct BltResult {
  std::vector<std::vector<Index>> blocks;  // equations per block, in block-triangular order
  Matching matching;                       // per equation its matched column
};

// Maximum matching, dependency graph, strongly connected components and
// their topological order.
kivo_core::Result<BltResult, std::string> blt_blocks(const Adjacency& rows, std::size_t n_unknowns);

// The number of blocks of two or more equations in the block-triangular
// order of `rows` (blt_blocks' blocks), when the rows are as many as the
// columns and have a perfect matching: the blocks are the same for every
// perfect matching. None when there is no perfect matching.
std::optional<std::size_t> loop_count(kivo_numeric::RowListsView rows, std::size_t n_unknowns);

struct TornAssignment {
  uint32_t eq;
  Index column;
  RExpr solution;
};

struct TearResult {
  std::vector<uint32_t> residual_eqs;       // in block order
  std::vector<Index> torn_columns;          // in block-unknown order
  std::vector<TornAssignment> assignments;  // in evaluation order
};

// How the greedy assignment tests a candidate for a cycle: a plain search of
// everything the equation's assigned unknowns depend on, or the search
// bounded by a dynamic topological order. Both give the same answers; the
// bounded one stays fast on large meshed loops.
enum class CycleSearch : uint8_t { Plain, Incremental };

// Tears one algebraic loop into acyclic explicit assignments, torn unknowns
// and residual equations. Never fails.
TearResult tear_block(const Flat& flat, std::span<const Index> block_eqs, const Matching& matching,
                      const Adjacency& rows, std::span<const SymId> unknowns,
                      CycleSearch search = CycleSearch::Incremental);

// The assignments of a torn loop in dependency order: a depth-first
// post-order over the assigned unknowns, on an explicit stack. `assigned_eq`
// and `solutions` are per local unknown; `local_incidence` per local equation.
void collect_assigns(std::size_t start, std::span<const Index> block_eqs,
                     std::span<const Index> block_columns,
                     const std::vector<std::vector<Index>>& local_incidence,
                     std::span<const std::optional<Index>> assigned_eq,
                     std::span<const std::optional<RExpr>> solutions, std::vector<bool>& visited,
                     std::vector<TornAssignment>& out);

// The expression contains a Der or an OpaqueDerivative node.
bool has_deriv_expr(const RExpr& e);

}  // namespace kivo_structure::causal
