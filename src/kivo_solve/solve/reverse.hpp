// Reverse-mode differentiation of one residual row into the shared graph:
// a tape of local derivatives recorded while interning the row, swept
// backwards into adjoints, one Jacobian entry per incidence column.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivo_core/rexpr.hpp"
#include "kivo_solve/solve/symdag.hpp"

namespace kivo_solve::solve::reverse {

using kivo_core::RExpr;
using kivo_core::SymId;
using symdag::NodeId;
using symdag::SymDag;

enum class EdgeWeight : uint32_t { Unit, Negated, Scaled };

struct Edge {
  EdgeWeight weight = EdgeWeight::Unit;
  NodeId coef = 0;
  NodeId parent = 0;
  NodeId child = 0;
};

class Reverse {
 public:
  explicit Reverse(SymDag& dag) : dag_(dag) {}

  // The entries (column, node) of one row, or none when the row holds a
  // conditional, an opaque derivative or a call without a usable partial
  // (the caller then differentiates it in forward mode).
  std::optional<std::vector<std::pair<uint32_t, NodeId>>> row(
      const RExpr& row, std::span<const uint32_t> incidence, std::span<const SymId> unknowns,
      const std::unordered_map<uint32_t, uint32_t>& column_of, double alpha, size_t ncols);

 private:
  void grow(NodeId id);
  // The local partials of a call node, or none to decline.
  std::optional<std::vector<NodeId>> call_partials(NodeId q, const RExpr& call);

  SymDag& dag_;
  std::vector<std::optional<NodeId>> adjoint_;
  std::vector<NodeId> touched_;
  std::vector<uint8_t> active_;
  std::vector<std::optional<std::vector<NodeId>>> partial_cache_;
  std::vector<uint32_t> stamp_;
  std::unordered_map<uint32_t, NodeId> sym_nodes_;
  std::map<std::pair<uint32_t, uint32_t>, NodeId> der_nodes_;
  uint32_t row_number_ = 0;
  std::vector<Edge> tape_;
};

}  // namespace kivo_solve::solve::reverse
