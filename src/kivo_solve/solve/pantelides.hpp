// Index analysis of a flat model at solve time: Pantelides' algorithm over
// equations and variable nodes (one node per continuous unknown and
// derivative level). Equations whose augmenting search fails are
// differentiated symbolically, together with the nodes the search met, until
// every equation is matched; the result tells the structural index and the
// hidden constraints (the algebraic equations that had to be differentiated,
// with their derivatives). The flat model is only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_solve/solve/pantelides_error.hpp"
#include "kivo_solve/solve/sym_deriv.hpp"

namespace kivo_solve::solve::pantelides {

using kivo_flat::flat::Flat;

// Symbol of a continuous unknown -> its position among the continuous unknowns.
using PositionMap = std::unordered_map<SymId, std::size_t>;

// Per symbol index its position among the continuous unknowns, or
// kNoPosition: the dense form of a PositionMap that the analysis uses.
inline constexpr uint32_t kNoPosition = std::numeric_limits<uint32_t>::max();

// The variable nodes: (position, level) per node index. For every unknown
// the nodes of levels 0..L exist and each below L links to the next, so a
// node is found from the unknown's level-0 node by following the links.
struct VNodeTable {
  std::vector<std::pair<std::size_t, uint32_t>> nodes;
  std::vector<std::optional<std::size_t>> deriv;
  std::vector<std::size_t> base;  // per position its level-0 node, or SIZE_MAX

  // The node (position, level), creating it and every missing level below.
  std::size_t intern(std::size_t position, uint32_t level);
  // The nodes an expression mentions: per known symbol its highest order
  // (Sym counts as order 0), ascending by position.
  std::vector<std::size_t> highest_refs(const RExpr& e, const PositionMap& positions);
  // The same with the positions indexed by symbol; `scratch` is the caller's
  // and only reused.
  std::vector<std::size_t> highest_refs(const RExpr& e, std::span<const uint32_t> position_of,
                                        std::vector<std::pair<std::size_t, uint32_t>>& scratch,
                                        std::vector<const RExpr*>& stack);
  std::size_t size() const { return nodes.size(); }
};

// One equation on an augmenting path: its place in the search over its row
// and the node of the parent's row that led to it.
struct PathFrame {
  std::size_t eq;
  std::size_t pos;
  std::size_t via;
};

// The colours of one augmenting search, with the coloured indices in the
// order they were coloured, so that clearing costs only what was coloured;
// `path` is the searches' reused stack.
struct Colouring {
  std::vector<char> eq, node;
  std::vector<std::size_t> eqs, nodes;
  std::vector<PathFrame> path;

  void colour_eq(std::size_t i);
  void colour_node(std::size_t v);
  // Sizes the marks and clears every colour.
  void reset(std::size_t n_eqs, std::size_t n_nodes);
};

// Searches an augmenting path from equation i over the active nodes of the
// rows, first a free node of i, then each uncoloured node's equation in row
// order; on success the assignment is updated along the path.
bool augmentpath(std::size_t i, const std::vector<std::vector<std::size_t>>& rows, const std::vector<char>& active,
                 std::vector<std::optional<std::size_t>>& assignment, Colouring& colours);

struct DifferentiatedEq {
  RExpr expr;
  std::size_t origin = 0;  // the flat equation it derives from
  uint64_t level = 0;      // time differentiations applied
};

struct HiddenConstraint {
  RExpr equation;
  RExpr substituted;  // explicit first derivatives substituted, simplified
  uint64_t origin = 0;
  uint64_t level = 0;
};

struct PantelidesResult {
  std::vector<std::size_t> unknowns;  // indices into Flat::vars of the continuous unknowns
  std::vector<SymId> unknown_syms;
  std::vector<uint64_t> eq_diff_count;  // per flat equation
  std::vector<uint64_t> var_max_order;  // per position
  std::vector<DifferentiatedEq> equations;
  std::vector<HiddenConstraint> hidden;
  std::unordered_map<std::size_t, std::size_t> eq_derivative;
  uint64_t structural_index = 0;
};

// Differentiations per flat equation search that the simulation callers allow.
inline constexpr uint64_t kDiffLimit = 20;

kivo_core::Result<PantelidesResult, PantelidesError> pantelides_analyze(const Flat& flat, uint64_t diff_limit);

// Whether pantelides_analyze would match every equation without
// differentiating one (its structural index is then at most 1): the rows'
// mentions at the highest order each unknown is mentioned at anywhere admit
// a perfect matching, rows that mention no unknown aside. False as well for
// a model that is not square. One pass over the rows and one augmenting
// search per row, on flat arrays: most models need no index reduction, and
// this answers that without building the analysis.
bool matches_without_differentiation(const Flat& flat);

// That answer with what the same pass saw of the rows: whether every row
// mentions a continuous unknown (so a matching of all rows pairs each
// continuous unknown with a row of its own) and whether some row names an
// opaque derivative.
// It also tells whether every derivative the rows name (Der or opaque) is
// a first derivative of a state that is not listed as algebraic as well.
struct AsIsMatching {
  bool matched = false;
  bool every_row_mentions = false;
  bool opaque_derivatives = false;
  bool first_state_derivatives = true;
};
AsIsMatching match_as_is(const Flat& flat);

// True when the expression holds a Der or an OpaqueDerivative node.
bool expr_has_deriv(const RExpr& e);

// (x, f) for an equation Der(x, 1) (f = 0), Der(x, 1) - f or f - Der(x, 1)
// with f free of derivatives; nothing otherwise.
std::optional<std::pair<SymId, RExpr>> extract_explicit_ode(const RExpr& eq);

}  // namespace kivo_solve::solve::pantelides
