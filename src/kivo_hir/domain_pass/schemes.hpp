// The grid of one declared domain and the three discretisation schemes that
// turn a spatial operator on it into an expression over node values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kivo_core/surface_expr.hpp"

namespace kivo_hir::domain_pass {

using kivo_core::surface_expr::Expr;

// One declared domain: bounds with lower < upper and N = intervals >= 1.
// Cell-centred grids have N cells, node grids N nodes from lower to upper;
// either way the domain carries N node values, indexed 1..N.
struct DomainGrid {
  std::string name;
  std::string method;
  double lower = 0.0;
  double upper = 1.0;
  uint64_t intervals = 1;
};

// Maps a node index k (1-based, within 1..N) to the operand's expression at
// that node. Schemes call it once per term, in term order.
using NodeFn = std::function<Expr(uint64_t)>;

// The fewest nodes on which each derivative stencil is a true derivative:
// two points for a first difference, three for a second difference.
inline constexpr uint64_t kMinNodesPartial1 = 2;
inline constexpr uint64_t kMinNodesPartial2 = 3;

// A stateless discretisation scheme, shared read-only.
class DiscretizationScheme {
 public:
  virtual ~DiscretizationScheme() = default;
  // The registry key: "fvm_upwind", "bfdm" or "cfdm".
  virtual std::string_view name() const = 0;
  // True for a cell-centred grid, false for a node grid.
  virtual bool cell_centered() const = 0;
  // The boundary equations a model must declare before it may use the
  // derivatives on `domain`; the failure text, or nothing when they suffice.
  virtual std::optional<std::string> validate_boundaries(std::string_view model,
                                                         std::string_view domain,
                                                         bool uses_partial, bool uses_partial2,
                                                         bool has_start, bool has_end) const = 0;
  // First derivative at node i (1 <= i <= N).
  virtual Expr discretize_partial1(const DomainGrid& grid, uint64_t i, const NodeFn& u) const = 0;
  // Second derivative at node i. The end nodes reuse the nearest interior
  // stencil, so the result is a second derivative only when the grid has at
  // least kMinNodesPartial2 nodes; the domain pass refuses smaller grids.
  virtual Expr discretize_partial2(const DomainGrid& grid, uint64_t i, const NodeFn& u) const = 0;
  // Integral over the whole domain.
  virtual Expr discretize_integral(const DomainGrid& grid, const NodeFn& u) const = 0;
};

// Cell-centred finite volumes with a fixed upwind direction (the start of
// the domain is upstream).
class FvmUpwindScheme final : public DiscretizationScheme {
 public:
  std::string_view name() const override { return "fvm_upwind"; }
  bool cell_centered() const override { return true; }
  std::optional<std::string> validate_boundaries(std::string_view model, std::string_view domain,
                                                 bool uses_partial, bool uses_partial2,
                                                 bool has_start, bool has_end) const override;
  Expr discretize_partial1(const DomainGrid& grid, uint64_t i, const NodeFn& u) const override;
  Expr discretize_partial2(const DomainGrid& grid, uint64_t i, const NodeFn& u) const override;
  Expr discretize_integral(const DomainGrid& grid, const NodeFn& u) const override;
};

// Backward finite differences on a node grid.
class BfdmScheme final : public DiscretizationScheme {
 public:
  std::string_view name() const override { return "bfdm"; }
  bool cell_centered() const override { return false; }
  std::optional<std::string> validate_boundaries(std::string_view model, std::string_view domain,
                                                 bool uses_partial, bool uses_partial2,
                                                 bool has_start, bool has_end) const override;
  Expr discretize_partial1(const DomainGrid& grid, uint64_t i, const NodeFn& u) const override;
  Expr discretize_partial2(const DomainGrid& grid, uint64_t i, const NodeFn& u) const override;
  Expr discretize_integral(const DomainGrid& grid, const NodeFn& u) const override;
};

// Central finite differences on a node grid, one-sided at the ends.
class CfdmScheme final : public DiscretizationScheme {
 public:
  std::string_view name() const override { return "cfdm"; }
  bool cell_centered() const override { return false; }
  std::optional<std::string> validate_boundaries(std::string_view model, std::string_view domain,
                                                 bool uses_partial, bool uses_partial2,
                                                 bool has_start, bool has_end) const override;
  Expr discretize_partial1(const DomainGrid& grid, uint64_t i, const NodeFn& u) const override;
  Expr discretize_partial2(const DomainGrid& grid, uint64_t i, const NodeFn& u) const override;
  Expr discretize_integral(const DomainGrid& grid, const NodeFn& u) const override;
};

// Cell width of a cell-centred grid, L / max(N, 1).
double cell_width(const DomainGrid& grid);
// Node spacing of a node grid, L / max(N - 1, 1).
double node_spacing(const DomainGrid& grid);
// Coordinate of node i on the grid's axis, cell centre or node position.
double node_coordinate(const DomainGrid& grid, bool cell_centered, uint64_t i);

}  // namespace kivo_hir::domain_pass
